#pragma once
// TDS values and column descriptions as the rest of the system sees them.
#include <cstddef>
#include <string>
#include <vector>

#include "lumvex/core/catalog.hpp"
#include "lumvex/core/cell_sink.hpp"
#include "lumvex/core/cell_value.hpp"
#include "tds/tokens.hpp"

namespace lumvex::mssql {

// One cell straight into a result; the CellValue form wraps it.
void convert_tds_value(CellSink& out, const tds::RowValues& row, const std::vector<tds::ColumnDesc>& columns,
                       std::size_t index);
CellValue convert_tds_value(const tds::RowValues& row, const std::vector<tds::ColumnDesc>& columns,
                            std::size_t index);
std::vector<Column> mssql_build_result_columns(const std::vector<tds::ColumnDesc>& columns);
// The type name written into result columns.
std::string_view mssql_type_name(std::uint8_t reported_type);

// Text forms (exact): DECIMAL/NUMERIC with their scale, MONEY as units / 10,000.
std::string format_decimal(const tds::Decimal& d);
std::string format_money(std::int64_t units);
std::string format_guid(const tds::Guid& g);

}  // namespace lumvex::mssql
