/*
 * Tests the query engine's execute_query and execute_confirmed_query against scripted fakes. These
 * are a pinned connection whose duration, cancel behaviour and outcome are set per test, a driver
 * that sleeps and tags row limits, an audit sink that records entries and can fail, and a counter
 * of schema-cache clears. Each call runs to completion on a fresh io_context through run. The
 * engine uses a 100 ms query timeout, a 150 ms cancel grace and the fixture's ManualClock. Tests
 * then inspect the executed SQL, limit mode, history and audit entries.
 */
#include "lumvex/ops/query/engine.hpp"

#include <chrono>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "stub_driver.hpp"

namespace lumvex::ops {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the task on its own io_context until no work is left, then returns its value; an exception
// from the coroutine is rethrown out of io.run().
template <class T>
T run(Task<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  return std::move(*out);
}

// Builds a one-column result with integer rows 0 to n-1 and a reported 4 ms execution time, which
// the audit test reads back as duration_ms.
StatementResult rows_result(std::size_t n) {
  QueryResult q;
  q.columns.push_back(Column{"n", "int"});
  for (std::size_t i = 0; i < n; ++i) q.rows.push_back({CellValue::integer(static_cast<std::int64_t>(i))});
  q.execution_time_ms = 4;
  return StatementResult{q};
}

// What one statement on the scripted connection does.
struct Script {
  std::chrono::milliseconds duration{0};
  bool stops_on_cancel = true;
  Result<StatementResult> outcome = StatementResult{AffectedRows{3, 2}};
};

// enable_shared_from_this lets cancel_handle give the Cancel object shared ownership of this
// connection, so it stays alive while a cancel runs.
class ScriptedPinned : public PinnedConnection, public std::enable_shared_from_this<ScriptedPinned> {
 public:
  AsyncResult<StatementResult> execute_with_limit(std::string_view sql, std::uint32_t limit, LimitMode mode) override {
    executed.emplace_back(sql);
    last_limit = limit;
    last_mode = mode;
    // The transaction statements the engine adds in read-only mode succeed at once, so the script
    // applies only to the user's statement.
    if (sql == "START TRANSACTION READ ONLY" || sql == "COMMIT" || sql == "ROLLBACK") {
      co_return StatementResult{AffectedRows{}};
    }
    // Copied so that a script the test changes while this coroutine waits does not affect the
    // statement already running.
    const Script s = script;
    if (s.duration.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, s.duration);
      // Published so Cancel can stop the wait, and reset afterwards so a later cancel never
      // touches a timer that has gone out of scope.
      running = &timer;
      auto waited = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      running = nullptr;
      // A cancelled wait reports an error code, which becomes the query error a cancelled
      // statement yields.
      if (std::get<0>(waited)) co_return fail(AppError::query("canceling statement due to user request"));
    }
    co_return s.outcome;
  }

  class Cancel : public CancelHandle {
   public:
    explicit Cancel(std::shared_ptr<ScriptedPinned> c) : c_(std::move(c)) {}
    Task<void> cancel() override {
      ++c_->cancels;
      // With stops_on_cancel false the cancel is counted but the statement keeps running, so the
      // engine's grace period is what decides the outcome.
      if (c_->script.stops_on_cancel && c_->running) c_->running->cancel();
      co_return;
    }

   private:
    std::shared_ptr<ScriptedPinned> c_;
  };

  std::unique_ptr<CancelHandle> cancel_handle() override {
    // Returning null models a connection that cannot be cancelled, leaving the engine no way to
    // stop the statement.
    if (!has_cancel) return nullptr;
    return std::make_unique<Cancel>(shared_from_this());
  }
  void mark_broken() override { broken = true; }
  bool is_usable() const override { return !broken; }
  bool in_transaction() const override { return open_transaction; }

  Script script;
  bool open_transaction = false;
  LimitMode last_mode = LimitMode::ReadToEnd;
  bool has_cancel = true;
  bool broken = false;
  int cancels = 0;
  std::uint32_t last_limit = 0;
  std::vector<std::string> executed;
  asio::steady_timer* running = nullptr;
};

class ScriptedDriver : public testing::StubDriver {
 public:
  // Serves the unpinned path: every statement sleeps for duration and then yields 7 rows, with no
  // cancel hook.
  AsyncResult<StatementResult> execute_with_limit(std::string_view sql, std::uint32_t, LimitMode) override {
    executed.emplace_back(sql);
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return rows_result(7);
  }
  // Records the calling thread so a test can tell where the text was limited; the appended marker
  // makes limited statements visible in executed.
  std::string apply_row_limit(std::string_view sql, std::uint64_t limit) const override {
    limited_on = std::this_thread::get_id();
    return std::string(sql) + " /*limit " + std::to_string(limit) + "*/";
  }
  std::chrono::milliseconds duration{0};
  mutable std::thread::id limited_on;
  std::vector<std::string> executed;
};

class RecordingAudit : public AuditSink {
 public:
  AsyncVoid record(AuditEntry e) override {
    entries.push_back(std::move(e));
    // The entry is stored before the failure is returned, so a test still sees what the engine
    // tried to audit.
    if (failing) co_return fail(AppError::internal("audit down"));
    co_return VoidResult{};
  }
  std::vector<AuditEntry> entries;
  bool failing = false;
};

class CountingCache : public SchemaContextInvalidator {
 public:
  void clear_schema_context() override { ++clears; }
  int clears = 0;
};

class QueryEngineTest : public ::testing::Test {
 protected:
  QueryEngineTest() {
    QueryEngineDefaults d;
    // A short timeout and grace keep the timing tests fast: a statement is cancelled at 100 ms and
    // given 150 ms more before the connection counts as lost.
    d.query_timeout = 100ms;
    d.cancel_grace = 150ms;
    engine = query_engine_new(driver, d, audit, "session-1", shared_query_history_new());
    engine.target = QueryTarget{"shop", "public"};
    engine.clock = &clock;
  }

  Result<StatementResult> query(std::string sql) { return run(execute_query(engine, pinned, sql)); }
  Result<StatementResult> confirm(std::string sql, std::optional<std::string> token) {
    return run(execute_confirmed_query(engine, pinned, sql,
                                       token ? std::optional<std::string_view>(*token) : std::nullopt));
  }
  std::size_t history_size() { return query_history_list(engine).size(); }

  ManualClock clock;
  std::shared_ptr<ScriptedDriver> driver = std::make_shared<ScriptedDriver>();
  std::shared_ptr<ScriptedPinned> pinned = std::make_shared<ScriptedPinned>();
  std::shared_ptr<RecordingAudit> audit = std::make_shared<RecordingAudit>();
  QueryEngine engine;
};

TEST_F(QueryEngineTest, length_limit_is_checked_first_and_inclusive) {
  std::string exact = "SELECT 1";
  // Exactly 1000000 bytes passes and one more fails. Read-only mode is on for the longer DELETE,
  // so getting QueryTooLong proves the length check comes before the write check.
  exact.resize(1000000, ' ');
  EXPECT_TRUE(query(exact));
  engine.settings.read_only = true;
  std::string over = "DELETE FROM t";
  over.resize(1000001, ' ');
  auto r = query(over);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError(errors::QueryTooLong{1000001, 1000000}));
}

TEST_F(QueryEngineTest, read_only_mode_names_the_first_word_and_wraps_reads) {
  engine.settings.read_only = true;
  // Leading spaces are skipped, and the first word is reported in the user's own case.
  auto r = query("  delete from t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError(errors::ReadOnlyMode{"delete"}));
  EXPECT_TRUE(pinned->executed.empty());

  pinned->script.outcome = rows_result(2);
  ASSERT_TRUE(query("SELECT * FROM t"));
  // The SELECT runs inside a read-only transaction that is then committed. It is limited to 1001
  // rows, one more than the 1000 kept, so extra rows can be detected.
  EXPECT_EQ(pinned->executed,
            (std::vector<std::string>{"START TRANSACTION READ ONLY", "SELECT * FROM t /*limit 1001*/", "COMMIT"}));
  EXPECT_EQ(pinned->last_limit, 0U);
}

// An open transaction cannot be wrapped, because the engine's COMMIT would end the user's work; so
// nothing runs and nothing enters history.
TEST_F(QueryEngineTest, read_only_mode_refuses_to_end_the_users_open_transaction) {
  engine.settings.read_only = true;
  pinned->open_transaction = true;
  auto refused = query("SELECT * FROM t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::query("Read-only mode cannot run a statement inside an open transaction; "
                                             "commit or roll back first"));
  EXPECT_TRUE(pinned->executed.empty());
  EXPECT_EQ(history_size(), 0U);

  // Outside read-only mode nothing is wrapped, so the transaction is the user's to run in.
  engine.settings.read_only = false;
  pinned->script.outcome = rows_result(1);
  ASSERT_TRUE(query("SELECT * FROM t"));
  EXPECT_EQ(pinned->executed, std::vector<std::string>{"SELECT * FROM t /*limit 1001*/"});
}

// confirm with no token runs each text directly. A text that writes anywhere, whether in a CTE,
// through SELECT INTO or in a later statement, is neither limited nor bounded.
TEST_F(QueryEngineTest, only_a_reading_text_is_limited_or_may_be_stopped) {
  struct Case {
    const char* sql;
    bool reads;
  } cases[] = {
      {"SELECT * FROM t", true},
      {"WITH s AS (SELECT id FROM a) SELECT * FROM s", true},
      {"WITH s AS (SELECT id FROM a) INSERT INTO b SELECT id FROM s", false},
      {"WITH gone AS (DELETE FROM a RETURNING *) SELECT * FROM gone", false},
      {"SELECT * INTO t3 FROM t", false},
      {"INSERT INTO t VALUES (1); SELECT * FROM big", false},
      {"SELECT 1; UPDATE t SET a = 2 WHERE b = 3", false},
  };
  for (const auto& c : cases) {
    pinned->executed.clear();
    // More rows than the limit: a text that was not limited here is not cut here either.
    pinned->script.outcome = rows_result(1500);
    auto r = confirm(c.sql, std::nullopt);
    ASSERT_TRUE(r) << c.sql;
    ASSERT_EQ(pinned->executed.size(), 1U) << c.sql;
    EXPECT_EQ(pinned->executed[0], c.reads ? std::string(c.sql) + " /*limit 1001*/" : std::string(c.sql)) << c.sql;
    EXPECT_EQ(pinned->last_mode, c.reads ? LimitMode::Bounded : LimitMode::ReadToEnd) << c.sql;
    // 1500 rows come back: a reading text keeps 1000 and is marked truncated, while a writing one
    // keeps all 1500.
    EXPECT_EQ(r->rows()->rows.size(), c.reads ? 1000U : 1500U) << c.sql;
    EXPECT_EQ(r->rows()->truncated, c.reads) << c.sql;
  }
}

// A long text is read on the blocking pool, where lexing it holds up no other connection of
// the I/O thread; a short one where the statement runs. Either way it runs as read.
TEST_F(QueryEngineTest, a_long_text_is_read_away_from_the_thread_it_runs_on) {
  // Grown past 100 KiB with repeated ", 1", so it lands far above the 1024-byte split the check
  // below uses.
  std::string long_text = "SELECT 1 AS a WHERE 1 IN (0";
  while (long_text.size() < 100 * 1024) long_text += ", 1";
  long_text += ")";
  for (const std::string& sql : {std::string("SELECT 1 AS a"), long_text}) {
    pinned->executed.clear();
    pinned->script.outcome = rows_result(1);
    driver->limited_on = {};
    std::thread::id ran_on;
    auto r = run([&]() -> AsyncResult<StatementResult> {
      ran_on = std::this_thread::get_id();
      co_return co_await execute_query(engine, pinned, sql);
    }());
    ASSERT_TRUE(r) << r.error().debug_string();
    ASSERT_EQ(pinned->executed.size(), 1U);
    EXPECT_EQ(pinned->executed[0], sql + " /*limit 1001*/");
    // A text under 1024 bytes is limited on the coroutine's own thread; the long one is limited on
    // a different thread.
    if (sql.size() < 1024) {
      EXPECT_EQ(driver->limited_on, ran_on);
    } else {
      EXPECT_NE(driver->limited_on, ran_on);
    }
  }
}

TEST_F(QueryEngineTest, profile_read_only_setting_reaches_the_engine) {
  ProfileSettings p;
  p.read_only = true;
  p.query_timeout = 1;
  p.default_select_limit = 77;
  const QueryEngineDefaults d = apply_profile_settings(QueryEngineDefaults{}, p);
  EXPECT_TRUE(d.read_only);
  // A query_timeout of 1 comes out as 5 s rather than 1 s, while read_only and the select limit
  // pass through unchanged.
  EXPECT_EQ(d.query_timeout, 5s);
  EXPECT_EQ(d.row_limit, 77U);
  engine.settings = d;
  EXPECT_TRUE(query("UPDATE t SET a = 1").error().is<errors::ReadOnlyMode>());
}

// The first run refuses with a 32-character token naming DROP and runs, records and audits
// nothing. The same SQL with that token then runs once, is audited as QueryConfirmed and enters
// history, and a second use of the token is refused.
TEST_F(QueryEngineTest, dangerous_statement_needs_its_token_once) {
  auto r = query("DROP TABLE t");
  ASSERT_FALSE(r);
  const auto* need = r.error().get_if<errors::ConfirmationRequired>();
  ASSERT_NE(need, nullptr);
  EXPECT_EQ(need->operations, std::vector<std::string>{"DROP"});
  EXPECT_EQ(need->confirmation_token.size(), 32U);
  EXPECT_TRUE(pinned->executed.empty());
  EXPECT_EQ(history_size(), 0U);
  EXPECT_TRUE(audit->entries.empty());

  ASSERT_TRUE(confirm("DROP TABLE t", need->confirmation_token));
  EXPECT_EQ(pinned->executed, std::vector<std::string>{"DROP TABLE t"});
  ASSERT_EQ(audit->entries.size(), 1U);
  EXPECT_EQ(audit->entries[0].action, AuditAction::QueryConfirmed);
  EXPECT_EQ(audit->entries[0].details, "DROP TABLE t");
  EXPECT_EQ(audit->entries[0].session_id, "session-1");
  EXPECT_EQ(history_size(), 1U);

  auto again = confirm("DROP TABLE t", need->confirmation_token);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), AppError::auth("Confirmation token invalid or expired"));
  EXPECT_EQ(pinned->executed.size(), 1U);
}

TEST_F(QueryEngineTest, token_from_another_database_is_refused) {
  auto r = query("DROP TABLE t");
  const std::string token = r.error().get_if<errors::ConfirmationRequired>()->confirmation_token;
  // Changing the target between prompt and confirm makes the stored binding differ, so the token
  // is refused before anything runs.
  engine.target = QueryTarget{"production", "public"};
  auto c = confirm("DROP TABLE t", token);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), AppError::auth("Confirmation SQL does not match the pending prompt"));
  EXPECT_TRUE(pinned->executed.empty());
}

TEST_F(QueryEngineTest, confirmed_path_still_obeys_read_only_mode) {
  auto r = query("DROP TABLE t");
  const std::string token = r.error().get_if<errors::ConfirmationRequired>()->confirmation_token;
  engine.settings.read_only = true;
  // The read-only check applies to the confirmed path too, so a token issued while writes were
  // allowed cannot get round it.
  EXPECT_TRUE(confirm("DROP TABLE t", token).error().is<errors::ReadOnlyMode>());
  EXPECT_TRUE(pinned->executed.empty());
}

TEST_F(QueryEngineTest, history_counts_rows_returned_or_affected) {
  pinned->script.outcome = rows_result(7);
  ASSERT_TRUE(query("SELECT * FROM big"));
  pinned->script.outcome = StatementResult{AffectedRows{3, 1}};
  ASSERT_TRUE(confirm("UPDATE t SET a = 1 WHERE b < 4", std::nullopt));
  const auto list = query_history_list(engine);
  ASSERT_EQ(list.size(), 2U);
  // History is newest first: the later UPDATE at index 0 counts its 3 affected rows, and the
  // SELECT at index 1 counts its 7 returned rows.
  EXPECT_EQ(list[1].row_count, 7U);
  EXPECT_EQ(list[0].row_count, 3U);
  // The first audit entry is the SELECT, recorded as Query with the 4 ms reported by rows_result.
  EXPECT_EQ(audit->entries[0].action, AuditAction::Query);
  EXPECT_EQ(audit->entries[0].duration_ms, 4U);
}

TEST_F(QueryEngineTest, failures_are_not_recorded_and_audit_failure_is_ignored) {
  pinned->script.outcome = fail(AppError::query("relation \"missing\" does not exist"));
  EXPECT_EQ(query("SELECT * FROM missing").error(), AppError::query("relation \"missing\" does not exist"));
  EXPECT_EQ(history_size(), 0U);
  EXPECT_TRUE(audit->entries.empty());

  // A failing audit sink does not fail the query, and the history entry is still added.
  audit->failing = true;
  pinned->script.outcome = rows_result(1);
  EXPECT_TRUE(query("SELECT 1"));
  EXPECT_EQ(history_size(), 1U);
}

TEST_F(QueryEngineTest, passwords_are_masked_in_history_and_audit) {
  pinned->script.outcome = StatementResult{AffectedRows{0, 1}};
  // The password literal is replaced by '***' in both history and audit.
  ASSERT_TRUE(confirm("ALTER ROLE bob PASSWORD 'hunter2'", std::nullopt));
  EXPECT_EQ(query_history_list(engine)[0].sql, "ALTER ROLE bob PASSWORD '***'");
  EXPECT_EQ(audit->entries[0].details, "ALTER ROLE bob PASSWORD '***'");
}

TEST_F(QueryEngineTest, schema_cache_is_emptied_only_after_a_confirmed_write) {
  auto cache = std::make_shared<CountingCache>();
  engine = query_engine_with_schema_cache(engine, cache);
  // The ALTER clears the cache once; the SELECT that follows leaves the count at 1.
  ASSERT_TRUE(confirm("ALTER TABLE t ADD COLUMN c int", std::nullopt));
  EXPECT_EQ(cache->clears, 1);
  ASSERT_TRUE(confirm("SELECT 1", std::nullopt));
  EXPECT_EQ(cache->clears, 1);
}

TEST_F(QueryEngineTest, timeout_cancels_and_keeps_connection_when_server_stops) {
  // The statement would take 5 s. At 100 ms the engine cancels it, the wait stops, the connection
  // stays usable and no history is written.
  pinned->script = Script{5s, true, rows_result(1)};
  auto r = query("SELECT pg_sleep(60)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError(errors::QueryTimeout{0}));
  EXPECT_EQ(pinned->cancels, 1);
  EXPECT_FALSE(pinned->broken);
  EXPECT_EQ(history_size(), 0U);
}

TEST_F(QueryEngineTest, timeout_marks_connection_broken_when_statement_outlives_grace) {
  // 400 ms outlasts the 100 ms timeout plus the 150 ms grace even after the cancel, so the
  // connection is marked broken.
  pinned->script = Script{400ms, false, rows_result(1)};
  EXPECT_TRUE(query("SELECT pg_sleep(60)").error().is<errors::QueryTimeout>());
  EXPECT_EQ(pinned->cancels, 1);
  EXPECT_TRUE(pinned->broken);
}

TEST_F(QueryEngineTest, statement_finishing_within_grace_keeps_its_result) {
  // At 180 ms the statement ends after the 100 ms timeout but inside the 150 ms grace, so its own
  // result is returned and recorded.
  pinned->script = Script{180ms, false, StatementResult{AffectedRows{5, 180}}};
  auto r = confirm("UPDATE t SET a = 1 WHERE b = 2", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->affected()->affected_rows, 5U);
  EXPECT_FALSE(pinned->broken);
  EXPECT_EQ(history_size(), 1U);
}

TEST_F(QueryEngineTest, without_cancel_handle_the_connection_is_abandoned) {
  pinned->has_cancel = false;
  // With no cancel handle nothing can stop the 300 ms statement, so the connection is given up as
  // broken.
  pinned->script = Script{300ms, true, rows_result(1)};
  EXPECT_TRUE(query("SELECT 1").error().is<errors::QueryTimeout>());
  EXPECT_TRUE(pinned->broken);
}

TEST_F(QueryEngineTest, unpinned_statement_times_out_without_cancel) {
  driver->duration = 300ms;
  const auto start = std::chrono::steady_clock::now();
  // A null pinned connection runs the statement on the driver, which has no cancel, yet the call
  // still ends in QueryTimeout after at least the 100 ms timeout.
  auto r = run(execute_query(engine, nullptr, "SELECT 1"));
  EXPECT_TRUE(r.error().is<errors::QueryTimeout>());
  EXPECT_EQ(driver->executed, std::vector<std::string>{"SELECT 1 /*limit 1001*/"});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

}  // namespace
}  // namespace lumvex::ops
