#include <libpq-fe.h>

#include <chrono>

#include <fmt/format.h>

#include "lumvex/core/ascii.hpp"
#include "lumvex/core/driver_support/sql_build.hpp"
#include "lumvex/core/sql_text.hpp"
#include "redshift_impl.hpp"

namespace lumvex::redshift {

namespace {

using postgres::LiteralCategory;
using postgres::Params;
using SteadyClock = std::chrono::steady_clock;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "0x" and pairs of hex digits: the digits alone, else none.
std::optional<std::string_view> hex_digits(std::string_view s) {
  if (s.size() < 4 || s.size() % 2 != 0 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return std::nullopt;
  for (std::size_t i = 2; i < s.size(); ++i)
    if (!is_hex_digit(s[i])) return std::nullopt;
  return s.substr(2);
}

LiteralCategory literal_category(ColumnKind k) {
  switch (k) {
    case ColumnKind::Integer: return LiteralCategory::Integer;
    case ColumnKind::Numeric: return LiteralCategory::Numeric;
    case ColumnKind::Boolean: return LiteralCategory::Boolean;
    default: return LiteralCategory::Text;
  }
}

std::string placeholder(Params& params, postgres::Param value) {
  params.push_back(std::move(value));
  return fmt::format("${}", params.size());
}

AppError page_error(const postgres::ClientError& e) { return AppError::query(sanitize_sql_error(e, raw_errors_enabled())); }

}  // namespace

ColumnKind redshift_column_kind(std::string_view type) {
  const std::string n = ascii_lower(trim_ascii(type));
  for (std::string_view x : {"int2", "int4", "int8", "smallint", "integer", "bigint"})
    if (n == x) return ColumnKind::Integer;
  for (std::string_view x : {"real", "float4", "float8", "numeric", "decimal", "double precision"})
    if (n == x) return ColumnKind::Numeric;
  if (n == "bool" || n == "boolean") return ColumnKind::Boolean;
  for (std::string_view x : {"varbyte", "varbinary", "binary varying"})
    if (n == x) return ColumnKind::ByteString;
  return ColumnKind::Other;
}

ColumnKind ColumnKinds::find(std::string_view column) const {
  ColumnKind out = ColumnKind::Unknown;
  // A later column of the same name wins.
  for (const auto& [name, kind] : entries)
    if (name == column) out = kind;
  return out;
}

std::string redshift_filter_value(ColumnKind kind, const JsonValue& value, Params& params) {
  if (kind == ColumnKind::ByteString && value.kind() == JsonValue::Kind::String) {
    if (auto digits = hex_digits(value.as_string())) return "FROM_HEX(" + placeholder(params, std::string(*digits)) + ")";
  }
  auto p = placeholder(params, postgres::filter_param(literal_category(kind), value));
  // A JSON number on an integer column compares as a number (1.5 would not read as one).
  if (value.kind() == JsonValue::Kind::Number && kind == ColumnKind::Integer) p += "::numeric";
  return p;
}

std::string redshift_where_clause(const std::vector<Filter>& filters, const ColumnKinds& kinds, Params& params) {
  std::vector<std::string> conditions;
  conditions.reserve(filters.size());
  for (const auto& f : filters) {
    const ColumnKind kind = kinds.find(f.column);
    conditions.push_back(driver_support::filter_condition(
        f, postgres::quote_identifier(f.column),
        [&](const JsonValue& v) { return redshift_filter_value(kind, v, params); }));
  }
  return driver_support::where_clause(conditions);
}

Task<ColumnKinds> RedshiftDriver::column_kinds(std::string_view schema, std::string_view table,
                                               const std::vector<Filter>& filters, bool with_keys) {
  ColumnKinds out;
  if (filters.empty() && !with_keys) co_return out;
  auto cols = co_await get_columns(schema, table);
  if (!cols) co_return out;  // every filter then takes the unknown kind, and no key orders the page
  out.entries.reserve(cols->size());
  for (auto& c : *cols) {
    if (c.is_primary_key) out.key_columns.push_back(c.name);
    out.entries.emplace_back(std::move(c.name), redshift_column_kind(c.data_type));
  }
  co_return out;
}

AsyncResult<QueryResult> RedshiftDriver::select_rows(std::string_view schema, std::string_view table,
                                                     const TablePageQuery& page) {
  const auto start = SteadyClock::now();
  const std::string qualified = postgres::qualified_name(schema, table);
  auto kinds = co_await column_kinds(schema, table, page.filters, page.sort.empty());
  Params params;
  const std::string where = redshift_where_clause(page.filters, kinds, params);
  // Rows have no identity of their own here: a table without a declared key pages unordered.
  const std::string order = driver_support::page_order_clause(page.sort, kinds.key_columns, &postgres::quote_identifier);
  const std::uint64_t offset = driver_support::page_offset(page.page, page.page_size);
  const std::string count_sql = fmt::format("SELECT COUNT(*) as cnt FROM {} {}", qualified, where);
  const std::string page_sql =
      fmt::format("SELECT * FROM {} {} {} LIMIT {} OFFSET {}", qualified, where, order, page.page_size, offset);

  auto lease = co_await pg_->pool()->acquire();
  if (!lease) co_return fail(page_error(postgres::pool_client_error(lease.error())));
  auto& c = static_cast<postgres::PgConnection&>(**lease);
  // The count and the page go in one round trip; rows come in the text form.
  std::vector<postgres::PgConnection::PipelineStatement> both{{count_sql, &params}, {page_sql, &params}};
  auto results = co_await c.query_pipeline(std::move(both), postgres::WireFormat::Text);
  if (!results) co_return fail(page_error(results.error()));
  const pg_result* count = (*results)[0].get();
  const pg_result* rows = (*results)[1].get();
  std::uint64_t total = 0;
  if (count && PQntuples(count) > 0) {
    auto n = postgres::parse_decimal<std::uint64_t>(PQgetvalue(count, 0, 0));
    if (!n) co_return fail(AppError::query(fmt::format("Failed to read row count: {}", PQgetvalue(count, 0, 0))));
    total = *n;
  }
  const auto elapsed = SteadyClock::now() - start;
  QueryResult q;
  const int n = rows ? PQntuples(rows) : 0;
  if (n > 0) {
    q.columns = postgres::result_columns(rows, c);
    const auto types = postgres::result_types(rows, c, redshift_value_conversion());
    q.rows.reserve(static_cast<std::size_t>(n), types.size());
    for (int i = 0; i < n; ++i)
      postgres::append_row(q.rows, rows, i, types, postgres::WireFormat::Text, redshift_value_conversion());
  } else {
    // An empty page still names the table's columns.
    lease->release();
    auto cols = co_await get_columns(schema, table);
    if (!cols) co_return fail(std::move(cols.error()));
    q.columns = std::move(*cols);
  }
  q.total_rows = total;
  q.truncated = false;
  q.execution_time_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  co_return q;
}

AsyncResult<std::uint64_t> RedshiftDriver::count_rows(std::string_view schema, std::string_view table,
                                                      const std::vector<Filter>& filters) {
  auto kinds = co_await column_kinds(schema, table, filters);
  Params params;
  const std::string sql = fmt::format("SELECT COUNT(*) as cnt FROM {} {}", postgres::qualified_name(schema, table),
                                      redshift_where_clause(filters, kinds, params));
  auto lease = co_await pg_->pool()->acquire();
  if (!lease) co_return fail(page_error(postgres::pool_client_error(lease.error())));
  auto r = co_await static_cast<postgres::PgConnection&>(**lease).query(sql, params);
  if (!r) co_return fail(page_error(r.error()));
  if (!*r || PQntuples(r->get()) != 1) co_return fail(AppError::query("COUNT(*) returned no row"));
  auto n = postgres::parse_decimal<std::uint64_t>(PQgetvalue(r->get(), 0, 0));
  if (!n) co_return fail(AppError::query("COUNT(*) returned no number"));
  co_return *n;
}

}  // namespace lumvex::redshift
