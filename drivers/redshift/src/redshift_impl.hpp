#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lumvex/core/driver.hpp"
#include "lumvex/postgres/internal.hpp"
#include "lumvex/redshift/redshift_driver.hpp"

namespace lumvex::redshift {

// The session options every Redshift connection starts with.
inline constexpr const char* kRedshiftSessionOptions = "-c DateStyle=ISO,MDY -c TimeZone=UTC -c extra_float_digits=2";

// The connection settings of a request: its one host, 5439 by default, TLS either off or
// required. The start-up variables add certificate files (a root certificate that names a
// file turns on the host-name check), the application name and further server options.
postgres::ConnectParams redshift_connect_params(const ConnectRequest& request,
                                                const RedshiftEnvironment& environment = {});

DatabaseMetadata redshift_metadata();

// One result cell by its column's type name ("INT4", "TIMESTAMPTZ", ...): booleans,
// integers and floats as such (Null when unreadable); NUMERIC in decimal notation; DATE,
// TIME, TIMESTAMP and TIMESTAMPTZ (in UTC, " UTC" appended) in fixed text forms; anything
// else, or an unreadable value of those, through the fallback.
CellValue redshift_column_value(std::string_view type, postgres::Oid oid, std::optional<std::string_view> bytes,
                                postgres::WireFormat format);
// Valid UTF-8 as it is; else the bytes (binary, or the "\x" hex of text), as text when
// they are UTF-8, else "\x" and lowercase hex; Null when unreadable.
CellValue redshift_fallback_value(std::optional<std::string_view> bytes, postgres::WireFormat format);
void redshift_fallback_value(std::optional<std::string_view> bytes, postgres::WireFormat format, CellSink& out);
// The same conversion with the column's kind worked out once, straight into a result's rows.
postgres::ColumnType redshift_column_type(std::string_view type_name, postgres::Oid oid);
void redshift_column_value(const postgres::ColumnType& type, std::optional<std::string_view> bytes,
                           postgres::WireFormat format, CellSink& out);
// What statements, pins and pages of a Redshift session convert their rows with.
const postgres::ValueConversion& redshift_value_conversion() noexcept;

// What a filter value's text is read as, by the filtered column's type.
enum class ColumnKind : std::uint8_t { Integer, Numeric, Boolean, ByteString, Other, Unknown };
ColumnKind redshift_column_kind(std::string_view type);
struct ColumnKinds {
  std::vector<std::pair<std::string, ColumnKind>> entries;  // column name -> kind
  std::vector<std::string> key_columns;                     // the declared primary key
  ColumnKind find(std::string_view column) const;
};
// One filter value as a bound parameter: a "0x" hex string on a byte-string column
// becomes FROM_HEX($n) of its digits; other strings the form the column's kind reads.
std::string redshift_filter_value(ColumnKind kind, const JsonValue& value, postgres::Params& params);
std::string redshift_where_clause(const std::vector<Filter>& filters, const ColumnKinds& kinds,
                                  postgres::Params& params);

// A create_table type: what the PostgreSQL driver accepts, or such a type with "(max)".
bool is_valid_redshift_type(std::string_view type);
// One create_table column. A text default with a backslash is written as E'...', which reads
// the same whether standard_conforming_strings is on or off.
std::string redshift_column_definition(const Column& column);

// The DDL line of one constraint row; none for checks and other kinds.
std::optional<std::string> ddl_constraint_line(const postgres::RowReader& row);

// Catalogue rows: a column is nullable when is_nullable is NULL or "yes" in any case;
// constraint columns come sorted by name.
Column redshift_column_from_row(const postgres::RowReader& row);
Constraint redshift_constraint_from_row(const postgres::RowReader& row);

// Statements, paging, editing and pins run on the PostgreSQL driver over the same pool;
// the catalogue reads Redshift's own views.
class RedshiftDriver final : public DatabaseDriver {
 public:
  // Parameters of one multi-row INSERT: well within what the protocol can count.
  static constexpr std::size_t kMaxStatementParams = 32767;

  RedshiftDriver(std::shared_ptr<postgres::PostgresDriver> pg, std::size_t result_byte_limit)
      : pg_(std::move(pg)), result_byte_limit_(result_byte_limit) {}

  DatabaseType database_type() const override { return DatabaseType::Redshift; }
  AsyncVoid test_connection() override { return pg_->test_connection(); }
  AsyncVoid close() override { return pg_->close(); }
  AsyncResult<std::vector<std::string>> get_schemas() override;
  AsyncResult<std::vector<Table>> get_tables(std::string_view schema) override;
  AsyncResult<std::vector<Column>> get_columns(std::string_view schema, std::string_view table) override;
  AsyncResult<std::vector<Constraint>> get_constraints(std::string_view schema, std::string_view table) override;
  AsyncResult<std::vector<ForeignKey>> get_foreign_keys(std::string_view schema, std::string_view table) override;
  AsyncResult<std::vector<Index>> get_indexes(std::string_view schema, std::string_view table) override;
  AsyncResult<StatementResult> execute(std::string_view sql) override;
  AsyncResult<StatementResult> execute_with_limit(std::string_view sql, std::uint32_t limit, LimitMode mode) override;
  bool supports_pinning() const override { return true; }
  AsyncResult<std::unique_ptr<PinnedConnection>> pin_connection() override { return pg_->pin_connection(); }
  AsyncVoid seed_from_sql(std::string_view script) override;
  AsyncResult<QueryResult> select_rows(std::string_view schema, std::string_view table,
                                       const TablePageQuery& page) override;
  AsyncResult<std::uint64_t> count_rows(std::string_view schema, std::string_view table,
                                        const std::vector<Filter>& filters) override;
  AsyncVoid insert_row(std::string_view schema, std::string_view table, const RowValues& row) override {
    return pg_->insert_row(schema, table, row);
  }
  // Multi-row INSERTs: Redshift has neither COPY from the client nor PostgreSQL's catalogue.
  AsyncResult<InsertOutcomes> insert_rows(std::string_view schema, std::string_view table,
                                          const std::vector<RowValues>& rows) override {
    postgres::PostgresDriver::InsertForms forms;
    forms.postgres = false;
    forms.max_params = kMaxStatementParams;
    return pg_->insert_rows_as(schema, table, rows, forms);
  }
  AsyncResult<std::uint64_t> update_row(std::string_view schema, std::string_view table, const PrimaryKeyValue& key,
                                        const RowValues& changes) override {
    return pg_->update_row(schema, table, key, changes);
  }
  AsyncResult<std::uint64_t> delete_row(std::string_view schema, std::string_view table,
                                        const PrimaryKeyValue& key) override {
    return pg_->delete_row(schema, table, key);
  }
  AsyncResult<std::vector<std::string>> get_databases() override;
  AsyncResult<TableItems<ForeignKey>> get_all_foreign_keys(std::string_view schema,
                                                           const std::vector<std::string>& tables) override;
  AsyncResult<TableItems<Index>> get_all_indexes(std::string_view schema,
                                                 const std::vector<std::string>& tables) override;
  AsyncVoid create_table(std::string_view schema, std::string_view table, const std::vector<Column>& columns) override;
  AsyncVoid use_schema(std::string_view schema) override;
  std::optional<std::string> use_schema_statement(std::string_view schema) const override {
    return pg_->use_schema_statement(schema);
  }
  AsyncResult<std::optional<std::string>> get_view_definition(std::string_view schema,
                                                              std::string_view view) override;
  AsyncResult<std::string> get_table_ddl(std::string_view schema, std::string_view table) override;
  DatabaseMetadata get_metadata() const override { return redshift_metadata(); }
  std::string quote_identifier(std::string_view identifier) const override {
    return pg_->quote_identifier(identifier);
  }
  std::string default_schema() const override { return "public"; }
  std::vector<std::string> own_session_ids() const override { return pg_->own_session_ids(); }

 private:
  // One catalogue statement on a pool connection; failures are Query with the client text.
  Task<Result<postgres::ResultPtr>> catalog_query(std::string_view sql, const postgres::Params& params,
                                                  bool list_second = false);

  // The kinds of the table's columns, read only when there are filters; empty when the
  // listing fails.
  // Read only when there are filters, or when `with_keys` (a page with no sort of its own).
  Task<ColumnKinds> column_kinds(std::string_view schema, std::string_view table, const std::vector<Filter>& filters,
                                 bool with_keys = false);

  // The caller's text after the chosen schema's SET, in one request.
  std::string schema_prefixed(std::string_view sql) const;

  std::shared_ptr<postgres::PostgresDriver> pg_;
  std::size_t result_byte_limit_;
  // The schema of use_schema, held only to copy or replace it.
  mutable std::mutex schema_mutex_;
  std::optional<std::string> current_schema_;
};

}  // namespace lumvex::redshift
