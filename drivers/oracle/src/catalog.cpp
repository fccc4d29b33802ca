#include "lumvex/oracle/catalog.hpp"

#include <algorithm>
#include <array>

#include "lumvex/core/sql_text.hpp"
#include "lumvex/core/unicode.hpp"
#include "lumvex/oracle/rows.hpp"

namespace lumvex::oracle {

std::string oracle_view_definition(std::string_view owner, std::string_view view, std::string_view text) {
  std::string out = "CREATE VIEW \"";
  out += owner;
  out += "\".\"";
  out += view;
  out += "\" AS\n";
  out += text;
  return out;
}

std::string oracle_trim_ddl(std::string_view text) { return std::string(unicode::trim(text)); }

ConstraintType oracle_constraint_type(std::string_view letter) {
  if (letter == "P") return ConstraintType::PrimaryKey;
  if (letter == "U") return ConstraintType::Unique;
  if (letter == "R") return ConstraintType::ForeignKey;
  return ConstraintType::Check;
}

namespace {

std::optional<std::string> optional_text(const OracleCatalogRow& row, std::size_t i) {
  auto v = row.text(i);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<std::int64_t> optional_int(const OracleCatalogRow& row, std::size_t i) {
  auto v = row.int64(i);
  if (!v) return std::nullopt;
  return *v;
}

// The row's first N columns, each of which must be text; the first failure is the error.
template <std::size_t N>
std::expected<std::array<std::string, N>, std::string> required_texts(const OracleCatalogRow& row) {
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    auto v = row.text(i);
    if (!v) return std::unexpected(v.error());
    out[i] = std::move(*v);
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> map_oracle_schema_row(const OracleCatalogRow& row) { return row.text(0); }

std::expected<Table, std::string> map_oracle_table_row(const OracleCatalogRow& row) {
  auto v = required_texts<2>(row);
  if (!v) return std::unexpected(v.error());
  auto& [name, type] = *v;
  Table t;
  t.name = std::move(name);
  t.table_type = type == "VIEW" ? TableType::View : TableType::Table;
  t.row_count_estimate = optional_int(row, 2);
  t.size_bytes = optional_int(row, 3);
  return t;
}

std::expected<Column, std::string> map_oracle_column_with_key_row(const OracleCatalogRow& row) {
  auto v = required_texts<3>(row);
  if (!v) return std::unexpected(v.error());
  auto& [name, type, nullable] = *v;
  Column c;
  c.name = std::move(name);
  c.data_type = std::move(type);
  c.nullable = nullable == "Y";
  c.default_value = optional_text(row, 3);
  auto pk = row.int64(4);
  c.is_primary_key = pk && *pk == 1;
  return c;
}

std::expected<Column, std::string> map_oracle_column_row(const OracleCatalogRow& row,
                                                         const std::vector<std::string>& key_columns) {
  auto v = required_texts<3>(row);
  if (!v) return std::unexpected(v.error());
  auto& [name, type, nullable] = *v;
  Column c;
  c.is_primary_key = std::find(key_columns.begin(), key_columns.end(), name) != key_columns.end();
  c.name = std::move(name);
  c.data_type = std::move(type);
  c.nullable = nullable == "Y";
  return c;
}

std::expected<Index, std::string> map_oracle_index_row(const OracleCatalogRow& row) {
  auto v = required_texts<3>(row);
  if (!v) return std::unexpected(v.error());
  auto& [name, uniqueness, cols] = *v;
  Index ix;
  ix.name = std::move(name);
  ix.is_unique = uniqueness == "UNIQUE";
  ix.columns = oracle_split_comma_list(cols);
  return ix;
}

std::expected<Constraint, std::string> map_oracle_constraint_row(const OracleCatalogRow& row) {
  auto v = required_texts<3>(row);
  if (!v) return std::unexpected(v.error());
  auto& [name, type, cols] = *v;
  Constraint c;
  c.name = std::move(name);
  c.constraint_type = oracle_constraint_type(type);
  c.columns = oracle_split_comma_list(cols);
  return c;
}

std::expected<ForeignKey, std::string> map_oracle_foreign_key_row(const OracleCatalogRow& row) {
  auto v = required_texts<4>(row);
  if (!v) return std::unexpected(v.error());
  auto& [name, column, referenced_table, referenced_column] = *v;
  ForeignKey fk;
  fk.name = std::move(name);
  fk.column = std::move(column);
  fk.referenced_table = std::move(referenced_table);
  fk.referenced_column = std::move(referenced_column);
  fk.referenced_schema = optional_text(row, 4);
  if (auto rule = optional_text(row, 5)) fk.on_delete = parse_referential_action(*rule);
  return fk;
}

}  // namespace lumvex::oracle
