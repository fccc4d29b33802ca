#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/catalog.hpp"
#include "lumvex/core/database_type.hpp"
#include "lumvex/core/json/value.hpp"

// The statement pieces every SQL driver writes alike; the engine gives its quoting and
// the form of each value.
namespace lumvex::driver_support {

std::string join(const std::vector<std::string>& parts, std::string_view sep);

// `name` between `quote` marks, inner marks doubled.
std::string quote_with(std::string_view name, char quote);

// Writes one filter value as the engine sends it (a literal or a placeholder). Called in
// the order the values appear, so that numbered placeholders follow the text.
using FilterValueWriter = std::function<std::string(const JsonValue&)>;

// One condition for `filter` on the already quoted column. IN and NOT IN take an array
// (a single value is a list of one; an empty list matches no row or every row);
// BETWEEN takes a two-element array, else matches nothing.
std::string filter_condition(const Filter& filter, std::string_view quoted_column, const FilterValueWriter& value);

// "WHERE a AND b", or empty without conditions.
std::string where_clause(const std::vector<std::string>& conditions);

using IdentifierQuoter = std::string (*)(std::string_view);
// "ORDER BY a ASC, b DESC", or empty.
std::string order_by_clause(const std::vector<SortSpec>& sort, IdentifierQuoter quote);

// The order of a table page, so that a row keeps its place while rows are edited and
// others write: the sort asked for, else the key columns, else the engine's own row
// identity (`row_identity`, written as the engine reads it; empty where it has none).
std::string page_order_clause(const std::vector<SortSpec>& sort, const std::vector<std::string>& key_columns,
                              IdentifierQuoter quote, std::string_view row_identity = {});

// (page - 1) * page_size, page 0 counting as 1; 64-bit, so the product always fits.
std::uint64_t page_offset(std::uint32_t page, std::uint32_t page_size);

// `name type` with PRIMARY KEY or NOT NULL and a default the engine reads as data.
std::string column_definition(const Column& column, IdentifierQuoter quote, DatabaseType engine);

// What an engine accepts as a column type text: a name, an optional parenthesised list,
// further words. The text is written into CREATE TABLE as it is, so nothing else passes.
struct TypeTextRules {
  std::size_t max_length = 0;                 // 0: no bound
  bool any_white_space = false;               // else only ' ' separates words
  bool underscore_starts_word = false;
  bool several_words_before_list = false;     // "character varying(20)"
  bool dotted_names = false;                  // "public.mood"
  bool quoted_items = false;                  // "enum('a','b''c')", quotes doubled, no backslash
  std::size_t max_items = 0;                  // items in the list; 0: no bound
  bool array_suffix = false;                  // "int[]", "text[3][]"
};
bool is_type_text(std::string_view text, const TypeTextRules& rules);

}  // namespace lumvex::driver_support
