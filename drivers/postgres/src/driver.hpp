/*
 * Declares the PostgreSQL implementation of DatabaseDriver, whose asynchronous operations cover
 * catalogue queries, statement execution, paged reads, row edits and DDL. All of its state is set
 * once by the constructor: a shared connection pool, a result byte limit, an optional set of live
 * backend ids and a value conversion table. The private helpers run queries through the pool, look
 * up a table's columns, categorise filters and check row keys, which the public overrides can
 * share. Callers outside the driver can reach the pool itself and pick the insert forms used for
 * batch writes.
 */
#pragma once
#include <memory>

#include "connection.hpp"
#include "lumvex/core/async/pool.hpp"
#include "lumvex/core/driver.hpp"
#include "lumvex/core/live_ids.hpp"

namespace lumvex::postgres {

// The session's PostgreSQL driver: its only state is the shared pool of connections to
// the host chosen at connect time.
class PostgresDriver final : public DatabaseDriver {
 public:
  // The pool is moved in and shared with whoever else holds it; backend_pids may be null, and then
  // own_session_ids reports nothing. Only the address of values is kept, so that object must
  // outlive the driver.
  explicit PostgresDriver(std::shared_ptr<async::ConnectionPool> pool, std::size_t result_byte_limit = kResultByteLimit,
                          std::shared_ptr<LiveIdSet> backend_pids = nullptr,
                          const ValueConversion& values = postgres_value_conversion())
      : pool_(std::move(pool)),
        result_byte_limit_(result_byte_limit),
        backend_pids_(std::move(backend_pids)),
        values_(&values) {}

  DatabaseType database_type() const override { return DatabaseType::Postgres; }
  AsyncVoid test_connection() override;
  AsyncVoid close() override;
  AsyncResult<std::vector<std::string>> get_schemas() override;
  AsyncResult<std::vector<Table>> get_tables(std::string_view schema) override;
  AsyncResult<std::vector<Column>> get_columns(std::string_view schema, std::string_view table) override;
  AsyncResult<std::vector<Constraint>> get_constraints(std::string_view schema, std::string_view table) override;
  AsyncResult<std::vector<ForeignKey>> get_foreign_keys(std::string_view schema, std::string_view table) override;
  AsyncResult<std::vector<Index>> get_indexes(std::string_view schema, std::string_view table) override;
  AsyncResult<StatementResult> execute(std::string_view sql) override;
  AsyncResult<StatementResult> execute_with_limit(std::string_view sql, std::uint32_t limit, LimitMode mode) override;
  // Always true here, so callers may rely on pin_connection to hand out a dedicated connection.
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
  DatabaseMetadata get_metadata() const override;
  std::string quote_identifier(std::string_view identifier) const override;
  // Unqualified names fall back to the schema named "public".
  std::string default_schema() const override { return "public"; }
  std::string apply_row_limit(std::string_view sql, std::uint64_t limit) const override;
  // Returns a copy taken at call time, so later changes to the shared set do not show in it; it is
  // empty when no set was given.
  std::vector<std::string> own_session_ids() const override {
    return backend_pids_ ? backend_pids_->snapshot() : std::vector<std::string>{};
  }

  // Returned as a reference to the shared pointer, so a caller can copy it and keep the pool alive
  // past the driver.
  const std::shared_ptr<async::ConnectionPool>& pool() const { return pool_; }

  // How insert_rows may write a batch. PostgreSQL itself takes COPY, rows of defaults in one
  // statement and questions to its catalogue; other servers of the protocol get multi-row
  // INSERTs of at most `max_params` parameters, and rows of defaults one at a time.
  struct InsertForms {
    // True selects the PostgreSQL-only forms; false falls back to plain multi-row INSERTs.
    bool postgres = true;
    // Cap on parameters per INSERT when postgres is false; if each value is one parameter, a
    // 10-column table fits 6553 rows in one statement.
    std::size_t max_params = 65535;
  };
  // Not an override: it lets a caller choose the forms, while insert_rows takes the defaults
  // above. forms is passed by value.
  AsyncResult<InsertOutcomes> insert_rows_as(std::string_view schema, std::string_view table,
                                             const std::vector<RowValues>& rows, InsertForms forms);

  // How long close waits for lent connections (a session's own pin among them).
  static constexpr std::chrono::milliseconds kCloseBound{3000};

 private:
  // Defaults to text results with no declared parameter types, and reports failure as a
  // ClientError rather than throwing.
  Task<std::expected<ResultPtr, ClientError>> pooled_query(std::string_view sql, const Params& params,
                                                           WireFormat format = WireFormat::Text,
                                                           std::vector<Oid> types = {});
  // Yields the table's columns or a ClientError, for helpers that need the column list before
  // building SQL.
  Task<std::expected<std::vector<Column>, ClientError>> table_columns(std::string_view schema, std::string_view table);
  // Categorises the columns that the given filters refer to, against this table.
  Task<ColumnCategories> filter_categories(std::string_view schema, std::string_view table,
                                           const std::vector<Filter>& filters);
  // The key of a row edit after check_row_key against the table's columns.
  Task<Result<const PrimaryKeyValue::Composite*>> checked_key(std::string_view schema, std::string_view table,
                                                             const PrimaryKeyValue& key);
  // Runs one already-built edit statement with its parameters and yields the affected row count,
  // shared by update_row and delete_row.
  AsyncResult<std::uint64_t> single_row_edit(const std::string& sql, const Params& params);

  // Shared ownership: the pool lives as long as any holder, not only this driver.
  std::shared_ptr<async::ConnectionPool> pool_;
  // Fixed at construction; defaults to kResultByteLimit.
  std::size_t result_byte_limit_;
  std::shared_ptr<LiveIdSet> backend_pids_;  // of the pool's open connections
  // Non-owning; never null, since it is taken from a reference.
  const ValueConversion* values_;
};

}  // namespace lumvex::postgres
