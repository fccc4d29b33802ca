/*
 * Implements the PostgreSQL driver on top of pooled PgConnection objects: catalogue reads, ad hoc
 * statements with resend, table pages, streamed reads, batch inserts and single-row edits. Most
 * methods lease a connection through acquire or pooled_query, send one statement or a pipeline,
 * turn the pg_result into core types through map_rows and the catalogue row converters, and map a
 * ClientError to an AppError. Catalogue reads report the full error text, while data operations
 * pass it through sanitize_sql_error first. The state shared by every call is the driver's pool_,
 * its result_byte_limit_ and its ValueConversion values_. Paging and streaming depend on one
 * order: the relation's shape and column types are read and learn_types is awaited before rows are
 * decoded, so result_columns can name every column type.
 */
#include "driver.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "catalog.hpp"
#include "lumvex/core/driver_support/batch_insert.hpp"
#include "lumvex/core/driver_support/catalog_rows.hpp"
#include "lumvex/core/driver_support/pooled.hpp"
#include "lumvex/core/driver_support/sql_build.hpp"
#include "lumvex/core/error_classify.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/row_key.hpp"
#include "lumvex/core/sql_effects.hpp"
#include "lumvex/core/sql_text.hpp"
#include "statement.hpp"

// Statement parameters are built in named variables before each co_await: g++ 12 rejects
// braced lists of strings inside a co_await expression.
namespace lumvex::postgres {

namespace {

// The row limit used by execute, which reads results to their end with this cap.
constexpr std::uint32_t kDefaultLimit = 10000;
constexpr Oid kTextOid = 25;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextArrayOid = 1009;
// Parameter type lists passed as the `types` argument of query so that $1 (and $2) are sent as
// text and not inferred from where they appear. Kept at namespace scope because query takes its
// list by value and copies one of these on each call.
const std::vector<Oid> kText1{kTextOid};
const std::vector<Oid> kText2{kTextOid, kTextOid};
const std::vector<Oid> kTextAndArray{kTextOid, kTextArrayOid};

// Error text for data operations goes through sanitize_sql_error, with raw_errors_enabled() as its
// second argument; full_query_error keeps the whole text and is used for catalogue reads and DDL
// lookups.
std::string sanitized(const ClientError& e) { return sanitize_sql_error(e, raw_errors_enabled()); }
AppError query_error(const ClientError& e) { return AppError::query(sanitized(e)); }
AppError full_query_error(const ClientError& e) { return AppError::query(e.full_text); }

// Precondition: the pool only ever holds PgConnection objects, since the cast is unchecked.
PgConnection& pg(const async::PooledConnection& lease) { return static_cast<PgConnection&>(*lease); }

// Turns a pool failure into a ClientError, so callers handle one error type whether leasing or
// querying failed.
Task<std::expected<async::PooledConnection, ClientError>> acquire(const std::shared_ptr<async::ConnectionPool>& pool) {
  auto lease = co_await pool->acquire();
  if (!lease) co_return std::unexpected(pool_client_error(lease.error()));
  co_return std::move(*lease);
}

// Given to PoolCancelHandle: runs pg_cancel_backend for `pid` on another pooled connection,
// because the connection being cancelled is busy with its statement. The pid goes as text typed
// int4; the result is ignored.
Task<void> cancel_backend(async::PoolConnection& other, std::int64_t pid) {
  std::vector<Oid> types{kInt4Oid};
  Params args{std::to_string(pid)};
  co_await static_cast<PgConnection&>(other).query("SELECT pg_cancel_backend($1)", args, WireFormat::Text,
                                                   std::move(types));
}

// Pairs the sanitized error with whether the connection was lost, which the pooled statement
// runners use to decide what happens to the connection and the statement.
driver_support::StatementFailure statement_failure(const ClientError& e) {
  return {query_error(e), is_postgres_connection_lost(e)};
}

// A statement session bound to one lease for its whole life, so session state such as transactions
// carries over between run calls. The backend pid is captured once at pin time.
class PostgresPinnedConnection final : public driver_support::PooledPinnedConnection {
 public:
  PostgresPinnedConnection(std::shared_ptr<async::ConnectionPool> pool, async::PooledConnection lease, std::int32_t pid,
                           std::size_t result_byte_limit, const ValueConversion& values)
      : PooledPinnedConnection(std::move(pool), std::move(lease)),
        pid_(pid),
        result_byte_limit_(result_byte_limit),
        values_(&values) {}

  // Each handle cancels through the pool, by pid, not through the pinned connection.
  std::unique_ptr<CancelHandle> cancel_handle() override {
    return std::make_unique<driver_support::PoolCancelHandle>(pool(), pid_, cancel_backend);
  }
  bool in_transaction() const override { return pg().in_transaction(); }

 private:
  // Casts the base class's leased connection, relying on the same pool invariant as pg() above.
  PgConnection& pg() const { return static_cast<PgConnection&>(connection()); }
  // The same run_statement as execute_with_limit, with the driver's byte limit and value
  // conversion, but never resent.
  Task<driver_support::StatementOutcome> run(std::string_view sql, std::uint32_t limit, LimitMode mode) override {
    auto r = co_await run_statement(pg(), sql, limit, mode, result_byte_limit_, *values_);
    if (!r) co_return std::unexpected(statement_failure(r.error()));
    co_return std::move(*r);
  }
  // Sets the flag that is_broken and connection_broken report.
  void close_when_returned() override { pg().mark_broken(); }
  bool connection_broken() const override { return pg().is_broken(); }

  std::int32_t pid_;
  std::size_t result_byte_limit_;
  // Points at the driver's ValueConversion, so the driver must outlive every pinned connection it
  // hands out.
  const ValueConversion* values_;
};

// Walks the result through catalog_rows and calls `f` once per row, in result order; an empty
// result yields an empty vector.
template <class T, class F>
std::vector<T> map_rows(const pg_result* r, F&& f) {
  const auto rows = catalog_rows(r);
  std::vector<T> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out.push_back(f(RowReader{rows, i}));
  return out;
}

// Builds a PostgreSQL array literal with every element double-quoted and `"` and `\`
// backslash-escaped, so commas, braces, spaces or the word NULL inside a name stay data. Example:
// {"a", `b"c`} gives `{"a","b\"c"}`; no items give "{}".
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

}  // namespace

// The lease is held only for this call; the ResultPtr that comes back owns its pg_result, and the
// connection returns to the pool when the coroutine ends.
Task<std::expected<ResultPtr, ClientError>> PostgresDriver::pooled_query(std::string_view sql, const Params& params,
                                                                         WireFormat format, std::vector<Oid> types) {
  auto lease = co_await acquire(pool_);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  co_return co_await pg(*lease).query(sql, params, format, std::move(types));
}

// A connection test reports the full libpq text as a connection error, not a sanitized query
// error.
AsyncVoid PostgresDriver::test_connection() {
  Params args;
  auto r = co_await pooled_query("SELECT 1", args);
  if (!r) co_return fail(AppError::connection(r.error().full_text));
  co_return VoidResult{};
}

AsyncVoid PostgresDriver::close() {
  co_await pool_->close(kCloseBound);
  co_return VoidResult{};
}

// Schema names, one per row of kSchemasQuery, in the query's order.
AsyncResult<std::vector<std::string>> PostgresDriver::get_schemas() {
  Params args;
  auto r = co_await pooled_query(kSchemasQuery, args);
  if (!r) co_return fail(full_query_error(r.error()));
  co_return map_rows<std::string>(r->get(), [](const RowReader& row) { return row.text("schema_name"); });
}

AsyncResult<std::vector<Table>> PostgresDriver::get_tables(std::string_view schema) {
  Params args{std::string(schema)};
  auto r = co_await pooled_query(kTablesQuery, args, WireFormat::Text, kText1);
  if (!r) co_return fail(full_query_error(r.error()));
  co_return map_rows<Table>(r->get(), table_from_row);
}

// Kept in ClientError form so get_columns, filter_categories, select_rows and stream_rows can each
// map the error their own way.
Task<std::expected<std::vector<Column>, ClientError>> PostgresDriver::table_columns(std::string_view schema,
                                                                                    std::string_view table) {
  Params args{std::string(schema), std::string(table)};
  auto r = co_await pooled_query(kColumnsQuery, args, WireFormat::Text, kText2);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return map_rows<Column>(r->get(), column_from_row);
}

AsyncResult<std::vector<Column>> PostgresDriver::get_columns(std::string_view schema, std::string_view table) {
  auto r = co_await table_columns(schema, table);
  if (!r) co_return fail(full_query_error(r.error()));
  co_return std::move(*r);
}

AsyncResult<std::vector<Constraint>> PostgresDriver::get_constraints(std::string_view schema, std::string_view table) {
  Params args{std::string(schema), std::string(table)};
  auto r = co_await pooled_query(kConstraintsQuery, args, WireFormat::Text, kText2);
  if (!r) co_return fail(full_query_error(r.error()));
  co_return map_rows<Constraint>(r->get(), constraint_from_row);
}

AsyncResult<std::vector<ForeignKey>> PostgresDriver::get_foreign_keys(std::string_view schema, std::string_view table) {
  Params args{std::string(schema), std::string(table)};
  auto r = co_await pooled_query(kForeignKeysQuery, args, WireFormat::Text, kText2);
  if (!r) co_return fail(full_query_error(r.error()));
  co_return map_rows<ForeignKey>(r->get(), foreign_key_from_row);
}

AsyncResult<std::vector<Index>> PostgresDriver::get_indexes(std::string_view schema, std::string_view table) {
  Params args{std::string(schema), std::string(table)};
  auto r = co_await pooled_query(kIndexesQuery, args, WireFormat::Text, kText2);
  if (!r) co_return fail(full_query_error(r.error()));
  co_return map_rows<Index>(r->get(), index_from_row);
}

AsyncResult<StatementResult> PostgresDriver::execute(std::string_view sql) {
  co_return co_await execute_with_limit(sql, kDefaultLimit, LimitMode::ReadToEnd);
}

// run_with_resend drives the hooks: acquire leases, run executes on the lease, and may_resend lets
// a statement be sent again on another connection only when the text reads only, so a statement
// that may have written is never repeated. `run` captures by reference, which holds because
// run_with_resend is awaited before this frame ends; may_resend copies the view.
AsyncResult<StatementResult> PostgresDriver::execute_with_limit(std::string_view sql, std::uint32_t limit, LimitMode mode) {
  driver_support::ResendHooks hooks;
  hooks.acquire = [this]() -> AsyncResult<async::PooledConnection> {
    auto lease = co_await acquire(pool_);
    if (!lease) co_return fail(AppError::connection(sanitized(lease.error())));
    co_return std::move(*lease);
  };
  hooks.run = [&](async::PooledConnection& lease) -> Task<driver_support::StatementOutcome> {
    auto r = co_await run_statement(pg(lease), sql, limit, mode, result_byte_limit_, *values_);
    if (!r) co_return std::unexpected(statement_failure(r.error()));
    co_return std::move(*r);
  };
  hooks.may_resend = [sql] { return sql::reads_only(sql, DatabaseType::Postgres); };
  co_return co_await driver_support::run_with_resend(hooks);
}

// Reads the backend pid on the leased connection before pinning it, so later cancels can target
// exactly this backend.
AsyncResult<std::unique_ptr<PinnedConnection>> PostgresDriver::pin_connection() {
  auto lease = co_await acquire(pool_);
  if (!lease) co_return fail(AppError::connection(sanitized(lease.error())));
  Params args;
  auto r = co_await pg(*lease).query("SELECT pg_backend_pid()", args);
  if (!r) co_return fail(AppError::connection(sanitized(r.error())));
  std::int32_t pid = 0;
  // A missing row or an unparseable value leaves pid at 0 rather than failing the pin.
  if (*r && PQntuples(r->get()) == 1) pid = parse_decimal<std::int32_t>(PQgetvalue(r->get(), 0, 0)).value_or(0);
  co_return std::make_unique<PostgresPinnedConnection>(pool_, std::move(*lease), pid, result_byte_limit_, *values_);
}

AsyncVoid PostgresDriver::seed_from_sql(std::string_view) {
  co_return fail(AppError::not_supported("seed_from_sql on Postgres"));
}

// Maps each column name to its type category for where_clause. No filters skips the catalogue
// query; a failed lookup returns empty categories instead of an error.
Task<ColumnCategories> PostgresDriver::filter_categories(std::string_view schema, std::string_view table,
                                                         const std::vector<Filter>& filters) {
  ColumnCategories out;
  if (filters.empty()) co_return out;
  auto cols = co_await table_columns(schema, table);
  if (!cols) co_return out;  // every filter is then sent for an unknown type
  out.entries.reserve(cols->size());
  for (auto& c : *cols) out.entries.emplace_back(std::move(c.name), type_category(c.data_type));
  co_return out;
}

namespace {

// What a table page needs to know of its relation before it is read.
struct PageShape {
  std::vector<std::string> key_columns;  // the primary key, in key order
  std::string row_identity;              // the engine's row identity when there is no key
  // Binary by default, and Text as soon as any one column lacks a binary decoder, because the
  // whole page is read in a single format.
  WireFormat format = WireFormat::Binary;
};

// Reads the rows of kPageShapeQuery, one per column with kind, type_oid, key_position and name.
// Key columns are ordered by position, e.g. (2,"b"),(1,"a") gives a, b. Kind is taken from the
// last row read, so an empty result has no key, no row identity and stays Binary; kinds other than
// r, m and p get no row identity.
PageShape page_shape(const pg_result* r) {
  PageShape out;
  const auto rows = catalog_rows(r);
  std::vector<std::pair<std::int64_t, std::string>> keys;
  std::string kind;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    RowReader row{rows, i};
    kind = row.text("kind");
    const auto oid = row.opt_int("type_oid");
    // A type without a decoder of its binary form is read as the server's text.
    if (oid && !has_binary_decoder(static_cast<Oid>(*oid))) out.format = WireFormat::Text;
    if (auto at = row.opt_int("key_position")) keys.emplace_back(*at, row.text("name"));
  }
  // Sorting the (position, name) pairs puts the key in key order before the names are moved out.
  std::sort(keys.begin(), keys.end());
  for (auto& [at, name] : keys) out.key_columns.push_back(std::move(name));
  // A row's place in its table; a partitioned table's rows are told apart by partition too.
  if (kind == "r" || kind == "m") out.row_identity = "ctid";
  if (kind == "p") out.row_identity = "tableoid, ctid";
  return out;
}

}  // namespace

// Builds one WHERE with its parameters, runs the count and the shape query together, then the page
// itself on the same lease, reusing `params` because both statements carry the identical WHERE
// text.
AsyncResult<QueryResult> PostgresDriver::select_rows(std::string_view schema, std::string_view table,
                                                     const TablePageQuery& page) {
  using SteadyClock = std::chrono::steady_clock;
  auto start = SteadyClock::now();
  std::string qualified = qualified_name(schema, table);
  auto categories = co_await filter_categories(schema, table, page.filters);
  Params params;
  std::string where = where_clause(page.filters, categories, params);
  std::string count_sql = fmt::format("SELECT COUNT(*) as cnt FROM {} {}", qualified, where);
  // $1 and $2 of kPageShapeQuery, sent untyped inside the pipeline.
  const Params names{std::string(schema), std::string(table)};

  auto lease = co_await acquire(pool_);
  if (!lease) co_return fail(query_error(lease.error()));
  auto& c = pg(*lease);
  // The count and the relation's key and column types in one round trip.
  std::vector<PgConnection::PipelineStatement> first{{count_sql, &params}, {kPageShapeQuery, &names}};
  auto counted = co_await c.query_pipeline(std::move(first));
  if (!counted) co_return fail(query_error(counted.error()));
  std::uint64_t total = 0;
  // The count is the first pipeline result; a missing or unparseable value gives a total of 0
  // rather than an error.
  if (const pg_result* n = (*counted)[0].get(); n && PQntuples(n) == 1)
    total = parse_decimal<std::uint64_t>(PQgetvalue(n, 0, 0)).value_or(0);
  const PageShape shape = page_shape((*counted)[1].get());

  // With no requested sort the order falls back to the key, or else the row identity, so that
  // pages split rows the same way from one request to the next.
  std::string order = driver_support::page_order_clause(page.sort, shape.key_columns, &postgres::quote_identifier,
                                                        shape.row_identity);
  std::uint64_t limit = page.page_size;
  std::uint64_t offset = driver_support::page_offset(page.page, page.page_size);
  std::string page_sql = fmt::format("SELECT * FROM {} {} {} LIMIT {} OFFSET {}", qualified, where, order, limit, offset);
  auto rows = co_await c.query(page_sql, params, shape.format);
  if (!rows) co_return fail(query_error(rows.error()));
  const pg_result* res = rows->get();
  QueryResult q;
  // A null result is treated as an empty page.
  int n = res ? PQntuples(res) : 0;
  if (n > 0) {
    std::vector<Oid> oids;
    for (int i = 0; i < PQnfields(res); ++i) oids.push_back(PQftype(res, i));
    // Type names are learned before result_columns runs, so types beyond the built-in ones show
    // their catalogue names instead of "?".
    co_await c.learn_types(oids);
  }
  // Measured before rows are decoded, so the reported time covers leasing, the queries and
  // learn_types but not conversion.
  auto elapsed = SteadyClock::now() - start;
  if (n > 0) {
    q.columns = result_columns(res, c);
    auto types = result_types(res, c, *values_);
    q.rows.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) append_row(q.rows, res, i, types, shape.format, *values_);
  } else {
    // The lease goes back before table_columns leases its own connection, so this call never holds
    // two at once; an empty page still gets its columns, read from the catalogue.
    lease->release();
    auto cols = co_await table_columns(schema, table);
    if (!cols) co_return fail(full_query_error(cols.error()));
    q.columns = std::move(*cols);
  }
  q.total_rows = total;
  // A page is bounded by its size, never by a byte or row cap, so it is never marked truncated.
  q.truncated = false;
  q.execution_time_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  co_return q;
}

// The WHERE is built the same way as select_rows, so both report the same count for the same
// filters.
AsyncResult<std::uint64_t> PostgresDriver::count_rows(std::string_view schema, std::string_view table,
                                                      const std::vector<Filter>& filters) {
  auto categories = co_await filter_categories(schema, table, filters);
  Params params;
  std::string sql = fmt::format("SELECT COUNT(*) as cnt FROM {} {}", qualified_name(schema, table),
                                where_clause(filters, categories, params));
  auto r = co_await pooled_query(sql, params);
  if (!r) co_return fail(query_error(r.error()));
  if (!*r || PQntuples(r->get()) != 1) co_return fail(AppError::query("COUNT(*) returned no row"));
  auto n = parse_decimal<std::uint64_t>(PQgetvalue(r->get(), 0, 0));
  if (!n) co_return fail(AppError::query("COUNT(*) returned no number"));
  co_return *n;
}

// Parameters follow the row's column order and are numbered from $1, e.g. columns a and b give
// "INSERT INTO t (a, b) VALUES ($1, $2)".
AsyncVoid PostgresDriver::insert_row(std::string_view schema, std::string_view table, const RowValues& row) {
  Params params;
  params.reserve(row.size());
  for (const auto& e : row) params.push_back(json_param(e.value));
  // A row with every column left to its default has no column list to write.
  std::string sql = row.empty() ? fmt::format("INSERT INTO {} DEFAULT VALUES", qualified_name(schema, table))
                                : fmt::format("INSERT INTO {} ({}) VALUES ({})", qualified_name(schema, table),
                                              join(quoted_column_list(row), ", "),
                                              join(placeholder_list(1, row.size()), ", "));
  auto r = co_await pooled_query(sql, params);
  if (!r) co_return fail(query_error(r.error()));
  co_return VoidResult{};
}

namespace {

// Rows of one multi-row INSERT, and about the most value text it sends.
constexpr std::size_t kMaxStatementRows = 1000;
// 4 << 20, i.e. 4194304 bytes.
constexpr std::size_t kMaxStatementBytes = std::size_t{4} << 20;
// A streamed read hands its rows on in batches of this many rows or this much JSON text.
constexpr std::size_t kStreamBatchRows = 1000;
// 1 << 20, i.e. 1048576 bytes of JSON text.
constexpr std::size_t kStreamBatchBytes = std::size_t{1} << 20;
// The SQLSTATE of a NOT NULL column left without a value.
constexpr std::string_view kNotNullViolation = "23502";

// Whether COPY puts rows into the table exactly as INSERT would: a plain or partitioned
// table without rules (COPY ignores them), without row security (COPY refuses it) and with
// no named column an identity GENERATED ALWAYS (COPY would write over it).
const char* const kCopyLikeInsertQuery =
    "SELECT c.relkind IN ('r', 'p') AND NOT c.relhasrules AND NOT c.relrowsecurity AND NOT EXISTS (SELECT 1 FROM "
    "pg_catalog.pg_attribute a WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped AND a.attidentity = "
    "'a' AND a.attname = ANY($3::text[])) FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = "
    "c.relnamespace WHERE n.nspname = $1 AND c.relname = $2";

// A NOT NULL column that a row naming only the columns $3 leaves NULL whatever it holds: one
// with no default, identity or generated value and not of a domain (whose default it would
// take), in a plain table without rules or BEFORE INSERT row triggers, which could fill it.
// Such a row always fails.
const char* const kUnfilledColumnQuery =
    "SELECT a.attname FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = a.attrelid JOIN "
    "pg_catalog.pg_namespace n ON n.oid = c.relnamespace JOIN pg_catalog.pg_type t ON t.oid = a.atttypid WHERE "
    "n.nspname = $1 AND c.relname = $2 AND c.relkind = 'r' AND NOT c.relhasrules AND NOT EXISTS (SELECT 1 FROM "
    "pg_catalog.pg_trigger g WHERE g.tgrelid = c.oid AND (g.tgtype & 7) = 7) AND a.attnum > 0 AND NOT "
    "a.attisdropped AND a.attnotnull AND NOT a.atthasdef AND a.attidentity = '' AND a.attgenerated = '' AND "
    "t.typtype <> 'd' AND a.attname <> ALL($3::text[]) LIMIT 1";

// rows[from, from + n) as one statement: the VALUES lists of insert_row one after the other,
// or for rows without columns as many rows of defaults.
SqlPiece multi_row_insert(const std::string& target, const std::vector<RowValues>& rows, std::size_t from,
                          std::size_t n) {
  // The column list comes from rows[from] alone, so callers must pass rows that all name the same
  // columns, as insert_rows_as checks.
  SqlPiece out;
  const std::size_t width = rows[from].size();
  if (width == 0) {
    // SELECT with an empty list yields one column-less row per series value, each filled with
    // defaults; n = 3 sends the single parameter "3".
    out.sql = fmt::format("INSERT INTO {} SELECT FROM generate_series(1, $1::int8)", target);
    out.params.push_back(std::to_string(n));
    return out;
  }
  out.params.reserve(n * width);
  out.sql = fmt::format("INSERT INTO {} ({}) VALUES ", target, join(quoted_column_list(rows[from]), ", "));
  for (std::size_t i = from; i < from + n; ++i) {
    out.sql += i == from ? "(" : ", (";
    for (std::size_t k = 0; k < width; ++k) {
      if (k) out.sql += ", ";
      out.params.push_back(json_param(rows[i][k].value));
      // Placeholders are numbered by the running parameter count, so width 2 and two rows give
      // ($1, $2), ($3, $4).
      out.sql += fmt::format("${}", out.params.size());
    }
    out.sql += ')';
  }
  return out;
}

// rows[from, from + n) in COPY's text form: the texts insert_row would send, tab-separated,
// with backslash escapes.
std::string copy_text(const std::vector<RowValues>& rows, std::size_t from, std::size_t n) {
  // One line per row with fields in each row's own column order.
  std::string out;
  for (std::size_t i = from; i < from + n; ++i) {
    for (std::size_t k = 0; k < rows[i].size(); ++k) {
      if (k) out.push_back('\t');
      const Param p = json_param(rows[i][k].value);
      if (!p) {
        // A null parameter is COPY's NULL marker; skipping the escape loop keeps it from reading
        // as text.
        out.append("\\N");
        continue;
      }
      for (char c : *p) {
        switch (c) {
          // Backslash, newline, carriage return and tab are escaped so a value can never end its
          // field or its row early.
          case '\\': out.append("\\\\"); break;
          case '\n': out.append("\\n"); break;
          case '\r': out.append("\\r"); break;
          case '\t': out.append("\\t"); break;
          default: out.push_back(c);
        }
      }
    }
    out.push_back('\n');
  }
  return out;
}

// The row's column names as a text array literal, the $3 of both catalogue checks below.
std::string text_array(const RowValues& row) {
  std::vector<std::string> names;
  for (const auto& m : row) names.push_back(m.name);
  return text_array_param(names);
}

// How many rows from `from` one multi-row INSERT takes: within `max_params` parameters, the
// row cap and about kMaxStatementBytes of values.
std::size_t statement_rows(const std::vector<RowValues>& rows, std::size_t from, std::size_t max_params) {
  // Takes at least one row. Example: max_params 100 and width 30 give at most 3 rows; a width
  // above max_params still allows 1. Bytes are counted after each row is added, so the last row
  // can push a statement past kMaxStatementBytes.
  const std::size_t width = rows[from].size();
  // Rows of defaults: one parameter, whatever their number.
  if (width == 0) return rows.size() - from;
  const std::size_t most = std::clamp<std::size_t>(max_params / width, 1, kMaxStatementRows);
  std::size_t n = 0, bytes = 0;
  while (from + n < rows.size() && n < most && (n == 0 || bytes < kMaxStatementBytes)) {
    for (const auto& m : rows[from + n]) bytes += json_text_size(m.value);
    ++n;
  }
  return n;
}

}  // namespace

// The default InsertForms passed to insert_rows_as.
AsyncResult<InsertOutcomes> PostgresDriver::insert_rows(std::string_view schema, std::string_view table,
                                                        const std::vector<RowValues>& rows) {
  InsertForms forms;
  co_return co_await insert_rows_as(schema, table, rows, forms);
}

// Uses COPY when the catalogue check allows it, else multi-row INSERTs; insert_in_halves splits a
// failing range and retries the halves, down to single rows, unless a failure forbids it.
AsyncResult<InsertOutcomes> PostgresDriver::insert_rows_as(std::string_view schema, std::string_view table,
                                                           const std::vector<RowValues>& rows, InsertForms forms) {
  // One row: the statement insert_row sends costs less than finding out whether COPY may.
  if (rows.size() < 2 || !driver_support::same_columns(rows))
    co_return co_await DatabaseDriver::insert_rows(schema, table, rows);
  const std::string target = qualified_name(schema, table);
  const RowValues& first = rows.front();
  const std::size_t width = first.size();
  // Rows of defaults have no VALUES list to write but on PostgreSQL itself.
  if (width == 0 && !forms.postgres) co_return co_await DatabaseDriver::insert_rows(schema, table, rows);
  // Only $1 and $2 are typed by kText2; $3 is cast to text[] inside each query.
  const Params names{std::string(schema), std::string(table), text_array(first)};
  bool copy = false;
  if (width > 0 && forms.postgres) {
    // COPY is chosen only on a "t" answer; any failure or missing row of the check falls back to
    // INSERT statements.
    auto r = co_await pooled_query(kCopyLikeInsertQuery, names, WireFormat::Text, kText2);
    copy = r && *r && PQntuples(r->get()) == 1 && std::string_view(PQgetvalue(r->get(), 0, 0)) == "t";
  }
  const std::string copy_sql = copy ? fmt::format("COPY {} ({}) FROM STDIN", target, join(quoted_column_list(first), ", "))
                                    : std::string();
  // Whether no row naming these columns can ever go in: asked once, at the first failure
  // it could explain.
  std::optional<bool> unfilled;
  // The lookup is cached in `unfilled`; a failed lookup counts as false, so halving still goes
  // ahead.
  auto none_can_go_in = [&]() -> Task<bool> {
    if (!unfilled) {
      auto r = co_await pooled_query(kUnfilledColumnQuery, names, WireFormat::Text, kText2);
      unfilled = r && *r && PQntuples(r->get()) == 1;
    }
    co_return *unfilled;
  };

  driver_support::BatchInsertSteps steps;
  // COPY sends every remaining row in one range; the INSERT path sizes each statement with
  // statement_rows.
  steps.first_range = [&](std::size_t from) {
    return copy ? rows.size() - from : statement_rows(rows, from, forms.max_params);
  };
  // The per-row fallback uses the same statement as a lone insert_row.
  steps.insert_one = [&](std::size_t i) { return insert_row(schema, table, rows[i]); };
  steps.insert_range = [&](std::size_t from, std::size_t n) -> Task<driver_support::RangeOutcome> {
    std::expected<ResultPtr, ClientError> r;
    if (copy) {
      // COPY needs its own lease because copy_in is a method of the connection itself; the lease
      // returns when this branch ends.
      auto lease = co_await acquire(pool_);
      if (lease) {
        // Thousands of rows to render: not on the I/O thread.
        const std::vector<RowValues>* all = &rows;
        // Captures a pointer and indices by value; `rows` outlives the render because the call is
        // awaited here.
        auto render = [all, from, n] { return copy_text(*all, from, n); };
        const std::string data = co_await run_blocking(std::move(render));
        r = co_await pg(*lease).copy_in(copy_sql, data);
      } else {
        r = std::unexpected(std::move(lease.error()));
      }
    } else {
      const SqlPiece batch = multi_row_insert(target, rows, from, n);
      r = co_await pooled_query(batch.sql, batch.params);
    }
    if (r) co_return driver_support::RangeOutcome{};
    driver_support::RangeFailure failure{query_error(r.error())};
    // Whether the statement committed is unknown: trying again could insert its rows twice.
    if (is_postgres_connection_lost(r.error())) failure.try_in_halves = false;
    // Rows alike that can never go in fail alike, each alone as all together: trying
    // them apart would cost a statement per row.
    if (forms.postgres && r.error().sqlstate == kNotNullViolation && driver_support::rows_alike(rows, from, n) &&
        co_await none_can_go_in())
      failure.try_in_halves = false;
    co_return std::unexpected(std::move(failure));
  };
  co_return co_await driver_support::insert_in_halves(rows.size(), steps);
}

// Reads the shape and column types, then streams the ordered rows one at a time, passing them to
// `sink` in batches of up to kStreamBatchRows rows or kStreamBatchBytes bytes.
AsyncVoid PostgresDriver::stream_rows(std::string_view schema, std::string_view table, std::uint32_t max_rows,
                                      const RowBatchSink& sink) {
  const std::string qualified = qualified_name(schema, table);
  const Params names{std::string(schema), std::string(table)};
  const Params none;
  // LIMIT 0 returns the result's column types with no rows.
  const std::string probe_sql = fmt::format("SELECT * FROM {} LIMIT 0", qualified);
  auto lease = co_await acquire(pool_);
  if (!lease) co_return fail(query_error(lease.error()));
  auto& c = pg(*lease);
  // The relation's key and column types, and the result's own column types, in one round
  // trip: those types must be known before the rows stream in on this connection.
  std::vector<PgConnection::PipelineStatement> first{{kPageShapeQuery, &names}, {probe_sql, &none}};
  auto described = co_await c.query_pipeline(std::move(first));
  if (!described) co_return fail(query_error(described.error()));
  const PageShape shape = page_shape((*described)[0].get());
  // A null probe result skips type learning rather than failing.
  if (const pg_result* probe = (*described)[1].get()) {
    std::vector<Oid> oids;
    for (int i = 0; i < PQnfields(probe); ++i) oids.push_back(PQftype(probe, i));
    co_await c.learn_types(oids);
  }
  // No sort is asked for, so rows come in key or row-identity order.
  const std::string order = driver_support::page_order_clause({}, shape.key_columns, &postgres::quote_identifier,
                                                              shape.row_identity);
  const std::string sql = fmt::format("SELECT * FROM {} {} LIMIT {} OFFSET 0", qualified, order, max_rows);
  // single_row makes each row arrive as its own PGRES_SINGLE_TUPLE result.
  auto started = co_await c.start_query(sql, none, shape.format, true);
  if (!started) co_return fail(query_error(started.error()));

  QueryResult batch;
  std::vector<ColumnType> types;
  bool any = false;
  std::size_t bytes = 0;
  std::optional<ClientError> failure;
  for (;;) {
    // Rows already buffered are taken without suspending; next_result is awaited only when none is
    // ready, and a null result ends the stream.
    ResultPtr r = c.ready_row();
    if (!r) {
      auto next = co_await c.next_result();
      if (!next) co_return fail(query_error(next.error()));
      r = std::move(*next);
    }
    if (!r) break;
    const auto st = PQresultStatus(r.get());
    // The first error is kept while reading goes on to the end, so the connection is left idle
    // before the failure is reported.
    if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
      if (!failure) failure = client_error_from_result(r.get());
      continue;
    }
    // Other statuses, such as the closing result with no rows, carry nothing to append.
    if (st != PGRES_SINGLE_TUPLE) continue;
    // Columns and decoders come from the first row and are reused for every later row.
    if (!any) {
      batch.columns = result_columns(r.get(), c);
      types = result_types(r.get(), c, *values_);
      any = true;
    }
    bytes += append_row(batch.rows, r.get(), 0, types, shape.format, *values_);
    if (batch.rows.size() < kStreamBatchRows && bytes < kStreamBatchBytes) continue;
    auto taken = co_await sink(batch);
    // When the sink refuses a batch, the running statement is cancelled and left to be drained or
    // the connection closed, instead of being read to its end.
    if (!taken) {
      c.abandon_result();
      co_return taken;
    }
    batch.rows.clear();
    bytes = 0;
  }
  if (failure) co_return fail(query_error(*failure));
  if (!any) {
    lease->release();
    auto cols = co_await table_columns(schema, table);
    if (!cols) co_return fail(full_query_error(cols.error()));
    batch.columns = std::move(*cols);
  } else if (batch.rows.empty()) {
    co_return VoidResult{};
  }
  co_return co_await sink(batch);
}

namespace {
// PQcmdTuples gives an empty string for commands without a row count; that, a null result or an
// unparseable count all give 0.
std::uint64_t affected_count(const pg_result* r) {
  if (!r) return 0;
  const char* n = PQcmdTuples(const_cast<pg_result*>(r));
  return n && *n ? parse_decimal<std::uint64_t>(n).value_or(0) : 0;
}
}  // namespace

// Only a Composite key names its columns, so a single-value key is rejected before checked_row_key
// checks it against the table.
Task<Result<const PrimaryKeyValue::Composite*>> PostgresDriver::checked_key(std::string_view schema,
                                                                            std::string_view table,
                                                                            const PrimaryKeyValue& key) {
  const auto* c = std::get_if<PrimaryKeyValue::Composite>(&key.v);
  if (!c) co_return fail(AppError::query("Single-value primary key not supported. Provide column name via Composite format."));
  co_return co_await checked_row_key(*this, schema, table, key);
}

// One edit by key in its own transaction, undone when it touched more than one row. A
// connection left inside the transaction by a failure is not reused by the pool.
AsyncResult<std::uint64_t> PostgresDriver::single_row_edit(const std::string& sql, const Params& params) {
  auto lease = co_await acquire(pool_);
  if (!lease) co_return fail(query_error(lease.error()));
  auto& c = pg(*lease);
  Params none;
  // Example: a statement touching 2 rows is rolled back and reported through
  // row_edit_matched_many(2); 0 rows commits and returns 0.
  auto begun = co_await c.execute("BEGIN", none);
  if (!begun) co_return fail(query_error(begun.error()));
  auto r = co_await c.query(sql, params);
  if (!r) {
    // The rollback's own result is ignored; the statement's error is the one reported.
    co_await c.execute("ROLLBACK", none);
    co_return fail(query_error(r.error()));
  }
  const std::uint64_t n = affected_count(r->get());
  auto ended = co_await c.execute(n > 1 ? "ROLLBACK" : "COMMIT", none);
  if (!ended) co_return fail(query_error(ended.error()));
  if (n > 1) co_return fail(row_edit_matched_many(n));
  co_return n;
}

// Set values take the first parameter numbers and the key conditions continue from them, because
// both append to the same `params`.
AsyncResult<std::uint64_t> PostgresDriver::update_row(std::string_view schema, std::string_view table,
                                                      const PrimaryKeyValue& key, const RowValues& changes) {
  auto k = co_await checked_key(schema, table, key);
  if (!k) co_return fail(std::move(k.error()));
  Params params;
  auto sets = set_assignments(changes, params);
  auto conds = key_conditions(**k, params);
  std::string sql =
      fmt::format("UPDATE {} SET {} WHERE {}", qualified_name(schema, table), join(sets, ", "), join(conds, " AND "));
  co_return co_await single_row_edit(sql, params);
}

AsyncResult<std::uint64_t> PostgresDriver::delete_row(std::string_view schema, std::string_view table,
                                                      const PrimaryKeyValue& key) {
  auto k = co_await checked_key(schema, table, key);
  if (!k) co_return fail(std::move(k.error()));
  Params params;
  auto conds = key_conditions(**k, params);
  std::string sql = fmt::format("DELETE FROM {} WHERE {}", qualified_name(schema, table), join(conds, " AND "));
  co_return co_await single_row_edit(sql, params);
}

// Template databases are left out; names come sorted by the server.
AsyncResult<std::vector<std::string>> PostgresDriver::get_databases() {
  Params args;
  auto r = co_await pooled_query("SELECT datname FROM pg_database WHERE NOT datistemplate ORDER BY datname", args);
  if (!r) co_return fail(full_query_error(r.error()));
  co_return map_rows<std::string>(r->get(), [](const RowReader& row) { return row.text("datname"); });
}

// An empty table list returns at once without a query; in_table_order groups the rows by table in
// the order of `tables`.
AsyncResult<TableItems<Column>> PostgresDriver::get_all_columns(std::string_view schema,
                                                                const std::vector<std::string>& tables) {
  if (tables.empty()) co_return TableItems<Column>{};
  Params args{std::string(schema), text_array_param(tables)};
  auto r = co_await pooled_query(kAllColumnsQuery, args, WireFormat::Text, kTextAndArray);
  if (!r) co_return fail(full_query_error(r.error()));
  auto rows = map_rows<std::pair<std::string, Column>>(
      r->get(), [](const RowReader& row) { return std::pair{row.text("table_name"), column_from_row(row)}; });
  co_return driver_support::in_table_order(tables, std::move(rows));
}

AsyncResult<TableItems<ForeignKey>> PostgresDriver::get_all_foreign_keys(std::string_view schema,
                                                                         const std::vector<std::string>& tables) {
  if (tables.empty()) co_return TableItems<ForeignKey>{};
  Params args{std::string(schema), text_array_param(tables)};
  auto r = co_await pooled_query(kAllForeignKeysQuery, args, WireFormat::Text, kTextAndArray);
  if (!r) co_return fail(full_query_error(r.error()));
  auto rows = map_rows<std::pair<std::string, ForeignKey>>(
      r->get(), [](const RowReader& row) { return std::pair{row.text("source_table"), foreign_key_from_row(row)}; });
  co_return driver_support::in_table_order(tables, std::move(rows));
}

AsyncResult<TableItems<Index>> PostgresDriver::get_all_indexes(std::string_view schema,
                                                               const std::vector<std::string>& tables) {
  if (tables.empty()) co_return TableItems<Index>{};
  Params args{std::string(schema), text_array_param(tables)};
  auto r = co_await pooled_query(kAllIndexesQuery, args, WireFormat::Text, kTextAndArray);
  if (!r) co_return fail(full_query_error(r.error()));
  auto rows = map_rows<std::pair<std::string, Index>>(
      r->get(), [](const RowReader& row) { return std::pair{row.text("table_name"), index_from_row(row)}; });
  co_return driver_support::in_table_order(tables, std::move(rows));
}

// Every type is checked before anything is sent, so one invalid type fails the whole table with no
// statement run.
AsyncVoid PostgresDriver::create_table(std::string_view schema, std::string_view table,
                                       const std::vector<Column>& columns) {
  std::vector<std::string> defs;
  defs.reserve(columns.size());
  for (const auto& c : columns) {
    // The type is written as it stands (it may carry a length or []), so it must only name a type.
    if (!is_valid_type_text(c.data_type))
      co_return fail(AppError::query(fmt::format("Invalid data type for column {}: {}", c.name, c.data_type)));
    defs.push_back(column_definition(c));
  }
  std::string sql = fmt::format("CREATE TABLE {} ({})", qualified_name(schema, table), join(defs, ", "));
  Params args;
  auto r = co_await pooled_query(sql, args);
  if (!r) co_return fail(query_error(r.error()));
  co_return VoidResult{};
}

AsyncVoid PostgresDriver::use_schema(std::string_view schema) {
  auto lease = co_await acquire(pool_);
  if (!lease) co_return fail(AppError::query("Failed to switch schema: " + lease.error().full_text));
  auto& c = pg(*lease);
  // Sent through the simple protocol; results are read until the stream ends or the first error is
  // recorded.
  auto sent = co_await c.start_simple(postgres::use_schema_statement(schema), false);
  std::optional<ClientError> failure;
  if (!sent) failure = sent.error();
  while (!failure) {
    auto r = co_await c.next_result();
    if (!r) {
      failure = r.error();
      break;
    }
    if (!*r) break;
    // Only PGRES_FATAL_ERROR counts as failure here; other result statuses are passed over.
    if (PQresultStatus(r->get()) == PGRES_FATAL_ERROR) failure = client_error_from_result(r->get());
  }
  if (failure) co_return fail(AppError::query("Failed to switch schema: " + failure->full_text));
  co_return VoidResult{};
}

std::optional<std::string> PostgresDriver::use_schema_statement(std::string_view schema) const {
  return postgres::use_schema_statement(schema);
}

// A missing row, a NULL or an empty definition all yield no value rather than an error.
AsyncResult<std::optional<std::string>> PostgresDriver::get_view_definition(std::string_view schema,
                                                                            std::string_view view) {
  Params args{std::string(schema), std::string(view)};
  auto r = co_await pooled_query(kViewDefinitionQuery, args, WireFormat::Text, kText2);
  if (!r) co_return fail(full_query_error(r.error()));
  if (!*r || PQntuples(r->get()) == 0 || PQgetisnull(r->get(), 0, 0)) co_return std::optional<std::string>{};
  std::string def = PQgetvalue(r->get(), 0, 0);
  if (def.empty()) co_return std::optional<std::string>{};
  // Quoted like every other identifier, so that the script reads back as the same view.
  co_return std::optional<std::string>{"CREATE VIEW " + qualified_name(schema, view) + " AS\n" + def};
}

// Only plain and partitioned tables (relkind r or p) are scripted; other relations fail as not
// supported. Columns, constraints and indexes then come from three separate pooled queries, each
// on its own lease.
AsyncResult<std::string> PostgresDriver::get_table_ddl(std::string_view schema, std::string_view table) {
  Params p{std::string(schema), std::string(table)};
  auto kind = co_await pooled_query(kRelkindQuery, p, WireFormat::Text, kText2);
  if (!kind) co_return fail(full_query_error(kind.error()));
  if (!*kind || PQntuples(kind->get()) == 0)
    co_return fail(AppError::query(fmt::format("relation not found: {}.{}", schema, table)));
  std::string k = PQgetvalue(kind->get(), 0, 0);
  if (k != "r" && k != "p")
    co_return fail(AppError::not_supported(fmt::format("get_table_ddl for relkind={} ({}.{})", k, schema, table)));
  auto cols = co_await pooled_query(kDdlColumnsQuery, p, WireFormat::Text, kText2);
  if (!cols) co_return fail(full_query_error(cols.error()));
  if (!*cols || PQntuples(cols->get()) == 0)
    co_return fail(AppError::query(fmt::format("table {}.{} has no readable columns", schema, table)));
  auto cons = co_await pooled_query(kDdlConstraintsQuery, p, WireFormat::Text, kText2);
  if (!cons) co_return fail(full_query_error(cons.error()));
  auto idx = co_await pooled_query(kDdlIndexesQuery, p, WireFormat::Text, kText2);
  if (!idx) co_return fail(full_query_error(idx.error()));
  co_return table_ddl(schema, table, cols->get(), cons->get(), idx->get());
}

DatabaseMetadata PostgresDriver::get_metadata() const { return postgres_metadata(); }

std::string PostgresDriver::quote_identifier(std::string_view identifier) const {
  return postgres::quote_identifier(identifier);
}

// The limit is written as "LIMIT n" and placed by append_limit_clause for this database type.
std::string PostgresDriver::apply_row_limit(std::string_view sql, std::uint64_t limit) const {
  return append_limit_clause(sql, fmt::format("LIMIT {}", limit), database_type());
}

}  // namespace lumvex::postgres
