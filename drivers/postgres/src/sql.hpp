#pragma once
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/catalog.hpp"
#include "lumvex/core/cell_value.hpp"
#include "lumvex/core/driver_support/sql_build.hpp"
#include "lumvex/core/json/value.hpp"

namespace lumvex::postgres {

// A text parameter of an extended-protocol statement; none is SQL NULL. Parameters are
// sent without a type, so the server reads each as the type its place in the statement asks.
using Param = std::optional<std::string>;
using Params = std::vector<Param>;

// A piece of SQL with the parameters its $n placeholders refer to.
struct SqlPiece {
  std::string sql;
  Params params;
};

std::string quote_identifier(std::string_view name);
// "schema"."table"
std::string qualified_name(std::string_view schema, std::string_view table);

enum class LiteralCategory : std::uint8_t { Text, Integer, Numeric, Boolean, Bytea, Unmapped };
LiteralCategory type_category(std::string_view type_name);

// The text sent for a filter value of a column of that category (the forms the server
// reads for the column's type: "0x00ff" becomes "\x00ff" for bytea, "yes" becomes "true").
Param filter_param(LiteralCategory category, const JsonValue& value);
// The text sent for an edited value (insert and update): null, "true"/"false", the
// number's own digits, the string, or the compact JSON of an array or object.
Param json_param(const JsonValue& value);
// The text sent for a key value read back from the database.
Param cell_param(const CellValue& value);

// "$1", "$2", ... for first..last; empty when last < first.
std::vector<std::string> placeholder_list(std::size_t first, std::size_t last);
std::vector<std::string> quoted_column_list(const RowValues& entries);

struct ColumnCategories {
  std::vector<std::pair<std::string, LiteralCategory>> entries;  // column name -> category
  LiteralCategory find(std::string_view column) const;
};

// One condition per filter, in filter order, with parameters numbered from next_param
// (which is advanced). IN and NOT IN take a JSON array (one parameter per element);
// BETWEEN takes a two-element array.
std::vector<std::string> filter_conditions(const std::vector<Filter>& filters, const ColumnCategories& categories,
                                           Params& params);
// "WHERE a AND b", or empty.
std::string where_clause(const std::vector<Filter>& filters, const ColumnCategories& categories, Params& params);
// "ORDER BY "a" ASC, "b" DESC", or empty.
std::string order_by_clause(const std::vector<SortSpec>& sort);

// Key conditions: "col" IS NULL, or "col" = $n.
std::vector<std::string> key_conditions(const PrimaryKeyValue::Composite& key, Params& params);
// "col" = $n per entry.
std::vector<std::string> set_assignments(const RowValues& changes, Params& params);

// Whether a create_table type text only names a type: words, an optional (n) or (n,m),
// optional trailing words (with time zone), optional [] suffixes.
bool is_valid_type_text(std::string_view text);
std::string column_definition(const Column& column);

std::string use_schema_statement(std::string_view schema);
DatabaseMetadata postgres_metadata();

using driver_support::join;

// A whole decimal integer as the server writes it, read without the process locale.
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace lumvex::postgres
