/*
 * Checks base64 in both alphabets and both padding modes, strict decoding, RFC 3339 UTC text and
 * ManualClock. Round trips and fixed expected texts pin the encoder, and a table of malformed
 * texts pins what the decoder refuses.
 */
#include <gtest/gtest.h>

#include "lumvex/core/encoding.hpp"

using namespace lumvex;
using A = Base64Alphabet;
using P = Base64Padding;

TEST(Base64, round_trips_in_every_form) {
  // The inputs cover every length remainder mod 3, the empty string, and non-ASCII bytes with an
  // embedded zero, which is why the length is given explicitly.
  const std::string inputs[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\xff\xfe\x00\x01", 4)};
  for (const auto& in : inputs)
    for (A a : {A::Standard, A::UrlSafe})
      for (P p : {P::Padded, P::Unpadded}) {
        auto enc = base64_encode(in, a, p);
        auto dec = base64_decode(enc, a, p);
        ASSERT_TRUE(dec) << enc;
        EXPECT_EQ(std::string(dec->begin(), dec->end()), in);
      }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("fo", A::Standard, P::Unpadded), "Zm8");
  // The two bytes split into 6-bit groups 62, 63 and 60, the last one filled with two zero bits.
  // This hits the two characters where the URL-safe alphabet differs.
  EXPECT_EQ(base64_encode(std::string("\xfb\xff", 2), A::UrlSafe, P::Unpadded), "-_8");
}

// For two bytes, the third character carries only four data bits. In Zm9= its low two bits are
// set, which strict decoding refuses, and a one-character remainder such as Z matches no byte
// count.
TEST(Base64, strict_decoding_refuses_sloppy_text) {
  struct Case {
    const char* text;
    A a;
    P p;
  } bad[] = {
      {"Zm8", A::Standard, P::Padded},     // padding missing
      {"Zm8=", A::Standard, P::Unpadded},  // padding not allowed
      {"Zm9=", A::Standard, P::Padded},    // stray bits in the last character
      {"Zm 8=", A::Standard, P::Padded},   // white space
      {"-_8=", A::Standard, P::Padded},    // wrong alphabet
      {"+/8", A::UrlSafe, P::Unpadded},
      {"Z", A::Standard, P::Unpadded},     // impossible length
      {"Zm8==", A::Standard, P::Padded},
  };
  for (const auto& c : bad) EXPECT_FALSE(base64_decode(c.text, c.a, c.p)) << c.text;
}

TEST(Rfc3339, fraction_digits) {
  using namespace std::chrono;
  sys_time<microseconds> t = sys_days{year{2026} / 12 / 15} + hours(19) + minutes(25) + seconds(36) + microseconds(123456);
  EXPECT_EQ(format_rfc3339_utc(t, 6), "2026-12-15T19:25:36.123456Z");
  EXPECT_EQ(format_rfc3339_utc(t, 3), "2026-12-15T19:25:36.123Z");
  // Six digits keep all the microseconds, three keep the milliseconds, and zero drops both the
  // fraction and its point.
  EXPECT_EQ(format_rfc3339_utc(t, 0), "2026-12-15T19:25:36Z");
}

TEST(ManualClock, moves_only_when_told) {
  ManualClock c;
  auto m = c.monotonic_now();
  auto w = c.wall_now();
  c.advance(std::chrono::seconds(5));
  EXPECT_EQ(c.monotonic_now() - m, std::chrono::seconds(5));
  // jump_wall moves only the wall clock, so the monotonic gap stays at 5 s while the wall gap
  // becomes 5 + 10 = 15 s.
  c.jump_wall(std::chrono::seconds(10));
  EXPECT_EQ(c.monotonic_now() - m, std::chrono::seconds(5));
  EXPECT_EQ(c.wall_now() - w, std::chrono::seconds(15));
}
