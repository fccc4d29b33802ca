/*
 * Checks the handshake message writers and parsers byte by byte. It covers descriptor text and its
 * refusals, connect packets with inline or overflowing descriptors, and accept packets by protocol
 * version. It also covers the protocol message and its answer, the data-types message against a
 * golden vector, and the marker and data packets. Helpers read big-endian fields from written
 * packets and wrap payloads as received packets for the parsers.
 */
#include <gtest/gtest.h>

#include "golden.hpp"
#include "lumvex/oracle_thin/messages/connect.hpp"
#include "lumvex/oracle_thin/messages/data_types.hpp"
#include "lumvex/oracle_thin/messages/protocol.hpp"

using namespace lumvex::oracle_thin;
using lumvex::oracle_thin::testing::golden_bytes;
using lumvex::oracle_thin::testing::hex;

namespace {

// The defaults give exactly the first expected descriptor: host dbhost, port 1521, service
// ORCLPDB1.
ConnectParams params(std::string service = "ORCLPDB1") {
  ConnectParams p;
  p.host = "dbhost";
  p.port = 1521;
  p.service = std::move(service);
  return p;
}

// These read big-endian fields; for example bytes 0x01 and 0x30 give 304, the inline connect
// length of the first case.
std::uint16_t be16(const Bytes& b, std::size_t off) { return std::uint16_t(b[off] << 8 | b[off + 1]); }
std::uint32_t be32(const Bytes& b, std::size_t off) {
  return std::uint32_t(b[off]) << 24 | std::uint32_t(b[off + 1]) << 16 | std::uint32_t(b[off + 2]) << 8 | b[off + 3];
}

// The header length counts the 8-byte header plus the payload. Type 2 is the default because the
// type-4 case below is reported as "got Refuse" against an expected Accept.
ReceivedPacket accept_packet(Bytes payload, std::uint8_t type = 2) {
  return ReceivedPacket{PacketHeader{std::uint32_t(payload.size() + 8), 0, 0, 0, type},
                        std::make_shared<const Bytes>(std::move(payload))};
}

}  // namespace

TEST(ConnectDescriptor, is_built_from_the_params) {
  EXPECT_EQ(*build_connect_descriptor(params()),
            "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=dbhost)(PORT=1521))(CONNECT_DATA=(SERVICE_NAME=ORCLPDB1)))");
  auto p = params("XE");
  p.address_kind = AddressKind::Sid;
  p.tls = true;
  EXPECT_EQ(*build_connect_descriptor(p),
            "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCPS)(HOST=dbhost)(PORT=1521))(CONNECT_DATA=(SID=XE)))");
  // With proxy_auth the descriptor gains a CID whose USER has '(', ')' and '=' stripped, so
  // "a(b)=c" becomes "abc".
  p.proxy_auth = true;
  p.user = "a(b)=c";
  EXPECT_EQ(*build_connect_descriptor(p),
            "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=dbhost)(PORT=1521))(CONNECT_DATA=(SID=XE)"
            "(CID=(PROGRAM=lumvexdb)(HOST=lumvexdb)(USER=abc))))");
}

TEST(ConnectDescriptor, refuses_values_that_would_rewrite_it) {
  // Each value carries a parenthesis, '=', a quote or a control character. The error must not echo
  // the bad text, and the same value used as the host must also be refused.
  for (const char* bad : {"svc)(ADDRESS=(HOST=evil))", "a=b", "x'y", "x\"y", "line\nbreak", "tab\t"}) {
    auto p = params(bad);
    auto d = build_connect_descriptor(p);
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().kind, ThinErrorKind::InvalidConnectionString);
    EXPECT_EQ(d.error().text().find(bad), std::string::npos);
    auto h = params();
    h.host = bad;
    EXPECT_FALSE(build_connect_descriptor(h));
  }
}

TEST(ConnectPacket, golden_layouts_for_inline_and_long_descriptors) {
  struct Case {
    std::size_t descriptor_len;
    std::uint32_t sdu;
    std::size_t connect_len;
    std::size_t data_len;  // 0: none
  } cases[] = {{230, 8192, 304, 0}, {231, 8192, 74, 241}, {100, 100000, 174, 0}};
  for (const auto& c : cases) {
    ConnectMessage m;
    m.connect_descriptor = std::string(c.descriptor_len, 'D');
    m.sdu = c.sdu;
    auto out = write_connect_packet(m);
    const Bytes& k = out.connect;
    ASSERT_EQ(k.size(), c.connect_len);
    EXPECT_EQ(be16(k, 0), c.connect_len);
    EXPECT_EQ(Bytes(k.begin() + 2, k.begin() + 8), hex("000001000000"));
    EXPECT_EQ(Bytes(k.begin() + 8, k.begin() + 14), hex("013F012C0401"));
    EXPECT_EQ(be16(k, 14), std::min<std::uint32_t>(c.sdu, 65535));
    EXPECT_EQ(Bytes(k.begin() + 16, k.begin() + 24), hex("FFFF4F9800000001"));
    EXPECT_EQ(be16(k, 24), c.descriptor_len);
    // 74 is the offset where an inline descriptor starts, which is why a connect packet without
    // one is exactly 74 bytes long.
    EXPECT_EQ(be16(k, 26), 74);
    EXPECT_EQ(Bytes(k.begin() + 28, k.begin() + 34), hex("000000008484"));
    EXPECT_EQ(Bytes(k.begin() + 34, k.begin() + 58), Bytes(24, 0));
    EXPECT_EQ(be32(k, 58), c.sdu);
    EXPECT_EQ(be32(k, 62), 65535u);
    EXPECT_EQ(be32(k, 66), 0u);
    EXPECT_EQ(be32(k, 70), 1u);
    if (c.data_len) {
      ASSERT_TRUE(out.data);
      EXPECT_EQ(out.data->size(), c.data_len);
      // The data packet opens with its own length, 0x00F1 = 241, before the descriptor bytes.
      EXPECT_EQ(Bytes(out.data->begin(), out.data->begin() + 10), hex("00F1000006000000 0000"));
    } else {
      EXPECT_FALSE(out.data);
      EXPECT_EQ(k.back(), 'D');
    }
  }
}

TEST(AcceptPacket, parse_cases) {
  // The payload length decides which fields exist, so one builder yields both complete packets and
  // packets cut short before a given field.
  auto base = [](std::uint16_t version, std::size_t len, std::uint8_t nsi = 0) {
    Bytes b(len, 0);
    b[0] = std::uint8_t(version >> 8);
    b[1] = std::uint8_t(version);
    if (len > 3) b[2] = 0x04, b[3] = 0x01;  // service options with OOB
    if (len > 14) b[14] = nsi;
    if (len > 27) b[24] = 0x00, b[25] = 0x01, b[26] = 0x86, b[27] = 0xA0;  // SDU 100000
    return b;
  };
  // At 317, 28 bytes parse. At 318 the same 28 bytes underflow asking for 5 more, so from 318 on
  // the parser reads fields past offset 28.
  auto ok = parse_accept_packet(accept_packet(base(317, 28)));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->version, 317);
  EXPECT_TRUE(ok->supports_oob);
  EXPECT_EQ(ok->sdu, 100000u);
  auto v318 = parse_accept_packet(accept_packet(base(318, 28)));
  EXPECT_EQ(v318.error().text(), "buffer underflow: need 5 bytes but only 0 available");
  // At 319, bytes 33 to 36 become accept_flags read big-endian: 0xDE, 0, 0, 0x01 give 0xDE000001.
  auto full = base(319, 37);
  full[33] = 0xDE, full[36] = 0x01;
  EXPECT_EQ(parse_accept_packet(accept_packet(full))->accept_flags, 0xDE000001u);
  auto old = parse_accept_packet(accept_packet(base(314, 28)));
  EXPECT_EQ(old.error().kind, ThinErrorKind::UnsupportedProtocolVersion);
  EXPECT_EQ(old.error().a, 314u);
  EXPECT_EQ(old.error().b, 315u);
  // With byte 14 set to 0x10, a 15-byte payload fails on length first. Only a 28-byte payload
  // reaches the encryption refusal.
  EXPECT_EQ(parse_accept_packet(accept_packet(base(319, 15, 0x10))).error().kind, ThinErrorKind::BufferUnderflow);
  EXPECT_EQ(parse_accept_packet(accept_packet(base(319, 28, 0x10))).error().kind,
            ThinErrorKind::NativeNetworkEncryptionRequired);
  EXPECT_EQ(parse_accept_packet(accept_packet(base(319, 37), 4)).error().text(),
            "unexpected packet type: expected Accept, got Refuse");
}

TEST(ProtocolMessage, golden_packet_and_answer_parsing) {
  // The length 0x1D = 29 is 10 header bytes, 3 message bytes, the 15-byte driver name and its NUL
  // terminator.
  Bytes want = hex("0000001D06000000 0000 01 06 00");
  want.insert(want.end(), kProtocolDriverName, kProtocolDriverName + 15);
  want.push_back(0);
  EXPECT_EQ(write_protocol_message(true), want);
  // The banner is NUL-terminated. Optional compile caps follow as a length-prefixed block, with
  // 0xFF standing in when there are none, and a final 0xFF closes the answer.
  auto answer = [](Bytes banner, std::optional<Bytes> compile) {
    Bytes b = hex("0000 01 06 00");
    b.insert(b.end(), banner.begin(), banner.end());
    b.push_back(0);
    b.insert(b.end(), {0x69, 0x03, 0x01, 0x01, 0x00, 1, 2, 3, 4, 5, 0x00, 0x02, 0xAA, 0xBB});
    if (compile) {
      b.push_back(std::uint8_t(compile->size()));
      b.insert(b.end(), compile->begin(), compile->end());
    } else {
      b.push_back(0xFF);
    }
    b.push_back(0xFF);
    return std::make_shared<const Bytes>(b);
  };
  // Only a byte at index 7 of the compile caps can lower the field version. Absent or seven-byte
  // caps keep 24, a value of 12 lowers it to 12, and 30 is held at 24.
  struct Case {
    std::optional<Bytes> compile;
    int field_version;
  } cases[] = {{std::nullopt, 24}, {Bytes(7, 1), 24}, {Bytes{6, 0, 0, 0, 0, 0, 0, 12}, 12},
               {Bytes{6, 0, 0, 0, 0, 0, 0, 30}, 24}};
  for (const auto& c : cases) {
    auto caps = new_protocol_capabilities();
    ServerProtocolInfo info;
    ASSERT_TRUE(parse_protocol_response(answer(Bytes{'O', 0xC3, 'k'}, c.compile), info, caps));
    EXPECT_EQ(caps.ttc_field_version, c.field_version);
    EXPECT_EQ(caps.compile_caps[7], c.field_version);
    // 0xC3 alone is not valid UTF-8, so the banner decodes it to U+FFFD, which is EF BF BD.
    EXPECT_EQ(info.server_banner, "O\xEF\xBF\xBDk");
    if (c.field_version == 12) {
      Bytes dt = write_data_types_message(caps, true);
      // The offset sum 8+2+1+4+1+1+7 is 24: the lowered field version must show at byte 24 of the
      // data-types message.
      EXPECT_EQ(dt[8 + 2 + 1 + 4 + 1 + 1 + 7], 12);
    }
  }
  auto caps = new_protocol_capabilities();
  ServerProtocolInfo info;
  // A banner with no NUL terminator runs off the end of the buffer and fails with an underflow.
  auto no_nul = std::make_shared<const Bytes>(hex("0000 01 06 00 4142"));
  EXPECT_EQ(parse_protocol_response(no_nul, info, caps).error().text(),
            "buffer underflow: need 1 bytes but only 0 available");
}

TEST(DataTypesMessage, equals_the_packet_made_from_the_type_list) {
  Bytes got = write_data_types_message(new_protocol_capabilities(), true);
  // The message built from the 319-entry type table must be 2636 bytes and equal the golden
  // vector.
  EXPECT_EQ(got.size(), 2636u);
  EXPECT_EQ(data_type_table_size(), 319u);
  EXPECT_EQ(got, golden_bytes("data_types"));
  EXPECT_EQ(Bytes(got.begin() + 8, got.begin() + 17), hex("0000 02 6903 6903 03 35"));
}

TEST(MarkerAndData, packets_after_the_handshake) {
  EXPECT_EQ(write_marker_packet(kMarkerReset, true), hex("0000000B0C000000010002"));
  Bytes msg(70000, 7);
  Bytes p = write_data_packet(msg, true);
  // A 70000-byte message exceeds 16 bits, so the 10-byte-header packet carries its length 70010 as
  // a 32-bit field.
  EXPECT_EQ(p.size(), 70010u);
  EXPECT_EQ(be32(p, 0), 70010u);
}
