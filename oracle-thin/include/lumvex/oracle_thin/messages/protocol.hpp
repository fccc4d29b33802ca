#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "lumvex/oracle_thin/bytes.hpp"
#include "lumvex/oracle_thin/capabilities.hpp"
#include "lumvex/oracle_thin/error.hpp"

namespace lumvex::oracle_thin {

inline constexpr char kProtocolDriverName[] = "orelink : 0.1.0";

struct ServerProtocolInfo {
  std::uint8_t server_version = 0;
  std::string server_banner;
  std::uint8_t server_flags = 0;
  std::optional<Bytes> compile_caps;
  std::optional<Bytes> runtime_caps;
};

Bytes write_protocol_message(bool large_sdu);
// `payload` is the DATA packet after its 8-byte header.
ThinResult<void> parse_protocol_response(const SharedBytes& payload, ServerProtocolInfo& info,
                                         ProtocolCapabilities& caps);

}  // namespace lumvex::oracle_thin
