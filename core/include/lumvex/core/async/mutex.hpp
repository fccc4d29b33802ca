#pragma once
#include <memory>
#include <optional>

#include "lumvex/core/async.hpp"

namespace lumvex::async {

// A mutex for tasks: waiters get the lock in arrival order, and a waiter that is
// cancelled (for example by a time-out raced against it) leaves the queue without
// taking the lock. Safe to use from several threads.
class AsyncMutex {
  struct State;

 public:
  // Ownership of the lock; unlocks when destroyed.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : s_(std::move(o.s_)) {}
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    bool owns_lock() const noexcept { return s_ != nullptr; }
    void unlock() noexcept;

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // None when the waiting task was cancelled.
  Task<std::optional<Guard>> lock();
  std::optional<Guard> try_lock();
  bool is_locked() const;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace lumvex::async
