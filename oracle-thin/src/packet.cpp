#include "lumvex/oracle_thin/packet.hpp"

#include "lumvex/oracle_thin/buffer/read.hpp"
#include "lumvex/oracle_thin/buffer/write.hpp"

namespace lumvex::oracle_thin {

bool is_packet_type(std::uint8_t c) { return (c >= 1 && c <= 7) || c == 9 || (c >= 11 && c <= 14); }

ThinResult<ReceivedPacket> packet_from_bytes(SharedBytes bytes) {
  if (!bytes || bytes->size() < 8) return std::unexpected(ThinError::packet_too_short(8, bytes ? bytes->size() : 0));
  ReadBuffer r(bytes);
  auto h = r.read_packet_header(false);
  if (!h) return std::unexpected(h.error());
  return ReceivedPacket{*h, std::make_shared<const Bytes>(bytes->begin() + 8, bytes->end())};
}

std::uint32_t packet_length_from_header(ByteView h, bool large_sdu) {
  if (large_sdu) return (std::uint32_t(h[0]) << 24) | (std::uint32_t(h[1]) << 16) | (std::uint32_t(h[2]) << 8) | h[3];
  return (std::uint32_t(h[0]) << 8) | h[1];
}

Bytes write_data_packet(ByteView message, bool large_sdu) {
  WriteBuffer w = start_packet(message.size() + 10);
  (void)w.write_u16_be(0);
  (void)w.write_bytes(message);
  return finish_packet(std::move(w), PacketType::Data, large_sdu);
}

Bytes write_marker_packet(std::uint8_t kind, bool large_sdu) {
  WriteBuffer w = start_packet(11);
  (void)w.write_u8(1);
  (void)w.write_u8(0);
  (void)w.write_u8(kind);
  return finish_packet(std::move(w), PacketType::Marker, large_sdu);
}

}  // namespace lumvex::oracle_thin
