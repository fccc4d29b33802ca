/*
 * Checks the MySQL driver against a live server that environment variables describe, and skips
 * every test when none is configured. The fixture owns one TestContext and makes one shared driver
 * lazily. Each helper runs a single coroutine to its end through run() and then either unwraps the
 * Result or hands it back. TearDown closes the shared driver only if some test created it. Tests
 * that change global server state, such as sql_mode or the locale, undo it with a scope guard.
 * Tables are dropped and recreated at the start of each test, so a rerun after a failure starts
 * clean.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumvex/core/async/test_context.hpp"
#include "driver.hpp"
#include "lumvex/core/driver_support/test_own_thread.hpp"
#include "lumvex/core/driver_support/test_byte_limit.hpp"
#include "lumvex/core/json/reader.hpp"
#include "mysql_test_env.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace lumvex::mysql {
namespace {

using testing::cell_text;
using testing::MysqlEnv;
using testing::run;

// Parses JSON text written literally in the tests. The text must parse, because the result is
// dereferenced with no check.
JsonValue json(std::string_view text) { return *parse_json(text); }

// Finds a loopback port with nothing listening on it. Port 0 lets the system pick a free port, the
// port number is read back, and the acceptor is destroyed on return. A later connect to that port
// is then refused.
std::uint16_t closed_port() {
  lumvex::TestContext io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();  // closed again when `a` goes
}

// State shared by tick and the test that spawns it. count is the number of completed 10 ms waits;
// setting done ends the loop after its current wait.
struct Ticks {
  int count = 0;
  bool done = false;
};

// Counts 10 ms ticks until told to stop; shared state, since it may outlive the caller.
Task<void> tick(std::shared_ptr<Ticks> t) {
  // The timer runs on the coroutine's own executor, which is the io_ the code under test runs on.
  // If a connect blocked that thread, no tick could complete and count would stay low.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!t->done) {
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
    ++t->count;
  }
}

// Waits d, then cancels through h. h is held by reference, so the caller must keep the handle
// alive until this coroutine has finished.
Task<void> cancel_after(CancelHandle& h, std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
  co_await h.cancel();
}

// Flattens a result row by row into its cell_text strings. For example, rows (1, 'a') and (2,
// NULL) give {"1", "\"a\"", "2", "null"}: text cells come out quoted and NULL as the word null.
std::vector<std::string> texts(const QueryResult& q) {
  std::vector<std::string> out;
  for (const auto& row : q.rows)
    for (const auto& c : row) out.push_back(cell_text(c));
  return out;
}

// Fixture shared by every test. io_ is the one context that all run() calls drive, and driver_
// stays null until driver() is first called.
class MysqlDriverTest : public ::testing::Test {
 public:
  void SetUp() override {
    // A missing environment skips the test from SetUp, so the body never runs and no connection is
    // attempted.
    auto e = MysqlEnv::from_environment();
    if (!e) GTEST_SKIP() << "LUMVEX_TEST_MYSQL_* not set: run `scripts/services-mariadb start` and source its mariadb.env";
    env_ = *e;
  }
  void TearDown() override {
    // A test that never calls driver() opens no shared connection, so there is nothing to close.
    if (driver_) {
      run(io_, [&]() -> Task<void> { co_await driver_->close(); });
    }
  }

  // The shared driver of a test, connected to the test database.
  DatabaseDriver& driver() {
    // The first call connects with the environment's request; later calls return the same driver.
    // A failure is thrown instead of returned, so a test can call driver() directly without
    // checking a Result.
    if (!driver_) {
      run(io_, [&]() -> Task<void> {
        MysqlDriverFactory f;
        auto r = co_await f.create_driver(env_.request());
        if (!r) throw std::runtime_error(r.error().message());
        driver_ = *r;
      });
    }
    return *driver_;
  }

  // Makes a throwaway driver from req and returns the factory's Result unchanged. On success the
  // driver is closed at once, because connection tests only look at whether connecting worked.
  Result<DriverPtr> connect(const ConnectRequest& req) {
    std::optional<Result<DriverPtr>> out;
    run(io_, [&]() -> Task<void> {
      MysqlDriverFactory f;
      out = co_await f.create_driver(req);
    });
    // out is set inside the coroutine, and this line relies on run() having driven that coroutine
    // to its end.
    if (*out) {
      auto d = **out;
      run(io_, [&]() -> Task<void> { co_await d->close(); });
    }
    return std::move(*out);
  }

  // Runs sql on the shared driver with a 10000-row cap in MayStop mode. It throws with the SQL
  // text prefixed on any error, so setup statements fail loudly instead of being ignored.
  StatementResult exec(std::string_view sql, std::uint32_t limit = 10000, LimitMode mode = LimitMode::MayStop) {
    std::optional<Result<StatementResult>> r;
    run(io_, [&]() -> Task<void> { r = co_await driver().execute_with_limit(sql, limit, mode); });
    if (!*r) throw std::runtime_error(std::string(sql) + ": " + r->error().message());
    return std::move(**r);
  }

  // Takes a pinned connection from the shared driver and throws if none can be had. Callers own
  // the pin and release it by destroying it.
  std::unique_ptr<PinnedConnection> pin() {
    std::unique_ptr<PinnedConnection> out;
    run(io_, [&]() -> Task<void> {
      auto p = co_await driver().pin_connection();
      if (!p) throw std::runtime_error(p.error().message());
      out = std::move(*p);
    });
    return out;
  }

  // Defaults to ReadToEnd where exec defaults to MayStop. It returns the Result instead of
  // throwing, so a test can check an expected SQL error on the pin.
  Result<StatementResult> exec_on(PinnedConnection& p, std::string_view sql, std::uint32_t limit = 10000,
                                  LimitMode mode = LimitMode::ReadToEnd) {
    std::optional<Result<StatementResult>> r;
    run(io_, [&]() -> Task<void> { r = co_await p.execute_with_limit(sql, limit, mode); });
    return std::move(*r);
  }

  // Reads a page of a table in the test database through select_rows. The default TablePageQuery
  // applies no filter and no sort.
  Result<QueryResult> page_of(const std::string& table, TablePageQuery q = {}) {
    std::optional<Result<QueryResult>> r;
    run(io_, [&]() -> Task<void> { r = co_await driver().select_rows(env_.database, table, q); });
    return std::move(*r);
  }

  // Every run() call in the fixture drives this context, and so does every coroutine the tests
  // spawn.
  lumvex::TestContext io_;
  MysqlEnv env_;
  DriverPtr driver_;
};

TEST_F(MysqlDriverTest, connect_failures_are_classified_per_host) {
  auto wrong_password = env_.request();
  // A wrong password is expected to come back as InvalidCredentials, not as a generic connection
  // error.
  wrong_password.password = SecretString("not-the-password");
  auto r1 = connect(wrong_password);
  ASSERT_FALSE(r1);
  EXPECT_TRUE(r1.error().is<errors::InvalidCredentials>()) << r1.error().debug_string();

  auto missing_db = env_.request();
  // An unknown database is reported as DatabaseNotFound, carrying the name that was asked for.
  missing_db.database = "no_such_db";
  auto r2 = connect(missing_db);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), AppError(errors::DatabaseNotFound{"no_such_db"}));

  // Connecting to a port with no listener gives HostUnreachable, carrying the host and that port.
  const auto p1 = closed_port();
  auto closed = env_.request();
  closed.port = p1;
  auto r3 = connect(closed);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error(), AppError(errors::HostUnreachable{"127.0.0.1", p1}));

  auto two_closed = env_.request();
  two_closed.hosts = std::vector<HostEntry>{{"127.0.0.1", p1}, {"127.0.0.1", p1}};
  auto r4 = connect(two_closed);
  ASSERT_FALSE(r4);
  const std::string one = fmt::format("127.0.0.1:{}: Cannot reach 127.0.0.1:{} — connection refused or network unreachable", p1, p1);
  EXPECT_EQ(r4.error().message(),
            fmt::format("Connection failed: Could not connect to any host in cluster (2 attempted): {}; {}", one, one));

  auto second_up = env_.request();
  // The first host refuses, the second is the live server, so the connect falls through to the
  // second host and succeeds.
  second_up.hosts = std::vector<HostEntry>{{"127.0.0.1", p1}, {env_.host, env_.port}};
  auto r5 = connect(second_up);
  EXPECT_TRUE(r5) << r5.error().message();
}

TEST_F(MysqlDriverTest, connect_timeout_against_a_silent_listener_does_not_block_the_thread) {
  // Accepts at the TCP level and never sends the server greeting.
  asio::ip::tcp::acceptor silent(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The kernel completes the TCP handshake into the listen backlog without accept ever being
  // called, so the client connects and then waits for a greeting that never comes.
  const auto port = silent.local_endpoint().port();
  auto req = env_.request();
  req.port = port;
  // The 1 given here comes back as the last field of the ConnectTimeout error expected below.
  req.advanced_options = AdvancedOptions{MysqlAdvancedOptions{std::nullopt, 1}};
  auto ticks = std::make_shared<Ticks>();
  std::optional<Result<DriverPtr>> out;
  auto started = std::chrono::steady_clock::now();
  run(io_, [&]() -> Task<void> {
    // tick is spawned on the same io_ before the connect starts. It can only advance if the
    // connect gives the thread back while it waits.
    asio::co_spawn(io_, tick(ticks), asio::detached);
    MysqlDriverFactory f;
    out = co_await f.create_driver(req);
    // Setting done stops the tick loop after its next wait. Because Ticks is held by shared_ptr, a
    // wait still pending when the test returns does not touch freed memory.
    ticks->done = true;
  });
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error(), AppError(errors::ConnectTimeout{"127.0.0.1", port, 1}));
  // Under 3 s shows the timeout ended the connect. More than 40 ticks means at least 400 ms of 10
  // ms waits completed while the connect was pending.
  EXPECT_LT(took, 3s);
  EXPECT_GT(ticks->count, 40);  // the timer kept firing while the connect waited
}

TEST_F(MysqlDriverTest, row_limit_stops_reading_and_marks_truncation) {
  // A recursive CTE that yields exactly five rows, 1 through 5, so limits can be tested on either
  // side of the real row count.
  const std::string five = "WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t WHERE n < 5) SELECT n FROM t";
  // A limit equal to the row count is not a truncation: 5 rows, truncated false, total_rows 5.
  auto all = exec(five, 5);
  ASSERT_TRUE(all.is_rows());
  EXPECT_EQ(all.rows()->rows.size(), 5u);
  EXPECT_FALSE(all.rows()->truncated);
  EXPECT_EQ(all.rows()->total_rows, 5u);
  ASSERT_EQ(all.rows()->columns.size(), 1u);
  EXPECT_EQ(all.rows()->columns[0].name, "n");

  // A limit one below the count keeps 4 rows and marks the result truncated.
  auto four = exec(five, 4);
  EXPECT_EQ(four.rows()->rows.size(), 4u);
  EXPECT_TRUE(four.rows()->truncated);

  // A limit of 0 reads nothing at all, not even column metadata, yet still counts as truncated
  // because rows existed.
  auto zero = exec(five, 0);
  EXPECT_TRUE(zero.rows()->rows.empty());
  EXPECT_TRUE(zero.rows()->columns.empty());
  EXPECT_EQ(zero.rows()->total_rows, 0u);
  EXPECT_TRUE(zero.rows()->truncated);

  // A SELECT that matches no rows answers with rows and no columns.
  auto none = exec("SELECT 1 AS x FROM DUAL WHERE 1 = 0");
  ASSERT_TRUE(none.is_rows());
  EXPECT_TRUE(none.rows()->columns.empty());

  // The result decides: a statement behind a comment or in parentheses keeps its rows.
  for (const char* sql : {"/* note */ SELECT 2 AS x", "(SELECT 2 AS x)"}) {
    // Both forms are expected to answer as rows, so the driver cannot decide by whether the text
    // starts with SELECT.
    auto r = exec(sql);
    ASSERT_TRUE(r.is_rows()) << sql;
    EXPECT_EQ(texts(*r.rows()), std::vector<std::string>{"2"}) << sql;
  }

  // execute takes no limit here. The cross join yields 20 × 1000 = 20000 rows and only 10000 come
  // back, marked truncated.
  std::optional<Result<StatementResult>> big;
  run(io_, [&]() -> Task<void> {
    big = co_await driver().execute(
        "SELECT a.seq * 1000 + b.seq AS n FROM seq_0_to_19 a, seq_0_to_999 b");
  });
  ASSERT_TRUE(*big);
  EXPECT_EQ((*big)->rows()->rows.size(), 10000u);
  EXPECT_TRUE((*big)->rows()->truncated);

  // An INSERT answers with an affected count instead of rows: three VALUES tuples give
  // affected_rows 3.
  exec("DROP TABLE IF EXISTS affected_t");
  exec("CREATE TABLE affected_t (a INT)");
  auto ins = exec("INSERT INTO affected_t VALUES (1), (2), (3)");
  ASSERT_FALSE(ins.is_rows());
  EXPECT_EQ(ins.affected()->affected_rows, 3u);
  // The pool still serves after a result was left unread.
  EXPECT_EQ(texts(*exec("SELECT COUNT(*) FROM affected_t").rows()), std::vector<std::string>{"3"});

  // A missing table is reported as a Query error, and its message carries the server error number
  // 1146.
  std::optional<Result<StatementResult>> bad;
  run(io_, [&]() -> Task<void> { bad = co_await driver().execute("SELECT * FROM no_such_table"); });
  ASSERT_FALSE(*bad);
  EXPECT_TRUE(bad->error().is<errors::Query>());
  EXPECT_NE(bad->error().message().find("1146"), std::string::npos) << bad->error().message();
}

// Checks how each column type of a single row turns into a cell and which data_type name each
// column reports.
TEST_F(MysqlDriverTest, converts_every_column_type) {
  exec("DROP TABLE IF EXISTS types_t");
  exec(
      "CREATE TABLE types_t (b TINYINT(1), ti TINYINT, iu INT UNSIGNED, bu BIGINT UNSIGNED, f FLOAT, d DOUBLE, "
      "dec2 DECIMAL(5,2), dt DATE, tm TIME(6), ntm TIME, dtm DATETIME(6), yr YEAR, bits BIT(16), vb VARBINARY(8), "
      "bn BINARY(3), bl BLOB, vc VARCHAR(10), en ENUM('x','y'), st SET('p','q'), js JSON, nl INT)");
  exec(
      "INSERT INTO types_t VALUES (-1, -128, 4294967295, 18446744073709551615, 0.1, 0.5, 12.5, '2024-03-09', "
      "'13:45:00.000123', '-01:30:00', '2024-03-09 14:05:07.123456', 2024, 258, 'abc', 'a', x'FF00', 'héllo', 'y', "
      "'p,q', '{\"b\": 1}', NULL)");
  auto r = exec("SELECT * FROM types_t");
  ASSERT_TRUE(r.is_rows());
  // Worked values from the row above. -1 in TINYINT(1) reads as "255". The BIGINT UNSIGNED maximum
  // comes back as a quoted string. FLOAT 0.1 is its single-precision value widened to double.
  // DECIMAL keeps its scale as "12.50". TIME '-01:30:00' drops the leading zero. DATETIME(6) is
  // cut to milliseconds. BIT(16) 258 is "0x0102". BINARY(3) 'a' is zero-padded to "0x610000". JSON
  // comes back as text.
  const std::vector<std::string> expected = {
      "255", "-128", "4294967295", "\"18446744073709551615\"", "f:0.10000000149011612", "f:0.5", "\"12.50\"",
      "\"2024-03-09\"", "\"13:45:00.000123\"", "\"-1:30:00\"", "\"2024-03-09 14:05:07.123\"", "2024", "\"0x0102\"",
      "\"abc\"", "\"0x610000\"", "\"0xFF00\"", "\"héllo\"", "\"y\"", "\"p,q\"", R"("{"b": 1}")", "null"};
  EXPECT_EQ(texts(*r.rows()), expected);
  std::vector<std::string> types;
  for (const auto& c : r.rows()->columns) types.push_back(c.data_type);
  // TINYINT(1) is reported as BOOLEAN, SET as CHAR and JSON as TEXT. DECIMAL and TIME drop their
  // precision and fractional digits.
  EXPECT_EQ(types, (std::vector<std::string>{"BOOLEAN", "TINYINT", "INT UNSIGNED", "BIGINT UNSIGNED", "FLOAT", "DOUBLE",
                                             "DECIMAL", "DATE", "TIME", "TIME", "DATETIME", "YEAR", "BIT", "VARBINARY",
                                             "BINARY", "BLOB", "VARCHAR", "ENUM", "CHAR", "TEXT", "INT"}));
}

TEST_F(MysqlDriverTest, pinned_statement_is_cancelled_and_the_connection_survives) {
  std::unique_ptr<PinnedConnection> pin;
  run(io_, [&]() -> Task<void> {
    auto p = co_await driver().pin_connection();
    if (!p) throw std::runtime_error(p.error().message());
    pin = std::move(*p);
  });
  // The handle is taken before the statement starts and stays alive past it, which cancel_after
  // needs because it holds the handle by reference.
  auto handle = pin->cancel_handle();
  std::optional<Result<StatementResult>> slept;
  auto started = std::chrono::steady_clock::now();
  run(io_, [&]() -> Task<void> {
    // The cancel fires after 300 ms while SLEEP(30) is still running, on the same io_ as the
    // statement.
    asio::co_spawn(io_, cancel_after(*handle, 300ms), asio::detached);
    slept = co_await pin->execute_with_limit("SELECT SLEEP(30)", 10, LimitMode::MayStop);
  });
  // Finishing well under 30 s shows that the cancel ended the statement.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The server ends the sleep with "Query execution was interrupted" (1317).
  if (!*slept) {
    EXPECT_NE(slept->error().message().find("1317"), std::string::npos) << slept->error().message();
  }
  // Cancelling a statement leaves the pin usable, and the follow-up statements below run on the
  // same pin.
  EXPECT_TRUE(pin->is_usable());

  std::optional<Result<StatementResult>> again, bad;
  run(io_, [&]() -> Task<void> {
    again = co_await pin->execute_with_limit("SELECT 1", 1, LimitMode::MayStop);
    bad = co_await pin->execute_with_limit("SELECT * FROM no_such_table", 1, LimitMode::MayStop);
  });
  ASSERT_TRUE(*again);
  EXPECT_EQ(texts(*(*again)->rows()), std::vector<std::string>{"1"});
  ASSERT_FALSE(*bad);
  EXPECT_TRUE(bad->error().is<errors::Query>());
  EXPECT_TRUE(pin->is_usable()) << "an SQL error leaves the pin usable";

  // A long result stopped at the limit: the statement is stopped, the session lives on.
  std::optional<Result<StatementResult>> set_var, limited, var;
  started = std::chrono::steady_clock::now();
  run(io_, [&]() -> Task<void> {
    // The session variable set here is read back after the cut-off result. Getting 5 proves the
    // pin kept the same server session and was not silently replaced.
    set_var = co_await pin->execute_with_limit("SET @kept = 5", 1, LimitMode::MayStop);
    limited = co_await pin->execute_with_limit(
        "SELECT a.seq, REPEAT('x', 200) FROM seq_1_to_100000 a, seq_1_to_1000 b", 10, LimitMode::MayStop);
    var = co_await pin->execute_with_limit("SELECT @kept", 1, LimitMode::MayStop);
  });
  // The cross join would produce 100 million rows, so finishing under 5 s shows the read stopped
  // at the 10-row limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_TRUE(*limited) << limited->error().message();
  EXPECT_EQ((*limited)->rows()->rows.size(), 10u);
  EXPECT_TRUE((*limited)->rows()->truncated);
  ASSERT_TRUE(*var) << var->error().message();
  EXPECT_EQ(texts(*(*var)->rows()), std::vector<std::string>{"5"});
  EXPECT_TRUE(pin->is_usable());

  // The server ends the pinned connection: the pin reports it and is no longer usable.
  auto id_result = [&] {
    // Reads the pinned connection's server id, so the shared pool can kill that exact connection.
    std::optional<Result<StatementResult>> r;
    run(io_, [&]() -> Task<void> { r = co_await pin->execute_with_limit("SELECT CONNECTION_ID()", 1, LimitMode::MayStop); });
    return cell_text((*r)->rows()->rows[0][0]);
  }();
  exec("KILL CONNECTION " + id_result);
  std::optional<Result<StatementResult>> lost;
  // The first statement after the kill fails as a Query error, and from then on the pin reports
  // itself unusable.
  run(io_, [&]() -> Task<void> { lost = co_await pin->execute_with_limit("SELECT 1", 1, LimitMode::MayStop); });
  ASSERT_FALSE(*lost);
  EXPECT_TRUE(lost->error().is<errors::Query>());
  EXPECT_FALSE(pin->is_usable());

  // Cancelling a statement of a connection that has ended reports nothing.
  run(io_, [&]() -> Task<void> { co_await handle->cancel(); });
  // Dropping the dead pin must not hurt the pool: a pooled statement still answers.
  pin.reset();
  EXPECT_EQ(texts(*exec("SELECT 7").rows()), std::vector<std::string>{"7"});
}

TEST_F(MysqlDriverTest, a_given_up_connection_is_never_handed_out_again) {
  // Pins a connection into the caller's pin and returns its server id. The pin is left held, so
  // the caller decides when it goes back.
  auto pin_id = [&](std::unique_ptr<PinnedConnection>& pin) {
    std::optional<Result<StatementResult>> r;
    run(io_, [&]() -> Task<void> {
      auto p = co_await driver().pin_connection();
      if (!p) throw std::runtime_error(p.error().message());
      pin = std::move(*p);
      r = co_await pin->execute_with_limit("SELECT CONNECTION_ID()", 1, LimitMode::MayStop);
    });
    return cell_text((*r)->rows()->rows[0][0]);
  };
  std::unique_ptr<PinnedConnection> pin;
  const auto first = pin_id(pin);
  pin.reset();
  // After a clean release, the next pin gets the same server connection back from the pool.
  EXPECT_EQ(pin_id(pin), first) << "a clean pin goes back to the pool";
  // mark_broken makes the pin unusable, and once it is released the pool hands out a different
  // connection.
  pin->mark_broken();
  EXPECT_FALSE(pin->is_usable());
  pin.reset();
  EXPECT_NE(pin_id(pin), first) << "a broken pin's connection is closed, not reused";
  pin.reset();

  // A pooled statement abandoned by its caller mid-run: the connection is dropped, and
  // the next statement does not wait behind the abandoned one.
  std::optional<std::size_t> winner;
  // operator|| races the statement against a 200 ms timer. When the timer wins, with index 1, the
  // statement coroutine is abandoned while SLEEP(5) is still running.
  run(io_, [&]() -> Task<void> {
    asio::steady_timer t(io_, 200ms);
    auto statement = driver().execute("SELECT SLEEP(5)");
    auto r = co_await (std::move(statement) || t.async_wait(asio::use_awaitable));
    winner = r.index();
  });
  EXPECT_EQ(winner, 1u);
  // Finishing under 2 s shows that SELECT 3 did not wait out the abandoned 5-second sleep.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(texts(*exec("SELECT 3").rows()), std::vector<std::string>{"3"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  // close is bounded even while the session still holds a pin.
  pin_id(pin);
  // A pin is still held while the driver closes. The close must finish within kCloseBound plus
  // slack, and the pin is released only afterwards.
  started = std::chrono::steady_clock::now();
  run(io_, [&]() -> Task<void> { co_await driver().close(); });
  EXPECT_LT(std::chrono::steady_clock::now() - started, MysqlDriver::kCloseBound + 2s);
  pin.reset();
}

// Kills connection id from killer's own connection after d. killer must outlive the wait, and the
// result of the KILL is not checked.
Task<void> kill_after(PinnedConnection& killer, std::string id, std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
  std::string sql = "KILL CONNECTION " + id;
  co_await killer.execute_with_limit(sql, 1, LimitMode::MayStop);
}

TEST_F(MysqlDriverTest, a_read_whose_connection_dies_runs_once_more_and_a_write_does_not) {
  // retry_t starts empty, so the count at the end shows whether the write ever committed.
  exec("DROP TABLE IF EXISTS retry_t");
  exec("CREATE TABLE retry_t (a INT)");
  std::unique_ptr<PinnedConnection> killer;
  // The killer is pinned first, so it is never the pooled connection that the statement under test
  // runs on.
  run(io_, [&]() -> Task<void> {
    auto p = co_await driver().pin_connection();
    if (!p) throw std::runtime_error(p.error().message());
    killer = std::move(*p);
  });
  auto attempt = [&](const std::string& sql) {
    // The pool's one idle connection runs the statement; it is killed part way.
    auto id = cell_text(exec("SELECT CONNECTION_ID()").rows()->rows[0][0]);
    std::optional<Result<StatementResult>> r;
    run(io_, [&]() -> Task<void> {
      asio::co_spawn(io_, kill_after(*killer, id, 300ms), asio::detached);
      r = co_await driver().execute(sql);
    });
    return std::move(*r);
  };
  // A plain read runs again on a new connection; a call of a function (it may act on
  // the server) and a write are never sent twice.
  // Long enough (about a second) that the kill at 300 ms always lands while it runs.
  const std::string slow_read = "SELECT a.seq AS n FROM seq_1_to_5000 a, seq_1_to_5000 b WHERE a.seq + b.seq = 0";
  // The cross join checks 25 million pairs against a filter that is never true, so it returns no
  // rows but keeps the server busy.
  auto started = std::chrono::steady_clock::now();
  auto read = attempt(slow_read);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->is_rows());
  // Success combined with an elapsed time past 300 ms means the first run was killed and a second
  // run answered.
  EXPECT_GT(std::chrono::steady_clock::now() - started, 300ms) << "the kill must hit the first run";
  // A function call and an INSERT are not rerun after the kill, so each fails as a Query error.
  for (const char* once : {"SELECT SLEEP(1) AS s", "INSERT INTO retry_t SELECT SLEEP(1)"}) {
    auto r = attempt(once);
    ASSERT_FALSE(r) << once;
    EXPECT_TRUE(r.error().is<errors::Query>()) << once;
  }
  // A count of 0 shows the killed INSERT committed nothing and was never sent again.
  EXPECT_EQ(texts(*exec("SELECT COUNT(*) FROM retry_t").rows()), std::vector<std::string>{"0"});
}

TEST_F(MysqlDriverTest, use_schema_applies_to_later_pooled_statements) {
  // A doubled backtick inside backticks stands for one backtick, so the schema's real name is
  // lumvex_b`q.
  exec("DROP DATABASE IF EXISTS `lumvex_b``q`");
  exec("CREATE DATABASE `lumvex_b``q`");
  std::optional<VoidResult> ok, missing;
  run(io_, [&]() -> Task<void> {
    // The raw name is passed with its single backtick, and the driver must quote it itself.
    ok = co_await driver().use_schema("lumvex_b`q");
    missing = co_await driver().use_schema("lumvex_missing_schema");
  });
  ASSERT_TRUE(*ok);
  ASSERT_FALSE(*missing);
  // Switching to a missing schema fails with this fixed prefix, followed by the server's own text.
  EXPECT_TRUE(missing->error().message().starts_with("Query failed: Failed to switch schema: ")) << missing->error().message();
  // The switch is recorded on the driver, and the missing-schema call that failed afterwards
  // leaves it unchanged.
  EXPECT_EQ(static_cast<MysqlDriver&>(driver()).selected_schema(), "lumvex_b`q");
  // Every pooled connection follows, not only the one that ran the switch.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(texts(*exec("SELECT DATABASE()").rows()), std::vector<std::string>{"\"lumvex_b`q\""});
  // Quoting wraps the name in backticks and doubles any backtick inside it, so a`b becomes `a``b`.
  EXPECT_EQ(driver().use_schema_statement("a`b"), "USE `a``b`");
  exec("DROP DATABASE `lumvex_b``q`");

  std::optional<VoidResult> seeded;
  // This driver does not support seeding, and that is reported as an error instead of being
  // ignored.
  run(io_, [&]() -> Task<void> { seeded = co_await driver().seed_from_sql("SELECT 1"); });
  ASSERT_FALSE(*seeded);
  EXPECT_EQ(seeded->error(), AppError::not_supported("seed_from_sql on Mysql"));
  // default_schema is still expected to be testdb even after the USE above.
  EXPECT_EQ(driver().default_schema(), "testdb");
}

TEST_F(MysqlDriverTest, after_close_operations_fail_with_connection) {
  // driver() is called before run so the driver exists and is connected before it gets closed.
  driver();
  std::optional<VoidResult> tested;
  std::optional<Result<StatementResult>> executed;
  run(io_, [&]() -> Task<void> {
    // Once the driver is closed, both test_connection and execute fail with a Connection error
    // instead of reconnecting.
    co_await driver().close();
    tested = co_await driver().test_connection();
    executed = co_await driver().execute("SELECT 1");
  });
  ASSERT_FALSE(*tested);
  EXPECT_TRUE(tested->error().is<errors::Connection>());
  ASSERT_FALSE(*executed);
  EXPECT_TRUE(executed->error().is<errors::Connection>());
}

TEST_F(MysqlDriverTest, catalogue_lists_tables_columns_keys_and_ddl) {
  const std::string db = env_.database;
  exec("DROP VIEW IF EXISTS cat_v");
  exec("DROP TABLE IF EXISTS cat_child");
  exec("DROP TABLE IF EXISTS cat_parent");
  exec("CREATE TABLE cat_parent (id INT PRIMARY KEY, code VARCHAR(10) NOT NULL DEFAULT 'x')");
  exec(
      "CREATE TABLE cat_child (id INT PRIMARY KEY, pid INT, a INT, b INT, note TEXT DEFAULT '', UNIQUE KEY uq_ab (a, b), "
      "CONSTRAINT fk_parent FOREIGN KEY (pid) REFERENCES cat_parent (id) ON DELETE SET NULL)");
  // The view lets the table listing show TableType::View next to the two tables.
  exec("CREATE VIEW cat_v AS SELECT id FROM cat_parent");

  std::optional<Result<std::vector<Table>>> tables;
  std::optional<Result<std::vector<Column>>> columns;
  std::optional<Result<std::vector<Constraint>>> constraints;
  std::optional<Result<std::vector<ForeignKey>>> fks;
  std::optional<Result<std::vector<Index>>> indexes;
  std::optional<Result<TableItems<Column>>> bulk_columns, no_tables;
  std::optional<Result<TableItems<Index>>> bulk_indexes;
  std::optional<Result<TableItems<ForeignKey>>> bulk_fks;
  std::optional<Result<std::string>> ddl, view_ddl, missing_ddl;
  std::optional<Result<std::optional<std::string>>> view_def, no_view;
  std::optional<Result<std::vector<std::string>>> schemas, databases;
  // The list repeats a name and adds an upper-case copy, to show how bulk lookups handle
  // duplicates and case.
  const std::vector<std::string> requested{"cat_child", "cat_parent", "cat_child", "CAT_CHILD"};
  const std::vector<std::string> none;
  run(io_, [&]() -> Task<void> {
    auto& d = driver();
    tables = co_await d.get_tables(db);
    columns = co_await d.get_columns(db, "cat_child");
    constraints = co_await d.get_constraints(db, "cat_child");
    fks = co_await d.get_foreign_keys(db, "cat_child");
    indexes = co_await d.get_indexes(db, "cat_child");
    bulk_columns = co_await d.get_all_columns(db, requested);
    bulk_indexes = co_await d.get_all_indexes(db, requested);
    bulk_fks = co_await d.get_all_foreign_keys(db, requested);
    no_tables = co_await d.get_all_columns(db, none);
    ddl = co_await d.get_table_ddl(db, "cat_child");
    view_ddl = co_await d.get_table_ddl(db, "cat_v");
    missing_ddl = co_await d.get_table_ddl(db, "cat_missing");
    view_def = co_await d.get_view_definition(db, "cat_v");
    no_view = co_await d.get_view_definition(db, "cat_missing");
    schemas = co_await d.get_schemas();
    databases = co_await d.get_databases();
  });

  ASSERT_TRUE(*tables);
  std::vector<std::pair<std::string, TableType>> listed;
  for (const auto& t : **tables)
    if (t.name.starts_with("cat_")) listed.emplace_back(t.name, t.table_type);
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, TableType>>{
                        {"cat_child", TableType::Table}, {"cat_parent", TableType::Table}, {"cat_v", TableType::View}}));

  ASSERT_TRUE(*columns);
  ASSERT_EQ((*columns)->size(), 5u);
  // The third field is false only for the NOT NULL column and the fifth is true only for the
  // primary key. The type text comes back as int(11).
  EXPECT_EQ((**columns)[0], (Column{"id", "int(11)", false, std::nullopt, true}));
  // A nullable column with no default reports its default as the text NULL. note's DEFAULT ''
  // comes back as '' with its quotes kept.
  EXPECT_EQ((**columns)[1], (Column{"pid", "int(11)", true, std::string("NULL"), false}));
  EXPECT_EQ((**columns)[4].default_value, "''");

  ASSERT_TRUE(*constraints);
  std::vector<std::pair<std::string, ConstraintType>> cons;
  for (const auto& c : **constraints) cons.emplace_back(c.name, c.constraint_type);
  // Sorted before comparing, so the test does not depend on the order the server lists constraints
  // in.
  std::sort(cons.begin(), cons.end());
  EXPECT_EQ(cons, (std::vector<std::pair<std::string, ConstraintType>>{{"PRIMARY", ConstraintType::PrimaryKey},
                                                                      {"fk_parent", ConstraintType::ForeignKey},
                                                                      {"uq_ab", ConstraintType::Unique}}));

  ASSERT_TRUE(*fks);
  ASSERT_EQ((*fks)->size(), 1u);
  // ON DELETE SET NULL gives SetNull. No ON UPDATE clause was given, and that action is reported
  // as Restrict. The referenced schema is the test database.
  EXPECT_EQ((**fks)[0], (ForeignKey{"fk_parent", "pid", "cat_parent", "id", db, ReferentialAction::SetNull,
                                    ReferentialAction::Restrict}));

  ASSERT_TRUE(*indexes);
  bool found_ab = false;
  for (const auto& ix : **indexes)
    if (ix.name == "uq_ab") {
      found_ab = true;
      EXPECT_EQ(ix.columns, (std::vector<std::string>{"a", "b"}));
      EXPECT_TRUE(ix.is_unique);
    }
  EXPECT_TRUE(found_ab);

  ASSERT_TRUE(*bulk_columns);
  // One entry per requested name, in request order. The repeated name gets an empty list, and the
  // upper-case name gets nothing because names match exactly.
  ASSERT_EQ((*bulk_columns)->size(), 4u);
  EXPECT_EQ((**bulk_columns)[0].first, "cat_child");
  EXPECT_EQ((**bulk_columns)[0].second, **columns);
  EXPECT_EQ((**bulk_columns)[1].second.size(), 2u);
  EXPECT_TRUE((**bulk_columns)[2].second.empty()) << "a repeated name gets its records once";
  EXPECT_TRUE((**bulk_columns)[3].second.empty()) << "names match exactly";
  ASSERT_TRUE(*bulk_indexes);
  EXPECT_EQ((**bulk_indexes)[0].second.size(), (*indexes)->size());
  ASSERT_TRUE(*bulk_fks);
  EXPECT_EQ((**bulk_fks)[0].second, **fks);
  EXPECT_TRUE((**bulk_fks)[1].second.empty());
  ASSERT_TRUE(*no_tables);
  EXPECT_TRUE((*no_tables)->empty());

  ASSERT_TRUE(*ddl);
  EXPECT_TRUE((*ddl)->starts_with("CREATE TABLE `cat_child`")) << **ddl;
  ASSERT_TRUE(*view_ddl) << view_ddl->error().message();
  EXPECT_NE((*view_ddl)->find("VIEW `cat_v`"), std::string::npos) << **view_ddl;
  ASSERT_FALSE(*missing_ddl);
  // DDL for a table that does not exist fails as a Query error.
  EXPECT_TRUE(missing_ddl->error().is<errors::Query>());

  ASSERT_TRUE(*view_def);
  ASSERT_TRUE(view_def->value().has_value());
  // The view definition names its schema and view and ends the header with " AS" and a newline.
  EXPECT_TRUE((**view_def)->starts_with(fmt::format("CREATE VIEW `{}`.`cat_v` AS\n", db))) << ***view_def;
  ASSERT_TRUE(*no_view);
  // A missing view is a success carrying no value, unlike get_table_ddl, which fails for a missing
  // table.
  EXPECT_FALSE(no_view->value().has_value());

  ASSERT_TRUE(*schemas);
  // On this driver the schema list and the database list are the same list.
  EXPECT_EQ(**schemas, **databases);
  EXPECT_NE(std::find((*schemas)->begin(), (*schemas)->end(), db), (*schemas)->end());
}

TEST_F(MysqlDriverTest, row_editing_keeps_hostile_values_as_data) {
  const std::string db = env_.database;
  exec("DROP TABLE IF EXISTS edit_t");
  exec("CREATE TABLE edit_t (id INT PRIMARY KEY, name VARCHAR(100), flag TINYINT(1), doc JSON)");
  // Text with quotes, backslashes and SQL fragments that must be stored and matched as plain data.
  const std::vector<std::string> hostile = {"\\'", "'; DROP TABLE edit_t; --", "O'Re\\ly"};
  std::vector<Result<void>> inserts;
  run(io_, [&]() -> Task<void> {
    for (std::size_t i = 0; i < hostile.size(); ++i) {
      // Ids are i + 1. flag is true for even i, so ids 1 and 3 are flagged.
      RowValues row{{"id", JsonValue::integer(static_cast<std::int64_t>(i + 1))},
                    {"name", JsonValue::string(hostile[i])},
                    {"flag", JsonValue::boolean(i % 2 == 0)},
                    {"doc", json(R"({"k":[1,2]})")}};
      inserts.push_back(co_await driver().insert_row(db, "edit_t", row));
    }
    // Only id and name are given, so the other columns take their defaults. name is written as SQL
    // NULL, not as text.
    RowValues nulls{{"id", JsonValue::integer(4)}, {"name", JsonValue::null()}};
    inserts.push_back(co_await driver().insert_row(db, "edit_t", nulls));
  });
  for (const auto& r : inserts) ASSERT_TRUE(r) << r.error().message();
  // Row 2 has odd i, so flag reads 0. The JSON document reads back as the text it was written as.
  EXPECT_EQ(texts(*exec("SELECT name, flag, doc FROM edit_t WHERE id = 2").rows()),
            (std::vector<std::string>{R"("'; DROP TABLE edit_t; --")", "0", R"("{"k":[1,2]}")"}));

  // Filters: each hostile text matches exactly its own row.
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    // Each hostile value used as an equality filter must match exactly one row, the row with id i
    // + 1.
    std::optional<Result<QueryResult>> page;
    TablePageQuery q;
    q.filters = {Filter{"name", FilterOperator::Eq, JsonValue::string(hostile[i])}};
    run(io_, [&]() -> Task<void> { page = co_await driver().select_rows(db, "edit_t", q); });
    ASSERT_TRUE(*page) << page->error().message();
    ASSERT_EQ((*page)->rows.size(), 1u) << hostile[i];
    EXPECT_EQ(cell_text((*page)->rows[0][0]), std::to_string(i + 1));
    EXPECT_EQ((*page)->total_rows, 1u);
  }

  std::optional<Result<QueryResult>> sorted, empty_page;
  std::optional<Result<std::uint64_t>> counted, updated, deleted, missed;
  std::optional<Result<std::uint64_t>> single_key, empty_key;
  run(io_, [&]() -> Task<void> {
    TablePageQuery q;
    q.page = 2;
    q.page_size = 2;
    q.sort = {SortSpec{"id", SortDirection::Desc}};
    // The string " 1 " compared with an INT column matches ids 1 and up. Sorted by id descending
    // the order is 4, 3, 2, 1, and page 2 of size 2 holds 2 and 1, so pages count from 1.
    q.filters = {Filter{"id", FilterOperator::Ge, JsonValue::string(" 1 ")}};
    sorted = co_await driver().select_rows(db, "edit_t", q);
    TablePageQuery beyond;
    // A page past the end returns no rows but still lists all four columns, in the Column form the
    // catalogue uses.
    beyond.page = 9;
    empty_page = co_await driver().select_rows(db, "edit_t", beyond);
    // Counting flag = '1' finds ids 1 and 3, so 2.
    const std::vector<Filter> f{Filter{"flag", FilterOperator::Eq, JsonValue::string("1")}};
    counted = co_await driver().count_rows(db, "edit_t", f);
    PrimaryKeyValue key{PrimaryKeyValue::Composite{{"id", CellValue::integer(2)}}};
    RowValues changes{{"name", JsonValue::string("x\\'; DELETE FROM edit_t; --")}};
    updated = co_await driver().update_row(db, "edit_t", key, changes);
    PrimaryKeyValue key3{PrimaryKeyValue::Composite{{"id", CellValue::integer(3)}}};
    // Deleting id 3 affects 1 row, and deleting id 99 affects 0 rows without an error.
    deleted = co_await driver().delete_row(db, "edit_t", key3);
    PrimaryKeyValue nothing{PrimaryKeyValue::Composite{{"id", CellValue::integer(99)}}};
    missed = co_await driver().delete_row(db, "edit_t", nothing);
    PrimaryKeyValue single{PrimaryKeyValue::Single{CellValue::integer(1)}};
    // A Single key is refused outright, so id 1 is still present in the final check.
    single_key = co_await driver().delete_row(db, "edit_t", single);
    PrimaryKeyValue empty{PrimaryKeyValue::Composite{}};
    // A Composite key with no columns is refused instead of updating every row.
    empty_key = co_await driver().update_row(db, "edit_t", empty, changes);
  });
  ASSERT_TRUE(*sorted) << sorted->error().message();
  EXPECT_EQ((*sorted)->total_rows, 4u);
  ASSERT_EQ((*sorted)->rows.size(), 2u);
  EXPECT_EQ(cell_text((*sorted)->rows[0][0]), "2");
  EXPECT_EQ((*sorted)->columns[0].data_type, "INT");
  ASSERT_TRUE(*empty_page);
  EXPECT_TRUE((*empty_page)->rows.empty());
  ASSERT_EQ((*empty_page)->columns.size(), 4u);
  EXPECT_EQ((*empty_page)->columns[0], (Column{"id", "int(11)", false, std::nullopt, true}));
  ASSERT_TRUE(*counted);
  EXPECT_EQ(**counted, 2u);
  ASSERT_TRUE(*updated);
  EXPECT_EQ(**updated, 1u);
  ASSERT_TRUE(*deleted);
  EXPECT_EQ(**deleted, 1u);
  ASSERT_TRUE(*missed);
  EXPECT_EQ(**missed, 0u);
  ASSERT_FALSE(*single_key);
  EXPECT_EQ(single_key->error(), AppError::query("Single-value primary key not supported. Use Composite format."));
  ASSERT_FALSE(*empty_key);
  EXPECT_EQ(empty_key->error(), AppError::query("Primary key must have at least one column."));
  // What is left: id 1 unchanged, id 2 renamed, id 3 deleted, and id 4 with a NULL name.
  EXPECT_EQ(texts(*exec("SELECT id, name FROM edit_t ORDER BY id").rows()),
            (std::vector<std::string>{"1", R"("\'")", "2", R"("x\'; DELETE FROM edit_t; --")", "4", "null"}));
}

TEST_F(MysqlDriverTest, backslashes_survive_a_server_without_backslash_escapes) {
  // Under this mode a backslash inside a quoted string is an ordinary character. A literal that
  // escapes with backslashes would then be read differently.
  exec("SET GLOBAL sql_mode = CONCAT(@@GLOBAL.sql_mode, ',NO_BACKSLASH_ESCAPES')");
  // The destructor puts the mode back even when an assertion ends the test early.
  struct Restore {
    MysqlDriverTest* t;
    ~Restore() { t->exec("SET GLOBAL sql_mode = REPLACE(@@GLOBAL.sql_mode, 'NO_BACKSLASH_ESCAPES', '')"); }
  } restore{this};
  std::optional<Result<DriverPtr>> fresh;
  // A new driver is made after the mode change so that its connections start under the new mode.
  run(io_, [&]() -> Task<void> {
    MysqlDriverFactory f;
    fresh = co_await f.create_driver(env_.request());
  });
  ASSERT_TRUE(*fresh);
  auto d = **fresh;
  const std::string db = env_.database;
  exec("DROP TABLE IF EXISTS nbe_t");
  exec("CREATE TABLE nbe_t (id INT PRIMARY KEY, v VARCHAR(20))");
  exec("INSERT INTO nbe_t VALUES (1, 'x')");
  std::optional<Result<std::uint64_t>> updated;
  std::optional<Result<std::uint64_t>> counted;
  run(io_, [&]() -> Task<void> {
    PrimaryKeyValue key{PrimaryKeyValue::Composite{{"id", CellValue::integer(1)}}};
    // The value mixes a backslash and a quote. The update must store it exactly, and an equality
    // filter must then find that one row.
    RowValues changes{{"v", JsonValue::string("a\\b'c")}};
    updated = co_await d->update_row(db, "nbe_t", key, changes);
    const std::vector<Filter> f{Filter{"v", FilterOperator::Eq, JsonValue::string("a\\b'c")}};
    counted = co_await d->count_rows(db, "nbe_t", f);
    co_await d->close();
  });
  ASSERT_TRUE(*updated) << updated->error().message();
  ASSERT_TRUE(*counted);
  EXPECT_EQ(**counted, 1u);
  // Read back through the shared driver, the stored text is exactly a\b'c.
  EXPECT_EQ(texts(*exec("SELECT v FROM nbe_t").rows()), std::vector<std::string>{R"("a\b'c")"});
}

TEST_F(MysqlDriverTest, create_table_writes_definitions_and_refuses_foreign_type_text) {
  const std::string db = env_.database;
  exec("DROP TABLE IF EXISTS made_t");
  std::optional<VoidResult> made, refused;
  run(io_, [&]() -> Task<void> {
    // The default "it's" contains a quote that has to survive as data, and the DECIMAL default
    // checks numeric literals.
    const std::vector<Column> cols{Column{"id", "INT", false, std::nullopt, true},
                                   Column{"name", "VARCHAR(20)", false, std::string("it's"), false},
                                   Column{"n", "DECIMAL(10,2)", true, std::string("1.5"), false}};
    made = co_await driver().create_table(db, "made_t", cols);
    // The type text carries SQL after a closing parenthesis. create_table refuses it with a Query
    // error, so made_t survives.
    const std::vector<Column> hostile{Column{"x", "INT); DROP TABLE made_t; --", true, std::nullopt, false}};
    refused = co_await driver().create_table(db, "made_t2", hostile);
  });
  ASSERT_TRUE(*made) << made->error().message();
  ASSERT_FALSE(*refused);
  EXPECT_TRUE(refused->error().is<errors::Query>());
  std::optional<Result<std::vector<Column>>> cols;
  run(io_, [&]() -> Task<void> { cols = co_await driver().get_columns(db, "made_t"); });
  ASSERT_TRUE(*cols);
  ASSERT_EQ((*cols)->size(), 3u);
  // Read back, the type is lower-case, and the default comes back quoted with its quote doubled:
  // 'it''s'.
  EXPECT_EQ((**cols)[1], (Column{"name", "varchar(20)", false, std::string("'it''s'"), false}));
  // The DECIMAL(10,2) default 1.5 reads back padded to the column's scale as 1.50.
  EXPECT_EQ((**cols)[2].default_value, "1.50");
}


std::vector<std::string> column_names(const QueryResult& q) {
  std::vector<std::string> out;
  for (const auto& c : q.columns) out.push_back(c.name);
  return out;
}

// Rows whose statement fails part way must not lose the writes of the script around it.
TEST_F(MysqlDriverTest, a_script_read_to_its_end_keeps_its_writes_and_drops_the_extra_rows) {
  // Each case adds one row to mixed_t, so after the n-th case the table must hold n rows.
  exec("DROP TABLE IF EXISTS mixed_t");
  exec("CREATE TABLE mixed_t (a INT)");
  const std::string big = "SELECT a.seq AS n FROM seq_1_to_100000 a";
  auto p = pin();
  struct Case {
    const char* name;
    std::string sql;
    bool pinned;
  };
  // Each statement gets its INSERT either before or after the 100000-row SELECT, once on the pool
  // and once on the pin.
  const Case cases[] = {
      {"write before, pooled", "INSERT INTO mixed_t VALUES (1); " + big, false},
      {"write after, pooled", big + "; INSERT INTO mixed_t VALUES (2)", false},
      {"write before, pinned", "INSERT INTO mixed_t VALUES (3); " + big, true},
      {"write after, pinned", big + "; INSERT INTO mixed_t VALUES (4)", true},
  };
  int expected_rows = 0;
  for (const auto& c : cases) {
    // exec's bare StatementResult is wrapped back into a Result so both branches have the same
    // type.
    auto r = c.pinned ? exec_on(*p, c.sql, 10, LimitMode::ReadToEnd)
                      : Result<StatementResult>(exec(c.sql, 10, LimitMode::ReadToEnd));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    ASSERT_TRUE(r->is_rows()) << c.name;
    // ReadToEnd with limit 10 keeps only 10 rows and reports total_rows as 10, not the 100000 that
    // were read, and marks the result truncated.
    EXPECT_EQ(r->rows()->rows.size(), 10u) << c.name;
    EXPECT_EQ(r->rows()->total_rows, 10u) << c.name;
    EXPECT_TRUE(r->rows()->truncated) << c.name;
    EXPECT_EQ(column_names(*r->rows()), std::vector<std::string>{"n"}) << c.name;
    ++expected_rows;
    EXPECT_EQ(texts(*exec("SELECT COUNT(*) FROM mixed_t").rows()), std::vector<std::string>{std::to_string(expected_rows)})
        << c.name;
  }
  EXPECT_TRUE(p->is_usable());
  EXPECT_EQ(texts(*exec_on(*p, "SELECT 5")->rows()), std::vector<std::string>{"5"});
}

TEST_F(MysqlDriverTest, a_text_of_several_statements_answers_its_last_result_set) {
  // Each case runs once on the pool and once on this pin, and the pin must still be usable at the
  // end.
  auto p = pin();
  struct Case {
    const char* sql;
    std::vector<std::string> columns;  // empty: an affected answer
    std::vector<std::string> cells;
    bool fails = false;
  };
  // Worked outcomes: a trailing DO does not replace an earlier result set, so "SELECT 1 AS a; DO
  // 0" answers column a. A failure in either statement fails the whole text. "DO 0; DO 0" answers
  // as affected.
  const Case cases[] = {
      {"SELECT 1 AS a, 2 AS b; SELECT 3 AS c", {"c"}, {"3"}},
      {"SELECT 1 AS a; DO 0", {"a"}, {"1"}},
      {"DO 0; SELECT 'x' AS s, NULL AS t", {"s", "t"}, {"\"x\"", "null"}},
      {"SELECT 1 AS a; SELECT * FROM no_such_table", {}, {}, true},
      {"SELECT * FROM no_such_table; SELECT 1 AS a", {}, {}, true},
      {"DO 0; DO 0", {}, {}},
      // A first statement past the row cap (100) is read to its end: the last one answers.
      {"SELECT seq FROM seq_1_to_5000; SELECT 1 AS one -- done", {"one"}, {"1"}},
      {"SELECT 1 AS a; SELECT seq AS b FROM seq_1_to_3 WHERE seq > 5", {}, {}},
  };
  for (const auto& c : cases) {
    for (bool pinned : {false, true}) {
      // A placeholder that both branches below overwrite before r is checked.
      Result<StatementResult> r = fail(AppError::query("not run"));
      if (pinned) {
        r = exec_on(*p, c.sql, 100, LimitMode::MayStop);
      } else {
        std::optional<Result<StatementResult>> got;
        run(io_, [&]() -> Task<void> { got = co_await driver().execute_with_limit(c.sql, 100, LimitMode::MayStop); });
        r = std::move(*got);
      }
      const std::string where = std::string(c.sql) + (pinned ? " (pinned)" : " (pooled)");
      if (c.fails) {
        ASSERT_FALSE(r) << where;
        EXPECT_NE(r.error().message().find("1146"), std::string::npos) << where << ": " << r.error().message();
        continue;
      }
      ASSERT_TRUE(r) << where << ": " << r.error().message();
      // The only case that reaches here is the last one, whose final SELECT matches no rows. It
      // answers with rows but with neither rows nor columns.
      if (c.columns.empty() && std::string_view(c.sql).starts_with("SELECT")) {
        // An empty last row statement answers: no rows, and no columns, as on every engine.
        ASSERT_TRUE(r->is_rows()) << where;
        EXPECT_TRUE(r->rows()->rows.empty()) << where;
        EXPECT_TRUE(r->rows()->columns.empty()) << where;
        continue;
      }
      if (c.columns.empty()) {
        EXPECT_FALSE(r->is_rows()) << where;
        continue;
      }
      ASSERT_TRUE(r->is_rows()) << where;
      EXPECT_EQ(column_names(*r->rows()), c.columns) << where;
      EXPECT_EQ(texts(*r->rows()), c.cells) << where;
    }
  }
  EXPECT_TRUE(p->is_usable());
}

// A table whose rows lie in the order they were written (MyISAM keeps no clustered key):
// without a sort, a page still goes in key order, and an edited row keeps its place.
TEST_F(MysqlDriverTest, pages_keep_their_rows_in_key_order) {
  exec("DROP TABLE IF EXISTS paged");
  // The primary key is (a, b) while b comes first in the column list, so key order and column
  // order differ.
  exec("CREATE TABLE paged (b INT, a INT, v VARCHAR(10), PRIMARY KEY (a, b)) ENGINE=MyISAM");
  // Rows are written from a = 60 down to 1. Then a = 1 is deleted and written again, so in storage
  // it comes last.
  exec("INSERT INTO paged SELECT 1, seq, 'r' FROM seq_60_to_1");
  exec("DELETE FROM paged WHERE a = 1");
  exec("INSERT INTO paged VALUES (1, 1, 'first')");
  TablePageQuery q;
  q.page_size = 3;
  auto first = page_of("paged", q);
  ASSERT_TRUE(first) << first.error().message();
  // With no sort, page 1 of size 3 follows key order a = 1, 2, 3. Cells come in column order b, a,
  // v, so the row that was stored last comes first.
  EXPECT_EQ(texts(*first), (std::vector<std::string>{"1", "1", "\"first\"", "1", "2", "\"r\"", "1", "3", "\"r\""}));
  RowValues change;
  change.push_back({"v", JsonValue::string("edited")});
  std::optional<Result<std::uint64_t>> edited;
  run(io_, [&]() -> Task<void> {
    PrimaryKeyValue key{PrimaryKeyValue::Composite{{"a", CellValue::integer(1)}, {"b", CellValue::integer(1)}}};
    edited = co_await driver().update_row(env_.database, "paged", key, change);
  });
  ASSERT_TRUE(*edited);
  auto again = page_of("paged", q);
  ASSERT_TRUE(again);
  // After the update the row keeps its place. Cell 2 is v of the first row.
  EXPECT_EQ(texts(*again).at(2), "\"edited\"");
  exec("DROP TABLE paged");
}

TEST_F(MysqlDriverTest, cut_off_reads_give_their_connection_back_to_the_pool) {
  // A database of its own lets PROCESSLIST filtered by DB see only this driver's connections.
  exec("CREATE DATABASE IF NOT EXISTS lumvex_pool_t");
  auto req = env_.request();
  req.database = "lumvex_pool_t";
  DriverPtr d;
  run(io_, [&]() -> Task<void> {
    MysqlDriverFactory f;
    auto r = co_await f.create_driver(req);
    if (!r) throw std::runtime_error(r.error().message());
    d = *r;
  });
  const std::string big = "SELECT a.seq, REPEAT('x', 200) FROM seq_1_to_100000 a, seq_1_to_1000 b";
  // Each cut stops a result of 100 million rows after 10, in MayStop mode.
  auto cut = [&] {
    std::optional<Result<StatementResult>> r;
    run(io_, [&]() -> Task<void> { r = co_await d->execute_with_limit(big, 10, LimitMode::MayStop); });
    ASSERT_TRUE(*r) << (*r).error().message();
    EXPECT_EQ((*r)->rows()->rows.size(), 10u);
    EXPECT_TRUE((*r)->rows()->truncated);
  };
  auto connections = [&] {
    return texts(*exec("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = 'lumvex_pool_t' ORDER BY ID").rows());
  };
  cut();  // the first cut also opens the connection that sends the kill
  const auto before = connections();
  auto started = std::chrono::steady_clock::now();
  // Twenty cuts under 10 s show that no cut waits for the full result.
  for (int i = 0; i < 20; ++i) cut();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The same connection ids before and after show the pool reused its connections instead of
  // reconnecting after each cut.
  EXPECT_EQ(connections(), before) << "no connection was closed and opened again";
  run(io_, [&]() -> Task<void> { co_await d->close(); });
  exec("DROP DATABASE lumvex_pool_t");
}

// Against a 1 MiB budget: 100,000 characters take 100,005 bytes of JSON a row (ten fit).
TEST_F(MysqlDriverTest, a_result_is_cut_near_its_byte_limit) {
  using namespace driver_support::testing;
  // byte_limit_cases builds the shared set of cases. The lambda supplies this server's SQL for a
  // column of count rows, each of width copies of letter.
  auto cases = byte_limit_cases([](char letter, std::size_t width, std::size_t count) {
    return fmt::format("SELECT REPEAT('{}', {}) FROM seq_1_to_{}", letter, width, count);
  });
  // Bytes count by their JSON text: 50 kB of 0xFF are written as 100 kB of hex (ten fit).
  cases.push_back({"SELECT UNHEX(REPEAT('FF', 50000)) FROM seq_1_to_50", 1000, LimitMode::MayStop, 10, true, true});
  DriverPtr d;
  run(io_, [&]() -> Task<void> {
    // The factory takes kTestByteLimit so that results are cut by size as well as by row count.
    MysqlDriverFactory f(kTestByteLimit);
    auto r = co_await f.create_driver(env_.request());
    if (!r) throw std::runtime_error(r.error().message());
    d = *r;
  });
  // Adds up the JSON size of the rows that came back. byte_limit_mismatch returns an empty string
  // when rows, bytes and flags match what the case expects.
  auto check = [&](const Result<StatementResult>& r, const ByteLimitCase& c) {
    ASSERT_TRUE(r) << c.sql << ": " << r.error().message();
    const auto& q = *r->rows();
    std::size_t bytes = 0;
    for (const auto& row : q.rows) bytes += row_json_size(row);
    EXPECT_EQ(byte_limit_mismatch(q, bytes, c), "") << c.sql;
  };
  for (const auto& c : cases) {
    std::optional<Result<StatementResult>> r;
    run(io_, [&]() -> Task<void> { r = co_await d->execute_with_limit(c.sql, c.row_limit, c.mode); });
    check(*r, c);
  }
  // A session's pinned connection cuts alike and answers its next statement.
  std::unique_ptr<PinnedConnection> p;
  std::optional<Result<StatementResult>> cut, next;
  run(io_, [&]() -> Task<void> {
    auto made = co_await d->pin_connection();
    if (!made) throw std::runtime_error(made.error().message());
    p = std::move(*made);
    // The pin runs the first case's SQL, which must be cut the same way, and the next statement on
    // it must still answer.
    cut = co_await p->execute_with_limit(cases.front().sql, 1000, LimitMode::MayStop);
    next = co_await p->execute_with_limit("SELECT 1", 1000, LimitMode::MayStop);
  });
  check(*cut, cases[0]);
  ASSERT_TRUE(*next);
  EXPECT_EQ((*next)->rows()->rows.size(), 1u);
  p.reset();
  run(io_, [&]() -> Task<void> { co_await d->close(); });
}

TEST_F(MysqlDriverTest, pinned_connection_reports_an_open_transaction) {
  exec("DROP TABLE IF EXISTS tx_t");
  exec("CREATE TABLE tx_t (a INT) ENGINE=InnoDB");
  auto p = pin();
  // Expected in_transaction after each step. START TRANSACTION and BEGIN open a transaction and
  // COMMIT and ROLLBACK close it. A failing SELECT inside a transaction leaves it open.
  const std::pair<const char*, bool> steps[] = {
      {"SELECT 1", false},           {"START TRANSACTION", true}, {"INSERT INTO tx_t VALUES (1)", true},
      {"SELECT * FROM tx_t", true},  {"COMMIT", false},           {"BEGIN", true},
      {"SELECT * FROM no_such_t", true}, {"ROLLBACK", false},
  };
  EXPECT_FALSE(p->in_transaction());
  for (const auto& [sql, open] : steps) {
    // The result is not checked on purpose: the failing SELECT is one of the steps.
    exec_on(*p, sql);
    EXPECT_EQ(p->in_transaction(), open) << sql;
  }
}

// Values through the table page: FLOAT and DOUBLE exact, and a FLOAT key read back
// matches its row again.
// Each caller names its own table: CTest runs the cases side by side on one database.
void expect_exact_floats(MysqlDriverTest& t, const std::string& db, const std::string& table) {
  // t is taken by reference, so its io_ and its shared driver are the ones used.
  t.exec("DROP TABLE IF EXISTS " + table);
  t.exec("CREATE TABLE " + table + " (f FLOAT PRIMARY KEY, d DOUBLE, note VARCHAR(10))");
  // 16777216 is 2^24 and exact in FLOAT, 0.1 is not, and 123456.789 rounds to 123456.7890625. The
  // DOUBLE values test the shortest round-trip digits, such as 0.1 + 0.2 giving
  // 0.30000000000000004.
  t.exec(
      "INSERT INTO " + table + " VALUES (16777216, 0.1e0 + 0.2e0, 'a'), (0.1, 1e0 / 3e0, 'b'), (123456.789, 2.5e-300, 'c'), "
      "(1.5, -2.25, 'd')");
  // Sorting by note fixes the row order to a, b, c, d, which matches the order of the expected
  // cells.
  TablePageQuery q;
  q.sort = {SortSpec{"note", SortDirection::Asc}};
  auto page = t.page_of(table, q);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(texts(*page), (std::vector<std::string>{"f:16777216", "f:0.30000000000000004", "\"a\"",
                                                     "f:0.10000000149011612", "f:0.3333333333333333", "\"b\"",
                                                     "f:123456.7890625", "f:2.5e-300", "\"c\"", "f:1.5", "f:-2.25",
                                                     "\"d\""}));
  for (std::size_t i = 0; i < page->rows.size(); ++i) {
    // The key is the FLOAT cell exactly as it was read back. Update and delete each matching one
    // row shows that the driver writes that value back without losing bits.
    PrimaryKeyValue key{PrimaryKeyValue::Composite{{"f", page->rows[i][0]}}};
    RowValues changes{{"note", JsonValue::string("u" + std::to_string(i))}};
    std::optional<Result<std::uint64_t>> updated, deleted;
    run(t.io_, [&]() -> Task<void> {
      updated = co_await t.driver().update_row(db, table, key, changes);
      deleted = co_await t.driver().delete_row(db, table, key);
    });
    ASSERT_TRUE(*updated) << updated->error().message();
    EXPECT_EQ(**updated, 1u) << cell_text(page->rows[i][0]);
    ASSERT_TRUE(*deleted) << deleted->error().message();
    EXPECT_EQ(**deleted, 1u) << cell_text(page->rows[i][0]);
  }
  std::optional<Result<std::uint64_t>> left;
  // An empty filter list counts the whole table, and 0 shows that every delete hit its row.
  run(t.io_, [&]() -> Task<void> { left = co_await t.driver().count_rows(db, table, {}); });
  ASSERT_TRUE(*left);
  EXPECT_EQ(**left, 0u);
}

TEST_F(MysqlDriverTest, table_pages_keep_every_digit_of_float_and_double) {
  expect_exact_floats(*this, env_.database, "exact_t");
}

TEST_F(MysqlDriverTest, numbers_ignore_a_decimal_comma_locale) {
  // The current locale's name is copied into a string, because the buffer setlocale returns can be
  // overwritten by the next call.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 locale not available";
  // The guard restores the saved locale even if an assertion ends the test early.
  struct Restore {
    std::string name;
    ~Restore() { std::setlocale(LC_ALL, name.c_str()); }
  } restore{saved};
  // The float check runs again under a locale that writes decimals with a comma.
  expect_exact_floats(*this, env_.database, "exact_locale_t");
  // The text path and the literals the driver writes.
  EXPECT_EQ(texts(*exec("SELECT 1.5e0 AS d, CAST(0.25 AS FLOAT) AS f, 2.75 AS n").rows()),
            (std::vector<std::string>{"f:1.5", "f:0.25", "\"2.75\""}));
  // Literals the driver renders for SQL keep a '.', whatever the locale.
  EXPECT_EQ(mysql_render_cell_literal(CellValue::real(1.5)), "1.5");
  EXPECT_EQ(mysql_render_filter_literal(MysqlLiteralKind::Decimal, JsonValue::string("1.5")), "1.5");
}

// A batch gives each row what insert_row alone would: on a transactional table under a strict
// mode in multi-row statements, halved where they fail; elsewhere, where a multi-row INSERT
// would keep part of a failed statement (MyISAM) or store a default for a NULL (a mode that
// is not strict), one row at a time.
TEST_F(MysqlDriverTest, batched_rows_get_the_outcome_each_would_get_alone) {
  const std::string db = env_.database;
  // 1500 rows is more than one statement takes, so the batch has to be split.
  constexpr std::size_t kRows = 1500;  // past one statement's rows
  struct Table {
    const char* what;
    const char* engine;
    bool strict;
  };
  // Two strict tables of different engines, plus an InnoDB table with an empty sql_mode.
  const std::vector<Table> tables = {
      {"InnoDB, strict", "InnoDB", true}, {"MyISAM, strict", "MyISAM", true}, {"InnoDB, not strict", "InnoDB", false}};
  struct Rows {
    const char* what;
    std::vector<std::size_t> bad;  // rows whose NOT NULL column gets a NULL
  };
  // Every index from 0 to kRows - 1, used for the case where every row is bad.
  std::vector<std::size_t> every(kRows);
  for (std::size_t i = 0; i < kRows; ++i) every[i] = i;
  const std::vector<Rows> sets = {{"all good", {}}, {"one bad row in the middle", {kRows / 2}}, {"all bad", every}};

  // The global mode is read once, as cell_text writes it, surrounded by quotes.
  const std::string mode = cell_text(exec("SELECT @@GLOBAL.sql_mode").rows()->rows[0][0]);
  for (const auto& t : tables) {
    // An empty mode makes the server not strict for connections made after this point.
    if (!t.strict) exec("SET GLOBAL sql_mode = ''");
    struct Restore {
      MysqlDriverTest* test;
      std::string mode;  // as cell_text writes it, quoted
      ~Restore() {
        // Removes the quotes and restores the mode, only for the not-strict table. For example,
        // the text "STRICT_TRANS_TABLES" in quotes is set back as STRICT_TRANS_TABLES.
        if (!mode.empty()) test->exec("SET GLOBAL sql_mode = '" + mode.substr(1, mode.size() - 2) + "'");
      }
    } restore{this, t.strict ? std::string() : mode};
    // A driver of its own: its connections take the mode from the server at connect.
    std::optional<Result<DriverPtr>> made;
    run(io_, [&]() -> Task<void> {
      MysqlDriverFactory f;
      made = co_await f.create_driver(env_.request());
    });
    ASSERT_TRUE(*made) << made->error().message();
    const DriverPtr d = **made;
    for (const auto& set : sets) {
      SCOPED_TRACE(std::string(t.what) + ", " + set.what);
      exec("DROP TABLE IF EXISTS batch_t");
      exec(fmt::format("CREATE TABLE batch_t (id INT PRIMARY KEY, v VARCHAR(40) NOT NULL) ENGINE={}", t.engine));
      std::vector<RowValues> rows;
      std::vector<std::string> stored;
      // b steps through set.bad alongside i, so set.bad must be sorted ascending. Row i is bad
      // when it equals the next bad index.
      for (std::size_t i = 0, b = 0; i < kRows; ++i) {
        const bool bad = b < set.bad.size() && set.bad[b] == i;
        b += bad;
        // The stored text contains both a quote and a backslash, so every batched literal has to
        // escape both.
        const std::string v = "it's \\ row " + std::to_string(i);
        rows.push_back({{"id", JsonValue::integer(static_cast<std::int64_t>(i))},
                        {"v", bad ? JsonValue::null() : JsonValue::string(v)}});
        if (!bad) {
          stored.push_back(std::to_string(i));
          stored.push_back("\"" + v + "\"");
        }
      }
      std::optional<Result<InsertOutcomes>> out;
      run(io_, [&]() -> Task<void> { out = co_await d->insert_rows(db, "batch_t", rows); });
      ASSERT_TRUE(*out) << (*out).error().message();
      // One outcome per input row, in input order, even when the rows were sent in several
      // statements.
      ASSERT_EQ((*out)->size(), kRows);
      std::vector<std::size_t> failed;
      for (std::size_t i = 0; i < kRows; ++i) {
        // error(i) gives a pointer to row i's error, or null when that row was stored.
        if (const AppError* e = (*out)->error(i)) {
          failed.push_back(i);
          EXPECT_NE(e->message().find("Column 'v' cannot be null"), std::string::npos) << i << ": " << e->message();
        }
      }
      // Only the rows meant to fail fail, each with the NOT NULL message, whatever the engine or
      // mode.
      EXPECT_EQ(failed, set.bad);
      EXPECT_EQ(texts(*exec("SELECT id, v FROM batch_t ORDER BY id").rows()), stored);
    }
    run(io_, [&]() -> Task<void> { co_await d->close(); });
  }
}

// The binary rows of a table page read exactly as the text rows of the same SELECT.
TEST_F(MysqlDriverTest, table_pages_give_the_same_values_as_the_query_path) {
  exec("DROP TABLE IF EXISTS page_types_t");
  // Covers integer edges, ZEROFILL, fractional times, TIMESTAMP, BIT, binary strings, long text,
  // JSON and GEOMETRY. A row of NULLs is included.
  exec(
      "CREATE TABLE page_types_t (k INT PRIMARY KEY, b TINYINT(1), ti TINYINT, su SMALLINT UNSIGNED, mi MEDIUMINT, "
      "iu INT UNSIGNED, bi BIGINT, bu BIGINT UNSIGNED, zf INT(5) ZEROFILL, dec2 DECIMAL(5,2), dt DATE, tm TIME, "
      "tm3 TIME(3), tm6 TIME(6), dtm DATETIME, dtm6 DATETIME(6), ts TIMESTAMP NULL, yr YEAR, bits BIT(16), "
      "vb VARBINARY(8), bn BINARY(3), bl BLOB, vc VARCHAR(600), lt LONGTEXT, en ENUM('x','y'), st SET('p','q'), "
      "js JSON, g GEOMETRY)");
  // Row 2 holds range limits such as -838:59:59 and 9999-12-31. Row 3 is NULL in every column
  // except the key.
  exec(
      "INSERT INTO page_types_t VALUES (1, -1, -128, 65535, -8388608, 4294967295, -9223372036854775808, "
      "18446744073709551615, 42, -12.5, '2024-03-09', '13:45:00', '13:45:00.5', '13:45:00.000123', "
      "'2024-03-09 14:05:07', '2024-03-09 14:05:07.123456', '2024-03-09 14:05:07', 2024, 258, 'abc', 'a', x'FF00', "
      "REPEAT('é', 500), REPEAT('long ', 100), 'y', 'p,q', '{\"b\": 1}', POINT(1, 2)), "
      "(2, 1, 127, 0, 0, 0, 9223372036854775807, 9223372036854775808, 0, 0, '1000-01-01', '-838:59:59', "
      "'838:59:59.999', '-00:00:00.5', '9999-12-31 23:59:59', '1000-01-01 00:00:00.000001', NULL, 1901, b'0', '', "
      "'', '', '', '', 'x', '', 'null', NULL), "
      "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
  TablePageQuery q;
  q.sort = {SortSpec{"k", SortDirection::Asc}};
  auto page = page_of("page_types_t", q);
  ASSERT_TRUE(page) << page.error().message();
  auto query = exec("SELECT * FROM page_types_t ORDER BY k");
  ASSERT_TRUE(query.is_rows());
  // The page and a plain SELECT with the same order must give identical cell text and identical
  // column metadata.
  EXPECT_EQ(texts(*page), texts(*query.rows()));
  EXPECT_EQ(page->columns, query.rows()->columns);
  // Spot checks that both paths are right, not only alike.
  ASSERT_EQ(page->rows.size(), 3u);
  // Column 7 of row 0 is the BIGINT UNSIGNED maximum, which comes back as a quoted string.
  EXPECT_EQ(cell_text(page->rows[0][7]), "\"18446744073709551615\"");
  // ZEROFILL 42 reads as 42 with no zero padding.
  EXPECT_EQ(cell_text(page->rows[0][8]), "42");
  EXPECT_EQ(cell_text(page->rows[1][11]), "\"-838:59:59\"");
  // TIME(6) written as -00:00:00.5 reads as "-0:00:00", keeping the sign even though the hours are
  // zero.
  EXPECT_EQ(cell_text(page->rows[1][13]), "\"-0:00:00\"");
  // DATETIME(6) is cut to milliseconds, as it is on the query path.
  EXPECT_EQ(cell_text(page->rows[0][15]), "\"2024-03-09 14:05:07.123\"");
  // GEOMETRY is shown as hex, so only its 0x prefix is checked.
  EXPECT_EQ(cell_text(page->rows[0][27]).substr(0, 3), "\"0x");
}

// A command waits on the thread it runs on: a connection made from another thread is not
// held up when that thread is busy.
TEST_F(MysqlDriverTest, a_command_waits_on_its_own_thread_not_the_one_it_connected_from) {
  // The shared driver_support check gets a fresh factory and the environment's request. It builds
  // its own drivers and threads.
  driver_support::testing::expect_statements_wait_on_their_own_thread(MysqlDriverFactory(), env_.request());
}

}  // namespace
}  // namespace lumvex::mysql
