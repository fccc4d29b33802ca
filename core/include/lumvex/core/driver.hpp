#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumvex/core/app_error.hpp"
#include "lumvex/core/async.hpp"
#include "lumvex/core/catalog.hpp"
#include "lumvex/core/connection.hpp"
#include "lumvex/core/database_type.hpp"
#include "lumvex/core/query_result.hpp"

namespace lumvex {

// Whether a driver may stop a statement on the server once it holds `limit` rows. Only a
// text whose every statement only reads may be stopped, and only in its last statement:
// cancelling a script part-way rolls back what it wrote, and stopping an earlier statement
// would keep the later ones from running. Otherwise the statement is read to its end and the
// rows past the limit are counted and dropped.
// Bounded: as MayStop, and the text's last statement carries the caller's own row limit.
// Rows are still read one at a time and held to the row and byte limits as they arrive.
enum class LimitMode : std::uint8_t { ReadToEnd, MayStop, Bounded };

// Asks the server to stop the statement running on the pinned connection it came from,
// through another connection. May be called from another task while the statement runs.
class CancelHandle {
 public:
  virtual ~CancelHandle() = default;
  virtual Task<void> cancel() = 0;
};

// One pooled connection kept for a session. Dropping it ends the pinning.
class PinnedConnection {
 public:
  virtual ~PinnedConnection() = default;
  virtual AsyncResult<StatementResult> execute_with_limit(std::string_view sql, std::uint32_t limit,
                                                          LimitMode mode) = 0;
  virtual std::unique_ptr<CancelHandle> cancel_handle() = 0;
  // The connection must not be reused (a statement was abandoned or the link broke).
  virtual void mark_broken() = 0;
  virtual bool is_usable() const = 0;
  // A transaction the user began is open on the connection (as its last statement left it).
  virtual bool in_transaction() const { return false; }
};

template <class T>
using TableItems = std::vector<std::pair<std::string, std::vector<T>>>;

// What each row of a batch insert came to, in row order. A row that failed with the same
// error as the failure before it shares that error, so a batch of alike failures holds one.
class InsertOutcomes {
 public:
  void inserted(std::size_t rows = 1) { rows_.insert(rows_.end(), rows, 0); }
  template <class E>
  void failed(E&& e) {
    if (errors_.empty() || !(errors_.back() == e)) errors_.emplace_back(std::forward<E>(e));
    rows_.push_back(static_cast<std::uint32_t>(errors_.size()));
  }
  std::size_t size() const noexcept { return rows_.size(); }
  // The row's error; null when it went in.
  const AppError* error(std::size_t row) const noexcept {
    const std::uint32_t k = rows_[row];
    return k == 0 ? nullptr : &errors_[k - 1];
  }

 private:
  std::vector<AppError> errors_;
  std::vector<std::uint32_t> rows_;  // 0: inserted; k: errors_[k - 1]
};

// Takes a table's rows in pieces as a driver reads them; an error ends the read.
using RowBatchSink = std::function<AsyncVoid(const QueryResult& batch)>;

// The interface everything above the drivers talks to. One shared instance per session,
// called concurrently from many tasks; implementations guard their own state.
// Borrowed text arguments must outlive the operation.
class DatabaseDriver {
 public:
  virtual ~DatabaseDriver() = default;

  virtual DatabaseType database_type() const = 0;
  virtual AsyncVoid test_connection() = 0;
  virtual AsyncVoid close() = 0;
  virtual AsyncResult<std::vector<std::string>> get_schemas() = 0;
  virtual AsyncResult<std::vector<Table>> get_tables(std::string_view schema) = 0;
  virtual AsyncResult<std::vector<Column>> get_columns(std::string_view schema, std::string_view table) = 0;
  virtual AsyncResult<std::vector<Constraint>> get_constraints(std::string_view schema, std::string_view table) = 0;
  virtual AsyncResult<std::vector<ForeignKey>> get_foreign_keys(std::string_view schema, std::string_view table) = 0;
  virtual AsyncResult<std::vector<Index>> get_indexes(std::string_view schema, std::string_view table) = 0;
  // execute_with_limit with the limit 10000, read to its end.
  virtual AsyncResult<StatementResult> execute(std::string_view sql);
  virtual AsyncResult<StatementResult> execute_with_limit(std::string_view sql, std::uint32_t limit,
                                                          LimitMode mode) = 0;
  virtual bool supports_pinning() const { return true; }
  virtual AsyncResult<std::unique_ptr<PinnedConnection>> pin_connection();
  virtual AsyncVoid seed_from_sql(std::string_view script);
  virtual AsyncResult<QueryResult> select_rows(std::string_view schema, std::string_view table,
                                               const TablePageQuery& page) = 0;
  virtual AsyncResult<std::uint64_t> count_rows(std::string_view schema, std::string_view table,
                                                const std::vector<Filter>& filters) = 0;
  virtual AsyncVoid insert_row(std::string_view schema, std::string_view table, const RowValues& row) = 0;
  // Inserts rows that all name the same columns in the same order; an outcome for every
  // row, each what insert_row would have given that row after the rows before it. Drivers
  // that can put many rows in one statement do, and look for the rows that fail it. Here:
  // insert_row for each row in turn.
  virtual AsyncResult<InsertOutcomes> insert_rows(std::string_view schema, std::string_view table,
                                                  const std::vector<RowValues>& rows);
  // The rows select_rows gives for page 1 of `max_rows` rows without filters or sort, handed
  // to `sink` in order as batches of bounded size, each with the columns; a table without
  // rows gives one empty batch. Here: one select_rows page as a single batch.
  virtual AsyncVoid stream_rows(std::string_view schema, std::string_view table, std::uint32_t max_rows,
                                const RowBatchSink& sink);
  // Both return the number of rows the statement changed.
  virtual AsyncResult<std::uint64_t> update_row(std::string_view schema, std::string_view table,
                                                const PrimaryKeyValue& key, const RowValues& changes) = 0;
  virtual AsyncResult<std::uint64_t> delete_row(std::string_view schema, std::string_view table,
                                                const PrimaryKeyValue& key) = 0;
  // The result of get_schemas.
  virtual AsyncResult<std::vector<std::string>> get_databases();
  // Per-table calls run concurrently (a few at a time); results keep the list order and
  // the first failure fails the whole call.
  virtual AsyncResult<TableItems<Column>> get_all_columns(std::string_view schema,
                                                          const std::vector<std::string>& tables);
  virtual AsyncResult<TableItems<ForeignKey>> get_all_foreign_keys(std::string_view schema,
                                                                   const std::vector<std::string>& tables);
  virtual AsyncResult<TableItems<Index>> get_all_indexes(std::string_view schema,
                                                         const std::vector<std::string>& tables);
  virtual AsyncVoid create_table(std::string_view schema, std::string_view table,
                                 const std::vector<Column>& columns) = 0;
  // Succeeds at once without touching the database.
  virtual AsyncVoid use_schema(std::string_view schema);
  virtual std::optional<std::string> use_schema_statement(std::string_view schema) const;
  virtual AsyncResult<std::optional<std::string>> get_view_definition(std::string_view schema,
                                                                      std::string_view view) = 0;
  virtual AsyncResult<std::string> get_table_ddl(std::string_view schema, std::string_view table) = 0;
  virtual DatabaseMetadata get_metadata() const = 0;
  // Between double quotes, inner double quotes doubled.
  virtual std::string quote_identifier(std::string_view identifier) const;
  virtual std::string default_schema() const = 0;
  // append_limit_clause with "LIMIT n".
  virtual std::string apply_row_limit(std::string_view sql, std::uint64_t limit) const;
  // The server's ids of this driver's open connections (its pool and pinned ones): the
  // sessions a kill must not end by accident. Empty where the engine has no such id.
  virtual std::vector<std::string> own_session_ids() const { return {}; }

  // How many per-table requests the bulk defaults keep in flight.
  static constexpr std::size_t kBulkConcurrency = 8;
};

using DriverPtr = std::shared_ptr<DatabaseDriver>;

class DriverFactory {
 public:
  virtual ~DriverFactory() = default;
  virtual DatabaseType database_type() const = 0;
  virtual std::string_view display_name() const { return lumvex::display_name(database_type()); }
  virtual std::optional<std::uint16_t> default_port() const { return lumvex::default_port(database_type()); }
  virtual AsyncResult<DriverPtr> create_driver(const ConnectRequest& request) const = 0;
};

}  // namespace lumvex
