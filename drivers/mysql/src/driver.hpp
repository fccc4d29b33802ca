#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "connection.hpp"
#include "lumvex/core/async/pool.hpp"
#include "lumvex/core/driver.hpp"
#include "lumvex/core/live_ids.hpp"
#include "sql.hpp"

namespace lumvex::mysql {

// The request's hosts in the order to try them (shuffled when the request asks).
std::expected<std::vector<ResolvedHost>, AppError> resolve_mysql_hosts(const ConnectRequest& request);

// The session's MySQL driver: the pool of connections to the host chosen at connect
// time, and the schema the session switched to.
class MysqlDriver final : public DatabaseDriver {
 public:
  explicit MysqlDriver(std::shared_ptr<async::ConnectionPool> pool, std::size_t result_byte_limit = kResultByteLimit,
                       std::shared_ptr<LiveIdSet> thread_ids = nullptr)
      : pool_(std::move(pool)), result_byte_limit_(result_byte_limit), thread_ids_(std::move(thread_ids)) {}
  std::vector<std::string> own_session_ids() const override {
    return thread_ids_ ? thread_ids_->snapshot() : std::vector<std::string>{};
  }

  DatabaseType database_type() const override { return DatabaseType::Mysql; }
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
  AsyncResult<std::uint64_t> update_row(std::string_view schema, std::string_view table, const PrimaryKeyValue& key,
                                        const RowValues& changes) override;
  AsyncResult<std::uint64_t> delete_row(std::string_view schema, std::string_view table,
                                        const PrimaryKeyValue& key) override;
  AsyncResult<std::vector<std::string>> get_databases() override;
  AsyncResult<TableItems<Column>> get_all_columns(std::string_view schema,
                                                  const std::vector<std::string>& tables) override;
  AsyncResult<TableItems<ForeignKey>> get_all_foreign_keys(std::string_view schema,
                                                           const std::vector<std::string>& tables) override;
  AsyncResult<TableItems<Index>> get_all_indexes(std::string_view schema,
                                                 const std::vector<std::string>& tables) override;
  AsyncVoid create_table(std::string_view schema, std::string_view table, const std::vector<Column>& columns) override;
  AsyncVoid use_schema(std::string_view schema) override;
  std::optional<std::string> use_schema_statement(std::string_view schema) const override;
  AsyncResult<std::optional<std::string>> get_view_definition(std::string_view schema, std::string_view view) override;
  AsyncResult<std::string> get_table_ddl(std::string_view schema, std::string_view table) override;
  DatabaseMetadata get_metadata() const override { return mysql_metadata(); }
  std::string quote_identifier(std::string_view identifier) const override {
    return mysql_quote_identifier(identifier);
  }
  std::string default_schema() const override { return "testdb"; }
  std::string apply_row_limit(std::string_view sql, std::uint64_t limit) const override;

  const std::shared_ptr<async::ConnectionPool>& pool() const { return pool_; }
  std::optional<std::string> selected_schema() const;

  // How long close waits for lent connections (a session's own pin among them).
  static constexpr std::chrono::milliseconds kCloseBound{3000};

 private:
  // A pooled connection in the selected schema.
  AsyncResult<async::PooledConnection> acquire_with_selected_schema();
  // One statement through the pool; "?" in `sql` are filled with `params` as literals.
  Task<std::expected<FetchedResult, ClientError>> pooled_query(std::string_view sql,
                                                               const std::vector<std::string>& params);
  // One driver-built statement through the pool, as a prepared statement (binary rows).
  Task<std::expected<FetchedResult, ClientError>> pooled_prepared(std::string_view sql, const std::vector<Param>& params,
                                                                  bool convert = false);
  Task<std::expected<std::vector<Column>, ClientError>> table_columns(std::string_view schema, std::string_view table);
  // The key of a row edit after check_row_key against the table's columns.
  Task<Result<const PrimaryKeyValue::Composite*>> checked_key(std::string_view schema, std::string_view table,
                                                             const PrimaryKeyValue& key);
  AsyncResult<std::uint64_t> single_row_edit(const std::string& sql, const std::vector<Param>& params);
  Task<FilterKinds> load_filter_kinds(std::string_view schema, std::string_view table,
                                      const std::vector<Filter>& filters);
  Task<std::expected<std::int64_t, ClientError>> count_matching(const std::string& table_ref,
                                                                const std::string& where);

  std::shared_ptr<async::ConnectionPool> pool_;
  std::size_t result_byte_limit_;
  mutable std::shared_mutex schema_mu_;
  std::optional<std::string> selected_schema_;
  std::shared_ptr<LiveIdSet> thread_ids_;  // of the pool's open connections
};

}  // namespace lumvex::mysql
