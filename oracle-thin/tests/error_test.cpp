/*
 * Pins what a ThinError renders as text for each factory function, and the numeric values of
 * ThinErrorKind. Any change to a message format or to the enum's order shows up here as a
 * mismatch.
 */
#include <gtest/gtest.h>

#include "lumvex/oracle_thin/error.hpp"

using namespace lumvex::oracle_thin;
using namespace std::chrono_literals;

TEST(ThinErrorText, fixed_texts_follow_their_formatting_rules) {
  struct Case {
    ThinError e;
    const char* text;
  } cases[] = {
      {ThinError::connection_refused(12514, std::nullopt), "connection refused (error 12514): unknown reason"},
      {ThinError::connection_refused(std::nullopt, "Connection refused by server"),
       "connection refused: Connection refused by server"},
      {ThinError::invalid_service_name(std::nullopt, std::nullopt), "invalid service name: service not found"},
      {ThinError::invalid_service_name("ORCL", "no listener"), "invalid service name: ORCL: no listener"},
      {ThinError::invalid_sid(std::nullopt, std::nullopt), "invalid SID: SID not found"},
      {ThinError::oracle(942, "table or view does not exist"), "ORA-00942: table or view does not exist"},
      {ThinError::oracle(123456, "x"), "ORA-123456: x"},
      {ThinError::oracle(1017, "invalid username/password"), "ORA-01017: invalid username/password"},
      {ThinError::unsupported_verifier_type(2361), "unsupported verifier type: 0x939"},
      {ThinError::unsupported_verifier_type(0x4815), "unsupported verifier type: 0x4815"},
      {ThinError::timeout(30s), "connection timeout after 30s"},
      {ThinError::timeout(1500ms), "connection timeout after 1.5s"},
      {ThinError::timeout(250ms), "connection timeout after 250ms"},
      {ThinError::unexpected_packet_type(2, 4), "unexpected packet type: expected Accept, got Refuse"},
      {ThinError::underflow(4, 1), "buffer underflow: need 4 bytes but only 1 available"},
      {ThinError::overflow(2, 1), "buffer overflow: need 2 bytes but only 1 available"},
      {ThinError::packet_too_short(8, 5), "packet too short: expected at least 8 bytes, got 5"},
      {ThinError::unsupported_protocol_version(314, 315), "server protocol version 314 not supported (minimum: 315)"},
      {ThinError::protocol_violation("Protocol negotiation failed"), "protocol error: Protocol negotiation failed"},
      {ThinError::redirect_unsupported("redirect not implemented"), "connection redirected to: redirect not implemented"},
      {ThinError::connection("as is"), "as is"},
      {ThinError::native_network_encryption_required(),
       "native network encryption and data integrity is required but not supported"},
      {ThinError::internal("No wallet file found in /w"), "internal error: No wallet file found in /w"},
      {ThinError::invalid_credentials(), "invalid username or password"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.text(), c.text);
}

TEST(ThinErrorText, kinds_keep_their_declaration_order) {
  // Inserting or reordering a kind before these shifts their values and fails these checks.
  EXPECT_EQ(int(ThinErrorKind::InvalidPacketType), 0);
  EXPECT_EQ(int(ThinErrorKind::BufferUnderflow), 7);
  EXPECT_EQ(int(ThinErrorKind::AuthenticationFailed), 22);
  EXPECT_EQ(int(ThinErrorKind::Oracle), 25);
  EXPECT_EQ(int(ThinErrorKind::Internal), 36);
}
