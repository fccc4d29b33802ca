// A hostile listener's bytes as the socket delivers them: each packet is framed by the length
// its own header gives (the two-byte form until the ACCEPT settles the large form), capped as
// the transport caps it, and goes to the connect flow. The PBKDF2 counts are held small so
// that time goes to the framing and the parsers, not to the key derivation.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "lumvex/oracle_thin/connect_flow.hpp"
#include "lumvex/oracle_thin/messages/auth.hpp"
#include "lumvex/oracle_thin/packet.hpp"
#include "lumvex/oracle_thin/transport/stream.hpp"

using namespace lumvex::oracle_thin;

namespace {

constexpr Pbkdf2Limits kSmallCounts{1, 1, 64};

RandomSource counter() {
  auto i = std::make_shared<std::uint8_t>(0);
  return [i](std::span<std::uint8_t> out) {
    for (auto& b : out) b = (*i)++;
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ConnectParams params;
  params.host = "127.0.0.1";
  params.service = "FREEPDB1";
  params.user = "scott";
  params.password = lumvex::SecretString("tiger");
  ConnectFlow flow(params, HostFacts{}, counter());
  flow.set_pbkdf2_limits(kSmallCounts);
  auto step = flow.start();
  std::size_t at = 0;
  while (step && !step->done && size - at >= 8) {
    const std::uint32_t length = packet_length_from_header(ByteView(data + at, 8), flow.large_sdu());
    // What the transport refuses, or a packet the bytes end inside, ends the stream.
    if (length < 8 || length > kMaxPacketLength || length > size - at) break;
    step = flow.on_packet(std::make_shared<const Bytes>(data + at, data + at + length));
    at += length;
  }
  return 0;
}
