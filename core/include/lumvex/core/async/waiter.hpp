#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "lumvex/core/async.hpp"

namespace lumvex::async::detail {

struct HandlerSlot;

// One suspended task of a wait list. The primitive that owns the list decides, under its
// own mutex, whether the waiter is granted (woken with what it waited for) or dropped.
struct WaiterBase {
  WaiterBase();
  virtual ~WaiterBase();
  WaiterBase(const WaiterBase&) = delete;
  WaiterBase& operator=(const WaiterBase&) = delete;

  // Set under the owner's mutex once the waiter is granted, cancelled or timed out;
  // whoever sets it completes the waiter.
  bool done = false;
  bool granted = false;
  std::unique_ptr<HandlerSlot> handler;
};

enum class WaitOutcome : std::uint8_t { Granted, Cancelled, TimedOut };

// Suspends the calling task until `w` is granted, its cancellation slot fires, or the
// optional time limit passes. `lk` must hold `m`, the mutex that guards the list `w` was
// pushed onto; it is released while waiting. `keep_alive` keeps `m` alive for late
// cancellations. A waiter that is cancelled or times out is marked done and stays in its
// list until the owner skips it.
Task<WaitOutcome> suspend(std::unique_lock<std::mutex>& lk, std::shared_ptr<void> keep_alive,
                          std::shared_ptr<WaiterBase> w,
                          std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

// Marks a live waiter granted; call under the owner's mutex, then `resume` it after
// releasing the mutex.
void grant(WaiterBase& w);

// Completes a waiter that `grant` marked. Call with the mutex released.
void resume(const std::shared_ptr<WaiterBase>& w);

// Pops the first waiter that is still live, or null.
template <class W>
std::shared_ptr<W> pop_live(std::deque<std::shared_ptr<W>>& list) {
  while (!list.empty()) {
    auto w = std::move(list.front());
    list.pop_front();
    if (!w->done) return w;
  }
  return nullptr;
}

// Drops finished waiters at the front so that a list of timed-out waiters does not grow.
template <class W>
void trim(std::deque<std::shared_ptr<W>>& list) {
  while (!list.empty() && list.front()->done) list.pop_front();
}

}  // namespace lumvex::async::detail
