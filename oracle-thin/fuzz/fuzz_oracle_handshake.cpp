// A hostile listener's first answers: ACCEPT, PROTOCOL and the two logon replies, each to its
// own parser and all of them, in order, to the connect flow. The input is a list of packets,
// each a two-byte length and its bytes; the same bytes are also read as the socket delivers
// them, each packet framed by the length its own header gives (the two-byte form until the
// ACCEPT settles the large form) and capped as the transport caps it. The PBKDF2 counts are
// held small so that time goes to the parsers, not to the key derivation.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "lumvex/oracle_thin/connect_flow.hpp"
#include "lumvex/oracle_thin/messages/auth.hpp"
#include "lumvex/oracle_thin/messages/connect.hpp"
#include "lumvex/oracle_thin/messages/protocol.hpp"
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

std::vector<SharedBytes> split(const std::uint8_t* data, std::size_t size) {
  std::vector<SharedBytes> out;
  std::size_t at = 0;
  while (at + 2 <= size && out.size() < 8) {
    const std::size_t n = std::min<std::size_t>(std::size_t(data[at]) << 8 | data[at + 1], size - at - 2);
    out.push_back(std::make_shared<const Bytes>(data + at + 2, data + at + 2 + n));
    at += 2 + n;
  }
  return out;
}

SharedBytes payload_of(const SharedBytes& packet) {
  if (packet->size() < 8) return std::make_shared<const Bytes>();
  return std::make_shared<const Bytes>(packet->begin() + 8, packet->end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto packets = split(data, size);
  if (packets.empty()) return 0;

  if (auto p = packet_from_bytes(packets[0])) (void)parse_accept_packet(*p);
  {
    ServerProtocolInfo info;
    ProtocolCapabilities caps = new_protocol_capabilities();
    (void)parse_protocol_response(payload_of(packets[0]), info, caps);
  }
  {
    HostFacts facts;
    AuthMessage m = new_auth_message("scott", lumvex::SecretString("tiger"), facts, counter());
    m.limits = kSmallCounts;
    const ProtocolCapabilities caps = new_protocol_capabilities();
    for (const auto& p : packets) {
      if (m.phase >= 2 || !write_auth_request(m, caps, true)) break;
      if (!parse_auth_response(m, payload_of(p))) break;
    }
  }

  ConnectParams params;
  params.host = "127.0.0.1";
  params.service = "FREEPDB1";
  params.user = "scott";
  params.password = lumvex::SecretString("tiger");
  ConnectFlow flow(params, HostFacts{}, counter());
  flow.set_pbkdf2_limits(kSmallCounts);
  auto step = flow.start();
  for (const auto& p : packets) {
    if (!step || step->done) break;
    step = flow.on_packet(p);
  }

  ConnectFlow framed(params, HostFacts{}, counter());
  framed.set_pbkdf2_limits(kSmallCounts);
  auto framed_step = framed.start();
  std::size_t at = 0;
  while (framed_step && !framed_step->done && size - at >= 8) {
    const std::uint32_t length = packet_length_from_header(ByteView(data + at, 8), framed.large_sdu());
    // What the transport refuses, or a packet the bytes end inside, ends the stream.
    if (length < 8 || length > kMaxPacketLength || length > size - at) break;
    framed_step = framed.on_packet(std::make_shared<const Bytes>(data + at, data + at + length));
    at += length;
  }
  return 0;
}
