#pragma once
#include <cstddef>
#include <deque>
#include <functional>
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

namespace detail {
// Closes its channel when the last holder lets go.
struct ChannelEnd {
  std::function<void()> on_release;
  ~ChannelEnd() {
    if (on_release) on_release();
  }
};
}  // namespace detail

// The sending end of a channel. Copies share one end: the channel closes when the last
// copy is released, so the receiver sees the end of the stream.
template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  ChannelSender(std::shared_ptr<Channel<T>> ch, std::shared_ptr<detail::ChannelEnd> end)
      : ch_(std::move(ch)), end_(std::move(end)) {}

  // False at once when the receiver is gone (or the channel was closed).
  Task<bool> send(T item) const { return send_on(ch_, std::move(item)); }
  bool try_send(T item) const { return ch_ && ch_->try_send(std::move(item)); }
  bool is_closed() const { return !ch_ || ch_->is_closed(); }
  // Lets go of this copy.
  void reset() {
    end_.reset();
    ch_.reset();
  }
  explicit operator bool() const noexcept { return static_cast<bool>(ch_); }

 private:
  static Task<bool> send_on(std::shared_ptr<Channel<T>> ch, T item) {
    if (!ch) co_return false;
    co_return co_await ch->send(std::move(item));
  }
  std::shared_ptr<Channel<T>> ch_;
  std::shared_ptr<detail::ChannelEnd> end_;
};

// The receiving end. Dropping it closes the channel, so senders fail at once.
template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  ChannelReceiver(std::shared_ptr<Channel<T>> ch, std::shared_ptr<detail::ChannelEnd> end)
      : ch_(std::move(ch)), end_(std::move(end)) {}

  // The next item; none once every sender is gone and the queue is drained.
  Task<std::optional<T>> receive() const { return receive_on(ch_); }
  std::optional<T> try_receive() const { return ch_ ? ch_->try_receive() : std::nullopt; }
  bool is_closed() const { return !ch_ || ch_->is_closed(); }
  void reset() {
    end_.reset();
    ch_.reset();
  }

 private:
  static Task<std::optional<T>> receive_on(std::shared_ptr<Channel<T>> ch) {
    if (!ch) co_return std::nullopt;
    co_return co_await ch->receive();
  }
  std::shared_ptr<Channel<T>> ch_;
  std::shared_ptr<detail::ChannelEnd> end_;
};

// A bounded channel seen through its two ends.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
  auto ch = std::make_shared<Channel<T>>(capacity);
  std::weak_ptr<Channel<T>> weak = ch;
  auto closer = [weak] {
    if (auto c = weak.lock()) c->close();
  };
  auto send_end = std::make_shared<detail::ChannelEnd>();
  send_end->on_release = closer;
  auto recv_end = std::make_shared<detail::ChannelEnd>();
  recv_end->on_release = closer;
  return {ChannelSender<T>(ch, std::move(send_end)), ChannelReceiver<T>(ch, std::move(recv_end))};
}

}  // namespace lumvex::async
