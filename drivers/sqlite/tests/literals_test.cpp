/*
 * Table-driven checks of the literal helpers. column_affinity is checked on declared type text,
 * render_filter_literal on a JSON filter value under a column affinity, and render_cell_literal on
 * a fetched cell. Each failing case prints its expected text.
 */
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "literals.hpp"

namespace lumvex::sqlite {
namespace {

TEST(SqliteAffinity, follows_declared_type_rules) {
  // Only the names bool and boolean, in any case, give Boolean. Empty or blank text gives Blob.
  // POINT gives Integer because it holds INT, while INTBLOB gives Blob, and DATETIME or DECIMAL
  // fall to Numeric.
  struct Case {
    const char* declared;
    Affinity affinity;
  } cases[] = {
      {"BOOLEAN", Affinity::Boolean}, {"bool", Affinity::Boolean},         {"Bool", Affinity::Boolean},
      {"BOOLEANS", Affinity::Numeric}, {"", Affinity::Blob},               {"   ", Affinity::Blob},
      {"VARCHAR(20)", Affinity::Text}, {"NATIVE CHARACTER", Affinity::Text}, {"BIGINT", Affinity::Integer},
      {"POINT", Affinity::Integer},   {"DOUBLE PRECISION", Affinity::Real}, {"FLOAT", Affinity::Real},
      {"DECIMAL(10,5)", Affinity::Numeric}, {"DATETIME", Affinity::Numeric}, {"INTBLOB", Affinity::Blob},
  };
  for (const auto& c : cases) EXPECT_EQ(column_affinity(c.declared), c.affinity) << "'" << c.declared << "'";
}

TEST(SqliteFilterLiteral, writes_strings_by_column_affinity) {
  // A string matching the affinity's number syntax is written bare after trimming spaces. Anything
  // else, including inf, hex floats and decimal commas, is quoted with doubled apostrophes. Blob
  // takes 0x with an even, nonzero count of hex digits, text with a NUL byte becomes NULL, and
  // Numeric always quotes. Number text, booleans, nulls, arrays and objects ignore the affinity.
  struct Case {
    Affinity affinity;
    JsonValue value;
    const char* literal;
  } cases[] = {
      {Affinity::Integer, JsonValue::string("  -42 "), "-42"},
      {Affinity::Integer, JsonValue::string("4.2"), "'4.2'"},
      {Affinity::Integer, JsonValue::string("-"), "'-'"},
      {Affinity::Integer, JsonValue::string("1; DROP TABLE t"), "'1; DROP TABLE t'"},
      {Affinity::Real, JsonValue::string("1e3"), "1e3"},
      {Affinity::Real, JsonValue::string(" 2.5 "), "2.5"},
      {Affinity::Real, JsonValue::string("inf"), "'inf'"},
      {Affinity::Real, JsonValue::string("3,5"), "'3,5'"},
      {Affinity::Real, JsonValue::string("nan(1)"), "'nan(1)'"},
      {Affinity::Real, JsonValue::string("0x1p3"), "'0x1p3'"},
      {Affinity::Boolean, JsonValue::string(" Yes "), "1"},
      {Affinity::Boolean, JsonValue::string("f"), "0"},
      {Affinity::Boolean, JsonValue::string("maybe"), "'maybe'"},
      {Affinity::Blob, JsonValue::string("0xCAFE"), "X'CAFE'"},
      {Affinity::Blob, JsonValue::string("0x"), "'0x'"},
      {Affinity::Blob, JsonValue::string("0xABC"), "'0xABC'"},
      {Affinity::Blob, JsonValue::string("0xZZ"), "'0xZZ'"},
      {Affinity::Text, JsonValue::string("O'Brien"), "'O''Brien'"},
      {Affinity::Text, JsonValue::string(std::string("a\0b", 3)), "NULL"},
      {Affinity::Numeric, JsonValue::string("12"), "'12'"},
      {Affinity::Text, JsonValue::number_text("10"), "10"},
      {Affinity::Blob, JsonValue::boolean(true), "1"},
      {Affinity::Integer, JsonValue::null(), "NULL"},
      {Affinity::Integer, JsonValue::array({JsonValue::integer(1)}), "NULL"},
      {Affinity::Text, JsonValue::object({}), "NULL"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_filter_literal(c.affinity, c.value), c.literal) << c.literal;
}

TEST(SqliteCellLiteral, writes_each_cell_kind) {
  // Reals are written in plain decimal without an exponent, yet with the shortest digits that
  // round-trip, as 0.1 + 0.2 shows. NaN and infinities get fixed spellings, and JSON or byte cells
  // give NULL.
  struct Case {
    CellValue value;
    const char* literal;
  } cases[] = {
      {CellValue::null(), "NULL"},
      {CellValue::boolean(true), "1"},
      {CellValue::boolean(false), "0"},
      {CellValue::integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {CellValue::real(2.0), "2"},
      {CellValue::real(0.5), "0.5"},
      {CellValue::real(-0.001), "-0.001"},
      {CellValue::real(1e21), "1000000000000000000000"},
      {CellValue::real(1.5e-7), "0.00000015"},
      {CellValue::real(0.1 + 0.2), "0.30000000000000004"},
      {CellValue::real(std::nan("")), "NaN"},
      {CellValue::real(-std::numeric_limits<double>::infinity()), "-inf"},
      {CellValue::text("it's \\ here"), "'it''s \\ here'"},
      {CellValue::json(JsonValue::integer(1)), "NULL"},
      {CellValue::bytes({1, 2}), "NULL"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_cell_literal(c.value), c.literal) << c.literal;
}

}  // namespace
}  // namespace lumvex::sqlite
