#include "lumvex/oracle/rows.hpp"

#include <fmt/format.h>

#include "lumvex/core/driver_support/sql_build.hpp"
#include "lumvex/core/json/writer.hpp"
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

std::expected<std::string, AppError> build_oracle_insert(std::string_view name, const JsonValue::Object& row) {
  auto cols = build_oracle_insert_columns(row);
  if (!cols) return std::unexpected(cols.error());
  const auto values = render_oracle_insert_values(row);
  return fmt::format("INSERT INTO {} ({}) VALUES ({})", name, driver_support::join(*cols, ", "),
                     driver_support::join(values, ", "));
}

std::expected<std::string, AppError> build_oracle_insert_block(std::string_view name, const JsonValue::Object* rows,
                                                               std::size_t n) {
  std::string block = "BEGIN\n";
  for (std::size_t i = 0; i < n; ++i) {
    auto one = build_oracle_insert(name, rows[i]);
    if (!one) return one;
    block += *one;
    block += ";\n";
  }
  return block + "END;";
}

namespace {
bool long_text(const JsonValue::Object& row) {
  for (const auto& m : row)
    if (m.value.is_string() && m.value.as_string().size() > kMaxSqlLiteralBytes) return true;
  return false;
}
}  // namespace

std::size_t oracle_block_rows(const std::vector<JsonValue::Object>& rows, std::size_t from) {
  if (long_text(rows[from])) return 1;
  std::size_t n = 0, bytes = 0;
  while (from + n < rows.size() && n < kMaxBlockRows && !long_text(rows[from + n])) {
    std::size_t row_bytes = 64;
    for (const auto& m : rows[from + n]) row_bytes += m.name.size() + 2 * json_text_size(m.value) + 8;
    if (n > 0 && bytes + row_bytes > kMaxBlockBytes) break;
    bytes += row_bytes;
    ++n;
  }
  return n;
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
