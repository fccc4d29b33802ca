/*
 * Tests that result export turns each cell kind into CSV text, engine-specific SQL literals and
 * compact JSON, and that whole exports match stored golden files. The whole-file checks use one
 * QueryResult with a duplicated column name, a sign-led name, rows shorter and longer than the
 * header, and an empty row. Expected files are read back through golden(), which can first rewrite
 * them from the current output. The streaming tests check two things. write_csv must hand its sink
 * the same bytes as export_csv, in bounded chunks. A failing sink must stop each writer at its
 * first call and come back as that writer's error.
 */
#include "lumvex/ops/export/result_export.hpp"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "lumvex/core/json/writer.hpp"
#include "stub_driver.hpp"

namespace lumvex::ops {
namespace {

using testing::StubDriver;

// Builds the JSON object {"a":1}, with the number kept as its text "1" so it is written back with
// exactly that spelling.
JsonValue object_a1() { return JsonValue::object({JsonMember{"a", JsonValue::number_text("1")}}); }

// One cell with its expected rendering in CSV, as a PostgreSQL literal, and as compact JSON.
struct CellCase {
  CellValue cell;
  std::string csv;
  std::string sql;   // PostgreSQL
  std::string json;  // compact
};

TEST(ExportCells, render_each_variant_per_format) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Text led by '=' or '-' gets a leading apostrophe in CSV ("-5" as text becomes '-5, while the
  // integer -5 does not), but " =x" with a leading space is left alone. Commas and quotes make CSV
  // quote the field and double inner quotes. Bytes show as [BLOB] in CSV, NULL in SQL and base64
  // in JSON. 2.0 loses its ".0" in CSV and SQL but keeps it in JSON. 1e21 is spelled in full
  // digits outside JSON. Non-finite reals become null in JSON.
  const std::vector<CellCase> cases = {
      {CellValue::text("=SUM(A1)"), "'=SUM(A1)", "'=SUM(A1)'", "\"=SUM(A1)\""},
      {CellValue::text(" =x"), " =x", "' =x'", "\" =x\""},
      {CellValue::text("-a,b"), "\"'-a,b\"", "'-a,b'", "\"-a,b\""},
      {CellValue::text("say \"hi\""), "\"say \"\"hi\"\"\"", "'say \"hi\"'", "\"say \\\"hi\\\"\""},
      {CellValue::integer(-5), "-5", "-5", "-5"},
      {CellValue::text("-5"), "'-5", "'-5'", "\"-5\""},
      {CellValue::json(object_a1()), "\"{\"\"a\"\":1}\"", "'{\"a\":1}'", "{\"a\":1}"},
      {CellValue::bytes({1, 2, 3}), "[BLOB]", "NULL", "\"AQID\""},
      {CellValue::bytes({}), "[BLOB]", "NULL", "\"\""},
      {CellValue::null(), "", "NULL", "null"},
      {CellValue::real(2.0), "2", "2", "2.0"},
      {CellValue::real(0.1), "0.1", "0.1", "0.1"},
      {CellValue::real(-0.0), "-0", "-0", "-0.0"},
      {CellValue::real(1e21), "1000000000000000000000", "1000000000000000000000", "1e+21"},
      {CellValue::real(nan), "NaN", "'NaN'", "null"},
      {CellValue::real(-std::numeric_limits<double>::infinity()), "-inf", "'-Infinity'", "null"},
      {CellValue::text("O'Brien"), "O'Brien", "'O''Brien'", "\"O'Brien\""},
      {CellValue::text("C:\\dir"), "C:\\dir", "E'C:\\\\dir'", "\"C:\\\\dir\""},
      {CellValue::boolean(true), "true", "TRUE", "true"},
      {CellValue::json(JsonValue::number_text("12345678901234567890")), "\"12345678901234567890\"",
       "'12345678901234567890'", "12345678901234567890"},
  };
  // The streamed expected CSV text names the failing case in the test output.
  for (const auto& c : cases) {
    EXPECT_EQ(csv_cell_text(c.cell), c.csv) << c.csv;
    EXPECT_EQ(sql_literal(c.cell, DatabaseType::Postgres), c.sql) << c.sql;
    EXPECT_EQ(write_json(cell_to_json(c.cell)), c.json) << c.json;
  }
}

TEST(ExportCells, numbers_keep_their_form_under_a_decimal_comma_locale) {
  // Copied into a std::string because the pointer setlocale returns may be overwritten by the next
  // setlocale call.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  // When the locale is missing, setlocale changes nothing, so skipping here leaves the process
  // locale as it was.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "de_DE.UTF-8 locale not available";
  EXPECT_EQ(csv_cell_text(CellValue::real(2.5)), "2.5");
  EXPECT_EQ(csv_cell_text(CellValue::integer(1234567)), "1234567");
  EXPECT_EQ(sql_literal(CellValue::real(-0.125), DatabaseType::Mysql), "-0.125");
  EXPECT_EQ(write_json(cell_to_json(CellValue::real(0.1))), "0.1");
  // Runs even after failed expectations, because EXPECT_EQ does not leave the test, so later tests
  // see the original locale.
  std::setlocale(LC_ALL, saved.c_str());
}

// One text holding a quote, a backslash and a newline. MySQL escapes all three with backslashes.
// SQLite and MSSQL only double the quote and keep the backslash and newline raw, and MSSQL adds
// the N prefix. Booleans become 1/0 on MSSQL and Oracle. SQLite gets a bare NaN where PostgreSQL
// quotes it.
TEST(ExportCells, sql_literals_follow_each_engine) {
  const CellValue tricky = CellValue::text("a'b\\c\nd");
  EXPECT_EQ(sql_literal(tricky, DatabaseType::Mysql), "'a\\'b\\\\c\\nd'");
  EXPECT_EQ(sql_literal(tricky, DatabaseType::Sqlite), "'a''b\\c\nd'");
  EXPECT_EQ(sql_literal(tricky, DatabaseType::Mssql), "N'a''b\\c\nd'");
  EXPECT_EQ(sql_literal(CellValue::boolean(true), DatabaseType::Mssql), "1");
  EXPECT_EQ(sql_literal(CellValue::boolean(false), DatabaseType::Oracle), "0");
  EXPECT_EQ(sql_literal(CellValue::real(std::numeric_limits<double>::quiet_NaN()), DatabaseType::Sqlite), "NaN");
}

// Five columns, "id" twice and "+name" starting with a sign. The rows are: a full row; one with
// newline, comma and quote text and a byte cell; a one-cell row; a seven-cell row with two extras;
// and an empty row. The golden files pin how each shape is written.
QueryResult fixture() {
  QueryResult r;
  for (const char* n : {"id", "+name", "price", "doc", "id"}) r.columns.push_back(Column{n, "text"});
  r.rows.push_back({CellValue::integer(1), CellValue::text("plain"), CellValue::json(JsonValue::number_text("1.50")),
                    CellValue::json(object_a1()), CellValue::integer(10)});
  r.rows.push_back({CellValue::integer(-2), CellValue::text("line\nbreak, \"q\""), CellValue::real(2.5),
                    CellValue::null(), CellValue::bytes({0xff})});
  r.rows.push_back({CellValue::integer(3)});
  r.rows.push_back({CellValue::integer(4), CellValue::text("x"), CellValue::boolean(false), CellValue::null(),
                    CellValue::null(), CellValue::text("extra1"), CellValue::text("extra2")});
  r.rows.push_back({});
  return r;
}

// LUMVEX_OPS_GOLDEN_DIR is a string-literal macro, pasted next to "/" at compile time.
std::string golden_path(const std::string& name) { return std::string(LUMVEX_OPS_GOLDEN_DIR "/") + name; }

// LUMVEX_UPDATE_GOLDEN=1 rewrites the files from the current output (review the diff).
std::string golden(const std::string& name, const std::string& actual) {
  // The temporary stream is closed at the end of this statement, so the read below sees the new
  // bytes and the comparison passes. Binary mode keeps line endings byte for byte.
  if (std::getenv("LUMVEX_UPDATE_GOLDEN")) std::ofstream(golden_path(name), std::ios::binary) << actual;
  std::ifstream in(golden_path(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ExportFiles, match_golden_files) {
  const QueryResult r = fixture();
  const std::string csv = export_csv(r);
  const std::string json = export_json(r);
  // The table name t"x contains a double quote, so the PostgreSQL golden file pins how identifiers
  // are quoted.
  const std::string pg = export_sql(StubDriver(DatabaseType::Postgres), "public", "t\"x", r);
  const std::string my = export_sql(StubDriver(DatabaseType::Mysql), "shop", "t", r);
  EXPECT_EQ(csv, golden("export.csv", csv));
  EXPECT_EQ(json, golden("export.json", json));
  EXPECT_EQ(pg, golden("export_postgres.sql", pg));
  EXPECT_EQ(my, golden("export_mysql.sql", my));
}

// With a header but no rows, CSV still writes the header line, JSON an empty array, and SQL
// nothing at all.
TEST(ExportFiles, empty_results) {
  QueryResult r;
  r.columns.push_back(Column{"a", "int"});
  EXPECT_EQ(export_csv(r), "a\n");
  EXPECT_EQ(export_json(r), "[]");
  EXPECT_EQ(export_sql(StubDriver(), "s", "t", r), "");
}

TEST(ExportStreaming, large_export_arrives_in_chunks_with_same_bytes) {
  QueryResult r;
  r.columns.push_back(Column{"v", "text"});
  // 20000 rows of "value number N" come to about 369 KB of CSV: 13 bytes of prefix, 88890 digits
  // in all and a newline per row.
  for (int i = 0; i < 20000; ++i) r.rows.push_back({CellValue::text("value number " + std::to_string(i))});
  std::string streamed;
  int chunks = 0;
  auto ok = write_csv(r, [&](std::string_view c) -> VoidResult {
    ++chunks;
    // A single chunk may run past kExportChunkBytes, but never to more than twice it.
    EXPECT_LE(c.size(), kExportChunkBytes * 2);
    streamed.append(c);
    // An empty VoidResult is success, so the writer keeps going.
    return {};
  });
  ASSERT_TRUE(ok);
  EXPECT_GT(chunks, 1);
  EXPECT_EQ(streamed, export_csv(r));
}

TEST(ExportStreaming, sink_failure_stops_and_is_reported) {
  QueryResult r;
  r.columns.push_back(Column{"v", "text"});
  for (int i = 0; i < 20000; ++i) r.rows.push_back({CellValue::text("value number " + std::to_string(i))});
  int calls = 0;
  auto failing = [&](std::string_view) -> VoidResult {
    ++calls;
    return fail(errors::Export{"disk full"});
  };
  // All three writers run while the list is built, before the loop body checks their results.
  for (auto result : {write_csv(r, failing), write_json(r, failing), write_sql(StubDriver(), "s", "t", r, failing)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), AppError(errors::Export{"disk full"}));
  }
  // Three writers and three calls in all: each writer called the failing sink once and then
  // stopped.
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace lumvex::ops
