// The driver shared by many tasks on a multi-threaded io_context.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/thread_pool.hpp>

#include "driver.hpp"
#include "lumvex/core/driver_support/test_own_thread.hpp"
#include "pg_test_env.hpp"

namespace asio = boost::asio;

namespace lumvex::postgres {
namespace {

TEST(PgConcurrency, many_tasks_share_five_connections_across_threads) {
  LUMVEX_REQUIRE_PG(env);
  asio::thread_pool threads(4);
  std::promise<DriverPtr> made;
  asio::co_spawn(threads, [&]() -> Task<void> {
    auto d = co_await PostgresDriverFactory().create_driver(env.request());
    made.set_value(d ? *d : nullptr);
  }, asio::detached);
  DriverPtr driver = made.get_future().get();
  ASSERT_TRUE(driver);
  auto* pg = static_cast<PostgresDriver*>(driver.get());

  constexpr int kTasks = 40;
  std::atomic<int> ok{0}, done{0};
  std::atomic<std::size_t> most_open{0};
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(threads, [&, t]() -> Task<void> {
      for (int i = 0; i < 5; ++i) {
        auto r = co_await driver->execute("SELECT " + std::to_string(t * 100 + i) + ", pg_sleep(0.002)");
        if (r && r->rows() && r->rows()->rows.size() == 1 &&
            testing::cell_text(r->rows()->rows[0][0]) == std::to_string(t * 100 + i))
          ++ok;
        std::size_t open = pg->pool()->size();
        std::size_t prev = most_open.load();
        while (open > prev && !most_open.compare_exchange_weak(prev, open)) {
        }
      }
      ++done;
    }, asio::detached);
  }
  while (done.load() < kTasks) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ok.load(), kTasks * 5);
  EXPECT_LE(most_open.load(), 5u);
  std::promise<void> closed;
  asio::co_spawn(threads, [&]() -> Task<void> {
    co_await driver->close();
    closed.set_value();
  }, asio::detached);
  closed.get_future().get();
  threads.join();
}

// A statement waits on the thread it runs on: a connection made from another thread is not
// held up when that thread is busy.
TEST(PgConcurrency, a_statement_waits_on_its_own_thread_not_the_one_it_connected_from) {
  LUMVEX_REQUIRE_PG(env);
  driver_support::testing::expect_statements_wait_on_their_own_thread(PostgresDriverFactory(), env.request());
}

// A long text that only reads may be stopped early, so the driver splits it into statements
// first: that reading must not hold up the I/O thread the statement runs on. Sending the text
// is the thread's own work, so the text read to its end, never split, is the yardstick.
TEST(PgConcurrency, splitting_a_long_reading_text_holds_up_its_io_thread_no_longer_than_sending_it) {
  LUMVEX_REQUIRE_PG(env);
  using namespace std::chrono_literals;
  using std::chrono::steady_clock;
  std::string dense = "SELECT 1 AS a WHERE 1 IN (0";
  while (dense.size() < 990 * 1000) dense += ",1";
  dense += ")";
  async::IoThreads io(1);
  const auto ex = io.executors().front();
  auto made = asio::co_spawn(ex, [&]() -> Task<Result<DriverPtr>> {
    co_return co_await PostgresDriverFactory().create_driver(env.request());
  }, asio::use_future).get();
  ASSERT_TRUE(made) << made.error().debug_string();
  DriverPtr driver = *made;
  // The longest a handler posted to the thread waits while the statement runs; the least of
  // a few runs, so that a busy machine's pauses do not count.
  auto held_up = [&](LimitMode mode) {
    auto least = steady_clock::duration::max();
    for (int run = 0; run < 2; ++run) {
      std::atomic<bool> running{true};
      auto ran = asio::co_spawn(ex, [&]() -> Task<Result<StatementResult>> {
        auto r = co_await driver->execute_with_limit(dense, 1001, mode);
        running = false;
        co_return r;
      }, asio::use_future);
      steady_clock::duration longest{};
      while (running) {
        std::promise<void> seen;
        const auto posted = steady_clock::now();
        asio::post(ex, [&] { seen.set_value(); });
        seen.get_future().wait();
        longest = std::max(longest, steady_clock::now() - posted);
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_TRUE(ran.get());
      least = std::min(least, longest);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(least);
  };
  const auto sending = held_up(LimitMode::ReadToEnd);
  const auto splitting = held_up(LimitMode::MayStop);
  // Lexed on the thread, it held the thread up many times as long as sending it.
  EXPECT_LT(splitting, sending + 40ms) << "sending " << sending.count() << " ms, splitting " << splitting.count() << " ms";
  asio::co_spawn(ex, [&]() -> Task<void> { co_await driver->close(); }, asio::use_future).get();
  EXPECT_TRUE(io.stop(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace lumvex::postgres
