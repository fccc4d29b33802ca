#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "lumvex/oracle_thin/bytes.hpp"
#include "lumvex/oracle_thin/connect_params.hpp"
#include "lumvex/oracle_thin/error.hpp"
#include "lumvex/oracle_thin/packet.hpp"

namespace lumvex::oracle_thin {

inline constexpr std::size_t kMaxInlineDescriptor = 230;
inline constexpr std::uint16_t kMinProtocolVersion = 315;

struct ConnectMessage {
  std::string connect_descriptor;
  std::uint32_t sdu = 8192;
  std::uint32_t tdu = 65535;
  std::uint32_t connect_flags_1 = 0;
  std::uint32_t connect_flags_2 = 1;
  std::uint16_t version = 319;
  std::uint16_t min_version = 300;
  std::uint16_t service_options = 0x0401;
  std::uint16_t protocol_characteristics = 0x4F98;
  std::uint8_t nsi_flags = 0x84;
};

struct ConnectPackets {
  Bytes connect;
  std::optional<Bytes> data;  // the descriptor, when it does not fit the CONNECT packet
};

struct AcceptInfo {
  std::uint16_t version = 0;
  std::uint16_t service_options = 0;
  bool supports_oob = false;
  std::uint8_t nsi_flags = 0;
  std::uint32_t sdu = 0;
  std::uint32_t accept_flags = 0;
};

// Host, port and service name/SID are refused when they hold descriptor syntax
// ("(", ")", "="), quotes or control characters.
ThinResult<std::string> build_connect_descriptor(const ConnectParams& p);
ThinResult<ConnectMessage> new_connect_message(const ConnectParams& p);
ConnectPackets write_connect_packet(const ConnectMessage& m);
ThinResult<AcceptInfo> parse_accept_packet(const ReceivedPacket& packet);

}  // namespace lumvex::oracle_thin
