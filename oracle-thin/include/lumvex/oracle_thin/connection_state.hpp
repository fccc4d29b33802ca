#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumvex/oracle_thin/capabilities.hpp"
#include "lumvex/oracle_thin/connect_params.hpp"
#include "lumvex/oracle_thin/error.hpp"
#include "lumvex/oracle_thin/statement_cache.hpp"

namespace lumvex::oracle_thin {

// The opened TCP or TLS stream, owned by the state.
class ThinStream {
 public:
  virtual ~ThinStream() = default;
};

enum class ConnectionPhase : std::uint8_t { New = 0, Accepted = 1, Negotiating = 2, DataTypes = 3, Ready = 4, Closed = 5 };

// One session's mutable state; reached only under the session's lock.
struct ThinConnectionState {
  std::unique_ptr<ThinStream> transport;
  ProtocolCapabilities capabilities = new_protocol_capabilities();
  Bytes combo_key;
  Bytes session_data;
  std::optional<std::string> server_banner, session_id, serial_number;
  std::uint64_t counter = 0;  // the TTC sequence counter
  std::uint16_t protocol_version = 0;
  bool supports_oob = false;
  std::optional<StatementCache> statement_cache;
  // Server cursors no statement will use again; the next call closes them.
  std::vector<std::uint16_t> cursors_to_close;
  // Element types of collection types by "OWNER.NAME", as looked up; none: not a type the
  // client decodes.
  std::map<std::string, std::optional<OracleType>> element_types;
  std::uint16_t sdu = 8192;
  bool large_sdu = false;
  ConnectionPhase phase = ConnectionPhase::New;
  std::uint8_t last_byte = 0;

  // 1..255, then 1 again: never 0.
  std::uint8_t next_sequence() noexcept {
    counter = (counter == 0 || counter >= 255) ? 1 : counter + 1;
    return static_cast<std::uint8_t>(counter);
  }
};

ThinConnectionState thin_connection_state_new(std::size_t statement_cache_size,
                                              const Clock& clock = SystemClock::instance());

struct ThinSession;  // the state behind its asynchronous mutex (connection_session.hpp)

// A handle on one session. The closed flag is read by any thread that holds the handle,
// outside the session's lock, so it is atomic.
class ThinConnection {
 public:
  ThinConnection(ConnectParams params, std::shared_ptr<ThinSession> session)
      : params_(std::move(params)), session_(std::move(session)) {}

  const ConnectParams& params() const noexcept { return params_; }
  const std::shared_ptr<ThinSession>& session() const noexcept { return session_; }
  void mark_closed() noexcept { closed_.store(true, std::memory_order_release); }
  bool is_closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  // True for the one caller that closed it.
  bool close_once() noexcept { return !closed_.exchange(true, std::memory_order_acq_rel); }

 private:
  ConnectParams params_;
  std::shared_ptr<ThinSession> session_;
  std::atomic<bool> closed_{false};
};

inline void mark_connection_closed(ThinConnection& c) noexcept { c.mark_closed(); }
inline bool connection_is_closed(const ThinConnection& c) noexcept { return c.is_closed(); }

// The entry checks of every operation: closed handles fail before the lock is taken,
// sessions not yet ready after it.
ThinResult<void> check_open(const ThinConnection& c);
ThinResult<void> check_ready(const ThinConnectionState& s);
// Transport-level failures end the handle; server errors do not.
bool closes_connection(const ThinError& e) noexcept;

}  // namespace lumvex::oracle_thin
