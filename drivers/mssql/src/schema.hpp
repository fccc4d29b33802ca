#pragma once
// SQL Server statement pieces: quoted names, literals, WHERE conditions, ORDER BY items,
// key predicates, column definitions and DDL column types.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/app_error.hpp"
#include "lumvex/core/catalog.hpp"
#include "lumvex/core/cell_value.hpp"

namespace lumvex::mssql {

// How a filter value is written for a column, chosen from the column's type.
enum class MssqlValueCategory : std::uint8_t { Text, Integer, Decimal, Bit, Binary, Other };
MssqlValueCategory mssql_value_category(std::string_view type_name);
using MssqlValueCategories = std::map<std::string, MssqlValueCategory, std::less<>>;

std::string mssql_bracket_identifier(std::string_view name);
// N'...' with quotes doubled, or NULL for text holding a NUL.
std::string mssql_text_literal(std::string_view text);
// The literal of one filter value.
std::string mssql_render_filter_value(MssqlValueCategory category, const JsonValue& value);
// The literal of a key value; Bytes as 0x..., Json (which matches nothing) as NULL. A float
// is written as a float constant that reads back as the same double; NaN and the infinities
// match no row and are refused.
std::expected<std::string, AppError> mssql_render_cell_literal(const CellValue& value);

std::vector<std::string> mssql_render_filter_conditions(const std::vector<Filter>& filters,
                                                        const MssqlValueCategories& categories);
std::vector<std::string> mssql_render_sort_items(const std::vector<SortSpec>& sort);
std::expected<std::vector<std::string>, AppError> mssql_render_pk_conditions(const PrimaryKeyValue::Composite& key);
std::vector<std::string> mssql_render_column_definitions(const std::vector<Column>& columns);
std::string mssql_render_column_type(std::string_view base_type, std::optional<std::int32_t> max_length,
                                     std::optional<std::int32_t> precision, std::optional<std::int32_t> scale);

}  // namespace lumvex::mssql
