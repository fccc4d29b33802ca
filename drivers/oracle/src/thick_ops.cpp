#include "lumvex/oracle/thick_ops.hpp"

#include <fmt/format.h>

#include <chrono>

#include "lumvex/core/driver_support/sql_build.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/core/sql_secrets.hpp"
#include "lumvex/core/unicode.hpp"
#include "lumvex/oracle/catalog.hpp"
#include "lumvex/oracle/rows.hpp"
#include "lumvex/oracle/sql_text.hpp"

namespace lumvex::oracle {

bool is_oracle_session_lost(const OracleClientError& e) {
  if (e.kind != OracleClientError::Kind::Oci && e.kind != OracleClientError::Kind::Dpi) return false;
  return e.ora_code == 28 || e.ora_code == 2396 || e.ora_code == 3113 || e.ora_code == 3114;
}

AppError map_oracle_error(OracleClientError e) {
  std::string text = sanitize_oracle_error(e, raw_errors_enabled());
  if (is_oracle_session_lost(e)) return AppError::connection(std::move(text));
  return AppError::query(std::move(text));
}

AppError map_oracle_catalog_error(const OracleClientError& e) {
  std::string text = e.full_text.empty() ? e.message : e.full_text;
  if (is_oracle_session_lost(e)) return AppError::connection(std::move(text));
  return AppError::query(std::move(text));
}

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

AppError abandoned_error() {
  return AppError::query("The Oracle statement was given up before it finished; its changes were rolled back");
}

// A failed or given-up change is rolled back at once: left pending, the next statement's
// commit would apply it behind the user's back.
void roll_back(const ThickCall& call) { (void)call.client.rollback(); }

// Runs a change and commits it; a failure, or a give-up while it ran, rolls it back instead.
Result<std::uint64_t> execute_then_commit(const ThickCall& call, std::string_view sql) {
  auto n = call.client.execute(sql);
  if (!n) {
    roll_back(call);
    return fail(map_oracle_error(std::move(n.error())));
  }
  if (call.is_abandoned()) {
    roll_back(call);
    return fail(abandoned_error());
  }
  if (auto c = call.client.commit(); !c) {
    roll_back(call);
    return fail(map_oracle_error(std::move(c.error())));
  }
  return *n;
}

Result<std::uint64_t> execute_and_commit(const ThickCall& call, std::string_view sql) {
  if (call.is_abandoned()) return fail(abandoned_error());
  return execute_then_commit(call, sql);
}

// One fetched row as cells, a short row padded with NULLs; the bytes it adds to the answer.
std::size_t append_thick_row(const std::vector<OracleColumn>& columns, const std::vector<OracleCell>& row,
                             ResultRows& out) {
  out.begin_row();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i < row.size()) {
      thick_cell_value(columns[i], row[i], out);
    } else {
      out.null();
    }
  }
  return out.end_row();
}

// One fetched catalogue row, read the way the shared row mappings expect.
class CellRow final : public OracleCatalogRow {
 public:
  explicit CellRow(const std::vector<OracleCell>& cells) : cells_(cells) {}
  std::expected<std::string, std::string> text(std::size_t i) const override {
    if (i >= cells_.size()) return std::unexpected("column index out of range");
    const OracleCell& c = cells_[i];
    if (c.is_null()) return std::unexpected("NULL value found");
    if (auto t = c.as_text()) return std::string(*t);
    return std::unexpected("value is not text");
  }
  std::expected<std::int64_t, std::string> int64(std::size_t i) const override {
    if (i >= cells_.size()) return std::unexpected("column index out of range");
    const OracleCell& c = cells_[i];
    if (c.is_null()) return std::unexpected("NULL value found");
    if (auto v = c.as_i64()) return *v;
    return std::unexpected("value does not convert to an integer");
  }

 private:
  const std::vector<OracleCell>& cells_;
};

template <class T, class Map>
Result<std::vector<T>> catalog_list(OracleClient& client, std::string_view sql, const std::vector<OracleBind>& binds,
                                    Map map) {
  auto rows = client.query(sql, binds);
  if (!rows) return fail(map_oracle_catalog_error(rows.error()));
  std::vector<T> out;
  out.reserve(rows->rows.size());
  for (const auto& r : rows->rows) {
    auto item = map(CellRow(r));
    if (!item) return fail(AppError::query(std::move(item.error())));
    out.push_back(std::move(*item));
  }
  return out;
}

// Each occurrence of a placeholder is its own bind position. Names are bound as stored.
std::vector<OracleBind> owner_table_binds(std::string_view owner, std::string_view table, int times = 1) {
  std::vector<OracleBind> out;
  for (int i = 0; i < times; ++i) {
    out.emplace_back(std::string(owner));
    out.emplace_back(std::string(table));
  }
  return out;
}

}  // namespace

Result<StatementResult> run_query_blocking(const ThickCall& call, std::string_view sql, std::uint32_t limit) {
  const std::string text = oracle_statement_to_send(sql);
  const auto start = Clock::now();
  if (log::enabled(log::Level::Debug, kThickDriverTarget))
    log::emit(log::Level::Debug, kThickDriverTarget, "Oracle run_query_blocking",
              {{"sql", mask_sql_secrets(text, DatabaseType::Oracle)}, {"length", std::to_string(text.size())}});
  if (call.is_abandoned()) return fail(abandoned_error());
  auto kind = call.client.prepare(text);
  if (!kind) return fail(map_oracle_error(std::move(kind.error())));
  if (*kind == StatementKind::Select) {
    auto fetched = call.client.query(text, {}, static_cast<std::size_t>(limit) + 1);
    if (!fetched) return fail(map_oracle_error(std::move(fetched.error())));
    QueryResult q;
    q.columns = thick_column_descriptions(fetched->columns);
    ResultByteBudget budget;
    const std::size_t keep = std::min<std::size_t>(fetched->rows.size(), limit);
    q.rows.reserve(keep, fetched->columns.size());
    q.truncated = fetched->rows.size() > limit;
    for (std::size_t r = 0; r < keep; ++r) {
      if (!budget.admit(append_thick_row(fetched->columns, fetched->rows[r], q.rows))) {
        q.rows.truncate(q.rows.size() - 1);
        q.truncated = true;
        q.notice = budget.notice();
        break;
      }
    }
    q.total_rows = q.rows.size();
    q.execution_time_ms = elapsed_ms(start);
    return StatementResult{std::move(q)};
  }
  auto n = execute_then_commit(call, text);
  if (!n) return fail(n.error());
  AffectedRows a;
  a.affected_rows = *kind == StatementKind::Plsql ? 0 : *n;
  a.execution_time_ms = elapsed_ms(start);
  return StatementResult{a};
}

Result<std::vector<std::string>> thick_query_schemas(OracleClient& client) {
  return catalog_list<std::string>(client, kOracleSchemaListSql, {},
                                   [](const OracleCatalogRow& r) { return map_oracle_schema_row(r); });
}

Result<std::vector<Table>> thick_query_tables(OracleClient& client, std::string_view owner) {
  const std::string o(owner);
  return catalog_list<Table>(client, kOracleTableListThickSql, {o, o},
                             [](const OracleCatalogRow& r) { return map_oracle_table_row(r); });
}

Result<std::vector<Column>> thick_query_columns(OracleClient& client, std::string_view owner, std::string_view table) {
  return catalog_list<Column>(client, kOracleColumnWithKeySql, owner_table_binds(owner, table, 2),
                              [](const OracleCatalogRow& r) { return map_oracle_column_with_key_row(r); });
}

Result<std::vector<Index>> thick_query_indexes(OracleClient& client, std::string_view owner, std::string_view table) {
  return catalog_list<Index>(client, kOracleIndexSql, owner_table_binds(owner, table),
                             [](const OracleCatalogRow& r) { return map_oracle_index_row(r); });
}

Result<std::vector<Constraint>> thick_query_constraints(OracleClient& client, std::string_view owner,
                                                        std::string_view table) {
  return catalog_list<Constraint>(client, kOracleConstraintSql, owner_table_binds(owner, table),
                                  [](const OracleCatalogRow& r) { return map_oracle_constraint_row(r); });
}

Result<std::vector<ForeignKey>> thick_query_foreign_keys(OracleClient& client, std::string_view owner,
                                                         std::string_view table) {
  return catalog_list<ForeignKey>(client, kOracleForeignKeySql, owner_table_binds(owner, table),
                                  [](const OracleCatalogRow& r) { return map_oracle_foreign_key_row(r); });
}

Result<std::optional<std::string>> thick_query_view_definition(OracleClient& client, std::string_view owner,
                                                               std::string_view view) {
  auto rows = client.query(kOracleViewTextSql, owner_table_binds(owner, view), 1);
  if (!rows) {
    if (is_oracle_session_lost(rows.error())) return fail(map_oracle_catalog_error(rows.error()));
    return std::optional<std::string>();
  }
  if (rows->rows.empty()) return std::optional<std::string>();
  auto text = CellRow(rows->rows[0]).text(0);
  if (!text) return std::optional<std::string>();
  return std::optional<std::string>(oracle_view_definition(owner, view, *text));
}

Result<std::string> thick_query_table_ddl(OracleClient& client, std::string_view owner, std::string_view table) {
  for (std::string_view t : kOracleDdlTransformSql) (void)client.execute(t);
  std::vector<OracleBind> binds{std::string(table), std::string(owner)};
  auto rows = client.query(kOracleDdlSql, binds, 1);
  if (!rows) return fail(map_oracle_catalog_error(rows.error()));
  if (rows->rows.empty()) return fail(AppError::query("no data found"));
  auto text = CellRow(rows->rows[0]).text(0);
  if (!text) return fail(AppError::query(std::move(text.error())));
  return oracle_trim_ddl(*text);
}

VoidResult thick_test_connection_blocking(OracleClient& client) {
  auto r = client.query(kOraclePingSql, {}, 0);
  if (!r) return fail(map_oracle_error(std::move(r.error())));
  return {};
}

VoidResult thick_execute_statement_blocking(OracleClient& client, std::string_view sql) {
  auto r = client.execute(sql);
  if (!r) return fail(map_oracle_error(std::move(r.error())));
  return {};
}

namespace {

// The filter kinds and key columns of a table, or nothing when they cannot be read.
struct TableShape {
  LiteralKindMap kinds;
  std::vector<std::string> key_columns;
};

TableShape read_table_shape(OracleClient& client, std::string_view schema, std::string_view table) {
  TableShape shape;
  auto cols = thick_query_columns(client, schema, table);
  if (!cols) return shape;
  for (const auto& c : *cols) {
    shape.kinds.emplace(c.name, classify_oracle_type(c.data_type));
    if (c.is_primary_key) shape.key_columns.push_back(c.name);
  }
  return shape;
}

Result<std::int64_t> read_count(OracleClient& client, const std::string& sql) {
  auto r = client.query(sql, {}, 1);
  if (!r) return fail(map_oracle_error(std::move(r.error())));
  if (r->rows.empty() || r->rows[0].empty()) return fail(AppError::query("no data found"));
  auto n = r->rows[0][0].as_i64();
  if (!n) return fail(AppError::query("count is not an integer"));
  return *n;
}

}  // namespace

Result<std::uint64_t> thick_count_rows_blocking(OracleClient& client, std::string_view schema, std::string_view table,
                                                const std::vector<Filter>& filters) {
  if (auto name = qualified_table_name(schema, table); !name) return fail(name.error());
  TableShape shape;
  if (!filters.empty()) shape = read_table_shape(client, schema, table);
  auto sql = build_oracle_count_sql(schema, table, filters, shape.kinds);
  if (!sql) return fail(sql.error());
  auto n = read_count(client, *sql);
  if (!n) return fail(n.error());
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
}

Result<QueryResult> thick_select_rows_blocking(OracleClient& client, std::string_view schema, std::string_view table,
                                               const TablePageQuery& page) {
  const auto start = Clock::now();
  if (auto name = qualified_table_name(schema, table); !name) return fail(name.error());
  TableShape shape;
  if (!page.filters.empty() || page.sort.empty()) shape = read_table_shape(client, schema, table);
  auto count_sql = build_oracle_count_sql(schema, table, page.filters, shape.kinds);
  if (!count_sql) return fail(count_sql.error());
  auto page_sql = build_oracle_page_sql(schema, table, page, shape.kinds, shape.key_columns);
  if (!page_sql) return fail(page_sql.error());
  auto total = read_count(client, *count_sql);
  if (!total) return fail(total.error());
  auto fetched = client.query(page_sql->page);
  // Views over joins have no ROWID; they page in the server's order.
  if (!fetched && !page_sql->unordered.empty() && !is_oracle_session_lost(fetched.error()))
    fetched = client.query(page_sql->unordered);
  if (!fetched) return fail(map_oracle_error(std::move(fetched.error())));
  QueryResult q;
  q.columns = thick_column_descriptions(fetched->columns);
  q.rows.reserve(fetched->rows.size(), fetched->columns.size());
  for (const auto& row : fetched->rows) (void)append_thick_row(fetched->columns, row, q.rows);
  if (q.columns.empty()) {
    auto cols = thick_query_columns(client, schema, table);
    if (!cols) return fail(cols.error());
    q.columns = std::move(*cols);
  }
  q.total_rows = static_cast<std::uint64_t>(std::max<std::int64_t>(*total, 0));
  q.truncated = false;
  q.execution_time_ms = elapsed_ms(start);
  return q;
}

VoidResult thick_insert_row_blocking(const ThickCall& call, std::string_view schema, std::string_view table,
                                     const RowValues& row) {
  auto name = qualified_table_name(schema, table);
  if (!name) return fail(name.error());
  auto sql = build_oracle_insert(*name, row);
  if (!sql) return fail(sql.error());
  auto r = execute_and_commit(call, *sql);
  if (!r) return fail(r.error());
  return {};
}

VoidResult thick_insert_block_blocking(const ThickCall& call, std::string_view schema, std::string_view table,
                                       const RowValues* rows, std::size_t n) {
  auto name = qualified_table_name(schema, table);
  if (!name) return fail(name.error());
  auto block = build_oracle_insert_block(*name, rows, n);
  if (!block) return fail(block.error());
  auto r = execute_and_commit(call, *block);
  if (!r) return fail(r.error());
  return {};
}

Result<std::uint64_t> thick_update_row_blocking(const ThickCall& call, std::string_view schema,
                                                std::string_view table, const PrimaryKeyValue& key,
                                                const RowValues& changes) {
  auto name = qualified_table_name(schema, table);
  if (!name) return fail(name.error());
  auto sets = build_oracle_set_list(changes);
  if (!sets) return fail(sets.error());
  auto pred = build_pk_predicate(key);
  if (!pred) return fail(pred.error());
  return execute_and_commit(call,
                            fmt::format("UPDATE {} SET {} WHERE {}", *name, driver_support::join(*sets, ", "), *pred));
}

Result<std::uint64_t> thick_delete_row_blocking(const ThickCall& call, std::string_view schema,
                                                std::string_view table, const PrimaryKeyValue& key) {
  auto name = qualified_table_name(schema, table);
  if (!name) return fail(name.error());
  auto pred = build_pk_predicate(key);
  if (!pred) return fail(pred.error());
  return execute_and_commit(call, fmt::format("DELETE FROM {} WHERE {}", *name, *pred));
}

VoidResult thick_create_table_blocking(OracleClient& client, std::string_view schema, std::string_view table,
                                       const std::vector<Column>& columns) {
  // The schema is named as listed; the new table takes the usual stored (upper) case.
  auto name = qualified_table_name(schema, unicode::to_upper(table));
  if (!name) return fail(name.error());
  auto defs = render_column_definitions(columns);
  if (!defs) return fail(defs.error());
  auto r = client.execute(fmt::format("CREATE TABLE {} ({})", *name, driver_support::join(*defs, ", ")));
  if (!r) return fail(map_oracle_error(std::move(r.error())));
  return {};
}

}  // namespace lumvex::oracle
