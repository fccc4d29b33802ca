/*
 * Keeps a bounded pool of database connections in a shared `State`. `open` counts every connection
 * that is idle, lent out or still being opened. `acquire()` takes an unexpired idle connection,
 * else reserves a slot and opens a new one, else queues a `PoolWaiter` until a returned
 * connection, a freed slot or the close is handed to it. A `PooledConnection` lease calls
 * `give_back` when released, which reuses the connection, queues it as idle or closes it.
 * `start()` opens the minimum number of connections and spawns a single upkeep loop that calls
 * `maintain()` at each interval. `close()` and the destructor end the pool.
 */
#include "lumvex/core/async/pool.hpp"

#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lumvex/core/async/waiter.hpp"
#include "lumvex/core/log.hpp"

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace lumvex::async {

namespace {
// Once granted, at most one of `conn`, `permit` and `closed` is set. If none is set, `acquire`
// goes round its loop again.
struct PoolWaiter : detail::WaiterBase {
  std::unique_ptr<PoolConnection> conn;  // a connection handed over
  // Whoever grants the permit has already added one to `open`, so the waiter must open the
  // connection, and `open_new` gives the slot back if that fails.
  bool permit = false;                   // leave to open a new connection (already counted)
  bool closed = false;
};

PoolError timed_out() { return {PoolError::Kind::TimedOut, kPoolTimedOutText, {}}; }
PoolError closed_error() { return {PoolError::Kind::Closed, kPoolClosedText, {}}; }
}  // namespace

struct ConnectionPool::State : std::enable_shared_from_this<State> {
  asio::any_io_executor ex;
  PoolOptions opt;
  Connector connector;

  mutable std::mutex m;
  bool closed = false;
  bool upkeep_started = false;
  // Every change to `open` is made under `m`; `acquire` and `slot_freed_locked` only add to it
  // while it is below `opt.max_size`.
  std::size_t open = 0;  // idle + lent + connecting
  std::deque<std::unique_ptr<PoolConnection>> idle;
  std::deque<std::shared_ptr<PoolWaiter>> waiters;
  std::deque<std::shared_ptr<detail::WaiterBase>> drain_waiters;  // close() waiting for open == 0
  std::shared_ptr<detail::WaiterBase> upkeep_waiter;  // granted to stop the upkeep

  // Under m: stops the upkeep task; returns the waiter to resume.
  std::shared_ptr<detail::WaiterBase> stop_upkeep_locked() {
    // The waiter is moved out, so the upkeep is granted at most once. A waiter that is already
    // done needs no resuming.
    auto w = std::move(upkeep_waiter);
    if (!w || w->done) return nullptr;
    detail::grant(*w);
    return w;
  }

  // Creation and idle times, and so expiry, use the options' clock when one is set. Acquire and
  // connect deadlines always use `SteadyClock`.
  SteadyClock::time_point now() const { return opt.clock ? opt.clock->monotonic_now() : SteadyClock::now(); }

  bool expired(const PoolConnection& c, SteadyClock::time_point t) const;

  // Closes a connection off the caller's path.
  void close_in_background(std::unique_ptr<PoolConnection> c) {
    // A null pointer is ignored, so callers can pass an empty `to_close`.
    if (!c) return;
    asio::co_spawn(
        ex, [c = std::move(c)]() mutable -> Task<void> { co_await c->close(); }, asio::detached);
  }

  // Under m, after `open` dropped by one: lets a waiter open a connection in its place,
  // or wakes close() when the pool is empty. Returns the waiter to resume.
  std::shared_ptr<detail::WaiterBase> slot_freed_locked() {
    // Once the pool is closed, a freed slot is never handed on; only the drop of `open` to zero
    // wakes a waiting `close()`.
    if (closed) {
      if (open == 0) {
        if (auto w = detail::pop_live(drain_waiters)) {
          detail::grant(*w);
          return w;
        }
      }
      return nullptr;
    }
    // The slot is counted before the waiter runs, so a racing `acquire` cannot also take it.
    if (open < opt.max_size) {
      if (auto w = detail::pop_live(waiters)) {
        w->permit = true;
        ++open;
        detail::grant(*w);
        return w;
      }
    }
    return nullptr;
  }

  void give_back(std::unique_ptr<PoolConnection> c, bool discard) {
    std::shared_ptr<detail::WaiterBase> wake;
    std::unique_ptr<PoolConnection> to_close;
    {
      std::lock_guard g(m);
      auto t = now();
      // A closed pool, a discard request, a connection that reports it cannot be reused, or an
      // expired one all lead to closing, which frees a slot.
      if (closed || discard || !c->reusable() || expired(*c, t)) {
        to_close = std::move(c);
        --open;
        wake = slot_freed_locked();
      } else if (auto w = detail::pop_live(waiters)) {
        c->idle_since_ = t;
        w->conn = std::move(c);
        detail::grant(*w);
        wake = w;
      } else {
        c->idle_since_ = t;
        idle.push_back(std::move(c));
      }
    }
    // Resuming and closing both happen after `m` is released.
    if (wake) detail::resume(wake);
    close_in_background(std::move(to_close));
  }

  void report(const PoolError& e) const {
    if (opt.error_sink) opt.error_sink(e);
  }

  // One connection attempt, or several with growing pauses when retries are on.
  Task<ConnectResult> connect_with_retries(SteadyClock::time_point deadline) {
    // The pause doubles after each failure up to a cap: 50, 100, 200, 400, 800, 1600, then 2000
    // ms.
    auto pause = std::chrono::milliseconds(50);
    for (;;) {
      auto r = co_await connector(deadline);
      if (r) co_return r;
      report(r.error());
      auto now = SteadyClock::now();
      // A pause that would reach the deadline ends the retries. For example, with 80 ms left and a
      // 100 ms pause, the last failure is returned.
      if (!opt.retry_connect || now + pause >= deadline) co_return r;
      {
        std::lock_guard g(m);
        if (closed) co_return r;
      }
      asio::steady_timer t(ex, pause);
      // `as_tuple` keeps a failed or cancelled wait from throwing; its result is not looked at.
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(2000));
    }
  }

  // The caller must already have reserved a slot by adding one to `open`. On success both times
  // are stamped; on failure the reserved slot is given back and may pass to a waiter.
  Task<ConnectResult> open_new(SteadyClock::time_point deadline) {
    auto r = co_await connect_with_retries(deadline);
    if (r) {
      (*r)->created_at_ = now();
      (*r)->idle_since_ = (*r)->created_at_;
      co_return r;
    }
    std::shared_ptr<detail::WaiterBase> wake;
    {
      std::lock_guard g(m);
      --open;
      wake = slot_freed_locked();
    }
    if (wake) detail::resume(wake);
    co_return r;
  }

  Task<void> upkeep_loop();
  Task<void> maintain();
};

// Lifetime is measured from creation and idleness from the last return; either limit can be unset.
bool ConnectionPool::State::expired(const PoolConnection& c, SteadyClock::time_point t) const {
  if (opt.max_lifetime && t - c.created_at_ >= *opt.max_lifetime) return true;
  if (opt.idle_timeout && t - c.idle_since_ >= *opt.idle_timeout) return true;
  return false;
}

Task<std::expected<void, PoolError>> PoolConnection::check() {
  // Results named before co_return: g++ 12 miscompiles temporaries built in it here.
  const bool alive = co_await ping();
  std::expected<void, PoolError> result;
  if (!alive) result = std::unexpected(PoolError{PoolError::Kind::Connect, "connection test failed", {}});
  co_return result;
}

// Any connection this lease already holds is given back before it takes over the other lease's.
PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    conn_ = std::move(o.conn_);
    discard_ = o.discard_;
  }
  return *this;
}

void PooledConnection::release() noexcept {
  if (!conn_) return;
  // Moving `state_` and `conn_` out makes a second `release()` return at the null check.
  auto s = std::static_pointer_cast<ConnectionPool::State>(std::move(state_));
  s->give_back(std::move(conn_), discard_);
}

std::shared_ptr<ConnectionPool> ConnectionPool::create(asio::any_io_executor ex, PoolOptions options,
                                                       Connector connector) {
  auto s = std::make_shared<State>();
  s->ex = std::move(ex);
  s->opt = std::move(options);
  // A `max_size` of zero becomes 1, and `min_size` is clamped to it, so a minimum of 5 with a
  // maximum of 3 becomes 3.
  if (s->opt.max_size == 0) s->opt.max_size = 1;
  if (s->opt.min_size > s->opt.max_size) s->opt.min_size = s->opt.max_size;
  s->connector = std::move(connector);
  return std::shared_ptr<ConnectionPool>(new ConnectionPool(std::move(s)));
}

ConnectionPool::~ConnectionPool() {
  // The last handle is gone: shut down without waiting for lent connections.
  std::deque<std::unique_ptr<PoolConnection>> idle;
  std::vector<std::shared_ptr<PoolWaiter>> woken;
  std::vector<std::shared_ptr<detail::WaiterBase>> woken_base;
  {
    std::lock_guard g(s_->m);
    // If `close()` has already run, the destructor does nothing.
    if (s_->closed) return;
    s_->closed = true;
    if (auto u = s_->stop_upkeep_locked()) woken_base.push_back(std::move(u));
    idle.swap(s_->idle);
    // Idle connections leave the count at once, because they are closed in the background. Lent
    // connections come back later through `give_back`, which sees `closed` and closes them.
    s_->open -= idle.size();
    while (auto w = detail::pop_live(s_->waiters)) {
      w->closed = true;
      detail::grant(*w);
      woken.push_back(std::move(w));
    }
  }
  for (auto& w : woken) detail::resume(w);
  for (auto& w : woken_base) detail::resume(w);
  for (auto& c : idle) s_->close_in_background(std::move(c));
}

// Opens up to `min_size` connections against one shared deadline, then acquires and drops one
// lease to prove a connection can be handed out, then spawns the upkeep loop once.
Task<std::expected<void, PoolError>> ConnectionPool::start() {
  auto s = s_;
  auto deadline = SteadyClock::now() + s->opt.acquire_timeout;
  // New connections are kept as leases until the loop ends, so each pass opens a fresh one instead
  // of reusing one just made.
  std::vector<PooledConnection> opened;
  for (std::size_t i = 0; i < s->opt.min_size; ++i) {
    {
      std::lock_guard g(s->m);
      if (s->closed) co_return std::unexpected(closed_error());
      // Other callers may already have filled the pool, and then no more are opened.
      if (s->open >= s->opt.max_size) break;
      ++s->open;
    }
    auto r = co_await s->open_new(deadline);
    // The leases already opened are destroyed on return, which sends them back to the idle list.
    if (!r) co_return std::unexpected(std::move(r.error()));
    opened.push_back(PooledConnection(s, std::move(*r)));
  }
  opened.clear();  // back to the idle list
  {
    // With `min_size` 0 this opens one connection, and with `test_before_acquire` set it also
    // checks one.
    auto lease = co_await acquire();
    if (!lease) co_return std::unexpected(std::move(lease.error()));
  }
  bool spawn = false;
  {
    std::lock_guard g(s->m);
    // `upkeep_started` keeps repeated `start()` calls from running a second loop.
    if (!s->upkeep_started && !s->closed) {
      s->upkeep_started = true;
      spawn = true;
    }
  }
  if (spawn) asio::co_spawn(s->ex, s->upkeep_loop(), asio::detached);
  co_return std::expected<void, PoolError>{};
}

Task<std::expected<PooledConnection, PoolError>> ConnectionPool::acquire() {
  auto s = s_;
  auto started = SteadyClock::now();
  auto deadline = started + s->opt.acquire_timeout;
  // The time is measured from the start of the call, across every retry and wait.
  auto hand_out = [&](std::unique_ptr<PoolConnection> c) {
    auto waited = SteadyClock::now() - started;
    if (waited > s->opt.slow_acquire_warning) {
      log::emit(log::Level::Warn, s->opt.log_target,
                "acquired connection, but time to acquire exceeded slow threshold",
                {{"elapsed_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count())}});
    }
    return PooledConnection(s, std::move(c));
  };
  for (;;) {
    std::unique_ptr<PoolConnection> c;
    bool may_open = false;
    // Expired idle connections are gathered under the lock and closed only after it is released.
    std::vector<std::unique_ptr<PoolConnection>> stale;
    std::unique_lock lk(s->m);
    if (s->closed) co_return std::unexpected(closed_error());
    auto t = s->now();
    // Idle connections are taken from the front, so the one returned longest ago is tried first.
    while (!s->idle.empty()) {
      auto x = std::move(s->idle.front());
      s->idle.pop_front();
      if (s->expired(*x, t)) {
        --s->open;
        stale.push_back(std::move(x));
        continue;
      }
      c = std::move(x);
      break;
    }
    // The slot is reserved before unlocking, so `open` never goes past `max_size`.
    if (!c && s->open < s->opt.max_size) {
      ++s->open;
      may_open = true;
    }
    if (c || may_open) {
      lk.unlock();
      for (auto& x : stale) s->close_in_background(std::move(x));
    } else {
      detail::trim(s->waiters);
      auto w = std::make_shared<PoolWaiter>();
      s->waiters.push_back(w);
      auto now = SteadyClock::now();
      // The time left is taken before suspending; an exhausted deadline gives zero.
      auto left = deadline > now ? deadline - now : SteadyClock::duration::zero();
      // `keep` holds the state alive while this coroutine is suspended.
      std::shared_ptr<void> keep = s;
      lk.unlock();
      for (auto& x : stale) s->close_in_background(std::move(x));
      lk.lock();
      // Re-check: a connection may have come back while the lock was released.
      if (!w->done && (!s->idle.empty() || s->closed || s->open < s->opt.max_size)) {
        // The waiter is marked done and the loop starts over, taking the idle connection or free
        // slot, or seeing the close, itself.
        w->done = true;
        lk.unlock();
        continue;
      }
      // The waiter was granted while the lock was released, so its result is read without
      // suspending.
      if (w->done) {
        lk.unlock();
      } else {
        auto outcome = co_await detail::suspend(lk, keep, w, left);
        if (outcome == detail::WaitOutcome::TimedOut) co_return std::unexpected(timed_out());
        if (outcome == detail::WaitOutcome::Cancelled) {
          co_return std::unexpected(PoolError{PoolError::Kind::Cancelled, "acquire cancelled", {}});
        }
      }
      // When granted, a close takes precedence, then a handed-over connection, then a permit.
      if (w->closed) co_return std::unexpected(closed_error());
      if (w->conn) {
        c = std::move(w->conn);
      } else if (w->permit) {
        may_open = true;
      } else {
        // Granted with nothing set: the loop starts over with the original deadline.
        continue;
      }
    }
    if (c) {
      // A failed check discards the connection, which frees its slot and may wake a waiter, then
      // the loop retries within the same deadline.
      if (s->opt.test_before_acquire) {
        auto checked = co_await c->check();
        if (!checked) {
          s->report(checked.error());
          s->give_back(std::move(c), true);
          continue;
        }
      }
      co_return hand_out(std::move(c));
    }
    // A slot is already reserved here, either by this call or by the permit.
    auto r = co_await s->open_new(deadline);
    if (!r) co_return std::unexpected(std::move(r.error()));
    bool late = false;
    {
      std::lock_guard g(s->m);
      late = s->closed;
    }
    // The pool closed while the connection was opening, so it is discarded to give its counted
    // slot back.
    if (late) {
      s->give_back(std::move(*r), true);
      co_return std::unexpected(closed_error());
    }
    co_return hand_out(std::move(*r));
  }
}

// Marks the pool closed, stops the upkeep and fails every waiter. It then closes the idle
// connections one at a time and waits for lent ones to come back, for at most `bound` if one is
// given.
Task<void> ConnectionPool::close(std::optional<std::chrono::milliseconds> bound) {
  auto s = s_;
  std::vector<std::shared_ptr<PoolWaiter>> woken;
  std::vector<std::shared_ptr<detail::WaiterBase>> woken_base;
  std::deque<std::unique_ptr<PoolConnection>> idle;
  {
    std::lock_guard g(s->m);
    s->closed = true;
    if (auto u = s->stop_upkeep_locked()) woken_base.push_back(std::move(u));
    idle.swap(s->idle);
    while (auto w = detail::pop_live(s->waiters)) {
      w->closed = true;
      detail::grant(*w);
      woken.push_back(std::move(w));
    }
  }
  for (auto& w : woken) detail::resume(w);
  for (auto& w : woken_base) detail::resume(w);
  for (auto& c : idle) {
    co_await c->close();
    c.reset();
    std::lock_guard g(s->m);
    // `open` drops only after each close completes, so it still counts connections that are
    // closing.
    --s->open;
  }
  std::unique_lock lk(s->m);
  // Nothing is lent or opening, so there is nothing to wait for.
  if (s->open == 0) co_return;
  auto w = std::make_shared<detail::WaiterBase>();
  s->drain_waiters.push_back(w);
  std::optional<SteadyClock::duration> limit;
  if (bound) limit = *bound;
  // Without `bound` this waits until `open` reaches zero. Its outcome is ignored, so a timeout
  // also just returns.
  co_await detail::suspend(lk, s, w, limit);
}

// Removes expired idle connections and opens new ones until `open` is back at `min_size`. Slots
// for the new ones are reserved up front, and each opening gets its own deadline.
Task<void> ConnectionPool::State::maintain() {
  auto s = shared_from_this();
  std::vector<std::unique_ptr<PoolConnection>> stale;
  std::size_t to_open = 0;
  {
    std::lock_guard g(s->m);
    if (s->closed) co_return;
    auto t = s->now();
    std::deque<std::unique_ptr<PoolConnection>> keep;
    for (auto& c : s->idle) {
      if (s->expired(*c, t)) {
        stale.push_back(std::move(c));
      } else {
        keep.push_back(std::move(c));
      }
    }
    s->idle.swap(keep);
    s->open -= stale.size();
    // For example, with `min_size` 4 and `open` 1 after pruning, three connections are opened.
    if (s->open < s->opt.min_size) {
      to_open = s->opt.min_size - s->open;
      s->open += to_open;
    }
  }
  for (auto& c : stale) s->close_in_background(std::move(c));
  for (std::size_t i = 0; i < to_open; ++i) {
    auto r = co_await s->open_new(SteadyClock::now() + s->opt.acquire_timeout);
    // A new connection goes to a waiter or to the idle list. A failed opening has already given
    // its slot back inside `open_new`.
    if (r) s->give_back(std::move(*r), false);
  }
}

Task<void> ConnectionPool::maintain() { co_await s_->maintain(); }

// Sleeps for `upkeep_interval` between runs of `maintain()`. A grant from `stop_upkeep_locked`
// ends the loop.
Task<void> ConnectionPool::State::upkeep_loop() {
  auto s = shared_from_this();
  for (;;) {
    std::unique_lock lk(s->m);
    if (s->closed) co_return;
    auto w = std::make_shared<detail::WaiterBase>();
    s->upkeep_waiter = w;
    auto outcome = co_await detail::suspend(lk, s, w, s->opt.upkeep_interval);
    // Any outcome other than a timeout, a grant among them, ends the loop.
    if (outcome != detail::WaitOutcome::TimedOut) co_return;
    co_await s->maintain();
  }
}

bool ConnectionPool::is_closed() const {
  std::lock_guard g(s_->m);
  return s_->closed;
}
// Counts connections that are idle, lent out or still opening.
std::size_t ConnectionPool::size() const {
  std::lock_guard g(s_->m);
  return s_->open;
}
std::size_t ConnectionPool::idle_count() const {
  std::lock_guard g(s_->m);
  return s_->idle.size();
}
const PoolOptions& ConnectionPool::options() const { return s_->opt; }

}  // namespace lumvex::async
