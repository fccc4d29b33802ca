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

// A text near the longest the engine takes, read only (so it may be stopped early), holds up
// the I/O thread it runs on no longer than a short one: nothing reads the whole text there.
TEST(PgConcurrency, a_long_reading_text_holds_up_its_io_thread_no_longer_than_a_short_one) {
  LUMVEX_REQUIRE_PG(env);
  using namespace std::chrono_literals;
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
  for (const std::string& sql : {std::string("SELECT 1 AS a"), dense}) {
    SCOPED_TRACE(sql.size());
    std::atomic<bool> running{true};
    auto ran = asio::co_spawn(ex, [&]() -> Task<Result<StatementResult>> {
      auto r = co_await driver->execute_with_limit(sql, 1001, LimitMode::MayStop);
      running = false;
      co_return r;
    }, asio::use_future);
    // How long a handler posted to the thread waits while the statement is on it.
    std::chrono::steady_clock::duration longest{};
    while (running) {
      std::promise<void> seen;
      const auto posted = std::chrono::steady_clock::now();
      asio::post(ex, [&] { seen.set_value(); });
      seen.get_future().wait();
      longest = std::max(longest, std::chrono::steady_clock::now() - posted);
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(ran.get());
    EXPECT_LT(longest, 50ms) << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
  }
  asio::co_spawn(ex, [&]() -> Task<void> { co_await driver->close(); }, asio::use_future).get();
  EXPECT_TRUE(io.stop(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace lumvex::postgres
