#include <cstdint>
#include <limits>

#include "lumvex/core/records/responses.hpp"
#include "sqlite_test_support.hpp"
#include <fmt/format.h>

#include "values.hpp"

namespace lumvex::sqlite {
namespace {
using testing::RawDb;
using testing::SqliteTest;

CellValue Int(std::int64_t v) { return CellValue::integer(v); }
CellValue Real(double v) { return CellValue::real(v); }
CellValue Text(std::string v) { return CellValue::text(std::move(v)); }
CellValue Bool(bool v) { return CellValue::boolean(v); }
CellValue Null() { return CellValue::null(); }

TEST(SqliteColumnTypeName, derives_names_from_declared_types) {
  struct Case {
    const char* declared;
    const char* name;
  } cases[] = {
      {"INT4", "INTEGER"},     {"int8", "INTEGER"},      {"BIGINT", "INTEGER"},      {"Point", "INTEGER"},
      {"bool", "BOOLEAN"},     {"BOOLEAN", "BOOLEAN"},   {"booleans", "NULL"},       {"DATE", "DATE"},
      {"time", "TIME"},        {"TIMESTAMP", "DATETIME"}, {"datetime", "DATETIME"},  {"VARCHAR(20)", "TEXT"},
      {"CLOB", "TEXT"},        {"blob", "BLOB"},         {"DOUBLE PRECISION", "REAL"}, {"FLOAT", "REAL"},
      {"NUMERIC", "NULL"},     {"DECIMAL(10,2)", "NULL"}, {"", "NULL"},
  };
  for (const auto& c : cases) EXPECT_EQ(column_type_name_text(column_type_name(c.declared)), c.name) << c.declared;
  EXPECT_EQ(column_type_name_text(column_type_name(nullptr)), "NULL");
}

TEST(SqliteBlobLiteral, writes_upper_case_hex_between_quotes) {
  std::uint8_t bytes[] = {0x00, 0xFF, 0x1A};
  EXPECT_EQ(blob_literal_text(bytes), "X'00FF1A'");
  EXPECT_EQ(blob_literal_text({}), "X''");
}

TEST(SqliteUtf8, rejects_malformed_sequences) {
  EXPECT_TRUE(valid_utf8("plain"));
  EXPECT_TRUE(valid_utf8("Zo\xC3\xAB \xF0\x9F\x8E\xB5"));
  EXPECT_FALSE(valid_utf8("\xC3"));
  EXPECT_FALSE(valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(valid_utf8("\xF4\x90\x80\x80"));  // beyond U+10FFFF
  EXPECT_FALSE(valid_utf8("\xFF"));
}

class SqliteValueConversion : public SqliteTest {};

// One column per declared-type family; each case stores a value of one storage class.
TEST_F(SqliteValueConversion, converts_by_declared_type_then_storage_class) {
  auto path = dir.file("values.db");
  {
    RawDb raw(path);
    raw.exec(
        "CREATE TABLE v(k INTEGER PRIMARY KEY, r REAL, f FLOAT, b BLOB, bo BOOLEAN, i INTEGER, bi BIGINT, "
        "t TEXT, vc VARCHAR(20), n NUMERIC, d DECIMAL(10,2), dt DATETIME, untyped)");
  }
  auto driver = open(path);
  ASSERT_TRUE(driver);
  struct Case {
    const char* column;
    const char* literal;  // stored as written, with CAST to fix the storage class
    CellValue expected;
  } cases[] = {
      {"r", "NULL", Null()},
      {"r", "CAST(2.5 AS REAL)", Real(2.5)},
      {"r", "CAST('abc' AS TEXT)", Null()},
      {"r", "7", Real(7.0)},  // REAL affinity stores 7 as 7.0
      {"f", "1.7976931348623157e308", Real(std::numeric_limits<double>::max())},
      {"f", "-4.9406564584124654e-324", Real(-std::numeric_limits<double>::denorm_min())},
      {"b", "X'00FF'", Text("X'00FF'")},
      {"b", "'ab'", Text("X'6162'")},
      {"b", "X''", Text("X''")},
      {"b", "7", Null()},
      {"bo", "0", Bool(false)},
      {"bo", "2", Bool(true)},
      {"bo", "4294967296", Bool(true)},
      {"bo", "'true'", Null()},
      {"i", "42", Int(42)},
      {"i", "3.5", Null()},
      {"i", "'abc'", Null()},
      {"bi", "9223372036854775807", Int(std::numeric_limits<std::int64_t>::max())},
      {"bi", "-9223372036854775808", Int(std::numeric_limits<std::int64_t>::min())},
      {"t", "42", Text("42")},
      {"t", "X'01'", Null()},
      {"t", "'Zo\xC3\xAB'", Text("Zo\xC3\xAB")},
      {"vc", "CAST(X'FF41' AS TEXT)", Null()},  // not UTF-8
      {"n", "12.5", Real(12.5)},
      {"n", "12", Int(12)},
      {"d", "'12.50x'", Text("12.50x")},
      {"dt", "'2024-03-09 14:05:07'", Text("2024-03-09 14:05:07")},
      {"dt", "1709993107", Int(1709993107)},
      {"dt", "1.5", Real(1.5)},
      {"untyped", "X'AB'", Null()},
  };
  int key = 0;
  for (const auto& c : cases) {
    ++key;
    exec_ok(*driver, fmt::format("INSERT INTO v(k, {}) VALUES ({}, {})", c.column, key, c.literal));
    auto r = exec_ok(*driver, fmt::format("SELECT {} FROM v WHERE k = {}", c.column, key));
    ASSERT_TRUE(r.rows());
    ASSERT_EQ(r.rows()->rows.size(), 1u);
    EXPECT_EQ(r.rows()->rows[0][0], c.expected) << c.column << " = " << c.literal;
    // The answer's row text is what the value alone is written as.
    std::string single;
    JsonWriter w(single);
    json_write(w, c.expected);
    EXPECT_EQ(r.rows()->rows[0].cell(0).json(), single) << c.column << " = " << c.literal;
  }
}

TEST_F(SqliteValueConversion, lists_result_columns_with_their_type_names) {
  auto driver = open(dir.file("cols.db"));
  exec_ok(*driver, "CREATE TABLE c(a INTEGER NOT NULL DEFAULT 1, b VARCHAR(9), n NUMERIC)");
  exec_ok(*driver, "INSERT INTO c VALUES (1, 'x', 2)");
  auto r = exec_ok(*driver, "SELECT a, b, n, count(*) AS cnt FROM c");
  ASSERT_TRUE(r.rows());
  std::vector<Column> expected = {
      {"a", "INTEGER", true, std::nullopt, false},
      {"b", "TEXT", true, std::nullopt, false},
      {"n", "NULL", true, std::nullopt, false},
      {"cnt", "NULL", true, std::nullopt, false},
  };
  EXPECT_EQ(r.rows()->columns, expected);
  EXPECT_EQ(r.rows()->rows[0][3], Int(1));
}

}  // namespace
}  // namespace lumvex::sqlite
