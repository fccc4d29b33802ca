/*
 * Creates fresh connection state and decides whether a call may proceed or an error ends the
 * connection.
 */
#include "lumvex/oracle_thin/connection_state.hpp"

#include "lumvex/oracle_thin/connection_session.hpp"

namespace lumvex::oracle_thin {

ThinConnectionState thin_connection_state_new(std::size_t statement_cache_size, const Clock& clock) {
  ThinConnectionState s;
  // A size of zero creates no statement cache.
  if (statement_cache_size > 0) s.statement_cache.emplace(statement_cache_size, clock);
  return s;
}

ThinResult<void> check_open(const ThinConnection& c) {
  if (c.is_closed()) return std::unexpected(ThinError::connection_closed());
  return {};
}

ThinResult<void> check_ready(const ThinConnectionState& s) {
  if (s.phase != ConnectionPhase::Ready) return std::unexpected(ThinError::connection_not_ready());
  return {};
}

// Only these five transport-level kinds end the connection; every other kind, server errors
// included, leaves it open.
bool closes_connection(const ThinError& e) noexcept {
  switch (e.kind) {
    case ThinErrorKind::ConnectionRefused:
    case ThinErrorKind::ConnectionClosed:
    case ThinErrorKind::Connection:
    case ThinErrorKind::Timeout:
    case ThinErrorKind::Io:
      return true;
    default: return false;
  }
}

}  // namespace lumvex::oracle_thin
