/*
 * Reads catalog query results by column name through a caller-supplied cell reader over an opaque
 * result pointer. The text and integer accessors return no value for an out-of-range row, an
 * unknown column, an empty cell or unparsable text.
 */
#include "lumvex/core/driver_support/catalog_rows.hpp"

#include <charconv>

namespace lumvex::driver_support {

CatalogRows::CatalogRows(const void* result, std::size_t row_count, const std::vector<std::string_view>& column_names,
                         CellText cell)
    : result_(result), rows_(row_count), cell_(cell) {
  index_.reserve(column_names.size());
  // The first of two equal names wins, as a lookup by name does in the client libraries.
  for (std::size_t i = 0; i < column_names.size(); ++i) index_.emplace(std::string(column_names[i]), i);
}

std::optional<std::string> CatalogRows::opt_text(std::size_t row, std::string_view column) const {
  if (row >= rows_) return std::nullopt;
  auto it = index_.find(std::string(column));
  if (it == index_.end()) return std::nullopt;
  // An empty answer from the cell reader looks the same to callers as an unknown column.
  auto v = cell_(result_, row, it->second);
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::optional<std::int64_t> CatalogRows::opt_int(std::size_t row, std::string_view column) const {
  auto t = opt_text(row, column);
  if (!t || t->empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), v);
  // The whole text must be a base-10 integer that fits int64. "12" gives 12, while "12a", " 12",
  // "+12" and out-of-range values give nothing.
  if (ec != std::errc() || p != t->data() + t->size()) return std::nullopt;
  return v;
}

}  // namespace lumvex::driver_support
