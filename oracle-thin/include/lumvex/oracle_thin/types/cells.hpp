#pragma once
#include <string_view>
#include <vector>

#include "lumvex/core/cell_sink.hpp"
#include "lumvex/core/query_result.hpp"
#include "lumvex/oracle_thin/messages/response.hpp"
#include "lumvex/oracle_thin/types/value.hpp"

namespace lumvex::oracle_thin {

// One value as a cell: integral NUMBERs that fit become Int, other NUMBERs keep their exact
// text, dates and time stamps become ISO-like text, RAW stays bytes.
void write_cell(const OracleValue& v, CellSink& sink);
CellValue to_cell_value(const OracleValue& v);
// The SQL name of a column type ("NUMBER", "VARCHAR2", ...).
std::string_view oracle_type_sql_name(OracleType t) noexcept;
// `shown` names and types the columns (the first answer's, before CLOBs were read as LONG);
// when empty, the result's own columns are used.
QueryResult to_query_result(const ThinQueryResult& r, const std::vector<ColumnInfo>& shown = {});

}  // namespace lumvex::oracle_thin
