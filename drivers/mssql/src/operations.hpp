#pragma once
// The statement texts of paging, counting, row editing and table creation, and the
// engine's metadata. Pure: the driver sends what these build.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/catalog.hpp"
#include "lumvex/core/app_error.hpp"
#include "schema.hpp"

namespace lumvex::mssql {

std::string mssql_qualified_name(std::string_view schema, std::string_view table);
MssqlValueCategories mssql_column_categories(const std::vector<Column>& columns);
// COUNT_BIG, so that tables past 2^31-1 rows still count.
std::string mssql_count_statement(std::string_view schema, std::string_view table, const std::vector<Filter>& filters,
                                  const MssqlValueCategories& categories);
// With no sort asked for, the page goes in the order of `key_columns` (the primary key);
// a table without one pages in the server's order.
std::string mssql_page_statement(std::string_view schema, std::string_view table, const TablePageQuery& page,
                                 const MssqlValueCategories& categories,
                                 const std::vector<std::string>& key_columns = {});

// Row counts come back even under a session's SET NOCOUNT ON.
inline constexpr std::string_view kCountsOn = "SET NOCOUNT OFF; ";
std::string mssql_insert_statement(std::string_view schema, std::string_view table, const RowValues& row);
// `n` rows from `rows` on as one batch: the INSERTs mssql_insert_statement writes, each a
// statement of its own as it would be alone, in one transaction that a failure rolls back
// before the error goes on. Not one INSERT with many VALUES lists: those type each column by
// the values of every row, so 1 and '01' in one column both become int.
std::string mssql_insert_batch(std::string_view schema, std::string_view table, const RowValues* rows, std::size_t n);
// How many rows from `from` one batch takes: at most kMaxBatchInserts and about
// kMaxBatchBytes of text.
inline constexpr std::size_t kMaxBatchInserts = 1000;
inline constexpr std::size_t kMaxBatchBytes = std::size_t{4} << 20;
std::size_t mssql_batch_rows(const std::vector<RowValues>& rows, std::size_t from);
std::expected<std::string, AppError> mssql_update_statement(std::string_view schema, std::string_view table,
                                                            const PrimaryKeyValue& key, const RowValues& changes);
std::expected<std::string, AppError> mssql_delete_statement(std::string_view schema, std::string_view table,
                                                            const PrimaryKeyValue& key);
// A name with an optional (n), (n,m) or (MAX); nothing else reaches CREATE TABLE.
bool mssql_is_valid_type_text(std::string_view type);
std::expected<std::string, AppError> mssql_create_table_statement(std::string_view schema, std::string_view table,
                                                                  const std::vector<Column>& columns);

DatabaseMetadata mssql_metadata();

}  // namespace lumvex::mssql
