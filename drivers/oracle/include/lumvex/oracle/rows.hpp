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
// The INSERT insert_row sends for one row into the quoted table name.
std::expected<std::string, AppError> build_oracle_insert(std::string_view name, const JsonValue::Object& row);
// `n` rows on as one PL/SQL block of those INSERTs. The block goes in whole or not at all
// (an error it does not handle undoes what it did) and each INSERT is the statement it would
// be alone; INSERT ALL would evaluate a sequence or an identity once for all its rows.
std::expected<std::string, AppError> build_oracle_insert_block(std::string_view name, const JsonValue::Object* rows,
                                                               std::size_t n);
// How many rows from `from` one block takes: at most kMaxBlockRows and about kMaxBlockBytes.
// A row with a text past SQL's literal limit goes alone: PL/SQL might take what SQL refuses.
inline constexpr std::size_t kMaxBlockRows = 500;
inline constexpr std::size_t kMaxBlockBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxSqlLiteralBytes = 4000;
std::size_t oracle_block_rows(const std::vector<JsonValue::Object>& rows, std::size_t from);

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
