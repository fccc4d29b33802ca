#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "connection.hpp"
#include "lumvex/core/async/pool.hpp"
#include "lumvex/core/driver.hpp"
#include "values.hpp"

namespace lumvex::sqlite {

// Whole milliseconds since start, as results report them.
inline std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start).count());
}

using PoolPtr = std::shared_ptr<async::ConnectionPool>;

// The kept rows of one statement, with its result shape.
struct FetchedRows {
  ResultShape shape;
  ResultRows rows;
  bool truncated = false;
  std::optional<std::string> notice;  // set when the byte limit, not the row limit, cut
};

// What a text of one or more statements yields.
struct TextOutcome {
  bool returns_rows = false;  // some statement has result columns
  // The last statement with result columns, whether or not it returned a row.
  FetchedRows rows;
  std::uint64_t changed = 0;  // rows changed by the statements without result columns
};

// Set after each pinned statement: whether the connection is left inside a transaction.
using TransactionFlag = std::shared_ptr<std::atomic<bool>>;

// Takes the pool's connection and runs `work` on the blocking pool with it. `flag` is the
// cancel flag the statement runs under (null: a fresh private one).
template <class T>
Task<SqlResult<T>> with_connection(const PoolPtr& pool, std::function<SqlResult<T>(SqliteConnection&)> work,
                                   CancelFlag flag = nullptr) {
  // g++ 12 binds a closure's by-reference capture of a coroutine parameter to the
  // caller's argument, not the frame's copy: closures here capture locals only.
  auto job = std::move(work);
  CancelFlag armed = std::move(flag);
  auto lease = co_await pool->acquire();
  if (!lease) co_return std::unexpected(pool_error(lease.error()));
  auto* conn = static_cast<SqliteConnection*>(lease->get());
  auto run = [conn, &job, &armed]() -> SqlResult<T> {
    if (armed) conn->arm_cancel(armed);
    else conn->disarm_cancel();
    auto r = job(*conn);
    conn->disarm_cancel();
    return r;
  };
  co_return co_await run_blocking(std::move(run));
}

// Blocking helpers over one connection. A statement is run for its rows when it has result
// columns, whatever its first word.
// Rows past `byte_limit` of JSON are cut as rows past `limit` are.
SqlResult<TextOutcome> run_text(SqliteConnection& c, std::string_view sql, std::uint64_t limit, LimitMode mode,
                                std::size_t byte_limit = kResultByteLimit);
// The rows of a text the driver built, read no further than one past the limit.
SqlResult<FetchedRows> fetch_rows(SqliteConnection& c, std::string_view sql, std::uint64_t limit);
SqlResult<std::uint64_t> execute_for_outcome(SqliteConnection& c, std::string_view sql);
SqlResult<void> execute_script(SqliteConnection& c, std::string_view script);

// Statement errors as the user sees them.
AppError query_error(const SqlClientError& e);
AppError connection_error(const SqlClientError& e);

Task<Result<StatementResult>> run_statement(PoolPtr pool, std::string sql, std::uint32_t limit, LimitMode mode,
                                           CancelFlag flag, TransactionFlag in_transaction,
                                           std::size_t byte_limit = kResultByteLimit);

class SqliteDriver final : public DatabaseDriver {
 public:
  // `read_pool` serves table browsing and catalogue reads, so that they never wait behind a
  // statement that holds `pool`'s connection; null: the same pool (an in-memory database,
  // which a second connection would not see).
  explicit SqliteDriver(PoolPtr pool, std::size_t result_byte_limit = kResultByteLimit, PoolPtr read_pool = nullptr)
      : pool_(std::move(pool)), read_pool_(read_pool ? std::move(read_pool) : pool_), result_byte_limit_(result_byte_limit) {}
  ~SqliteDriver() override;

  DatabaseType database_type() const override { return DatabaseType::Sqlite; }
  AsyncVoid test_connection() override;
  AsyncVoid close() override;
  AsyncResult<std::vector<std::string>> get_schemas() override;
  AsyncResult<std::vector<Table>> get_tables(std::string_view schema) override;
  AsyncResult<std::vector<Column>> get_columns(std::string_view schema, std::string_view table) override;
  AsyncResult<std::vector<Constraint>> get_constraints(std::string_view schema, std::string_view table) override;
  AsyncResult<std::vector<ForeignKey>> get_foreign_keys(std::string_view schema, std::string_view table) override;
  AsyncResult<std::vector<Index>> get_indexes(std::string_view schema, std::string_view table) override;
  AsyncResult<StatementResult> execute_with_limit(std::string_view sql, std::uint32_t limit, LimitMode mode) override;
  bool supports_pinning() const override { return true; }
  AsyncResult<std::unique_ptr<PinnedConnection>> pin_connection() override;
  AsyncVoid seed_from_sql(std::string_view script) override;
  AsyncResult<QueryResult> select_rows(std::string_view schema, std::string_view table,
                                       const TablePageQuery& page) override;
  AsyncResult<std::uint64_t> count_rows(std::string_view schema, std::string_view table,
                                        const std::vector<Filter>& filters) override;
  AsyncVoid insert_row(std::string_view schema, std::string_view table, const RowValues& row) override;
  AsyncResult<InsertOutcomes> insert_rows(std::string_view schema, std::string_view table,
                                          const std::vector<RowValues>& rows) override;
  AsyncVoid stream_rows(std::string_view schema, std::string_view table, std::uint32_t max_rows,
                        const RowBatchSink& sink) override;
  AsyncResult<std::uint64_t> update_row(std::string_view schema, std::string_view table, const PrimaryKeyValue& key,
                                        const RowValues& changes) override;
  AsyncResult<std::uint64_t> delete_row(std::string_view schema, std::string_view table,
                                        const PrimaryKeyValue& key) override;
  AsyncVoid create_table(std::string_view schema, std::string_view table, const std::vector<Column>& columns) override;
  std::optional<std::string> use_schema_statement(std::string_view) const override { return std::nullopt; }
  AsyncResult<std::optional<std::string>> get_view_definition(std::string_view schema, std::string_view view) override;
  AsyncResult<std::string> get_table_ddl(std::string_view schema, std::string_view table) override;
  DatabaseMetadata get_metadata() const override;
  std::string quote_identifier(std::string_view identifier) const override { return quote_ident(identifier); }
  std::string default_schema() const override { return "main"; }

 private:
  // The key of a row edit after check_row_key against the table's columns.
  Task<Result<const PrimaryKeyValue::Composite*>> checked_key(std::string_view schema, std::string_view table,
                                                             const PrimaryKeyValue& key);

  PoolPtr pool_;
  PoolPtr read_pool_;
  std::size_t result_byte_limit_;
};

}  // namespace lumvex::sqlite
