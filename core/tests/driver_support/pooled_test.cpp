/*
 * Tests the resend and pinning helpers over a real ConnectionPool built on fake connections.
 * run_with_resend is driven through ResendHooks. In them, acquire leases a connection, run plays
 * the next scripted Answer, and may_resend says whether the statement may go again. The tests
 * count the sends and check the pool's size afterwards, and that a resend goes over another
 * connection. ScriptedPinned subclasses PooledPinnedConnection to show when a pinned connection is
 * given up. PoolCancelHandle is checked to send its stop over a second connection of the pool.
 */
#include "lumvex/core/async/test_context.hpp"
#include "lumvex/core/driver_support/pooled.hpp"

#include <gtest/gtest.h>

#include <deque>

#include <boost/asio/io_context.hpp>

#include "async/async_test_util.hpp"
#include "fake_pool.hpp"

using namespace lumvex;
using namespace lumvex::driver_support;
using lumvex::driver_support::testing::ConnectionLog;
using lumvex::driver_support::testing::FakeConnection;
using lumvex::driver_support::testing::fake_connector;
using lumvex::driver_support::testing::id_of;

namespace {

// A statement's scripted answers, one per send.
enum class Answer { Ok, Fails, Lost };

// Ok reports n affected rows; any other answer is a query failure whose flag says whether the
// connection was lost.
StatementOutcome outcome(Answer a, std::uint64_t n) {
  if (a == Answer::Ok) return StatementResult{AffectedRows{n, 0}};
  return std::unexpected(StatementFailure{AppError::query(a == Answer::Lost ? "link lost" : "bad statement"),
                                          a == Answer::Lost});
}

// min_size 0 opens nothing ahead of time, and max_size 2 lets a second connection exist beside one
// already leased.
std::shared_ptr<async::ConnectionPool> make_pool(boost::asio::io_context& io, std::shared_ptr<ConnectionLog> log) {
  async::PoolOptions o;
  o.min_size = 0;
  o.max_size = 2;
  o.test_before_acquire = false;
  return async::ConnectionPool::create(io.get_executor(), o, fake_connector(std::move(log)));
}

TEST(RunWithResend, a_lost_connection_leaves_the_pool_and_only_a_read_is_sent_again) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    bool may_resend;
    int sends;
    std::string answer;  // the affected count, or the error's message
    std::size_t open;    // connections the pool keeps afterwards
  };
  // In the last row the third answer is never reached, because a statement goes at most twice.
  const std::vector<Case> cases{
      {"answered at once", {Answer::Ok}, false, 1, "1", 1},
      {"a plain failure keeps the connection", {Answer::Fails}, true, 1, "Query failed: bad statement", 1},
      {"a lost write is not sent again", {Answer::Lost}, false, 1, "Query failed: link lost", 0},
      {"a lost read goes once more on a fresh connection", {Answer::Lost, Answer::Ok}, true, 2, "2", 1},
      {"the second failure is the answer", {Answer::Lost, Answer::Fails}, true, 2, "Query failed: bad statement", 1},
      {"never more than twice", {Answer::Lost, Answer::Lost, Answer::Ok}, true, 2, "Query failed: link lost", 1},
  };
  for (const auto& c : cases) {
    lumvex::TestContext io;
    auto log = std::make_shared<ConnectionLog>();
    auto pool = make_pool(io, log);
    // Each run call takes the next answer from the front of this queue.
    std::deque<Answer> script(c.answers.begin(), c.answers.end());
    std::vector<int> used;
    bool asked_resend = false;
    lumvex::testing::run_task(io, [&]() -> Task<void> {
      ResendHooks hooks;
      hooks.acquire = [&]() -> AsyncResult<async::PooledConnection> {
        auto lease = co_await pool->acquire();
        if (!lease) co_return fail(AppError::connection(lease.error().message));
        co_return std::move(*lease);
      };
      hooks.run = [&](async::PooledConnection& lease) -> Task<StatementOutcome> {
        used.push_back(id_of(*lease));
        auto a = script.front();
        script.pop_front();
        // The affected count is the number of sends so far, so the result shows which attempt
        // answered; for example, 2 means the resend succeeded.
        co_return outcome(a, used.size());
      };
      hooks.may_resend = [&] {
        asked_resend = true;
        return c.may_resend;
      };
      auto r = co_await run_with_resend(hooks);
      std::string got = r ? std::to_string(r->affected()->affected_rows) : r.error().message();
      EXPECT_EQ(got, c.answer) << c.name;
      // Pool size shows whether the lost connection was dropped: 0 when a lost write ends the
      // call, 1 when a connection stays.
      EXPECT_EQ(pool->size(), c.open) << c.name;
      co_await pool->close(std::chrono::milliseconds(0));
    });
    EXPECT_EQ(static_cast<int>(used.size()), c.sends) << c.name;
    if (used.size() == 2) {
      // A resend must go over a different connection from the one that was lost.
      EXPECT_NE(used[0], used[1]) << c.name;
    }
    // Only a lost connection makes the statement's resend worth asking about.
    EXPECT_EQ(asked_resend, c.answers.front() == Answer::Lost) << c.name;
  }
}

TEST(RunWithResend, a_failed_second_acquire_is_the_answer) {
  lumvex::TestContext io;
  auto log = std::make_shared<ConnectionLog>();
  auto pool = make_pool(io, log);
  int acquired = 0;
  lumvex::testing::run_task(io, [&]() -> Task<void> {
    ResendHooks hooks;
    hooks.acquire = [&]() -> AsyncResult<async::PooledConnection> {
      // The first acquire leases from the pool; the second fails, and that failure, not the
      // earlier lost connection, becomes the result.
      if (++acquired > 1) co_return fail(AppError::connection("no connection"));
      auto lease = co_await pool->acquire();
      co_return std::move(*lease);
    };
    hooks.run = [&](async::PooledConnection&) -> Task<StatementOutcome> { co_return outcome(Answer::Lost, 0); };
    hooks.may_resend = [] { return true; };
    auto r = co_await run_with_resend(hooks);
    EXPECT_TRUE(!r && r.error().is<errors::Connection>());
    co_await pool->close(std::chrono::milliseconds(0));
  });
  // Exactly two acquires, so the resend was tried once and got no connection.
  EXPECT_EQ(acquired, 2);
}

// A pinned connection whose statements follow a script.
class ScriptedPinned final : public PooledPinnedConnection {
 public:
  ScriptedPinned(std::shared_ptr<async::ConnectionPool> pool, async::PooledConnection lease, std::deque<Answer> script)
      : PooledPinnedConnection(std::move(pool), std::move(lease)), script_(std::move(script)) {}
  std::unique_ptr<CancelHandle> cancel_handle() override { return nullptr; }
  // What the engine connection reports about its link, returned by connection_broken regardless of
  // the answer.
  bool link_broken = false;

 private:
  Task<StatementOutcome> run(std::string_view, std::uint32_t, LimitMode) override {
    auto a = script_.front();
    script_.pop_front();
    co_return outcome(a, 1);
  }
  // Marking the fake as broken makes it report itself not reusable.
  void close_when_returned() override { static_cast<FakeConnection&>(connection()).broken = true; }
  bool connection_broken() const override { return link_broken; }
  std::deque<Answer> script_;
};

TEST(PooledPinnedConnection, gives_up_its_connection_only_when_the_link_went) {
  struct Case {
    const char* name;
    Answer answer;
    bool link_broken;  // the engine's connection saw its link break, whatever the error said
    bool usable;
  };
  const std::vector<Case> cases{
      {"answered", Answer::Ok, false, true},
      {"a plain failure", Answer::Fails, false, true},
      {"a lost connection", Answer::Lost, false, false},
      {"a failure on a broken link", Answer::Fails, true, false},
  };
  for (const auto& c : cases) {
    lumvex::TestContext io;
    auto log = std::make_shared<ConnectionLog>();
    auto pool = make_pool(io, log);
    lumvex::testing::run_task(io, [&]() -> Task<void> {
      auto lease = co_await pool->acquire();
      ScriptedPinned pinned(pool, std::move(*lease), {c.answer, Answer::Ok});
      pinned.link_broken = c.link_broken;
      auto r = co_await pinned.execute_with_limit("SELECT 1", 10, LimitMode::MayStop);
      // Either a lost-connection answer or a broken link gives the connection up; a plain failure
      // on a healthy link does not.
      EXPECT_EQ(r.has_value(), c.answer == Answer::Ok) << c.name;
      EXPECT_EQ(pinned.is_usable(), c.usable) << c.name;
    });
    // Dropped with the pinned connection: closed at once when it was given up, else idle.
    EXPECT_EQ(log->closed.size(), c.usable ? 0u : 1u) << c.name;
    // A usable pinned connection goes back to the pool idle when dropped; a given-up one is closed
    // and the pool keeps none.
    EXPECT_EQ(pool->idle_count(), c.usable ? 1u : 0u) << c.name;
    lumvex::testing::run_task(io, [&]() -> Task<void> { co_await pool->close(std::chrono::milliseconds(0)); });
  }
}

TEST(PoolCancelHandle, sends_the_stop_on_another_connection_of_the_pool) {
  lumvex::TestContext io;
  auto log = std::make_shared<ConnectionLog>();
  auto pool = make_pool(io, log);
  // Static so the captureless callback can reach it; cleared first because a static outlives each
  // test run.
  static std::vector<std::pair<int, std::int64_t>> sent;
  sent.clear();
  lumvex::testing::run_task(io, [&]() -> Task<void> {
    auto pinned = co_await pool->acquire();
    // 4242 is the id the handle passes to the callback, together with the other connection.
    PoolCancelHandle h(pool, 4242, [](async::PoolConnection& other, std::int64_t id) -> Task<void> {
      sent.emplace_back(id_of(other), id);
      co_return;
    });
    co_await h.cancel();
    // The stop went over connection 2, while the pinned lease still holds connection 1.
    EXPECT_EQ(sent, (std::vector<std::pair<int, std::int64_t>>{{2, 4242}}));
    EXPECT_EQ(id_of(**pinned), 1);
    // A closed pool has no connection to send on: nothing is sent, nothing fails.
    co_await pool->close(std::chrono::milliseconds(0));
    co_await h.cancel();
    EXPECT_EQ(sent.size(), 1u);
  });
}

}  // namespace
