/*
 * Integration test against a live MySQL/MariaDB server. It checks that prepared statements with
 * conversion on build the same cells as converting raw rows afterwards, and the same cells as the
 * text protocol. The fixture connects in SetUp and closes in TearDown. Its text_run and prepared
 * helpers each run one call to completion on io_ and throw on any client error, so a failed
 * statement ends the test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "lumvex/core/async/test_context.hpp"
#include "connection.hpp"
#include "mysql_test_env.hpp"
#include "values.hpp"

namespace lumvex::mysql {
namespace {

using testing::MysqlEnv;
using testing::run;

// Writes every row, from index 0 up to size(), into one string, so whole pages compare as a single
// value.
std::string prepared_rows_json(const ResultRows& rows) {
  std::string out;
  rows.append_text(out, 0, rows.size());
  return out;
}

class PreparedRowsTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto e = MysqlEnv::from_environment();
    // GTEST_SKIP leaves SetUp at once, so conn_ stays null and TearDown closes nothing.
    if (!e) GTEST_SKIP() << "LUMVEX_TEST_MYSQL_* not set";
    env_ = *e;
    // run blocks until the coroutine ends, so the references captured here stay valid for its
    // whole run.
    run(io_, [&]() -> Task<void> {
      ConnectParams p;
      p.host = env_.host;
      p.port = env_.port;
      p.user = env_.user;
      p.password = SecretString(env_.password);
      p.database = env_.database;
      p.ssl_mode = SslMode::Disable;
      // An exception thrown here leaves SetUp, and gtest reports it as a test failure.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      auto c = co_await MysqlConnection::connect(io_.get_executor(), p, deadline);
      if (!c) throw std::runtime_error(c.error().full_text);
      conn_ = std::move(*c);
    });
  }
  void TearDown() override {
    if (conn_) run(io_, [&]() -> Task<void> { co_await conn_->close(); });
  }

  FetchedResult text_run(const std::string& sql, bool convert) {
    // The coroutine assigns the result, and it is read only after run returns.
    std::optional<std::expected<FetchedResult, ClientError>> r;
    // Reads to the end, bounded by kResultByteLimit. With convert true, the rows arrive as ready
    // cells, which the test reads from text.cells.
    run(io_, [&]() -> Task<void> { r = co_await conn_->run(sql, std::nullopt, LimitMode::ReadToEnd,
                                                           kResultByteLimit, convert); });
    if (!*r) throw std::runtime_error(sql + ": " + (*r).error().full_text);
    return std::move(**r);
  }

  FetchedResult prepared(const std::string& sql, const std::vector<Param>& params, bool convert) {
    std::optional<std::expected<FetchedResult, ClientError>> r;
    // With convert true, the raw rows stay empty and the results are only in cells, as the test
    // asserts.
    run(io_, [&]() -> Task<void> { r = co_await conn_->run_prepared(sql, params, convert); });
    if (!*r) throw std::runtime_error(sql + ": " + (*r).error().full_text);
    return std::move(**r);
  }

  lumvex::TestContext io_;
  MysqlEnv env_;
  std::unique_ptr<MysqlConnection> conn_;
};

// Bound-parameter pages written straight into the rows answer with the same JSON as the
// value rows they replace, and as the text protocol gives for the same rows.
TEST_F(PreparedRowsTest, bound_pages_write_the_same_json_as_value_rows_and_the_text_path) {
  text_run("DROP TABLE IF EXISTS prepared_rows_t", false);
  text_run(
      "CREATE TABLE prepared_rows_t (k INT PRIMARY KEY, label VARCHAR(40), flag TINYINT(1), big BIGINT UNSIGNED, "
      "amount DECIMAL(12,4), ratio DOUBLE, f FLOAT, day DATE, moment DATETIME(6), span TIME(3), yr YEAR, "
      "raw BLOB, doc JSON, note TEXT, bits BIT(12)) DEFAULT CHARSET=utf8mb4",
      false);
  // Row 1 holds extreme or tricky values such as the BIGINT UNSIGNED maximum, a leap day and the
  // TIME minimum. Row 2 holds escapes, and row 3 is NULL in every column but the key. The filter
  // below excludes row 4.
  text_run(
      "INSERT INTO prepared_rows_t VALUES "
      "(1, 'plain', 1, 18446744073709551615, -12345.0625, 0.1, 1.1, '2024-02-29', '2024-02-29 23:59:59.999999', "
      "'-838:59:59', 2024, x'00FF10', '{\"z\": [1, 2.50, -0], \"a\": \"\\\\u00e9\"}', REPEAT('Żółw 🐢 ', 80), b'101'), "
      "(2, 'quote \" back \\\\ tab \\t', 0, 0, 0.0000, -1e308, -0.5, '1000-01-01', '1000-01-01 00:00:00', "
      "'00:00:00.5', 1901, x'616263', 'null', '', b'0'), "
      "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
      "(4, 'skipped', 0, 1, 1, 1, 1, '2000-01-01', '2000-01-01 00:00:00', '00:00:01', 2000, x'', '[]', 'x', b'1')",
      false);

  const std::string select = "SELECT * FROM prepared_rows_t WHERE k <= ? AND (label IS NULL OR label <> ?) ORDER BY k";
  // The parameters bind k <= 3 and label <> 'skipped'. Row 3 survives through the IS NULL branch,
  // so exactly three rows come back.
  const std::vector<Param> params{std::int64_t{3}, std::string("skipped")};
  auto old_way = prepared(select, params, false);
  auto new_way = prepared(select, params, true);
  ASSERT_TRUE(new_way.rows.empty());
  ASSERT_EQ(new_way.cells.size(), 3u);
  // The old path's JSON comes from converting raw rows with mysql_rows_to_values after the fetch.
  const std::string old_json = prepared_rows_json(ResultRows(mysql_rows_to_values(old_way.fields, old_way.rows)));
  const std::string new_json = prepared_rows_json(new_way.cells);
  EXPECT_EQ(new_json, old_json);
  EXPECT_EQ(mysql_fetched_columns(new_way.fields), mysql_fetched_columns(old_way.fields));

  // The text protocol's rows of the same page read alike.
  auto text = text_run("SELECT * FROM prepared_rows_t WHERE k <= 3 AND (label IS NULL OR label <> 'skipped') ORDER BY k",
                       true);
  EXPECT_EQ(new_json, prepared_rows_json(text.cells));

  // Right, not only alike.
  const auto row0 = new_way.cells[0];
  // The unsigned maximum does not fit in int64 and is written as a JSON string, as is the decimal,
  // which keeps its digits.
  EXPECT_EQ(row0.cell(3).json(), "\"18446744073709551615\"");
  EXPECT_EQ(row0.cell(4).json(), "\"-12345.0625\"");
  EXPECT_EQ(row0.cell(7).json(), "\"2024-02-29\"");
  // DATETIME(6) comes back at millisecond precision, and .999999 becomes .999. That is truncation:
  // rounding would roll over to the next day.
  EXPECT_EQ(row0.cell(8).json(), "\"2024-02-29 23:59:59.999\"");
  EXPECT_EQ(row0.cell(9).json(), "\"-838:59:59\"");
  // BLOB bytes are written as 0x-prefixed upper-case hex.
  EXPECT_EQ(row0.cell(11).json(), "\"0x00FF10\"");
  // MariaDB's JSON is checked text, and answered as the text it stores.
  EXPECT_EQ(row0.cell(12).text(), "{\"z\": [1, 2.50, -0], \"a\": \"\\u00e9\"}");
  EXPECT_TRUE(row0.cell(13).text().starts_with("Żółw 🐢 Żółw"));
  EXPECT_EQ(row0.cell(13).text().size(), 80u * std::string("Żółw 🐢 ").size());
  EXPECT_EQ(new_way.cells[1].cell(1).text(), "quote \" back \\ tab \t");
  EXPECT_EQ(new_way.cells[1].cell(5).json(), "-1e+308");
  // The JSON column storing 'null' arrives as a string, not as JSON null.
  EXPECT_EQ(new_way.cells[1].cell(12).json(), "\"null\"");
  // Row 3: every column after the key at index 0 is NULL.
  for (std::size_t i = 1; i < 15; ++i) EXPECT_TRUE(new_way.cells[2].cell(i).is_null()) << i;

  // No rows: the columns still come back, and no row is left half built.
  auto none = prepared(select, std::vector<Param>{std::int64_t{0}, std::string()}, true);
  EXPECT_TRUE(none.cells.empty());
  EXPECT_EQ(none.fields.size(), 15u);
  text_run("DROP TABLE prepared_rows_t", false);
}

}  // namespace
}  // namespace lumvex::mysql
