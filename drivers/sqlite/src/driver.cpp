#include "driver.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "lumvex/sqlite/sqlite_driver.hpp"

namespace lumvex::sqlite {
namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kRowsReserved = 1024;

class SqliteCancelHandle final : public CancelHandle {
 public:
  explicit SqliteCancelHandle(CancelFlag flag) : flag_(std::move(flag)) {}
  Task<void> cancel() override {
    // The running statement sees it at its next progress check.
    flag_->exchange(true);
    co_return;
  }

 private:
  CancelFlag flag_;
};

class SqlitePinnedConnection final : public PinnedConnection {
 public:
  SqlitePinnedConnection(PoolPtr pool, std::size_t result_byte_limit)
      : pool_(std::move(pool)), result_byte_limit_(result_byte_limit) {}

  AsyncResult<StatementResult> execute_with_limit(std::string_view sql, std::uint32_t limit, LimitMode mode) override {
    // A cancel that arrived while nothing ran is dropped here, not at the next statement.
    flag_->exchange(false);
    co_return co_await run_statement(pool_, std::string(sql), limit, mode, flag_, in_transaction_, result_byte_limit_);
  }
  std::unique_ptr<CancelHandle> cancel_handle() override { return std::make_unique<SqliteCancelHandle>(flag_); }
  void mark_broken() override { poisoned_.store(true); }
  bool is_usable() const override { return !poisoned_.load(); }
  bool in_transaction() const override { return in_transaction_->load(); }

 private:
  PoolPtr pool_;
  std::size_t result_byte_limit_;
  CancelFlag flag_ = std::make_shared<std::atomic<bool>>(false);
  TransactionFlag in_transaction_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> poisoned_{false};
};

Task<async::ConnectResult> open_connection(std::string path, OpenOptions options) {
  std::string name = std::move(path);
  OpenOptions opts = options;
  auto r = co_await run_blocking([&name, &opts] { return SqliteConnection::open(name, opts); });
  if (!r) co_return std::unexpected(async::PoolError{async::PoolError::Kind::Connect, r.error().full_text, r.error()});
  co_return std::unique_ptr<async::PoolConnection>(std::move(*r));
}

}  // namespace

AppError query_error(const SqlClientError& e) { return AppError::query(sanitize_sql_error(e, raw_errors_enabled())); }
AppError connection_error(const SqlClientError& e) {
  return AppError::connection(sanitize_sql_error(e, raw_errors_enabled()));
}

SqlResult<TextOutcome> run_text(SqliteConnection& c, std::string_view sql, std::uint64_t limit, LimitMode mode,
                                std::size_t byte_limit) {
  TextOutcome out;
  sqlite3* db = c.handle();
  std::string_view rest = sql;
  while (!rest.empty()) {
    std::string_view tail;
    auto st = c.prepare(rest, &tail);
    if (!st) return std::unexpected(std::move(st.error()));
    rest = tail;
    if (!*st) continue;
    sqlite3_stmt* stmt = st->get();
    if (sqlite3_column_count(stmt) == 0) {
      // sqlite3_changes keeps the count of the last INSERT/UPDATE/DELETE, so a DDL statement
      // would report a stale one: count only when this statement changed something.
      auto before = sqlite3_total_changes64(db);
      int rc;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      }
      if (rc != SQLITE_DONE) return std::unexpected(database_error(db, rc));
      if (sqlite3_total_changes64(db) != before) out.changed += static_cast<std::uint64_t>(sqlite3_changes64(db));
      continue;
    }
    FetchedRows fetched;
    fetched.shape = describe_result(stmt);
    ResultByteBudget budget(byte_limit);
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return std::unexpected(database_error(db, rc));
      if (fetched.rows.size() < limit && !budget.full()) {
        // Sized once a second row shows the result is more than one: records doubling
        // their way to a thousand rows would be copied a dozen times, into fresh pages.
        if (fetched.rows.size() == 1) {
          fetched.rows.reserve(std::min<std::uint64_t>(limit, kRowsReserved),
                               static_cast<std::size_t>(sqlite3_column_count(stmt)));
        }
        if (budget.admit(append_row(fetched.rows, stmt, fetched.shape, 0, sqlite3_data_count(stmt)))) continue;
        fetched.rows.truncate(fetched.rows.size() - 1);
        fetched.notice = budget.notice();
      }
      // One row past the limit says there is more. Only a reading text may be left
      // unfinished; any other runs to its end with the extra rows dropped.
      fetched.truncated = true;
      if (mode != LimitMode::ReadToEnd) break;
    }
    // A result never mixes statements: the last one with result columns answers, even
    // when it returned no row, as on the other engines.
    out.rows = std::move(fetched);
    out.returns_rows = true;
  }
  return out;
}

SqlResult<FetchedRows> fetch_rows(SqliteConnection& c, std::string_view sql, std::uint64_t limit) {
  auto r = run_text(c, sql, limit, LimitMode::MayStop);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->rows);
}

SqlResult<std::uint64_t> execute_for_outcome(SqliteConnection& c, std::string_view sql) {
  std::uint64_t changed = 0;
  std::string_view rest = sql;
  while (!rest.empty()) {
    std::string_view tail;
    auto st = c.prepare(rest, &tail);
    if (!st) return std::unexpected(std::move(st.error()));
    rest = tail;
    if (!*st) continue;
    sqlite3* db = c.handle();
    // sqlite3_changes keeps the count of the last INSERT/UPDATE/DELETE, so a DDL statement
    // would report a stale one: count only when this statement changed something.
    auto before = sqlite3_total_changes64(db);
    int rc;
    while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return std::unexpected(database_error(db, rc));
    if (sqlite3_total_changes64(db) != before) changed += static_cast<std::uint64_t>(sqlite3_changes64(db));
  }
  return changed;
}

SqlResult<void> execute_script(SqliteConnection& c, std::string_view script) {
  std::string_view rest = script;
  while (!rest.empty()) {
    std::string_view tail;
    auto st = c.prepare_uncached(rest, &tail);
    if (!st) return std::unexpected(std::move(st.error()));
    if (tail.size() >= rest.size()) break;
    rest = tail;
    if (!*st) continue;
    int rc;
    while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return std::unexpected(database_error(c.handle(), rc));
  }
  return {};
}

Task<Result<StatementResult>> run_statement(PoolPtr pool, std::string sql_text, std::uint32_t row_limit,
                                           LimitMode limit_mode, CancelFlag flag, TransactionFlag in_transaction,
                                           std::size_t byte_limit) {
  auto start = SteadyClock::now();
  std::string sql = std::move(sql_text);
  const std::uint64_t limit = row_limit;
  const LimitMode mode = limit_mode;
  TransactionFlag open = std::move(in_transaction);
  auto work = [&sql, limit, mode, &open, byte_limit](SqliteConnection& c) {
    auto outcome = run_text(c, sql, limit, mode, byte_limit);
    // A failed statement can leave the user's transaction open, so read it either way.
    if (open) open->store(sqlite3_get_autocommit(c.handle()) == 0);
    return outcome;
  };
  auto r = co_await with_connection<TextOutcome>(pool, std::move(work), flag);
  if (!r) co_return fail(query_error(r.error()));
  if (!r->returns_rows) co_return StatementResult{AffectedRows{r->changed, elapsed_ms(start)}};
  QueryResult q;
  q.execution_time_ms = elapsed_ms(start);
  if (!r->rows.rows.empty()) q.columns = fetched_columns(r->rows.shape);
  q.total_rows = r->rows.rows.size();
  q.truncated = r->rows.truncated;
  q.notice = std::move(r->rows.notice);
  q.rows = std::move(r->rows.rows);
  co_return StatementResult{std::move(q)};
}

SqliteDriver::~SqliteDriver() = default;

AsyncResult<StatementResult> SqliteDriver::execute_with_limit(std::string_view sql, std::uint32_t limit, LimitMode mode) {
  co_return co_await run_statement(pool_, std::string(sql), limit, mode, nullptr, nullptr, result_byte_limit_);
}

AsyncResult<std::unique_ptr<PinnedConnection>> SqliteDriver::pin_connection() {
  // Proves the connection can be had; the cancel handler is already on every connection.
  auto lease = co_await pool_->acquire();
  if (!lease) co_return fail(connection_error(pool_error(lease.error())));
  lease->release();
  co_return std::unique_ptr<PinnedConnection>(std::make_unique<SqlitePinnedConnection>(pool_, result_byte_limit_));
}

AsyncVoid SqliteDriver::seed_from_sql(std::string_view script) {
  std::string_view text = script;
  auto r = co_await with_connection<void>(pool_, [&text](SqliteConnection& c) { return execute_script(c, text); });
  if (!r) co_return fail(query_error(r.error()));
  co_return VoidResult{};
}

AsyncVoid SqliteDriver::test_connection() {
  auto r = co_await with_connection<std::uint64_t>(
      pool_, [](SqliteConnection& c) { return execute_for_outcome(c, "SELECT 1"); });
  if (!r) co_return fail(AppError::connection(r.error().full_text));
  co_return VoidResult{};
}

AsyncVoid SqliteDriver::close() {
  if (read_pool_ != pool_) co_await read_pool_->close();
  co_await pool_->close();
  co_return VoidResult{};
}

std::string resolve_sqlite_path(const ConnectRequest& request) {
  if (!request.host.empty() && request.host != ":memory:" && request.host != "localhost") return request.host;
  if (!request.database.empty() && request.database != "main" && request.database != ":memory:")
    return request.database;
  return ":memory:";
}

AsyncResult<DriverPtr> SqliteDriverFactory::create_driver(const ConnectRequest& request) const {
  std::string path = resolve_sqlite_path(request);
  OpenOptions open_options{options_.busy_timeout, options_.server_mode, request.create_if_missing, false};
  const std::size_t byte_limit = options_.result_byte_limit;

  async::PoolOptions po;
  po.max_size = 1;
  po.min_size = 0;
  po.acquire_timeout = std::chrono::seconds(30);
  po.idle_timeout = std::chrono::seconds(600);
  po.max_lifetime = std::chrono::seconds(1800);
  po.test_before_acquire = true;
  po.log_target = "lumvexdb_driver_sqlite::pool";
  po.clock = options_.clock;

  auto ex = co_await asio::this_coro::executor;
  auto pool = async::ConnectionPool::create(
      ex, po, [path, open_options](SteadyClock::time_point) { return open_connection(path, open_options); });
  auto started = co_await pool->start();
  if (!started) {
    auto e = pool_error(started.error());
    co_await pool->close();
    // The page offers to make the file, which a connect asking for it then does.
    if (is_missing_file_error(e)) co_return fail(errors::DatabaseNotFound{path});
    co_return fail(AppError::connection("SQLite connection failed: " + e.full_text));
  }
  // Table browsing reads through a connection of its own, opened when first needed. Only
  // the first open may create the file: a later one finds it, or refuses.
  PoolPtr read_pool;
  if (path != ":memory:") {
    OpenOptions read_options = open_options;
    read_options.create = false;
    read_options.read_only = true;
    async::PoolOptions ro = po;
    ro.log_target = "lumvexdb_driver_sqlite::read_pool";
    read_pool = async::ConnectionPool::create(
        ex, ro, [path, read_options](SteadyClock::time_point) { return open_connection(path, read_options); });
    if (auto r = co_await read_pool->start(); !r) read_pool.reset();  // browsing then shares the one connection
  }
  co_return DriverPtr(std::make_shared<SqliteDriver>(std::move(pool), byte_limit, std::move(read_pool)));
}

}  // namespace lumvex::sqlite
