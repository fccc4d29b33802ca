/*
 * Builds the protocol negotiation request and reads the server's reply. write_protocol_message
 * sends a short fixed header followed by the driver name with a trailing zero byte.
 * parse_protocol_response walks the reply in order and records the server version, banner, flags
 * and both capability blobs. The compile capabilities adjust caps before the runtime ones are
 * read.
 */
#include "lumvex/oracle_thin/messages/protocol.hpp"

#include <cstring>

#include "lumvex/oracle_thin/buffer/read.hpp"
#include "lumvex/oracle_thin/buffer/write.hpp"

namespace lumvex::oracle_thin {

Bytes write_protocol_message(bool large_sdu) {
  WriteBuffer w = start_packet(32);
  (void)w.write_u16_be(0);
  (void)w.write_u8(1);
  (void)w.write_u8(6);
  (void)w.write_u8(0);
  (void)w.write_bytes(ByteView(reinterpret_cast<const std::uint8_t*>(kProtocolDriverName),
                               std::strlen(kProtocolDriverName)));
  (void)w.write_u8(0);
  return finish_packet(std::move(w), PacketType::Data, large_sdu);
}

// Same return-on-error shape as TRY in the other files, under its own name here.
#define LT_TRY(expr)                                        \
  do {                                                      \
    if (auto lt_r = (expr); !lt_r) return std::unexpected(lt_r.error()); \
  } while (0)

ThinResult<void> parse_protocol_response(const SharedBytes& payload, ServerProtocolInfo& info,
                                         ProtocolCapabilities& caps) {
  ReadBuffer r(payload);
  LT_TRY(r.skip_bytes(2));
  auto type = r.read_u8();
  if (!type) return std::unexpected(type.error());
  if (*type != 1) return std::unexpected(ThinError::invalid_message_type(*type));
  auto ver = r.read_u8();
  if (!ver) return std::unexpected(ver.error());
  info.server_version = *ver;
  LT_TRY(r.skip_bytes(1));
  Bytes banner;
  // The banner ends at its first zero byte. If the payload ends first, the read error is returned
  // and info keeps only what was already set.
  for (;;) {
    auto b = r.read_u8();
    if (!b) return std::unexpected(b.error());
    if (*b == 0) break;
    banner.push_back(*b);
  }
  info.server_banner = utf8_lossy(banner);
  LT_TRY(r.read_u16_le());
  auto flags = r.read_u8();
  if (!flags) return std::unexpected(flags.error());
  info.server_flags = *flags;
  auto k = r.read_u16_le();
  if (!k) return std::unexpected(k.error());
  // Each of the k entries is 5 bytes and is skipped unread, so k 3 skips 15 bytes.
  LT_TRY(r.skip_bytes(std::size_t(*k) * 5));
  auto m = r.read_u16_be();
  if (!m) return std::unexpected(m.error());
  if (*m) LT_TRY(r.skip_bytes(*m));
  auto cc = r.read_bytes_with_length();
  if (!cc) return std::unexpected(cc.error());
  info.compile_caps = std::move(*cc);
  // A missing compile-capability blob leaves caps unchanged.
  if (info.compile_caps) adjust_for_server_compile_caps(caps, *info.compile_caps);
  auto rc = r.read_bytes_with_length();
  if (!rc) return std::unexpected(rc.error());
  info.runtime_caps = std::move(*rc);
  return {};
}

}  // namespace lumvex::oracle_thin
