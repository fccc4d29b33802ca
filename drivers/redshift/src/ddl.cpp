#include <libpq-fe.h>

#include "lumvex/core/driver_support/catalog_rows.hpp"
#include "lumvex/core/sql_text.hpp"
#include "redshift_impl.hpp"

namespace lumvex::redshift {

using postgres::Params;
using postgres::RowReader;

namespace {

const char* const kRelkindQuery =
    "SELECT c.relkind::text FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = $1 AND "
    "c.relname = $2";
const char* const kDdlColumnsQuery =
    "SELECT a.attname AS name, pg_catalog.format_type(a.atttypid, a.atttypmod) AS data_type, a.attnotnull AS "
    "not_null, pg_get_expr(d.adbin, d.adrelid) AS default_expr FROM pg_attribute a JOIN pg_class c ON c.oid = "
    "a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND "
    "d.adnum = a.attnum WHERE n.nspname = $1 AND c.relname = $2 AND a.attnum > 0 AND NOT a.attisdropped ORDER BY "
    "a.attnum";
// Key columns in key order: PRIMARY KEY (b, a) must not come back as (a, b).
const char* const kDdlConstraintsQuery =
    "SELECT c.conname AS name, c.contype::text AS ctype, c.confdeltype AS on_delete_code, c.confupdtype AS "
    "on_update_code, ARRAY( SELECT a.attname FROM generate_series(1, 32) k(i) JOIN pg_attribute a ON a.attrelid = "
    "c.conrelid AND a.attnum = c.conkey[k.i] WHERE k.i <= array_upper(c.conkey, 1) ORDER BY k.i ) AS cols, ARRAY( "
    "SELECT a.attname FROM generate_series(1, 32) k(i) JOIN pg_attribute a ON a.attrelid = c.confrelid AND a.attnum "
    "= c.confkey[k.i] WHERE k.i <= array_upper(c.confkey, 1) ORDER BY k.i ) AS refcols, rc.relname AS reftable, "
    "rn.nspname AS refschema FROM pg_constraint c JOIN pg_class cl ON cl.oid = c.conrelid JOIN pg_namespace n ON "
    "n.oid = cl.relnamespace LEFT JOIN pg_class rc ON rc.oid = c.confrelid LEFT JOIN pg_namespace rn ON rn.oid = "
    "rc.relnamespace WHERE n.nspname = $1 AND cl.relname = $2 ORDER BY CASE c.contype::text WHEN 'p' THEN 1 WHEN 'u' "
    "THEN 2 WHEN 'f' THEN 3 ELSE 4 END, c.conname";

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += postgres::quote_identifier(n);
  }
  return out;
}

const char* action_clause(const std::optional<std::string>& code) {
  if (!code || code->size() != 1) return nullptr;
  switch ((*code)[0]) {
    case 'r': return "RESTRICT";
    case 'c': return "CASCADE";
    case 'n': return "SET NULL";
    case 'd': return "SET DEFAULT";
    default: return nullptr;
  }
}

}  // namespace

std::optional<std::string> ddl_constraint_line(const RowReader& row) {
  std::string type = row.text("ctype");
  std::string head = "    CONSTRAINT " + postgres::quote_identifier(row.text("name"));
  std::string cols = quoted_list(row.text_array("cols"));
  if (type == "p") return head + " PRIMARY KEY (" + cols + ")";
  if (type == "u") return head + " UNIQUE (" + cols + ")";
  if (type != "f") return std::nullopt;
  auto table = row.opt_text("reftable");
  if (!table) return std::nullopt;
  auto schema = row.opt_text("refschema");
  std::string target = schema ? postgres::qualified_name(*schema, *table) : postgres::quote_identifier(*table);
  std::string line = head + " FOREIGN KEY (" + cols + ") REFERENCES " + target + " (" +
                     quoted_list(row.text_array("refcols")) + ")";
  if (const char* a = action_clause(row.opt_text("on_delete_code"))) line += std::string(" ON DELETE ") + a;
  if (const char* a = action_clause(row.opt_text("on_update_code"))) line += std::string(" ON UPDATE ") + a;
  return line;
}

AsyncResult<std::string> RedshiftDriver::get_table_ddl(std::string_view schema, std::string_view table) {
  Params args{std::string(schema), std::string(table)};
  const std::string where = std::string(schema) + "." + std::string(table);
  auto kind = co_await catalog_query(kRelkindQuery, args);
  if (!kind) co_return fail(std::move(kind.error()));
  if (!*kind || PQntuples(kind->get()) == 0) co_return fail(AppError::query("relation not found: " + where));
  std::string relkind = PQgetisnull(kind->get(), 0, 0) ? "" : PQgetvalue(kind->get(), 0, 0);
  if (relkind != "r")
    co_return fail(AppError::not_supported("get_table_ddl for relkind=" + relkind + " (" + where + ")"));

  auto cols = co_await catalog_query(kDdlColumnsQuery, args);
  if (!cols) co_return fail(std::move(cols.error()));
  if (!*cols || PQntuples(cols->get()) == 0) co_return fail(AppError::query("table " + where + " has no readable columns"));
  std::vector<std::string> lines;
  auto col_rows = postgres::catalog_rows(cols->get());
  for (std::size_t i = 0; i < col_rows.size(); ++i) {
    RowReader row{col_rows, i};
    std::string line = "    " + postgres::quote_identifier(row.text("name")) + " " + row.text("data_type");
    if (auto d = row.opt_text("default_expr"); d && !d->empty()) line += " DEFAULT " + *d;
    if (row.boolean("not_null")) line += " NOT NULL";
    lines.push_back(std::move(line));
  }

  auto cons = co_await catalog_query(kDdlConstraintsQuery, args);
  if (!cons) co_return fail(std::move(cons.error()));
  if (*cons) {
    auto con_rows = postgres::catalog_rows(cons->get());
    for (std::size_t i = 0; i < con_rows.size(); ++i)
      if (auto line = ddl_constraint_line(RowReader{con_rows, i})) lines.push_back(std::move(*line));
  }
  co_return "CREATE TABLE " + postgres::qualified_name(schema, table) + " (\n" + postgres::join(lines, ",\n") + "\n);";
}

}  // namespace lumvex::redshift

namespace lumvex::redshift {

bool is_valid_redshift_type(std::string_view type) {
  constexpr std::string_view kMax = "(max)";
  if (type.size() > kMax.size()) {
    std::string_view tail = type.substr(type.size() - kMax.size());
    bool is_max = true;
    for (std::size_t i = 0; i < kMax.size(); ++i)
      if ((tail[i] | 0x20) != kMax[i]) is_max = false;
    if (is_max) {
      std::string_view head = type.substr(0, type.size() - kMax.size());
      return !head.empty() && head.find_first_of("([") == std::string_view::npos && postgres::is_valid_type_text(head);
    }
  }
  return postgres::is_valid_type_text(type);
}

namespace {

// A quoted literal whose backslashes are doubled inside E'...': E strings read backslashes as
// escapes in both settings of standard_conforming_strings, plain strings only when it is off.
std::string backslash_safe_literal(std::string rendered) {
  if (rendered.size() < 2 || rendered.front() != '\'' || rendered.find('\\') == std::string::npos) return rendered;
  std::string out = "E";
  out.reserve(rendered.size() + 8);
  for (char c : rendered) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string redshift_column_definition(const Column& column) {
  Column plain = column;
  plain.default_value.reset();
  std::string out = postgres::column_definition(plain);
  if (auto d = normalize_column_default(column.default_value, DatabaseType::Redshift))
    out += " DEFAULT " + backslash_safe_literal(std::move(*d));
  return out;
}

AsyncVoid RedshiftDriver::create_table(std::string_view schema, std::string_view table,
                                       const std::vector<Column>& columns) {
  std::vector<std::string> defs;
  defs.reserve(columns.size());
  for (const auto& c : columns) {
    // The type is written into the statement as it stands, so it must only name a type.
    if (!is_valid_redshift_type(c.data_type))
      co_return fail(AppError::query("Invalid data type for column " + c.name + ": " + c.data_type));
    defs.push_back(redshift_column_definition(c));
  }
  std::string sql = "CREATE TABLE " + postgres::qualified_name(schema, table) + " (" + postgres::join(defs, ", ") + ")";
  auto lease = co_await pg_->pool()->acquire();
  if (!lease) co_return fail(AppError::query(sanitize_sql_error(postgres::pool_client_error(lease.error()), raw_errors_enabled())));
  Params none;
  auto r = co_await static_cast<postgres::PgConnection&>(**lease).query(sql, none);
  if (!r) co_return fail(AppError::query(sanitize_sql_error(r.error(), raw_errors_enabled())));
  co_return VoidResult{};
}

}  // namespace lumvex::redshift
