/*
 * Test double for DatabaseDriver. The engine type is fixed at construction, and the connection
 * test and close both succeed. Every schema, table and row operation, execute_with_limit included,
 * fails with the not_supported error from no(). Metadata is empty, the default schema is public,
 * and row limits are never applied.
 */
#pragma once
// A DatabaseDriver whose catalogue operations are unsupported; tests override what they use.
#include <string>

#include "lumvex/core/driver.hpp"

namespace lumvex::ops::testing {

class StubDriver : public DatabaseDriver {
 public:
  // Defaults to Postgres, which makes quote_identifier use double quotes.
  explicit StubDriver(DatabaseType type = DatabaseType::Postgres) : type_(type) {}

  DatabaseType database_type() const override { return type_; }
  AsyncVoid test_connection() override { co_return VoidResult{}; }
  AsyncVoid close() override { co_return VoidResult{}; }
  AsyncResult<std::vector<std::string>> get_schemas() override { co_return no(); }
  AsyncResult<std::vector<Table>> get_tables(std::string_view) override { co_return no(); }
  AsyncResult<std::vector<Column>> get_columns(std::string_view, std::string_view) override { co_return no(); }
  AsyncResult<std::vector<Constraint>> get_constraints(std::string_view, std::string_view) override { co_return no(); }
  AsyncResult<std::vector<ForeignKey>> get_foreign_keys(std::string_view, std::string_view) override { co_return no(); }
  AsyncResult<std::vector<Index>> get_indexes(std::string_view, std::string_view) override { co_return no(); }
  // Running a statement is refused too, so any test that sends SQL through this driver must
  // override it.
  AsyncResult<StatementResult> execute_with_limit(std::string_view, std::uint32_t, LimitMode) override { co_return no(); }
  AsyncResult<QueryResult> select_rows(std::string_view, std::string_view, const TablePageQuery&) override {
    co_return no();
  }
  AsyncResult<std::uint64_t> count_rows(std::string_view, std::string_view, const std::vector<Filter>&) override {
    co_return no();
  }
  AsyncVoid insert_row(std::string_view, std::string_view, const RowValues&) override { co_return no(); }
  AsyncResult<std::uint64_t> update_row(std::string_view, std::string_view, const PrimaryKeyValue&,
                                        const RowValues&) override {
    co_return no();
  }
  AsyncResult<std::uint64_t> delete_row(std::string_view, std::string_view, const PrimaryKeyValue&) override {
    co_return no();
  }
  AsyncVoid create_table(std::string_view, std::string_view, const std::vector<Column>&) override { co_return no(); }
  AsyncResult<std::optional<std::string>> get_view_definition(std::string_view, std::string_view) override {
    co_return no();
  }
  AsyncResult<std::string> get_table_ddl(std::string_view, std::string_view) override { co_return no(); }
  DatabaseMetadata get_metadata() const override { return {}; }
  std::string default_schema() const override { return "public"; }

  // Wraps the name in the engine's quotes: backticks for MySQL, brackets for MSSQL, double quotes
  // otherwise. Only the closing character is doubled inside the name, so a]b on MSSQL gives
  // [a]]b], while an opening '[' stays single.
  std::string quote_identifier(std::string_view id) const override {
    char open = '"';
    char close = '"';
    if (type_ == DatabaseType::Mysql) open = close = '`';
    if (type_ == DatabaseType::Mssql) {
      open = '[';
      close = ']';
    }
    std::string out(1, open);
    for (char c : id) {
      if (c == close) out.push_back(c);
      out.push_back(c);
    }
    out.push_back(close);
    return out;
  }
  // Returns the text unchanged and ignores the limit.
  std::string apply_row_limit(std::string_view sql, std::uint64_t) const override { return std::string(sql); }

 private:
  // The one not_supported error shared by every refused operation, returned as std::unexpected so
  // each coroutine can co_return it as its failed result.
  static std::unexpected<AppError> no() { return fail(AppError::not_supported("stub")); }
  DatabaseType type_;
};

}  // namespace lumvex::ops::testing
