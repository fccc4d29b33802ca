#pragma once
#include <array>
#include <cstdint>

#include "lumvex/oracle_thin/bytes.hpp"

namespace lumvex::oracle_thin {

inline constexpr std::uint8_t kClientTtcFieldVersion = 24;

struct ProtocolCapabilities {
  std::array<std::uint8_t, 53> compile_caps{};
  std::array<std::uint8_t, 11> runtime_caps{};
  std::uint8_t ttc_field_version = kClientTtcFieldVersion;
};

ProtocolCapabilities new_protocol_capabilities();
// Lowers the field version to the server's (byte 7) when the server's is lower; never raises it.
void adjust_for_server_compile_caps(ProtocolCapabilities& caps, ByteView server_compile_caps);

}  // namespace lumvex::oracle_thin
