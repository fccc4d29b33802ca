#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "lumvex/core/async/mutex.hpp"
#include "lumvex/core/async/pool.hpp"
#include "lumvex/core/driver.hpp"

// The shapes every pooled SQL driver shares: the lost-connection rule, the session's
// pinned connection and the cancel handle that reaches it through another connection.
namespace lumvex::driver_support {

// A statement's failure, already worded for the caller.
struct StatementFailure {
  AppError error;
  bool connection_lost = false;  // the server or the link went away
};
using StatementOutcome = std::expected<StatementResult, StatementFailure>;

// What follows a failed statement on a pooled connection.
enum class AfterFailure : std::uint8_t {
  Answer,         // the connection stays usable: the failure is the answer
  DropAndAnswer,  // the connection is gone; the statement may have changed data
  DropAndResend,  // the connection is gone; the statement only reads
};
AfterFailure after_failure(bool connection_lost, bool may_resend);

struct ResendHooks {
  // A connection ready for the statement, or the error to answer.
  std::function<AsyncResult<async::PooledConnection>()> acquire;
  // The statement on that connection.
  std::function<Task<StatementOutcome>(async::PooledConnection&)> run;
  // Whether the statement cannot change anything (asked only after a lost connection).
  std::function<bool()> may_resend;
};
// Runs a statement on a pooled connection. A lost connection leaves the pool for good,
// and the statement is sent once more on a fresh one only when it just reads: a write may
// have been applied before the link broke.
AsyncResult<StatementResult> run_with_resend(const ResendHooks& hooks);

// The connection a session keeps: one statement at a time, never reused once broken.
// The engine gives the statement and the marks on its own connection type.
class PooledPinnedConnection : public PinnedConnection {
 public:
  PooledPinnedConnection(std::shared_ptr<async::ConnectionPool> pool, async::PooledConnection lease)
      : pool_(std::move(pool)), lease_(std::move(lease)) {}

  AsyncResult<StatementResult> execute_with_limit(std::string_view sql, std::uint32_t limit, LimitMode mode) final;
  void mark_broken() final;
  bool is_usable() const final { return !broken_; }

 protected:
  const std::shared_ptr<async::ConnectionPool>& pool() const { return pool_; }
  async::PoolConnection& connection() const { return *lease_; }

  // One statement, under the operation lock. May call mark_broken itself.
  virtual Task<StatementOutcome> run(std::string_view sql, std::uint32_t limit, LimitMode mode) = 0;
  // Flags the engine's connection so that the pool closes it when it goes back.
  virtual void close_when_returned() = 0;
  // Whether the engine's connection saw its link break.
  virtual bool connection_broken() const = 0;

 private:
  std::shared_ptr<async::ConnectionPool> pool_;
  async::PooledConnection lease_;
  std::atomic<bool> broken_{false};
  async::AsyncMutex op_;
};

// Stops a pinned connection's statement over another connection of the pool: the pinned
// one is busy with the statement.
class PoolCancelHandle final : public CancelHandle {
 public:
  // Sends the engine's stop for `session_id` on `other`; failures are ignored.
  using Send = Task<void> (*)(async::PoolConnection& other, std::int64_t session_id);
  PoolCancelHandle(std::shared_ptr<async::ConnectionPool> pool, std::int64_t session_id, Send send)
      : pool_(std::move(pool)), session_id_(session_id), send_(send) {}
  Task<void> cancel() override;

 private:
  std::shared_ptr<async::ConnectionPool> pool_;
  std::int64_t session_id_;
  Send send_;
};

}  // namespace lumvex::driver_support
