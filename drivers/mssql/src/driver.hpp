/*
 * Declares the SQL Server implementation of the core DatabaseDriver interface, built on a shared
 * connection pool of TDS sessions. The factory makes one driver for each pool that starts. It
 * gives the driver the same atomic flag that the pool's LoginFailureSink writes, so login failures
 * seen by the pool stay visible through the driver's login_failed_. Catalogue methods go through
 * catalog_query and catalog_list, which run NVARCHAR-parameterised queries on a checked-out
 * session. columns_on instead works on a session the caller already holds.
 */
#pragma once
#include <atomic>
#include <memory>
#include <string>

#include "lumvex/core/async/pool.hpp"
#include "lumvex/core/driver.hpp"
#include "lumvex/core/query_result.hpp"
#include "tds/session.hpp"

namespace lumvex::mssql {

// The pool's error sink: records failed logins (server error 18456) in a flag the driver
// shares, and logs every connection failure.
struct LoginFailureSink {
  // Shared with the driver's login_failed_; the factory creates it false and hands the same
  // pointer to both the sink and the driver.
  std::shared_ptr<std::atomic<bool>> flag;
  void operator()(const async::PoolError& e) const;
  std::string debug_text() const;
};

// Shared failure text for an expired or rejected access token.
inline constexpr const char* kAccessTokenExpiredText =
    "Azure AD access token expired or invalid \xe2\x80\x94 reconnect with a fresh token";

class MssqlDriver final : public DatabaseDriver {
 public:
  // login_failed must be the flag given to the pool's sink. access_token is true when the driver
  // was built in token mode. The factory passes no byte limit, so kResultByteLimit applies.
  MssqlDriver(std::shared_ptr<async::ConnectionPool> pool, std::shared_ptr<std::atomic<bool>> login_failed,
              bool access_token, std::size_t result_byte_limit = kResultByteLimit);
  ~MssqlDriver() override;

  DatabaseType database_type() const override { return DatabaseType::Mssql; }
  AsyncVoid test_connection() override;
  AsyncVoid close() override;
  AsyncResult<std::vector<std::string>> get_schemas() override;
  AsyncResult<std::vector<Table>> get_tables(std::string_view schema) override;
  AsyncResult<std::vector<Column>> get_columns(std::string_view schema, std::string_view table) override;
  AsyncResult<std::vector<Constraint>> get_constraints(std::string_view schema, std::string_view table) override;
  AsyncResult<std::vector<ForeignKey>> get_foreign_keys(std::string_view schema, std::string_view table) override;
  AsyncResult<std::vector<Index>> get_indexes(std::string_view schema, std::string_view table) override;
  AsyncResult<StatementResult> execute_with_limit(std::string_view sql, std::uint32_t limit, LimitMode mode) override;
  AsyncResult<std::unique_ptr<PinnedConnection>> pin_connection() override;
  AsyncResult<std::vector<std::string>> get_databases() override;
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
  AsyncVoid create_table(std::string_view schema, std::string_view table, const std::vector<Column>& columns) override;
  // Always nullopt, so no per-schema switch statement is ever issued for this driver.
  std::optional<std::string> use_schema_statement(std::string_view) const override { return std::nullopt; }
  AsyncResult<std::optional<std::string>> get_view_definition(std::string_view schema, std::string_view view) override;
  AsyncResult<std::string> get_table_ddl(std::string_view schema, std::string_view table) override;
  DatabaseMetadata get_metadata() const override;
  // Used when a caller names no schema.
  std::string default_schema() const override { return "dbo"; }
  std::string quote_identifier(std::string_view identifier) const override;
  std::string apply_row_limit(std::string_view sql, std::uint64_t limit) const override;

  // A pooled session, or the error a check-out failure gives (the access-token rule).
  AsyncResult<async::PooledConnection> checkout();

  // Exposes the shared pool so other code can check out sessions against the same connections.
  const std::shared_ptr<async::ConnectionPool>& pool() const { return pool_; }
  bool access_token() const { return access_token_; }

 private:
  // One catalogue query with NVARCHAR parameters; the failure is the client's own text.
  AsyncResult<TdsBatchResult> catalog_query(std::string_view sql, std::vector<std::optional<std::string>> params);
  // Runs sql through catalog_query and maps each result row through decode, so every catalogue
  // listing shares one query-and-error path.
  template <class T, class Decode>
  AsyncResult<std::vector<T>> catalog_list(std::string_view sql, std::vector<std::optional<std::string>> params,
                                           Decode decode);
  // Takes an already checked-out session, letting a caller that holds one avoid a second pool
  // checkout.
  AsyncResult<std::vector<Column>> columns_on(TdsSession& s, std::string_view schema, std::string_view table);

  std::shared_ptr<async::ConnectionPool> pool_;
  // Set by LoginFailureSink when the pool reports server error 18456; read here after the pool has
  // failed.
  std::shared_ptr<std::atomic<bool>> login_failed_;
  // True only when the auth mode was AadToken.
  bool access_token_;
  // Upper bound in bytes on a result set, defaulting to kResultByteLimit.
  std::size_t result_byte_limit_;
};

}  // namespace lumvex::mssql
