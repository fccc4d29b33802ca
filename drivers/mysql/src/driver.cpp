#include "driver.hpp"

#include <charconv>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lumvex/core/driver_support/batch_insert.hpp"
#include "lumvex/core/driver_support/catalog_rows.hpp"
#include "lumvex/core/driver_support/pooled.hpp"
#include "lumvex/core/driver_support/sql_build.hpp"
#include "lumvex/core/error_classify.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/row_key.hpp"
#include "lumvex/core/sql_effects.hpp"
#include "lumvex/core/sql_text.hpp"
#include "values.hpp"

namespace lumvex::mysql {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

using SteadyClock = std::chrono::steady_clock;
using ClientResult = std::expected<FetchedResult, ClientError>;

std::string sanitized(const ClientError& e) { return sanitize_sql_error(e, raw_errors_enabled()); }
AppError query_error(const ClientError& e) { return AppError::query(sanitized(e)); }
AppError full_query_error(const ClientError& e) { return AppError::query(e.full_text); }

MysqlConnection& my(async::PooledConnection& lease) { return static_cast<MysqlConnection&>(*lease); }

Task<std::expected<async::PooledConnection, ClientError>> acquire(const std::shared_ptr<async::ConnectionPool>& pool) {
  auto lease = co_await pool->acquire();
  if (!lease) co_return std::unexpected(pool_client_error(lease.error()));
  co_return std::move(*lease);
}

std::uint64_t elapsed_ms(SteadyClock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count());
}

// One statement on one connection, under the row limit.
Task<std::expected<StatementResult, ClientError>> run_statement(MysqlConnection& c, std::string_view sql,
                                                                std::uint32_t limit, LimitMode mode,
                                                                std::size_t byte_limit) {
  auto start = SteadyClock::now();
  auto r = co_await c.run(sql, limit, mode, byte_limit, true);
  if (!r) co_return std::unexpected(std::move(r.error()));
  const auto ms = elapsed_ms(start);
  // Whether rows come back is decided by the result, not the first word: a statement
  // behind a comment or in parentheses keeps its rows.
  if (!r->has_rows) co_return StatementResult{AffectedRows{r->affected_rows, ms}};
  QueryResult q;
  if (!r->cells.empty()) q.columns = mysql_fetched_columns(r->fields);
  q.rows = std::move(r->cells);
  q.total_rows = q.rows.size();
  q.truncated = r->truncated;
  q.notice = std::move(r->notice);
  q.execution_time_ms = ms;
  co_return StatementResult{std::move(q)};
}

// How long stopping a cut-off statement may wait for a connection to send the kill on.
constexpr auto kStopWait = std::chrono::seconds(2);

// Sends KILL QUERY for `id` over another pooled connection; false when none could be
// had in time or the kill failed.
Task<bool> stop_statement(const std::shared_ptr<async::ConnectionPool>& pool, std::uint64_t id) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kStopWait);
  auto got = co_await (acquire(pool) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (got.index() != 0) co_return false;
  auto& lease = std::get<0>(got);
  if (!lease) co_return false;
  auto r = co_await my(*lease).run(fmt::format("KILL QUERY {}", id));
  co_return r.has_value();
}

// After a cut-off read: stops the statement and reads what is still on its way, so the
// connection stays in step. False when it could not be brought back.
Task<bool> settle_after_cut(const std::shared_ptr<async::ConnectionPool>& pool, MysqlConnection& c, std::uint64_t id) {
  if (!c.has_pending()) co_return true;
  if (!co_await stop_statement(pool, id)) co_return false;
  auto f = co_await c.finish_pending();
  co_return f.has_value();
}

std::string fill_params(const MysqlConnection& c, std::string_view sql, const std::vector<std::string>& params) {
  std::string out;
  out.reserve(sql.size() + 32 * params.size());
  std::size_t next = 0;
  for (char ch : sql) {
    if (ch == '?' && next < params.size()) out += c.quote_string(params[next++]);
    else out.push_back(ch);
  }
  return out;
}

using Rows = driver_support::CatalogRows;

std::optional<std::string_view> fetched_cell(const void* result, std::size_t row, std::size_t column) {
  const auto& raw = static_cast<const FetchedResult*>(result)->rows[row];
  if (column >= raw.size() || !raw[column]) return std::nullopt;
  return std::string_view(*raw[column]);
}

// Reads a fetched result's columns by name.
Rows rows_of(const FetchedResult& r) {
  std::vector<std::string_view> names;
  names.reserve(r.fields.size());
  for (const auto& f : r.fields) names.emplace_back(f.name);
  return Rows(&r, r.rows.size(), names, fetched_cell);
}

// A required column that cannot be read fails the whole read: no partial records.
struct MissingColumn {
  std::string name;
};

std::string required(const Rows& rows, std::size_t i, std::string_view name) {
  auto t = rows.opt_text(i, name);
  if (!t) throw MissingColumn{std::string(name)};
  return *t;
}

std::vector<std::string> split_commas(const std::optional<std::string>& text) {
  // An index whose parts have no column name (expressions) has no list: empty.
  std::vector<std::string> out;
  if (!text) return out;
  std::size_t start = 0;
  for (;;) {
    auto at = text->find(',', start);
    out.push_back(text->substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

Column column_from(const Rows& rows, std::size_t i) {
  Column c;
  c.name = required(rows, i, "cname");
  c.data_type = required(rows, i, "ctype");
  c.nullable = required(rows, i, "nullable") == "YES";
  c.default_value = rows.opt_text(i, "cdefault");
  c.is_primary_key = required(rows, i, "ckey") == "PRI";
  return c;
}

ForeignKey foreign_key_from(const Rows& rows, std::size_t i) {
  ForeignKey fk;
  fk.name = required(rows, i, "cname");
  fk.column = required(rows, i, "col");
  fk.referenced_table = required(rows, i, "rtable");
  fk.referenced_column = required(rows, i, "rcol");
  fk.referenced_schema = rows.opt_text(i, "rschema");
  if (auto d = rows.opt_text(i, "on_delete")) fk.on_delete = parse_referential_action(*d);
  if (auto u = rows.opt_text(i, "on_update")) fk.on_update = parse_referential_action(*u);
  return fk;
}

Index index_from(const Rows& rows, std::size_t i, std::string_view name_column) {
  Index ix;
  ix.name = required(rows, i, name_column);
  auto nu = rows.opt_int(i, "NON_UNIQUE");
  if (!nu) throw MissingColumn{"NON_UNIQUE"};
  ix.is_unique = *nu == 0;
  ix.columns = split_commas(rows.opt_text(i, "cols"));
  return ix;
}

template <class T, class F>
Result<std::vector<T>> map_rows(const FetchedResult& r, F&& f) {
  const Rows rows = rows_of(r);
  std::vector<T> out;
  out.reserve(rows.size());
  try {
    for (std::size_t i = 0; i < rows.size(); ++i) out.push_back(f(rows, i));
  } catch (const MissingColumn& m) {
    return fail(AppError::query(fmt::format("unexpected null or missing column \"{}\" in catalogue row", m.name)));
  }
  return out;
}

template <class T, class F>
Result<TableItems<T>> group_by_table(const FetchedResult& r, const std::vector<std::string>& tables, F&& f) {
  auto rows = map_rows<std::pair<std::string, T>>(
      r, [&](const Rows& rows, std::size_t i) { return std::pair{required(rows, i, "tname"), f(rows, i)}; });
  if (!rows) return fail(std::move(rows.error()));
  return driver_support::in_table_order(tables, std::move(*rows));
}

std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

constexpr const char* kSchemasQuery =
    "SELECT CAST(SCHEMA_NAME AS CHAR) AS name FROM information_schema.SCHEMATA ORDER BY name";
constexpr const char* kTablesQuery =
    "SELECT CAST(TABLE_NAME AS CHAR) AS tname, CAST(TABLE_TYPE AS CHAR) AS ttype, TABLE_ROWS, "
    "CAST(COALESCE(DATA_LENGTH + INDEX_LENGTH, 0) AS SIGNED) AS size_bytes FROM information_schema.TABLES "
    "WHERE TABLE_SCHEMA = ? ORDER BY tname";
constexpr const char* kColumnsQuery =
    "SELECT CAST(COLUMN_NAME AS CHAR) AS cname, CAST(COLUMN_TYPE AS CHAR) AS ctype, CAST(IS_NULLABLE AS CHAR) AS "
    "nullable, CAST(COLUMN_DEFAULT AS CHAR) AS cdefault, CAST(COLUMN_KEY AS CHAR) AS ckey FROM "
    "information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION";
constexpr const char* kConstraintsQuery =
    "SELECT CAST(tc.CONSTRAINT_NAME AS CHAR) AS cname, CAST(tc.CONSTRAINT_TYPE AS CHAR) AS ctype, "
    "GROUP_CONCAT(CAST(kcu.COLUMN_NAME AS CHAR) ORDER BY kcu.ORDINAL_POSITION) as cols FROM "
    "information_schema.TABLE_CONSTRAINTS tc JOIN information_schema.KEY_COLUMN_USAGE kcu ON tc.CONSTRAINT_NAME = "
    "kcu.CONSTRAINT_NAME AND tc.TABLE_SCHEMA = kcu.TABLE_SCHEMA AND tc.TABLE_NAME = kcu.TABLE_NAME WHERE "
    "tc.TABLE_SCHEMA = ? AND tc.TABLE_NAME = ? GROUP BY tc.CONSTRAINT_NAME, tc.CONSTRAINT_TYPE";
constexpr const char* kForeignKeysQuery =
    "SELECT CAST(kcu.CONSTRAINT_NAME AS CHAR) AS cname, CAST(kcu.COLUMN_NAME AS CHAR) AS col, "
    "CAST(kcu.REFERENCED_TABLE_NAME AS CHAR) AS rtable, CAST(kcu.REFERENCED_COLUMN_NAME AS CHAR) AS rcol, "
    "CAST(kcu.REFERENCED_TABLE_SCHEMA AS CHAR) AS rschema, CAST(rc.DELETE_RULE AS CHAR) AS on_delete, "
    "CAST(rc.UPDATE_RULE AS CHAR) AS on_update FROM information_schema.KEY_COLUMN_USAGE kcu LEFT JOIN "
    "information_schema.REFERENTIAL_CONSTRAINTS rc ON rc.CONSTRAINT_SCHEMA = kcu.CONSTRAINT_SCHEMA AND "
    "rc.CONSTRAINT_NAME = kcu.CONSTRAINT_NAME AND rc.TABLE_NAME = kcu.TABLE_NAME WHERE kcu.TABLE_SCHEMA = ? AND "
    "kcu.TABLE_NAME = ? AND kcu.REFERENCED_TABLE_NAME IS NOT NULL ORDER BY kcu.ORDINAL_POSITION";
constexpr const char* kIndexesQuery =
    "SELECT INDEX_NAME, NON_UNIQUE, GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX) as cols FROM "
    "information_schema.STATISTICS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? GROUP BY INDEX_NAME, NON_UNIQUE";
// The primary key's columns in key order: a page in that order reads the clustered index.
constexpr const char* kPrimaryKeyQuery =
    "SELECT CAST(COLUMN_NAME AS CHAR) AS cname FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = ? AND "
    "TABLE_NAME = ? AND INDEX_NAME = 'PRIMARY' ORDER BY SEQ_IN_INDEX";
constexpr const char* kBulkColumnsHead =
    "SELECT CAST(TABLE_NAME AS CHAR) AS tname, CAST(COLUMN_NAME AS CHAR) AS cname, CAST(COLUMN_TYPE AS CHAR) AS "
    "ctype, CAST(IS_NULLABLE AS CHAR) AS nullable, CAST(COLUMN_DEFAULT AS CHAR) AS cdefault, CAST(COLUMN_KEY AS "
    "CHAR) AS ckey FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME IN (";
constexpr const char* kBulkColumnsTail = ") ORDER BY TABLE_NAME, ORDINAL_POSITION";
constexpr const char* kBulkIndexesHead =
    "SELECT CAST(TABLE_NAME AS CHAR) AS tname, CAST(INDEX_NAME AS CHAR) AS iname, NON_UNIQUE, "
    "GROUP_CONCAT(CAST(COLUMN_NAME AS CHAR) ORDER BY SEQ_IN_INDEX) as cols FROM information_schema.STATISTICS "
    "WHERE TABLE_SCHEMA = ? AND TABLE_NAME IN (";
constexpr const char* kBulkIndexesTail =
    ") GROUP BY TABLE_NAME, INDEX_NAME, NON_UNIQUE ORDER BY TABLE_NAME, INDEX_NAME";
constexpr const char* kBulkForeignKeysHead =
    "SELECT CAST(kcu.TABLE_NAME AS CHAR) AS tname, CAST(kcu.CONSTRAINT_NAME AS CHAR) AS cname, "
    "CAST(kcu.COLUMN_NAME AS CHAR) AS col, CAST(kcu.REFERENCED_TABLE_NAME AS CHAR) AS rtable, "
    "CAST(kcu.REFERENCED_COLUMN_NAME AS CHAR) AS rcol, CAST(kcu.REFERENCED_TABLE_SCHEMA AS CHAR) AS rschema, "
    "CAST(rc.DELETE_RULE AS CHAR) AS on_delete, CAST(rc.UPDATE_RULE AS CHAR) AS on_update FROM "
    "information_schema.KEY_COLUMN_USAGE kcu LEFT JOIN information_schema.REFERENTIAL_CONSTRAINTS rc ON "
    "rc.CONSTRAINT_SCHEMA = kcu.CONSTRAINT_SCHEMA AND rc.CONSTRAINT_NAME = kcu.CONSTRAINT_NAME AND rc.TABLE_NAME = "
    "kcu.TABLE_NAME WHERE kcu.TABLE_SCHEMA = ? AND kcu.TABLE_NAME IN (";
constexpr const char* kBulkForeignKeysTail =
    ") AND kcu.REFERENCED_TABLE_NAME IS NOT NULL ORDER BY kcu.TABLE_NAME, kcu.CONSTRAINT_NAME, kcu.ORDINAL_POSITION";
constexpr const char* kViewQuery =
    "SELECT CAST(VIEW_DEFINITION AS CHAR) AS view_def FROM information_schema.VIEWS WHERE CAST(TABLE_SCHEMA AS CHAR) "
    "= ? AND CAST(TABLE_NAME AS CHAR) = ?";

std::vector<std::string> bulk_params(std::string_view schema, const std::vector<std::string>& tables) {
  std::vector<std::string> p;
  p.reserve(tables.size() + 1);
  p.emplace_back(schema);
  p.insert(p.end(), tables.begin(), tables.end());
  return p;
}

// What insert_row sends for one value: the text the server reads for a text parameter.
std::optional<std::string> insert_value_text(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: return std::nullopt;
    // "1"/"0": a strict server refuses the words true/false for its integer BOOLEAN.
    case JsonValue::Kind::Bool: return std::string(v.as_bool() ? "1" : "0");
    case JsonValue::Kind::Number: return v.number();
    case JsonValue::Kind::String: return v.as_string();
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object: break;
  }
  return write_json(v);
}

Task<void> kill_query(async::PoolConnection& other, std::int64_t id) {
  std::string sql = fmt::format("KILL QUERY {}", id);
  co_await static_cast<MysqlConnection&>(other).run(sql);
}

driver_support::StatementFailure statement_failure(const ClientError& e) {
  return {query_error(e), is_mysql_connection_lost(e)};
}

class MysqlPinnedConnection final : public driver_support::PooledPinnedConnection {
 public:
  MysqlPinnedConnection(std::shared_ptr<async::ConnectionPool> pool, async::PooledConnection lease, std::uint64_t id,
                        std::size_t result_byte_limit)
      : PooledPinnedConnection(std::move(pool), std::move(lease)), id_(id), result_byte_limit_(result_byte_limit) {}

  std::unique_ptr<CancelHandle> cancel_handle() override {
    return std::make_unique<driver_support::PoolCancelHandle>(pool(), static_cast<std::int64_t>(id_), kill_query);
  }
  bool in_transaction() const override { return my().in_transaction(); }

 private:
  MysqlConnection& my() const { return static_cast<MysqlConnection&>(connection()); }
  Task<driver_support::StatementOutcome> run(std::string_view sql, std::uint32_t limit, LimitMode mode) override {
    auto r = co_await run_statement(my(), sql, limit, mode, result_byte_limit_);
    if (!r) co_return std::unexpected(statement_failure(r.error()));
    // The rest of the rows is not wanted: the session's connection must stay usable.
    if (!co_await settle_after_cut(pool(), my(), id_)) mark_broken();
    co_return std::move(*r);
  }
  void close_when_returned() override { my().mark_broken(); }
  bool connection_broken() const override { return my().is_broken(); }

  std::uint64_t id_;
  std::size_t result_byte_limit_;
};

}  // namespace

std::optional<std::string> MysqlDriver::selected_schema() const {
  std::shared_lock lock(schema_mu_);
  return selected_schema_;
}

AsyncResult<async::PooledConnection> MysqlDriver::acquire_with_selected_schema() {
  auto schema = selected_schema();
  auto lease = co_await acquire(pool_);
  if (!lease) co_return fail(AppError::connection(lease.error().full_text));
  if (!schema) co_return std::move(*lease);
  std::string use = mysql_use_statement(*schema);
  auto r = co_await my(*lease).run(use);
  if (!r) co_return fail(AppError::query(fmt::format("Failed to set schema context: {}", r.error().full_text)));
  co_return std::move(*lease);
}

Task<ClientResult> MysqlDriver::pooled_query(std::string_view sql, const std::vector<std::string>& params) {
  auto lease = co_await acquire(pool_);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  std::string text = fill_params(my(*lease), sql, params);
  co_return co_await my(*lease).run(text);
}

Task<ClientResult> MysqlDriver::pooled_prepared(std::string_view sql, const std::vector<Param>& params, bool convert) {
  auto lease = co_await acquire(pool_);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  co_return co_await my(*lease).run_prepared(sql, params, convert);
}

AsyncResult<StatementResult> MysqlDriver::execute_with_limit(std::string_view sql, std::uint32_t limit, LimitMode mode) {
  driver_support::ResendHooks hooks;
  hooks.acquire = [this] { return acquire_with_selected_schema(); };
  hooks.run = [&](async::PooledConnection& lease) -> Task<driver_support::StatementOutcome> {
    auto r = co_await run_statement(my(lease), sql, limit, mode, result_byte_limit_);
    if (!r) co_return std::unexpected(statement_failure(r.error()));
    // A cut-off read goes back to the pool once drained; only one that cannot be goes.
    if (!co_await settle_after_cut(pool_, my(lease), my(lease).thread_id())) lease.discard();
    co_return std::move(*r);
  };
  hooks.may_resend = [sql] { return sql::reads_only(sql, DatabaseType::Mysql); };
  co_return co_await driver_support::run_with_resend(hooks);
}

AsyncResult<std::unique_ptr<PinnedConnection>> MysqlDriver::pin_connection() {
  auto lease = co_await acquire(pool_);
  if (!lease) co_return fail(AppError::connection(sanitized(lease.error())));
  auto r = co_await my(*lease).run("SELECT CONNECTION_ID()");
  if (!r) co_return fail(AppError::connection(sanitized(r.error())));
  std::uint64_t id = 0;
  bool ok = false;
  if (!r->rows.empty() && !r->rows[0].empty() && r->rows[0][0]) {
    const std::string& t = *r->rows[0][0];
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), id);
    ok = ec == std::errc() && p == t.data() + t.size();
  }
  if (!ok) co_return fail(AppError::connection("SELECT CONNECTION_ID() gave no connection id"));
  std::unique_ptr<PinnedConnection> pinned = std::make_unique<MysqlPinnedConnection>(pool_, std::move(*lease), id, result_byte_limit_);
  co_return pinned;
}

AsyncVoid MysqlDriver::use_schema(std::string_view schema) {
  std::string name(schema);
  auto lease = co_await acquire(pool_);
  if (!lease) co_return fail(AppError::connection(lease.error().full_text));
  std::string use = mysql_use_statement(name);
  auto r = co_await my(*lease).run(use);
  if (!r) co_return fail(AppError::query(fmt::format("Failed to switch schema: {}", r.error().full_text)));
  {
    std::unique_lock lock(schema_mu_);
    selected_schema_ = std::move(name);
  }
  co_return VoidResult{};
}

std::optional<std::string> MysqlDriver::use_schema_statement(std::string_view schema) const {
  return mysql_use_statement(schema);
}

AsyncVoid MysqlDriver::test_connection() {
  auto lease = co_await acquire(pool_);
  if (!lease) co_return fail(AppError::connection(lease.error().full_text));
  auto r = co_await my(*lease).run("SELECT 1");
  if (!r) co_return fail(AppError::connection(r.error().full_text));
  co_return VoidResult{};
}

AsyncVoid MysqlDriver::close() {
  co_await pool_->close(kCloseBound);
  co_return VoidResult{};
}

AsyncVoid MysqlDriver::seed_from_sql(std::string_view) {
  co_return fail(AppError::not_supported(fmt::format("seed_from_sql on {}", debug_name(DatabaseType::Mysql))));
}

std::string MysqlDriver::apply_row_limit(std::string_view sql, std::uint64_t limit) const {
  return append_limit_clause(sql, fmt::format("LIMIT {}", limit), database_type());
}

// ---- catalogue ----

AsyncResult<std::vector<std::string>> MysqlDriver::get_schemas() {
  const std::vector<std::string> none;
  auto r = co_await pooled_query(kSchemasQuery, none);
  if (!r) co_return fail(full_query_error(r.error()));
  co_return map_rows<std::string>(*r, [](const Rows& rows, std::size_t i) { return required(rows, i, "name"); });
}

AsyncResult<std::vector<std::string>> MysqlDriver::get_databases() { co_return co_await get_schemas(); }

AsyncResult<std::vector<Table>> MysqlDriver::get_tables(std::string_view schema) {
  const std::vector<std::string> none;
  // Fresh row estimates on servers that cache them; servers without the setting refuse it.
  co_await pooled_query("SET SESSION information_schema_stats_expiry = 0", none);
  const std::vector<std::string> params{std::string(schema)};
  auto r = co_await pooled_query(kTablesQuery, params);
  if (!r) co_return fail(full_query_error(r.error()));
  co_return map_rows<Table>(*r, [](const Rows& rows, std::size_t i) {
    Table t;
    t.name = required(rows, i, "tname");
    t.table_type = required(rows, i, "ttype") == "VIEW" ? TableType::View : TableType::Table;
    t.row_count_estimate = rows.opt_int(i, "TABLE_ROWS");
    t.size_bytes = rows.opt_int(i, "size_bytes");
    return t;
  });
}

Task<std::expected<std::vector<Column>, ClientError>> MysqlDriver::table_columns(std::string_view schema,
                                                                                  std::string_view table) {
  const std::vector<std::string> params{std::string(schema), std::string(table)};
  auto r = co_await pooled_query(kColumnsQuery, params);
  if (!r) co_return std::unexpected(std::move(r.error()));
  auto cols = map_rows<Column>(*r, column_from);
  if (!cols) {
    ClientError e;
    e.kind = ClientError::Kind::Other;
    e.full_text = cols.error().get_if<errors::Query>()->message;
    co_return std::unexpected(std::move(e));
  }
  co_return std::move(*cols);
}

AsyncResult<std::vector<Column>> MysqlDriver::get_columns(std::string_view schema, std::string_view table) {
  auto r = co_await table_columns(schema, table);
  if (!r) co_return fail(full_query_error(r.error()));
  co_return std::move(*r);
}

AsyncResult<std::vector<Constraint>> MysqlDriver::get_constraints(std::string_view schema, std::string_view table) {
  const std::vector<std::string> params{std::string(schema), std::string(table)};
  auto r = co_await pooled_query(kConstraintsQuery, params);
  if (!r) co_return fail(full_query_error(r.error()));
  co_return map_rows<Constraint>(*r, [](const Rows& rows, std::size_t i) {
    Constraint c;
    c.name = required(rows, i, "cname");
    std::string type = required(rows, i, "ctype");
    c.constraint_type = type == "PRIMARY KEY"   ? ConstraintType::PrimaryKey
                        : type == "UNIQUE"      ? ConstraintType::Unique
                        : type == "FOREIGN KEY" ? ConstraintType::ForeignKey
                                                : ConstraintType::Check;
    c.columns = split_commas(rows.opt_text(i, "cols"));
    return c;
  });
}

AsyncResult<std::vector<ForeignKey>> MysqlDriver::get_foreign_keys(std::string_view schema, std::string_view table) {
  const std::vector<std::string> params{std::string(schema), std::string(table)};
  auto r = co_await pooled_query(kForeignKeysQuery, params);
  if (!r) co_return fail(full_query_error(r.error()));
  co_return map_rows<ForeignKey>(*r, foreign_key_from);
}

AsyncResult<std::vector<Index>> MysqlDriver::get_indexes(std::string_view schema, std::string_view table) {
  const std::vector<std::string> params{std::string(schema), std::string(table)};
  auto r = co_await pooled_query(kIndexesQuery, params);
  if (!r) co_return fail(full_query_error(r.error()));
  co_return map_rows<Index>(*r, [](const Rows& rows, std::size_t i) { return index_from(rows, i, "INDEX_NAME"); });
}

AsyncResult<TableItems<Column>> MysqlDriver::get_all_columns(std::string_view schema,
                                                             const std::vector<std::string>& tables) {
  if (tables.empty()) co_return TableItems<Column>{};
  std::string sql = kBulkColumnsHead + placeholders(tables.size()) + kBulkColumnsTail;
  const auto params = bulk_params(schema, tables);
  auto r = co_await pooled_query(sql, params);
  if (!r) co_return fail(full_query_error(r.error()));
  co_return group_by_table<Column>(*r, tables, column_from);
}

AsyncResult<TableItems<Index>> MysqlDriver::get_all_indexes(std::string_view schema,
                                                            const std::vector<std::string>& tables) {
  if (tables.empty()) co_return TableItems<Index>{};
  std::string sql = kBulkIndexesHead + placeholders(tables.size()) + kBulkIndexesTail;
  const auto params = bulk_params(schema, tables);
  auto r = co_await pooled_query(sql, params);
  if (!r) co_return fail(full_query_error(r.error()));
  co_return group_by_table<Index>(*r, tables, [](const Rows& rows, std::size_t i) { return index_from(rows, i, "iname"); });
}

AsyncResult<TableItems<ForeignKey>> MysqlDriver::get_all_foreign_keys(std::string_view schema,
                                                                     const std::vector<std::string>& tables) {
  if (tables.empty()) co_return TableItems<ForeignKey>{};
  std::string sql = kBulkForeignKeysHead + placeholders(tables.size()) + kBulkForeignKeysTail;
  const auto params = bulk_params(schema, tables);
  auto r = co_await pooled_query(sql, params);
  if (!r) co_return fail(full_query_error(r.error()));
  co_return group_by_table<ForeignKey>(*r, tables, foreign_key_from);
}

AsyncResult<std::string> MysqlDriver::get_table_ddl(std::string_view schema, std::string_view table) {
  std::string sql = "SHOW CREATE TABLE " + mysql_table_ref(schema, table);
  const std::vector<std::string> none;
  auto r = co_await pooled_query(sql, none);
  if (!r) co_return fail(full_query_error(r.error()));
  if (r->rows.empty()) co_return fail(AppError::query("SHOW CREATE TABLE returned no row"));
  const Rows rows = rows_of(*r);
  if (auto t = rows.opt_text(0, "Create Table")) co_return std::move(*t);
  // A view answers with "Create View" in the second column.
  if (r->rows[0].size() > 1 && r->rows[0][1]) co_return *r->rows[0][1];
  co_return fail(AppError::query("Failed to read SHOW CREATE TABLE output: no text in the second column"));
}

AsyncResult<std::optional<std::string>> MysqlDriver::get_view_definition(std::string_view schema,
                                                                         std::string_view view) {
  const std::vector<std::string> params{std::string(schema), std::string(view)};
  auto r = co_await pooled_query(kViewQuery, params);
  if (!r) co_return fail(full_query_error(r.error()));
  const Rows rows = rows_of(*r);
  if (rows.size() == 0) co_return std::optional<std::string>{};
  auto def = rows.opt_text(0, "view_def");
  if (!def || def->empty()) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(fmt::format("CREATE VIEW `{}`.`{}` AS\n{}", schema, view, *def));
}

// ---- table data ----

Task<FilterKinds> MysqlDriver::load_filter_kinds(std::string_view schema, std::string_view table,
                                                 const std::vector<Filter>& filters) {
  FilterKinds kinds;
  if (filters.empty()) co_return kinds;
  auto cols = co_await table_columns(schema, table);
  if (!cols) co_return kinds;  // string values are then written as quoted text
  for (const auto& c : *cols) kinds.emplace(c.name, mysql_literal_kind(c.data_type));
  co_return kinds;
}

Task<std::expected<std::int64_t, ClientError>> MysqlDriver::count_matching(const std::string& table_ref,
                                                                           const std::string& where) {
  std::string sql = fmt::format("SELECT COUNT(*) as cnt FROM {} {}", table_ref, where);
  auto r = co_await pooled_prepared(sql, {});
  if (!r) co_return std::unexpected(std::move(r.error()));
  const Rows rows = rows_of(*r);
  std::optional<std::int64_t> n = rows.size() ? rows.opt_int(0, "cnt") : std::nullopt;
  if (!n) {
    ClientError e;
    e.kind = ClientError::Kind::Other;
    e.full_text = "the row count gave no value";
    co_return std::unexpected(std::move(e));
  }
  co_return *n;
}

AsyncResult<QueryResult> MysqlDriver::select_rows(std::string_view schema, std::string_view table,
                                                  const TablePageQuery& page) {
  auto start = SteadyClock::now();
  std::string ref = mysql_table_ref(schema, table);
  auto kinds = co_await load_filter_kinds(schema, table, page.filters);
  std::string where = mysql_where_clause(page.filters, kinds);
  // With no sort asked for, the key keeps each row in its place; MySQL gives no row
  // identity, so a table without a key pages in the server's order.
  std::vector<std::string> keys;
  if (page.sort.empty()) {
    const std::vector<std::string> names{std::string(schema), std::string(table)};
    auto k = co_await pooled_query(kPrimaryKeyQuery, names);
    if (!k) co_return fail(query_error(k.error()));
    const Rows rows = rows_of(*k);
    for (std::size_t i = 0; i < rows.size(); ++i) keys.push_back(rows.text(i, "cname"));
  }
  std::string order = driver_support::page_order_clause(page.sort, keys, &mysql_quote_identifier);
  auto total = co_await count_matching(ref, where);
  if (!total) co_return fail(query_error(total.error()));
  std::string sql = fmt::format("SELECT * FROM {} {} {} LIMIT {} OFFSET {}", ref, where, order, page.page_size,
                                mysql_page_offset(page.page, page.page_size));
  const std::vector<Param> none;
  auto r = co_await pooled_prepared(sql, none, true);
  if (!r) co_return fail(query_error(r.error()));
  QueryResult q;
  q.execution_time_ms = elapsed_ms(start);
  if (!r->cells.empty()) {
    q.columns = mysql_fetched_columns(r->fields);
  } else {
    auto cols = co_await table_columns(schema, table);
    if (!cols) co_return fail(full_query_error(cols.error()));
    q.columns = std::move(*cols);
  }
  q.rows = std::move(r->cells);
  q.total_rows = static_cast<std::uint64_t>(*total);
  q.truncated = false;
  co_return q;
}

AsyncResult<std::uint64_t> MysqlDriver::count_rows(std::string_view schema, std::string_view table,
                                                   const std::vector<Filter>& filters) {
  std::string ref = mysql_table_ref(schema, table);
  auto kinds = co_await load_filter_kinds(schema, table, filters);
  std::string where = mysql_where_clause(filters, kinds);
  auto total = co_await count_matching(ref, where);
  if (!total) co_return fail(query_error(total.error()));
  co_return static_cast<std::uint64_t>(*total);
}

namespace {

// Rows of one multi-row INSERT, and about the most text it sends.
constexpr std::size_t kMaxStatementRows = 1000;
constexpr std::size_t kMaxStatementBytes = std::size_t{4} << 20;

// Whether a multi-row INSERT into the table goes in whole or not at all and takes each row as
// a one-row INSERT would, and the server's packet limit, which bounds a statement. It must
// be a transactional table (a failed statement on MyISAM keeps the rows before the failure)
// under a strict SQL mode (else a multi-row INSERT turns a NULL for a NOT NULL column into
// the type's default where a one-row INSERT fails), without triggers (one may write where a
// failed statement is not undone, and would write again when its rows are tried again).
constexpr const char* kBatchInsertQuery =
    "SELECT @@max_allowed_packet AS packet, (FIND_IN_SET('STRICT_TRANS_TABLES', @@sql_mode) > 0 OR "
    "FIND_IN_SET('STRICT_ALL_TABLES', @@sql_mode) > 0) AND EXISTS (SELECT 1 FROM information_schema.TABLES t JOIN "
    "information_schema.ENGINES e ON e.ENGINE = t.ENGINE WHERE CAST(t.TABLE_SCHEMA AS CHAR) = ? AND "
    "CAST(t.TABLE_NAME AS CHAR) = ? AND e.TRANSACTIONS = 'YES') AND NOT EXISTS (SELECT 1 FROM "
    "information_schema.TRIGGERS g WHERE CAST(g.EVENT_OBJECT_SCHEMA AS CHAR) = ? AND "
    "CAST(g.EVENT_OBJECT_TABLE AS CHAR) = ?) AS batched";

std::string column_list(const RowValues& row) {
  std::vector<std::string> cols;
  cols.reserve(row.size());
  for (const auto& m : row) cols.push_back(mysql_quote_identifier(m.name));
  return driver_support::join(cols, ", ");
}

// `n` rows from `rows` on as one INSERT. Values travel as text the server reads like a text
// parameter, escaped by the client library for this connection's character set and SQL mode.
std::string insert_statement(const MysqlConnection& c, std::string_view schema, std::string_view table,
                             const RowValues* rows, std::size_t n) {
  std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ", mysql_table_ref(schema, table), column_list(rows[0]));
  for (std::size_t i = 0; i < n; ++i) {
    sql += i == 0 ? "(" : ", (";
    for (std::size_t k = 0; k < rows[i].size(); ++k) {
      if (k) sql += ", ";
      auto text = insert_value_text(rows[i][k].value);
      sql += text ? c.quote_string(*text) : std::string("NULL");
    }
    sql += ')';
  }
  return sql;
}

// How many rows from `from` one statement takes: the row cap, and at most `room` bytes of
// values, each counted as long as escaping could make it.
std::size_t statement_rows(const std::vector<RowValues>& rows, std::size_t from, std::size_t room) {
  std::size_t n = 0, bytes = 0;
  while (from + n < rows.size() && n < kMaxStatementRows) {
    std::size_t row_bytes = 4;
    for (const auto& m : rows[from + n]) row_bytes += 2 * json_text_size(m.value) + 4;
    if (n > 0 && bytes + row_bytes > room) break;
    bytes += row_bytes;
    ++n;
  }
  return n;
}

}  // namespace

AsyncVoid MysqlDriver::insert_row(std::string_view schema, std::string_view table, const RowValues& row) {
  auto lease = co_await acquire(pool_);
  if (!lease) co_return fail(query_error(lease.error()));
  auto& c = my(*lease);
  const std::string sql = insert_statement(c, schema, table, &row, 1);
  auto r = co_await c.run(sql);
  if (!r) co_return fail(query_error(r.error()));
  co_return VoidResult{};
}

AsyncResult<InsertOutcomes> MysqlDriver::insert_rows(std::string_view schema, std::string_view table,
                                                     const std::vector<RowValues>& rows) {
  if (rows.size() < 2 || !driver_support::same_columns(rows))
    co_return co_await DatabaseDriver::insert_rows(schema, table, rows);
  const std::vector<std::string> names{std::string(schema), std::string(table), std::string(schema),
                                       std::string(table)};
  // The statement's own words and a margin take part of the packet.
  const std::size_t head = 256 + mysql_table_ref(schema, table).size() + column_list(rows.front()).size();
  // Every statement runs on the connection the check was made on: a session's SQL mode is
  // its own.
  struct Held {
    std::optional<async::PooledConnection> lease;
    bool batched = false;
    std::size_t room = 0;  // bytes of values one statement may carry
  } held;
  auto hold = [&]() -> Task<std::expected<void, ClientError>> {
    if (held.lease && !my(*held.lease).is_broken()) co_return std::expected<void, ClientError>{};
    held.lease.reset();
    held.batched = false;
    auto lease = co_await acquire(pool_);
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    held.lease.emplace(std::move(*lease));
    auto& c = my(*held.lease);
    const std::string probe = fill_params(c, kBatchInsertQuery, names);
    auto r = co_await c.run(probe);
    if (!r) co_return std::expected<void, ClientError>{};
    const Rows found = rows_of(*r);
    if (found.size() != 1) co_return std::expected<void, ClientError>{};
    const auto packet = found.opt_int(0, "packet");
    held.batched = packet && found.opt_int(0, "batched") == 1;
    const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(packet.value_or(0), 0));
    held.room = limit > head ? std::min(kMaxStatementBytes, limit - head) : 0;
    co_return std::expected<void, ClientError>{};
  };
  if (auto first = co_await hold(); !first || !held.batched) {
    held.lease.reset();
    co_return co_await DatabaseDriver::insert_rows(schema, table, rows);
  }

  driver_support::BatchInsertSteps steps;
  steps.first_range = [&](std::size_t from) { return statement_rows(rows, from, held.room); };
  steps.insert_one = [&](std::size_t i) -> AsyncVoid {
    if (auto ready = co_await hold(); !ready) co_return fail(query_error(ready.error()));
    auto& c = my(*held.lease);
    const std::string sql = insert_statement(c, schema, table, &rows[i], 1);
    auto r = co_await c.run(sql);
    if (!r) co_return fail(query_error(r.error()));
    co_return VoidResult{};
  };
  steps.insert_range = [&](std::size_t from, std::size_t n) -> Task<driver_support::RangeOutcome> {
    auto ready = co_await hold();
    if (!ready) {
      driver_support::RangeFailure none{query_error(ready.error()), false};
      co_return std::unexpected(std::move(none));
    }
    // A fresh connection that may not batch: the rows go in one at a time.
    if (!held.batched) {
      driver_support::RangeFailure apart{AppError::query("rows go in one at a time")};
      co_return std::unexpected(std::move(apart));
    }
    auto& c = my(*held.lease);
    const std::string sql = insert_statement(c, schema, table, &rows[from], n);
    auto r = co_await c.run(sql);
    if (r) co_return driver_support::RangeOutcome{};
    // Whether the statement committed is unknown: trying again could insert its rows twice.
    driver_support::RangeFailure failure{query_error(r.error()), !is_mysql_connection_lost(r.error())};
    co_return std::unexpected(std::move(failure));
  };
  co_return co_await driver_support::insert_in_halves(rows.size(), steps);
}

Task<Result<const PrimaryKeyValue::Composite*>> MysqlDriver::checked_key(std::string_view schema,
                                                                         std::string_view table,
                                                                         const PrimaryKeyValue& key) {
  co_return co_await checked_row_key(*this, schema, table, key);
}

// One edit by key in its own transaction, undone when it touched more than one row. A
// connection left inside the transaction by a failure is not reused by the pool.
AsyncResult<std::uint64_t> MysqlDriver::single_row_edit(const std::string& sql, const std::vector<Param>& params) {
  auto lease = co_await acquire(pool_);
  if (!lease) co_return fail(query_error(lease.error()));
  auto& c = my(*lease);
  auto begun = co_await c.run("START TRANSACTION");
  if (!begun) co_return fail(query_error(begun.error()));
  auto r = co_await c.run_prepared(sql, params);
  if (!r) {
    co_await c.run("ROLLBACK");
    co_return fail(query_error(r.error()));
  }
  const std::uint64_t n = r->affected_rows;
  auto ended = co_await c.run(n > 1 ? "ROLLBACK" : "COMMIT");
  if (!ended) co_return fail(query_error(ended.error()));
  if (n > 1) co_return fail(row_edit_matched_many(n));
  co_return n;
}

AsyncResult<std::uint64_t> MysqlDriver::update_row(std::string_view schema, std::string_view table,
                                                   const PrimaryKeyValue& key, const RowValues& changes) {
  auto k = co_await checked_key(schema, table, key);
  if (!k) co_return fail(std::move(k.error()));
  std::string ref = mysql_table_ref(schema, table);
  std::string set = mysql_render_set_entries(changes);
  std::vector<Param> params;
  std::string sql = fmt::format("UPDATE {} SET {} WHERE {}", ref, set, mysql_bound_key_condition(**k, params));
  co_return co_await single_row_edit(sql, params);
}

AsyncResult<std::uint64_t> MysqlDriver::delete_row(std::string_view schema, std::string_view table,
                                                   const PrimaryKeyValue& key) {
  auto k = co_await checked_key(schema, table, key);
  if (!k) co_return fail(std::move(k.error()));
  std::string ref = mysql_table_ref(schema, table);
  std::vector<Param> params;
  std::string sql = fmt::format("DELETE FROM {} WHERE {}", ref, mysql_bound_key_condition(**k, params));
  co_return co_await single_row_edit(sql, params);
}

AsyncVoid MysqlDriver::create_table(std::string_view schema, std::string_view table, const std::vector<Column>& columns) {
  std::string defs;
  for (const auto& c : columns) {
    // The type text is written into the statement as it is, so only a type name may pass.
    if (!mysql_valid_type_text(c.data_type)) co_return fail(AppError::query(fmt::format("Invalid column type: {}", c.data_type)));
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) defs += ", ";
    defs += mysql_render_column_definition(columns[i]);
  }
  std::string sql = fmt::format("CREATE TABLE {} ({})", mysql_table_ref(schema, table), defs);
  const std::vector<std::string> none;
  auto r = co_await pooled_query(sql, none);
  if (!r) co_return fail(query_error(r.error()));
  co_return VoidResult{};
}

}  // namespace lumvex::mysql
