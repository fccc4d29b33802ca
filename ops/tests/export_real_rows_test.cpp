// Exports of real driver rows, read straight from the rows' own text, must give the bytes
// the value-based writer gives for the same rows.
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lumvex/core/async/test_context.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/ops/export/result_export.hpp"
#include "lumvex/sqlite/sqlite_driver.hpp"
#include "engine_runs.hpp"
#ifdef LUMVEX_OPS_HAVE_LIBPQ
#include "lumvex/postgres/postgres_driver.hpp"
#endif

namespace lumvex::ops {
namespace {

// The value-based writers, cell by cell, over the rows turned into values.
std::string old_csv_of(const QueryResult& r) {
  std::string out;
  for (std::size_t i = 0; i < r.columns.size(); ++i) {
    if (i) out += ',';
    // Header cells go through the same CSV escaping as data cells, so a column name with a comma
    // or quote is quoted the same way.
    out += csv_cell_text(CellValue::text(r.columns[i].name));
  }
  out += '\n';
  // to_rows turns the stored rows into values, the step the direct exporters skip.
  for (const Row& row : r.rows.to_rows()) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) out += ',';
      out += csv_cell_text(row[i]);
    }
    out += '\n';
  }
  return out;
}

std::string old_json_of(const QueryResult& r) {
  std::string out;
  JsonWriter w(out, true);
  w.begin_array();
  for (const Row& row : r.rows.to_rows()) {
    std::vector<std::pair<std::string, JsonValue>> members;
    for (std::size_t i = 0; i < row.size(); ++i) {
      const std::string key = i < r.columns.size() ? r.columns[i].name : "?";
      // A repeated key overwrites the earlier value in place, so the key keeps its first position
      // but takes the later cell. A cell beyond the column list is keyed "?".
      auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
      if (it != members.end()) it->second = cell_to_json(row[i]);
      else members.emplace_back(key, cell_to_json(row[i]));
    }
    w.begin_object();
    for (const auto& [k, v] : members) {
      w.key(k);
      w.value(v);
    }
    w.end_object();
  }
  w.end_array();
  return out;
}

std::string old_sql_of(const DatabaseDriver& d, const QueryResult& r) {
  std::string cols;
  for (std::size_t i = 0; i < r.columns.size(); ++i) cols += (i ? ", " : "") + d.quote_identifier(r.columns[i].name);
  std::string out;
  for (const Row& row : r.rows.to_rows()) {
    // Each row becomes one INSERT into the fixed target s.t, with quoted identifiers and each cell
    // written as a literal for the driver's database type.
    out += "INSERT INTO " + d.quote_identifier("s") + "." + d.quote_identifier("t") + " (" + cols + ") VALUES (";
    for (std::size_t i = 0; i < row.size(); ++i) out += (i ? ", " : "") + sql_literal(row[i], d.database_type());
    out += ");\n";
  }
  return out;
}

class ExportRealRows : public ::testing::Test {
 protected:
  void TearDown() override {
    // Closing the driver is itself a task, so it must run on the same context before the fixture
    // is destroyed.
    if (driver_) testing::until_done(io_, driver_->close());
  }

  QueryResult select(const std::string& sql) {
    // Reads up to 1000 rows to the end; the test tables are far smaller than that.
    auto r = testing::until_done(io_, driver_->execute_with_limit(sql, 1000, LimitMode::ReadToEnd));
    if (!r) ADD_FAILURE() << sql << ": " << r.error().message();
    // A failed or non-row result gives an empty QueryResult, which expect_same_exports then
    // rejects because it has no rows.
    if (!r || !r->rows()) return {};
    return *r->rows();
  }
  void run_sql(const std::string& sql) {
    auto r = testing::until_done(io_, driver_->execute_with_limit(sql, 1000, LimitMode::ReadToEnd));
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  void expect_same_exports(const QueryResult& r) {
    ASSERT_FALSE(r.rows.empty());
    EXPECT_EQ(export_csv(r), old_csv_of(r));
    EXPECT_EQ(export_json(r), old_json_of(r));
    // Uses the same s and t names as old_sql_of, so the two texts can be compared byte for byte.
    EXPECT_EQ(export_sql(*driver_, "s", "t", r), old_sql_of(*driver_, r));
  }

  lumvex::TestContext io_;
  DriverPtr driver_;
};

TEST_F(ExportRealRows, sqlite_file_rows_export_as_the_value_writers_do) {
  // The process id in the file name keeps concurrent runs from sharing a database file, and any
  // leftover file is removed first.
  const auto path = std::filesystem::path(::testing::TempDir()) / ("export_rows_" + std::to_string(::getpid()) + ".db");
  std::filesystem::remove(path);
  sqlite::SqliteDriverFactory factory;
  ConnectRequest req;
  req.type = DatabaseType::Sqlite;
  req.host = path.string();
  req.create_if_missing = true;
  auto made = testing::until_done(io_, factory.create_driver(req));
  ASSERT_TRUE(made) << made.error().message();
  driver_ = *made;
  run_sql("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, j JSON, n NUMERIC)");
  // The rows cover extremes and escaping hazards: the largest int64, -0.0, 1e300, empty and
  // non-empty blobs, quotes, commas, a leading "=", control characters, non-ASCII text, and NULL
  // in every column.
  run_sql(
      "INSERT INTO t VALUES "
      "(9223372036854775807, 0.1, 'plain', x'00ff', '{\"a\": [1, 2.50]}', 1.5), "
      "(-1, -0.0, 'comma, \"quote\" and ''apos''', x'', '[]', 'abc'), "
      "(0, 1e300, '=SUM(A1)', NULL, 'null', NULL), "
      "(NULL, NULL, 'line' || char(10) || 'break\\ tab' || char(9) || char(1), NULL, NULL, 3), "
      "(42, 2.5e-8, 'ünïcødé ✓ 🐢', x'616263', '{\"k\": \"v\"}', -7)");
  expect_same_exports(select("SELECT * FROM t ORDER BY rowid"));
  // A repeated column name keeps its first place and the later value in the JSON file.
  expect_same_exports(select("SELECT i AS x, s AS x, r FROM t ORDER BY rowid"));
  // Removed again so the temporary directory does not keep the file.
  std::filesystem::remove(path);
}

#ifdef LUMVEX_OPS_HAVE_LIBPQ
TEST_F(ExportRealRows, postgres_rows_export_as_the_value_writers_do) {
  const char* host = std::getenv("LUMVEX_TEST_PG_HOST");
  // The test is skipped unless host and port are given in the environment; the other settings are
  // read as given.
  if (!host || !std::getenv("LUMVEX_TEST_PG_PORT")) GTEST_SKIP() << "LUMVEX_TEST_PG_* not set";
  ConnectRequest req;
  req.type = DatabaseType::Postgres;
  req.host = host;
  req.port = static_cast<std::uint16_t>(std::atoi(std::getenv("LUMVEX_TEST_PG_PORT")));
  req.username = std::getenv("LUMVEX_TEST_PG_USER");
  const char* pw = std::getenv("LUMVEX_TEST_PG_PASSWORD");
  req.password = SecretString(pw ? pw : "");
  req.database = std::getenv("LUMVEX_TEST_PG_DATABASE");
  req.ssl_mode = SslMode::Disable;
  auto made = testing::until_done(io_, postgres::PostgresDriverFactory().create_driver(req));
  ASSERT_TRUE(made) << made.error().message();
  driver_ = *made;
  const std::string rows =
      "(VALUES "
      "(9223372036854775807::int8, 12345678901234567890.123::numeric, 'O''Brien \\ back, \"q\"'::text, "
      " timestamptz '2024-02-29 23:59:59.123456+00', '{\"b\": [1, 2.50, -0], \"a\": {\"x\": null}}'::jsonb, "
      " '{\"a\": 1, \"a\": 2}'::json, '\\x00ff10'::bytea, true, 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid, "
      " 0.1::float8, date '2024-02-29'), "
      "(-1, 'NaN', E'line\\nbreak\\ttab\\u0001', timestamptz '1999-12-31 00:00:00+00', 'null', '[]', '\\x', false, "
      " NULL, 'NaN', date '1000-01-01'), "
      "(NULL, NULL, '=cmd ünïcødé ✓ 🐢', NULL, NULL, NULL, NULL, NULL, NULL, '-Infinity', NULL), "
      "(0, 0, '', NULL, '\"str\"', '1e5', NULL, NULL, NULL, -0.0, NULL)"
      ") AS v(i, n, s, ts, jb, j, by, ok, u, f, d)";
  // UTC makes the timestamptz columns render the same whatever the server's zone.
  run_sql("SET TIME ZONE 'UTC'");
  const QueryResult all = select("SELECT * FROM " + rows);
  expect_same_exports(all);
  // Every kind of cell the driver gives took part (bytea arrives as its hex text).
  std::set<CellKind> kinds;
  // Collects the kind of every cell, so the check below proves each listed kind took part in the
  // comparison.
  for (const RowRef row : all.rows)
    for (std::size_t i = 0; i < row.size(); ++i) kinds.insert(row.cell(i).kind());
  EXPECT_EQ(kinds, (std::set<CellKind>{CellKind::Null, CellKind::Bool, CellKind::Int, CellKind::Float, CellKind::Text,
                                       CellKind::Json}));
  // Repeats the duplicate-column-name case on PostgreSQL rows.
  expect_same_exports(select("SELECT i AS x, s AS x, f FROM " + rows));
}
#endif

}  // namespace
}  // namespace lumvex::ops
