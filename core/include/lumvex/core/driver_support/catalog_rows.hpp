#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lumvex/core/driver.hpp"

// Catalogue statements are read by column name; the engine's result gives each cell.
namespace lumvex::driver_support {

class CatalogRows {
 public:
  // The text of one cell by position; none for SQL NULL or a cell the row lacks.
  using CellText = std::optional<std::string_view> (*)(const void* result, std::size_t row, std::size_t column);

  CatalogRows(const void* result, std::size_t row_count, const std::vector<std::string_view>& column_names,
              CellText cell);

  std::size_t size() const { return rows_; }
  // None for a missing column or NULL.
  std::optional<std::string> opt_text(std::size_t row, std::string_view column) const;
  // Empty for a missing column or NULL.
  std::string text(std::size_t row, std::string_view column) const { return opt_text(row, column).value_or(""); }
  // A whole decimal integer; none for missing, NULL, empty or other text.
  std::optional<std::int64_t> opt_int(std::size_t row, std::string_view column) const;

 private:
  const void* result_;
  std::size_t rows_;
  CellText cell_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The items of each asked table, in the order asked; a table without rows has an empty list.
template <class T>
TableItems<T> in_table_order(const std::vector<std::string>& tables, std::vector<std::pair<std::string, T>> rows) {
  std::unordered_map<std::string, std::vector<T>> by;
  by.reserve(tables.size());
  for (auto& [t, v] : rows) by[t].push_back(std::move(v));
  TableItems<T> out;
  out.reserve(tables.size());
  for (const auto& t : tables) {
    auto it = by.find(t);
    if (it == by.end()) {
      out.emplace_back(t, std::vector<T>{});
    } else {
      out.emplace_back(t, std::move(it->second));
      by.erase(it);
    }
  }
  return out;
}

}  // namespace lumvex::driver_support
