#pragma once
#include <string_view>
#include <vector>

#include "lumvex/core/cell_sink.hpp"
#include "lumvex/core/query_result.hpp"
#include "lumvex/oracle_thin/messages/response.hpp"
#include "lumvex/oracle_thin/types/cell_style.hpp"
#include "lumvex/oracle_thin/types/value.hpp"

namespace lumvex::oracle_thin {

// One value as a cell: integral NUMBERs that fit become Int, other NUMBERs keep their exact
// text, dates and time stamps become ISO-like text, RAW stays bytes.
void write_cell(const OracleValue& v, CellSink& sink);
// The same in a caller's style (write_cell is the default style).
void write_styled_cell(const OracleValue& v, CellSink& sink, const CellStyle& style);
// The parts of write_cell the direct row reader uses without building a value.
void write_date_cell(const OracleDate& d, CellSink& sink, const CellStyle& style);
void write_timestamp_cell(const OracleTimestamp& t, CellSink& sink, const CellStyle& style);
void write_binary_cell(ByteView b, CellSink& sink, const CellStyle& style);
CellValue to_cell_value(const OracleValue& v);
// The SQL name of a column type ("NUMBER", "VARCHAR2", ...).
std::string_view oracle_type_sql_name(OracleType t) noexcept;
// `shown` names and types the columns (the first answer's, before CLOBs were read as LONG);
// when empty, the result's own columns are used.
QueryResult to_query_result(const ThinQueryResult& r, const std::vector<ColumnInfo>& shown = {});

}  // namespace lumvex::oracle_thin
