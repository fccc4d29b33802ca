#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/catalog.hpp"
#include "lumvex/core/driver_support/catalog_rows.hpp"

struct pg_result;

namespace lumvex::postgres {

// The catalogue statements; names always travel as parameters $1 (schema) and $2.
extern const char* const kSchemasQuery;
extern const char* const kTablesQuery;
extern const char* const kColumnsQuery;
extern const char* const kIndexesQuery;
extern const char* const kConstraintsQuery;
extern const char* const kForeignKeysQuery;
extern const char* const kAllColumnsQuery;
extern const char* const kAllIndexesQuery;
extern const char* const kAllForeignKeysQuery;
extern const char* const kViewDefinitionQuery;
extern const char* const kRelkindQuery;
// Per column of a relation: its kind, the column's type (a domain's base type, as results
// report it), its name and its place in the primary key (NULL when not in it).
extern const char* const kPageShapeQuery;
extern const char* const kDdlColumnsQuery;
extern const char* const kDdlConstraintsQuery;
extern const char* const kDdlIndexesQuery;

// A text-format result read by column name.
driver_support::CatalogRows catalog_rows(const pg_result* r);

// Reads one row of a text-format result by column name.
struct RowReader {
  const driver_support::CatalogRows& rows;
  std::size_t row;
  // Empty for a missing column or NULL.
  std::string text(std::string_view column) const;
  std::optional<std::string> opt_text(std::string_view column) const;
  bool boolean(std::string_view column) const;
  std::optional<std::int64_t> opt_int(std::string_view column) const;
  // A one-dimensional text array ("{a,"b c",NULL}"); NULL elements are left out.
  std::vector<std::string> text_array(std::string_view column) const;
};

std::vector<std::string> parse_text_array(std::string_view s);
std::optional<ReferentialAction> action_from_code(const std::optional<std::string>& code);

Table table_from_row(const RowReader& row);
Column column_from_row(const RowReader& row);
Index index_from_row(const RowReader& row);
Constraint constraint_from_row(const RowReader& row);
ForeignKey foreign_key_from_row(const RowReader& row);

// The CREATE TABLE script from the rows of the three DDL statements.
std::string table_ddl(std::string_view schema, std::string_view table, const pg_result* columns,
                      const pg_result* constraints, const pg_result* indexes);

}  // namespace lumvex::postgres
