#pragma once
// One user statement on one TDS session, and its result in the common shape.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lumvex/core/driver.hpp"
#include "lumvex/core/driver_support/pooled.hpp"
#include "lumvex/core/result_rows.hpp"
#include "tds/session.hpp"

namespace lumvex::mssql {

enum class MssqlStatementKind : std::uint8_t { Rows, Command, Count };
MssqlStatementKind mssql_statement_kind(std::string_view sql);

// What a row of a result costs against the byte budget: its text and its cells' records.
std::size_t mssql_row_cost(std::size_t text_bytes, std::size_t cells);

// Appends one row, a cell per column.
std::size_t convert_tds_row(ResultRows& out, const std::vector<tds::ColumnDesc>& columns, const tds::RowValues& row);

// Reset, aborted, broken pipe or end of file: the server or the link went away.
bool mssql_is_lost_connection(const TdsError& e);
driver_support::StatementFailure mssql_statement_failure(const TdsError& e);

// Sent as a plain batch whatever its kind, so that what it leaves on the session (SET,
// USE, #tables) stays there. Rows past the limit or the byte budget are counted and
// dropped while they are read.
Task<driver_support::StatementOutcome> mssql_run_statement(TdsSession& s, std::string_view sql, std::uint32_t limit,
                                                           std::size_t byte_limit);

}  // namespace lumvex::mssql
