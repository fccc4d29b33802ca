/*
 * Implements the SQL Server driver over a pool of TDS sessions. Most operations lease a session
 * through checkout, which turns pool failures into AppErrors and, under access-token auth, reports
 * an expired token. Catalogue listings stream through read_listing and fail as a whole once they
 * pass the row or byte caps; catalog_query and the DDL path read complete batches under the same
 * caps. User statements go through mssql_run_statement and are resent only when judged read-only.
 * Paging, counting and row edits build their SQL with separate helpers and run it on one leased
 * session.
 */
#include "driver.hpp"

#include <fmt/format.h>

#include "lumvex/core/driver_support/batch_insert.hpp"
#include "lumvex/core/error_classify.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/core/sql_effects.hpp"
#include "catalog.hpp"
#include "ddl.hpp"
#include "operations.hpp"
#include "row_limit.hpp"
#include "statement.hpp"
#include "types.hpp"

namespace lumvex::mssql {

namespace {
constexpr std::string_view kDriverTarget = "lumvexdb_driver_mssql::driver";

bool is_login_failure(const async::PoolError& e) {
  // Only a server error with code 18456 carried as the pool error's TdsError detail counts. A
  // detail of any other type fails the any_cast and reads as no login failure.
  if (const auto* t = std::any_cast<TdsError>(&e.detail)) return t->kind == TdsError::Kind::Server && t->code == 18456;
  return false;
}

// The pool's connections are made by pool_connector as TdsSession objects; this downcast requires
// that origin.
TdsSession& session_of(async::PooledConnection& lease) { return static_cast<TdsSession&>(*lease); }

std::uint64_t since_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// The client's text; a server error keeps its number in front.
AppError raw_query_error(const TdsError& e) { return AppError::query(e.full_text); }

// Looks only at the first row of the first set for a column named cnt and accepts int64 or int32
// there. Anything else, including an empty result, gives nullopt, which callers turn into 0.
std::optional<std::int64_t> first_count(const TdsBatchResult& r) {
  if (r.sets.empty() || r.sets[0].rows.empty()) return std::nullopt;
  const auto& set = r.sets[0];
  for (std::size_t i = 0; i < set.columns.size() && i < set.rows[0].size(); ++i) {
    if (set.columns[i].name != "cnt") continue;
    if (auto v = std::get_if<std::int64_t>(&set.rows[0][i])) return *v;
    if (auto v = std::get_if<std::int32_t>(&set.rows[0][i])) return *v;
  }
  return std::nullopt;
}

const std::vector<std::optional<std::string>> kNoParams;

// Catalogue listings are read whole or not at all: a cut list would look complete.
constexpr std::size_t kCatalogRows = 100000;

// byte_limit >> 20 gives whole MiB, rounded down; 5,242,880 bytes shows as 5.
AppError listing_too_large(std::size_t byte_limit) {
  return AppError::query(fmt::format("catalogue listing has more than {} rows or {} MiB", kCatalogRows,
                                     byte_limit >> 20));
}

// Bounds of a request whose rows are kept whole (a count, the table DDL's answers).
TdsReadLimits whole_limits(std::size_t byte_limit) {
  // Caps the rows at kCatalogRows, and both the total bytes and any single value at byte_limit.
  TdsReadLimits l;
  l.max_rows = kCatalogRows;
  l.max_bytes = byte_limit;
  l.max_value_bytes = byte_limit;
  return l;
}

// Reaches the pinned connection's session only while it lives; a cancel that comes after it
// has gone does nothing.
class AttentionHandle final : public CancelHandle {
 public:
  explicit AttentionHandle(TdsAttention a) : attention_(std::move(a)) {}
  Task<void> cancel() override { co_await attention_.send(); }

 private:
  TdsAttention attention_;
};

class MssqlPinnedConnection final : public driver_support::PooledPinnedConnection {
 public:
  MssqlPinnedConnection(std::shared_ptr<async::ConnectionPool> pool, async::PooledConnection lease,
                        std::size_t byte_limit)
      : PooledPinnedConnection(std::move(pool), std::move(lease)), byte_limit_(byte_limit) {}

  // Each call builds a new handle over the session's attention channel.
  std::unique_ptr<CancelHandle> cancel_handle() override {
    return std::make_unique<AttentionHandle>(session().attention_handle());
  }
  bool in_transaction() const override { return session().in_transaction(); }

 private:
  TdsSession& session() const { return static_cast<TdsSession&>(connection()); }
  // Ignores the LimitMode and runs the statement with the driver's byte limit.
  Task<driver_support::StatementOutcome> run(std::string_view sql, std::uint32_t limit, LimitMode) override {
    co_return co_await mssql_run_statement(session(), sql, limit, byte_limit_);
  }
  void close_when_returned() override { session().discard(); }
  bool connection_broken() const override { return session().broken(); }

  std::size_t byte_limit_;
};
}  // namespace

// Sets the shared flag on a login failure but never clears it; checkout clears it after a
// successful acquire. Every pool error is logged at warn level.
void LoginFailureSink::operator()(const async::PoolError& e) const {
  if (is_login_failure(e) && flag) flag->store(true);
  log::emit(log::Level::Warn, kDriverTarget, "MSSQL pool connection error", {{"error", e.message}});
}

std::string LoginFailureSink::debug_text() const {
  return fmt::format("LoginFailureSink {{ flag: {} }}", flag && flag->load());
}

MssqlDriver::MssqlDriver(std::shared_ptr<async::ConnectionPool> pool, std::shared_ptr<std::atomic<bool>> login_failed,
                         bool access_token, std::size_t result_byte_limit)
    : pool_(std::move(pool)),
      login_failed_(std::move(login_failed)),
      access_token_(access_token),
      result_byte_limit_(result_byte_limit) {}

MssqlDriver::~MssqlDriver() = default;

// A successful acquire clears login_failed_, so a flag set by an earlier failed connect does not
// outlive a working connection.
AsyncResult<async::PooledConnection> MssqlDriver::checkout() {
  auto lease = co_await pool_->acquire();
  if (lease) {
    login_failed_->store(false);
    co_return std::move(*lease);
  }
  const auto& e = lease.error();
  // Under access-token auth, a login failure or a time-out after a flagged login failure reads as
  // an expired token. For example, a pool connect fails its login, so the sink sets the flag; the
  // acquire then times out, and the expired-token error is returned. exchange(false) consumes the
  // flag, so only one time-out reports it.
  if (access_token_) {
    bool expired = is_login_failure(e);
    if (!expired && e.kind == async::PoolError::Kind::TimedOut) expired = login_failed_->exchange(false);
    if (expired) co_return fail(AppError::connection(kAccessTokenExpiredText));
  }
  co_return fail(AppError::connection(e.message));
}

AsyncVoid MssqlDriver::test_connection() {
  auto lease = co_await checkout();
  if (!lease) co_return fail(std::move(lease.error()));
  // A statement, not just a check-out: a fresh connection is handed out untested.
  auto r = co_await session_of(*lease).execute_sql("SELECT 1", kNoParams, whole_limits(kResultByteLimit));
  // A transport error and a server error from the probe statement both become connection errors.
  if (!r) co_return fail(AppError::connection(r.error().full_text));
  if (r->error) co_return fail(AppError::connection(tds_errors::server(*r->error).full_text));
  co_return VoidResult{};
}

AsyncVoid MssqlDriver::close() {
  // Gives the pool up to 2000 ms to close its connections.
  co_await pool_->close(std::chrono::milliseconds(2000));
  co_return VoidResult{};
}


// ---- statements ----

AsyncResult<StatementResult> MssqlDriver::execute_with_limit(std::string_view sql, std::uint32_t limit, LimitMode) {
  // An owned copy that the hooks capture by reference for the whole call, across any resend.
  std::string text(sql);
  driver_support::ResendHooks hooks;
  hooks.acquire = [this]() { return checkout(); };
  hooks.run = [this, &text, limit](async::PooledConnection& c) -> Task<driver_support::StatementOutcome> {
    co_return co_await mssql_run_statement(session_of(c), text, limit, result_byte_limit_);
  };
  // Only statements that sql::reads_only judges read-only may be resent.
  hooks.may_resend = [&text]() { return sql::reads_only(text, DatabaseType::Mssql); };
  co_return co_await driver_support::run_with_resend(hooks);
}

AsyncResult<std::unique_ptr<PinnedConnection>> MssqlDriver::pin_connection() {
  // A pooled connection: its check-out is bounded by the pool's time-out, and it comes reset.
  auto lease = co_await checkout();
  if (!lease) co_return fail(std::move(lease.error()));
  std::unique_ptr<PinnedConnection> p =
      std::make_unique<MssqlPinnedConnection>(pool_, std::move(*lease), result_byte_limit_);
  co_return p;
}

// ---- catalogue ----

namespace {

// A failed listing: the client's or the server's error, or none when it was too large.
struct ListingFailure {
  // Empty when the listing passed a cap; otherwise it holds the transport or server error.
  std::optional<TdsError> error;
};

// The first result set of a listing, each row decoded as it arrives; past the listing caps
// the statement is stopped and the listing fails.
template <class T, class Decode>
Task<std::expected<std::vector<T>, ListingFailure>> read_listing(TdsSession& s, std::string_view sql,
                                                                 const std::vector<std::optional<std::string>>& params,
                                                                 Decode decode, std::size_t byte_limit) {
  // Only rows of the first result set (set_no 1) are counted and decoded; later sets are passed
  // over. A row that fails to decode is dropped without failing the listing.
  std::vector<T> out;
  std::size_t set_no = 0, rows = 0, bytes = 0;
  bool over = false;
  TdsRowSink sink;
  sink.on_columns = [&](const std::vector<tds::ColumnDesc>&) { ++set_no; };
  sink.on_row = [&](const std::vector<tds::ColumnDesc>& cols, tds::Row& row) {
    if (set_no != 1) return true;
    bytes += row.wire_bytes;
    // The row that crosses a cap is not kept. For example, the 100,001st row sets over, and
    // returning false stops the statement. A clipped row also ends the listing, because a cut
    // value would be wrong.
    if (++rows > kCatalogRows || bytes > byte_limit || row.clipped) {
      over = true;
      return false;
    }
    if (auto v = decode(cols, row.values)) out.push_back(std::move(*v));
    return true;
  };
  // Failures are checked in order: transport error first, then the caps, then a server error
  // inside the batch.
  auto r = co_await s.execute_sql(sql, params, whole_limits(byte_limit), &sink);
  if (!r) co_return std::unexpected(ListingFailure{r.error()});
  if (over) co_return std::unexpected(ListingFailure{});
  if (r->error) co_return std::unexpected(ListingFailure{tds_errors::server(*r->error)});
  co_return out;
}

}  // namespace

// Reads the whole batch. A batch marked limited by the read limits becomes the too-large error
// rather than a partial answer.
AsyncResult<TdsBatchResult> MssqlDriver::catalog_query(std::string_view sql,
                                                       std::vector<std::optional<std::string>> params) {
  auto lease = co_await checkout();
  if (!lease) co_return fail(std::move(lease.error()));
  auto r = co_await session_of(*lease).execute_sql(sql, params, whole_limits(result_byte_limit_));
  if (!r) co_return fail(raw_query_error(r.error()));
  if (r->limited) co_return fail(listing_too_large(result_byte_limit_));
  if (r->error) co_return fail(raw_query_error(tds_errors::server(*r->error)));
  co_return std::move(*r);
}

template <class T, class Decode>
AsyncResult<std::vector<T>> MssqlDriver::catalog_list(std::string_view sql,
                                                      std::vector<std::optional<std::string>> params, Decode decode) {
  auto lease = co_await checkout();
  if (!lease) co_return fail(std::move(lease.error()));
  auto r = co_await read_listing<T>(session_of(*lease), sql, params, decode, result_byte_limit_);
  if (!r) {
    // A ListingFailure with no error means a cap was hit.
    if (!r.error().error) co_return fail(listing_too_large(result_byte_limit_));
    co_return fail(raw_query_error(*r.error().error));
  }
  co_return std::move(*r);
}

AsyncResult<std::vector<std::string>> MssqlDriver::get_schemas() {
  std::vector<std::optional<std::string>> params{};
  co_return co_await catalog_list<std::string>(catalog_sql::kSchemas, std::move(params), &mssql_decode_schema_row);
}

AsyncResult<std::vector<Table>> MssqlDriver::get_tables(std::string_view schema) {
  std::vector<std::optional<std::string>> params{std::string(schema)};
  co_return co_await catalog_list<Table>(catalog_sql::kTables, std::move(params), &mssql_decode_table_row);
}

AsyncResult<std::vector<Column>> MssqlDriver::get_columns(std::string_view schema, std::string_view table) {
  std::vector<std::optional<std::string>> params{std::string(schema), std::string(table)};
  co_return co_await catalog_list<Column>(catalog_sql::kColumns, std::move(params), &mssql_decode_column_row);
}

AsyncResult<std::vector<Constraint>> MssqlDriver::get_constraints(std::string_view schema, std::string_view table) {
  std::vector<std::optional<std::string>> params{std::string(schema), std::string(table)};
  co_return co_await catalog_list<Constraint>(catalog_sql::kConstraints, std::move(params), &mssql_decode_constraint_row);
}

AsyncResult<std::vector<ForeignKey>> MssqlDriver::get_foreign_keys(std::string_view schema, std::string_view table) {
  std::vector<std::optional<std::string>> params{std::string(schema), std::string(table)};
  co_return co_await catalog_list<ForeignKey>(catalog_sql::kForeignKeys, std::move(params), &mssql_decode_foreign_key_row);
}

AsyncResult<std::vector<Index>> MssqlDriver::get_indexes(std::string_view schema, std::string_view table) {
  std::vector<std::optional<std::string>> params{std::string(schema), std::string(table)};
  co_return co_await catalog_list<Index>(catalog_sql::kIndexes, std::move(params), &mssql_decode_index_row);
}

AsyncResult<std::vector<std::string>> MssqlDriver::get_databases() {
  auto lease = co_await checkout();
  if (!lease) co_return fail(std::move(lease.error()));
  auto r = co_await read_listing<std::string>(session_of(*lease), catalog_sql::kDatabases, kNoParams,
                                              &mssql_decode_database_row, result_byte_limit_);
  if (!r) {
    if (!r.error().error) co_return fail(listing_too_large(result_byte_limit_));
    // Unlike catalog_list, this path passes the error text through sanitize_tds_error with the
    // raw-errors setting.
    co_return fail(AppError::query(sanitize_tds_error(*r.error().error, raw_errors_enabled())));
  }
  co_return std::move(*r);
}

AsyncResult<std::optional<std::string>> MssqlDriver::get_view_definition(std::string_view schema,
                                                                        std::string_view view) {
  std::vector<std::optional<std::string>> params{std::string(schema), std::string(view)};
  auto r = co_await catalog_query(catalog_sql::kViewDefinition, std::move(params));
  if (!r) co_return fail(std::move(r.error()));
  // The first set with a row decides the answer: the first cell as text, or nullopt when the row
  // is empty or the cell is not a string, such as a NULL.
  for (const auto& set : r->sets) {
    if (set.rows.empty()) continue;
    const auto& row = set.rows[0];
    if (row.empty()) co_return std::optional<std::string>{};
    if (auto s = std::get_if<std::string>(&row[0])) co_return std::optional<std::string>(*s);
    co_return std::optional<std::string>{};
  }
  co_return std::optional<std::string>{};
}

// All six queries run in order on one leased session, and any failure ends the call. The first
// query only gates: no row means the table does not exist. The other five fill answers one index
// lower. A query with no result set leaves its slot default-built, which the builder reads as no
// rows.
AsyncResult<std::string> MssqlDriver::get_table_ddl(std::string_view schema, std::string_view table) {
  auto lease = co_await checkout();
  if (!lease) co_return fail(std::move(lease.error()));
  auto& s = session_of(*lease);
  std::vector<std::optional<std::string>> params{std::string(schema), std::string(table)};
  std::array<TdsResultSet, 5> answers;
  for (std::size_t i = 0; i < ddl_sql::kQueries.size(); ++i) {
    auto r = co_await s.execute_sql(ddl_sql::kQueries[i], params, whole_limits(result_byte_limit_));
    if (!r) co_return fail(raw_query_error(r.error()));
    if (r->limited) co_return fail(listing_too_large(result_byte_limit_));
    if (r->error) co_return fail(raw_query_error(tds_errors::server(*r->error)));
    if (i == 0) {
      if (r->sets.empty() || r->sets[0].rows.empty())
        co_return fail(AppError::query(fmt::format("table not found: [{}].[{}]", schema, table)));
      continue;
    }
    if (!r->sets.empty()) answers[i - 1] = std::move(r->sets[0]);
  }
  co_return mssql_build_table_ddl(schema, table, answers);
}

// ---- paging and counting ----

AsyncResult<std::vector<Column>> MssqlDriver::columns_on(TdsSession& s, std::string_view schema,
                                                         std::string_view table) {
  // Runs on the caller's session instead of checking out another, so paging needs only one
  // connection.
  std::vector<std::optional<std::string>> params{std::string(schema), std::string(table)};
  auto r = co_await read_listing<Column>(s, catalog_sql::kColumns, params, &mssql_decode_column_row,
                                         result_byte_limit_);
  if (!r) {
    if (!r.error().error) co_return fail(listing_too_large(result_byte_limit_));
    co_return fail(raw_query_error(*r.error().error));
  }
  co_return std::move(*r);
}

namespace {
AppError statement_error(const std::expected<TdsBatchResult, TdsError>& r) {
  // A transport error goes through as it is; otherwise the batch's server error is read. Callers
  // therefore use this only after failed() is true.
  return AppError::query(sanitize_tds_error(r ? tds_errors::server(*r->error) : r.error(), raw_errors_enabled()));
}
bool failed(const std::expected<TdsBatchResult, TdsError>& r) { return !r || r->error; }
}  // namespace

AsyncResult<QueryResult> MssqlDriver::select_rows(std::string_view schema, std::string_view table,
                                                  const TablePageQuery& page) {
  auto start = std::chrono::steady_clock::now();
  auto lease = co_await checkout();
  if (!lease) co_return fail(std::move(lease.error()));
  auto& s = session_of(*lease);
  // Column types decide how filter values are written; everything runs on this one
  // connection, so concurrent pages never wait on each other for a second one.
  MssqlValueCategories categories;
  std::optional<std::vector<Column>> table_columns;
  // The key columns order a page that asks for no sort of its own.
  std::vector<std::string> keys;
  // Columns are needed for the filters' value categories or, when there is no sort, for the key
  // columns. A failure here is not fatal: it leaves the default categories and no keys.
  if (!page.filters.empty() || page.sort.empty()) {
    auto cols = co_await columns_on(s, schema, table);
    if (cols) {
      categories = mssql_column_categories(*cols);
      for (const auto& c : *cols)
        if (c.is_primary_key) keys.push_back(c.name);
      table_columns = std::move(*cols);
    }
  }
  // The count runs before the page and uses the same filters and categories.
  auto count = co_await s.execute_sql(mssql_count_statement(schema, table, page.filters, categories), kNoParams,
                                      whole_limits(result_byte_limit_));
  if (failed(count)) co_return fail(statement_error(count));
  // The page goes straight into the answer's rows: no more than a page, within the byte
  // budget, whatever the server sends.
  QueryResult q;
  ResultByteBudget budget(result_byte_limit_);
  std::vector<tds::ColumnDesc> page_columns;
  std::size_t set_no = 0;
  bool cut = false;
  TdsRowSink sink;
  sink.on_columns = [&](const std::vector<tds::ColumnDesc>&) { ++set_no; };
  // Only rows of the first set count, and a row past page_size stops the statement. Each row is
  // converted first and then admitted by its cost. A row over budget is removed again, and a
  // clipped row is never added; both cases set cut and carry the budget's notice.
  sink.on_row = [&](const std::vector<tds::ColumnDesc>& cols, tds::Row& row) {
    if (set_no != 1 || cut) return true;
    if (q.rows.size() >= page.page_size) return false;
    if (page_columns.empty()) page_columns = cols;
    if (!row.clipped) {
      q.rows.begin_row();
      for (std::size_t i = 0; i < row.values.size(); ++i) convert_tds_value(q.rows, row.values, cols, i);
      if (budget.admit(mssql_row_cost(q.rows.end_row(), row.values.size()))) return true;
      q.rows.truncate(q.rows.size() - 1);
    }
    cut = true;
    q.notice = budget.notice();
    return false;
  };
  TdsReadLimits limits;
  // Only single values are capped here; the sink bounds the rows and the total bytes.
  limits.max_value_bytes = result_byte_limit_;
  auto rows = co_await s.execute_sql(mssql_page_statement(schema, table, page, categories, keys), kNoParams, limits,
                                     &sink);
  if (failed(rows)) co_return fail(statement_error(rows));
  q.execution_time_ms = since_ms(start);
  // The count is clamped at zero, and a missing count gives 0.
  q.total_rows = static_cast<std::uint64_t>(std::max<std::int64_t>(0, first_count(*count).value_or(0)));
  q.truncated = cut;
  // The page's wire descriptors are used when rows came back, then the table columns read earlier.
  // Failing both, a fresh columns_on runs, and its failure now fails the call, because the answer
  // needs columns.
  if (!page_columns.empty() && !q.rows.empty()) {
    q.columns = mssql_build_result_columns(page_columns);
  } else if (table_columns) {
    q.columns = std::move(*table_columns);
  } else {
    auto cols = co_await columns_on(s, schema, table);
    if (!cols) co_return fail(std::move(cols.error()));
    q.columns = std::move(*cols);
  }
  co_return q;
}

AsyncResult<std::uint64_t> MssqlDriver::count_rows(std::string_view schema, std::string_view table,
                                                   const std::vector<Filter>& filters) {
  auto lease = co_await checkout();
  if (!lease) co_return fail(std::move(lease.error()));
  auto& s = session_of(*lease);
  MssqlValueCategories categories;
  if (!filters.empty())
    if (auto cols = co_await columns_on(s, schema, table)) categories = mssql_column_categories(*cols);
  auto count = co_await s.execute_sql(mssql_count_statement(schema, table, filters, categories), kNoParams,
                                      whole_limits(result_byte_limit_));
  if (failed(count)) co_return fail(statement_error(count));
  co_return static_cast<std::uint64_t>(std::max<std::int64_t>(0, first_count(*count).value_or(0)));
}

// ---- row editing ----

namespace {
// Returns the affected-row count and passes no read limits.
Task<std::expected<std::uint64_t, AppError>> run_edit(MssqlDriver& d, const std::string& sql) {
  auto lease = co_await d.checkout();
  if (!lease) co_return fail(std::move(lease.error()));
  auto r = co_await session_of(*lease).execute_sql(sql, kNoParams);
  if (failed(r)) co_return fail(statement_error(r));
  co_return r->affected;
}
}  // namespace

AsyncVoid MssqlDriver::insert_row(std::string_view schema, std::string_view table, const RowValues& row) {
  auto r = co_await run_edit(*this, mssql_insert_statement(schema, table, row));
  if (!r) co_return fail(std::move(r.error()));
  co_return VoidResult{};
}

AsyncResult<InsertOutcomes> MssqlDriver::insert_rows(std::string_view schema, std::string_view table,
                                                     const std::vector<RowValues>& rows) {
  // Fewer than two rows, or rows with differing columns, go through the base driver's insert_rows.
  if (rows.size() < 2 || !driver_support::same_columns(rows))
    co_return co_await DatabaseDriver::insert_rows(schema, table, rows);
  driver_support::BatchInsertSteps steps;
  steps.first_range = [&](std::size_t from) { return mssql_batch_rows(rows, from); };
  steps.insert_one = [&](std::size_t i) { return insert_row(schema, table, rows[i]); };
  steps.insert_range = [&](std::size_t from, std::size_t n) -> Task<driver_support::RangeOutcome> {
    auto lease = co_await checkout();
    if (!lease) {
      driver_support::RangeFailure none{std::move(lease.error()), false};
      co_return std::unexpected(std::move(none));
    }
    const std::string sql = mssql_insert_batch(schema, table, &rows[from], n);
    auto r = co_await session_of(*lease).execute_sql(sql, kNoParams);
    if (!failed(r)) co_return driver_support::RangeOutcome{};
    // A server error rolled the batch back; a lost link may have come after its commit.
    driver_support::RangeFailure failure{statement_error(r), r.has_value()};
    co_return std::unexpected(std::move(failure));
  };
  co_return co_await driver_support::insert_in_halves(rows.size(), steps);
}

AsyncResult<std::uint64_t> MssqlDriver::update_row(std::string_view schema, std::string_view table,
                                                   const PrimaryKeyValue& key, const RowValues& changes) {
  auto sql = mssql_update_statement(schema, table, key, changes);
  // A statement builder can reject the input before any connection is checked out.
  if (!sql) co_return fail(std::move(sql.error()));
  co_return co_await run_edit(*this, *sql);
}

AsyncResult<std::uint64_t> MssqlDriver::delete_row(std::string_view schema, std::string_view table,
                                                   const PrimaryKeyValue& key) {
  auto sql = mssql_delete_statement(schema, table, key);
  if (!sql) co_return fail(std::move(sql.error()));
  co_return co_await run_edit(*this, *sql);
}

AsyncVoid MssqlDriver::create_table(std::string_view schema, std::string_view table,
                                    const std::vector<Column>& columns) {
  auto sql = mssql_create_table_statement(schema, table, columns);
  if (!sql) co_return fail(std::move(sql.error()));
  auto r = co_await run_edit(*this, *sql);
  if (!r) co_return fail(std::move(r.error()));
  co_return VoidResult{};
}

// ---- metadata ----

DatabaseMetadata MssqlDriver::get_metadata() const { return mssql_metadata(); }

std::string MssqlDriver::quote_identifier(std::string_view identifier) const {
  return mssql_bracket_identifier(identifier);
}

std::string MssqlDriver::apply_row_limit(std::string_view sql, std::uint64_t limit) const {
  return mssql_apply_row_limit(sql, limit);
}

}  // namespace lumvex::mssql
