#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace lumvex::oracle_thin {

// Declaration order is fixed: callers and tests rely on the positions.
enum class ThinErrorKind : std::uint8_t {
  InvalidPacketType,
  InvalidMessageType,
  PacketTooShort,
  UnexpectedPacketType,
  UnsupportedProtocolVersion,
  Protocol,
  ProtocolViolation,
  BufferUnderflow,
  BufferOverflow,
  InvalidLengthIndicator,
  ConnectionRefused,
  Redirected,
  RedirectUnsupported,
  ConnectionClosed,
  Connection,
  ConnectionNotReady,
  CursorClosed,
  InvalidCursor,
  Timeout,
  InvalidConnectionString,
  InvalidServiceName,
  InvalidSid,
  AuthenticationFailed,
  InvalidCredentials,
  UnsupportedVerifierType,
  Oracle,
  Sql,
  NoDataFound,
  Server,
  InvalidDataType,
  InvalidOracleType,
  DataConversion,
  UnexpectedNull,
  Io,
  FeatureNotSupported,
  NativeNetworkEncryptionRequired,
  Internal,
};

// The one error of the client. Which fields mean something depends on the kind:
// `a`/`b` hold the numbers (code, expected/needed, actual/available, version/minimum),
// `message` the text, `has_code`/`has_message` the optional parts of the refusal kinds.
struct ThinError {
  ThinErrorKind kind = ThinErrorKind::Internal;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::string message;
  std::optional<std::string> name;  // service name / SID of the two "invalid" kinds
  bool has_code = false;
  bool has_message = true;
  std::chrono::nanoseconds after{0};

  std::string text() const;

  static ThinError invalid_packet_type(std::uint8_t code);
  static ThinError invalid_message_type(std::uint8_t code);
  static ThinError packet_too_short(std::size_t expected, std::size_t actual);
  static ThinError unexpected_packet_type(std::uint8_t expected, std::uint8_t actual);
  static ThinError unsupported_protocol_version(std::uint16_t version, std::uint16_t minimum);
  static ThinError protocol(std::string m);
  static ThinError protocol_violation(std::string m);
  static ThinError underflow(std::size_t needed, std::size_t available);
  static ThinError overflow(std::size_t needed, std::size_t available);
  static ThinError invalid_length_indicator(std::uint8_t indicator);
  static ThinError connection_refused(std::optional<std::uint32_t> code, std::optional<std::string> m);
  static ThinError redirected(std::string target);
  static ThinError redirect_unsupported(std::string m);
  static ThinError connection_closed();
  static ThinError connection(std::string m);
  static ThinError connection_not_ready();
  static ThinError timeout(std::chrono::nanoseconds after);
  static ThinError invalid_connection_string(std::string m);
  static ThinError invalid_service_name(std::optional<std::string> name, std::optional<std::string> m);
  static ThinError invalid_sid(std::optional<std::string> sid, std::optional<std::string> m);
  static ThinError authentication_failed(std::string m);
  static ThinError invalid_credentials();
  static ThinError unsupported_verifier_type(std::uint32_t type);
  static ThinError oracle(std::uint32_t code, std::string m);
  static ThinError data_conversion(std::string m);
  static ThinError io(std::string m);
  static ThinError feature_not_supported(std::string m);
  static ThinError native_network_encryption_required();
  static ThinError internal(std::string m);
  static ThinError of_kind(ThinErrorKind k, std::string m = {});
};

template <typename T>
using ThinResult = std::expected<T, ThinError>;

// Printable name of a packet type code ("Accept", "Refuse", ...); "Unknown(n)" otherwise.
std::string packet_type_name(std::uint8_t code);

}  // namespace lumvex::oracle_thin
