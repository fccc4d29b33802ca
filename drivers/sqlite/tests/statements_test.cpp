/*
 * Exercises the SQLite driver's free-form statement execution and its factory. It covers row and
 * byte limits, which result answers a multi-statement text, transaction tracking and cancellation
 * on pinned connections, close, seeding, path resolution and file-access checks, and replacing an
 * idle connection. Drivers are opened through SqliteTest on files in the fixture's temporary
 * directory, and every asynchronous call is driven with run. A few tests start a second thread,
 * either to call a cancel handle on its own io_context or to swap symbolic links while connects
 * run. Results are checked on the returned StatementResult or by reading the file afterwards with
 * RawDb.
 */
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lumvex/core/async/test_context.hpp"
#include "lumvex/core/driver_support/test_byte_limit.hpp"
#include "sqlite_test_support.hpp"

namespace lumvex::sqlite {
namespace {
using testing::RawDb;
using testing::SqliteTest;
using std::chrono::steady_clock;

// A recursive CTE with no stop condition, so it ends only when interrupted.
constexpr const char* kEndless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

class SqliteStatements : public SqliteTest {
 protected:
  void SetUp() override {
    path = dir.file("s.db");
    driver = open(path);
    ASSERT_TRUE(driver);
  }
  void TearDown() override { driver.reset(); }

  // Creates the table and fills it with x = 1..rows, both through the driver itself.
  void fill(std::string_view table, int rows) {
    exec_ok(*driver, fmt::format("CREATE TABLE {}(x INTEGER)", table));
    exec_ok(*driver, fmt::format("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < {}) "
                                 "INSERT INTO {} SELECT x FROM c",
                                 rows, table));
  }

  std::string path;
  DriverPtr driver;
};

TEST_F(SqliteStatements, truncates_exactly_past_the_row_limit) {
  // big has one row more than the 10000-row limit exec_ok passes by default; exact has exactly
  // that many.
  fill("big", 10001);
  fill("exact", 10000);
  auto big = exec_ok(*driver, "SELECT * FROM big");
  ASSERT_TRUE(big.rows());
  EXPECT_EQ(big.rows()->rows.size(), 10000u);
  // total_rows counts the rows returned, not the rows in the table, so it stops at the limit.
  EXPECT_EQ(big.rows()->total_rows, 10000u);
  EXPECT_TRUE(big.rows()->truncated);

  // truncated is set only when a row past the limit exists; exactly 10000 rows are not truncated.
  auto exact = run(driver->execute("SELECT * FROM exact"));
  ASSERT_TRUE(exact && exact->rows());
  EXPECT_EQ(exact->rows()->rows.size(), 10000u);
  EXPECT_FALSE(exact->rows()->truncated);

  // A zero limit returns neither rows nor columns, yet still flags truncation, since a row
  // existed.
  auto zero = exec_ok(*driver, "SELECT * FROM big", 0);
  EXPECT_TRUE(zero.rows()->rows.empty());
  EXPECT_TRUE(zero.rows()->columns.empty());
  EXPECT_TRUE(zero.rows()->truncated);

  // With no row to read at all, truncated stays false.
  auto none = exec_ok(*driver, "SELECT * FROM big WHERE x < 0", 0);
  EXPECT_FALSE(none.rows()->truncated);
  EXPECT_TRUE(none.rows()->columns.empty());
  EXPECT_EQ(none.rows()->total_rows, 0u);
}

// Against a 1 MiB budget: 100,000 hex digits take 100,005 bytes of JSON a row, and so does
// a 50,000-byte blob as its X'...' literal: ten rows of either fit.
TEST_F(SqliteStatements, a_result_is_cut_near_its_byte_limit) {
  using namespace driver_support::testing;
  SqliteFactoryOptions options;
  options.result_byte_limit = kTestByteLimit;
  auto small = open(path, options);
  ASSERT_TRUE(small);
  const std::string fifty = "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 50) ";
  exec_ok(*small, "CREATE TABLE log(x INTEGER)");
  exec_ok(*small, "CREATE TABLE blobs(b BLOB)");
  exec_ok(*small, fifty + "INSERT INTO blobs SELECT zeroblob(50000) FROM c");
  // The shared case builder gets a fill letter, a row width in hex digits and a row count.
  // hex(zeroblob(width / 2)) yields width zeros, which replace turns into that letter.
  auto cases = byte_limit_cases([](char letter, std::size_t width, std::size_t count) {
    return fmt::format(
        "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < {}) "
        "SELECT replace(hex(zeroblob({})), '0', '{}') FROM c",
        count, width / 2, letter);
  });
  // The fields follow the shared case layout: SQL, row limit, mode, expected row count, then two
  // flags that byte_limit_mismatch reads.
  cases.push_back({"SELECT b FROM blobs", 1000, LimitMode::MayStop, 10, true, true});
  // A text that writes runs to its end whatever was cut.
  cases.push_back({fifty + "SELECT hex(zeroblob(50000)) FROM c; INSERT INTO log VALUES (1)", 1000,
                   LimitMode::ReadToEnd, 10, true, true});
  // Each result's rows are sized as JSON. The shared checker returns an empty string when the
  // result matches the case, or a description of the mismatch.
  for (const auto& c : cases) {
    auto r = run(small->execute_with_limit(c.sql, c.row_limit, c.mode));
    ASSERT_TRUE(r && r->rows()) << c.sql << ": " << (r ? "no rows" : r.error().message());
    const auto& q = *r->rows();
    std::size_t bytes = 0;
    for (const auto& row : q.rows) bytes += row_json_size(row);
    EXPECT_EQ(byte_limit_mismatch(q, bytes, c), "") << c.sql;
  }
  // The INSERT after the cut SELECT ran, exactly once.
  EXPECT_EQ(RawDb(path).column("SELECT count(*) FROM log"), "1");
  // The default budget keeps all of a result far below it.
  auto whole = exec_ok(*driver, fifty + "SELECT hex(zeroblob(50000)) FROM c");
  EXPECT_EQ(whole.rows()->rows.size(), 50u);
  EXPECT_FALSE(whole.rows()->notice.has_value());
}

TEST_F(SqliteStatements, only_a_text_that_may_stop_is_left_unfinished) {
  // Row 7 would fail with an integer overflow: stopping one row past the limit never meets
  // it, reading to the end does.
  constexpr const char* kFailsAtSeven =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10) "
      "SELECT CASE WHEN x = 7 THEN abs(-9223372036854775807 - 1) ELSE x END AS v FROM c";
  struct Case {
    std::uint32_t limit;
    LimitMode mode;
    bool ok;
  } cases[] = {
      {5, LimitMode::MayStop, true},
      {5, LimitMode::ReadToEnd, false},
      {100, LimitMode::MayStop, false},
  };
  // With limit 5 and MayStop, reading stops at row 6, one past the limit, and never reaches 7.
  // ReadToEnd steps on to row 7 and fails. Limit 100 reaches row 7 in either mode.
  for (const auto& c : cases) {
    auto r = run(driver->execute_with_limit(kFailsAtSeven, c.limit, c.mode));
    ASSERT_EQ(r.has_value(), c.ok) << c.limit;
    if (r) {
      // Only the case that succeeds gets here: 5 rows, truncated because a sixth row was read.
      EXPECT_EQ(r->rows()->rows.size(), 5u);
      EXPECT_TRUE(r->rows()->truncated);
    }
  }

  // A writing text read to its end keeps every write and drops the rows past the limit.
  fill("src", 50);
  exec_ok(*driver, "CREATE TABLE dst(x INTEGER)");
  // The answer is the final SELECT, cut to 10 of its 50 rows. dst still receives all 50 rows from
  // the RETURNING insert plus the literal row, 51 in all.
  auto kept = run(driver->execute_with_limit(
      "INSERT INTO dst SELECT x FROM src RETURNING x; INSERT INTO dst VALUES (0); SELECT x FROM src", 10,
      LimitMode::ReadToEnd));
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->rows()->rows.size(), 10u);
  EXPECT_TRUE(kept->rows()->truncated);
  EXPECT_EQ(RawDb(path).column("SELECT count(*) FROM dst"), "51");
}

TEST_F(SqliteStatements, reports_rows_or_changed_counts_by_result_columns) {
  fill("t", 5);
  struct Case {
    const char* sql;
    bool rows;
    std::uint64_t count;  // rows returned, or rows changed
  } cases[] = {
      {"UPDATE t SET x = x + 10 WHERE x <= 3", false, 3},
      {"CREATE TABLE u(a)", false, 0},  // not the stale count of the UPDATE before it
      {"INSERT INTO u VALUES (1) RETURNING a", true, 1},
      {"INSERT INTO u VALUES (2); INSERT INTO u VALUES (3), (4)", false, 3},
      {"-- note\nSELECT 1", true, 1},
      {"/* note */ VALUES (1), (2)", true, 2},
      {"PRAGMA foreign_keys = ON", false, 0},
      {"PRAGMA foreign_keys", true, 1},
      {"WITH n(v) AS (SELECT 5) INSERT INTO u SELECT v FROM n", false, 1},
      {"WITH RECURSIVE c(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM c WHERE v < 3000) "
       "INSERT INTO u SELECT v FROM c",
       false, 3000},
  };
  for (const auto& c : cases) {
    auto r = run(driver->execute_with_limit(c.sql, 1000, LimitMode::ReadToEnd));
    ASSERT_TRUE(r) << c.sql << ": " << r.error().message();
    EXPECT_EQ(r->is_rows(), c.rows) << c.sql;
    if (r->affected()) {
      EXPECT_EQ(r->affected()->affected_rows, c.count) << c.sql;
    }
    if (r->rows()) {
      EXPECT_EQ(r->rows()->rows.size(), c.count) << c.sql;
    }
  }
  // u ends with 1 + 3 + 1 + 3000 = 3005 rows.
  EXPECT_EQ(RawDb(path).column("SELECT count(*) FROM u"), "3005");
}

TEST_F(SqliteStatements, several_statements_answer_with_the_last_that_returned_rows) {
  fill("t", 3);
  struct Case {
    const char* sql;
    std::vector<std::string> columns;
    std::vector<Row> rows;
  } cases[] = {
      {"SELECT 1 AS a, 2 AS b; SELECT 3 AS c", {"c"}, {{CellValue::integer(3)}}},
      // An empty last row statement answers, as on the other engines.
      {"SELECT 1 AS a; SELECT x FROM t WHERE x < 0", {}, {}},
      {"SELECT x FROM t WHERE x < 0; SELECT x AS y FROM t WHERE x = 0", {}, {}},
      {"INSERT INTO t VALUES (4); SELECT count(*) AS n FROM t; UPDATE t SET x = x", {"n"}, {{CellValue::integer(4)}}},
  };
  // The answer comes from the last statement with result columns, so a trailing UPDATE does not
  // replace the count before it. An empty answer lists no columns.
  for (const auto& c : cases) {
    auto r = exec_ok(*driver, c.sql);
    ASSERT_TRUE(r.rows()) << c.sql;
    std::vector<std::string> names;
    for (const auto& col : r.rows()->columns) names.push_back(col.name);
    EXPECT_EQ(names, c.columns) << c.sql;
    EXPECT_EQ(r.rows()->rows, c.rows) << c.sql;
    EXPECT_EQ(r.rows()->total_rows, c.rows.size()) << c.sql;
  }
  // An earlier statement's failure fails the whole text, rows or not.
  for (const char* sql : {"SELECT * FROM missing; SELECT 1", "SELECT 1; SELECT * FROM missing"}) {
    auto r = run(driver->execute(sql));
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error(), AppError::query("no such table: missing")) << sql;
  }
}

TEST_F(SqliteStatements, pinned_connection_knows_when_a_transaction_is_open) {
  fill("t", 1);
  auto pinned = run(driver->pin_connection());
  ASSERT_TRUE(pinned);
  struct Step {
    const char* sql;
    bool ok;
    bool open;
  } steps[] = {
      {"SELECT 1", true, false},
      {"BEGIN", true, true},
      {"INSERT INTO t VALUES (2)", true, true},
      {"INSERT INTO missing VALUES (1)", false, true},  // a failure leaves it open
      {"ROLLBACK", true, false},
      {"BEGIN; INSERT INTO t VALUES (3); COMMIT", true, false},
      {"SAVEPOINT s", true, true},
      {"RELEASE s", true, false},
  };
  // in_transaction follows the connection after each step. A failed statement inside BEGIN leaves
  // the transaction open, and a BEGIN and COMMIT in one text end closed. A SAVEPOINT outside a
  // transaction opens one until RELEASE.
  EXPECT_FALSE((*pinned)->in_transaction());
  for (const auto& s : steps) {
    auto r = run((*pinned)->execute_with_limit(s.sql, 10, LimitMode::ReadToEnd));
    EXPECT_EQ(r.has_value(), s.ok) << s.sql;
    EXPECT_EQ((*pinned)->in_transaction(), s.open) << s.sql;
  }
  // The rolled-back 2 is gone; the 1 from fill and the committed 3 remain.
  EXPECT_EQ(RawDb(path).column("SELECT x FROM t ORDER BY x"), "1|3");
}

TEST_F(SqliteStatements, statement_errors_carry_sqlites_own_message) {
  struct Case {
    const char* sql;
    const char* message;
  } cases[] = {
      {"SELEC 1", "near \"SELEC\": syntax error"},
      {"SELECT * FROM missing", "no such table: missing"},
      {"DELETE FROM missing", "no such table: missing"},
  };
  for (const auto& c : cases) {
    auto r = run(driver->execute(c.sql));
    ASSERT_FALSE(r) << c.sql;
    // The error is a Query error whose message is exactly SQLite's text.
    EXPECT_EQ(r.error(), AppError::query(c.message)) << c.sql;
  }
  // The connection is still usable afterwards.
  exec_ok(*driver, "SELECT 1");
}

TEST_F(SqliteStatements, cancel_from_another_thread_interrupts_a_pinned_statement) {
  auto pinned = run(driver->pin_connection());
  ASSERT_TRUE(pinned);
  // The handle is taken before the statement starts. It is used from another thread on a context
  // of its own, because the test's context is blocked inside run.
  auto handle = (*pinned)->cancel_handle();
  steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the statement get going
    boost::asio::io_context other;
    cancelled_at = steady_clock::now();
    testing::run_task(other, handle->cancel());
  });
  // kEndless never finishes on its own, so it returns only once the cancel interrupts it.
  auto r = run((*pinned)->execute_with_limit(kEndless, 10, LimitMode::MayStop));
  auto ended_at = steady_clock::now();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::query("interrupted"));
  // The statement must end within 100 ms of the cancel call.
  EXPECT_LT(ended_at - cancelled_at, std::chrono::milliseconds(100));
  // After the interrupt, the pinned connection still runs statements, and so does the driver.
  EXPECT_TRUE((*pinned)->is_usable());

  auto again = run((*pinned)->execute_with_limit("SELECT 2", 1, LimitMode::MayStop));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->rows()->rows[0][0], CellValue::integer(2));
  exec_ok(*driver, "SELECT 3");
}

TEST_F(SqliteStatements, stale_cancel_does_not_interrupt_the_next_statement) {
  constexpr const char* kLong = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000) "
                                "SELECT count(*) FROM c";
  auto pinned = run(driver->pin_connection());
  ASSERT_TRUE(pinned);
  auto handle = (*pinned)->cancel_handle();

  // A cancel with nothing running does not carry over: neither the unpinned execute nor the next
  // pinned statement is interrupted.
  run(handle->cancel());
  auto unpinned = run(driver->execute(kLong));
  ASSERT_TRUE(unpinned) << unpinned.error().message();

  run(handle->cancel());
  auto next = run((*pinned)->execute_with_limit(kLong, 10, LimitMode::MayStop));
  ASSERT_TRUE(next) << next.error().message();
  // count(*) over 1..200000 is 200000, so the statement ran to completion.
  EXPECT_EQ(next->rows()->rows[0][0], CellValue::integer(200000));
}

TEST_F(SqliteStatements, pinned_connections_track_their_own_usability) {
  auto first = run(driver->pin_connection());
  ASSERT_TRUE(first);
  EXPECT_TRUE(driver->supports_pinning());
  EXPECT_TRUE((*first)->is_usable());
  (*first)->mark_broken();
  EXPECT_FALSE((*first)->is_usable());
  auto second = run(driver->pin_connection());
  ASSERT_TRUE(second);
  EXPECT_TRUE((*second)->is_usable());
}

TEST_F(SqliteStatements, close_refuses_later_work) {
  auto pinned = run(driver->pin_connection());
  ASSERT_TRUE(pinned);
  // close succeeds while a pin is held. Afterwards execute fails as Query, pinning fails as
  // Connection, and the old pin fails as Query.
  ASSERT_TRUE(run(driver->close()));
  auto r = run(driver->execute("SELECT 1"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<errors::Query>());
  auto pin = run(driver->pin_connection());
  ASSERT_FALSE(pin);
  EXPECT_TRUE(pin.error().is<errors::Connection>());
  auto p = run((*pinned)->execute_with_limit("SELECT 1", 1, LimitMode::MayStop));
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is<errors::Query>());
  // A second close still succeeds.
  EXPECT_TRUE(run(driver->close()));
}

TEST_F(SqliteStatements, seed_stops_at_the_first_failing_statement) {
  // The semicolon inside the string literal does not split a statement. The statements before the
  // failing INSERT stay applied, and the CREATE after it never runs.
  auto r = run(driver->seed_from_sql(
      "CREATE TABLE a(x); INSERT INTO a VALUES ('one; two');\n"
      "INSERT INTO nowhere VALUES (1); CREATE TABLE b(y);"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::query("no such table: nowhere"));
  auto a = exec_ok(*driver, "SELECT x FROM a");
  EXPECT_EQ(a.rows()->rows[0][0], CellValue::text("one; two"));
  EXPECT_FALSE(run(driver->execute("SELECT * FROM b")));
}

TEST_F(SqliteStatements, test_connection_succeeds_on_open_databases) {
  EXPECT_TRUE(run(driver->test_connection()));
  // An empty host resolves to an in-memory database.
  auto memory = try_open("");
  ASSERT_TRUE(memory);
  EXPECT_TRUE(run((*memory)->test_connection()));
}

class SqliteFactory : public SqliteTest {};

TEST_F(SqliteFactory, resolves_the_path_from_host_then_database) {
  struct Case {
    const char* host;
    const char* database;
    const char* path;
  } cases[] = {
      {"/data/a.db", "/data/b.db", "/data/a.db"}, {"localhost", "rel.db", "rel.db"},
      {":memory:", "f.db", "f.db"},               {"LOCALHOST", "x", "LOCALHOST"},
      {" localhost", "", " localhost"},           {"", "MAIN", "MAIN"},
      {"", "", ":memory:"},                       {"", "main", ":memory:"},
      {"localhost", ":memory:", ":memory:"},
  };
  // In these cases the host wins unless it is empty, "localhost" or ":memory:", compared exactly
  // with no trimming or case folding. Otherwise the database is used, and an empty name or "main"
  // means ":memory:".
  for (const auto& c : cases) {
    ConnectRequest req;
    req.host = c.host;
    req.database = c.database;
    EXPECT_EQ(resolve_sqlite_path(req), c.path) << c.host << " / " << c.database;
  }
  SqliteDriverFactory f;
  EXPECT_EQ(f.display_name(), "SQLite");
  // SQLite has no port.
  EXPECT_EQ(f.default_port(), std::nullopt);
  EXPECT_EQ(f.database_type(), DatabaseType::Sqlite);
}

TEST_F(SqliteFactory, creates_a_missing_file_and_reports_main_schema) {
  auto path = dir.file("new.db");
  // try_open asks for the file to be made by default, so the missing file is created.
  auto d = try_open(path);
  ASSERT_TRUE(d);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ((*d)->default_schema(), "main");
}

TEST_F(SqliteFactory, a_missing_file_is_not_found_unless_asked_to_make_it) {
  auto path = dir.file("typo.db");
  // Without create, a missing file is reported as DatabaseNotFound carrying the path, and no file
  // appears.
  auto refused = try_open(path, {}, {}, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (errors::DatabaseNotFound{path}));
  EXPECT_FALSE(std::filesystem::exists(path));
  // A missing folder is never made, asked or not.
  auto no_folder = try_open(dir.file("no/x.db"), {}, {}, false);
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().is<errors::DatabaseNotFound>());
  // The same path succeeds once creation is asked for, and leaves a regular file.
  auto made = try_open(path, {}, {}, true);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  exec_ok(**made, "CREATE TABLE t(x)");
  made->reset();
  // Found now, without asking again.
  EXPECT_TRUE(try_open(path, {}, {}, false));
}

// What is checked is what is opened: a link into a refused folder is refused however it is
// reached, and a link swapped back and forth while connects run never makes a file there.
TEST_F(SqliteFactory, links_into_refused_folders_make_no_file_there_even_while_swapped) {
  namespace fs = std::filesystem;
  // /dev is refused; its shared-memory folder is one a test may write in.
  const fs::path refused = fs::path("/dev/shm") / ("lumvex-race-" + std::to_string(::getpid()));
  // A folder named after the process id, so concurrent runs do not share it.
  fs::create_directories(refused);
  const fs::path fine = dir.path() / "fine";
  fs::create_directories(fine);
  // A folder link and a file link both lead into the refused folder; both opens must fail with the
  // sensitive-directory error.
  fs::create_directory_symlink(refused, dir.path() / "to-refused");
  fs::create_symlink(refused / "x.db", dir.path() / "x-refused.db");
  const AppError sys = AppError::connection(
      "SQLite connection failed: SQLite path is not permitted under a sensitive system directory");
  EXPECT_EQ(try_open(dir.file("to-refused/x.db")).error(), sys);
  EXPECT_EQ(try_open(dir.file("x-refused.db")).error(), sys);
  // Neither refused open left a file behind.
  EXPECT_TRUE(fs::is_empty(refused));

  // A folder link and a file link flipped between the fine and the refused place.
  const fs::path folder_link = dir.path() / "flip-dir";
  const fs::path file_link = dir.path() / "flip.db";
  // Both links exist before the swapper starts, and the connects go on until it has flipped
  // them many times: on a busy machine the swapper may not run at all for a while.
  fs::create_directory_symlink(fine, folder_link);
  fs::create_symlink(fine / "y.db", file_link);
  std::atomic<bool> stop{false};
  std::atomic<int> flips{0};
  // Each pass builds new links under temporary names and renames them over the live ones. POSIX
  // rename replaces a link in one step, so a connect always sees a whole link pointing one way or
  // the other.
  std::thread swapper([&] {
    for (bool to_refused = true; !stop.load(); to_refused = !to_refused, ++flips) {
      std::error_code ec;
      const fs::path tmp_dir = dir.path() / "flip-dir.new";
      const fs::path tmp_file = dir.path() / "flip.db.new";
      // Errors are ignored throughout; a leftover from an earlier pass is simply removed first.
      fs::remove(tmp_dir, ec);
      fs::remove(tmp_file, ec);
      fs::create_directory_symlink(to_refused ? refused : fine, tmp_dir, ec);
      fs::create_symlink(to_refused ? refused / "y.db" : fine / "y.db", tmp_file, ec);
      fs::rename(tmp_dir, folder_link, ec);
      fs::rename(tmp_file, file_link, ec);
      // Flat out, the links may change under nearly every connect; now and then the fine
      // place is held a moment, so some connects also see it whole.
      if (!to_refused && flips.load() % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  int opened = 0;
  int turned_away = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // At least 150 rounds. After that the connects keep going until the swapper has flipped 400
  // times and both outcomes have been seen, or 20 seconds pass.
  for (int i = 0; i < 150 || ((flips.load() < 400 || opened == 0 || turned_away == 0) &&
                              std::chrono::steady_clock::now() < give_up);
       ++i) {
    for (const fs::path& p : {folder_link / "y.db", file_link}) {
      auto d = try_open(p.string());
      if (d) {
        ++opened;
        // A successful open made y.db in the fine folder. Removing it forces the next open to
        // create the file again, so an open that lands in the refused folder would leave its file
        // there.
        fs::remove(fine / "y.db");
      } else {
        ++turned_away;
      }
    }
  }
  stop = true;
  swapper.join();
  EXPECT_TRUE(fs::is_empty(refused)) << "a file was made in " << refused;
  EXPECT_GT(opened, 0);
  EXPECT_GT(turned_away, 0);
  fs::remove_all(refused);
}

// Table pages read through a connection of their own: a statement that holds the session's
// connection does not hold them up.
TEST_F(SqliteFactory, table_pages_do_not_wait_behind_a_running_statement) {
  auto path = dir.file("busy.db");
  {
    RawDb raw(path);
    raw.exec("CREATE TABLE t(id INTEGER PRIMARY KEY); INSERT INTO t VALUES (1), (2), (3);");
  }
  auto d = try_open(path);
  ASSERT_TRUE(d);
  auto pinned = run((*d)->pin_connection());
  ASSERT_TRUE(pinned);
  auto cancel = (*pinned)->cancel_handle();
  std::atomic<bool> long_done{false};
  bool page_before_long = false;
  // One coroutine on the test context starts the long count on the pinned connection, detached,
  // and waits 50 ms. It then reads a page and a count through the driver while the long count
  // still runs.
  run([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Runs until cancelled (or, were the page to wait for it, for the best part of a minute).
    boost::asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          co_await (*pinned)->execute_with_limit(
              "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 500000000) "
              "SELECT count(*) FROM c",
              10, LimitMode::MayStop);
          long_done = true;
        },
        boost::asio::detached);
    // Lets the statement take the connection first.
    boost::asio::steady_timer t(ex, std::chrono::milliseconds(50));
    co_await t.async_wait(boost::asio::use_awaitable);
    TablePageQuery q;
    auto page = co_await (*d)->select_rows("main", "t", q);
    EXPECT_TRUE(page && page->rows.size() == 3u);
    auto count = co_await (*d)->count_rows("main", "t", {});
    EXPECT_EQ(count.value_or(0), 3u);
    // Set only when both reads finished before the long statement did.
    page_before_long = !long_done.load();
    // Cancelling ends the long statement. The loop then waits for its coroutine to finish, so that
    // coroutine is done before the locals it refers to go away.
    co_await cancel->cancel();
    while (!long_done.load()) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
  }());
  EXPECT_TRUE(page_before_long);
}

TEST_F(SqliteFactory, in_memory_databases_are_private_to_their_driver) {
  auto a = try_open("");
  auto b = try_open(":memory:");
  ASSERT_TRUE(a && b);
  // An empty host and ":memory:" each open their own in-memory database; a table made in one is
  // absent from the other.
  exec_ok(**a, "CREATE TABLE only_here(x)");
  EXPECT_FALSE(run((*b)->execute("SELECT * FROM only_here")));
}

TEST_F(SqliteFactory, open_failures_are_clear_errors) {
  // A missing folder fails as a Connection error with the common prefix, and the folder is not
  // created.
  auto missing_dir = try_open(dir.file("no/such/dir/x.db"));
  ASSERT_FALSE(missing_dir);
  EXPECT_TRUE(missing_dir.error().is<errors::Connection>());
  EXPECT_TRUE(missing_dir.error().get_if<errors::Connection>()->message.starts_with("SQLite connection failed: "))
      << missing_dir.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir.file("no")));

  auto directory = try_open(dir.path().string());
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().get_if<errors::Connection>()->message.starts_with("SQLite connection failed: "));

  // The explicit length keeps the embedded NUL in the string. The driver refuses the path, and no
  // file named "a" appears.
  auto nul = try_open(std::string("a\0b.db", 6));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), AppError::connection("SQLite connection failed: path contains a NUL character"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("a")));
}

TEST_F(SqliteFactory, corrupt_file_fails_its_statements_without_crashing) {
  auto path = dir.file("corrupt.db");
  // 8192 bytes of 'z' are no SQLite header. The open still succeeds, and the first statement is
  // what fails.
  std::ofstream(path) << std::string(8192, 'z');
  auto d = try_open(path);
  ASSERT_TRUE(d);
  auto r = run((*d)->execute("SELECT * FROM sqlite_master"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::query("file is not a database"));
  // Catalogue reads fail on the same file as well.
  EXPECT_FALSE(run((*d)->get_tables("main")));
}

TEST_F(SqliteFactory, locked_database_reports_busy) {
  auto path = dir.file("locked.db");
  RawDb raw(path);
  // The raw handle holds an exclusive transaction with a pending write, so the driver cannot read
  // the table.
  raw.exec("CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);");
  // With a 50 ms busy timeout, the wait before the lock error is short.
  auto d = try_open(path, {.server_mode = false, .busy_timeout = std::chrono::milliseconds(50)});
  ASSERT_TRUE(d);
  auto r = run((*d)->execute("SELECT * FROM t"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::query("database is locked"));
  // Once the raw handle commits, the same read succeeds on the same driver.
  raw.exec("COMMIT");
  EXPECT_TRUE(run((*d)->execute("SELECT * FROM t")));
}

TEST_F(SqliteFactory, file_names_are_never_uris) {
  auto old = std::filesystem::current_path();
  // The working directory moves to the temporary folder so relative names land there. It is
  // restored before any ASSERT can return early.
  std::filesystem::current_path(dir.path());
  auto d = try_open("file:plain.db?mode=memory");
  bool attached = false;
  if (d) {
    exec_ok(**d, "CREATE TABLE kept(x)");
    // ATTACH takes a plain name as well.
    attached = run((*d)->execute("ATTACH 'file:att.db?mode=memory' AS o")).has_value();
  }
  std::filesystem::current_path(old);
  ASSERT_TRUE(d);
  EXPECT_TRUE(attached);
  // Both names exist as literal files, so neither was read as a URI asking for memory mode.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "file:plain.db?mode=memory"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "file:att.db?mode=memory"));
}

TEST_F(SqliteFactory, server_mode_keeps_statements_away_from_other_files) {
  auto d = try_open(dir.file("srv.db"), {.server_mode = true});
  ASSERT_TRUE(d);
  // In server mode, ATTACH and VACUUM INTO aimed at another file both fail and leave no file.
  for (const auto& sql : {fmt::format("ATTACH '{}' AS x", dir.file("other.db")),
                   fmt::format("VACUUM INTO '{}'", dir.file("copy.db"))}) {
    auto r = run((*d)->execute(sql));
    EXPECT_FALSE(r) << sql;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("other.db")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("copy.db")));

  // Without server mode, the same VACUUM INTO is allowed and writes the copy.
  auto desktop = try_open(dir.file("desk.db"));
  ASSERT_TRUE(desktop);
  exec_ok(**desktop, fmt::format("VACUUM INTO '{}'", dir.file("copy.db")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("copy.db")));
}

// ATTACH and VACUUM INTO (which SQLite announces as an ATTACH of its target) pass the same
// path check as the file the session opened; a name SQLite cannot tell is refused.
TEST_F(SqliteFactory, attached_files_pass_the_path_check) {
  namespace fs = std::filesystem;
  // A per-process name under /etc. It is refused when named directly, when reached through a
  // dangling link, and as the target of VACUUM INTO.
  const std::string refused = "/etc/lumvex-attach-" + std::to_string(::getpid()) + ".db";
  fs::create_symlink(refused, dir.path() / "dangling.db");
  // linked.db points to a file inside the temporary folder; an ATTACH through it is allowed and
  // makes the file at the link's target.
  fs::create_symlink(dir.file("linked-target.db"), dir.path() / "linked.db");
  auto d = try_open(dir.file("desk.db"));
  ASSERT_TRUE(d);
  struct Case {
    std::string sql;
    bool runs;
    std::string creates;  // the file a statement that runs leaves behind
  };
  const std::vector<Case> cases = {
      {fmt::format("ATTACH '{}' AS x", refused), false, ""},
      {"ATTACH '/etc/passwd' AS x", false, ""},
      {fmt::format("ATTACH '{}' AS x", dir.file("dangling.db")), false, ""},
      {"ATTACH ('/etc/lumvex-' || 'attach.db') AS x", false, ""},
      {fmt::format("VACUUM INTO '{}'", refused), false, ""},
      {fmt::format("VACUUM INTO '{}'", dir.file("dangling.db")), false, ""},
      {fmt::format("ATTACH '{}' AS x; CREATE TABLE x.t(a); DETACH x", dir.file("other.db")), true,
       dir.file("other.db")},
      {fmt::format("ATTACH '{}' AS x; CREATE TABLE x.t(a); DETACH x", dir.file("linked.db")), true,
       dir.file("linked-target.db")},
      {"ATTACH ':memory:' AS m; DETACH m", true, ""},
      {fmt::format("VACUUM INTO '{}'", dir.file("copy.db")), true, dir.file("copy.db")},
  };
  for (const auto& c : cases) {
    auto r = run((*d)->execute(c.sql));
    EXPECT_EQ(r.has_value(), c.runs) << c.sql << ": " << (r ? "" : r.error().message());
    // Refused statements must fail in the authorizer, which its message shows.
    if (!c.runs && !r) {
      EXPECT_NE(r.error().message().find("authori"), std::string::npos) << c.sql << ": " << r.error().message();
    }
    if (!c.creates.empty()) {
      EXPECT_TRUE(fs::exists(c.creates)) << c.sql;
    }
  }
  EXPECT_FALSE(fs::exists(refused));
  // Clears both /etc names, whatever happened above.
  fs::remove("/etc/lumvex-attach.db");
  fs::remove(refused);
}

TEST_F(SqliteFactory, extension_loading_stays_off) {
  auto d = try_open("");
  ASSERT_TRUE(d);
  // load_extension is refused as not authorized, without the missing library ever being reached.
  auto r = run((*d)->execute("SELECT load_extension('/nonexistent/libx.so')"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::query("not authorized"));
}

}  // namespace
}  // namespace lumvex::sqlite

namespace lumvex::sqlite {
namespace {

TEST_F(SqliteFactory, idle_connection_is_replaced_after_ten_minutes) {
  // ManualClock stands in for real time, so advance moves the driver's idle reckoning forward
  // without waiting.
  ManualClock clock;
  auto d = try_open(":memory:", {.clock = &clock});
  ASSERT_TRUE(d);
  exec_ok(**d, "CREATE TABLE scratch(x)");
  // After 599 s idle the connection is kept and the table is still there.
  clock.advance(std::chrono::seconds(599));
  EXPECT_TRUE(run((*d)->execute("SELECT * FROM scratch")));
  // 601 s since the last use passes the ten-minute mark, so the next call gets a new connection.
  clock.advance(std::chrono::seconds(601));
  // The in-memory database belonged to the closed connection.
  auto gone = run((*d)->execute("SELECT * FROM scratch"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), AppError::query("no such table: scratch"));
  // The new connection answers cancels as well.
  auto pinned = run((*d)->pin_connection());
  ASSERT_TRUE(pinned);
  // The handle comes from a pin on the replacement connection; the cancel runs from a second
  // thread after 100 ms.
  auto handle = (*pinned)->cancel_handle();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    boost::asio::io_context other;
    testing::run_task(other, handle->cancel());
  });
  auto r = run((*pinned)->execute_with_limit(kEndless, 1, LimitMode::MayStop));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::query("interrupted"));
}

}  // namespace
}  // namespace lumvex::sqlite
