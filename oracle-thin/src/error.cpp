/*
 * Builds and formats the library's error values. Each factory fills a ThinError through make(): a
 * kind, two numeric slots a and b whose meaning depends on the kind, and a message. Some factories
 * also set has_code, has_message, name or after. text() turns the kind and those fields into a
 * readable line, using packet_type_name for packet codes and duration_text for timeouts. The
 * factories and text() must agree on which slot holds what: packet_too_short, for instance, stores
 * the expected size in a and the actual size in b.
 */
#include "lumvex/oracle_thin/error.hpp"

#include <fmt/format.h>

namespace lumvex::oracle_thin {
namespace {

// Slots that a factory leaves out default to zero and an empty message.
ThinError make(ThinErrorKind k, std::uint64_t a = 0, std::uint64_t b = 0, std::string m = {}) {
  ThinError e;
  e.kind = k;
  e.a = a;
  e.b = b;
  e.message = std::move(m);
  return e;
}

// Shortest decimal text of a duration in the given unit ("1.5", "30").
std::string in_unit(std::int64_t ns, std::int64_t unit) {
  // Exact multiples print as whole numbers: 30000000000 ns in seconds gives "30".
  if (ns % unit == 0) return fmt::format("{}", ns / unit);
  // Otherwise the remainder is zero-padded to the unit's digit count, then trailing zeros are
  // stripped: 1500000000 ns gives "1.500000000" and then "1.5"; 1000500 ns in milliseconds gives
  // "1.000500" and then "1.0005".
  std::string s = fmt::format("{}.{:0{}}", ns / unit, ns % unit, unit == 1000000000 ? 9 : unit == 1000000 ? 6 : 3);
  while (s.back() == '0') s.pop_back();
  return s;
}

// Uses the largest unit the value reaches: 2500 ns takes the 1000 branch as "2.5" with its suffix,
// while 999 ns stays "999ns".
std::string duration_text(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  if (ns >= 1000000000) return in_unit(ns, 1000000000) + "s";
  if (ns >= 1000000) return in_unit(ns, 1000000) + "ms";
  if (ns >= 1000) return in_unit(ns, 1000) + "\xC2\xB5s";
  return fmt::format("{}ns", ns);
}

// For name "sales" with no message this gives "invalid service name: sales: service not found";
// with no name, that segment is dropped.
std::string refusal_shape(std::string_view head, const ThinError& e, std::string_view fallback) {
  std::string s(head);
  if (e.name) s += ": " + *e.name;
  s += ": ";
  s += e.has_message ? std::string_view(e.message) : fallback;
  return s;
}

}  // namespace

// Codes 0, 8, 10 and anything above 14 format as "Unknown(8)" and the like.
std::string packet_type_name(std::uint8_t code) {
  switch (code) {
    case 1: return "Connect";
    case 2: return "Accept";
    case 3: return "Ack";
    case 4: return "Refuse";
    case 5: return "Redirect";
    case 6: return "Data";
    case 7: return "Null";
    case 9: return "Abort";
    case 11: return "Resend";
    case 12: return "Marker";
    case 13: return "Attention";
    case 14: return "Control";
    default: return fmt::format("Unknown({})", code);
  }
}

std::string ThinError::text() const {
  using K = ThinErrorKind;
  // Protocol and ProtocolViolation share one text, as do Redirected and RedirectUnsupported.
  switch (kind) {
    case K::InvalidPacketType: return fmt::format("invalid packet type: {}", a);
    case K::InvalidMessageType: return fmt::format("invalid message type: {}", a);
    case K::PacketTooShort: return fmt::format("packet too short: expected at least {} bytes, got {}", a, b);
    case K::UnexpectedPacketType:
      // Both slots are cut to uint8_t and named: a=2 with b=4 gives "expected Accept, got Refuse".
      return fmt::format("unexpected packet type: expected {}, got {}", packet_type_name(std::uint8_t(a)),
                         packet_type_name(std::uint8_t(b)));
    case K::UnsupportedProtocolVersion:
      return fmt::format("server protocol version {} not supported (minimum: {})", a, b);
    case K::Protocol:
    case K::ProtocolViolation: return "protocol error: " + message;
    case K::BufferUnderflow: return fmt::format("buffer underflow: need {} bytes but only {} available", a, b);
    case K::BufferOverflow: return fmt::format("buffer overflow: need {} bytes but only {} available", a, b);
    case K::InvalidLengthIndicator: return fmt::format("invalid length indicator: {}", a);
    case K::ConnectionRefused: {
      std::string s = "connection refused";
      // has_code, not a nonzero a, decides whether the code is shown, so a genuine code 0 still
      // appears.
      if (has_code) s += fmt::format(" (error {})", a);
      return s + ": " + (has_message ? message : std::string("unknown reason"));
    }
    case K::Redirected:
    case K::RedirectUnsupported: return "connection redirected to: " + message;
    case K::ConnectionClosed: return "connection closed unexpectedly";
    case K::Connection: return message;
    case K::ConnectionNotReady: return "connection not ready";
    case K::CursorClosed: return "cursor is closed";
    case K::InvalidCursor: return "invalid cursor: " + message;
    // Reads the after field; a and b play no part here.
    case K::Timeout: return "connection timeout after " + duration_text(after);
    case K::InvalidConnectionString: return "invalid connection string: " + message;
    case K::InvalidServiceName: return refusal_shape("invalid service name", *this, "service not found");
    case K::InvalidSid: return refusal_shape("invalid SID", *this, "SID not found");
    case K::AuthenticationFailed: return "authentication failed: " + message;
    case K::InvalidCredentials: return "invalid username or password";
    // Printed in hex with a 0x prefix: 255 gives "0xff".
    case K::UnsupportedVerifierType: return fmt::format("unsupported verifier type: {:#x}", a);
    // The code is zero-padded to five digits: 942 gives 00942.
    case K::Oracle: return fmt::format("ORA-{:05}: {}", a, message);
    case K::Sql: return "SQL execution error: " + message;
    case K::NoDataFound: return "no data found";
    case K::Server: return fmt::format("server error ({}): {}", a, message);
    case K::InvalidDataType: return fmt::format("invalid data type: {}", a);
    case K::InvalidOracleType: return fmt::format("invalid Oracle type: {}", a);
    case K::DataConversion: return "data conversion error: " + message;
    case K::UnexpectedNull: return "unexpected NULL value";
    case K::Io: return "I/O error: " + message;
    case K::FeatureNotSupported: return "feature not supported: " + message;
    case K::NativeNetworkEncryptionRequired:
      return "native network encryption and data integrity is required but not supported";
    case K::Internal: return "internal error: " + message;
  }
  // Reached only when kind holds a value that no case names; the message is then returned as it
  // is.
  return message;
}

ThinError ThinError::invalid_packet_type(std::uint8_t c) { return make(ThinErrorKind::InvalidPacketType, c); }
ThinError ThinError::invalid_message_type(std::uint8_t c) { return make(ThinErrorKind::InvalidMessageType, c); }
ThinError ThinError::packet_too_short(std::size_t e, std::size_t a) { return make(ThinErrorKind::PacketTooShort, e, a); }
ThinError ThinError::unexpected_packet_type(std::uint8_t e, std::uint8_t a) {
  return make(ThinErrorKind::UnexpectedPacketType, e, a);
}
ThinError ThinError::unsupported_protocol_version(std::uint16_t v, std::uint16_t m) {
  return make(ThinErrorKind::UnsupportedProtocolVersion, v, m);
}
ThinError ThinError::protocol(std::string m) { return make(ThinErrorKind::Protocol, 0, 0, std::move(m)); }
ThinError ThinError::protocol_violation(std::string m) {
  return make(ThinErrorKind::ProtocolViolation, 0, 0, std::move(m));
}
ThinError ThinError::underflow(std::size_t n, std::size_t a) { return make(ThinErrorKind::BufferUnderflow, n, a); }
ThinError ThinError::overflow(std::size_t n, std::size_t a) { return make(ThinErrorKind::BufferOverflow, n, a); }
ThinError ThinError::invalid_length_indicator(std::uint8_t i) {
  return make(ThinErrorKind::InvalidLengthIndicator, i);
}
ThinError ThinError::connection_refused(std::optional<std::uint32_t> code, std::optional<std::string> m) {
  // An absent code or message is stored as 0 or "". The flags record which ones were really given,
  // so text() can choose the "unknown reason" fallback.
  ThinError e = make(ThinErrorKind::ConnectionRefused, code.value_or(0), 0, m.value_or(""));
  e.has_code = code.has_value();
  e.has_message = m.has_value();
  return e;
}
ThinError ThinError::redirected(std::string t) { return make(ThinErrorKind::Redirected, 0, 0, std::move(t)); }
ThinError ThinError::redirect_unsupported(std::string m) {
  return make(ThinErrorKind::RedirectUnsupported, 0, 0, std::move(m));
}
ThinError ThinError::connection_closed() { return make(ThinErrorKind::ConnectionClosed); }
ThinError ThinError::connection(std::string m) { return make(ThinErrorKind::Connection, 0, 0, std::move(m)); }
ThinError ThinError::connection_not_ready() { return make(ThinErrorKind::ConnectionNotReady); }
// Only after is set; a, b and the message keep make()'s defaults.
ThinError ThinError::timeout(std::chrono::nanoseconds after) {
  ThinError e = make(ThinErrorKind::Timeout);
  e.after = after;
  return e;
}
ThinError ThinError::invalid_connection_string(std::string m) {
  return make(ThinErrorKind::InvalidConnectionString, 0, 0, std::move(m));
}
// The name stays optional, and has_message lets refusal_shape tell an empty message from a missing
// one.
ThinError ThinError::invalid_service_name(std::optional<std::string> n, std::optional<std::string> m) {
  ThinError e = make(ThinErrorKind::InvalidServiceName, 0, 0, m.value_or(""));
  e.name = std::move(n);
  e.has_message = m.has_value();
  return e;
}
ThinError ThinError::invalid_sid(std::optional<std::string> s, std::optional<std::string> m) {
  ThinError e = make(ThinErrorKind::InvalidSid, 0, 0, m.value_or(""));
  e.name = std::move(s);
  e.has_message = m.has_value();
  return e;
}
ThinError ThinError::authentication_failed(std::string m) {
  return make(ThinErrorKind::AuthenticationFailed, 0, 0, std::move(m));
}
ThinError ThinError::invalid_credentials() { return make(ThinErrorKind::InvalidCredentials); }
ThinError ThinError::unsupported_verifier_type(std::uint32_t t) {
  return make(ThinErrorKind::UnsupportedVerifierType, t);
}
ThinError ThinError::oracle(std::uint32_t c, std::string m) { return make(ThinErrorKind::Oracle, c, 0, std::move(m)); }
ThinError ThinError::data_conversion(std::string m) { return make(ThinErrorKind::DataConversion, 0, 0, std::move(m)); }
ThinError ThinError::io(std::string m) { return make(ThinErrorKind::Io, 0, 0, std::move(m)); }
ThinError ThinError::feature_not_supported(std::string m) {
  return make(ThinErrorKind::FeatureNotSupported, 0, 0, std::move(m));
}
ThinError ThinError::native_network_encryption_required() {
  return make(ThinErrorKind::NativeNetworkEncryptionRequired);
}
ThinError ThinError::internal(std::string m) { return make(ThinErrorKind::Internal, 0, 0, std::move(m)); }
// Builds any kind from a message alone; a kind whose text reads a or b will print 0 there.
ThinError ThinError::of_kind(ThinErrorKind k, std::string m) { return make(k, 0, 0, std::move(m)); }

}  // namespace lumvex::oracle_thin
