#pragma once
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "lumvex/core/async.hpp"
#include "lumvex/core/async/waiter.hpp"

namespace lumvex::async {

// A bounded multi-producer, multi-consumer queue for tasks. Senders wait while it is
// full; receivers wait while it is empty. After `close`, sends fail at once, but the
// items already queued are still handed out; then receives yield none.
// Waiters are served in arrival order. Safe to use from several threads.
template <class T>
class Channel {
  struct Waiter : detail::WaiterBase {
    std::optional<T> item;  // receiver: the item handed over; sender: the item to queue
    bool accepted = false;  // sender: its item went into the queue
  };
  struct State {
    std::mutex m;
    std::size_t capacity;
    bool closed = false;
    std::deque<T> items;
    std::deque<std::shared_ptr<Waiter>> receivers;
    std::deque<std::shared_ptr<Waiter>> senders;
  };

 public:
  // A capacity of 0 is taken as 1.
  explicit Channel(std::size_t capacity) : s_(std::make_shared<State>()) { s_->capacity = capacity ? capacity : 1; }

  // False when the channel is closed (the item is dropped) or the waiting task was cancelled.
  Task<bool> send(T item) {
    auto s = s_;
    std::unique_lock lk(s->m);
    if (s->closed) co_return false;
    if (auto r = detail::pop_live(s->receivers)) {
      r->item.emplace(std::move(item));
      detail::grant(*r);
      lk.unlock();
      detail::resume(r);
      co_return true;
    }
    if (s->items.size() < s->capacity) {
      s->items.push_back(std::move(item));
      co_return true;
    }
    detail::trim(s->senders);
    auto w = std::make_shared<Waiter>();
    w->item.emplace(std::move(item));
    s->senders.push_back(w);
    auto outcome = co_await detail::suspend(lk, s, w);
    co_return outcome == detail::WaitOutcome::Granted && w->accepted;
  }

  // False when closed or full; the item is then dropped.
  bool try_send(T item) {
    std::unique_lock lk(s_->m);
    if (s_->closed) return false;
    if (auto r = detail::pop_live(s_->receivers)) {
      r->item.emplace(std::move(item));
      detail::grant(*r);
      lk.unlock();
      detail::resume(r);
      return true;
    }
    if (s_->items.size() >= s_->capacity) return false;
    s_->items.push_back(std::move(item));
    return true;
  }

  // The next item; none once the channel is closed and drained, or when cancelled.
  Task<std::optional<T>> receive() {
    auto s = s_;
    std::unique_lock lk(s->m);
    if (auto item = take_locked(*s, lk)) co_return item;
    if (s->closed) co_return std::nullopt;
    detail::trim(s->receivers);
    auto w = std::make_shared<Waiter>();
    s->receivers.push_back(w);
    auto outcome = co_await detail::suspend(lk, s, w);
    if (outcome != detail::WaitOutcome::Granted) co_return std::nullopt;
    co_return std::move(w->item);
  }

  std::optional<T> try_receive() {
    std::unique_lock lk(s_->m);
    return take_locked(*s_, lk);
  }

  void close() {
    std::deque<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard g(s_->m);
      if (s_->closed) return;
      s_->closed = true;
      // Waiting receivers find nothing (the queue is empty when any wait); waiting
      // senders fail and their items are dropped.
      for (auto* list : {&s_->receivers, &s_->senders}) {
        while (auto w = detail::pop_live(*list)) {
          w->item.reset();
          detail::grant(*w);
          woken.push_back(std::move(w));
        }
      }
    }
    for (auto& w : woken) detail::resume(w);
  }

  bool is_closed() const {
    std::lock_guard g(s_->m);
    return s_->closed;
  }
  std::size_t size() const {
    std::lock_guard g(s_->m);
    return s_->items.size();
  }

 private:
  // Pops the front item and lets the first waiting sender fill the freed place.
  static std::optional<T> take_locked(State& s, std::unique_lock<std::mutex>& lk) {
    if (s.items.empty()) return std::nullopt;
    std::optional<T> out(std::move(s.items.front()));
    s.items.pop_front();
    if (auto snd = detail::pop_live(s.senders)) {
      s.items.push_back(std::move(*snd->item));
      snd->item.reset();
      snd->accepted = true;
      detail::grant(*snd);
      lk.unlock();
      detail::resume(snd);
    }
    return out;
  }

  std::shared_ptr<State> s_;
};

}  // namespace lumvex::async
