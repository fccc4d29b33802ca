/*
 * Builds the client's default capability tables and lowers the field version to what the server
 * reports.
 */
#include "lumvex/oracle_thin/capabilities.hpp"

#include <utility>

namespace lumvex::oracle_thin {

ProtocolCapabilities new_protocol_capabilities() {
  ProtocolCapabilities c;
  // Pairs of index and value; unlisted indexes keep whatever a default-constructed table holds.
  static constexpr std::pair<int, std::uint8_t> kCompile[] = {
      {0, 6},     {4, 0xEA},  {5, 0x18},  {7, kClientTtcFieldVersion}, {8, 1},     {9, 1},
      {15, 0x29}, {16, 0x90}, {17, 3},    {18, 7},    {19, 3},    {21, 1},    {23, 0xCF},
      {26, 0x04}, {27, 0x01}, {31, 0x10}, {34, 0x0C}, {35, 0x20}, {37, 0xB8}, {39, 0x08},
      {40, 0x44}, {42, 0x05}, {44, 0x3E}, {52, 0x03}};
  for (auto [i, v] : kCompile) c.compile_caps[std::size_t(i)] = v;
  c.runtime_caps[0] = 2;
  c.runtime_caps[6] = 5;
  return c;
}

// Only ever lowers the version: a server value below the client's replaces both the tracked
// version and compile entry 7. A server table shorter than 8 bytes changes nothing.
void adjust_for_server_compile_caps(ProtocolCapabilities& caps, ByteView server) {
  if (server.size() >= 8 && server[7] < caps.ttc_field_version) {
    caps.ttc_field_version = server[7];
    caps.compile_caps[7] = server[7];
  }
}

}  // namespace lumvex::oracle_thin
