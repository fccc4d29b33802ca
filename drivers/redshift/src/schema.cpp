#include <algorithm>
#include <map>

#include <libpq-fe.h>

#include "lumvex/core/driver_support/catalog_rows.hpp"
#include "lumvex/core/unicode.hpp"
#include "redshift_impl.hpp"

namespace lumvex::redshift {

using postgres::Params;
using postgres::RowReader;

namespace {

constexpr postgres::Oid kTextOid = 25;
constexpr postgres::Oid kTextArrayOid = 1009;

const char* const kSchemasQuery =
    "SELECT n.nspname AS schema_name FROM pg_catalog.pg_namespace n WHERE n.nspname NOT IN ('pg_catalog', "
    "'information_schema', 'pg_toast', 'pg_internal') AND n.nspname NOT LIKE 'pg_temp_%' AND n.nspname NOT LIKE "
    "'pg_toast_temp_%' AND has_schema_privilege(n.oid, 'USAGE') ORDER BY n.nspname";
const char* const kViewDefinitionQuery =
    "SELECT pg_get_viewdef(c.oid, true) AS def FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE "
    "n.nspname = $1 AND c.relname = $2 AND c.relkind IN ('v', 'm')";
const char* const kDatabasesQuery = "SELECT datname FROM pg_database WHERE NOT datistemplate ORDER BY datname";
const char* const kTablesQuery =
    "SELECT c.relname AS table_name, CASE WHEN c.relkind = 'v' THEN 'VIEW' ELSE 'BASE TABLE' END AS table_type, "
    "NULL::bigint AS row_estimate, NULL::bigint AS size_bytes FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace "
    "n ON n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relkind IN ('r', 'v') ORDER BY c.relname";
const char* const kColumnsQuery =
    "SELECT c.column_name, c.data_type, c.is_nullable, c.column_default, (CASE WHEN pk.column_name IS NOT NULL THEN "
    "true ELSE false END) AS is_pk FROM svv_columns c LEFT JOIN ( SELECT kcu.column_name FROM "
    "information_schema.table_constraints tc JOIN information_schema.key_column_usage kcu ON tc.constraint_name = "
    "kcu.constraint_name AND tc.table_schema = kcu.table_schema AND tc.table_name = kcu.table_name WHERE "
    "tc.constraint_type = 'PRIMARY KEY' AND tc.table_schema = $1 AND tc.table_name = $2 ) pk ON pk.column_name = "
    "c.column_name WHERE c.table_schema = $1 AND c.table_name = $2 ORDER BY c.ordinal_position";
// Joined on the table name too: a constraint named like one of another table must not
// take that table's columns.
const char* const kConstraintsQuery =
    "SELECT tc.constraint_name, tc.constraint_type, array_agg(kcu.column_name) AS columns FROM "
    "information_schema.table_constraints tc JOIN information_schema.key_column_usage kcu ON tc.constraint_name = "
    "kcu.constraint_name AND tc.table_schema = kcu.table_schema AND tc.table_name = kcu.table_name WHERE "
    "tc.table_schema = $1 AND tc.table_name = $2 GROUP BY tc.constraint_name, tc.constraint_type";
// Source and referenced columns are paired by their position in the key.
#define LUMVEX_RS_FK_BODY                                                                                             \
  "c.conname AS constraint_name, a_src.attname AS column_name, c2.relname AS referenced_table, a_tgt.attname AS "     \
  "referenced_column, n2.nspname AS referenced_schema, c.confdeltype AS on_delete_code, c.confupdtype AS "            \
  "on_update_code FROM pg_constraint c JOIN pg_class c1 ON c1.oid = c.conrelid JOIN pg_namespace n1 ON n1.oid = "     \
  "c1.relnamespace JOIN pg_class c2 ON c2.oid = c.confrelid JOIN pg_namespace n2 ON n2.oid = c2.relnamespace JOIN "   \
  "generate_series(1, 32) k(i) ON k.i <= array_upper(c.conkey, 1) JOIN pg_attribute a_src ON a_src.attrelid = "      \
  "c.conrelid AND a_src.attnum = c.conkey[k.i] JOIN pg_attribute a_tgt ON a_tgt.attrelid = c.confrelid AND "         \
  "a_tgt.attnum = c.confkey[k.i] WHERE c.contype = 'f' AND n1.nspname = $1 "
const char* const kForeignKeysQuery =
    "SELECT " LUMVEX_RS_FK_BODY "AND c1.relname = $2 ORDER BY c.conname, k.i";
const char* const kAllForeignKeysQuery =
    "SELECT c1.relname AS source_table, " LUMVEX_RS_FK_BODY "AND c1.relname = ANY($2) ORDER BY c1.relname, c.conname, k.i";
#undef LUMVEX_RS_FK_BODY

std::string text_array_param(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('"');
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

template <class T, class F>
std::vector<T> map_rows(const pg_result* r, F&& f) {
  std::vector<T> out;
  if (!r) return out;
  auto rows = postgres::catalog_rows(r);
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out.push_back(f(RowReader{rows, i}));
  return out;
}

bool equals_yes(std::string_view s) {
  return s.size() == 3 && (s[0] | 0x20) == 'y' && (s[1] | 0x20) == 'e' && (s[2] | 0x20) == 's';
}

Table table_from_row(const RowReader& row) {
  Table t;
  t.name = row.text("table_name");
  t.table_type = row.text("table_type") == "VIEW" ? TableType::View : TableType::Table;
  t.row_count_estimate = row.opt_int("row_estimate");
  t.size_bytes = row.opt_int("size_bytes");
  return t;
}

}  // namespace

Column redshift_column_from_row(const RowReader& row) {
  Column c;
  c.name = row.text("column_name");
  c.data_type = row.text("data_type");
  auto nullable = row.opt_text("is_nullable");
  c.nullable = !nullable || equals_yes(*nullable);
  c.default_value = row.opt_text("column_default");
  c.is_primary_key = row.boolean("is_pk");
  return c;
}

Constraint redshift_constraint_from_row(const RowReader& row) {
  Constraint c = postgres::constraint_from_row(row);
  std::sort(c.columns.begin(), c.columns.end());
  return c;
}

Task<Result<postgres::ResultPtr>> RedshiftDriver::catalog_query(std::string_view sql, const Params& params,
                                                                 bool list_second) {
  auto lease = co_await pg_->pool()->acquire();
  if (!lease) co_return fail(AppError::query(postgres::pool_client_error(lease.error()).full_text));
  std::vector<postgres::Oid> types(params.size(), kTextOid);
  if (list_second && types.size() == 2) types[1] = kTextArrayOid;
  auto r = co_await static_cast<postgres::PgConnection&>(**lease).query(sql, params, postgres::WireFormat::Text,
                                                                        std::move(types));
  if (!r) co_return fail(AppError::query(r.error().full_text));
  co_return std::move(*r);
}

AsyncResult<std::vector<std::string>> RedshiftDriver::get_schemas() {
  const Params none{};
  auto r = co_await catalog_query(kSchemasQuery, none);
  if (!r) co_return fail(std::move(r.error()));
  co_return map_rows<std::string>(r->get(), [](const RowReader& row) { return row.text("schema_name"); });
}

AsyncResult<std::vector<std::string>> RedshiftDriver::get_databases() {
  const Params none{};
  auto r = co_await catalog_query(kDatabasesQuery, none);
  if (!r) co_return fail(std::move(r.error()));
  co_return map_rows<std::string>(r->get(), [](const RowReader& row) { return row.text("datname"); });
}

AsyncResult<std::vector<Table>> RedshiftDriver::get_tables(std::string_view schema) {
  Params args{std::string(schema)};
  auto r = co_await catalog_query(kTablesQuery, args);
  if (!r) co_return fail(std::move(r.error()));
  co_return map_rows<Table>(r->get(), table_from_row);
}

AsyncResult<std::vector<Column>> RedshiftDriver::get_columns(std::string_view schema, std::string_view table) {
  Params args{std::string(schema), std::string(table)};
  auto r = co_await catalog_query(kColumnsQuery, args);
  if (!r) co_return fail(std::move(r.error()));
  co_return map_rows<Column>(r->get(), redshift_column_from_row);
}

AsyncResult<std::vector<Constraint>> RedshiftDriver::get_constraints(std::string_view schema, std::string_view table) {
  Params args{std::string(schema), std::string(table)};
  auto r = co_await catalog_query(kConstraintsQuery, args);
  if (!r) co_return fail(std::move(r.error()));
  co_return map_rows<Constraint>(r->get(), redshift_constraint_from_row);
}

AsyncResult<std::vector<ForeignKey>> RedshiftDriver::get_foreign_keys(std::string_view schema,
                                                                      std::string_view table) {
  Params args{std::string(schema), std::string(table)};
  auto r = co_await catalog_query(kForeignKeysQuery, args);
  if (!r) co_return fail(std::move(r.error()));
  co_return map_rows<ForeignKey>(r->get(), postgres::foreign_key_from_row);
}

AsyncResult<std::optional<std::string>> RedshiftDriver::get_view_definition(std::string_view schema,
                                                                            std::string_view view) {
  Params args{std::string(schema), std::string(view)};
  auto r = co_await catalog_query(kViewDefinitionQuery, args);
  if (!r) co_return fail(std::move(r.error()));
  if (!*r || PQntuples(r->get()) == 0 || PQgetisnull(r->get(), 0, 0)) co_return std::optional<std::string>{};
  const std::string_view def = PQgetvalue(r->get(), 0, 0);
  if (def.empty()) co_return std::optional<std::string>{};
  // pg_get_viewdef's text begins with a blank: the statement reads without it.
  co_return std::optional<std::string>{"CREATE VIEW " + postgres::qualified_name(schema, view) + " AS\n" +
                                       std::string(unicode::trim(def))};
}

AsyncResult<std::vector<Index>> RedshiftDriver::get_indexes(std::string_view, std::string_view) {
  co_return std::vector<Index>{};
}

AsyncResult<TableItems<Index>> RedshiftDriver::get_all_indexes(std::string_view,
                                                               const std::vector<std::string>& tables) {
  TableItems<Index> out;
  for (const auto& t : tables) out.emplace_back(t, std::vector<Index>{});
  co_return out;
}

AsyncResult<TableItems<ForeignKey>> RedshiftDriver::get_all_foreign_keys(std::string_view schema,
                                                                         const std::vector<std::string>& tables) {
  if (tables.empty()) co_return TableItems<ForeignKey>{};
  Params args{std::string(schema), text_array_param(tables)};
  auto r = co_await catalog_query(kAllForeignKeysQuery, args, true);
  if (!r) co_return fail(std::move(r.error()));
  auto rows = map_rows<std::pair<std::string, ForeignKey>>(r->get(), [](const RowReader& row) {
    return std::pair{row.text("source_table"), postgres::foreign_key_from_row(row)};
  });
  co_return driver_support::in_table_order(tables, std::move(rows));
}

}  // namespace lumvex::redshift
