#pragma once
#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "lumvex/core/async.hpp"
#include "lumvex/core/encoding.hpp"

namespace lumvex::async {

struct PoolError;

// A connection that a ConnectionPool can hold. Drivers derive their connection from it.
class PoolConnection {
 public:
  PoolConnection() = default;
  virtual ~PoolConnection() = default;
  PoolConnection(const PoolConnection&) = delete;
  PoolConnection& operator=(const PoolConnection&) = delete;

  // One round trip before an idle connection is handed out; false discards it.
  virtual Task<bool> ping() = 0;
  // Whether it may go back to the idle list: nothing unread, no open transaction, not
  // broken. A connection that is not reusable is closed when it is given back.
  virtual bool reusable() const = 0;
  // Orderly shutdown; failures are ignored.
  virtual Task<void> close() = 0;
  // The check-out test with its reason; by default `ping`, failing with a generic text.
  virtual Task<std::expected<void, PoolError>> check();

  // Released with the connection: drivers hang per-connection bookkeeping on it.
  std::shared_ptr<void> attachment;

 private:
  friend class ConnectionPool;
  friend class PooledConnection;
  std::chrono::steady_clock::time_point created_at_{};
  std::chrono::steady_clock::time_point idle_since_{};
};

struct PoolError {
  enum class Kind : std::uint8_t { TimedOut, Closed, Connect, Cancelled };
  Kind kind = Kind::Connect;
  std::string message;
  std::any detail;  // Connect: the connector's own error value
};

inline constexpr const char* kPoolTimedOutText = "pool timed out while waiting for an open connection";
inline constexpr const char* kPoolClosedText = "attempted to acquire a connection on a closed pool";

using ConnectResult = std::expected<std::unique_ptr<PoolConnection>, PoolError>;
// Opens one connection, giving up at the deadline.
using Connector = std::function<Task<ConnectResult>(std::chrono::steady_clock::time_point deadline)>;

struct PoolOptions {
  std::size_t max_size = 5;
  std::size_t min_size = 1;
  std::chrono::milliseconds acquire_timeout{30000};
  std::optional<std::chrono::seconds> max_lifetime = std::chrono::seconds(1800);
  std::optional<std::chrono::seconds> idle_timeout = std::chrono::seconds(3600);
  bool test_before_acquire = true;
  std::chrono::milliseconds slow_acquire_warning{2000};
  // How often the background upkeep closes expired connections and refills to min_size.
  std::chrono::milliseconds upkeep_interval{60000};
  std::string log_target = "lumvexdb_core::pool";
  // Receives every failed connection attempt (background ones included) and every failed
  // check-out test. Called from the pool's tasks; must be safe to call from any thread.
  std::function<void(const PoolError&)> error_sink;
  // Repeats a failed connection attempt with growing pauses until its deadline.
  bool retry_connect = false;
  // Decides lifetime and idle expiry; the system clock when null. Must outlive the pool.
  const Clock* clock = nullptr;
};

class ConnectionPool;

// A connection lent by the pool. Given back when destroyed, unless discarded.
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&& o) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection() { release(); }

  PoolConnection* get() const noexcept { return conn_.get(); }
  PoolConnection* operator->() const noexcept { return conn_.get(); }
  PoolConnection& operator*() const noexcept { return *conn_; }
  explicit operator bool() const noexcept { return conn_ != nullptr; }

  // The connection is closed instead of going back; the pool may open another.
  void discard() noexcept { discard_ = true; }
  // Gives the connection back now (or closes it when discarded or not reusable).
  void release() noexcept;

 private:
  friend class ConnectionPool;
  PooledConnection(std::shared_ptr<void> pool_state, std::unique_ptr<PoolConnection> c)
      : state_(std::move(pool_state)), conn_(std::move(c)) {}
  std::shared_ptr<void> state_;
  std::unique_ptr<PoolConnection> conn_;
  bool discard_ = false;
};

// A pool of connections to one server. Waiters are served first come, first served.
// Handles are shared; the pool shuts down when `close` is called or the last handle goes.
class ConnectionPool {
 public:
  struct State;

  static std::shared_ptr<ConnectionPool> create(boost::asio::any_io_executor ex, PoolOptions options,
                                                Connector connector);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Opens min_size connections within acquire_timeout, checks one out (with the
  // round-trip test) and gives it back, then starts the background upkeep.
  Task<std::expected<void, PoolError>> start();
  // A connection within acquire_timeout, or the reason there is none.
  Task<std::expected<PooledConnection, PoolError>> acquire();
  // Refuses new work, wakes waiters with the closed-pool error, closes idle connections
  // and waits for lent ones to come back, at most `bound` when one is given; those still
  // out are closed when they return.
  Task<void> close(std::optional<std::chrono::milliseconds> bound = std::nullopt);
  // One pass of the upkeep: closes expired idle connections and refills to min_size.
  Task<void> maintain();

  bool is_closed() const;
  std::size_t size() const;  // open connections, lent and connecting ones included
  std::size_t idle_count() const;
  const PoolOptions& options() const;

 private:
  explicit ConnectionPool(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace lumvex::async
