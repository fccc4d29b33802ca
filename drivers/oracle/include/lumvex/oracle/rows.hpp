#pragma once
#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/app_error.hpp"
#include "lumvex/core/catalog.hpp"
#include "lumvex/core/cell_sink.hpp"
#include "lumvex/core/json/value.hpp"
#include "lumvex/core/result_rows.hpp"
#include "lumvex/oracle_thin/types/value.hpp"

namespace lumvex::oracle {

// Row edits: one text per row-object entry, in the object's order. A name that cannot be
// quoted fails the whole list (and so the statement).
std::expected<std::vector<std::string>, AppError> build_oracle_insert_columns(const JsonValue::Object& row);
std::vector<std::string> render_oracle_insert_values(const JsonValue::Object& row);
std::expected<std::vector<std::string>, AppError> build_oracle_set_list(const JsonValue::Object& changes);

// How one thin value becomes a cell; the thin driver passes its own conversion.
using ThinCellWriter = std::function<void(const oracle_thin::OracleValue&, CellSink&)>;
// How the thick driver reads cell `index` of its current row.
using ThickCellReader = std::function<void(std::size_t index, CellSink&)>;

// Exactly `columns` cells: missing values are Null, extra values ignored.
void shape_thin_row(std::span<const oracle_thin::OracleValue> row, std::size_t columns, const ThinCellWriter& write,
                    ResultRows& out);
void convert_thin_rows(const std::vector<std::vector<oracle_thin::OracleValue>>& rows, std::size_t columns,
                       const ThinCellWriter& write, ResultRows& out);
// One row of the cells [start, end); empty when end <= start.
void collect_thick_row_cells(const ThickCellReader& read, std::size_t start, std::size_t end, ResultRows& out);

// n commas give n + 1 pieces, each trimmed of Unicode white space.
std::vector<std::string> oracle_split_comma_list(std::string_view text);

}  // namespace lumvex::oracle
