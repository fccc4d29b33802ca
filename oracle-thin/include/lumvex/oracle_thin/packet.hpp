#pragma once
#include <cstdint>

#include "lumvex/oracle_thin/bytes.hpp"
#include "lumvex/oracle_thin/error.hpp"

namespace lumvex::oracle_thin {

enum class PacketType : std::uint8_t {
  Connect = 1,
  Accept = 2,
  Ack = 3,
  Refuse = 4,
  Redirect = 5,
  Data = 6,
  Null = 7,
  Abort = 9,
  Resend = 11,
  Marker = 12,
  Attention = 13,
  Control = 14,
};

bool is_packet_type(std::uint8_t code);

struct PacketHeader {
  std::uint32_t length = 0;
  std::uint16_t packet_checksum = 0;
  std::uint16_t header_checksum = 0;
  std::uint8_t flags = 0;
  std::uint8_t packet_type = 0;
};

inline constexpr std::uint8_t kMarkerBreak = 1;
inline constexpr std::uint8_t kMarkerReset = 2;

struct ReceivedPacket {
  PacketHeader header;
  SharedBytes payload;  // the bytes after the 8-byte header
};

// Header in the two-byte length form, payload shared.
ThinResult<ReceivedPacket> packet_from_bytes(SharedBytes bytes);
// Length from the first 4 (large_sdu) or 2 bytes of a header; for the framing reader.
std::uint32_t packet_length_from_header(ByteView header8, bool large_sdu);

// One finished DATA packet: header, 2 data-flag bytes 0, then the message.
Bytes write_data_packet(ByteView message, bool large_sdu);
Bytes write_marker_packet(std::uint8_t kind, bool large_sdu);

}  // namespace lumvex::oracle_thin
