#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <boost/asio/this_coro.hpp>

#include "lumvex/core/async/mutex.hpp"
#include "lumvex/core/driver_support/batch_insert.hpp"
#include "lumvex/core/driver_support/sql_build.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/core/sql_text.hpp"
#include "lumvex/core/unicode.hpp"
#include "lumvex/oracle/catalog.hpp"
#include "lumvex/oracle/rows.hpp"
#include "lumvex/oracle/sql_text.hpp"
#include "lumvex/oracle/thin_driver.hpp"
#include "lumvex/oracle_thin/statement.hpp"
#include "lumvex/oracle_thin/types/cells.hpp"
#include "lumvex/oracle_thin/types/number.hpp"

namespace lumvex::oracle {
namespace ot = oracle_thin;
using ot::OracleValue;

namespace {

constexpr std::uint32_t kCatalogRows = 10000;
constexpr std::uint32_t kExecuteLimit = 10000;
constexpr auto kListCacheTtl = std::chrono::seconds(300);

using Rows = std::vector<ot::ThinRow>;

const std::string* text_at(const ot::ThinRow& r, std::size_t i) {
  if (i >= r.values.size() || r.values[i].kind() != OracleValue::Kind::String) return nullptr;
  return &std::get<1>(r.values[i].data);
}
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return ms < 0 ? 0 : std::uint64_t(ms);
}

std::vector<Column> thin_result_columns(const std::vector<ot::ColumnInfo>& cols) {
  std::vector<Column> out;
  out.reserve(cols.size());
  for (const auto& c : cols) out.push_back(Column{c.name, std::string(ot::oracle_type_sql_name(c.oracle_type)), c.nullable});
  return out;
}

// Dates with a 'T', RAW as hex, LOBs as a placeholder: the grid's forms, whether a row is read
// straight into cells or through values.
constexpr ot::CellStyle kThinCellStyle{'T', true, true};

// The user's text as sent: trimmed; trailing semicolons dropped except after a PL/SQL unit,
// whose closing "END;" belongs to it, also when a comment stands before it.
std::string normalise_user_sql(std::string_view sql) {
  std::string t(unicode::trim(sql));
  if (is_oracle_plsql_unit(t)) return t;
  while (!t.empty() && t.back() == ';') t.pop_back();
  return t;
}

// Rows past the result's byte limit were read and dropped: the result says it was cut.
void cut_notice(const ot::StatementOutcome& r, std::size_t limit, QueryResult& q) {
  if (!r.cut_at_byte_limit) return;
  q.truncated = true;
  q.notice = ResultByteBudget(limit).notice();
}

std::string oracle_quote(std::string_view name) {
  auto q = quote_oracle_identifier(name);
  return q ? *q : std::string("\"\"");
}

// A catalogue row as the shared row mappings read it.
class ThinCatalogRow final : public OracleCatalogRow {
 public:
  explicit ThinCatalogRow(const ot::ThinRow& row) : row_(row) {}
  std::expected<std::string, std::string> text(std::size_t i) const override {
    if (i >= row_.values.size()) return std::unexpected("column index out of range");
    const OracleValue& v = row_.values[i];
    if (v.kind() == OracleValue::Kind::Null) return std::unexpected("NULL value found");
    if (v.kind() != OracleValue::Kind::String) return std::unexpected("value is not text");
    return std::get<1>(v.data);
  }
  std::expected<std::int64_t, std::string> int64(std::size_t i) const override {
    if (i >= row_.values.size()) return std::unexpected("column index out of range");
    const OracleValue& v = row_.values[i];
    if (v.kind() == OracleValue::Kind::Null) return std::unexpected("NULL value found");
    if (auto n = thin_value_as_i64(v)) return *n;
    return std::unexpected("value does not convert to an integer");
  }

 private:
  const ot::ThinRow& row_;
};

// Every row through one mapping; the first row that does not map fails the listing.
template <class T, class Map>
std::expected<std::vector<T>, AppError> map_thin_rows(const Rows& rows, Map map) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    auto item = map(ThinCatalogRow(r));
    if (!item) return std::unexpected(AppError::query(std::move(item.error())));
    out.push_back(std::move(*item));
  }
  return out;
}

// The filter kinds and key columns of a table; empty when they cannot be read.
struct ThinTableShape {
  LiteralKindMap kinds;
  std::vector<std::string> key_columns;
};

std::string own_text(const AppError& e) {
  if (const auto* c = e.get_if<errors::Connection>()) return c->message;
  if (const auto* q = e.get_if<errors::Query>()) return q->message;
  return e.message();
}

struct CachedTables {
  std::vector<Table> tables;
  std::chrono::steady_clock::time_point at;
};

class OracleThinDriver final : public DatabaseDriver, public std::enable_shared_from_this<OracleThinDriver> {
 public:
  OracleThinDriver(ThinConnectionPtr c, std::string schema, std::shared_ptr<const ConnectRequest> request,
                   ThinDriverConfig config)
      : default_schema_(std::move(schema)), connection_(std::move(c)), request_(std::move(request)),
        config_(std::move(config)) {}

  DatabaseType database_type() const override { return DatabaseType::Oracle; }

  AsyncVoid test_connection() override {
    auto r = co_await run_query(std::string(kOraclePingSql), {}, 1);
    if (!r) co_return std::unexpected(r.error());
    co_return VoidResult{};
  }

  AsyncVoid close() override {
    auto statement = co_await statement_lock_.lock();
    if (!statement) co_return VoidResult{};
    auto conn = co_await connection_lock_.lock();
    if (!conn) co_return VoidResult{};
    ThinConnectionPtr c = connection_;
    conn->unlock();
    if (c) co_await ot::thin_connection_close(*c, config_.close_times);
    co_return VoidResult{};
  }

  AsyncResult<std::vector<std::string>> get_schemas() override {
    auto r = co_await run_catalog(std::string(kOracleSchemaListSql), {});
    if (!r) co_return std::unexpected(r.error());
    co_return map_thin_rows<std::string>(r->rows, [](const OracleCatalogRow& row) { return map_oracle_schema_row(row); });
  }

  AsyncResult<std::vector<Table>> get_tables(std::string_view schema) override {
    // Names as stored: "hr" is not the login's schema HR.
    const std::string s(schema);
    const bool own = s == default_schema_;
    log::emit(log::Level::Debug, kThinTarget,
              own ? "oracle list_tables: own-schema path" : "oracle list_tables: cross-schema path",
              {{"schema", s}, {"default", default_schema_}});
    if (!own) {
      auto g = co_await cache_lock_.lock();
      if (!g) co_return std::unexpected(AppError::internal("cancelled"));
      auto it = cache_.find(s);
      if (it != cache_.end() && config_.clock->monotonic_now() - it->second.at < kListCacheTtl) {
        log::emit(log::Level::Debug, kThinTarget, "oracle list_tables: cross-schema cache hit",
                  {{"schema", s}, {"count", std::to_string(it->second.tables.size())}});
        co_return it->second.tables;
      }
      g->unlock();
      log::emit(log::Level::Debug, kThinTarget, "oracle list_tables: cross-schema cache miss", {{"schema", s}});
    }
    std::vector<OracleValue> binds{OracleValue::string(s), OracleValue::string(s)};
    auto r = co_await run_catalog(std::string(kOracleTableListThinSql), std::move(binds));
    if (!r) co_return std::unexpected(r.error());
    auto out = map_thin_rows<Table>(r->rows, [](const OracleCatalogRow& row) { return map_oracle_table_row(row); });
    if (!out) co_return std::unexpected(out.error());
    if (!own) {
      auto g = co_await cache_lock_.lock();
      if (g) cache_[s] = CachedTables{*out, config_.clock->monotonic_now()};
    }
    co_return out;
  }

  AsyncResult<std::vector<Column>> get_columns(std::string_view schema, std::string_view table) override {
    auto cols = co_await run_catalog(std::string(kOracleColumnSql), owner_and(schema, table));
    if (!cols) co_return std::unexpected(cols.error());
    auto keys = co_await run_catalog(std::string(kOraclePrimaryKeyColumnSql), owner_and(schema, table));
    if (!keys) co_return std::unexpected(keys.error());
    std::vector<std::string> key_set;
    for (const auto& row : keys->rows)
      if (const std::string* t = text_at(row, 0)) key_set.push_back(*t);
    co_return map_thin_rows<Column>(
        cols->rows, [&key_set](const OracleCatalogRow& row) { return map_oracle_column_row(row, key_set); });
  }

  AsyncResult<std::vector<Constraint>> get_constraints(std::string_view schema, std::string_view table) override {
    auto r = co_await run_catalog(std::string(kOracleConstraintSql), owner_and(schema, table));
    if (!r) co_return std::unexpected(r.error());
    co_return map_thin_rows<Constraint>(r->rows,
                                        [](const OracleCatalogRow& row) { return map_oracle_constraint_row(row); });
  }

  AsyncResult<std::vector<ForeignKey>> get_foreign_keys(std::string_view schema, std::string_view table) override {
    auto r = co_await run_catalog(std::string(kOracleForeignKeySql), owner_and(schema, table));
    if (!r) co_return std::unexpected(r.error());
    co_return map_thin_rows<ForeignKey>(r->rows,
                                        [](const OracleCatalogRow& row) { return map_oracle_foreign_key_row(row); });
  }

  AsyncResult<std::vector<Index>> get_indexes(std::string_view schema, std::string_view table) override {
    auto r = co_await run_catalog(std::string(kOracleIndexSql), owner_and(schema, table));
    if (!r) co_return std::unexpected(r.error());
    co_return map_thin_rows<Index>(r->rows, [](const OracleCatalogRow& row) { return map_oracle_index_row(row); });
  }

  AsyncResult<StatementResult> execute(std::string_view sql) override {
    return execute_with_limit(sql, kExecuteLimit, LimitMode::ReadToEnd);
  }

  AsyncResult<StatementResult> execute_with_limit(std::string_view sql, std::uint32_t limit, LimitMode) override {
    std::string text = normalise_user_sql(sql);
    const auto kind = ot::new_thin_statement(text).kind;
    const bool query = kind == ot::StatementKind::Query;
    const auto start = std::chrono::steady_clock::now();
    // One row past the limit tells whether there were more.
    const std::uint32_t ask = limit == std::numeric_limits<std::uint32_t>::max() ? limit : limit + 1;
    QueryResult q;
    auto r = co_await run_statement(std::move(text), {}, ask, !query, false, &q.rows);
    if (!r) co_return std::unexpected(r.error());
    if (!r->is_query) co_return StatementResult{AffectedRows{r->result.row_count, elapsed_ms(start)}};
    const auto& cols = r->shown.empty() ? r->result.columns : r->shown;
    q.columns = thin_result_columns(cols);
    const std::size_t got = q.rows.size();
    q.truncated = got > limit || (r->result.more_rows && got >= ask);
    if (got > limit) q.rows.truncate(limit);
    cut_notice(*r, config_.result_byte_limit, q);
    q.total_rows = q.rows.size();
    q.execution_time_ms = elapsed_ms(start);
    co_return StatementResult{std::move(q)};
  }

  bool supports_pinning() const override { return false; }

  AsyncResult<QueryResult> select_rows(std::string_view schema, std::string_view table,
                                       const TablePageQuery& page) override {
    if (auto name = qualified_table_name(schema, table); !name) co_return std::unexpected(name.error());
    ThinTableShape shape;
    if (!page.filters.empty() || page.sort.empty()) shape = co_await table_shape(schema, table);
    auto sql = build_oracle_page_sql(schema, table, page, shape.kinds, shape.key_columns);
    if (!sql) co_return std::unexpected(sql.error());
    auto total = co_await count_with(schema, table, page.filters, shape.kinds);
    if (!total) co_return std::unexpected(total.error());
    const auto start = std::chrono::steady_clock::now();
    const std::uint32_t ask = std::max<std::uint32_t>(page.page_size, 1);
    QueryResult q;
    auto r = co_await run_statement(sql->page, {}, ask, false, false, &q.rows);
    // Views over joins have no ROWID; they page in the server's order.
    if (!r && !sql->unordered.empty() && !poisoned_.load() && !r.error().is<errors::Connection>()) {
      q.rows = ResultRows{};
      r = co_await run_statement(sql->unordered, {}, ask, false, false, &q.rows);
    }
    if (!r) co_return std::unexpected(r.error());
    q.columns = thin_result_columns(r->shown.empty() ? r->result.columns : r->shown);
    if (q.rows.size() > page.page_size) q.rows.truncate(page.page_size);
    cut_notice(*r, config_.result_byte_limit, q);
    q.total_rows = *total;
    q.execution_time_ms = elapsed_ms(start);
    co_return q;
  }

  AsyncResult<std::uint64_t> count_rows(std::string_view schema, std::string_view table,
                                        const std::vector<Filter>& filters) override {
    if (auto name = qualified_table_name(schema, table); !name) co_return std::unexpected(name.error());
    ThinTableShape shape;
    if (!filters.empty()) shape = co_await table_shape(schema, table);
    co_return co_await count_with(schema, table, filters, shape.kinds);
  }

  AsyncVoid insert_row(std::string_view schema, std::string_view table, const RowValues& row) override {
    auto name = qualified_table_name(schema, table);
    if (!name) co_return std::unexpected(name.error());
    auto sql = build_oracle_insert(*name, row);
    if (!sql) co_return std::unexpected(sql.error());
    auto r = co_await run_dml(std::move(*sql));
    if (!r) co_return std::unexpected(r.error());
    co_return VoidResult{};
  }

  AsyncResult<InsertOutcomes> insert_rows(std::string_view schema, std::string_view table,
                                          const std::vector<RowValues>& rows) override {
    auto name = qualified_table_name(schema, table);
    // Rows without columns have no INSERT of their own to put in a block.
    if (rows.size() < 2 || rows.front().empty() || !driver_support::same_columns(rows) || !name)
      co_return co_await DatabaseDriver::insert_rows(schema, table, rows);
    driver_support::BatchInsertSteps steps;
    steps.first_range = [&](std::size_t from) { return oracle_block_rows(rows, from); };
    steps.insert_one = [&](std::size_t i) { return insert_row(schema, table, rows[i]); };
    steps.insert_range = [&](std::size_t from, std::size_t n) -> Task<driver_support::RangeOutcome> {
      auto block = build_oracle_insert_block(*name, &rows[from], n);
      if (!block) {
        driver_support::RangeFailure every{std::move(block.error()), false};
        co_return std::unexpected(std::move(every));
      }
      auto r = co_await run_dml(std::move(*block));
      if (r) co_return driver_support::RangeOutcome{};
      // A lost session may have committed the block.
      const bool lost = r.error().is<errors::Connection>();
      driver_support::RangeFailure failure{std::move(r.error()), !lost};
      co_return std::unexpected(std::move(failure));
    };
    co_return co_await driver_support::insert_in_halves(rows.size(), steps);
  }

  AsyncResult<std::uint64_t> update_row(std::string_view schema, std::string_view table, const PrimaryKeyValue& key,
                                        const RowValues& changes) override {
    auto name = qualified_table_name(schema, table);
    if (!name) co_return std::unexpected(name.error());
    auto set = build_oracle_set_list(changes);
    if (!set) co_return std::unexpected(set.error());
    auto where = build_pk_predicate(key);
    if (!where) co_return std::unexpected(where.error());
    std::string sql = fmt::format("UPDATE {} SET {} WHERE {}", *name, driver_support::join(*set, ", "), *where);
    co_return co_await run_dml(std::move(sql));
  }

  AsyncResult<std::uint64_t> delete_row(std::string_view schema, std::string_view table,
                                        const PrimaryKeyValue& key) override {
    auto name = qualified_table_name(schema, table);
    if (!name) co_return std::unexpected(name.error());
    auto where = build_pk_predicate(key);
    if (!where) co_return std::unexpected(where.error());
    std::string sql = fmt::format("DELETE FROM {} WHERE {}", *name, *where);
    co_return co_await run_dml(std::move(sql));
  }

  AsyncVoid create_table(std::string_view schema, std::string_view table, const std::vector<Column>& columns) override {
    // The schema is named as listed; the new table takes the usual stored (upper) case.
    auto name = qualified_table_name(schema, unicode::to_upper(table));
    if (!name) co_return std::unexpected(name.error());
    // Type texts are checked too: a column's type is written into the statement as it is.
    auto defs = render_column_definitions(columns);
    if (!defs) co_return std::unexpected(defs.error());
    std::string sql = fmt::format("CREATE TABLE {} ({})", *name, driver_support::join(*defs, ", "));
    auto r = co_await run_dml(std::move(sql));
    if (!r) co_return std::unexpected(r.error());
    co_return VoidResult{};
  }

  AsyncVoid use_schema(std::string_view schema) override {
    auto q = quote_oracle_identifier(schema);
    if (!q) co_return std::unexpected(q.error());
    auto r = co_await run_dml("ALTER SESSION SET CURRENT_SCHEMA = " + *q);
    if (!r) co_return std::unexpected(r.error());
    co_return VoidResult{};
  }

  std::optional<std::string> use_schema_statement(std::string_view) const override { return std::nullopt; }

  AsyncResult<std::optional<std::string>> get_view_definition(std::string_view schema, std::string_view view) override {
    auto r = co_await run_catalog(std::string(kOracleViewTextSql), owner_and(schema, view));
    if (!r) co_return std::unexpected(r.error());
    if (r->rows.empty()) co_return std::optional<std::string>{};
    const std::string* text = text_at(r->rows[0], 0);
    if (!text) co_return std::optional<std::string>{};
    co_return std::optional<std::string>{oracle_view_definition(schema, view, *text)};
  }

  AsyncResult<std::string> get_table_ddl(std::string_view schema, std::string_view table) override {
    for (const auto sql : kOracleDdlTransformSql) {
      // Session settings: a failure only means a plainer text.
      auto r = co_await run_statement(std::string(sql), {}, 1, false, true);
      (void)r;
    }
    std::vector<OracleValue> binds{OracleValue::string(std::string(table)), OracleValue::string(std::string(schema))};
    auto r = co_await run_query(std::string(kOracleDdlSql), std::move(binds), 1);
    if (!r) co_return std::unexpected(r.error());
    if (r->result.rows.empty()) co_return std::string();
    const std::string* text = text_at(r->result.rows[0], 0);
    if (!text) co_return std::string();
    co_return oracle_trim_ddl(*text);
  }

  DatabaseMetadata get_metadata() const override {
    DatabaseMetadata m;
    m.database_type = "oracle";
    using C = TypeCategory;
    m.type_definitions = {
        {"NUMBER", "Number", C::Numeric, false, true},       {"BINARY_FLOAT", "Binary Float", C::Numeric, false, false},
        {"BINARY_DOUBLE", "Binary Double", C::Numeric, false, false}, {"VARCHAR2", "Varchar2", C::Text, true, false},
        {"NVARCHAR2", "NVarchar2", C::Text, true, false},    {"CHAR", "Char", C::Text, true, false},
        {"CLOB", "CLOB", C::Text, false, false},             {"DATE", "Date", C::Datetime, false, false},
        {"TIMESTAMP", "Timestamp", C::Datetime, false, false}, {"BLOB", "BLOB", C::Binary, false, false},
        {"RAW", "Raw", C::Binary, true, false},
    };
    m.operators = {"=", "!=", "<", ">", "<=", ">=", "LIKE", "NOT LIKE", "IN", "NOT IN", "IS NULL", "IS NOT NULL", "BETWEEN"};
    m.capabilities = Capabilities{true, false, true, true, false};
    return m;
  }

  std::string quote_identifier(std::string_view identifier) const override { return oracle_quote(identifier); }
  std::string default_schema() const override { return default_schema_; }
  std::string apply_row_limit(std::string_view sql, std::uint64_t limit) const override {
    return append_limit_clause(sql, fmt::format("FETCH FIRST {} ROWS ONLY", limit), DatabaseType::Oracle);
  }

 private:
  static std::vector<OracleValue> owner_and(std::string_view owner, std::string_view name) {
    return {OracleValue::string(std::string(owner)), OracleValue::string(std::string(name))};
  }

  // Kinds for the filter literals and the key columns for the default order, from the columns.
  // One catalogue statement (columns with their key flag), as in thick mode: pages read it each time.
  Task<ThinTableShape> table_shape(std::string_view schema, std::string_view table) {
    ThinTableShape shape;
    std::vector<OracleValue> binds = owner_and(schema, table);
    for (auto& v : owner_and(schema, table)) binds.push_back(std::move(v));
    auto r = co_await run_catalog(std::string(kOracleColumnWithKeySql), std::move(binds));
    if (!r) co_return shape;
    auto cols = map_thin_rows<Column>(
        r->rows, [](const OracleCatalogRow& row) { return map_oracle_column_with_key_row(row); });
    if (!cols) co_return shape;
    for (const auto& c : *cols) {
      shape.kinds.emplace(c.name, classify_oracle_type(c.data_type));
      if (c.is_primary_key) shape.key_columns.push_back(c.name);
    }
    co_return shape;
  }

  // Another schema's table is counted only when the listing shows it: a table without the
  // grant would fail with a bare ORA-00942.
  AsyncResult<std::uint64_t> count_with(std::string_view schema, std::string_view table,
                                        const std::vector<Filter>& filters, const LiteralKindMap& kinds) {
    if (schema != default_schema_) {
      auto tables = co_await get_tables(schema);
      if (!tables) co_return std::unexpected(tables.error());
      bool seen = false;
      for (const auto& x : *tables) seen = seen || x.name == table;
      if (!seen)
        co_return std::unexpected(AppError::query(fmt::format("No SELECT privilege on \"{}\".\"{}\"", schema, table)));
    }
    auto sql = build_oracle_count_sql(schema, table, filters, kinds);
    if (!sql) co_return std::unexpected(sql.error());
    auto r = co_await run_query(std::move(*sql), {}, 1);
    if (!r) co_return std::unexpected(r.error());
    if (r->result.rows.empty() || r->result.rows[0].values.empty()) co_return std::uint64_t{0};
    const auto n = thin_value_as_i64(r->result.rows[0].values[0]);
    co_return n && *n > 0 ? std::uint64_t(*n) : std::uint64_t{0};
  }

  AsyncResult<ot::StatementOutcome> run_query(std::string sql, std::vector<OracleValue> binds, std::uint32_t rows) {
    return run_statement(std::move(sql), std::move(binds), rows, false);
  }

  // Catalogue listings are read whole or not at all: a cut list would look complete.
  AsyncResult<ot::ThinQueryResult> run_catalog(std::string sql, std::vector<OracleValue> binds) {
    auto r = co_await run_statement(std::move(sql), std::move(binds), kCatalogRows, false);
    if (!r) co_return std::unexpected(r.error());
    if (r->result.more_rows && r->result.rows.size() >= kCatalogRows)
      co_return std::unexpected(AppError::query(fmt::format("catalogue listing has more than {} rows", kCatalogRows)));
    co_return std::move(r->result);
  }

  AsyncResult<std::uint64_t> run_dml(std::string sql) {
    auto r = co_await run_statement(std::move(sql), {}, 1, true);
    if (!r) co_return std::unexpected(r.error());
    co_return r->result.row_count;
  }

  // A statement abandoned half-way (its frame destroyed mid-exchange) leaves the session in an
  // unknown state: it is closed and a fresh one opened before the next statement.
  struct CancelGuard {
    OracleThinDriver* driver;
    ot::ThinConnection* connection;
    bool armed = true;
    ~CancelGuard() {
      if (armed) driver->abandon(*connection);
    }
  };

  void abandon(ot::ThinConnection& c) noexcept {
    c.mark_closed();
    abandoned_.store(true);
    poisoned_.store(true);
  }

  static bool cancel_requested(const boost::asio::cancellation_state& cs) {
    return cs.cancelled() != boost::asio::cancellation_type::none;
  }

  // The one statement path: session repair first, then the exchange, then what the failure
  // says about the session. With `cells`, a query's rows go there instead of into the outcome.
  AsyncResult<ot::StatementOutcome> run_statement(std::string sql, std::vector<OracleValue> binds,
                                                  std::uint32_t rows, bool commit, bool quiet = false,
                                                  ResultRows* cells = nullptr) {
    auto self = shared_from_this();
    // Until the exchange starts nothing was sent: a cancel then leaves the session as it is.
    auto statement = co_await statement_lock_.lock();
    if (!statement) co_return std::unexpected(AppError::connection("cancelled"));
    auto repaired = co_await ensure_session();
    if (!repaired) co_return std::unexpected(repaired.error());
    if (log::enabled(log::Level::Debug, kThinTarget))
      log::emit(log::Level::Debug, kThinTarget, "oracle run_query",
                {{"sql_length", std::to_string(sql.size())}, {"binds", std::to_string(binds.size())}});
    auto conn = co_await connection_lock_.lock();
    if (!conn) co_return std::unexpected(AppError::connection("cancelled"));
    // The lock may have been handed over just as the caller gave up.
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    if (cancel_requested(cs)) co_return std::unexpected(AppError::connection("cancelled"));
    ThinConnectionPtr c = connection_;
    CancelGuard guard{this, c.get()};
    const bool vstar = [&] {
      const std::string up = unicode::to_upper(sql);
      return up.find("V$") != std::string::npos;
    }();
    ot::StatementOptions options{rows, commit, cells, kThinCellStyle, config_.result_byte_limit};
    auto r = co_await ot::thin_connection_run(*c, std::move(sql), std::move(binds), options);
    conn->unlock();
    // Given up on by its caller: the session stopped half-way and is replaced before the next
    // statement. An exchange that completed stands, so a committed write is never reported as
    // cancelled.
    if (!r && cancel_requested(cs)) co_return std::unexpected(AppError::connection("cancelled"));
    guard.armed = false;
    if (r) co_return std::move(*r);
    if (quiet) co_return std::unexpected(AppError::query(r.error().text()));
    const ot::ThinError& e = r.error();
    if (e.kind == ot::ThinErrorKind::Connection && !commit) {
      log::emit(log::Level::Warn, kThinTarget, "oracle connection closed by server — poisoning",
                {{"msg", e.text()}, {"is_vstar", vstar ? "true" : "false"}});
      poisoned_.store(true);
      if (vstar) {
        vstar_socket_closed_.store(true);
        co_return std::unexpected(AppError::query(fmt::format(
            "Insufficient privileges: Oracle closed the connection ({}). This typically occurs when querying V$ "
            "monitoring views without SELECT_CATALOG_ROLE or DBA. Grant the required privilege and reconnect.",
            e.text())));
      }
      error_socket_closed_.store(true);
      co_return std::unexpected(AppError::query(fmt::format(
          "Oracle query failed: Oracle closed the connection without providing an error code ({}). The session will "
          "be reset on the next query.",
          e.text())));
    }
    AppError classified = thin_classify_error(e);
    if (classified.is<errors::Connection>()) {
      poisoned_.store(true);
      session_killed_.store(true);
    }
    co_return std::unexpected(std::move(classified));
  }

  AsyncVoid ensure_session() {
    if (!poisoned_.load()) co_return VoidResult{};
    std::string_view prefix;
    std::string_view repaired_event;
    std::atomic<bool>* cause = nullptr;
    bool query_kind = false;
    if (vstar_socket_closed_.load()) {
      cause = &vstar_socket_closed_;
      query_kind = true;
      prefix = "Insufficient privileges: Oracle closed the connection due to V$ access denial; transparent reconnect failed: ";
      repaired_event = "oracle thin: transparent reconnect after V$ socket close";
    } else if (error_socket_closed_.load()) {
      cause = &error_socket_closed_;
      prefix = "Oracle closed the connection for a query error; transparent reconnect failed: ";
      repaired_event = "oracle thin: transparent reconnect after Oracle-error socket close";
    } else if (session_killed_.load()) {
      cause = &session_killed_;
      prefix = "Oracle session was lost; transparent reconnect failed: ";
      repaired_event = "oracle thin: transparent reconnect after external session kill";
    } else if (abandoned_.load()) {
      cause = &abandoned_;
      prefix = "Oracle session was reset by a cancelled statement; transparent reconnect failed: ";
      repaired_event = "oracle thin: transparent reconnect after a cancelled statement";
    } else {
      co_return std::unexpected(AppError::connection(
          "Oracle thin connection was reset by a cancelled or failed operation and can no longer be reused; please "
          "reconnect"));
    }
    auto fresh = co_await open_session();
    if (!fresh) {
      std::string m = std::string(prefix) + own_text(fresh.error());
      co_return std::unexpected(query_kind ? AppError::query(std::move(m)) : AppError::connection(std::move(m)));
    }
    auto conn = co_await connection_lock_.lock();
    if (!conn) co_return std::unexpected(AppError::connection("cancelled"));
    if (connection_) connection_->mark_closed();
    connection_ = std::move(*fresh);
    conn->unlock();
    cause->store(false);
    poisoned_.store(false);
    log::emit(log::Level::Debug, kThinTarget, repaired_event);
    co_return VoidResult{};
  }

  AsyncResult<ThinConnectionPtr> open_session() {
    if (config_.open) co_return co_await config_.open(*request_);
    co_return co_await thin_connect(*request_, config_);
  }

  const std::string default_schema_;
  ThinConnectionPtr connection_;  // replaced only under connection_lock_
  async::AsyncMutex connection_lock_;
  async::AsyncMutex statement_lock_;
  std::shared_ptr<const ConnectRequest> request_;
  ThinDriverConfig config_;
  async::AsyncMutex cache_lock_;
  std::unordered_map<std::string, CachedTables> cache_;
  std::atomic<bool> poisoned_{false};
  std::atomic<bool> vstar_socket_closed_{false};
  std::atomic<bool> error_socket_closed_{false};
  std::atomic<bool> session_killed_{false};
  std::atomic<bool> abandoned_{false};
};

AsyncResult<DriverPtr> thin_backend_call(ThinDriverConfig config, ThinPlan plan) {
  oracle_thin::HostFacts facts = config.host_facts ? *config.host_facts : oracle_thin::gather_host_facts();
  auto opened = co_await ot::thin_connection_connect(std::move(plan.params), std::move(facts));
  if (!opened) co_return std::unexpected(thin_classify_connect_error(opened.error()));
  ThinConnectionPtr c = std::move(*opened);
  ot::StatementOptions options{1, false};
  auto who = co_await ot::thin_connection_run(*c, "SELECT SYS_CONTEXT('USERENV', 'SESSION_USER') FROM DUAL", {}, options);
  if (!who) {
    c->mark_closed();
    co_return std::unexpected(thin_classify_error(who.error()));
  }
  std::string schema = unicode::to_upper(plan.request.username);
  const auto& rows = who->result.rows;
  if (!rows.empty())
    if (const std::string* t = text_at(rows[0], 0)) schema = *t;
  auto request = std::make_shared<const ConnectRequest>(std::move(plan.request));
  co_return new_oracle_thin_driver(std::move(c), std::move(schema), std::move(request), std::move(config));
}

// from_chars leaves a value past a double's range unset, where strtod gave 0 for one too small
// and an infinity for one too large: which it is follows from the decimal exponent.
double out_of_range_value(std::string_view t) {
  std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  long magnitude = 0;
  while (i < t.size() && t[i] == '0') ++i;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) ++magnitude;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (magnitude == 0)
      for (; i < t.size() && t[i] == '0'; ++i) --magnitude;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  }
  long exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    const char* b = t.data() + i + 1 + (i + 1 < t.size() && t[i + 1] == '+' ? 1 : 0);
    if (std::from_chars(b, t.data() + t.size(), exponent).ec == std::errc::result_out_of_range)
      exponent = t[i + 1] == '-' ? -100000 : 100000;
  }
  if (magnitude + exponent <= 0) return 0.0;
  return (t[0] == '-' ? -1.0 : 1.0) * std::numeric_limits<double>::infinity();
}

}  // namespace

void write_thin_cell(const OracleValue& v, CellSink& sink) { ot::write_styled_cell(v, sink, kThinCellStyle); }

CellValue thin_value_to_cell(const OracleValue& v) {
  CellValueSink s;
  write_thin_cell(v, s);
  return std::move(s.value);
}

std::optional<std::int64_t> thin_value_as_i64(const OracleValue& v) {
  auto from_double = [](double d) -> std::int64_t {
    if (std::isnan(d)) return 0;
    if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  };
  switch (v.kind()) {
    case OracleValue::Kind::Integer: return std::get<3>(v.data);
    case OracleValue::Kind::Float: return from_double(std::get<4>(v.data));
    case OracleValue::Kind::Number: {
      auto n = ot::number_to_i64(std::get<5>(v.data));
      if (!n) return std::nullopt;
      return *n;
    }
    case OracleValue::Kind::String: {
      const std::string t(unicode::trim(std::get<1>(v.data)));
      if (t.empty()) return std::nullopt;
      std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
      bool digits = i < t.size();
      for (std::size_t k = i; k < t.size(); ++k) digits = digits && std::isdigit(static_cast<unsigned char>(t[k]));
      if (digits) {
        std::int64_t out = 0;
        const char* b = t.data() + (t[0] == '+' ? 1 : 0);
        auto [p, ec] = std::from_chars(b, t.data() + t.size(), out);
        if (ec == std::errc() && p == t.data() + t.size()) return out;
      }
      if (!reads_as_float(t)) return std::nullopt;
      // from_chars reads '.' whatever the process locale says; it takes no leading '+'.
      const char* b = t.data() + (t[0] == '+' ? 1 : 0);
      double d = 0;
      auto [p, ec] = std::from_chars(b, t.data() + t.size(), d);
      if (p != t.data() + t.size()) return std::nullopt;
      if (ec == std::errc::result_out_of_range) d = out_of_range_value(t);
      else if (ec != std::errc()) return std::nullopt;
      return from_double(d);
    }
    default: return std::nullopt;
  }
}

DriverPtr new_oracle_thin_driver(ThinConnectionPtr connection, std::string default_schema,
                                 std::shared_ptr<const ConnectRequest> request, ThinDriverConfig config) {
  return std::make_shared<OracleThinDriver>(std::move(connection), std::move(default_schema), std::move(request),
                                            std::move(config));
}

ThinBackend make_thin_backend(ThinDriverConfig config) {
  return [config = std::move(config)](ThinPlan plan) { return thin_backend_call(config, std::move(plan)); };
}

}  // namespace lumvex::oracle
