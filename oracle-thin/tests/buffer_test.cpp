/*
 * Exercises the byte buffers in both directions: WriteBuffer encodes variable-length integers,
 * length-prefixed byte strings and packet headers, and ReadBuffer decodes the same forms. Most
 * tests write a value, compare the exact bytes with a hex literal, then read them back and check
 * that nothing is left over. Failures are checked through the returned error's kind, its a and b
 * fields, and its text. The helper rb puts a reader over the bytes of a hex literal.
 */
#include <gtest/gtest.h>

#include "golden.hpp"
#include "lumvex/oracle_thin/buffer/read.hpp"
#include "lumvex/oracle_thin/buffer/write.hpp"

using namespace lumvex::oracle_thin;
using lumvex::oracle_thin::testing::hex;

namespace {
ReadBuffer rb(std::string_view h) { return ReadBuffer::from_slice(hex(h)); }
}  // namespace

// The expected image is a length byte followed by the value's big-endian bytes with leading zero
// bytes dropped. For example, 256 needs two bytes, giving 02 then 0100, and zero is the single
// byte 00. 65536 needs three bytes but is written with four (04 00010000), so the writer only
// emits lengths 0, 1, 2 and 4 here.
TEST(WriteBuffer, variable_length_integers_use_the_shortest_form) {
  struct Case {
    std::uint64_t v;
    const char* ub4;
  } cases[] = {{0, "00"}, {255, "01FF"}, {256, "020100"}, {65535, "02FFFF"}, {65536, "0400010000"},
               {4294967295u, "04FFFFFFFF"}};
  for (const auto& c : cases) {
    WriteBuffer w;
    ASSERT_TRUE(w.write_ub4(std::uint32_t(c.v)));
    EXPECT_EQ(w.content(), hex(c.ub4)) << c.v;
    // Each image must read back as the value it was written from.
    auto r = ReadBuffer::from_slice(w.content());
    EXPECT_EQ(*r.read_ub4(), c.v);
  }
  WriteBuffer w;
  ASSERT_TRUE(w.write_ub8(4294967296ull));
  ASSERT_TRUE(w.write_ub2(256));
  ASSERT_TRUE(w.write_u16_le(873));
  // The ub8 value 2^32 takes a length byte of 08 and eight bytes, and ub2 256 uses the same short
  // form as ub4. write_u16_le writes 873 = 0x0369 low byte first, giving 69 03.
  EXPECT_EQ(w.content(), hex("08 0000000100000000 020100 6903"));
}

TEST(WriteBuffer, bounded_buffer_fails_part_by_part) {
  // This buffer holds four bytes in all, as the overflow texts below show: after three bytes, one
  // remains.
  WriteBuffer w(8, 4);
  ASSERT_TRUE(w.write_bytes(hex("010203")));
  auto e = w.write_u16_be(1);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "buffer overflow: need 2 bytes but only 1 available");
  // The failed two-byte write adds nothing, so the size stays at 3.
  EXPECT_EQ(w.size(), 3u);
  // ub4 300 needs the length byte 02 and two value bytes. The length byte fits and stays written,
  // then the value fails with a = 2 needed and b = 0 available, so each part is checked on its
  // own.
  auto e2 = w.write_ub4(300);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().a, 2u);
  EXPECT_EQ(e2.error().b, 0u);
  EXPECT_EQ(w.content(), hex("01020302"));
}

// Both forms are eight bytes with the packet type at offset 4. The false form puts the length 32
// in the first two bytes (0020), and the true form uses four bytes (00000020).
TEST(WriteBuffer, packet_header_in_both_length_forms) {
  PacketHeader h;
  h.length = 32;
  h.packet_type = 6;
  WriteBuffer a, b;
  ASSERT_TRUE(a.write_packet_header(h, false));
  ASSERT_TRUE(b.write_packet_header(h, true));
  EXPECT_EQ(a.content(), hex("0020000006000000"));
  EXPECT_EQ(b.content(), hex("0000002006000000"));
}

TEST(ByteStrings, round_trip_across_the_form_boundaries) {
  // 252 is the last one-byte length; 253 starts chunks; 32767 is one full chunk.
  for (std::size_t n : {0u, 1u, 252u, 253u, 32767u, 32768u, 40000u, 70000u}) {
    Bytes v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t(i * 31);
    WriteBuffer w;
    ASSERT_TRUE(w.write_bytes_with_length(ByteView(v)));
    const Bytes& c = w.content();
    if (n == 253) {
      // A 253-byte value starts the chunked form: FE, then the chunk length as a ub4 (01 FD =
      // 253).
      EXPECT_EQ(Bytes(c.begin(), c.begin() + 3), hex("FE01FD"));
    }
    if (n == 32767) {
      // One full chunk is FE, a three-byte ub4 length 02 7FFF, the data, and a one-byte
      // terminator, making 32767 + 5 bytes.
      EXPECT_EQ(Bytes(c.begin(), c.begin() + 4), hex("FE027FFF"));
      EXPECT_EQ(c.size(), 32767u + 5);
    }
    if (n == 32768) {
      // The 32768th byte spills into a second chunk of length 01 01 (ub4 1), which is followed by
      // the data byte and the 00 terminator.
      EXPECT_EQ(Bytes(c.end() - 4, c.end()), Bytes({0x01, 0x01, v.back(), 0x00}));
    }
    if (n == 40000) {
      // The second chunk holds 40000 - 32767 = 7233 = 0x1C41 bytes, so its length is written as 02
      // 1C41.
      EXPECT_EQ(Bytes(c.begin() + 4 + 32767, c.begin() + 4 + 32767 + 3), hex("021C41"));
    }
    // Reading and skipping must each consume the whole image, including the terminator.
    auto r = ReadBuffer::from_slice(c);
    auto back = r.read_bytes_with_length();
    ASSERT_TRUE(back) << n;
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ(**back, v) << n;
    EXPECT_EQ(r.remaining(), 0u);
    auto s = ReadBuffer::from_slice(c);
    ASSERT_TRUE(s.skip_bytes_with_length());
    EXPECT_EQ(s.remaining(), 0u);
  }
  WriteBuffer absent;
  ASSERT_TRUE(absent.write_bytes_with_length(std::nullopt));
  EXPECT_EQ(absent.content(), hex("FF"));
}

TEST(ReadBuffer, variable_length_integer_cases) {
  struct Case {
    const char* in;
    int kind;  // 2 ub2, 4 ub4, 8 ub8, -2 sb2
    std::int64_t value;
    int indicator;  // expected InvalidLengthIndicator, or -1
  } cases[] = {
      {"00", 4, 0, -1},         {"01FF", 4, 255, -1},         {"020100", 4, 256, -1},
      {"02FFFF", 4, 65535, -1}, {"03010000", 4, 65536, -1},   {"0400010000", 4, 65536, -1},
      {"05", 4, 0, 5},          {"8400000100", 4, 256, -1},   {"03", 2, 0, 3},
      {"09", 8, 0, 9},          {"050100000000", 8, 4294967296ll, -1},
      {"01FF", -2, -1, -1},     {"0180", -2, -128, -1},       {"02FFFE", -2, -2, -1},
  };
  for (const auto& c : cases) {
    auto r = rb(c.in);
    // widen lifts each reader's own result type to a 64-bit result and passes errors through
    // unchanged, so all four readers share one comparison.
    auto widen = [](auto r) -> ThinResult<std::int64_t> {
      if (!r) return std::unexpected(r.error());
      return std::int64_t(*r);
    };
    ThinResult<std::int64_t> got = c.kind == 2   ? widen(r.read_ub2())
                                   : c.kind == 4 ? widen(r.read_ub4())
                                   : c.kind == 8 ? widen(r.read_ub8())
                                                 : widen(r.read_sb2());
    if (c.indicator >= 0) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().kind, ThinErrorKind::InvalidLengthIndicator);
      EXPECT_EQ(got.error().a, std::uint64_t(c.indicator));
    } else {
      ASSERT_TRUE(got) << c.in << " " << got.error().text();
      EXPECT_EQ(*got, c.value) << c.in;
    }
  }
  // The length byte promises two value bytes but only one follows, so the read underflows.
  auto short_ub4 = rb("0201").read_ub4();
  EXPECT_EQ(short_ub4.error().text(), "buffer underflow: need 2 bytes but only 1 available");
  // Fixed-width reads need their full width; an empty buffer has none of the four bytes.
  EXPECT_EQ(rb("").read_u32_be().error().text(), "buffer underflow: need 4 bytes but only 0 available");
}

TEST(ReadBuffer, byte_string_and_text_forms) {
  // The literal holds, in order: the null marker, an empty value, the FD form followed by 03 and
  // abc, abc split into chunks "ab" and "c" ended by 00, and FE followed at once by the 00
  // terminator.
  auto r = rb("FF 00 FD03616263 FE0102616201016300 FE00");
  EXPECT_FALSE(r.read_bytes_with_length()->has_value());
  EXPECT_EQ(**r.read_bytes_with_length(), Bytes{});
  EXPECT_EQ(**r.read_bytes_with_length(), Bytes({'a', 'b', 'c'}));
  EXPECT_EQ(**r.read_bytes_with_length(), Bytes({'a', 'b', 'c'}));
  EXPECT_EQ(**r.read_bytes_with_length(), Bytes{});
  // Skipping refuses the FF null marker and reports 255 in a.
  EXPECT_EQ(rb("FF0000").skip_bytes_with_length().error().a, 255u);
  // The two bytes C3 28 are not valid UTF-8, so text conversion fails rather than producing a
  // string.
  EXPECT_EQ(rb("02C328").read_str().error().kind, ThinErrorKind::DataConversion);
  EXPECT_FALSE(rb("FF").read_str()->has_value());
  auto u = rb("00");
  // A ub4 length of zero gives no string at all rather than an empty one, and consumes only that
  // one byte.
  EXPECT_FALSE(u.read_str_with_ub4_length()->has_value());
  EXPECT_EQ(u.position(), 1u);
}

TEST(ReadBuffer, chunked_strings_stop_at_the_callers_cap) {
  WriteBuffer w;
  Bytes v(70000, 0x5A);
  ASSERT_TRUE(w.write_bytes_with_length(ByteView(v)));
  // The second constructor argument caps the assembled length. A 70000-byte chunked value is
  // refused as a data conversion error under 65536 and accepted under 70000, and skipping obeys
  // the same cap.
  ReadBuffer capped(std::make_shared<const Bytes>(w.content()), 65536);
  auto r = capped.read_bytes_with_length();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ThinErrorKind::DataConversion);
  ReadBuffer skip(std::make_shared<const Bytes>(w.content()), 65536);
  EXPECT_FALSE(skip.skip_bytes_with_length());
  ReadBuffer roomy(std::make_shared<const Bytes>(w.content()), 70000);
  EXPECT_TRUE(roomy.read_bytes_with_length());
}

TEST(ReadBuffer, packet_header_checks) {
  // The FFFF in bytes 2–3 does not appear as packet_checksum, which stays 0.
  auto h = rb("0020FFFF06000000").read_packet_header(false);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->length, 32u);
  EXPECT_EQ(h->packet_type, 6);
  EXPECT_EQ(h->packet_checksum, 0);
  // Each of these type bytes is refused, and its number is echoed in the message.
  for (std::uint8_t t : {0, 8, 10, 15}) {
    Bytes b = hex("0020000000000000");
    b[4] = t;
    auto e = ReadBuffer::from_slice(b).read_packet_header(false);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "invalid packet type: " + std::to_string(t));
  }
  // Fewer than eight bytes cannot hold a header.
  EXPECT_EQ(packet_from_bytes(std::make_shared<const Bytes>(5, 0)).error().text(),
            "packet too short: expected at least 8 bytes, got 5");
  // A header whose length is exactly 8 yields an empty payload.
  auto empty = packet_from_bytes(std::make_shared<const Bytes>(hex("0008000006000000")));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload->empty());
}

TEST(TrimToString, removes_unicode_white_space_only) {
  // The multibyte sequences at both ends are Unicode White_Space and are stripped along with tab
  // and newline, while the inner ASCII space stays.
  EXPECT_EQ(trim_to_string("\xE3\x80\x80 ORA text\xC2\xA0\t\n"), "ORA text");
  EXPECT_EQ(trim_to_string("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not White_Space
}
