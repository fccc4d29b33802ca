#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include <boost/asio/detached.hpp>

#include "lumvex/core/async/test_context.hpp"
#include "async_test_util.hpp"
#include "lumvex/core/async/pool.hpp"

namespace asio = boost::asio;
using lumvex::ManualClock;
using lumvex::Task;
using lumvex::async::ConnectionPool;
using lumvex::async::ConnectResult;
using lumvex::async::PoolConnection;
using lumvex::async::PoolError;
using lumvex::async::PoolOptions;
using lumvex::async::PooledConnection;
using lumvex::testing::run_task;
using lumvex::testing::yield_once;

namespace {

struct Counters {
  int opened = 0;
  int closed = 0;
  int pings = 0;
  bool fail_connect = false;
  bool fail_ping = false;
};

class FakeConnection : public PoolConnection {
 public:
  FakeConnection(Counters& c, int id) : c_(c), id(id) {}
  Task<bool> ping() override {
    ++c_.pings;
    co_return !c_.fail_ping;
  }
  bool reusable() const override { return !dirty; }
  Task<void> close() override {
    ++c_.closed;
    co_return;
  }
  Counters& c_;
  int id;
  bool dirty = false;
};

struct PoolFixture : ::testing::Test {
  lumvex::TestContext io;
  Counters counters;
  ManualClock clock;

  std::shared_ptr<ConnectionPool> make_pool(std::size_t max, std::chrono::milliseconds timeout = std::chrono::milliseconds(200)) {
    PoolOptions o;
    o.max_size = max;
    o.min_size = 1;
    o.acquire_timeout = timeout;
    o.clock = &clock;
    return ConnectionPool::create(io.get_executor(), o,
                                  [this](std::chrono::steady_clock::time_point) -> Task<ConnectResult> {
                                    if (counters.fail_connect) {
                                      co_return std::unexpected(PoolError{PoolError::Kind::Connect, "refused", 7});
                                    }
                                    co_return std::make_unique<FakeConnection>(counters, ++counters.opened);
                                  });
  }
  static int id_of(const PooledConnection& c) { return static_cast<FakeConnection*>(c.get())->id; }
};

TEST_F(PoolFixture, start_opens_the_minimum_and_reuses_it) {
  auto pool = make_pool(5);
  run_task(io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await pool->start());
    EXPECT_EQ(pool->size(), 1u);
    auto a = co_await pool->acquire();
    EXPECT_EQ(id_of(*a), 1);
    a->release();
    co_await pool->close();
  });
  EXPECT_EQ(counters.opened, 1);
  EXPECT_EQ(counters.closed, 1);
}

TEST_F(PoolFixture, waiter_gets_a_returned_connection_and_a_late_one_times_out) {
  auto pool = make_pool(2);
  std::optional<PoolError> timeout_error;
  run_task(io, [&]() -> Task<void> {
    auto a = co_await pool->acquire();
    auto b = co_await pool->acquire();
    EXPECT_EQ(pool->size(), 2u);
    auto ex = co_await asio::this_coro::executor;
    int handed = 0;
    PooledConnection kept;
    asio::co_spawn(ex, [&]() -> Task<void> {
      auto c = co_await pool->acquire();
      EXPECT_TRUE(c.has_value());
      if (c) {
        handed = id_of(*c);
        kept = std::move(*c);
      }
    }, asio::detached);
    co_await yield_once();
    a->release();
    co_await yield_once();
    co_await yield_once();
    EXPECT_EQ(handed, 1);
    auto late = co_await pool->acquire();
    EXPECT_FALSE(late.has_value());
    if (!late) timeout_error = late.error();
  });
  ASSERT_TRUE(timeout_error.has_value());
  EXPECT_EQ(timeout_error->kind, PoolError::Kind::TimedOut);
  EXPECT_EQ(timeout_error->message, "pool timed out while waiting for an open connection");
  EXPECT_EQ(counters.opened, 2);
}

TEST_F(PoolFixture, broken_or_dirty_connections_are_closed_not_reused) {
  auto pool = make_pool(1);
  run_task(io, [&]() -> Task<void> {
    {
      auto a = co_await pool->acquire();
      a->discard();
    }
    {
      auto b = co_await pool->acquire();
      EXPECT_EQ(id_of(*b), 2);
      static_cast<FakeConnection*>(b->get())->dirty = true;
    }
    auto c = co_await pool->acquire();
    EXPECT_EQ(id_of(*c), 3);
  });
  EXPECT_EQ(counters.closed, 2);
}

TEST_F(PoolFixture, failed_ping_discards_the_idle_connection) {
  auto pool = make_pool(2);
  run_task(io, [&]() -> Task<void> {
    { auto a = co_await pool->acquire(); }
    counters.fail_ping = true;
    // The idle connection fails its check once; the pool opens a fresh one.
    auto b = co_await pool->acquire();
    EXPECT_TRUE(b.has_value());
  });
  EXPECT_GE(counters.pings, 1);
  EXPECT_EQ(counters.opened, 2);
}

TEST_F(PoolFixture, connect_failure_is_reported_with_the_connector_error) {
  auto pool = make_pool(2);
  counters.fail_connect = true;
  run_task(io, [&]() -> Task<void> {
    auto r = co_await pool->start();
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().kind, PoolError::Kind::Connect);
      EXPECT_EQ(std::any_cast<int>(r.error().detail), 7);
    }
    EXPECT_EQ(pool->size(), 0u);
  });
}

TEST_F(PoolFixture, close_wakes_waiters_and_waits_for_lent_connections) {
  auto pool = make_pool(1, std::chrono::milliseconds(5000));
  std::optional<PoolError> waiter_error;
  bool closed_returned = false;
  run_task(io, [&]() -> Task<void> {
    auto a = co_await pool->acquire();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> Task<void> {
      auto c = co_await pool->acquire();
      if (!c) waiter_error = c.error();
    }, asio::detached);
    asio::co_spawn(ex, [&]() -> Task<void> {
      co_await pool->close();
      closed_returned = true;
    }, asio::detached);
    co_await yield_once();
    co_await yield_once();
    EXPECT_FALSE(closed_returned);
    a->release();
    co_await yield_once();
    co_await yield_once();
    EXPECT_TRUE(closed_returned);
    auto after = co_await pool->acquire();
    EXPECT_EQ(after.error().kind, PoolError::Kind::Closed);
  });
  ASSERT_TRUE(waiter_error.has_value());
  EXPECT_EQ(waiter_error->message, "attempted to acquire a connection on a closed pool");
  EXPECT_EQ(counters.closed, 1);
}

TEST_F(PoolFixture, close_with_a_bound_returns_while_a_connection_is_still_out) {
  auto pool = make_pool(1);
  run_task(io, [&]() -> Task<void> {
    auto a = co_await pool->acquire();
    co_await pool->close(std::chrono::milliseconds(20));
    EXPECT_TRUE(pool->is_closed());
    a->release();
  });
  EXPECT_EQ(counters.closed, 1);
}

TEST_F(PoolFixture, upkeep_closes_expired_connections_and_refills_the_minimum) {
  auto pool = make_pool(3);
  run_task(io, [&]() -> Task<void> {
    EXPECT_TRUE(co_await pool->start());
    clock.advance(std::chrono::minutes(31));  // past the 30-minute lifetime
    co_await pool->maintain();
    co_await yield_once();
    EXPECT_EQ(pool->size(), 1u);
    auto a = co_await pool->acquire();
    EXPECT_EQ(id_of(*a), 2);
    a->release();
    co_await pool->close();
  });
  EXPECT_EQ(counters.closed, 2);
}

}  // namespace
