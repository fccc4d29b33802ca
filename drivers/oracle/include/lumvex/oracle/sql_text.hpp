#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/app_error.hpp"
#include "lumvex/core/catalog.hpp"
#include "lumvex/core/cell_value.hpp"
#include "lumvex/core/json/value.hpp"

namespace lumvex::oracle {

// The name between double quotes, case kept. Oracle names cannot hold '"' or NUL, and
// doubling a '"' would end the name early, so such names (and the empty one) are refused.
std::expected<std::string, AppError> quote_oracle_identifier(std::string_view name);
// "SCHEMA"."TABLE", both quoted as above.
std::expected<std::string, AppError> qualified_table_name(std::string_view schema, std::string_view table);

// An SQL literal: NULL, 1/0, the number's received text, or a single-quoted string with
// quotes doubled. Strings holding NUL, arrays and objects become NULL.
std::string json_value_to_oracle_literal(const JsonValue& value);
// A key value as a literal. Floats in positional digits, NaN and the infinities as their
// BINARY_DOUBLE constants, bytes as HEXTORAW, so every key can match its row.
std::string key_value_to_text(const CellValue& value);

// How a filter value is written for a column, from the column's catalogue type.
enum class LiteralKind : std::uint8_t { Text, Numeric, Boolean, Raw, Other };
LiteralKind classify_oracle_type(std::string_view type_text);
// Column name (exact case) to kind; a column missing from it counts as Other.
using LiteralKindMap = std::map<std::string, LiteralKind, std::less<>>;

std::string render_filter_literal(LiteralKind kind, const JsonValue& value);
// IN and NOT IN take a list (a single value is a list of one; an empty list matches
// nothing, resp. everything), BETWEEN a pair of bounds (else it matches nothing).
std::expected<std::string, AppError> render_filter_condition(const Filter& filter, const LiteralKindMap& kinds);
// "WHERE a AND b", or empty.
std::expected<std::string, AppError> render_where_clause(const std::vector<Filter>& filters,
                                                         const LiteralKindMap& kinds);
// "ORDER BY "A" ASC, "B" DESC", or empty.
std::expected<std::string, AppError> render_order_by(const std::vector<SortSpec>& sort);
// "SELECT COUNT(*) FROM "S"."T" WHERE ...", names as given.
std::expected<std::string, AppError> build_oracle_count_sql(std::string_view schema, std::string_view table,
                                                            const std::vector<Filter>& filters,
                                                            const LiteralKindMap& kinds);
// One page of a table. Without a sort it is ordered by the key columns, else by ROWID, so that
// consecutive pages neither overlap nor skip rows. `unordered` is set only with the ROWID order:
// the same page in the server's order, for views that have no ROWID.
struct OraclePageSql {
  std::string page;
  std::string unordered;
};
std::expected<OraclePageSql, AppError> build_oracle_page_sql(std::string_view schema, std::string_view table,
                                                             const TablePageQuery& page, const LiteralKindMap& kinds,
                                                             const std::vector<std::string>& key_columns);
// "A" = 5 AND "B" IS NULL; the key must be the composite form with at least one pair.
std::expected<std::string, AppError> build_pk_predicate(const PrimaryKeyValue& key);

// Whether a column type text is one Oracle type: a known type word (or words), an
// optional (n), (n,m) or (n BYTE|CHAR), and WITH [LOCAL] TIME ZONE where it belongs.
bool is_oracle_type_text(std::string_view type_text);
// One definition per column; a type text that is not a type fails the list.
std::expected<std::vector<std::string>, AppError> render_column_definitions(const std::vector<Column>& columns);

// What a typed text is sent as: PL/SQL units whole; one statement without its trailing
// semicolons; several statements inside one anonymous block. Semicolons in literals,
// quoted names and comments do not count.
std::string oracle_statement_to_send(std::string_view sql);
// A BEGIN or DECLARE block or a CREATE of a PL/SQL unit, after any comments and white space:
// its semicolons belong to it.
bool is_oracle_plsql_unit(std::string_view sql);

}  // namespace lumvex::oracle
