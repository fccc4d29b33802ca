#include "lumvex/oracle/rows.hpp"

#include <fmt/format.h>

#include "lumvex/core/unicode.hpp"
#include "lumvex/oracle/sql_text.hpp"

namespace lumvex::oracle {

std::expected<std::vector<std::string>, AppError> build_oracle_insert_columns(const JsonValue::Object& row) {
  std::vector<std::string> out;
  out.reserve(row.size());
  for (const auto& m : row) {
    auto q = quote_oracle_identifier(m.name);
    if (!q) return std::unexpected(q.error());
    out.push_back(std::move(*q));
  }
  return out;
}

std::vector<std::string> render_oracle_insert_values(const JsonValue::Object& row) {
  std::vector<std::string> out;
  out.reserve(row.size());
  for (const auto& m : row) out.push_back(json_value_to_oracle_literal(m.value));
  return out;
}

std::expected<std::vector<std::string>, AppError> build_oracle_set_list(const JsonValue::Object& changes) {
  std::vector<std::string> out;
  out.reserve(changes.size());
  for (const auto& m : changes) {
    auto q = quote_oracle_identifier(m.name);
    if (!q) return std::unexpected(q.error());
    out.push_back(fmt::format("{} = {}", *q, json_value_to_oracle_literal(m.value)));
  }
  return out;
}

void shape_thin_row(std::span<const oracle_thin::OracleValue> row, std::size_t columns, const ThinCellWriter& write,
                    ResultRows& out) {
  out.begin_row();
  for (std::size_t i = 0; i < columns; ++i) {
    if (i < row.size())
      write(row[i], out);
    else
      out.null();
  }
  out.end_row();
}

void convert_thin_rows(const std::vector<std::vector<oracle_thin::OracleValue>>& rows, std::size_t columns,
                       const ThinCellWriter& write, ResultRows& out) {
  for (const auto& r : rows) shape_thin_row(r, columns, write, out);
}

void collect_thick_row_cells(const ThickCellReader& read, std::size_t start, std::size_t end, ResultRows& out) {
  out.begin_row();
  for (std::size_t i = start; i < end; ++i) read(i, out);
  out.end_row();
}

std::vector<std::string> oracle_split_comma_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    out.emplace_back(unicode::trim(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace lumvex::oracle
