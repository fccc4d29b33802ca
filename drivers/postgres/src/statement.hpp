#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "connection.hpp"
#include "lumvex/core/driver.hpp"
#include "lumvex/core/query_result.hpp"

namespace lumvex::postgres {

// Runs one SQL text, exactly as given, through the simple protocol, its rows read one at
// a time. Whether it yields rows is decided by what the server sends back, not by its
// first word; the answer is the last statement that returned rows (an empty one
// included), with its own columns. At most `limit` rows are kept and a further row sets
// `truncated`. When that happens in the text's last statement (counted with `dialect`'s
// lexer) and the mode is not ReadToEnd, the text is cancelled and the connection drained;
// otherwise the statement runs to its end and the rows past the limit are dropped as they
// arrive. Rows past `byte_limit` of JSON are cut the same way, with a notice saying so.
Task<std::expected<StatementResult, ClientError>> run_statement(PgConnection& c, std::string_view sql,
                                                                std::uint32_t limit, LimitMode mode,
                                                                std::size_t byte_limit = kResultByteLimit,
                                                                const ValueConversion& values = postgres_value_conversion(),
                                                                DatabaseType dialect = DatabaseType::Postgres);

// One row of a result appended to a result's rows, converted by the given column types;
// the bytes it adds to the answer.
std::size_t append_row(ResultRows& rows, const pg_result* r, int row, const std::vector<ColumnType>& types,
                       WireFormat format, const ValueConversion& values = postgres_value_conversion());
// The columns of a result: name, type display name, nullable, no default, not a key.
std::vector<Column> result_columns(const pg_result* r, const PgConnection& c);
std::vector<ColumnType> result_types(const pg_result* r, const PgConnection& c,
                                     const ValueConversion& values = postgres_value_conversion());

}  // namespace lumvex::postgres
