#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "lumvex/core/catalog.hpp"
#include "lumvex/core/cell_value.hpp"
#include "lumvex/core/json/value.hpp"

namespace lumvex::mysql {

// Between backticks, inner backticks doubled.
std::string mysql_quote_identifier(std::string_view name);
// "`schema`.`table`".
std::string mysql_table_ref(std::string_view schema, std::string_view table);
// "USE `schema`".
std::string mysql_use_statement(std::string_view schema);

// How a filter value for a column is written, by the column's type.
enum class MysqlLiteralKind : std::uint8_t { Text = 0, Integer = 1, Decimal = 2, Boolean = 3, Binary = 4, Other = 5 };
MysqlLiteralKind mysql_literal_kind(std::string_view column_type);
using FilterKinds = std::unordered_map<std::string, MysqlLiteralKind>;

std::string mysql_render_json_literal(const JsonValue& value);
std::string mysql_render_cell_literal(const CellValue& value);
std::string mysql_render_filter_literal(MysqlLiteralKind kind, const JsonValue& value);

std::string mysql_render_filter_condition(const Filter& filter, const FilterKinds& kinds);
// "WHERE a AND b", or empty without filters.
std::string mysql_where_clause(const std::vector<Filter>& filters, const FilterKinds& kinds);
// "ORDER BY `a` ASC, `b` DESC", or empty.
std::string mysql_order_by_clause(const std::vector<SortSpec>& sort);
std::string mysql_render_key_condition(const PrimaryKeyValue::Composite& key);

// A bound parameter of a prepared statement: SQL NULL, an integer, a double or text.
using Param = std::variant<std::monostate, std::int64_t, double, std::string>;
// The key condition with "?" for each value, its values appended to `params` in order,
// so a value read back (a FLOAT key among them) matches exactly.
std::string mysql_bound_key_condition(const PrimaryKeyValue::Composite& key, std::vector<Param>& params);
std::string mysql_render_set_entries(const RowValues& changes);
std::string mysql_render_column_definition(const Column& column);
// A column type as a type name: words, an optional list of numbers or quoted texts in
// parentheses, further words ("decimal(10,2)", "enum('a','b')", "int unsigned").
bool mysql_valid_type_text(std::string_view type);
// (page - 1) * page_size, page 0 counting as 1.
std::uint64_t mysql_page_offset(std::uint32_t page, std::uint32_t page_size);

DatabaseMetadata mysql_metadata();

}  // namespace lumvex::mysql
