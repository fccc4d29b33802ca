#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/app_error.hpp"
#include "lumvex/core/catalog.hpp"
#include "lumvex/core/cell_sink.hpp"
#include "lumvex/core/error_classify.hpp"
#include "lumvex/core/query_result.hpp"
#include "lumvex/oracle/oci_client.hpp"

// The blocking work of the thick driver: each function runs on a blocking-pool thread with
// the connection to itself (the driver's gate sees to that).
namespace lumvex::oracle {

inline constexpr std::string_view kThickDriverTarget = "lumvexdb_driver_oracle::driver";

// What a body works with: the client, and whether its caller has given up on it. A body
// that has been given up never commits: it rolls back instead.
struct ThickCall {
  OracleClient& client;
  const std::atomic<bool>* abandoned = nullptr;
  bool is_abandoned() const noexcept { return abandoned && abandoned->load(); }
};

// ORA-00028, ORA-02396, ORA-03113 and ORA-03114: the session is gone.
bool is_oracle_session_lost(const OracleClientError& e);
// Connection for a lost session, else Query; the text as the error sanitizer gives it.
AppError map_oracle_error(OracleClientError e);
// The catalogue's form: the full text, Connection for a lost session, else Query.
AppError map_oracle_catalog_error(const OracleClientError& e);

// One fetched value into a cell, by the column's type text: NUMBER as an integer, a double
// (up to 15 significant digits) or text; binary floats as doubles; RAW/BLOB as bytes;
// anything else as text. NULL and unreadable values give Null.
void thick_cell_value(const OracleColumn& column, const OracleCell& cell, CellSink& out);
CellValue thick_cell_value(const OracleColumn& column, const OracleCell& cell);
std::vector<Column> thick_column_descriptions(const std::vector<OracleColumn>& columns);

// A text the user typed, with at most `limit` rows kept; `truncated` when more exist.
// Non-query statements are committed, or rolled back when they fail or were given up.
Result<StatementResult> run_query_blocking(const ThickCall& call, std::string_view sql, std::uint32_t limit);

// Catalogue reads; names are upper-cased for their binds.
Result<std::vector<std::string>> thick_query_schemas(OracleClient& client);
Result<std::vector<Table>> thick_query_tables(OracleClient& client, std::string_view owner);
Result<std::vector<Column>> thick_query_columns(OracleClient& client, std::string_view owner, std::string_view table);
Result<std::vector<Index>> thick_query_indexes(OracleClient& client, std::string_view owner, std::string_view table);
Result<std::vector<Constraint>> thick_query_constraints(OracleClient& client, std::string_view owner,
                                                        std::string_view table);
Result<std::vector<ForeignKey>> thick_query_foreign_keys(OracleClient& client, std::string_view owner,
                                                         std::string_view table);
// None when the view is missing; a lost session is still an error.
Result<std::optional<std::string>> thick_query_view_definition(OracleClient& client, std::string_view owner,
                                                               std::string_view view);
Result<std::string> thick_query_table_ddl(OracleClient& client, std::string_view owner, std::string_view table);

// Row operations: names are used as passed (quoted, case kept), values as literals.
VoidResult thick_test_connection_blocking(OracleClient& client);
VoidResult thick_execute_statement_blocking(OracleClient& client, std::string_view sql);
Result<std::uint64_t> thick_count_rows_blocking(OracleClient& client, std::string_view schema, std::string_view table,
                                                const std::vector<Filter>& filters);
// Without a sort order the page is ordered by the primary key, else by ROWID, so pages
// neither repeat nor skip rows.
Result<QueryResult> thick_select_rows_blocking(OracleClient& client, std::string_view schema, std::string_view table,
                                               const TablePageQuery& page);
VoidResult thick_insert_row_blocking(const ThickCall& call, std::string_view schema, std::string_view table,
                                     const RowValues& row);
// `n` rows on as one block (build_oracle_insert_block), committed.
VoidResult thick_insert_block_blocking(const ThickCall& call, std::string_view schema, std::string_view table,
                                       const RowValues* rows, std::size_t n);
// Both return the number of rows changed.
Result<std::uint64_t> thick_update_row_blocking(const ThickCall& call, std::string_view schema,
                                                std::string_view table, const PrimaryKeyValue& key,
                                                const RowValues& changes);
Result<std::uint64_t> thick_delete_row_blocking(const ThickCall& call, std::string_view schema,
                                                std::string_view table, const PrimaryKeyValue& key);
// The table is created with upper-cased schema and table names, as unquoted names would be.
VoidResult thick_create_table_blocking(OracleClient& client, std::string_view schema, std::string_view table,
                                       const std::vector<Column>& columns);

}  // namespace lumvex::oracle
