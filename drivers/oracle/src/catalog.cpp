#include "lumvex/oracle/catalog.hpp"

#include <algorithm>

#include "lumvex/core/sql_text.hpp"
#include "lumvex/core/unicode.hpp"
#include "lumvex/oracle/rows.hpp"

namespace lumvex::oracle {

std::string oracle_catalog_name(std::string_view name) { return unicode::to_upper(name); }

std::string oracle_view_definition(std::string_view owner, std::string_view view, std::string_view text) {
  std::string out = "CREATE VIEW \"";
  out += oracle_catalog_name(owner);
  out += "\".\"";
  out += oracle_catalog_name(view);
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

}  // namespace

std::expected<std::string, std::string> map_oracle_schema_row(const OracleCatalogRow& row) { return row.text(0); }

std::expected<Table, std::string> map_oracle_table_row(const OracleCatalogRow& row) {
  auto name = row.text(0);
  if (!name) return std::unexpected(name.error());
  auto type = row.text(1);
  if (!type) return std::unexpected(type.error());
  Table t;
  t.name = std::move(*name);
  t.table_type = *type == "VIEW" ? TableType::View : TableType::Table;
  t.row_count_estimate = optional_int(row, 2);
  t.size_bytes = optional_int(row, 3);
  return t;
}

std::expected<Column, std::string> map_oracle_column_with_key_row(const OracleCatalogRow& row) {
  auto name = row.text(0);
  if (!name) return std::unexpected(name.error());
  auto type = row.text(1);
  if (!type) return std::unexpected(type.error());
  auto nullable = row.text(2);
  if (!nullable) return std::unexpected(nullable.error());
  Column c;
  c.name = std::move(*name);
  c.data_type = std::move(*type);
  c.nullable = *nullable == "Y";
  c.default_value = optional_text(row, 3);
  auto pk = row.int64(4);
  c.is_primary_key = pk && *pk == 1;
  return c;
}

std::expected<Column, std::string> map_oracle_column_row(const OracleCatalogRow& row,
                                                         const std::vector<std::string>& key_columns) {
  auto name = row.text(0);
  if (!name) return std::unexpected(name.error());
  auto type = row.text(1);
  if (!type) return std::unexpected(type.error());
  auto nullable = row.text(2);
  if (!nullable) return std::unexpected(nullable.error());
  Column c;
  c.is_primary_key = std::find(key_columns.begin(), key_columns.end(), *name) != key_columns.end();
  c.name = std::move(*name);
  c.data_type = std::move(*type);
  c.nullable = *nullable == "Y";
  return c;
}

std::expected<Index, std::string> map_oracle_index_row(const OracleCatalogRow& row) {
  auto name = row.text(0);
  if (!name) return std::unexpected(name.error());
  auto uniqueness = row.text(1);
  if (!uniqueness) return std::unexpected(uniqueness.error());
  auto cols = row.text(2);
  if (!cols) return std::unexpected(cols.error());
  Index ix;
  ix.name = std::move(*name);
  ix.is_unique = *uniqueness == "UNIQUE";
  ix.columns = oracle_split_comma_list(*cols);
  return ix;
}

std::expected<Constraint, std::string> map_oracle_constraint_row(const OracleCatalogRow& row) {
  auto name = row.text(0);
  if (!name) return std::unexpected(name.error());
  auto type = row.text(1);
  if (!type) return std::unexpected(type.error());
  auto cols = row.text(2);
  if (!cols) return std::unexpected(cols.error());
  Constraint c;
  c.name = std::move(*name);
  c.constraint_type = oracle_constraint_type(*type);
  c.columns = oracle_split_comma_list(*cols);
  return c;
}

std::expected<ForeignKey, std::string> map_oracle_foreign_key_row(const OracleCatalogRow& row) {
  ForeignKey fk;
  std::string* required[] = {&fk.name, &fk.column, &fk.referenced_table, &fk.referenced_column};
  for (std::size_t i = 0; i < 4; ++i) {
    auto v = row.text(i);
    if (!v) return std::unexpected(v.error());
    *required[i] = std::move(*v);
  }
  fk.referenced_schema = optional_text(row, 4);
  if (auto rule = optional_text(row, 5)) fk.on_delete = parse_referential_action(*rule);
  return fk;
}

}  // namespace lumvex::oracle
