#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "lumvex/core/catalog.hpp"
#include "lumvex/core/cell_value.hpp"
#include "lumvex/core/result_rows.hpp"

namespace lumvex::sqlite {

// The type name a result column is reported under, derived from its declared type.
enum class ColumnTypeName : std::uint8_t { Null, Integer, Real, Text, Blob, Numeric, Boolean, Date, Time, DateTime, TinyInt };

std::string_view column_type_name_text(ColumnTypeName t) noexcept;
// From the declared type of a result column (null when it has none).
ColumnTypeName column_type_name(const char* declared_type);
// Parses a reported name back ("INTEGER", "TINYINT", ...); unknown texts give Null.
ColumnTypeName parse_column_type_name(std::string_view text);

// The result columns of a prepared statement, described once per statement.
struct ResultShape {
  std::vector<std::string> names;
  std::vector<ColumnTypeName> types;
};
ResultShape describe_result(sqlite3_stmt* stmt);
// Every column nullable, without default, not a key.
std::vector<Column> fetched_columns(const ResultShape& shape);

// One value of the current row; never fails.
CellValue column_value(sqlite3_stmt* stmt, int position, ColumnTypeName type);
// Positions [first, end) of the current row appended to a result's rows; the bytes they add
// to the answer.
std::size_t append_row(ResultRows& rows, sqlite3_stmt* stmt, const ResultShape& shape, int first, int end);

// X'..' with two upper-case hexadecimal digits per byte.
std::string blob_literal_text(std::span<const std::uint8_t> bytes);

bool valid_utf8(std::string_view s) noexcept;

}  // namespace lumvex::sqlite
