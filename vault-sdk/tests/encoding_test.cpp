/*
 * Tests the base64 decoders and encoders, uid generation, UTF-8 conversion, JSON map helpers and
 * big-integer conversion. A table-driven test gives each decoder accepted and refused inputs
 * together with the exact error display. ScriptedRandom, installed through ScopedRandomSource,
 * controls the bytes generate_uid draws, so its retry count and masking can be checked exactly.
 */
#include <gtest/gtest.h>

#include "fake_vault.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/vault_sdk/encoding.hpp"

namespace lumvex::vault_sdk {
namespace {

using K = VaultSdkError::Kind;
using testing::ScriptedRandom;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Each row names a decoder, its input, and either the expected display error or the expected
// decoded text.
struct DecodeCase {
  const char* name;
  Result<Bytes> (*fn)(std::string_view);
  const char* input;
  const char* error;     // display text; nullptr for success
  const char* expected;  // decoded text on success
};

// url_safe_base64_to_bytes takes only unpadded url-safe input. url_safe_str_to_bytes takes both
// alphabets without padding, and needs at least 8 decoded bytes. The _trim form accepts padding.
// base64_to_bytes needs padding but accepts either alphabet. Symbol errors give the byte's ASCII
// code and offset, such as 43 for '+'.
const DecodeCase kDecode[] = {
    {"urlsafe plain", url_safe_base64_to_bytes, "aGVsbG8", nullptr, "hello"},
    {"urlsafe refuses padding", url_safe_base64_to_bytes, "aGVsbG8=", "Decode Error: Invalid padding", nullptr},
    {"urlsafe refuses plus", url_safe_base64_to_bytes, "ab+d", "Decode Error: Invalid symbol 43, offset 2.", nullptr},
    {"urlsafe inner equals", url_safe_base64_to_bytes, "ab=d", "Decode Error: Invalid symbol 61, offset 2.", nullptr},
    {"urlsafe length", url_safe_base64_to_bytes, "abcde", "Decode Error: Invalid input length: 5", nullptr},
    {"urlsafe last symbol", url_safe_base64_to_bytes, "aGVsbG9", "Decode Error: Invalid last symbol 57, offset 6.", nullptr},
    {"str both alphabets", url_safe_str_to_bytes, "-_-_-_-_-_8", nullptr, "\xfb\xff\xbf\xfb\xff\xbf\xfb\xff"},
    {"str same for std", url_safe_str_to_bytes, "+/+/+/+/+/8", nullptr, "\xfb\xff\xbf\xfb\xff\xbf\xfb\xff"},
    {"str refuses padding", url_safe_str_to_bytes, "aGVsbG8gd29ybGQ=", "Decode Error: Invalid padding", nullptr},
    {"str seven bytes short", url_safe_str_to_bytes, "YWJjZGVmZw", "Decoded byte array is too short", nullptr},
    {"str eight bytes", url_safe_str_to_bytes, "YWJjZGVmZ2g", nullptr, "abcdefgh"},
    {"trim accepts padding", url_safe_str_to_bytes_trim, "aGVsbG8gd29ybGQ=", nullptr, "hello world"},
    {"std padded", base64_to_bytes, "aGk/Pz8+", nullptr, "hi??" "?>"},
    {"std url-safe padded", base64_to_bytes, "aGk_Pz8-", nullptr, "hi??" "?>"},
    {"std needs padding", base64_to_bytes, "aGVsbG8", "Decode Error: Invalid padding", nullptr},
    {"std multiple of three", base64_to_bytes, "YWJj", nullptr, "abc"},
    {"std empty", base64_to_bytes, "", nullptr, ""},
    {"std too much padding", base64_to_bytes, "YWI===", "Decode Error: Invalid padding", nullptr},
    {"std bad symbol", base64_to_bytes, "YW*j", "Decode Error: Invalid symbol 42, offset 2.", nullptr},
    {"std last symbol", base64_to_bytes, "YWJ=", "Decode Error: Invalid last symbol 74, offset 2.", nullptr},
};

TEST(Encoding, decoders_accept_and_refuse_with_their_messages) {
  for (const auto& c : kDecode) {
    auto r = c.fn(c.input);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      EXPECT_EQ(*r, bytes(c.expected)) << c.name;
    }
  }
}

// Too-short output is a separate variant with no text, not a DecodeError.
TEST(Encoding, too_short_is_its_own_variant) {
  auto r = url_safe_str_to_bytes("YWJj");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), VaultSdkError(K::DecodedBytesTooShort));
}

// Unpadded url-safe length is ceil(4n/3): 16 bytes gives 22 characters, 32 gives 43, and 65 gives
// 87. bytes_to_base64 uses the standard alphabet with padding.
TEST(Encoding, url_safe_encoding_lengths_and_alphabet) {
  EXPECT_EQ(bytes_to_url_safe_str(Bytes{}), "");
  EXPECT_EQ(bytes_to_url_safe_str(Bytes{0xff}), "_w");
  EXPECT_EQ(bytes_to_url_safe_str(Bytes(16, 0xfb)).size(), 22u);
  EXPECT_EQ(bytes_to_url_safe_str(Bytes(32, 1)).size(), 43u);
  EXPECT_EQ(bytes_to_url_safe_str(Bytes(65, 1)).size(), 87u);
  EXPECT_EQ(bytes_to_base64(Bytes{0xfb, 0xff}), "+/8=");
}

// generate_uid draws 16 bytes and draws again while the first byte is 248 or more. After 8 draws
// it stops; a first byte still 248 or more is masked with 0x7F (250 becomes 122), while 200 on the
// eighth draw stays as it is.
TEST(Encoding, uid_draws_again_while_first_byte_is_high) {
  struct Case {
    std::vector<std::uint8_t> firsts;  // first byte of each draw
    int expected_draws;
    std::uint8_t expected_first;
  };
  const Case cases[] = {
      {{10}, 1, 10},
      {{248, 255, 7}, 3, 7},
      {{247}, 1, 247},
      {{250, 250, 250, 250, 250, 250, 250, 250}, 8, 250 & 0x7F},
      {{255, 255, 255, 255, 255, 255, 255, 200}, 8, 200},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> stream;
    for (auto f : c.firsts) {
      stream.push_back(f);
      // Each draw is the scripted first byte followed by 1 through 15, making one 16-byte draw.
      for (int i = 1; i < 16; ++i) stream.push_back(static_cast<std::uint8_t>(i));
    }
    ScriptedRandom src(stream);
    ScopedRandomSource scope(src);
    std::string uid = generate_uid();
    EXPECT_EQ(src.calls(), c.expected_draws);
    // 16 bytes encode to 22 characters, and a first byte below 248 keeps the first character off
    // '-' and '_'.
    ASSERT_EQ(uid.size(), 22u);
    EXPECT_NE(uid[0], '-');
    EXPECT_NE(uid[0], '_');
    auto back = url_safe_base64_to_bytes(uid);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)[0], c.expected_first);
  }
}

// Invalid UTF-8 fails as a DecodeError that names the byte index, while the lossy form replaces
// the bad byte with U+FFFD.
TEST(Encoding, bytes_to_string_reports_bad_utf8) {
  EXPECT_EQ(*bytes_to_string(bytes("caf\xc3\xa9")), "caf\xc3\xa9");
  auto r = bytes_to_string(Bytes{'a', 0xff, 'b'});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::DecodeError);
  EXPECT_NE(r.error().text().find("index 1"), std::string::npos);
  EXPECT_EQ(bytes_to_string_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
}

// parse_json_to_map allows surrounding whitespace and keeps the last of duplicate keys. A
// non-object, truncated input or trailing text fails and logs "JSON decode error: ", which the
// warn-level capture sink records.
TEST(Encoding, parse_json_to_map_takes_objects_only_and_logs) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::add_sink(sink);
  log::set_filter("warn");
  EXPECT_TRUE(parse_json_to_map(" \n{\"a\": 1, \"a\": 2}\r\n"));
  EXPECT_EQ(map_get(*parse_json_to_map("{\"a\": 1, \"a\": 2}"), "a")->number(), "2");
  for (const char* bad : {"[1]", "{\"a\": 1", "{} x"}) {
    sink->clear();
    EXPECT_FALSE(parse_json_to_map(bad)) << bad;
    EXPECT_TRUE(sink->contains("JSON decode error: ")) << bad;
  }
  log::remove_sink(sink);
}

// dict_to_json indents by two spaces and escapes the embedded quote.
TEST(Encoding, dict_to_json_indents_two_spaces) {
  JsonMap m;
  map_set(m, "name", JsonValue::string("a\"b"));
  EXPECT_EQ(dict_to_json(m), "{\n  \"name\": \"a\\\"b\"\n}");
}

}  // namespace
}  // namespace lumvex::vault_sdk

namespace lumvex::vault_sdk {
namespace {

// bytes_to_int reads big-endian bytes and drops leading zeros, so zero has an empty magnitude.
// Empty input is an error rather than zero.
TEST(Encoding, big_numbers_from_bytes_and_base64) {
  struct Case {
    const char* name;
    Bytes in;
    Bytes magnitude;  // leading zeros gone
  };
  const Case cases[] = {
      {"one byte", {0x2a}, {0x2a}},
      {"leading zeros dropped", {0x00, 0x00, 0x01, 0x00}, {0x01, 0x00}},
      {"zero is the empty magnitude", {0x00, 0x00}, {}},
      {"wider than 64 bits", Bytes(20, 0xff), Bytes(20, 0xff)},
  };
  for (const auto& c : cases) {
    auto n = bytes_to_int(c.in);
    ASSERT_TRUE(n) << c.name;
    EXPECT_EQ(n->magnitude(), c.magnitude) << c.name;
    EXPECT_EQ(n->is_zero(), c.magnitude.empty()) << c.name;
  }
  auto empty = bytes_to_int(Bytes{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "Insufficient bytes in input: Input is empty");

  // Order is by value, whatever the leading zeros of the input.
  auto small = *bytes_to_int(Bytes{0x00, 0xff});
  auto big = *bytes_to_int(Bytes{0x01, 0x00});
  // Values compare by magnitude: 0x00FF is less than 0x0100, and extra leading zeros don't change
  // equality.
  EXPECT_LT(small, big);
  EXPECT_EQ(*bytes_to_int(Bytes{0x00, 0x01, 0x00}), big);
  // to_bytes left-pads to the requested width, and fails when the value needs more bytes than
  // that, as 0x0100 does in 1 byte.
  EXPECT_EQ(big.to_bytes(4), (Bytes{0, 0, 1, 0}));
  EXPECT_FALSE(big.to_bytes(1));

  // Base64 of either alphabet, at least 8 bytes, as url_safe_str_to_bytes reads it.
  auto eight = url_safe_str_to_int("AAAAAAAAAP8");
  ASSERT_TRUE(eight) << eight.error().display();
  EXPECT_EQ(eight->magnitude(), Bytes{0xff});
  EXPECT_EQ(url_safe_str_to_int("AAAA_-8").error().display(), "Decoded byte array is too short");
  EXPECT_EQ(url_safe_str_to_int("aGVsbG8gd29ybGQ=").error().display(), "Decode Error: Invalid padding");

  // bytes_to_vec copies a fixed array into a Bytes value.
  const std::array<std::uint8_t, 3> borrowed = {1, 2, 3};
  EXPECT_EQ(bytes_to_vec(borrowed), (Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace lumvex::vault_sdk
