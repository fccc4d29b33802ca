#include "driver.hpp"

#include <fmt/format.h>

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
  if (const auto* t = std::any_cast<TdsError>(&e.detail)) return t->kind == TdsError::Kind::Server && t->code == 18456;
  return false;
}

TdsSession& session_of(async::PooledConnection& lease) { return static_cast<TdsSession&>(*lease); }

std::uint64_t since_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// The client's text; a server error keeps its number in front.
AppError raw_query_error(const TdsError& e) { return AppError::query(e.full_text); }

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

std::uint64_t summed(const TdsBatchResult& r) {
  std::uint64_t n = 0;
  for (auto c : r.counts) n += c;
  return n;
}

const std::vector<std::optional<std::string>> kNoParams;

// Who a cancel reaches: the pinned connection's session while it lives.
struct CancelTarget {
  TdsSession* session = nullptr;
};

class AttentionHandle final : public CancelHandle {
 public:
  explicit AttentionHandle(std::weak_ptr<CancelTarget> t) : target_(std::move(t)) {}
  Task<void> cancel() override {
    auto t = target_.lock();
    if (!t || !t->session) co_return;
    co_await t->session->attention();
  }

 private:
  std::weak_ptr<CancelTarget> target_;
};

class MssqlPinnedConnection final : public driver_support::PooledPinnedConnection {
 public:
  MssqlPinnedConnection(std::shared_ptr<async::ConnectionPool> pool, async::PooledConnection lease,
                        std::size_t byte_limit)
      : PooledPinnedConnection(std::move(pool), std::move(lease)),
        target_(std::make_shared<CancelTarget>()),
        byte_limit_(byte_limit) {
    target_->session = &session();
  }
  ~MssqlPinnedConnection() override { target_->session = nullptr; }

  std::unique_ptr<CancelHandle> cancel_handle() override { return std::make_unique<AttentionHandle>(target_); }
  bool in_transaction() const override { return session().in_transaction(); }

 private:
  TdsSession& session() const { return static_cast<TdsSession&>(connection()); }
  Task<driver_support::StatementOutcome> run(std::string_view sql, std::uint32_t limit, LimitMode) override {
    co_return co_await mssql_run_statement(session(), sql, limit, byte_limit_);
  }
  void close_when_returned() override { session().discard(); }
  bool connection_broken() const override { return session().broken(); }

  std::shared_ptr<CancelTarget> target_;
  std::size_t byte_limit_;
};
}  // namespace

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

AsyncResult<async::PooledConnection> MssqlDriver::checkout() {
  auto lease = co_await pool_->acquire();
  if (lease) {
    login_failed_->store(false);
    co_return std::move(*lease);
  }
  const auto& e = lease.error();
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
  auto r = co_await session_of(*lease).execute_sql("SELECT 1", kNoParams);
  if (!r) co_return fail(AppError::connection(r.error().full_text));
  if (r->error) co_return fail(AppError::connection(tds_errors::server(*r->error).full_text));
  co_return VoidResult{};
}

AsyncVoid MssqlDriver::close() {
  co_await pool_->close(std::chrono::milliseconds(2000));
  co_return VoidResult{};
}


// ---- statements ----

AsyncResult<StatementResult> MssqlDriver::execute_with_limit(std::string_view sql, std::uint32_t limit, LimitMode) {
  std::string text(sql);
  driver_support::ResendHooks hooks;
  hooks.acquire = [this]() { return checkout(); };
  hooks.run = [this, &text, limit](async::PooledConnection& c) -> Task<driver_support::StatementOutcome> {
    co_return co_await mssql_run_statement(session_of(c), text, limit, result_byte_limit_);
  };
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

AsyncResult<TdsBatchResult> MssqlDriver::catalog_query(std::string_view sql,
                                                       std::vector<std::optional<std::string>> params) {
  auto lease = co_await checkout();
  if (!lease) co_return fail(std::move(lease.error()));
  auto r = co_await session_of(*lease).execute_sql(sql, params);
  if (!r) co_return fail(raw_query_error(r.error()));
  if (r->error) co_return fail(raw_query_error(tds_errors::server(*r->error)));
  co_return std::move(*r);
}

template <class T, class Decode>
AsyncResult<std::vector<T>> MssqlDriver::catalog_list(std::string_view sql,
                                                      std::vector<std::optional<std::string>> params, Decode decode) {
  auto r = co_await catalog_query(sql, std::move(params));
  if (!r) co_return fail(std::move(r.error()));
  std::vector<T> out;
  if (r->sets.empty()) co_return out;
  const auto& set = r->sets[0];
  out.reserve(set.rows.size());
  for (const auto& row : set.rows)
    if (auto v = decode(set.columns, row)) out.push_back(std::move(*v));
  co_return out;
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
  auto r = co_await session_of(*lease).execute_sql(catalog_sql::kDatabases, kNoParams);
  std::optional<TdsError> err;
  if (!r) err = r.error();
  else if (r->error) err = tds_errors::server(*r->error);
  if (err) co_return fail(AppError::query(sanitize_tds_error(*err, raw_errors_enabled())));
  std::vector<std::string> out;
  if (!r->sets.empty())
    for (const auto& row : r->sets[0].rows)
      if (auto v = mssql_decode_database_row(r->sets[0].columns, row)) out.push_back(std::move(*v));
  co_return out;
}

AsyncResult<std::optional<std::string>> MssqlDriver::get_view_definition(std::string_view schema,
                                                                        std::string_view view) {
  std::vector<std::optional<std::string>> params{std::string(schema), std::string(view)};
  auto r = co_await catalog_query(catalog_sql::kViewDefinition, std::move(params));
  if (!r) co_return fail(std::move(r.error()));
  for (const auto& set : r->sets) {
    if (set.rows.empty()) continue;
    const auto& row = set.rows[0];
    if (row.empty()) co_return std::optional<std::string>{};
    if (auto s = std::get_if<std::string>(&row[0])) co_return std::optional<std::string>(*s);
    co_return std::optional<std::string>{};
  }
  co_return std::optional<std::string>{};
}

AsyncResult<std::string> MssqlDriver::get_table_ddl(std::string_view schema, std::string_view table) {
  auto lease = co_await checkout();
  if (!lease) co_return fail(std::move(lease.error()));
  auto& s = session_of(*lease);
  std::vector<std::optional<std::string>> params{std::string(schema), std::string(table)};
  std::array<TdsResultSet, 5> answers;
  for (std::size_t i = 0; i < ddl_sql::kQueries.size(); ++i) {
    auto r = co_await s.execute_sql(ddl_sql::kQueries[i], params);
    if (!r) co_return fail(raw_query_error(r.error()));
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
  std::vector<std::optional<std::string>> params{std::string(schema), std::string(table)};
  auto r = co_await s.execute_sql(catalog_sql::kColumns, params);
  if (!r) co_return fail(raw_query_error(r.error()));
  if (r->error) co_return fail(raw_query_error(tds_errors::server(*r->error)));
  std::vector<Column> out;
  if (!r->sets.empty())
    for (const auto& row : r->sets[0].rows)
      if (auto c = mssql_decode_column_row(r->sets[0].columns, row)) out.push_back(std::move(*c));
  co_return out;
}

namespace {
AppError statement_error(const std::expected<TdsBatchResult, TdsError>& r) {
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
  if (!page.filters.empty() || page.sort.empty()) {
    auto cols = co_await columns_on(s, schema, table);
    if (cols) {
      categories = mssql_column_categories(*cols);
      for (const auto& c : *cols)
        if (c.is_primary_key) keys.push_back(c.name);
      table_columns = std::move(*cols);
    }
  }
  auto count = co_await s.execute_sql(mssql_count_statement(schema, table, page.filters, categories), kNoParams);
  if (failed(count)) co_return fail(statement_error(count));
  auto rows = co_await s.execute_sql(mssql_page_statement(schema, table, page, categories, keys), kNoParams);
  if (failed(rows)) co_return fail(statement_error(rows));
  QueryResult q;
  q.execution_time_ms = since_ms(start);
  q.total_rows = static_cast<std::uint64_t>(std::max<std::int64_t>(0, first_count(*count).value_or(0)));
  if (!rows->sets.empty() && !rows->sets[0].rows.empty()) {
    const auto& set = rows->sets[0];
    q.columns = mssql_build_result_columns(set.columns);
    q.rows.reserve(set.rows.size(), set.columns.size());
    for (const auto& row : set.rows) convert_tds_row(q.rows, set.columns, row);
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
  auto count = co_await s.execute_sql(mssql_count_statement(schema, table, filters, categories), kNoParams);
  if (failed(count)) co_return fail(statement_error(count));
  co_return static_cast<std::uint64_t>(std::max<std::int64_t>(0, first_count(*count).value_or(0)));
}

// ---- row editing ----

namespace {
Task<std::expected<std::uint64_t, AppError>> run_edit(MssqlDriver& d, const std::string& sql) {
  auto lease = co_await d.checkout();
  if (!lease) co_return fail(std::move(lease.error()));
  auto r = co_await session_of(*lease).execute_sql(sql, kNoParams);
  if (failed(r)) co_return fail(statement_error(r));
  co_return summed(*r);
}
}  // namespace

AsyncVoid MssqlDriver::insert_row(std::string_view schema, std::string_view table, const RowValues& row) {
  auto r = co_await run_edit(*this, mssql_insert_statement(schema, table, row));
  if (!r) co_return fail(std::move(r.error()));
  co_return VoidResult{};
}

AsyncResult<std::uint64_t> MssqlDriver::update_row(std::string_view schema, std::string_view table,
                                                   const PrimaryKeyValue& key, const RowValues& changes) {
  auto sql = mssql_update_statement(schema, table, key, changes);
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
