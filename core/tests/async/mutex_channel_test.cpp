#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>
#include <vector>

#include "lumvex/core/async/test_context.hpp"
#include "async_test_util.hpp"
#include "lumvex/core/async/channel.hpp"
#include "lumvex/core/async/mutex.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using lumvex::Task;
using lumvex::async::AsyncMutex;
using lumvex::async::Channel;
using lumvex::testing::run_task;
using lumvex::testing::yield_once;

namespace {

Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(AsyncMutex, hands_the_lock_to_waiters_in_arrival_order) {
  lumvex::TestContext io;
  AsyncMutex mu;
  std::vector<int> order;
  run_task(io, [&]() -> Task<void> {
    auto first = mu.try_lock();
    EXPECT_TRUE(first.has_value());
    auto ex = co_await asio::this_coro::executor;
    for (int i = 1; i <= 3; ++i) {
      asio::co_spawn(ex, [&, i]() -> Task<void> {
        auto g = co_await mu.lock();
        EXPECT_TRUE(g.has_value());
        order.push_back(i);
        co_await yield_once();
      }, asio::detached);
    }
    co_await yield_once();
    EXPECT_TRUE(order.empty());
    first->unlock();
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(mu.is_locked());
}

TEST(AsyncMutex, cancelled_waiter_leaves_the_queue_without_the_lock) {
  lumvex::TestContext io;
  AsyncMutex mu;
  std::vector<std::string> events;
  run_task(io, [&]() -> Task<void> {
    auto held = mu.try_lock();
    auto ex = co_await asio::this_coro::executor;
    // The first waiter gives up after 10 ms; the second keeps waiting.
    asio::co_spawn(ex, [&]() -> Task<void> {
      auto r = co_await (mu.lock() || sleep_for(std::chrono::milliseconds(10)));
      events.push_back(r.index() == 1 ? "timed out" : "locked");
    }, asio::detached);
    asio::co_spawn(ex, [&]() -> Task<void> {
      auto g = co_await mu.lock();
      events.push_back(g ? "second locked" : "second cancelled");
    }, asio::detached);
    co_await sleep_for(std::chrono::milliseconds(30));
    held.reset();
  });
  EXPECT_EQ(events, (std::vector<std::string>{"timed out", "second locked"}));
  EXPECT_FALSE(mu.is_locked());
}

TEST(Channel, close_lets_queued_items_be_read_first) {
  lumvex::TestContext io;
  Channel<std::string> ch(4);
  std::vector<std::string> got;
  run_task(io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await ch.send("a"));
    EXPECT_TRUE(co_await ch.send("b"));
    ch.close();
    EXPECT_FALSE(co_await ch.send("c"));
    while (auto item = co_await ch.receive()) got.push_back(*item);
  });
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST(Channel, full_channel_holds_the_sender_until_a_receiver_makes_room) {
  lumvex::TestContext io;
  Channel<int> ch(1);
  std::vector<std::string> events;
  run_task(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> Task<void> {
      co_await ch.send(1);
      events.push_back("sent 1");
      co_await ch.send(2);
      events.push_back("sent 2");
    }, asio::detached);
    co_await yield_once();
    co_await yield_once();
    EXPECT_EQ(events, (std::vector<std::string>{"sent 1"}));
    auto a = co_await ch.receive();
    events.push_back("got " + std::to_string(*a));
    auto b = co_await ch.receive();
    events.push_back("got " + std::to_string(*b));
  });
  auto pos = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  EXPECT_LT(pos("sent 1"), pos("got 1"));
  EXPECT_LT(pos("got 1"), pos("got 2"));
  EXPECT_LT(pos("got 1"), pos("sent 2"));
}

TEST(Channel, close_wakes_waiting_receivers_and_senders) {
  lumvex::TestContext io;
  Channel<int> ch(1);
  std::optional<int> received = 42;
  bool second_send = true;
  run_task(io, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> Task<void> { received = co_await ch.receive(); }, asio::detached);
    co_await yield_once();
    ch.close();
    co_await yield_once();
    Channel<int> full(1);
    EXPECT_TRUE(full.try_send(1));
    asio::co_spawn(ex, [&]() -> Task<void> { second_send = co_await full.send(2); }, asio::detached);
    co_await yield_once();
    full.close();
    co_await yield_once();
    EXPECT_EQ(full.try_receive(), 1);
    EXPECT_EQ(full.try_receive(), std::nullopt);
  });
  EXPECT_EQ(received, std::nullopt);
  EXPECT_FALSE(second_send);
}

}  // namespace
