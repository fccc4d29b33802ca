/*
 * Checks how a channel's ends close. The sender end stays open while any copy lives, and the
 * receiver drains what was queued before it sees the end. A receiver already waiting is woken with
 * nullopt, and a sender waiting for room, or sending later, fails once the receiver is gone. Each
 * test runs one coroutine under run_task and uses yield_once to let a detached task reach its
 * wait.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "lumvex/core/async/test_context.hpp"
#include "async/async_test_util.hpp"
#include "lumvex/core/async/channel.hpp"

namespace lumvex::async {
namespace {

using lumvex::testing::run_task;
using lumvex::testing::yield_once;

TEST(ChannelHandles, closes_when_the_last_sender_goes_and_queued_items_still_arrive) {
  lumvex::TestContext io;
  run_task(io, []() -> Task<void> {
    // Capacity 4 lets both sends finish with no receiver waiting.
    auto [tx, rx] = make_channel<int>(4);
    auto copy = tx;
    EXPECT_TRUE(co_await tx.send(1));
    tx.reset();
    EXPECT_FALSE(rx.is_closed());  // a copy still holds the end
    EXPECT_TRUE(co_await copy.send(2));
    copy.reset();
    // Both items arrive in order; nullopt marks the end only once the queue is empty.
    EXPECT_EQ(co_await rx.receive(), std::optional<int>(1));
    EXPECT_EQ(co_await rx.receive(), std::optional<int>(2));
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
  });
}

TEST(ChannelHandles, a_waiting_receiver_sees_the_end_when_senders_go) {
  lumvex::TestContext io;
  run_task(io, []() -> Task<void> {
    auto [tx, rx] = make_channel<int>(1);
    // An empty outer optional means receive has not returned yet; an inner nullopt is the end.
    auto got = std::make_shared<std::optional<std::optional<int>>>();
    auto wait = [](ChannelReceiver<int> r, std::shared_ptr<std::optional<std::optional<int>>> out) -> Task<void> {
      out->emplace(co_await r.receive());
    };
    // The detached task reports through a shared pointer the test also holds.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, wait(rx, got), boost::asio::detached);
    co_await yield_once();
    EXPECT_FALSE(got->has_value());
    tx.reset();
    co_await yield_once();
    EXPECT_TRUE(got->has_value());
    if (!got->has_value()) co_return;
    EXPECT_EQ(**got, std::nullopt);
  });
}

TEST(ChannelHandles, sends_fail_at_once_when_the_receiver_is_gone) {
  lumvex::TestContext io;
  run_task(io, []() -> Task<void> {
    auto [tx, rx] = make_channel<int>(1);
    // Capacity 1, so this send fills the queue.
    EXPECT_TRUE(co_await tx.send(1));
    // The next send would wait for room; dropping the receiver releases it with a failure.
    auto result = std::make_shared<std::optional<bool>>();
    auto blocked = [](ChannelSender<int> s, std::shared_ptr<std::optional<bool>> out) -> Task<void> {
      out->emplace(co_await s.send(2));
    };
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, blocked(tx, result), boost::asio::detached);
    co_await yield_once();
    EXPECT_FALSE(result->has_value());
    rx.reset();
    co_await yield_once();
    EXPECT_TRUE(result->has_value());
    if (!result->has_value()) co_return;
    EXPECT_FALSE(**result);
    // Once the receiver is gone, sending fails without waiting.
    EXPECT_FALSE(co_await tx.send(3));
    EXPECT_FALSE(tx.try_send(4));
  });
}

}  // namespace
}  // namespace lumvex::async
