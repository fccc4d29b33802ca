// The classifier's SQLite reading checked against the real SQLite library on a file.
#include <filesystem>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "lumvex/ops/query/safety.hpp"

namespace lumvex::ops {
namespace {

class SqliteReal : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "ops_classifier_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            ".db";
    std::filesystem::remove(path_);
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  }
  void TearDown() override {
    sqlite3_close(db_);
    std::filesystem::remove(path_);
  }

  void exec(const std::string& sql) { sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

  std::string fingerprint() {
    std::string out;
    auto collect = [](void* acc, int n, char** values, char**) {
      auto* s = static_cast<std::string*>(acc);
      for (int i = 0; i < n; ++i) *s += (values[i] ? values[i] : "null") + std::string(",");
      return 0;
    };
    sqlite3_exec(db_, "SELECT name FROM sqlite_schema ORDER BY name", collect, &out, nullptr);
    out += "|";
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
    exec("DROP TABLE IF EXISTS t; DROP TABLE IF EXISTS t3; CREATE TABLE t (id INTEGER); INSERT INTO t VALUES (1), (2);"
         "PRAGMA user_version = 0");
    const std::string before = fingerprint();
    exec(c.sql);
    const bool wrote = fingerprint() != before;
    EXPECT_EQ(wrote, c.writes) << "SQLite's behaviour is not what the case says";
    if (wrote) {
      EXPECT_FALSE(is_read_only_sql(c.sql, DatabaseType::Sqlite));
    }
  }
}

}  // namespace
}  // namespace lumvex::ops
