/*
 * Runs the connection handshake as a state machine that does no I/O of its own. start() returns
 * the first packets to send, and each received packet passed to on_packet() yields the next
 * packets or marks completion. The states run from Accept through an optional out-of-band check,
 * then protocol and data type negotiation, then two logon rounds. Any error moves the flow to
 * Failed and drops the logon state, after which on_packet refuses further packets. A helper also
 * builds the logoff message sent when a session ends.
 */
#include "lumvex/oracle_thin/connect_flow.hpp"

#include "lumvex/oracle_thin/messages/response.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lumvex/oracle_thin/messages/data_types.hpp"

namespace lumvex::oracle_thin {
namespace {

// A logon refused by the server: its error message carries the full layout, the text after
// the two numbers that follow the row count, as the outside clients read it.
ThinError logon_error(ByteView payload) {
  // Falls back to the generic parser when the payload is too short, is not an error message, or
  // cannot be decoded. A non-zero code without text gets one built from the number, so 1017
  // becomes ORA-01017.
  if (payload.size() < 3 || payload[2] != kMsgError) return parse_error_response(payload);
  ReadBuffer b = ReadBuffer::from_slice(payload);
  if (!b.skip_bytes(3)) return parse_error_response(payload);
  auto e = read_error_info(b);
  if (!e) return parse_error_response(payload);
  if (e->code != 0 && e->message && !e->message->empty()) return ThinError::oracle(e->code, *e->message);
  return ThinError::oracle(e->code, fmt::format("ORA-{:05}", e->code));
}

}  // namespace

ConnectFlow::ConnectFlow(ConnectParams params, HostFacts facts, RandomSource random)
    : params_(std::move(params)), facts_(std::move(facts)), random_(std::move(random)) {}

// Every error path goes through here, so a failed flow cannot be stepped again and the logon state
// is released.
ThinResult<ConnectFlow::Step> ConnectFlow::fail(ThinError e) {
  state_ = State::Failed;
  auth_.reset();
  return std::unexpected(std::move(e));
}

// Must be called once before on_packet. The connect packets are kept so a resend request can
// repeat them unchanged.
ThinResult<ConnectFlow::Step> ConnectFlow::start() {
  auto m = new_connect_message(params_);
  if (!m) return fail(m.error());
  connect_ = write_connect_packet(*m);
  state_ = State::Accept;
  Step s;
  s.send.push_back(connect_.connect);
  if (connect_.data) s.send.push_back(*connect_.data);
  return s;
}

ThinResult<ConnectFlow::Step> ConnectFlow::on_packet(SharedBytes packet) {
  // Byte 4 of the frame is the packet type and the payload starts at byte 8, which is why at least
  // 8 bytes are required.
  if (!packet || packet->size() < 8) return fail(ThinError::packet_too_short(8, packet ? packet->size() : 0));
  const std::uint8_t type = (*packet)[4];
  // Each call builds a fresh copy of the payload.
  const auto payload = [&] { return std::make_shared<const Bytes>(packet->begin() + 8, packet->end()); };
  Step s;
  switch (state_) {
    case State::Accept: {
      auto p = packet_from_bytes(packet);
      if (!p) return fail(p.error());
      switch (PacketType(p->header.packet_type)) {
        case PacketType::Resend:
          // Up to three resend requests are answered by sending the kept connect packets again;
          // the fourth fails the flow.
          if (++resends_ > 3)
            return fail(ThinError::protocol_violation("Server requested too many resends during connect"));
          s.send.push_back(connect_.connect);
          if (connect_.data) s.send.push_back(*connect_.data);
          return s;
        case PacketType::Accept: break;
        case PacketType::Refuse:
          if (p->payload->size() < 2) return fail(ThinError::underflow(2, p->payload->size()));
          return fail(ThinError::connection_refused(std::nullopt, "Connection refused by server"));
        case PacketType::Redirect: return fail(ThinError::redirect_unsupported("redirect not implemented"));
        default:
          return fail(ThinError::protocol_violation(
              fmt::format("Unexpected packet type during connect: {}", p->header.packet_type)));
      }
      auto a = parse_accept_packet(*p);
      if (!a) return fail(a.error());
      accept_ = *a;
      // Version 315 and above switch every later header to the 32-bit length form. The server's
      // SDU is capped at 65535 to fit sdu_.
      large_sdu_ = a->version >= 315;
      sdu_ = std::uint16_t(std::min<std::uint32_t>(a->sdu, 65535));
      if (a->version >= 318 && a->supports_oob) {
        // The server answers the check; PROTOCOL goes out only after that answer, which
        // would otherwise be read as the PROTOCOL reply.
        s.send.push_back(Bytes{'!'});
        s.send.push_back(write_marker_packet(kMarkerReset, true));
        state_ = State::OobReply;
        return s;
      }
      s.send.push_back(write_protocol_message(large_sdu_));
      state_ = State::Protocol;
      return s;
    }
    case State::OobReply:
      // Its content is not checked: any packet ends the check.
      s.send.push_back(write_protocol_message(large_sdu_));
      state_ = State::Protocol;
      return s;
    case State::Protocol: {
      if (type != std::uint8_t(PacketType::Data) || packet->size() < 5)
        return fail(ThinError::protocol_violation("Protocol negotiation failed"));
      if (auto r = parse_protocol_response(payload(), server_, caps_); !r) return fail(r.error());
      s.send.push_back(write_data_types_message(caps_, large_sdu_));
      state_ = State::DataTypes;
      return s;
    }
    case State::DataTypes: {
      if (type != std::uint8_t(PacketType::Data) || packet->size() < 5)
        return fail(ThinError::protocol_violation("Data types negotiation failed"));
      // The logon message is built only here, after both negotiations, and carries the proxy and
      // limit settings through both rounds.
      auth_.emplace(new_auth_message(params_.user, params_.password, facts_, random_));
      auth_->proxy_auth = params_.proxy_auth;
      auth_->limits = limits_;
      auto req = write_auth_request(*auth_, caps_, large_sdu_);
      if (!req) return fail(req.error());
      s.send.push_back(std::move(*req));
      state_ = State::Auth1;
      return s;
    }
    case State::Auth1:
    case State::Auth2: {
      const bool one = state_ == State::Auth1;
      if (packet->size() < 9) return fail(ThinError::authentication_failed("Short logon reply"));
      // In the second round a marker packet on its own counts as rejected credentials.
      if (!one && type == std::uint8_t(PacketType::Marker)) return fail(ThinError::invalid_credentials());
      // A data packet whose payload has 4 as its third byte is treated as a server error, not as a
      // logon reply.
      if (type == std::uint8_t(PacketType::Data) && packet->size() > 10 && (*packet)[10] == 4) {
        // Only ORA-01017 is a wrong password; a locked or expired account keeps its own text.
        ThinError e = logon_error(*payload());
        if (e.kind == ThinErrorKind::Oracle && e.a == 1017) return fail(ThinError::invalid_credentials());
        if (e.kind == ThinErrorKind::Oracle && e.a != 0) return fail(std::move(e));
        return fail(one ? ThinError::authentication_failed("Server returned error") : ThinError::invalid_credentials());
      }
      // The parsed phase must match the round, so a reply to the wrong request is refused.
      if (auto r = parse_auth_response(*auth_, payload()); !r) return fail(r.error());
      if (auth_->phase != (one ? 1 : 2)) return fail(ThinError::authentication_failed("Logon out of sequence"));
      if (one) {
        auto req = write_auth_request(*auth_, caps_, large_sdu_);
        if (!req) return fail(req.error());
        s.send.push_back(std::move(*req));
        state_ = State::Auth2;
        return s;
      }
      // Only the combined key is kept after logon; the rest of the auth state is released.
      combo_key_ = auth_->combo_key;
      auth_.reset();
      state_ = State::Done;
      s.done = true;
      return s;
    }
    default: return fail(ThinError::protocol("connect flow is not waiting for a packet"));
  }
}

// Writes two zero bytes, the bytes 3 and 9 and the call sequence, plus one more zero byte when the
// field version is 18 or higher. The write results are not checked.
Bytes write_logoff_message(std::uint8_t sequence, const ProtocolCapabilities& caps, bool large_sdu) {
  WriteBuffer w = start_packet(16);
  (void)w.write_u16_be(0);
  (void)w.write_u8(3);
  (void)w.write_u8(9);
  (void)w.write_u8(sequence);
  if (caps.ttc_field_version >= 18) (void)w.write_u8(0);
  return finish_packet(std::move(w), PacketType::Data, large_sdu);
}

}  // namespace lumvex::oracle_thin
