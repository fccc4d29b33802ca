/*
 * Provides a mutex for coroutines, with its state in a shared `State` that both the mutex and each
 * `Guard` hold. `lock()` takes the mutex at once when it is free; otherwise it queues a waiter and
 * suspends. `unlock()` passes ownership straight to the next live waiter without ever clearing
 * `locked`, so no other caller can slip in between. The inner `std::mutex` guards only the flag
 * and the queue.
 */
#include "lumvex/core/async/mutex.hpp"

#include <deque>
#include <mutex>

#include "lumvex/core/async/waiter.hpp"

namespace lumvex::async {

struct AsyncMutex::State {
  std::mutex m;
  bool locked = false;
  std::deque<std::shared_ptr<detail::WaiterBase>> waiters;
};

AsyncMutex::AsyncMutex() : s_(std::make_shared<State>()) {}
AsyncMutex::~AsyncMutex() = default;

// The lock this guard already holds is released before it takes over the other guard's, so
// assigning onto a held guard does not leak the lock.
AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    s_ = std::move(o.s_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() noexcept {
  if (!s_) return;
  // `s_` is moved out first, so a second `unlock()`, or the destructor after it, sees null and
  // does nothing.
  auto s = std::move(s_);
  std::shared_ptr<detail::WaiterBase> next;
  {
    std::lock_guard g(s->m);
    next = detail::pop_live(s->waiters);
    if (next) {
      detail::grant(*next);  // ownership passes straight to the next waiter
    } else {
      s->locked = false;
    }
  }
  // The waiter is resumed only after `m` has been released.
  if (next) detail::resume(next);
}

Task<std::optional<AsyncMutex::Guard>> AsyncMutex::lock() {
  auto s = s_;
  std::unique_lock lk(s->m);
  if (!s->locked) {
    s->locked = true;
    co_return Guard(s);
  }
  detail::trim(s->waiters);
  auto w = std::make_shared<detail::WaiterBase>();
  s->waiters.push_back(w);
  auto outcome = co_await detail::suspend(lk, s, w);
  // Any outcome other than a grant means the mutex was never handed over, so the caller gets no
  // guard.
  if (outcome != detail::WaitOutcome::Granted) co_return std::nullopt;
  co_return Guard(s);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard g(s_->m);
  if (s_->locked) return std::nullopt;
  s_->locked = true;
  return Guard(s_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard g(s_->m);
  return s_->locked;
}

}  // namespace lumvex::async
