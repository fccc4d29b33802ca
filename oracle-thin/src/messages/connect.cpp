/*
 * Builds the connect descriptor text from ConnectParams, puts it in a Connect packet, and parses
 * the server's Accept reply. A descriptor too long to travel inline goes in a Data packet that
 * follows the Connect packet. new_connect_message calls build_connect_descriptor and keeps its
 * text for write_connect_packet. parse_accept_packet reads the reply field by field in wire order.
 * It returns at the first short read or refused condition.
 */
#include "lumvex/oracle_thin/messages/connect.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lumvex/oracle_thin/buffer/read.hpp"
#include "lumvex/oracle_thin/buffer/write.hpp"

namespace lumvex::oracle_thin {
namespace {

// Rejects any byte that could open or close a descriptor clause, an equals sign or a quote, as
// well as control bytes below 0x20 and DEL. Bytes are compared unsigned, so UTF-8 bytes at 0x80
// and above pass. An empty value passes too.
ThinResult<void> check_descriptor_value(std::string_view what, std::string_view v) {
  for (unsigned char c : v) {
    if (c == '(' || c == ')' || c == '=' || c == '\'' || c == '"' || c < 0x20 || c == 0x7F)
      return std::unexpected(
          ThinError::invalid_connection_string(fmt::format("{} holds a character not allowed in a descriptor", what)));
  }
  return {};
}

}  // namespace

// Example: host db1, port 1521, service ORCL, with no TLS and no proxy, gives
// (DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=db1)(PORT=1521))(CONNECT_DATA=(SERVICE_NAME=ORCL))).
// TCPS is chosen only when tls is set and proxy_auth is not.
ThinResult<std::string> build_connect_descriptor(const ConnectParams& p) {
  if (auto r = check_descriptor_value("host", p.host); !r) return std::unexpected(r.error());
  const bool sid = p.address_kind == AddressKind::Sid;
  if (auto r = check_descriptor_value(sid ? "SID" : "service name", p.service); !r)
    return std::unexpected(r.error());
  std::string d = "(DESCRIPTION=";
  d += fmt::format("(ADDRESS=(PROTOCOL={})(HOST={})(PORT={}))", p.tls && !p.proxy_auth ? "TCPS" : "TCP", p.host,
                   p.port);
  d += "(CONNECT_DATA=";
  d += sid ? "(SID=" : "(SERVICE_NAME=";
  d += p.service;
  d += ")";
  if (p.proxy_auth) {
    std::string user;
    // The user is not checked like host and service. Instead, parentheses and equals signs are
    // dropped, so a user a(b)=c becomes abc.
    for (char c : p.user)
      if (c != '(' && c != ')' && c != '=') user += c;
    d += "(CID=(PROGRAM=lumvexdb)(HOST=lumvexdb)(USER=" + user + "))";
  }
  d += "))";
  return d;
}

ThinResult<ConnectMessage> new_connect_message(const ConnectParams& p) {
  auto d = build_connect_descriptor(p);
  if (!d) return std::unexpected(d.error());
  ConnectMessage m;
  m.connect_descriptor = std::move(*d);
  m.sdu = p.sdu;
  return m;
}

ConnectPackets write_connect_packet(const ConnectMessage& m) {
  const auto& d = m.connect_descriptor;
  // A descriptor longer than kMaxInlineDescriptor is left out of the Connect packet and follows in
  // its own Data packet. The length field below still carries its full size.
  const bool inline_data = d.size() <= kMaxInlineDescriptor;
  WriteBuffer w = start_packet(74 + (inline_data ? d.size() : 0));
  (void)w.write_u16_be(m.version);
  (void)w.write_u16_be(m.min_version);
  (void)w.write_u16_be(m.service_options);
  (void)w.write_u16_be(std::uint16_t(std::min<std::uint32_t>(m.sdu, 65535)));
  (void)w.write_u16_be(std::uint16_t(std::min<std::uint32_t>(m.tdu, 65535)));
  (void)w.write_u16_be(m.protocol_characteristics);
  (void)w.write_u16_be(0);
  (void)w.write_u16_be(1);
  (void)w.write_u16_be(std::uint16_t(d.size()));
  (void)w.write_u16_be(74);
  (void)w.write_u32_be(0);
  (void)w.write_u8(m.nsi_flags);
  (void)w.write_u8(m.nsi_flags);
  (void)w.write_zeros(24);
  (void)w.write_u32_be(m.sdu);
  (void)w.write_u32_be(m.tdu);
  (void)w.write_u32_be(m.connect_flags_1);
  (void)w.write_u32_be(m.connect_flags_2);
  const ByteView db(reinterpret_cast<const std::uint8_t*>(d.data()), d.size());
  ConnectPackets out;
  if (inline_data) {
    (void)w.write_bytes(db);
    out.connect = finish_packet(std::move(w), PacketType::Connect, false);
    return out;
  }
  out.connect = finish_packet(std::move(w), PacketType::Connect, false);
  out.data = write_data_packet(db, false);
  return out;
}

ThinResult<AcceptInfo> parse_accept_packet(const ReceivedPacket& packet) {
  if (packet.header.packet_type != std::uint8_t(PacketType::Accept))
    return std::unexpected(ThinError::unexpected_packet_type(std::uint8_t(PacketType::Accept), packet.header.packet_type));
  ReadBuffer r(packet.payload);
  AcceptInfo a;
  auto v = r.read_u16_be();
  if (!v) return std::unexpected(v.error());
  a.version = *v;
  if (a.version < kMinProtocolVersion)
    return std::unexpected(ThinError::unsupported_protocol_version(a.version, kMinProtocolVersion));
  auto so = r.read_u16_be();
  if (!so) return std::unexpected(so.error());
  a.service_options = *so;
  // supports_oob comes from this single bit of the service options.
  a.supports_oob = (*so & 0x0400) != 0;
  for (int i = 0; i < 5; ++i)
    if (auto s = r.read_u16_be(); !s) return std::unexpected(s.error());
  auto nsi = r.read_u8();
  if (!nsi) return std::unexpected(nsi.error());
  a.nsi_flags = *nsi;
  // A second flag byte is read and discarded. Only the first sets nsi_flags and drives the
  // encryption check.
  if (auto s = r.read_u8(); !s) return std::unexpected(s.error());
  if (a.nsi_flags & 0x10) return std::unexpected(ThinError::native_network_encryption_required());
  if (auto s = r.skip_bytes(8); !s) return std::unexpected(s.error());
  auto sdu = r.read_u32_be();
  if (!sdu) return std::unexpected(sdu.error());
  a.sdu = *sdu;
  // accept_flags is read only from version 318 on. Older replies end after the SDU and leave it at
  // its default.
  if (a.version >= 318) {
    if (auto s = r.skip_bytes(5); !s) return std::unexpected(s.error());
    auto f = r.read_u32_be();
    if (!f) return std::unexpected(f.error());
    a.accept_flags = *f;
  }
  return a;
}

}  // namespace lumvex::oracle_thin
