/*
 * Parses the server's replies without doing any I/O. next_packet frames one whole packet off the
 * input queue and commits it; env_effect turns an ENVCHANGE into packet-size or transaction
 * changes; note_login_token folds the tokens of a login reply into a LoginReply.
 */
#include "tds/reply.hpp"

#include <algorithm>
#include <variant>

namespace lumvex::mssql::tds {

PacketStatus next_packet(InputQueue& stream, std::uint32_t packet_size, PacketView& out) {
  auto head = stream.unread();
  if (head.size() < kHeaderSize) return PacketStatus::NeedMore;
  auto h = parse_header(head.first(kHeaderSize));
  // The packet is Bad if any status bit above the low five is set, or if the length exceeds the
  // larger of the negotiated and default packet sizes.
  if (!h || (h->type != kReply && h->type != kPrelogin) || (h->status & 0xE0) ||
      h->length > std::max<std::uint32_t>(packet_size, kDefaultPacketSize))
    return PacketStatus::Bad;
  // Nothing is consumed until the whole packet is buffered.
  if (head.size() < h->length) return PacketStatus::NeedMore;
  stream.skip(kHeaderSize);
  out = PacketView{*h, stream.take(h->length - kHeaderSize)};
  stream.commit();
  return PacketStatus::Ok;
}

EnvEffect env_effect(const EnvChange& e) {
  EnvEffect out;
  switch (e.type) {
    case 4: {
      unsigned v = 0;
      for (char c : e.new_text) {
        if (c < '0' || c > '9') return out;
        v = v * 10 + static_cast<unsigned>(c - '0');
        // Checking the limit at every digit keeps v from overflowing. A non-digit, an oversized
        // value, or a value under 512 leaves packet_size unset.
        if (v > kMaxPacketSize) return out;
      }
      if (v >= 512) out.packet_size = v;
      break;
    }
    case 8: {
      std::uint64_t v = 0;
      // Takes up to eight bytes little-endian, so bytes 01 02 give 0x0201.
      for (std::size_t i = std::min<std::size_t>(e.new_bytes.size(), 8); i-- > 0;) v = (v << 8) | e.new_bytes[i];
      out.transaction = v;
      break;
    }
    case 9: case 10: out.transaction = 0; break;
    default: break;
  }
  return out;
}

bool note_login_token(const Token& t, bool expect_sspi, LoginReply& out) {
  if (auto* e = std::get_if<ErrorToken>(&t)) {
    if (!out.error) out.error = e->m;
  } else if (auto* a = std::get_if<LoginAck>(&t)) {
    out.acked = true;
    out.program = a->prog_name;
  } else if (auto* env = std::get_if<EnvChange>(&t)) {
    // The route is kept beside the other effects; login() fails with it only after the whole reply
    // has been read.
    if (env->type == 20) out.route = std::pair<std::string, std::uint16_t>{env->routing_host, env->routing_port};
    auto fx = env_effect(*env);
    if (fx.packet_size) out.env.packet_size = fx.packet_size;
    if (fx.transaction) out.env.transaction = fx.transaction;
  } else if (auto* s = std::get_if<Sspi>(&t)) {
    if (!expect_sspi || out.challenge) return false;
    out.challenge = s->data;
  }
  return true;
}

}  // namespace lumvex::mssql::tds
