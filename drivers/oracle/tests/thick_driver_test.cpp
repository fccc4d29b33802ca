/*
 * Exercises the thick Oracle driver against an in-process fake client. The fake's rules match
 * statement text and answer with columns, rows, counts or errors, can block a call, and log every
 * call as a line such as 'query <sql> [binds]'. Tests check those logs and counts to see what
 * reached the client: a lost session is latched, abandoned or cancelled statements are broken and
 * rolled back but never committed, and close and process exit end blocked calls. Statement, page,
 * edit and cell-value handling is checked the same way. Tests that act while a call is blocked run
 * the driver on a background I/O thread and wait on futures from the test thread.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <future>

#include "lumvex/core/async/test_context.hpp"
#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/oracle/catalog.hpp"
#include "lumvex/oracle/thick_driver.hpp"
#include "lumvex/oracle/thick_ops.hpp"
#include "thick_fake.hpp"

using namespace lumvex;
using namespace lumvex::oracle;
using namespace lumvex::oracle::thick_testing;
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;  // NOLINT(google-build-using-namespace)

namespace {

template <class T>
Task<std::optional<AppError>> thk_error_of(Task<std::expected<T, AppError>> t) {
  auto r = co_await std::move(t);
  if (r) co_return std::nullopt;
  co_return r.error();
}

// A driver over the in-process fake, with an I/O thread of its own for the tests that
// act while a call is blocked.
struct ThickRig {
  // The driver shares this fake, so rules pushed after construction still apply to its calls.
  std::shared_ptr<FakeOracleClient> fake = std::make_shared<FakeOracleClient>();
  DriverPtr driver;
  lumvex::TestContext io;
  ThickRig() { driver = make_oracle_thick_driver("HR", fake); }
  template <class T>
  T run(Task<T> t) {
    if constexpr (std::is_void_v<T>) {
      run_task(io, std::move(t));
    } else {
      return run_task(io, std::move(t));
    }
  }
};

struct BackgroundIo {
  lumvex::TestContext io;
  // The work guard keeps run() from returning while nothing is queued. Members start in
  // declaration order, so the context and the guard exist before the thread runs.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  // Releasing the guard first lets run() return once pending work ends, so the join does not hang.
  ~BackgroundIo() {
    work.reset();
    thread.join();
  }
  template <class T>
  std::future<T> start(Task<T> t) {
    // The future lets the test thread block on a result while the I/O thread goes on with other
    // steps, such as a cancel issued during a blocked call.
    return asio::co_spawn(io, std::move(t), asio::use_future);
  }
};

// Matches any statement starting with UPDATE X and fails it with ORA-03113, a lost-session code.
const FakeRule kUpdateLost{"UPDATE X", true, "", StatementKind::Update, {}, {}, 0,
                           ora_error(3113, "ORA-03113: end-of-file on communication channel")};

std::string thk_message(const AppError& e) {
  // Prefixing the category lets one string check both the error kind and its text.
  if (const auto* c = e.get_if<errors::Connection>()) return "Connection: " + c->message;
  if (const auto* q = e.get_if<errors::Query>()) return "Query: " + q->message;
  return e.debug_string();
}

JsonValue thk_json(std::string_view text) { return *parse_json(text); }

TEST(OracleThickFrame, lost_connection_fails_every_framed_operation_without_a_call) {
  ThickRig rig;
  rig.fake->rules.push_back(kUpdateLost);
  auto first = rig.run(rig.driver->execute_with_limit("UPDATE X SET A = 1", 10, LimitMode::ReadToEnd));
  ASSERT_FALSE(first);
  EXPECT_EQ(thk_message(first.error()), "Connection: ORA-03113: end-of-file on communication channel");
  // This is the call count after the first failure; every later operation must leave it unchanged.
  const auto calls = rig.fake->calls().size();

  static const std::vector<Filter> filters{{"ID", FilterOperator::Eq, JsonValue::string("1")}};
  static const RowValues row{{"ID", JsonValue::string("1")}};
  static const PrimaryKeyValue key{PrimaryKeyValue::Composite{{"ID", CellValue::integer(1)}}};
  static const std::vector<Column> cols{{"ID", "NUMBER", true, std::nullopt, true}};
  DatabaseDriver& d = *rig.driver;
  // Each entry runs one framed driver operation, and all seventeen must fail with the
  // lost-connection message before reaching the client.
  std::vector<std::pair<const char*, std::function<Task<std::optional<AppError>>()>>> ops = {
      {"test_connection", [&] { return thk_error_of(d.test_connection()); }},
      {"get_schemas", [&] { return thk_error_of(d.get_schemas()); }},
      {"get_tables", [&] { return thk_error_of(d.get_tables("HR")); }},
      {"get_columns", [&] { return thk_error_of(d.get_columns("HR", "EMP")); }},
      {"get_constraints", [&] { return thk_error_of(d.get_constraints("HR", "EMP")); }},
      {"get_foreign_keys", [&] { return thk_error_of(d.get_foreign_keys("HR", "EMP")); }},
      {"get_indexes", [&] { return thk_error_of(d.get_indexes("HR", "EMP")); }},
      {"execute_with_limit", [&] { return thk_error_of(d.execute_with_limit("SELECT 1 FROM DUAL", 5, LimitMode::ReadToEnd)); }},
      {"select_rows", [&] { return thk_error_of(d.select_rows("HR", "EMP", TablePageQuery{})); }},
      {"count_rows", [&] { return thk_error_of(d.count_rows("HR", "EMP", filters)); }},
      {"insert_row", [&] { return thk_error_of(d.insert_row("HR", "EMP", row)); }},
      {"update_row", [&] { return thk_error_of(d.update_row("HR", "EMP", key, row)); }},
      {"delete_row", [&] { return thk_error_of(d.delete_row("HR", "EMP", key)); }},
      {"create_table", [&] { return thk_error_of(d.create_table("HR", "NEW_T", cols)); }},
      {"use_schema", [&] { return thk_error_of(d.use_schema("HR")); }},
      {"get_view_definition", [&] { return thk_error_of(d.get_view_definition("HR", "V")); }},
      {"get_table_ddl", [&] { return thk_error_of(d.get_table_ddl("HR", "EMP")); }},
  };
  ASSERT_EQ(ops.size(), 17u);
  for (auto& [name, op] : ops) {
    auto e = rig.run(op());
    ASSERT_TRUE(e) << name;
    EXPECT_EQ(thk_message(*e), "Connection: " + std::string(kOracleConnectionLostMessage)) << name;
    EXPECT_EQ(kOracleConnectionLostMessage.size(), 77u);
  }
  EXPECT_EQ(rig.fake->calls().size(), calls);
  // The bulk column read also refuses at once, without any client call.
  auto all = rig.run(thk_error_of(d.get_all_columns("HR", {"A", "B"})));
  ASSERT_TRUE(all);
  EXPECT_EQ(rig.fake->calls().size(), calls);
  // The pinned connection is not held back by the driver's flag.
  auto pinned = rig.run(d.pin_connection());
  ASSERT_TRUE(pinned);
  // Close reports the loss too, but still closes the client connection: its handles and socket
  // would stay open for as long as the driver lives.
  auto closed = rig.run(thk_error_of(d.close()));
  ASSERT_TRUE(closed);
  EXPECT_EQ(thk_message(*closed), "Connection: " + std::string(kOracleConnectionLostMessage));
  EXPECT_TRUE(rig.fake->saw("close"));
  EXPECT_FALSE(rig.fake->is_open());
  // A second close reports the loss again but makes no client call, so the count has risen only by
  // the first close.
  auto twice = rig.run(thk_error_of(d.close()));
  ASSERT_TRUE(twice);
  EXPECT_EQ(rig.fake->calls().size(), calls + 1);
}

TEST(OracleThickFrame, catalogue_reads_latch_session_loss_and_keep_the_full_text) {
  ThickRig rig;
  // The index query fails with a lost-session code, while the constraint query below fails with a
  // plain query error.
  FakeRule lost{std::string(kOracleIndexSql), false, "", StatementKind::Select};
  lost.error = ora_error(3113, "ORA-03113: end-of-file on communication channel");
  rig.fake->rules.push_back(lost);
  FakeRule missing{std::string(kOracleConstraintSql), false, "", StatementKind::Select};
  missing.error = ora_error(942, "ORA-00942: table or view does not exist");
  rig.fake->rules.push_back(missing);

  // ORA-00942 maps to a Query error and does not latch, and the logged call shows owner and table
  // bound as parameters.
  auto other = rig.run(rig.driver->get_constraints("HR", "EMP"));
  ASSERT_FALSE(other);
  EXPECT_EQ(thk_message(other.error()), "Query: OCI Error: ORA-00942: table or view does not exist");
  EXPECT_TRUE(rig.fake->saw(std::string("query ") + std::string(kOracleConstraintSql) + " [HR] [EMP]"));

  auto r = rig.run(rig.driver->get_indexes("HR", "EMP"));
  ASSERT_FALSE(r);
  // Catalogue reads keep the full OCI error text, reported here as a Connection error.
  EXPECT_EQ(thk_message(r.error()), "Connection: OCI Error: ORA-03113: end-of-file on communication channel");
  // The loss is latched, so the next call gets the fixed lost-connection message without running.
  auto next = rig.run(rig.driver->get_schemas());
  ASSERT_FALSE(next);
  EXPECT_EQ(thk_message(next.error()), "Connection: " + std::string(kOracleConnectionLostMessage));
}

TEST(OracleThickFrame, errors_map_by_code_and_task_failures_are_reported) {
  struct Case {
    std::int32_t code;
    const char* kind;
  } cases[] = {{28, "Connection"}, {2396, "Connection"}, {3113, "Connection"}, {3114, "Connection"},
               {942, "Query"},     {1, "Query"},         {1013, "Query"}};
  // Codes 28, 2396, 3113 and 3114 map to Connection errors and the other codes shown to Query
  // errors, with the message kept as it is.
  for (const auto& c : cases) {
    AppError e = map_oracle_error(ora_error(c.code, "ORA-x: text"));
    EXPECT_EQ(thk_message(e), std::string(c.kind) + ": ORA-x: text") << c.code;
  }
  ThickRig rig;
  FakeRule boom{"SELECT BOOM", true, "", StatementKind::Select};
  // Makes the fake throw instead of returning an error, so an exception inside the client call is
  // caught and reported as a Query error.
  boom.throw_message = "boom";
  rig.fake->rules.push_back(boom);
  auto r = rig.run(rig.driver->execute("SELECT BOOM FROM DUAL"));
  ASSERT_FALSE(r);
  EXPECT_EQ(thk_message(r.error()), "Query: Oracle task failed: boom");
  // The driver stays usable.
  rig.fake->rules.push_back({"SELECT 1 FROM DUAL", false, "", StatementKind::Select, {col("1", "NUMBER")}, {{txt("1")}}});
  EXPECT_TRUE(rig.run(rig.driver->test_connection()));
  EXPECT_TRUE(rig.fake->saw("query SELECT 1 FROM DUAL"));
}

FakeRule thk_blocking_update() {
  // Blocks inside the fake until broken, so a test can act while the statement is still running.
  FakeRule r{"UPDATE T SET A = 1", false, "", StatementKind::Update};
  r.block = true;
  return r;
}

TEST(OracleThickFrame, abandoned_statements_break_roll_back_and_never_commit) {
  {
    // Given up by the session: the pinned connection is marked broken mid-statement.
    ThickRig rig;
    rig.fake->rules.push_back(thk_blocking_update());
    BackgroundIo bg;
    // The pinned connection is taken on the I/O thread, and wait_blocked waits until the update is
    // stuck in the fake, so mark_broken lands mid-statement.
    auto pinned = bg.start(rig.driver->pin_connection()).get();
    ASSERT_TRUE(pinned);
    std::shared_ptr<PinnedConnection> p(std::move(*pinned));
    auto running = bg.start(p->execute_with_limit("UPDATE T SET A = 1", 10, LimitMode::ReadToEnd));
    ASSERT_TRUE(rig.fake->wait_blocked(1));
    p->mark_broken();
    // The broken call fails and leaves the pinned connection unusable, and its transaction is
    // rolled back, never committed.
    auto r = running.get();
    EXPECT_FALSE(r);
    EXPECT_FALSE(p->is_usable());
    EXPECT_TRUE(rig.fake->saw("break"));
    EXPECT_TRUE(rig.fake->saw("rollback"));
    EXPECT_FALSE(rig.fake->saw("commit"));
  }
  {
    // Dropped by its caller: the operation returns at once, its call runs on until broken.
    ThickRig rig;
    rig.fake->rules.push_back(thk_blocking_update());
    rig.fake->rules.push_back({"SELECT 1 FROM DUAL", false, "", StatementKind::Select, {col("1", "NUMBER")}, {{txt("1")}}});
    DriverPtr d = rig.driver;
    // Races the update against a 20 ms timer; index 1 means the timer won and the update's awaiter
    // was dropped while its client call was still blocked.
    auto raced = [](DriverPtr d) -> Task<std::size_t> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(std::chrono::milliseconds(20));
      auto op = d->execute_with_limit("UPDATE T SET A = 1", 10, LimitMode::ReadToEnd);
      auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto r = co_await (std::move(op) || std::move(wait));
      co_return r.index();
    };
    EXPECT_EQ(rig.run(raced(d)), 1u);
    // The next operation waits its turn behind the broken one.
    EXPECT_TRUE(rig.run(d->test_connection()));
    const auto calls = rig.fake->calls();
    // Positions in the call log: break must come before rollback, and the next query must wait for
    // both.
    auto at = [&](const std::string& l) { return std::find(calls.begin(), calls.end(), l) - calls.begin(); };
    EXPECT_LT(at("break"), at("rollback"));
    EXPECT_LT(at("rollback"), at("query SELECT 1 FROM DUAL"));
    EXPECT_FALSE(rig.fake->saw("commit"));
  }
}

TEST(OracleThickStatements, run_query_blocking_cases) {
  struct Case {
    const char* sql;
    StatementKind kind;
    std::uint32_t limit;
    std::size_t rows_in_table;
    const char* sent;
    bool rows;
    std::uint64_t count;  // rows kept, or rows affected
    bool truncated;
    // Counts fetch calls: at most limit + 1, fewer when the rows end first.
    std::size_t fetches;
    bool commit;
  } cases[] = {
      {"SELECT 1 FROM DUAL;", StatementKind::Select, 100, 1, "SELECT 1 FROM DUAL", true, 1, false, 2, false},
      {"INSERT INTO T VALUES (1); INSERT INTO T VALUES (2);", StatementKind::Plsql, 100, 0,
       "BEGIN\nINSERT INTO T VALUES (1); INSERT INTO T VALUES (2);\nEND;", false, 0, false, 0, true},
      {"BEGIN NULL; END;", StatementKind::Plsql, 100, 0, "BEGIN NULL; END;", false, 0, false, 0, true},
      {"SELECT 'a;b' FROM dual", StatementKind::Select, 100, 1, "SELECT 'a;b' FROM dual", true, 1, false, 2, false},
      {"CREATE PROCEDURE p IS BEGIN NULL; END p;", StatementKind::Other, 100, 0,
       "CREATE PROCEDURE p IS BEGIN NULL; END p;", false, 0, false, 0, true},
      {"-- rows\nSELECT X FROM T", StatementKind::Select, 100, 2, "-- rows\nSELECT X FROM T", true, 2, false, 3, false},
      {"(SELECT X FROM T)", StatementKind::Select, 100, 2, "(SELECT X FROM T)", true, 2, false, 3, false},
      {"SELECT X FROM FIVE", StatementKind::Select, 2, 5, "SELECT X FROM FIVE", true, 2, true, 3, false},
      {"SELECT X FROM TWO", StatementKind::Select, 2, 2, "SELECT X FROM TWO", true, 2, false, 3, false},
      {"SELECT X FROM FIVE", StatementKind::Select, 0, 5, "SELECT X FROM FIVE", true, 0, true, 1, false},
      {"UPDATE T SET A = 2", StatementKind::Update, 100, 3, "UPDATE T SET A = 2", false, 3, false, 0, true},
      {"EXPLAIN PLAN FOR SELECT 1 FROM DUAL", StatementKind::Other, 100, 0, "EXPLAIN PLAN FOR SELECT 1 FROM DUAL",
       false, 0, false, 0, true},
  };
  // With limit 2 and five rows, the third fetch finds a row, so two rows are kept and truncated is
  // set. With two rows, the third fetch finds the end and nothing is truncated. Limit 0 needs one
  // fetch to report truncation. Only statements the fake reports as Select return rows, and all
  // others commit, PL/SQL and DDL included.
  for (const auto& c : cases) {
    FakeOracleClient fake;
    // Every case has one NUMBER column, so the column type reported back can be checked.
    FakeRule rule{c.sent, false, "", c.kind, {col("X", "NUMBER")}};
    for (std::size_t i = 0; i < c.rows_in_table; ++i) rule.rows.push_back({txt(std::to_string(i))});
    rule.row_count = c.rows_in_table;
    fake.rules.push_back(rule);
    auto r = run_query_blocking(ThickCall{fake}, c.sql, c.limit);
    ASSERT_TRUE(r) << c.sql << ": " << r.error().message();
    EXPECT_EQ(fake.saw(std::string(c.rows ? "query " : "execute ") + c.sent), true) << c.sql;
    if (c.rows) {
      ASSERT_TRUE(r->rows()) << c.sql;
      EXPECT_EQ(r->rows()->rows.size(), c.count) << c.sql;
      // total_rows equals the kept count, not the table size; only the truncated flag records that
      // more rows exist.
      EXPECT_EQ(r->rows()->total_rows, c.count) << c.sql;
      EXPECT_EQ(r->rows()->truncated, c.truncated) << c.sql;
      EXPECT_EQ(fake.fetches(), c.fetches) << c.sql;
      EXPECT_EQ(r->rows()->columns.at(0).data_type, "NUMBER");
    } else {
      ASSERT_TRUE(r->affected()) << c.sql;
      EXPECT_EQ(r->affected()->affected_rows, c.count) << c.sql;
    }
    EXPECT_EQ(fake.saw("commit"), c.commit) << c.sql;
  }
}

TEST(OracleThickStatements, failures_after_execute_roll_back) {
  FakeOracleClient fake;
  FakeRule bad{"UPDATE T SET A = 1", false, "", StatementKind::Update};
  bad.error = ora_error(1, "ORA-00001: unique constraint violated");
  fake.rules.push_back(bad);
  // A failure after the statement ran is rolled back rather than leaving a partial change open.
  auto r = run_query_blocking(ThickCall{fake}, "UPDATE T SET A = 1", 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(thk_message(r.error()), "Query: ORA-00001: unique constraint violated");
  EXPECT_TRUE(fake.saw("rollback"));
  EXPECT_FALSE(fake.saw("commit"));
  // Blank text is refused as a Query error.
  auto empty = run_query_blocking(ThickCall{fake}, "  ", 10);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is<errors::Query>());
}

TEST(OracleThickStatements, debug_event_carries_the_masked_text) {
  struct Case {
    const char* sql;
    const char* secret;
    const char* logged;
  } cases[] = {
      {"ALTER USER hr IDENTIFIED BY s3cret", "s3cret", "ALTER USER hr IDENTIFIED BY '***'"},
      {"alter user hr identified by \"p w\" replace old_pw", "old_pw", "alter user hr identified by '***' replace '***'"},
      // The stored hash is as good as the password to whoever reads the log.
      {"ALTER USER hr IDENTIFIED BY VALUES 'S:8F2D65FB5547B71C8DA3760F10960428CD307B1C'", "8F2D65FB5547",
       "ALTER USER hr IDENTIFIED BY VALUES '***'"},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<log::CaptureSink>();
    // Logging is process-wide, so the filter is set to debug and the sink is removed again in each
    // case.
    log::set_filter("debug");
    log::add_sink(sink);
    FakeOracleClient fake;
    fake.rules.push_back({"ALTER USER", true, "", StatementKind::Other});
    fake.rules.push_back({"alter user", true, "", StatementKind::Other});
    ASSERT_TRUE(run_query_blocking(ThickCall{fake}, c.sql, 10)) << c.sql;
    log::remove_sink(sink);
    bool seen = false;
    // Only the run_query_blocking event is read. None of its fields may hold the secret, and its
    // sql field must equal the masked text.
    for (const auto& r : sink->records()) {
      if (r.message != "Oracle run_query_blocking") continue;
      for (const auto& f : r.fields) {
        EXPECT_EQ(f.value.find(c.secret), std::string::npos) << c.sql;
        if (f.name == "sql") seen = f.value == c.logged;
      }
    }
    EXPECT_TRUE(seen) << c.sql;
  }
}

TEST(OracleThickPinned, lost_session_marks_only_the_pinned_object_and_cancel_always_completes) {
  ThickRig rig;
  FakeRule lost{"SELECT LOST", true, "", StatementKind::Select};
  // ORA-03114 on the pinned connection makes that object unusable, while the driver's own
  // connection stays usable, as the next test_connection shows.
  lost.error = ora_error(3114, "ORA-03114: not connected to ORACLE");
  rig.fake->rules.push_back(lost);
  rig.fake->rules.push_back({"SELECT 1 FROM DUAL", false, "", StatementKind::Select, {col("1", "NUMBER")}, {{txt("1")}}});
  auto pinned = rig.run(rig.driver->pin_connection());
  ASSERT_TRUE(pinned);
  auto& p = **pinned;
  auto r = rig.run(p.execute_with_limit("SELECT LOST FROM DUAL", 10, LimitMode::ReadToEnd));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<errors::Connection>());
  EXPECT_FALSE(p.is_usable());
  EXPECT_TRUE(rig.run(rig.driver->test_connection()));  // the driver's flag stays clear

  auto cancel = p.cancel_handle();
  rig.run(cancel->cancel());  // nothing runs
  EXPECT_FALSE(rig.fake->saw("break"));

  rig.fake->rules.push_back(thk_blocking_update());
  // With break failing, the cancel must still complete, and the blocked update must still end and
  // be rolled back.
  rig.fake->break_fails = true;
  BackgroundIo bg;
  auto fresh = bg.start(rig.driver->pin_connection()).get();
  std::shared_ptr<PinnedConnection> q(std::move(*fresh));
  auto running = bg.start(q->execute_with_limit("UPDATE T SET A = 1", 10, LimitMode::ReadToEnd));
  ASSERT_TRUE(rig.fake->wait_blocked(1));
  auto handle = q->cancel_handle();
  bg.start(handle->cancel()).get();  // completes although the break call fails
  EXPECT_FALSE(running.get());
  EXPECT_TRUE(rig.fake->saw("break"));
  EXPECT_TRUE(rig.fake->saw("rollback"));
}

TEST(OracleThickPinned, cancel_takes_a_queued_statement_out_instead_of_breaking_another) {
  ThickRig rig;
  rig.fake->rules.push_back(thk_blocking_update());
  BackgroundIo bg;
  // The driver's own update blocks the shared client, so the pinned statement below has to queue
  // behind it.
  auto other = bg.start(rig.driver->execute_with_limit("UPDATE T SET A = 1", 10, LimitMode::ReadToEnd));
  ASSERT_TRUE(rig.fake->wait_blocked(1));
  std::shared_ptr<PinnedConnection> p(std::move(*bg.start(rig.driver->pin_connection()).get()));
  auto queued = bg.start(p->execute_with_limit("SELECT 1 FROM DUAL", 10, LimitMode::ReadToEnd));
  auto handle = p->cancel_handle();
  // Let the queued statement reach the gate first.
  for (int i = 0; i < 100 && queued.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready; ++i) {
    // Cancel is retried every 5 ms, up to 100 times, until the queued statement finishes. It must
    // end as cancelled, with no break sent and its query never run.
    bg.start(handle->cancel()).get();
  }
  auto r = queued.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(thk_message(r.error()), "Query: The Oracle operation was cancelled");
  EXPECT_FALSE(rig.fake->saw("break"));
  EXPECT_FALSE(rig.fake->saw("query SELECT 1 FROM DUAL"));
  ASSERT_TRUE(rig.fake->break_call());  // let the other statement end
  EXPECT_FALSE(other.get());
}

TEST(OracleThickFrame, close_breaks_waits_and_is_idempotent) {
  ThickRig rig;
  rig.fake->rules.push_back(thk_blocking_update());
  BackgroundIo bg;
  auto running = bg.start(rig.driver->execute_with_limit("UPDATE T SET A = 1", 10, LimitMode::ReadToEnd));
  ASSERT_TRUE(rig.fake->wait_blocked(1));
  // Close breaks the blocked update, waits for it and closes the client once. A second close calls
  // nothing, and later reads fail with DPI-1010 without reaching the client.
  auto closed = bg.start(rig.driver->close()).get();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(running.get());
  EXPECT_EQ(rig.fake->count("close"), 1u);
  EXPECT_FALSE(rig.fake->saw("commit"));
  EXPECT_TRUE(bg.start(rig.driver->close()).get());
  EXPECT_EQ(rig.fake->count("close"), 1u);
  auto later = bg.start(rig.driver->get_schemas()).get();
  ASSERT_FALSE(later);
  EXPECT_EQ(thk_message(later.error()), "Query: DPI-1010: not connected");
  EXPECT_EQ(rig.fake->count("query"), 0u);
}

TEST(OracleThickFrame, process_exit_breaks_running_calls) {
  ThickRig rig;
  rig.fake->rules.push_back(thk_blocking_update());
  BackgroundIo bg;
  auto running = bg.start(rig.driver->execute_with_limit("UPDATE T SET A = 1", 10, LimitMode::ReadToEnd));
  ASSERT_TRUE(rig.fake->wait_blocked(1));
  // Breaks every running thick call, after which the driver reports that it is not connected.
  break_running_thick_calls();
  EXPECT_FALSE(running.get());
  EXPECT_TRUE(rig.fake->saw("break"));
  EXPECT_FALSE(rig.fake->saw("commit"));
  auto later = bg.start(rig.driver->test_connection()).get();
  ASSERT_FALSE(later);
  EXPECT_EQ(thk_message(later.error()), "Query: DPI-1010: not connected");
}

TEST(OracleThickCatalog, bulk_loads_keep_order_and_never_overlap_calls) {
  ThickRig rig;
  // The third field narrows this rule to the T_BAD table, and it is pushed ahead of the general
  // rule.
  FakeRule failing{std::string(kOracleColumnWithKeySql), false, "T_BAD", StatementKind::Select};
  failing.error = ora_error(942, "ORA-00942: table or view does not exist");
  rig.fake->rules.push_back(failing);
  rig.fake->rules.push_back({std::string(kOracleColumnWithKeySql), false, "", StatementKind::Select,
                             {col("COLUMN_NAME", "VARCHAR2(128)"), col("DATA_TYPE", "VARCHAR2(128)"),
                              col("NULLABLE", "VARCHAR2(1)"), col("DATA_DEFAULT", "LONG"), col("IS_PK", "NUMBER")},
                             {{txt("ID"), txt("NUMBER"), txt("N"), nul(), txt("1")},
                              {txt("NAME"), txt("VARCHAR2"), txt("Y"), txt(" 'x' "), txt("0")}}});
  std::vector<std::string> tables;
  for (int i = 0; i < 50; ++i) tables.push_back("T" + std::to_string(i));
  BackgroundIo bg;
  // Fifty tables are read on the I/O thread; results come back in request order, and the fake
  // never sees two calls at once.
  auto r = bg.start(rig.driver->get_all_columns("HR", tables)).get();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 50u);
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ((*r)[i].first, tables[i]);
  // The default keeps its surrounding blanks, IS_PK 1 marks the key, and NULLABLE N clears the
  // nullable flag.
  EXPECT_EQ((*r)[3].second.at(1).default_value, " 'x' ");
  EXPECT_TRUE((*r)[3].second.at(0).is_primary_key);
  EXPECT_FALSE((*r)[3].second.at(0).nullable);
  EXPECT_EQ(rig.fake->max_overlap(), 1);
  // The column query binds owner and table twice.
  EXPECT_TRUE(rig.fake->saw("query " + std::string(kOracleColumnWithKeySql) + " [HR] [T7] [HR] [T7]"));

  tables[20] = "T_BAD";
  auto bad = bg.start(rig.driver->get_all_columns("HR", tables)).get();
  // One failing table fails the whole load with its catalogue error, and an empty table list gives
  // an empty result.
  ASSERT_FALSE(bad);
  EXPECT_EQ(thk_message(bad.error()), "Query: OCI Error: ORA-00942: table or view does not exist");
  EXPECT_EQ(rig.fake->max_overlap(), 1);
  EXPECT_TRUE(bg.start(rig.driver->get_all_columns("HR", {})).get()->empty());
}

TEST(OracleThickCatalog, views_ddl_and_schema_switch) {
  ThickRig rig;
  rig.fake->rules.push_back({std::string(kOracleViewTextSql), false, "V1", StatementKind::Select,
                             {col("TEXT", "LONG")}, {{txt("select 1 from dual")}}});
  rig.fake->rules.push_back({std::string(kOracleViewTextSql), false, "", StatementKind::Select, {col("TEXT", "LONG")}});
  rig.fake->rules.push_back({std::string(kOracleDdlSql), false, "", StatementKind::Select, {col("DDL", "CLOB")},
                             {{txt("\n  CREATE TABLE \"HR\".\"EMP\" (\"ID\" NUMBER);\n")}}});
  rig.fake->rules.push_back({"ALTER SESSION", true, "", StatementKind::Other});
  // Found view text gets a quoted CREATE VIEW header, and a view with no row gives nullopt rather
  // than an error.
  EXPECT_EQ(rig.run(rig.driver->get_view_definition("HR", "V1")).value(),
            std::optional<std::string>("CREATE VIEW \"HR\".\"V1\" AS\nselect 1 from dual"));
  EXPECT_EQ(rig.run(rig.driver->get_view_definition("HR", "NOPE")).value(), std::nullopt);
  // The DDL comes back trimmed of the blanks around it with its semicolon kept; its query binds
  // the table before the owner.
  EXPECT_EQ(rig.run(rig.driver->get_table_ddl("HR", "EMP")).value(), "CREATE TABLE \"HR\".\"EMP\" (\"ID\" NUMBER);");
  EXPECT_EQ(rig.fake->count("execute BEGIN DBMS_METADATA.SET_TRANSFORM_PARAM"), 5u);  // failures ignored
  EXPECT_TRUE(rig.fake->saw("query " + std::string(kOracleDdlSql) + " [EMP] [HR]"));
  EXPECT_TRUE(rig.run(rig.driver->use_schema("SALES")));
  // The schema name is quoted with its case kept, and switching schema does not commit.
  EXPECT_TRUE(rig.fake->saw("execute ALTER SESSION SET CURRENT_SCHEMA = \"SALES\""));
  EXPECT_TRUE(rig.run(rig.driver->use_schema("Sales")));
  EXPECT_TRUE(rig.fake->saw("execute ALTER SESSION SET CURRENT_SCHEMA = \"Sales\""));
  EXPECT_FALSE(rig.fake->saw("commit"));
  EXPECT_EQ(rig.driver->use_schema_statement("hr"), "ALTER SESSION SET CURRENT_SCHEMA = \"hr\"");
  // Putting the limit on a new line keeps it out of any trailing line comment in the text.
  EXPECT_EQ(rig.driver->apply_row_limit("SELECT 1 FROM DUAL", 100), "SELECT 1 FROM DUAL\nFETCH FIRST 100 ROWS ONLY");
  EXPECT_EQ(rig.driver->default_schema(), "HR");
  auto seed = rig.run(rig.driver->seed_from_sql("x"));
  ASSERT_FALSE(seed);
  EXPECT_EQ(seed.error(), AppError::not_supported("seed_from_sql on Oracle"));
  EXPECT_EQ(rig.driver->get_metadata().operators.size(), 13u);
}

FakeRule thk_emp_columns() {
  // Catalogue answer for EMP: ID is the key, and PIC is RAW, so filters on it render as HEXTORAW.
  return {std::string(kOracleColumnWithKeySql), false, "", StatementKind::Select,
          {col("COLUMN_NAME", "VARCHAR2(128)"), col("DATA_TYPE", "VARCHAR2(128)"), col("NULLABLE", "VARCHAR2(1)"),
           col("DATA_DEFAULT", "LONG"), col("IS_PK", "NUMBER")},
          {{txt("ID"), txt("NUMBER"), txt("N"), nul(), txt("1")},
           {txt("NAME"), txt("VARCHAR2"), txt("Y"), nul(), txt("0")},
           {txt("PIC"), txt("RAW"), txt("Y"), nul(), txt("0")}}};
}

TEST(OracleThickRows, pages_filter_sort_and_keep_name_case) {
  ThickRig rig;
  rig.fake->rules.push_back(thk_emp_columns());
  rig.fake->rules.push_back({"SELECT COUNT(*) FROM", true, "", StatementKind::Select, {col("C", "NUMBER")}, {{txt("7")}}});
  rig.fake->rules.push_back({"SELECT * FROM", true, "", StatementKind::Select,
                             {col("ID", "NUMBER(10)"), col("NAME", "VARCHAR2(20)"), col("PIC", "RAW(2)")},
                             {{txt("1"), txt("a"), OracleCell::bytes({0xab, 0x01})}}});
  TablePageQuery page;
  page.page = 3;
  page.page_size = 50;
  // Column types from the catalogue give the filter kinds: the strings 2 and 1 become numbers for
  // the NUMBER column ID, and 0xAB01 becomes HEXTORAW for the RAW column.
  page.filters = {{"ID", FilterOperator::In, thk_json("[1, \"2\"]")},
                  {"ID", FilterOperator::Between, thk_json("[\"1\", 9]")},
                  {"PIC", FilterOperator::Eq, thk_json("\"0xAB01\"")}};
  auto r = rig.run(rig.driver->select_rows("HR", "EMP", page));
  ASSERT_TRUE(r) << r.error().message();
  // total_rows comes from the count query's 7, not from the single row returned.
  EXPECT_EQ(r->total_rows, 7u);
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->rows[0][2], CellValue::bytes({0xab, 0x01}));
  const std::string where = "WHERE \"ID\" IN (1, 2) AND \"ID\" BETWEEN 1 AND 9 AND \"PIC\" = HEXTORAW('AB01')";
  EXPECT_TRUE(rig.fake->saw("query SELECT COUNT(*) FROM \"HR\".\"EMP\" " + where));
  // Page 3 with a size of 50 gives OFFSET (3 - 1) * 50 = 100, and the key column ID orders the
  // page.
  EXPECT_TRUE(rig.fake->saw("query SELECT * FROM \"HR\".\"EMP\" " + where +
                            " ORDER BY \"ID\" ASC OFFSET 100 ROWS FETCH NEXT 50 ROWS ONLY"));

  // Sorted as asked; lower-case names stay as they are for page and count alike.
  TablePageQuery sorted;
  sorted.sort = {{"NAME", SortDirection::Desc}};
  ASSERT_TRUE(rig.run(rig.driver->select_rows("hr", "emp", sorted)));
  EXPECT_TRUE(rig.fake->saw("query SELECT COUNT(*) FROM \"hr\".\"emp\""));
  EXPECT_TRUE(rig.fake->saw("query SELECT * FROM \"hr\".\"emp\" ORDER BY \"NAME\" DESC OFFSET 0 ROWS FETCH NEXT 50 ROWS ONLY"));
  // count_rows runs the same count query and returns its value.
  EXPECT_EQ(rig.run(rig.driver->count_rows("hr", "emp", {})).value(), 7u);
}

TEST(OracleThickRows, pages_without_a_key_order_by_rowid) {
  ThickRig rig;
  rig.fake->rules.push_back({"SELECT COUNT(*) FROM", true, "", StatementKind::Select, {col("C", "NUMBER")}, {{txt("0")}}});
  // Fails the ROWID-ordered page of V with ORA-01445, the error a join view raises for ROWID.
  FakeRule view_page{"SELECT * FROM \"HR\".\"V\" ORDER BY ROWID", true, "", StatementKind::Select};
  view_page.error = ora_error(1445, "ORA-01445: cannot select ROWID from a join view");
  rig.fake->rules.push_back(view_page);
  rig.fake->rules.push_back({"SELECT * FROM", true, "", StatementKind::Select, {col("A", "NUMBER")}});
  // No catalogue rule matches, so T has no key and its page is ordered by ROWID.
  ASSERT_TRUE(rig.run(rig.driver->select_rows("HR", "T", TablePageQuery{})));
  EXPECT_TRUE(rig.fake->saw("query SELECT * FROM \"HR\".\"T\" ORDER BY ROWID OFFSET 0 ROWS FETCH NEXT 50 ROWS ONLY"));
  // For V the ROWID page fails and the unordered form runs instead, so the view still pages.
  auto v = rig.run(rig.driver->select_rows("HR", "V", TablePageQuery{}));
  ASSERT_TRUE(v);
  EXPECT_TRUE(rig.fake->saw("query SELECT * FROM \"HR\".\"V\" OFFSET 0 ROWS FETCH NEXT 50 ROWS ONLY"));
}

TEST(OracleThickRows, edits_commit_and_report_the_row_count) {
  ThickRig rig;
  rig.fake->rules.push_back({"UPDATE", true, "", StatementKind::Update, {}, {}, 0});
  rig.fake->rules.push_back({"DELETE", true, "", StatementKind::Delete, {}, {}, 1});
  rig.fake->rules.push_back({"INSERT", true, "", StatementKind::Insert, {}, {}, 1});
  rig.fake->rules.push_back({"CREATE TABLE", true, "", StatementKind::Other});
  const PrimaryKeyValue key{PrimaryKeyValue::Composite{{"ID", CellValue::integer(5)}, {"CODE", CellValue::null()}}};
  const RowValues changes{{"NAME", JsonValue::string("O'Brien")}, {"N", JsonValue::null()}};
  // Text is quoted with its quotes doubled, JSON null becomes NULL, and the null key column uses
  // IS NULL. The fake's row count of 0 is returned unchanged.
  EXPECT_EQ(rig.run(rig.driver->update_row("HR", "EMP", key, changes)).value(), 0u);
  EXPECT_TRUE(rig.fake->saw(
      "execute UPDATE \"HR\".\"EMP\" SET \"NAME\" = 'O''Brien', \"N\" = NULL WHERE \"ID\" = 5 AND \"CODE\" IS NULL"));
  EXPECT_EQ(rig.run(rig.driver->delete_row("HR", "EMP", key)).value(), 1u);
  EXPECT_TRUE(rig.run(rig.driver->insert_row("HR", "EMP", RowValues{{"A", thk_json("true")}, {"B", thk_json("[1]")}})));
  // JSON true becomes 1 and an array becomes NULL, as in the literal rules; update, delete and
  // insert each commit.
  EXPECT_TRUE(rig.fake->saw("execute INSERT INTO \"HR\".\"EMP\" (\"A\", \"B\") VALUES (1, NULL)"));
  EXPECT_EQ(rig.fake->count("commit"), 3u);

  auto single = rig.run(rig.driver->delete_row("HR", "EMP", PrimaryKeyValue{PrimaryKeyValue::Single{CellValue::integer(1)}}));
  ASSERT_FALSE(single);
  // A single-value key is refused before any DELETE reaches the client.
  EXPECT_EQ(rig.fake->count("execute DELETE"), 1u);

  std::vector<Column> cols{{"ID", "NUMBER(10)", false, std::nullopt, true}, {"NAME", "VARCHAR2(20)", true, std::nullopt, false}};
  EXPECT_TRUE(rig.run(rig.driver->create_table("Hr", "new_t", cols)));
  // The table name is upper-cased to NEW_T, while the schema keeps the case it was given.
  EXPECT_TRUE(rig.fake->saw("execute CREATE TABLE \"Hr\".\"NEW_T\" (\"ID\" NUMBER(10) PRIMARY KEY, \"NAME\" VARCHAR2(20))"));
  auto refused = rig.run(rig.driver->create_table("HR", "x", {{"A", "INT); DROP TABLE Y; --", true, std::nullopt, false}}));
  ASSERT_FALSE(refused);
  // The unsafe type is refused before anything is sent.
  EXPECT_EQ(thk_message(refused.error()), "Query: Unsupported column type: INT); DROP TABLE Y; --");
  EXPECT_EQ(rig.fake->count("commit"), 3u);  // DDL commits on its own
}

TEST(OracleThickValues, cells_by_column_type) {
  struct Case {
    const char* type;
    OracleCell cell;
    CellValue want;
  } cases[] = {
      {"NUMBER", txt("42"), CellValue::integer(42)},
      {"NUMBER(10,2)", txt("12.5"), CellValue::real(12.5)},
      {"NUMBER", txt("-.5"), CellValue::real(-0.5)},
      {"NUMBER(38)", txt("12345678901234567890123"), CellValue::text("12345678901234567890123")},
      {"NUMBER", txt("123456789012345.6"), CellValue::text("123456789012345.6")},
      {"NUMBER", txt("100000000000000000000"), CellValue::real(1e20)},
      {"NUMBER", nul(), CellValue::null()},
      {"FLOAT(126)", txt("1.5"), CellValue::text("1.5")},
      {"BINARY_FLOAT", txt("1.5"), CellValue::real(1.5)},
      {"BINARY_DOUBLE", txt("x"), CellValue::null()},
      {"RAW(4)", OracleCell::bytes({1, 2, 3, 4}), CellValue::bytes({1, 2, 3, 4})},
      {"BLOB", nul(), CellValue::null()},
      {"DATE", txt("2024-01-02 03:04:05"), CellValue::text("2024-01-02 03:04:05")},
      {"TIMESTAMP WITH TIME ZONE", txt("0005-01-01 00:00:00.000000 -00:30"),
       CellValue::text("0005-01-01 00:00:00.000000 -00:30")},
      {"VARCHAR2(20)", txt(""), CellValue::text("")},
  };
  // NUMBER text becomes an integer or a real, but the 23-digit integer and the 16-digit decimal
  // stay text, while 1e20, with one significant digit, converts. FLOAT(126) stays text,
  // BINARY_FLOAT reads as a real, and unreadable BINARY_DOUBLE text gives null. Dates, timestamps
  // and empty strings pass through as text.
  for (const auto& c : cases) EXPECT_EQ(thick_cell_value(col("C", c.type), c.cell), c.want) << c.type;
  auto cols = thick_column_descriptions({col("A", "VARCHAR2(5)")});
  // Columns described from a query result default to nullable, with no default value and no key.
  EXPECT_EQ(cols, (std::vector<Column>{{"A", "VARCHAR2(5)", true, std::nullopt, false}}));
}

}  // namespace
