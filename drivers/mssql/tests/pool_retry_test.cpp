/*
 * Checks that a connection pool's start repeats failed connects only when retry_connect is set.
 * start_pool builds a pool whose connector fails a chosen number of times and then succeeds. It
 * starts and closes that pool inside run_task and reports three things: whether start succeeded,
 * how many connects ran, and how many errors reached the error sink. The counters sit behind
 * shared pointers captured by value, so the connector and the sink can be copied and still update
 * the same counts.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/this_coro.hpp>

#include "lumvex/core/async/pool.hpp"
#include "tds_test_util.hpp"

using namespace lumvex;
using lumvex::mssql::testing::run_task;

namespace {

// The connection always pings fine and is always reusable, so every failure counted comes from the
// connector alone.
struct Conn : async::PoolConnection {
  Task<bool> ping() override { co_return true; }
  bool reusable() const override { return true; }
  Task<void> close() override { co_return; }
};

struct Outcome {
  bool started = false;
  int attempts = 0;
  int reported = 0;
};

// A connector that fails `failures` times, then connects.
Outcome start_pool(int failures, bool retry) {
  return run_task([](int failures, bool retry) -> Task<Outcome> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto attempts = std::make_shared<std::atomic<int>>(0);
    auto reported = std::make_shared<std::atomic<int>>(0);
    async::PoolOptions o;
    o.acquire_timeout = std::chrono::seconds(5);
    o.retry_connect = retry;
    o.error_sink = [reported](const async::PoolError&) { ++*reported; };
    auto pool = async::ConnectionPool::create(
        ex, o, [attempts, failures](std::chrono::steady_clock::time_point) -> Task<async::ConnectResult> {
          // The post-increment counts every call. With failures = 2, calls 0 and 1 fail and call 2
          // connects, which gives the 3 attempts checked below.
          if ((*attempts)++ < failures) {
            async::PoolError e;
            e.message = "refused";
            co_return std::unexpected(std::move(e));
          }
          co_return std::unique_ptr<async::PoolConnection>(new Conn);
        });
    auto r = co_await pool->start();
    co_await pool->close();
    Outcome out;
    out.started = r.has_value();
    out.attempts = attempts->load();
    out.reported = reported->load();
    co_return out;
  }(failures, retry));
}

}  // namespace

TEST(MssqlPoolRetry, failed_attempts_are_repeated_only_when_retries_are_on) {
  // With retries on, both failures are reported and a third attempt succeeds within the 5 second
  // acquire timeout.
  auto with = start_pool(2, true);
  EXPECT_TRUE(with.started);
  EXPECT_EQ(with.attempts, 3);
  EXPECT_EQ(with.reported, 2);  // every failure reaches the sink
  // With retries off, start gives up after the first refusal: one attempt and one report, even
  // though the connector would have succeeded on the third call.
  auto without = start_pool(2, false);
  EXPECT_FALSE(without.started);
  EXPECT_EQ(without.attempts, 1);
  EXPECT_EQ(without.reported, 1);
}
