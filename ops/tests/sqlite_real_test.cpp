// The classifier's SQLite reading checked against the real SQLite library on a file, and
// the engine over the real SQLite driver on the demo database.
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lumvex/core/async/test_context.hpp"
#include "lumvex/ops/query/engine.hpp"
#include "lumvex/ops/query/safety.hpp"
#include "lumvex/sqlite/sqlite_driver.hpp"
#include "engine_runs.hpp"

namespace lumvex::ops {
namespace {

// Gives each test a fresh SQLite file opened directly through the C library, with no classifier or
// engine in between, so a test observes what SQLite itself does with a text.
class SqliteReal : public ::testing::Test {
 protected:
  void SetUp() override {
    // CTest runs each test in a process of its own, several at once: the file is the process's.
    path_ = ::testing::TempDir() + "ops_classifier_" + std::to_string(::getpid()) + ".db";
    // Removes any file left by an earlier run with the same pid, so every test opens an empty
    // database.
    std::filesystem::remove(path_);
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  }
  void TearDown() override {
    // Closes the handle before deleting the file it refers to.
    sqlite3_close(db_);
    std::filesystem::remove(path_);
  }

  // Return codes are discarded; a case is judged only by the fingerprint. sqlite3_exec stops at
  // the first failing statement, so text after an error never runs.
  void exec(const std::string& sql) { sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

  std::string fingerprint() {
    std::string out;
    // sqlite3_exec callback: appends every column of the row and a comma, writing null for NULL;
    // returning 0 lets the query continue.
    auto collect = [](void* acc, int n, char** values, char**) {
      auto* s = static_cast<std::string*>(acc);
      for (int i = 0; i < n; ++i) *s += (values[i] ? values[i] : "null") + std::string(",");
      return 0;
    };
    sqlite3_exec(db_, "SELECT name FROM sqlite_schema ORDER BY name", collect, &out, nullptr);
    out += "|";
    // If t was dropped, this query fails and adds nothing, so the ids vanish from the fingerprint
    // as well as the name.
    sqlite3_exec(db_, "SELECT id FROM t ORDER BY id", collect, &out, nullptr);
    out += "|";
    sqlite3_exec(db_, "PRAGMA user_version", collect, &out, nullptr);
    return out;
  }

  std::string path_;
  sqlite3* db_ = nullptr;
};

struct ProofCase {
  std::string sql;
  bool writes;
};

TEST_F(SqliteReal, classifier_verdicts_match_what_sqlite_does) {
  // The writes flag records SQLite's own behaviour. A '--' comment is not ended by a carriage
  // return, so the DROP after it never runs, and SELECT ... INTO does not write.
  const std::vector<ProofCase> cases = {
      {"SELECT $a('); DROP TABLE t; SELECT ('", true},
      {"SELECT @x, :y, ?1; DELETE FROM t", true},
      {"SELECT 1 -- x\r; DROP TABLE t", false},
      {"SELECT 1 /* x */; DROP TABLE t", true},
      {"PRAGMA user_version = 5", true},
      {"SELECT * INTO t3 FROM t", false},
      {"SELECT 'DROP TABLE t; DELETE FROM t'", false},
      {"SELECT [drop table t;] FROM t", false},
      {"SELECT \"a\"\"; DROP TABLE t; --\" FROM t", false},
      {"SELECT `a``; DROP TABLE t; --` FROM t", false},
      {"pragma table_info(t)", false},
      {"WITH x AS (SELECT 1) SELECT * FROM x", false},
      {"SELECT 1; SELECT 2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // Before each case, restores t to ids 1 and 2, drops any t3 and zeroes user_version, so every
    // fingerprint starts from the same state.
    exec("DROP TABLE IF EXISTS t; DROP TABLE IF EXISTS t3; CREATE TABLE t (id INTEGER); INSERT INTO t VALUES (1), (2);"
         "PRAGMA user_version = 0");
    const std::string before = fingerprint();
    exec(c.sql);
    const bool wrote = fingerprint() != before;
    EXPECT_EQ(wrote, c.writes) << "SQLite's behaviour is not what the case says";
    // Only the writing direction is demanded here: when SQLite changed the file, the classifier
    // must not call the text read-only. Texts that do not write place no requirement on it.
    if (wrote) {
      EXPECT_FALSE(is_read_only_sql(c.sql, DatabaseType::Sqlite));
    }
  }
}

// Runs the query engine over the real SQLite driver on a per-test copy of the demo database,
// through one pinned connection.
class SqliteDemoEngine : public ::testing::Test {
 public:
  static std::filesystem::path suite_dir() {
    return std::filesystem::path(::testing::TempDir()) / ("ops_demo_" + std::to_string(::getpid()));
  }
  // The demo is built once; each test works on a copy of it.
  static void SetUpTestSuite() {
    lumvex::TestContext io;
    // Empty until the completion handler runs. The loop below drives io one handler at a time
    // until it is set, turning the coroutine into a blocking call.
    std::optional<VoidResult> built;
    sqlite::SqliteDriverFactory factory;
    // Outlives the task, which holds it by reference.
    const std::filesystem::path path = suite_dir() / "demo.db";
    boost::asio::co_spawn(io, sqlite::rebuild_demo_database(path, factory),
                          [&](std::exception_ptr e, VoidResult r) {
                            // An exception escaping the task becomes an internal error, so built
                            // is set on every way the task can end.
                            built = e ? VoidResult(fail(AppError::internal("demo rebuild threw"))) : std::move(r);
                          });
    while (!built) io.run_one();
    // A failed build is only recorded; the tests still run and fail at the copy if no demo file
    // was written.
    if (!*built) ADD_FAILURE() << built->error().message();
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // The error_code overload keeps a missing directory from throwing during teardown.
    std::filesystem::remove_all(suite_dir(), ec);
  }

 protected:
  void SetUp() override {
    // A directory per test name keeps tests in the suite from sharing one database file.
    dir_ = suite_dir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const auto path = dir_ / "demo.db";
    std::filesystem::create_directories(dir_);
    std::error_code copied;
    std::filesystem::copy_file(suite_dir() / "demo.db", path, copied);
    ASSERT_FALSE(copied) << copied.message();
    sqlite::SqliteDriverFactory factory;
    ConnectRequest req;
    req.type = DatabaseType::Sqlite;
    // For SQLite the file path travels in the host field.
    req.host = path.string();
    req.create_if_missing = true;
    auto made = until_done(factory.create_driver(req));
    ASSERT_TRUE(made) << made.error().message();
    driver = *made;
    // Every statement in a test goes through this one pinned connection.
    auto pin = until_done(driver->pin_connection());
    ASSERT_TRUE(pin) << pin.error().message();
    pinned = std::move(*pin);
    engine = query_engine_new(driver, QueryEngineDefaults{}, std::make_shared<NoopAuditSink>(), "session-demo",
                              shared_query_history_new());
  }
  void TearDown() override {
    // Releases the pinned connection before closing the driver, then deletes the test's copy.
    pinned.reset();
    if (driver) until_done(driver->close());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  template <class T>
  T until_done(Task<T> task) {
    return testing::until_done(io, std::move(task));
  }
  Result<StatementResult> user_runs(const std::string& sql) { return testing::user_runs(io, engine, pinned, sql); }

  // Returns -1 when the query fails, answers without a row set, or returns no row. The first cell
  // is read as int64, and std::get throws if it holds another type.
  std::int64_t count_of(const std::string& table) {
    auto r = user_runs("SELECT count(*) FROM " + table);
    if (!r || !r->rows() || r->rows()->rows.empty()) return -1;
    return std::get<std::int64_t>(r->rows()->rows[0][0].v);
  }

  std::filesystem::path dir_;
  lumvex::TestContext io;
  DriverPtr driver;
  PinnedPtr pinned;
  QueryEngine engine;
};

// Cases run in order on the same t2, so t2_rows accumulates: 3503 after the CTE insert, 3504 after
// one more row, and 7007 once the RETURNING insert adds 3503 again. Texts that write come back
// whole, even when they also return rows, while plain reads stop at 1000 rows and are marked
// truncated.
TEST_F(SqliteDemoEngine, writes_run_whole_and_plain_reads_are_cut_at_the_row_limit) {
  ASSERT_TRUE(user_runs("CREATE TABLE t2 (TrackId INTEGER)"));
  struct Case {
    std::string sql;
    std::optional<std::uint64_t> affected;  // else rows are answered
    std::size_t rows;
    bool truncated;
    std::int64_t t2_rows;  // afterwards
  };
  const std::vector<Case> cases = {
      {"WITH s AS (SELECT TrackId FROM Track) INSERT INTO t2 SELECT TrackId FROM s", 3503, 0, false, 3503},
      {"INSERT INTO t2 VALUES (0); SELECT TrackId FROM Track", std::nullopt, 3503, false, 3504},
      {"INSERT INTO t2 SELECT TrackId FROM Track RETURNING TrackId", std::nullopt, 3503, false, 7007},
      {"SELECT * FROM Track", std::nullopt, 1000, true, 7007},
      {"WITH s AS (SELECT TrackId FROM Track) SELECT * FROM s", std::nullopt, 1000, true, 7007},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = user_runs(c.sql);
    ASSERT_TRUE(r) << r.error().message();
    if (c.affected) {
      ASSERT_TRUE(r->affected());
      EXPECT_EQ(r->affected()->affected_rows, *c.affected);
    } else {
      ASSERT_TRUE(r->rows());
      EXPECT_EQ(r->rows()->rows.size(), c.rows);
      EXPECT_EQ(r->rows()->truncated, c.truncated);
    }
    EXPECT_EQ(count_of("t2"), c.t2_rows);
  }
}

TEST_F(SqliteDemoEngine, several_statements_answer_with_the_last_ones_columns) {
  auto r = user_runs("SELECT 1 AS a, 2 AS b; SELECT 3 AS c");
  ASSERT_TRUE(r && r->rows()) << (r ? "affected" : r.error().message());
  ASSERT_EQ(r->rows()->columns.size(), 1U);
  EXPECT_EQ(r->rows()->columns[0].name, "c");
  EXPECT_EQ(r->rows()->rows, (std::vector<Row>{{CellValue::integer(3)}}));
}

}  // namespace
}  // namespace lumvex::ops
