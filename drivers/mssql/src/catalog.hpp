#pragma once
// Catalogue queries and the decoders of their rows, read by result column name.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/catalog.hpp"
#include "tds/tokens.hpp"

namespace lumvex::mssql {

namespace catalog_sql {
extern const std::string_view kSchemas, kTables, kColumns, kConstraints, kForeignKeys, kIndexes, kDatabases,
    kViewDefinition;
}

using TdsColumns = std::vector<tds::ColumnDesc>;
std::optional<Column> mssql_decode_column_row(const TdsColumns& c, const tds::RowValues& r);
std::optional<Index> mssql_decode_index_row(const TdsColumns& c, const tds::RowValues& r);
std::optional<Table> mssql_decode_table_row(const TdsColumns& c, const tds::RowValues& r);
std::optional<std::string> mssql_decode_schema_row(const TdsColumns& c, const tds::RowValues& r);
std::optional<std::string> mssql_decode_col_name_row(const TdsColumns& c, const tds::RowValues& r);
std::optional<std::string> mssql_decode_database_row(const TdsColumns& c, const tds::RowValues& r);
std::optional<Constraint> mssql_decode_constraint_row(const TdsColumns& c, const tds::RowValues& r);
std::optional<ForeignKey> mssql_decode_foreign_key_row(const TdsColumns& c, const tds::RowValues& r);

// "a,,b" gives a, "" and b; the empty text gives one empty name.
std::vector<std::string> mssql_split_column_list(std::string_view text);

}  // namespace lumvex::mssql
