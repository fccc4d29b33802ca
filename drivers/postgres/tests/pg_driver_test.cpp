// Against the PostgreSQL server of scripts/services.
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <random>
#include <set>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lumvex/core/async/test_context.hpp"
#include "lumvex/core/driver_support/test_byte_limit.hpp"
#include "lumvex/core/json/reader.hpp"
#include "pg_test_env.hpp"
#include "sql.hpp"

namespace asio = boost::asio;

namespace lumvex::postgres {
namespace {

using testing::cell_text;
using testing::PgEnv;
using testing::run;

// Parses the text and dereferences the result unchecked, so it serves only for the well-formed
// JSON literals these tests pass.
JsonValue json(std::string_view text) { return *parse_json(text); }

// Records a failure when the call failed. It returns a shared empty QueryResult both for an error
// and for an affected-rows answer, so callers can read .rows and .columns without branching. On
// that empty rows vector, .at(0) throws std::out_of_range instead of reading past the end.
const QueryResult& rows_of(const Result<StatementResult>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  static const QueryResult empty;
  if (!r || !r->rows()) return empty;
  return *r->rows();
}

// Returns ~0ull, the largest uint64_t, for an error or for a row result. No statement here can
// produce that count, so the wrong kind of answer fails the comparison.
std::uint64_t affected_of(const Result<StatementResult>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  if (!r || !r->affected()) return ~0ull;
  return r->affected()->affected_rows;
}

// A driver and a fresh schema of its own for each test.
class PgDriverTest : public ::testing::Test {
 protected:
  // The schema name joins "t_", a random_device value and the process-wide counter, making a clash
  // between tests on one server unlikely. A failed connect or CREATE SCHEMA is recorded as a
  // failure. TearDown then skips if no driver was made.
  void SetUp() override {
    auto e = PgEnv::from_environment();
    if (!e) GTEST_SKIP() << "LUMVEX_TEST_PG_* not set: run `scripts/services start` and source its env file";
    env = *e;
    schema = "t_" + std::to_string(std::random_device{}()) + std::to_string(counter++);
    run(io, [&]() -> Task<void> {
      auto d = co_await PostgresDriverFactory().create_driver(env.request());
      if (!(d.has_value())) { ADD_FAILURE() << d.error().message(); co_return; }
      driver = *d;
      auto r = co_await driver->execute("CREATE SCHEMA " + schema);
      if (!(r.has_value())) { ADD_FAILURE() << r.error().message(); co_return; }
    });
  }
  // Dropping the schema with CASCADE removes every table, view, type and sequence the test made in
  // it. A test that has already released its driver leaves nothing to do here.
  void TearDown() override {
    if (!driver) return;
    run(io, [&]() -> Task<void> {
      co_await driver->execute("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
      co_await driver->close();
    });
  }
  // Runs statements that must succeed.
  Task<void> sql(std::string text) {
    auto r = co_await driver->execute(text);
    EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message());
  }

  // Shared by every fixture instance in the process and bumped once per SetUp, so two schema names
  // made with the same random value still differ in their suffix.
  static inline int counter = 0;
  lumvex::TestContext io;
  PgEnv env;
  std::string schema;
  DriverPtr driver;
};

TEST_F(PgDriverTest, converts_every_type_alike_in_text_and_binary_format) {
  struct Case {
    const char* type;
    const char* literal;
    const char* expected;
  };
  const Case cases[] = {
      {"boolean", "true", "true"},
      {"smallint", "-5", "-5"},
      {"integer", "2147483647", "2147483647"},
      {"bigint", "-9223372036854775808", "-9223372036854775808"},
      {"real", "0.1", "f:0.10000000149011612"},
      {"double precision", "2.5", "f:2.5"},
      {"numeric(10,2)", "1.5", "\"1.50\""},
      {"numeric", "12345678901234567890.000000000000000000000000000001", "\"12345678901234567890.000000000000000000000000000001\""},
      {"numeric", "'NaN'", "\"NaN\""},
      {"date", "'2024-02-29'", "\"2024-02-29\""},
      {"time", "'12:00:00.5'", "\"12:00:00.500\""},
      {"timestamp", "'2024-01-02 03:04:05.999'", "\"2024-01-02 03:04:05.999\""},
      {"timestamptz", "'2024-01-02 03:04:05.25+01'", "\"2024-01-02 02:04:05.250 UTC\""},
      {"timestamptz", "'2024-01-02 03:04:05.123456+00'", "\"2024-01-02 03:04:05.123456 UTC\""},
      {"uuid", "'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'", "\"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11\""},
      {"json", "'{\"b\": 1, \"a\": 1.000000000000000000001}'", "json:{\"b\":1,\"a\":1.000000000000000000001}"},
      {"jsonb", "'{\"b\": [1, 2.50]}'", "json:{\"b\":[1,2.50]}"},
      {"bytea", "'\\xdead'", "\"\\xdead\""},
      {"bytea", "''", "\"\\x\""},
      {"text", "'héllo'", "\"héllo\""},
      {"varchar(10)", "'abc'", "\"abc\""},
      {"char(3)", "'ab'", "\"ab \""},
      {"interval", "'1 year 2 mons 3 days 04:05:06.789'", "\"1 year 2 mons 3 days 04:05:06.789\""},
      {"interval", "'-1 days +02:00:00'", "\"-1 days +02:00:00\""},
      {"integer[]", "'{1,NULL,3}'", "\"{1,NULL,3}\""},
      {"text[]", "'{\"a b\",c,\"\"}'", "\"{\"a b\",c,\"\"}\""},
      {"date", "'infinity'", "\"infinity\""},
      {"integer", "NULL", "null"},
  };
  run(io, [&]() -> Task<void> {
    std::string create = "CREATE TABLE " + schema + ".types (n int";
    std::string values = "INSERT INTO " + schema + ".types VALUES (1";
    int i = 0;
    for (const auto& c : cases) {
      create += ", c" + std::to_string(i) + " " + c.type;
      values += std::string(", ") + c.literal;
      ++i;
    }
    co_await sql(create + ")");
    co_await sql(values + ")");
    auto text = co_await driver->execute("SELECT * FROM " + schema + ".types");
    const auto& t = rows_of(text);
    TablePageQuery first_page;
    auto page = co_await driver->select_rows(schema, "types", first_page);
    EXPECT_TRUE(page.has_value()) << (page ? "" : page.error().message());
    // Without exactly one row in each read, the indexed comparisons below would run out of range,
    // so the test stops here; rows_of has already recorded any failure.
    if (t.rows.size() != 1 || !page || page->rows.size() != 1) co_return;
    for (std::size_t k = 0; k < std::size(cases); ++k) {
      // k + 1 skips column n, so cell k + 1 belongs to case k.
      EXPECT_EQ(cell_text(t.rows[0][k + 1]), cases[k].expected) << "text format, " << cases[k].type;
      EXPECT_EQ(cell_text(page->rows[0][k + 1]), cases[k].expected) << "binary format, " << cases[k].type;
    }
    // columns[1] is c0, the boolean, and columns[25] is c24, the integer[]. Result columns name
    // their types in short upper-case form.
    EXPECT_EQ(t.columns[1].data_type, "BOOL");
    EXPECT_EQ(t.columns[25].data_type, "INT4[]");
  });
}

TEST_F(PgDriverTest, statements_yield_rows_or_counts_by_what_the_server_returns) {
  run(io, [&]() -> Task<void> {
    co_await sql("CREATE TABLE " + schema + ".t (id int)");
    // Leading whitespace, a leading comment, parentheses and a WITH clause all still yield a row
    // set. So does a WITH ... INSERT with RETURNING. A plain INSERT yields its affected count: 2
    // for two VALUES rows.
    EXPECT_EQ(rows_of(co_await driver->execute(" \n\tselect 1")).rows.size(), 1u);
    EXPECT_EQ(rows_of(co_await driver->execute("-- note\nSELECT 1 AS a")).columns.at(0).name, "a");
    EXPECT_EQ(rows_of(co_await driver->execute("(SELECT 1)")).rows.size(), 1u);
    EXPECT_EQ(rows_of(co_await driver->execute("WITH x AS (SELECT 1) SELECT * FROM x")).rows.size(), 1u);
    auto ret = co_await driver->execute("WITH v AS (SELECT 5 AS id) INSERT INTO " + schema + ".t SELECT id FROM v RETURNING id");
    EXPECT_EQ(cell_text(rows_of(ret).rows.at(0).at(0)), "5");
    EXPECT_EQ(affected_of(co_await driver->execute("INSERT INTO " + schema + ".t VALUES (1), (2)")), 2u);
    auto empty = rows_of(co_await driver->execute("SELECT * FROM " + schema + ".t WHERE id < 0"));
    // A query that matches no row comes back with no columns at all rather than with its column
    // names, and is not marked truncated.
    EXPECT_TRUE(empty.columns.empty());
    EXPECT_EQ(empty.total_rows, 0u);
    EXPECT_FALSE(empty.truncated);
    // Text of only whitespace runs as nothing and answers with zero affected rows.
    EXPECT_EQ(affected_of(co_await driver->execute("   ")), 0u);
    auto bad = co_await driver->execute("SELEC 1");
    if (bad.has_value()) { ADD_FAILURE() << "not expected: bad.has_value()"; co_return; }
    EXPECT_EQ(bad.error().kind(), AppErrorKind::Query);
    EXPECT_EQ(bad.error().message().find("syntax error at or near \"SELEC\"") != std::string::npos, true)
        << bad.error().message();
    // g reaches 3 on the third row, so 1/(3 - g) divides by zero after two rows have been
    // produced. The whole call still fails rather than returning those rows.
    auto late = co_await driver->execute("SELECT 1/(3 - g) FROM generate_series(1, 5) g");
    EXPECT_FALSE(late.has_value());
  });
}

TEST_F(PgDriverTest, row_limit_keeps_the_limit_and_flags_truncation) {
  run(io, [&]() -> Task<void> {
    struct Case {
      std::uint32_t limit;
      int rows;
      std::size_t kept;
      bool truncated;
    };
    // Truncated means rows existed past the limit, not that the limit was reached. Three rows
    // under a limit of 3 are kept whole and unflagged, while a fourth row sets the flag. Limit 0
    // keeps nothing and flags truncation only when the query had a row.
    for (auto c : {Case{3, 3, 3, false}, Case{3, 4, 3, true}, Case{0, 1, 0, true}, Case{0, 0, 0, false}}) {
      auto r = co_await driver->execute_with_limit("SELECT g FROM generate_series(1, " + std::to_string(c.rows) + ") g", c.limit, LimitMode::MayStop);
      const auto& q = rows_of(r);
      EXPECT_EQ(q.rows.size(), c.kept) << c.limit << "/" << c.rows;
      EXPECT_EQ(q.total_rows, c.kept);
      EXPECT_EQ(q.truncated, c.truncated);
    }
    // A huge result stops at the limit without being read to its end, in every mode that
    // may stop it. (The set-returning function sits in the select list: in FROM the server
    // would build all 50 million rows before sending the first.) The sequence counts the
    // rows the server made before the cancel reached it.
    co_await sql("CREATE SEQUENCE " + schema + ".made");
    for (LimitMode mode : {LimitMode::MayStop, LimitMode::Bounded}) {
      // Resetting the sequence for each mode makes last_value count only the rows produced in this
      // run.
      co_await sql("SELECT setval('" + schema + ".made', 1)");
      auto started = std::chrono::steady_clock::now();
      auto big = co_await driver->execute_with_limit(
          "SELECT generate_series(1, 50000000) AS g, nextval('" + schema + ".made')", 10000, mode);
      auto took = std::chrono::steady_clock::now() - started;
      EXPECT_EQ(rows_of(big).rows.size(), 10000u);
      EXPECT_TRUE(rows_of(big).truncated);
      auto made = co_await driver->execute("SELECT last_value FROM " + schema + ".made");
      // Under 5 million means the server stopped before producing a tenth of the 50 million rows.
      EXPECT_LT(std::stoll(cell_text(rows_of(made).rows.at(0).at(0))), 5000000) << int(mode);
      // Reading all 50 million rows takes tens of seconds; a cut takes milliseconds. The
      // bound leaves a loaded machine room, and still fails a cut that takes 1.5 s.
      EXPECT_LT(took, std::chrono::milliseconds(1450)) << int(mode);
    }
    // The connection that carried the cut still answers an ordinary statement.
    EXPECT_EQ(rows_of(co_await driver->execute("SELECT 1")).rows.size(), 1u);
  });
}

TEST_F(PgDriverTest, several_statements_answer_the_last_that_returned_rows) {
  struct Case {
    const char* sql;
    std::vector<std::string> columns;
    std::vector<std::string> first_column;  // empty: an affected-rows answer
    std::uint64_t affected;
  };
  // SET after a SELECT returns no rows, so the SELECT's three rows answer. A last SELECT with
  // WHERE false may answer as zero affected rows or as a row set with no columns; the checks below
  // accept either. Two INSERTs answer with their summed count, 1 + 2 = 3. The next case then adds
  // 4, so count(*) reads 4.
  const Case cases[] = {
      {"SELECT 1 AS a, 2 AS b; SELECT 3 AS c", {"c"}, {"3"}, 0},
      {"SELECT 1 AS id; SELECT 'x@y' AS email, 2 AS id", {"email", "id"}, {"\"x@y\""}, 0},
      {"SELECT g AS a FROM generate_series(1, 3) g; SET search_path TO public", {"a"}, {"1", "2", "3"}, 0},
      {"SELECT 1 AS a; SELECT 2 AS b WHERE false", {}, {}, 0},
      {"INSERT INTO {s}.m VALUES (1); INSERT INTO {s}.m VALUES (2), (3)", {}, {}, 3},
      {"INSERT INTO {s}.m VALUES (4); SELECT count(*) AS n FROM {s}.m", {"n"}, {"4"}, 0},
  };
  run(io, [&]() -> Task<void> {
    co_await sql("CREATE TABLE " + schema + ".m (id int)");
    for (const auto& c : cases) {
      std::string text = c.sql;
      // Replaces every {s} with the schema name, searching from the start each time. This ends
      // because the schema name never contains "{s}".
      for (std::size_t at; (at = text.find("{s}")) != std::string::npos;) text.replace(at, 3, schema);
      auto r = co_await driver->execute(text);
      if (!r) {
        ADD_FAILURE() << c.sql << ": " << r.error().message();
        continue;
      }
      // Expected-empty cases accept an affected-rows answer and compare its count; every other
      // answer goes through rows_of.
      if (c.first_column.empty() && c.columns.empty() && r->affected()) {
        EXPECT_EQ(r->affected()->affected_rows, c.affected) << c.sql;
        continue;
      }
      const auto& q = rows_of(r);
      std::vector<std::string> names, cells;
      for (const auto& col : q.columns) names.push_back(col.name);
      for (const auto& row : q.rows) cells.push_back(cell_text(row.at(0)));
      EXPECT_EQ(names, c.columns) << c.sql;
      EXPECT_EQ(cells, c.first_column) << c.sql;
      // Each row must hold exactly one cell per column.
      for (const auto& row : q.rows) EXPECT_EQ(row.size(), q.columns.size()) << c.sql;
    }
    // An earlier statement's error fails the whole call.
    EXPECT_FALSE((co_await driver->execute("SELECT 1/0; SELECT 2")).has_value());
    EXPECT_FALSE((co_await driver->execute("SELECT 1 AS a; SELECT 1/0")).has_value());
    // A first statement past the row cap is read to its end, not stopped: the later ones
    // still run and the last answers.
    for (LimitMode mode : {LimitMode::MayStop, LimitMode::Bounded}) {
      // The 10-row cap applies per statement. Cutting the first statement's 5000 rows does not
      // stop the text, and the final one-row SELECT answers untruncated in both modes.
      auto r = co_await driver->execute_with_limit(
          "SELECT g FROM generate_series(1, 5000) g; SELECT 1 AS one -- done", 10, mode);
      std::vector<std::string> names;
      for (const auto& col : rows_of(r).columns) names.push_back(col.name);
      EXPECT_EQ(names, std::vector<std::string>{"one"}) << int(mode);
      EXPECT_EQ(rows_of(r).rows.size(), 1u) << int(mode);
      EXPECT_FALSE(rows_of(r).truncated) << int(mode);
    }
  });
}

TEST_F(PgDriverTest, a_row_limit_never_stops_a_text_that_writes) {
  run(io, [&]() -> Task<void> {
    co_await sql("CREATE TABLE " + schema + ".t (id int)");
    co_await sql("CREATE TABLE " + schema + ".ids (id serial PRIMARY KEY, g int)");
    // The pin lets in_transaction be read afterwards on the very connection that ran the RETURNING
    // insert.
    auto pin = co_await driver->pin_connection();
    if (!pin) { ADD_FAILURE() << pin.error().message(); co_return; }
    // Cancelled after 10 rows, either text would roll back its insert.
    auto mixed = co_await driver->execute_with_limit(
        "INSERT INTO " + schema + ".t VALUES (1); SELECT generate_series(1, 5000000)", 10, LimitMode::ReadToEnd);
    // ReadToEnd still reports only the first 10 rows and flags truncation. The count of t below
    // shows the INSERT before the SELECT was kept.
    EXPECT_EQ(rows_of(mixed).rows.size(), 10u);
    EXPECT_EQ(rows_of(mixed).total_rows, 10u);
    EXPECT_TRUE(rows_of(mixed).truncated);
    // RETURNING of 20,000 rows keeps 100 in the answer. The count below, read through the driver,
    // shows all 20,000 were stored, and the pinned connection is left outside any transaction.
    auto returning = co_await (*pin)->execute_with_limit(
        "INSERT INTO " + schema + ".ids (g) SELECT g FROM generate_series(1, 20000) g RETURNING id", 100,
        LimitMode::ReadToEnd);
    EXPECT_EQ(rows_of(returning).rows.size(), 100u);
    EXPECT_TRUE(rows_of(returning).truncated);
    EXPECT_FALSE((*pin)->in_transaction());
    EXPECT_EQ((co_await driver->count_rows(schema, "t", {})).value_or(0), 1u);
    EXPECT_EQ((co_await driver->count_rows(schema, "ids", {})).value_or(0), 20000u);

    // The pinned connection reports a transaction the user left open.
    EXPECT_TRUE((co_await (*pin)->execute_with_limit("BEGIN", 1, LimitMode::ReadToEnd)).has_value());
    EXPECT_TRUE((*pin)->in_transaction());
    EXPECT_TRUE((co_await (*pin)->execute_with_limit("ROLLBACK", 1, LimitMode::ReadToEnd)).has_value());
    EXPECT_FALSE((*pin)->in_transaction());
  });
}

TEST_F(PgDriverTest, truncated_pooled_reads_give_their_connection_back) {
  run(io, [&]() -> Task<void> {
    std::set<std::string> pids;
    // Each of the 20 reads is cut after 5 rows of a 10-million-row series. Its first cell records
    // which backend ran it.
    for (int i = 0; i < 20; ++i) {
      auto r = co_await driver->execute_with_limit("SELECT pg_backend_pid(), generate_series(1, 10000000)", 5,
                                                   LimitMode::MayStop);
      EXPECT_TRUE(rows_of(r).truncated);
      if (!rows_of(r).rows.empty()) pids.insert(cell_text(rows_of(r).rows[0][0]));
    }
    // Each cut read was drained and went back to the pool instead of being replaced.
    EXPECT_LE(pids.size(), 2u);
    std::string list;
    for (const auto& p : pids) list += (list.empty() ? "" : ",") + p;
    // The listed pids must all still be alive in pg_stat_activity, so the backends that served cut
    // reads were not terminated.
    auto alive = co_await driver->execute("SELECT count(*) FROM pg_stat_activity WHERE pid IN (" + list + ")");
    EXPECT_EQ(cell_text(rows_of(alive).rows.at(0).at(0)), std::to_string(pids.size()));
  });
}

// 100,000-character cells against a 1 MiB budget: a row takes 100,005 bytes of JSON, so ten fit.
TEST_F(PgDriverTest, a_result_is_cut_near_its_byte_limit) {
  using namespace driver_support::testing;
  // byte_limit_cases builds its cases from this generator of statement text, which takes a letter,
  // a cell width and a row count.
  auto cases = byte_limit_cases([](char letter, std::size_t width, std::size_t count) {
    return fmt::format("SELECT repeat('{}', {}) FROM generate_series(1, {})", letter, width, count);
  });
  // The first case's statement is used again below: ahead of a second statement, and on a pinned
  // connection.
  const std::string big = cases.front().sql;
  // Each statement has a budget of its own: the last one answers, whole.
  cases.push_back({big + "; SELECT repeat('z', 100000) FROM generate_series(1, 5)", 1000, LimitMode::ReadToEnd, 5,
                   false, false});
  // Sums row_json_size over the kept rows and passes the total, the result and the case to
  // byte_limit_mismatch. An empty string from it means the cut matched the case.
  auto mismatch = [](const QueryResult& q, const ByteLimitCase& c) {
    std::size_t bytes = 0;
    for (const auto& row : q.rows) bytes += row_json_size(row);
    return byte_limit_mismatch(q, bytes, c);
  };
  run(io, [&]() -> Task<void> {
    // Made with kTestByteLimit, this driver cuts results by their size in bytes as well as by row
    // count.
    auto made = co_await PostgresDriverFactory(kTestByteLimit).create_driver(env.request());
    if (!made) {
      ADD_FAILURE() << made.error().message();
      co_return;
    }
    DriverPtr small = *made;
    for (const auto& c : cases) {
      // Measures growth of peak resident memory across the call. kib() is empty where growth
      // cannot be measured, and the check is then skipped.
      PeakRssGrowth growth;
      auto r = co_await small->execute_with_limit(c.sql, c.row_limit, c.mode);
      EXPECT_EQ(mismatch(rows_of(r), c), "") << c.sql;
      // No mode builds a whole result in the client library.
      if (auto kib = growth.kib()) {
        EXPECT_LT(*kib, kTestPeakGrowthKib) << c.sql.substr(0, 60) << " mode " << int(c.mode);
      }
    }
    // The pinned connection of a session cuts alike and answers its next statement.
    auto pinned = co_await small->pin_connection();
    if (!pinned) {
      ADD_FAILURE() << pinned.error().message();
      co_return;
    }
    auto cut = co_await (*pinned)->execute_with_limit(big, 1000, LimitMode::MayStop);
    EXPECT_EQ(mismatch(rows_of(cut), cases.front()), "");
    auto next = co_await (*pinned)->execute_with_limit("SELECT 1", 1000, LimitMode::MayStop);
    EXPECT_EQ(rows_of(next).rows.size(), 1u);
    // The next statement carries no notice, so the cut of the previous one does not spill into its
    // answer.
    EXPECT_FALSE(rows_of(next).notice.has_value());
    pinned->reset();
    co_await small->close();
  });
}

TEST_F(PgDriverTest, filter_numbers_compare_as_numbers) {
  struct Case {
    const char* column;
    FilterOperator op;
    const char* value;
    std::uint64_t count;
  };
  // Values are compared as numbers of the column's type, not truncated. i = 1.5 matches nothing, i
  // < 2.5 matches 1 and 2, In [1.5, 3, "1"] matches 1 and 3, and Between [1.5, 2.5] matches only
  // 2. A quoted number against an integer and a number against text also match: i = "2" and t = 2
  // each find one row.
  const Case cases[] = {
      {"i", FilterOperator::Eq, "1.5", 0},
      {"i", FilterOperator::Eq, "2", 1},
      {"i", FilterOperator::Lt, "2.5", 2},
      {"i", FilterOperator::In, "[1.5, 3, \"1\"]", 2},
      {"i", FilterOperator::Between, "[1.5, 2.5]", 1},
      {"b", FilterOperator::Ne, "2.0", 2},
      {"n", FilterOperator::Eq, "1.50", 1},
      {"r", FilterOperator::Gt, "0.1", 3},
      {"i", FilterOperator::Eq, "\"2\"", 1},
      {"t", FilterOperator::Eq, "2", 1},
  };
  run(io, [&]() -> Task<void> {
    co_await sql("CREATE TABLE " + schema + ".f (i integer, b bigint, n numeric(6,2), r real, t text)");
    co_await sql("INSERT INTO " + schema + ".f VALUES (1, 1, 1.5, 0.5, '1'), (2, 2, 2.5, 1.5, '2'), (3, 3, 3.5, 2.5, '3')");
    for (const auto& c : cases) {
      std::vector<Filter> f{{c.column, c.op, json(c.value)}};
      // count_rows and the total_rows of select_rows must agree on every filter.
      auto n = co_await driver->count_rows(schema, "f", f);
      if (!n) {
        ADD_FAILURE() << c.column << " " << c.value << ": " << n.error().message();
        continue;
      }
      EXPECT_EQ(*n, c.count) << c.column << " " << c.value;
      TablePageQuery q;
      q.filters = f;
      auto page = co_await driver->select_rows(schema, "f", q);
      EXPECT_EQ(page ? page->total_rows : std::optional<std::uint64_t>{}, c.count) << c.column << " " << c.value;
    }
  });
}

TEST_F(PgDriverTest, numbers_read_alike_under_a_decimal_comma_locale) {
  // The current locale name is saved and restored after run. Under de_DE, C conversions that
  // follow the global locale write and read a comma as the decimal separator, as in 1,5 instead of
  // 1.5.
  std::string before = std::setlocale(LC_ALL, nullptr);
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 locale not available";
  run(io, [&]() -> Task<void> {
    // Keyed by the float column, so the edit below matches its row by a float value.
    co_await sql("CREATE TABLE " + schema + ".l (id int, d float8 PRIMARY KEY, r real, n numeric)");
    co_await sql("INSERT INTO " + schema + ".l VALUES (1, 1.5, 0.25, 2.5), (2, -1e300, 3.5, 7)");
    auto text = rows_of(co_await driver->execute("SELECT d, r FROM " + schema + ".l ORDER BY id"));
    EXPECT_EQ(text.rows.size(), 2u);
    if (text.rows.size() == 2) {
      // Floats still come back with a point under this locale. The double -1e300 renders as
      // f:-1.0000000000000001e+300.
      EXPECT_EQ(cell_text(text.rows[0][0]), "f:1.5");
      EXPECT_EQ(cell_text(text.rows[0][1]), "f:0.25");
      EXPECT_EQ(cell_text(text.rows[1][0]), "f:-1.0000000000000001e+300");
    }
    // For a numeric column, filter_param trims the spaces around a quoted number, giving the
    // parameter "2.5".
    EXPECT_EQ(filter_param(LiteralCategory::Numeric, json("\" 2.5 \"")), Param("2.5"));
    std::vector<Filter> f{{"n", FilterOperator::Eq, json("\" 2.5 \"")}};
    EXPECT_EQ((co_await driver->count_rows(schema, "l", f)).value_or(0), 1u);
    // The row is found by its float key value 1.5, and the update must match exactly one row.
    PrimaryKeyValue key{PrimaryKeyValue::Composite{{"d", CellValue::real(1.5)}}};
    RowValues change;
    change.push_back({"r", json("4.75")});
    EXPECT_EQ((co_await driver->update_row(schema, "l", key, change)).value_or(0), 1u);
    auto r = rows_of(co_await driver->execute("SELECT r FROM " + schema + ".l WHERE id = 1"));
    EXPECT_EQ(cell_text(r.rows.at(0).at(0)), "f:4.75");
  });
  std::setlocale(LC_ALL, before.c_str());
}

// The request carries an empty password, so the connect can succeed only by taking PGPASSWORD from
// the process environment. It does so while the PG variables are set, and fails once
// clear_libpq_environment has removed them; LUMVEX_NOT_PG stays either way. PGDATABASE names a
// missing database, yet the uncleared connect still succeeds.
TEST(PgEnvironment, no_connection_setting_comes_from_pg_variables) {
  LUMVEX_REQUIRE_PG(env);
  // On a server without a password, an empty password would connect either way and the test could
  // not tell the two rounds apart.
  if (env.password.empty()) GTEST_SKIP() << "the test server has no password to withhold";
  lumvex::TestContext io;
  // Cleared or not, the request itself carries an empty password.
  for (bool cleared : {false, true}) {
    ::setenv("PGPASSWORD", env.password.c_str(), 1);
    ::setenv("PGDATABASE", "no_such_database", 1);
    ::setenv("PGAPPNAME", "x", 1);
    ::setenv("LUMVEX_NOT_PG", "kept", 1);
    if (cleared) clear_libpq_environment();
    EXPECT_EQ(std::getenv("PGPASSWORD") != nullptr, !cleared);
    EXPECT_EQ(std::getenv("PGAPPNAME") != nullptr, !cleared);
    EXPECT_STREQ(std::getenv("LUMVEX_NOT_PG"), "kept");
    auto request = env.request();
    request.password = SecretString("");
    run(io, [&]() -> Task<void> {
      auto d = co_await PostgresDriverFactory().create_driver(request);
      EXPECT_EQ(d.has_value(), !cleared) << (d ? "" : d.error().message());
      if (d) co_await (*d)->close();
    });
  }
  ::unsetenv("PGPASSWORD");
  ::unsetenv("PGDATABASE");
  ::unsetenv("LUMVEX_NOT_PG");
}

TEST_F(PgDriverTest, values_are_stored_as_data_even_without_standard_conforming_strings) {
  run(io, [&]() -> Task<void> {
    // ALTER DATABASE settings apply to sessions started afterwards, so only the driver created
    // next runs with standard_conforming_strings off. The reset follows at once, before the result
    // is checked, so later connections start with the default.
    co_await sql("ALTER DATABASE " + env.database + " SET standard_conforming_strings = off");
    auto d = co_await PostgresDriverFactory().create_driver(env.request());
    co_await sql("ALTER DATABASE " + env.database + " RESET standard_conforming_strings");
    if (!(d.has_value())) { ADD_FAILURE() << "d.has_value()"; co_return; }
    auto& drv = **d;
    co_await sql("CREATE TABLE " + schema + ".t (id int PRIMARY KEY, v text)");
    // The probes hold a backslash before a quote, and text that would close a literal and drop the
    // table if spliced into SQL. Each must be inserted, found exactly once by an equality filter,
    // and updated to itself written twice.
    const std::string probes[] = {"\\'", "'; DROP TABLE " + schema + ".t; --", "\\'); DROP TABLE " + schema + ".t; --"};
    int id = 0;
    for (const auto& p : probes) {
      RowValues row;
      row.push_back({"id", JsonValue::integer(++id)});
      row.push_back({"v", JsonValue::string(p)});
      auto ins = co_await drv.insert_row(schema, "t", row);
      EXPECT_TRUE(ins.has_value()) << (ins ? "" : ins.error().message());
      std::vector<Filter> f{{"v", FilterOperator::Eq, JsonValue::string(p)}};
      auto n = co_await drv.count_rows(schema, "t", f);
      EXPECT_EQ(n.value_or(99), 1u) << p;
      RowValues change;
      change.push_back({"v", JsonValue::string(p + p)});
      PrimaryKeyValue key{PrimaryKeyValue::Composite{{"id", CellValue::integer(id)}}};
      EXPECT_EQ((co_await drv.update_row(schema, "t", key, change)).value_or(99), 1u);
    }
    auto all = co_await drv.execute("SELECT v FROM " + schema + ".t ORDER BY id");
    // Three rows read back show the table was never dropped. The first row holds its probe
    // doubled, with backslashes and quotes intact as stored data.
    EXPECT_EQ(rows_of(all).rows.size(), 3u);
    if (!((rows_of(all).rows.size()) == (3u))) co_return;
    EXPECT_EQ(cell_text(rows_of(all).rows[0][0]), "\"\\'\\'\"");
    co_await drv.close();
  });
}

TEST_F(PgDriverTest, edits_rows_by_composite_key) {
  run(io, [&]() -> Task<void> {
    // The table name holds a space and upper case, so it must be quoted. The row lists its columns
    // out of table order, and number_text keeps 1.50 as written.
    co_await sql("CREATE TABLE " + schema + ".\"Order Items\" (a int, b text, note text, n numeric, j jsonb, PRIMARY KEY (a, b))");
    RowValues row;
    row.push_back({"b", JsonValue::string("x")});
    row.push_back({"a", JsonValue::number_text("1")});
    row.push_back({"note", JsonValue::null()});
    row.push_back({"n", JsonValue::number_text("1.50")});
    row.push_back({"j", json("{\"z\":1,\"y\":[true]}")});
    auto ins = co_await driver->insert_row(schema, "Order Items", row);
    if (!(ins.has_value())) { ADD_FAILURE() << ins.error().message(); co_return; }
    PrimaryKeyValue key{PrimaryKeyValue::Composite{{"a", CellValue::integer(1)}, {"b", CellValue::text("x")}}};
    RowValues change;
    change.push_back({"note", JsonValue::string("O'Brien")});
    EXPECT_EQ((co_await driver->update_row(schema, "Order Items", key, change)).value_or(99), 1u);
    // Casting to text in the statement shows that numeric kept its scale, 1.50. It also shows that
    // jsonb stored the object with its keys reordered and a space after each colon.
    auto got = rows_of(co_await driver->execute("SELECT note, n::text, j::text FROM " + schema + ".\"Order Items\""));
    EXPECT_EQ(cell_text(got.rows.at(0)[0]), "\"O'Brien\"");
    EXPECT_EQ(cell_text(got.rows.at(0)[1]), "\"1.50\"");
    EXPECT_EQ(cell_text(got.rows.at(0)[2]), "\"{\"y\": [true], \"z\": 1}\"");
    // A bare key value is refused because it names no column, and an empty composite is refused
    // too. Both give query errors before anything is deleted, since the later delete still finds
    // the row.
    PrimaryKeyValue single{PrimaryKeyValue::Single{CellValue::integer(1)}};
    auto s = co_await driver->delete_row(schema, "Order Items", single);
    EXPECT_EQ(s.error(), AppError::query("Single-value primary key not supported. Provide column name via Composite format."));
    PrimaryKeyValue no_columns{PrimaryKeyValue::Composite{}};
    auto e = co_await driver->delete_row(schema, "Order Items", no_columns);
    EXPECT_EQ(e.error(), AppError::query("Primary key must have at least one column."));
    // The first delete removes the row. The second finds nothing and answers 0 rather than an
    // error.
    EXPECT_EQ((co_await driver->delete_row(schema, "Order Items", key)).value_or(99), 1u);
    EXPECT_EQ((co_await driver->delete_row(schema, "Order Items", key)).value_or(99), 0u);
  });
}

TEST_F(PgDriverTest, pages_filter_sort_and_count) {
  run(io, [&]() -> Task<void> {
    co_await sql("CREATE TABLE " + schema + ".p (id integer PRIMARY KEY, name text, active boolean, photo bytea)");
    // 120 rows: name cycles n0, n1, n2 by g % 3, active is true for even g, and every photo holds
    // the same two bytes.
    co_await sql("INSERT INTO " + schema + ".p SELECT g, 'n' || (g % 3), g % 2 = 0, '\\x00ff' FROM generate_series(1, 120) g");
    TablePageQuery q;
    // Pages count from 1 here. With 50 descending ids a page, page 1 holds 120 to 71, page 2 holds
    // 70 to 21, and page 3 holds the last 20 rows, starting at 20.
    q.page = 3;
    q.page_size = 50;
    q.sort = {{"id", SortDirection::Desc}};
    auto page = co_await driver->select_rows(schema, "p", q);
    if (!(page.has_value())) { ADD_FAILURE() << page.error().message(); co_return; }
    EXPECT_EQ(page->rows.size(), 20u);
    EXPECT_EQ(cell_text(page->rows[0][0]), "20");
    EXPECT_EQ(page->total_rows, 120u);
    // When rows are present, the page names the column's type as INT4.
    EXPECT_EQ(page->columns[0].data_type, "INT4");

    q.page = 0;
    // Filter values are coerced to each column's type: "3" in the list matches id 3, "yes" reads
    // as true, and "0x00FF" as the stored bytes. Only id 4 is in the list, even and carrying that
    // photo, so it alone passes all three.
    q.filters = {{"id", FilterOperator::In, json("[\"3\", 4, 5]")},
                 {"active", FilterOperator::Eq, json("\"yes\"")},
                 {"photo", FilterOperator::Eq, json("\"0x00FF\"")}};
    auto f = co_await driver->select_rows(schema, "p", q);
    if (!(f.has_value())) { ADD_FAILURE() << f.error().message(); co_return; }
    EXPECT_EQ(f->total_rows, 1u);
    EXPECT_EQ(cell_text(f->rows.at(0)[0]), "4");
    // Ids 10 to 19 with g % 3 == 1 are 10, 13, 16 and 19, whose names are all n1, giving a count
    // of 4.
    std::vector<Filter> between{{"id", FilterOperator::Between, json("[10, 19]")},
                                {"name", FilterOperator::Like, json("\"n1%\"")}};
    EXPECT_EQ((co_await driver->count_rows(schema, "p", between)).value_or(0), 4u);
    EXPECT_EQ((co_await driver->count_rows(schema, "p", {})).value_or(0), 120u);
    std::vector<Filter> missing{{"nope", FilterOperator::Eq, json("1")}};
    // A filter on a column the table lacks fails the count instead of being ignored.
    EXPECT_FALSE((co_await driver->count_rows(schema, "p", missing)).has_value());

    q.filters = {{"id", FilterOperator::Lt, json("0")}};
    auto none = co_await driver->select_rows(schema, "p", q);
    if (!(none.has_value())) { ADD_FAILURE() << "none.has_value()"; co_return; }
    EXPECT_TRUE(none->rows.empty());
    // An empty page still lists all four columns. Its type reads "integer", unlike the INT4 of a
    // page with rows, and the key flag is set.
    EXPECT_EQ(none->columns.size(), 4u);
    if (!((none->columns.size()) == (4u))) co_return;
    EXPECT_EQ(none->columns[0].data_type, "integer");
    EXPECT_TRUE(none->columns[0].is_primary_key);
  });
}

// Without a sort of its own a page is in key order (else the row's place in its table), so
// an edited row stays where it was: an update writes the row anew at the end of the heap.
TEST_F(PgDriverTest, pages_keep_their_rows_in_key_order_while_rows_are_edited) {
  run(io, [&]() -> Task<void> {
    // The key is (a, b), while b comes first in the table. Rows go in with a from 60 down to 1, so
    // heap order is the reverse of key order, and a page that followed the heap would start at 60.
    co_await sql("CREATE TABLE " + schema + ".k (b int, a int, v text, PRIMARY KEY (a, b))");
    co_await sql("INSERT INTO " + schema + ".k SELECT 1, g, 'r' || g FROM generate_series(60, 1, -1) g");
    co_await sql("CREATE TABLE " + schema + ".loose (v int)");
    // loose has no key, and its rows go in from 30 down, so its heap order starts at 30.
    co_await sql("INSERT INTO " + schema + ".loose SELECT g FROM generate_series(30, 1, -1) g");
    co_await sql("CREATE VIEW " + schema + ".lv AS SELECT v FROM " + schema + ".loose");
    // For the partitioned table, as for the view, only the number of rows paged is checked.
    co_await sql("CREATE TABLE " + schema + ".parted (v int, p int) PARTITION BY RANGE (p)");
    co_await sql("CREATE TABLE " + schema + ".parted_1 PARTITION OF " + schema + ".parted FOR VALUES FROM (0) TO (10)");
    co_await sql("CREATE TABLE " + schema + ".parted_2 PARTITION OF " + schema + ".parted FOR VALUES FROM (10) TO (20)");
    co_await sql("INSERT INTO " + schema + ".parted VALUES (1, 15), (2, 5)");
    // Reads one page of three rows with the given sort and returns the text of one column from
    // each row. A failed read is recorded and yields an empty list.
    auto sorted_cells = [&](std::string table, std::size_t column,
                            std::vector<SortSpec> sort) -> Task<std::vector<std::string>> {
      TablePageQuery q;
      q.page_size = 3;
      q.sort = std::move(sort);
      auto page = co_await driver->select_rows(schema, table, q);
      std::vector<std::string> out;
      if (!page) {
        ADD_FAILURE() << table << ": " << page.error().message();
        co_return out;
      }
      for (const auto& row : page->rows) out.push_back(cell_text(row[column]));
      co_return out;
    };
    auto first_cells = [&](std::string table, std::size_t column) -> Task<std::vector<std::string>> {
      auto cells = sorted_cells(std::move(table), column, {});
      co_return co_await std::move(cells);
    };
    const std::vector<std::string> one_two_three{"1", "2", "3"};
    EXPECT_EQ(co_await first_cells("k", 1), one_two_three);
    PrimaryKeyValue first{PrimaryKeyValue::Composite{{"a", CellValue::integer(1)}, {"b", CellValue::integer(1)}}};
    RowValues change;
    change.push_back({"v", JsonValue::string("edited")});
    // The update writes row a=1 anew at the end of the heap. Key order keeps it first, now showing
    // its new v in column 2.
    EXPECT_EQ((co_await driver->update_row(schema, "k", first, change)).value_or(0), 1u);
    EXPECT_EQ(co_await first_cells("k", 1), one_two_three);
    const std::vector<std::string> edited{"\"edited\"", "\"r2\"", "\"r3\""};
    EXPECT_EQ(co_await first_cells("k", 2), edited);
    // Rows that tie on the user's sort (every b is 1) keep the key's order behind it.
    std::vector<SortSpec> by_b{SortSpec{"b", SortDirection::Asc}};
    EXPECT_EQ(co_await sorted_cells("k", 1, by_b), one_two_three);
    // A sort on a descending replaces the key order entirely: 60, 59, 58.
    std::vector<SortSpec> by_a_desc{SortSpec{"a", SortDirection::Desc}, SortSpec{"b", SortDirection::Asc}};
    const std::vector<std::string> last_three{"60", "59", "58"};
    EXPECT_EQ(co_await sorted_cells("k", 1, by_a_desc), last_three);
    // No key: the rows' places in the heap; a view has none and pages in the server's order.
    const std::vector<std::string> heap_order{"30", "29", "28"};
    EXPECT_EQ(co_await first_cells("loose", 0), heap_order);
    EXPECT_EQ((co_await first_cells("lv", 0)).size(), 3u);
    EXPECT_EQ((co_await first_cells("parted", 0)).size(), 2u);
  });
}

TEST_F(PgDriverTest, a_row_of_defaults_inserts_default_values) {
  run(io, [&]() -> Task<void> {
    co_await sql("CREATE TABLE " + schema + ".d (id serial PRIMARY KEY, note text DEFAULT 'none')");
    // An empty RowValues names no column, so each insert takes every default: the serial gives ids
    // 1 and 2, and note takes 'none'.
    const RowValues defaults;
    for (int i = 0; i < 2; ++i) {
      auto r = co_await driver->insert_row(schema, "d", defaults);
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    }
    auto got = rows_of(co_await driver->execute("SELECT id, note FROM " + schema + ".d ORDER BY id"));
    EXPECT_EQ(got.rows.size(), 2u);
    if (got.rows.size() != 2) co_return;
    EXPECT_EQ(cell_text(got.rows[1][0]), "2");
    EXPECT_EQ(cell_text(got.rows[1][1]), "\"none\"");
  });
}

// A type whose binary form the driver cannot read is asked for as text: a page shows what a
// statement shows, never the binary bytes (which are often valid UTF-8 by chance).
TEST_F(PgDriverTest, a_page_reads_types_without_a_binary_reader_as_their_text) {
  const char* const types[][2] = {
      {"money", "12.5"},           {"inet", "'127.0.0.1'"},         {"cidr", "'10.0.0.0/8'"},
      {"macaddr", "'08:00:2b:01:02:03'"}, {"point", "'(1,2)'"},     {"bit(4)", "B'1010'"},
      {"varbit", "B'101'"},        {"tsvector", "'a fat cat'"},     {"int4range", "'[1,5)'"},
      {"timetz", "'12:00:00+02'"}, {"circle", "'<(1,1),2>'"},       {"int4[]", "'{1,2}'"},
  };
  run(io, [&]() -> Task<void> {
    for (const auto& [type, literal] : types) {
      // The table is dropped and made again for each type, since the type of its v column changes
      // every round.
      co_await sql("DROP TABLE IF EXISTS " + schema + ".tt");
      co_await sql("CREATE TABLE " + schema + ".tt (id int PRIMARY KEY, v " + type + ")");
      co_await sql("INSERT INTO " + schema + ".tt VALUES (1, " + literal + ")");
      auto text = rows_of(co_await driver->execute("SELECT v FROM " + schema + ".tt"));
      TablePageQuery q;
      auto page = co_await driver->select_rows(schema, "tt", q);
      if (!page || page->rows.empty() || text.rows.empty()) {
        ADD_FAILURE() << type << ": no page";
        continue;
      }
      // Column 1 of the page, after id, must render exactly as the statement's single column does.
      EXPECT_EQ(cell_text(page->rows[0][1]), cell_text(text.rows[0][0])) << type;
    }
  });
}

TEST_F(PgDriverTest, reads_the_catalogue) {
  run(io, [&]() -> Task<void> {
    // The catalogue under test has an enum type and a two-column key on parent. child references
    // that key with a two-column foreign key. There is also a unique index over two columns, an
    // expression index and a view.
    co_await sql("CREATE TYPE " + schema + ".mood AS ENUM ('ok', 'sad')");
    co_await sql("CREATE TABLE " + schema + ".parent (a int, b int, PRIMARY KEY (a, b))");
    co_await sql("CREATE TABLE " + schema + ".child (id serial PRIMARY KEY, pa int, pb int, m " + schema +
                 ".mood, tags int[], v varchar(20) NOT NULL DEFAULT 'x', FOREIGN KEY (pa, pb) REFERENCES " + schema +
                 ".parent (a, b) ON DELETE CASCADE)");
    co_await sql("CREATE UNIQUE INDEX child_vb ON " + schema + ".child (v, pb)");
    co_await sql("CREATE INDEX child_expr ON " + schema + ".child (lower(v))");
    co_await sql("CREATE VIEW " + schema + ".vw AS SELECT id FROM " + schema + ".child");

    auto schemas = co_await driver->get_schemas();
    if (!(schemas.has_value())) { ADD_FAILURE() << "schemas.has_value()"; co_return; }
    // The test schema is listed, and the system schema pg_catalog is not.
    EXPECT_NE(std::find(schemas->begin(), schemas->end(), schema), schemas->end());
    EXPECT_EQ(std::find(schemas->begin(), schemas->end(), "pg_catalog"), schemas->end());

    auto tables = co_await driver->get_tables(schema);
    if (!(tables.has_value())) { ADD_FAILURE() << "tables.has_value()"; co_return; }
    // The schema holds child, parent and vw. The view comes third and is typed as a view, and the
    // first entry, a new empty table, estimates 0 rows.
    EXPECT_EQ(tables->size(), 3u);
    if (!((tables->size()) == (3u))) co_return;
    EXPECT_EQ((*tables)[2].name, "vw");
    EXPECT_EQ((*tables)[2].table_type, TableType::View);
    EXPECT_EQ((*tables)[0].row_count_estimate, 0);

    auto cols = co_await driver->get_columns(schema, "child");
    if (!(cols.has_value())) { ADD_FAILURE() << "cols.has_value()"; co_return; }
    EXPECT_EQ(cols->size(), 6u);
    if (!((cols->size()) == (6u))) co_return;
    EXPECT_TRUE((*cols)[0].is_primary_key);
    // The serial column shows its nextval default, with the sequence name qualified by the schema.
    EXPECT_EQ((*cols)[0].default_value.value_or(""), "nextval('" + schema + ".child_id_seq'::regclass)");
    // The enum shows as its bare name and the array column as ARRAY. varchar(20) shows as
    // character varying, and NOT NULL makes it non-nullable.
    EXPECT_EQ((*cols)[3].data_type, "mood");
    EXPECT_EQ((*cols)[4].data_type, "ARRAY");
    EXPECT_EQ((*cols)[5].data_type, "character varying");
    EXPECT_FALSE((*cols)[5].nullable);

    auto fks = co_await driver->get_foreign_keys(schema, "child");
    if (!(fks.has_value())) { ADD_FAILURE() << "fks.has_value()"; co_return; }
    // The two-column foreign key comes back as two entries, one per column pair: pa first, and a
    // second referencing b. ON DELETE CASCADE is read back, and the unspecified ON UPDATE reads as
    // NO ACTION.
    EXPECT_EQ(fks->size(), 2u);
    if (!((fks->size()) == (2u))) co_return;
    EXPECT_EQ((*fks)[0].column, "pa");
    EXPECT_EQ((*fks)[1].referenced_column, "b");
    EXPECT_EQ((*fks)[0].on_delete, ReferentialAction::Cascade);
    EXPECT_EQ((*fks)[0].on_update, ReferentialAction::NoAction);
    EXPECT_EQ((*fks)[0].referenced_schema, schema);

    auto idx = co_await driver->get_indexes(schema, "child");
    if (!(idx.has_value())) { ADD_FAILURE() << "idx.has_value()"; co_return; }
    auto vb = std::find_if(idx->begin(), idx->end(), [](const Index& i) { return i.name == "child_vb"; });
    EXPECT_NE(vb, idx->end());
    if (!((vb) != (idx->end()))) co_return;
    // The unique index lists its columns in index order, v then pb. The expression index on
    // lower(v) is not listed at all.
    EXPECT_EQ(vb->columns, (std::vector<std::string>{"v", "pb"}));
    EXPECT_TRUE(vb->is_unique);
    EXPECT_EQ(std::find_if(idx->begin(), idx->end(), [](const Index& i) { return i.name == "child_expr"; }), idx->end());

    auto cons = co_await driver->get_constraints(schema, "parent");
    if (!(cons.has_value())) { ADD_FAILURE() << "cons.has_value()"; co_return; }
    // parent's only constraint is its two-column primary key.
    EXPECT_EQ(cons->size(), 1u);
    if (!((cons->size()) == (1u))) co_return;
    EXPECT_EQ((*cons)[0].constraint_type, ConstraintType::PrimaryKey);
    EXPECT_EQ((*cons)[0].columns, (std::vector<std::string>{"a", "b"}));

    std::vector<std::string> names{"vw", "nope", "parent"};
    // The answer has one entry per requested name, in the order asked: vw first, then nope with no
    // columns rather than an error, then parent with its two.
    auto all = co_await driver->get_all_columns(schema, names);
    if (!(all.has_value())) { ADD_FAILURE() << "all.has_value()"; co_return; }
    EXPECT_EQ(all->size(), 3u);
    if (!((all->size()) == (3u))) co_return;
    EXPECT_EQ((*all)[0].first, "vw");
    EXPECT_EQ((*all)[1].second.size(), 0u);
    EXPECT_EQ((*all)[2].second.size(), 2u);
    std::vector<std::string> child{"child"};
    auto all_fk = co_await driver->get_all_foreign_keys(schema, child);
    EXPECT_EQ(all_fk.value().at(0).second.size(), 2u);
    std::vector<std::string> both{"parent", "child"};
    auto all_idx = co_await driver->get_all_indexes(schema, both);
    // parent, asked first, has a single index: the one behind its primary key.
    EXPECT_EQ(all_idx.value().at(0).second.size(), 1u);
    std::vector<std::string> no_tables;
    // An empty name list yields an empty result rather than an error.
    EXPECT_TRUE((co_await driver->get_all_columns(schema, no_tables)).value().empty());

    auto view = co_await driver->get_view_definition(schema, "vw");
    if (!(view.has_value())) { ADD_FAILURE() << "view.has_value()"; co_return; }
    // The view's definition starts with a CREATE VIEW line that quotes schema and name. Asked for
    // a table, the call succeeds with no value.
    EXPECT_EQ(view->value_or("").rfind("CREATE VIEW \"" + schema + "\".\"vw\" AS\n", 0), 0u);
    EXPECT_FALSE((co_await driver->get_view_definition(schema, "child")).value().has_value());
    auto dbs = co_await driver->get_databases();
    EXPECT_NE(std::find(dbs->begin(), dbs->end(), env.database), dbs->end());
    // The listing includes the test database and leaves out template1. An unknown schema lists no
    // tables instead of failing.
    EXPECT_EQ(std::find(dbs->begin(), dbs->end(), "template1"), dbs->end());
    EXPECT_TRUE((co_await driver->get_tables("no_such_schema")).value().empty());
  });
}

TEST_F(PgDriverTest, generated_ddl_reads_back_identically) {
  run(io, [&]() -> Task<void> {
    // The table name holds a double quote, written "" in SQL and passed to get_table_ddl
    // unescaped. The columns cover serial, bigserial, identity, a default, a check and a unique
    // constraint.
    co_await sql("CREATE TABLE " + schema + ".\"Mixed\"\"Name\" (id serial PRIMARY KEY, big bigserial, "
                 "ident int GENERATED ALWAYS AS IDENTITY, label text NOT NULL DEFAULT 'x', "
                 "price numeric(10,2) CHECK (price > 0), code varchar(8) UNIQUE)");
    co_await sql("CREATE INDEX mixed_label ON " + schema + ".\"Mixed\"\"Name\" (label)");
    auto ddl = co_await driver->get_table_ddl(schema, "Mixed\"Name");
    if (!(ddl.has_value())) { ADD_FAILURE() << ddl.error().message(); co_return; }
    // A serial column comes back as serial, not as integer with a nextval default. The identity
    // column keeps its GENERATED clause, and the default is shown with its cast.
    EXPECT_NE(ddl->find("    \"id\" serial,\n"), std::string::npos) << *ddl;
    EXPECT_NE(ddl->find("\"ident\" integer GENERATED ALWAYS AS IDENTITY NOT NULL"), std::string::npos) << *ddl;
    EXPECT_NE(ddl->find("\"label\" text DEFAULT 'x'::text NOT NULL"), std::string::npos) << *ddl;

    std::string fresh = schema + "_copy";
    co_await sql("CREATE SCHEMA " + fresh);
    // The script is moved to a fresh schema by replacing each quoted schema name, then each
    // unquoted one that follows a space. The second replace starts at at + 1 so the space is kept.
    std::string script = *ddl;
    for (std::size_t at; (at = script.find("\"" + schema + "\"")) != std::string::npos;)
      script.replace(at, schema.size() + 2, "\"" + fresh + "\"");
    for (std::size_t at; (at = script.find(" " + schema + ".")) != std::string::npos;)
      script.replace(at + 1, schema.size(), fresh);
    // Running the edited script and reading the copy's DDL back must reproduce the script exactly,
    // so the generated text is enough to rebuild the table.
    co_await sql(script);
    auto again = co_await driver->get_table_ddl(fresh, "Mixed\"Name");
    if (!(again.has_value())) { ADD_FAILURE() << again.error().message(); co_return; }
    std::string expected = script;
    EXPECT_EQ(*again, expected);
    co_await sql("DROP SCHEMA " + fresh + " CASCADE");

    co_await sql("CREATE VIEW " + schema + ".v AS SELECT 1 AS x");
    auto view = co_await driver->get_table_ddl(schema, "v");
    // A view is refused as not supported, with its relkind named. A missing name gives a query
    // error.
    EXPECT_EQ(view.error(), AppError::not_supported("get_table_ddl for relkind=v (" + schema + ".v)"));
    auto missing = co_await driver->get_table_ddl(schema, "nope");
    EXPECT_EQ(missing.error(), AppError::query("relation not found: " + schema + ".nope"));
  });
}

TEST_F(PgDriverTest, creates_tables_and_refuses_type_texts_that_are_not_types) {
  run(io, [&]() -> Task<void> {
    // The third column is nullable with default n/a, which get_columns reads back as a quoted text
    // literal with its cast.
    std::vector<Column> cols{{"id", "integer", false, std::nullopt, true},
                             {"name", "varchar(80)", false, std::nullopt, false},
                             {"note", "text", true, std::string("n/a"), false}};
    auto ok = co_await driver->create_table(schema, "made", cols);
    if (!(ok.has_value())) { ADD_FAILURE() << ok.error().message(); co_return; }
    auto got = co_await driver->get_columns(schema, "made");
    EXPECT_EQ(got.value().at(2).default_value.value_or(""), "'n/a'::text");
    // A type text that closes the column list and appends a DROP is refused with a query error.
    // The schema still holds exactly one table afterwards, so made survives and evil was not
    // created.
    std::vector<Column> evil{{"x", "int); DROP TABLE " + schema + ".made; --", true, std::nullopt, false}};
    auto refused = co_await driver->create_table(schema, "evil", evil);
    EXPECT_EQ(refused.error().kind(), AppErrorKind::Query);
    EXPECT_EQ((co_await driver->get_tables(schema)).value().size(), 1u);
    // Creating made a second time reports the server's duplicate-relation message.
    auto dup = co_await driver->create_table(schema, "made", cols);
    EXPECT_EQ(dup.error(), AppError::query("relation \"made\" already exists"));
    // use_schema accepts a schema name that holds a space and upper case.
    EXPECT_TRUE((co_await driver->use_schema("Sales Data")).has_value());
  });
}

TEST_F(PgDriverTest, pinned_statement_is_cancelled_and_the_connection_answers_again) {
  run(io, [&]() -> Task<void> {
    // Two pins held at once get two different connections, as their backend pids show. p2 is then
    // released straight away.
    auto p1 = co_await driver->pin_connection();
    auto p2 = co_await driver->pin_connection();
    if (!(p1.has_value() && p2.has_value())) { ADD_FAILURE() << "p1.has_value() && p2.has_value()"; co_return; }
    auto pid1 = rows_of(co_await (*p1)->execute_with_limit("SELECT pg_backend_pid()", 10, LimitMode::MayStop)).rows.at(0).at(0);
    auto pid2 = rows_of(co_await (*p2)->execute_with_limit("SELECT pg_backend_pid()", 10, LimitMode::MayStop)).rows.at(0).at(0);
    EXPECT_NE(pid1, pid2);
    p2->reset();

    // The cancel handle is taken before the slow statement starts. A coroutine on the same
    // executor fires it after 200 ms, while pg_sleep(30) is running.
    auto handle = (*p1)->cancel_handle();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> Task<void> {
      asio::steady_timer t(ex, std::chrono::milliseconds(200));
      co_await t.async_wait(asio::use_awaitable);
      co_await handle->cancel();
    }, asio::detached);
    auto started = std::chrono::steady_clock::now();
    auto slow = co_await (*p1)->execute_with_limit("SELECT pg_sleep(30)", 10, LimitMode::MayStop);
    // Returning in under 2 s instead of 30 shows the cancel reached the server. The connection
    // then stays usable and answers its next statement.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    if (slow.has_value()) { ADD_FAILURE() << "not expected: slow.has_value()"; co_return; }
    EXPECT_EQ(slow.error(), AppError::query("canceling statement due to user request"));
    EXPECT_TRUE((*p1)->is_usable());
    EXPECT_EQ(cell_text(rows_of(co_await (*p1)->execute_with_limit("SELECT 1", 10, LimitMode::MayStop)).rows.at(0).at(0)), "1");
    co_await handle->cancel();  // nothing running: no effect

    // A statement stopped at its row limit is cancelled and drained before the next one.
    auto started_big = std::chrono::steady_clock::now();
    // A 50-million-row series cut at 5 rows must be cancelled and drained, and the next statement
    // answered, all within 2 s.
    auto cut = co_await (*p1)->execute_with_limit("SELECT generate_series(1, 50000000)", 5, LimitMode::MayStop);
    EXPECT_TRUE(rows_of(cut).truncated);
    auto next = co_await (*p1)->execute_with_limit("SELECT 'next'", 5, LimitMode::MayStop);
    EXPECT_EQ(cell_text(rows_of(next).rows.at(0).at(0)), "\"next\"");
    EXPECT_LT(std::chrono::steady_clock::now() - started_big, std::chrono::seconds(2));

    // A connection given back inside a transaction is closed, not handed out again.
    {
      auto in_tx = co_await driver->pin_connection();
      // BEGIN is sent and left open, then the pin is released. The loop watches that backend's pid
      // through p1 until pg_stat_activity no longer lists it: up to 50 checks, 20 ms apart.
      auto tx_pid = rows_of(co_await (*in_tx)->execute_with_limit("BEGIN; SELECT pg_backend_pid()", 1, LimitMode::MayStop)).rows.at(0).at(0);
      in_tx->reset();
      std::string alive = "?";
      for (int i = 0; i < 50 && alive != "0"; ++i) {
        auto r = co_await (*p1)->execute_with_limit("SELECT count(*) FROM pg_stat_activity WHERE pid = " + cell_text(tx_pid), 1, LimitMode::MayStop);
        alive = cell_text(rows_of(r).rows.at(0).at(0));
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
      }
      EXPECT_EQ(alive, "0");
    }

    // A pinned connection whose server process ends is no longer usable.
    co_await driver->execute("SELECT pg_terminate_backend(" + cell_text(pid1) + ")");
    auto lost = co_await (*p1)->execute_with_limit("SELECT 1", 10, LimitMode::MayStop);
    EXPECT_FALSE(lost.has_value());
    EXPECT_FALSE((*p1)->is_usable());
  });
}

TEST_F(PgDriverTest, resends_reads_but_never_writes_after_a_lost_connection) {
  run(io, [&]() -> Task<void> {
    co_await sql("CREATE TABLE " + schema + ".w (id int)");
    // The pool's one idle connection; each statement below ends its own server process
    // when it runs there, and runs normally anywhere else.
    auto idle_pid = [&]() -> Task<std::string> {
      auto p = co_await driver->pin_connection();
      co_return cell_text(rows_of(co_await (*p)->execute_with_limit("SELECT pg_backend_pid()", 1, LimitMode::MayStop)).rows.at(0).at(0));
    };
    auto pid = co_await idle_pid();
    // The text names no function (the view does), so it counts as a plain read.
    co_await sql("CREATE VIEW " + schema + ".ends AS SELECT CASE WHEN pg_backend_pid() = " + pid +
                 " THEN pg_terminate_backend(" + pid + ")::int ELSE 42 END AS v");
    // Through the view, the first attempt ends its own backend. The driver sends the read again on
    // another connection, where the CASE yields 42.
    auto read = co_await driver->execute("SELECT v FROM " + schema + ".ends");
    EXPECT_EQ(cell_text(rows_of(read).rows.at(0).at(0)), "42");

    // Calls of functions known to only read leave it a plain read.
    pid = co_await idle_pid();
    co_await sql("CREATE VIEW " + schema + ".ends2 AS SELECT CASE WHEN pg_backend_pid() = " + pid +
                 " THEN pg_terminate_backend(" + pid + ")::int ELSE 42 END AS v");
    // abs and max keep the text a plain read, so it too is sent again and yields 42.
    auto counted = co_await driver->execute("SELECT max(abs(v)) FROM " + schema + ".ends2");
    EXPECT_EQ(cell_text(rows_of(counted).rows.at(0).at(0)), "42");

    // A text that calls a function is not sent again.
    pid = co_await idle_pid();
    // Naming pg_terminate_backend in the text itself makes it a call, so the lost connection's
    // error comes back instead of a resend.
    auto call = co_await driver->execute("SELECT CASE WHEN pg_backend_pid() = " + pid + " THEN pg_terminate_backend(" +
                                         pid + ")::int ELSE 42 END");
    if (call.has_value()) { ADD_FAILURE() << "not expected: call.has_value()"; co_return; }
    EXPECT_EQ(call.error(), AppError::query("terminating connection due to administrator command"));

    pid = co_await idle_pid();
    // The INSERT is not sent again. Its backend ended mid-statement, and the count of 0 shows no
    // row was stored.
    auto write = co_await driver->execute("INSERT INTO " + schema + ".w SELECT CASE WHEN pg_backend_pid() = " + pid +
                                          " THEN pg_terminate_backend(" + pid + ")::int ELSE 1 END");
    if (write.has_value()) { ADD_FAILURE() << "not expected: write.has_value()"; co_return; }
    EXPECT_EQ(write.error(), AppError::query("terminating connection due to administrator command"));
    EXPECT_EQ((co_await driver->count_rows(schema, "w", {})).value_or(99), 0u);
  });
}

// Rows that name no column, many at once and each through insert_row into a twin table: the
// same outcome for each row and the same rows kept, whether no row could ever go in (refused
// a batch at a time) or a default, a trigger or a key decides.
TEST_F(PgDriverTest, rows_of_defaults_come_out_as_one_at_a_time) {
  struct Case {
    const char* what;
    std::vector<std::string> create;  // {t}: the table's name
    std::size_t kept;                 // rows that go in
  };
  constexpr std::size_t kRows = 2000;
  // Expected rows kept: none when the NOT NULL column has no default, and every row when a trigger
  // or a domain default fills it. With a key default of 1, only the first row goes in and the rest
  // collide on the key.
  const std::vector<Case> cases = {
      {"a NOT NULL column without a default", {"CREATE TABLE {t} (id serial, v text NOT NULL)"}, 0},
      {"a trigger that fills the column",
       {"CREATE TABLE {t} (id serial, v text NOT NULL)",
        "CREATE FUNCTION {t}_fill() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN NEW.v := 'filled'; RETURN NEW; END $$",
        "CREATE TRIGGER fill BEFORE INSERT ON {t} FOR EACH ROW EXECUTE FUNCTION {t}_fill()"},
       kRows},
      {"a domain with a default", {"CREATE DOMAIN {t}_d AS text DEFAULT 'd'", "CREATE TABLE {t} (v {t}_d NOT NULL)"},
       kRows},
      {"a key every row takes by default", {"CREATE TABLE {t} (id int PRIMARY KEY DEFAULT 1, v text)"}, 1},
  };
  run(io, [&]() -> Task<void> {
    // kRows empty RowValues, none of them naming a column.
    const std::vector<RowValues> rows(kRows);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      for (const char* name : {"batched", "alone"}) {
        // text is a fresh copy for each statement, so replacing {t} with the schema-qualified twin
        // name leaves the case intact for the next twin.
        for (std::string text : c.create) {
          for (std::size_t at; (at = text.find("{t}")) != std::string::npos;) text.replace(at, 3, schema + "." + name);
          co_await sql(text);
        }
      }
      // insert_rows answers with one outcome per row. error(i) gives that row's error, or null
      // when the row went in.
      auto out = co_await driver->insert_rows(schema, "batched", rows);
      if (!out) {
        ADD_FAILURE() << out.error().message();
        continue;
      }
      EXPECT_EQ(out->size(), kRows);
      std::size_t kept = 0;
      for (std::size_t i = 0; i < kRows && i < out->size(); ++i) {
        auto alone = co_await driver->insert_row(schema, "alone", rows[i]);
        const AppError* batched = out->error(i);
        // The same text but for the twin's name in it.
        std::string said = alone ? "" : alone.error().message();
        // The twin's name appears in the server's messages, so "alone" is replaced with "batched"
        // before comparing. The schema name, t_ followed by digits, contains neither.
        for (std::size_t at; (at = said.find("alone")) != std::string::npos;) said.replace(at, 5, "batched");
        EXPECT_EQ(batched ? batched->message() : "", said) << i;
        kept += alone.has_value();
      }
      EXPECT_EQ(kept, c.kept);
      for (const char* name : {"batched", "alone"}) {
        auto n = co_await driver->execute("SELECT count(*) FROM " + schema + "." + name);
        // Both twins must hold exactly the kept count. They are then dropped so the next case can
        // create its twins anew.
        EXPECT_EQ(cell_text(rows_of(n).rows.at(0).at(0)), std::to_string(c.kept)) << name;
        co_await sql("DROP TABLE " + schema + "." + name + " CASCADE");
      }
    }
  });
}

TEST_F(PgDriverTest, close_is_bounded_and_final) {
  run(io, [&]() -> Task<void> {
    // The schema is dropped here because driver.reset() at the end leaves TearDown nothing to do.
    co_await sql("DROP SCHEMA " + schema + " CASCADE");
    // A pinned connection is still held while close runs, and close must still finish within 5 s.
    auto pin = co_await driver->pin_connection();
    if (!(pin.has_value())) { ADD_FAILURE() << "pin.has_value()"; co_return; }
    auto started = std::chrono::steady_clock::now();
    co_await driver->close();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // After close, statements fail with a connection error and catalogue reads with a query error,
    // both naming the closed pool.
    auto after = co_await driver->execute("SELECT 1");
    EXPECT_EQ(after.error(), AppError::connection("attempted to acquire a connection on a closed pool"));
    auto tables = co_await driver->get_tables("public");
    EXPECT_EQ(tables.error(), AppError::query("attempted to acquire a connection on a closed pool"));
    // Releasing the pin after close, then closing a second time, both run here; the test only
    // needs them to return.
    pin->reset();
    co_await driver->close();
  });
  // With the driver released, TearDown returns at once.
  driver.reset();
}

}  // namespace
}  // namespace lumvex::postgres
