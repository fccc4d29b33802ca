#include "lumvex/core/async/waiter.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace lumvex::async::detail {

// A move-only box around the waiting task's completion handler.
class Handler {
  struct Base {
    virtual ~Base() = default;
    virtual void call(boost::system::error_code ec) = 0;
  };
  template <class H>
  struct Impl final : Base {
    explicit Impl(H&& h) : h(std::move(h)) {}
    void call(boost::system::error_code ec) override { std::move(h)(ec); }
    H h;
  };
  std::unique_ptr<Base> p_;

 public:
  Handler() = default;
  template <class H>
  static Handler wrap(H h) {
    Handler out;
    out.p_ = std::make_unique<Impl<H>>(std::move(h));
    return out;
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void operator()(boost::system::error_code ec) && {
    auto p = std::move(p_);
    p->call(ec);
  }
};

struct HandlerSlot {
  Handler handler;
  asio::any_io_executor ex;  // the waiting task's executor
  std::optional<asio::steady_timer> timer;
  WaitOutcome outcome = WaitOutcome::Granted;
};

WaiterBase::WaiterBase() : handler(std::make_unique<HandlerSlot>()) {}
WaiterBase::~WaiterBase() = default;

namespace {

void complete(Handler h, const asio::any_io_executor& ex, boost::system::error_code ec) {
  if (!h) return;
  asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
}

// Called under the owner's mutex: finishes a live waiter without granting it.
Handler abandon(WaiterBase& w, WaitOutcome why) {
  w.done = true;
  w.handler->outcome = why;
  if (w.handler->timer) w.handler->timer->cancel();
  return std::move(w.handler->handler);
}

}  // namespace

Task<WaitOutcome> suspend(std::unique_lock<std::mutex>& lk, std::shared_ptr<void> keep_alive,
                          std::shared_ptr<WaiterBase> w,
                          std::optional<std::chrono::steady_clock::duration> limit) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    w->done = true;
    lk.unlock();
    co_return WaitOutcome::Cancelled;
  }
  auto ex = co_await asio::this_coro::executor;
  std::mutex* m = lk.mutex();
  w->handler->ex = ex;
  auto init = [&](auto h) {
    auto slot = asio::get_associated_cancellation_slot(h);
    w->handler->handler = Handler::wrap(std::move(h));
    if (slot.is_connected()) {
      slot.assign([m, keep_alive, w](asio::cancellation_type) {
        Handler h2;
        {
          std::lock_guard g(*m);
          if (w->done) return;
          h2 = abandon(*w, WaitOutcome::Cancelled);
        }
        complete(std::move(h2), w->handler->ex, asio::error::operation_aborted);
      });
    }
    if (limit) {
      w->handler->timer.emplace(ex);
      w->handler->timer->expires_after(*limit);
      w->handler->timer->async_wait([m, keep_alive, w](boost::system::error_code ec) {
        if (ec) return;
        Handler h2;
        {
          std::lock_guard g(*m);
          if (w->done) return;
          h2 = abandon(*w, WaitOutcome::TimedOut);
        }
        complete(std::move(h2), w->handler->ex, asio::error::timed_out);
      });
    }
    lk.unlock();
  };
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(init, token);
  // The outcome was fixed under the owner's mutex before the handler ran.
  std::lock_guard g(*m);
  co_return w->granted ? WaitOutcome::Granted : w->handler->outcome;
}

void grant(WaiterBase& w) {
  w.done = true;
  w.granted = true;
  if (w.handler->timer) w.handler->timer->cancel();
}

void resume(const std::shared_ptr<WaiterBase>& w) {
  // The owner set done and granted under its mutex, so no canceller touches the handler.
  complete(std::move(w->handler->handler), w->handler->ex, {});
}

}  // namespace lumvex::async::detail
