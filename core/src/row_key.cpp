#include "lumvex/core/row_key.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "lumvex/core/driver.hpp"

namespace lumvex {

namespace {
std::string name_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}
}  // namespace

VoidResult check_row_key(const std::vector<Column>& table_columns, const PrimaryKeyValue& key) {
  const auto* pairs = std::get_if<PrimaryKeyValue::Composite>(&key.v);
  if (!pairs) return fail(AppError::query("Single-value primary key not supported. Use Composite format."));
  if (pairs->empty()) return fail(AppError::query("Primary key must have at least one column."));
  if (table_columns.empty()) return fail(AppError::query("Table not found or has no columns"));

  std::vector<std::string> expected;
  for (const auto& c : table_columns)
    if (c.is_primary_key) expected.push_back(c.name);
  const bool has_primary_key = !expected.empty();
  if (!has_primary_key)
    for (const auto& c : table_columns) expected.push_back(c.name);

  std::vector<std::string> given;
  given.reserve(pairs->size());
  for (const auto& [name, value] : *pairs) given.push_back(name);
  std::vector<std::string> sorted_expected = expected;
  std::ranges::sort(sorted_expected);
  std::ranges::sort(given);
  if (given == sorted_expected) return {};
  return fail(AppError::query(
      has_primary_key ? fmt::format("The row key must be exactly the primary key columns: {}", name_list(expected))
                      : fmt::format("The table has no primary key: the row key must hold every column: {}",
                                    name_list(expected))));
}

AppError row_edit_matched_many(std::uint64_t rows) {
  return AppError::query(fmt::format("The key matches {} rows; the edit was rolled back and nothing changed", rows));
}

AsyncResult<const PrimaryKeyValue::Composite*> checked_row_key(DatabaseDriver& driver, std::string_view schema,
                                                               std::string_view table, const PrimaryKeyValue& key) {
  auto cols = co_await driver.get_columns(schema, table);
  if (!cols) co_return fail(std::move(cols.error()));
  auto ok = check_row_key(*cols, key);
  if (!ok) co_return fail(std::move(ok.error()));
  co_return &std::get<PrimaryKeyValue::Composite>(key.v);
}

}  // namespace lumvex
