// Table data: paging, filters, counting, row edits by key, create_table, metadata.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "driver.hpp"
#include "literals.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/row_key.hpp"
#include "lumvex/core/sql_text.hpp"

namespace lumvex::sqlite {

namespace {
using SteadyClock = std::chrono::steady_clock;
using AffinityMap = std::unordered_map<std::string, Affinity>;

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Runs one statement the driver built; a second statement in the text is refused.
SqlResult<std::uint64_t> run_single(SqliteConnection& c, const std::string& sql,
                                    const std::function<void(sqlite3_stmt*)>& bind = {}) {
  std::string_view tail;
  auto st = c.prepare(sql, &tail);
  if (!st) return std::unexpected(std::move(st.error()));
  if (!*st) return 0;
  if (!tail.empty()) return std::unexpected(client_error("more than one statement"));
  if (bind) bind(st->get());
  sqlite3* db = c.handle();
  int rc;
  while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return std::unexpected(database_error(db, rc));
  return static_cast<std::uint64_t>(sqlite3_changes64(db));
}

std::string filter_condition(const Filter& f, const AffinityMap& affinities) {
  std::string col = quote_ident(f.column);
  std::string_view op = filter_operator_text(f.op);
  if (f.op == FilterOperator::IsNull || f.op == FilterOperator::IsNotNull) return fmt::format("{} {}", col, op);
  auto it = affinities.find(f.column);
  Affinity a = it == affinities.end() ? Affinity::Numeric : it->second;
  // Lists and ranges: each element is written as a literal of the column's affinity.
  if ((f.op == FilterOperator::In || f.op == FilterOperator::NotIn) && f.value.is_array()) {
    std::vector<std::string> items;
    for (const auto& v : f.value.as_array()) items.push_back(render_filter_literal(a, v));
    return fmt::format("{} {} ({})", col, op, join(items, ", "));
  }
  if (f.op == FilterOperator::Between && f.value.is_array() && f.value.as_array().size() == 2) {
    const auto& arr = f.value.as_array();
    return fmt::format("{} {} {} AND {}", col, op, render_filter_literal(a, arr[0]), render_filter_literal(a, arr[1]));
  }
  return fmt::format("{} {} {}", col, op, render_filter_literal(a, f.value));
}

std::string sort_entry(const SortSpec& s) {
  return fmt::format("{} {}", quote_ident(s.column), s.direction == SortDirection::Desc ? "DESC" : "ASC");
}

std::string key_conditions(const PrimaryKeyValue::Composite& pairs) {
  std::vector<std::string> parts;
  for (const auto& [column, value] : pairs) {
    if (value.is_null()) parts.push_back(fmt::format("{} IS NULL", quote_ident(column)));
    else parts.push_back(fmt::format("{} = {}", quote_ident(column), render_cell_literal(value)));
  }
  return join(parts, " AND ");
}

// An edit by key runs inside a savepoint (it nests in a transaction the session may have
// open) and is undone when it touched more than one row; the count is returned either way.
SqlResult<std::uint64_t> run_row_edit(SqliteConnection& c, const std::string& sql) {
  sqlite3* db = c.handle();
  int rc = sqlite3_exec(db, "SAVEPOINT lumvex_row_edit", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(database_error(db, rc));
  auto n = run_single(c, sql);
  if (!n || *n > 1) sqlite3_exec(db, "ROLLBACK TO lumvex_row_edit", nullptr, nullptr, nullptr);
  rc = sqlite3_exec(db, "RELEASE lumvex_row_edit", nullptr, nullptr, nullptr);
  if (n && rc != SQLITE_OK) return std::unexpected(database_error(db, rc));
  return n;
}

void bind_json(sqlite3_stmt* stmt, int index, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: sqlite3_bind_null(stmt, index); return;
    case JsonValue::Kind::Bool: sqlite3_bind_int(stmt, index, v.as_bool() ? 1 : 0); return;
    case JsonValue::Kind::Number: {
      const std::string& t = v.number();
      std::int64_t i = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
      if (ec == std::errc() && p == t.data() + t.size()) {
        sqlite3_bind_int64(stmt, index, i);
        return;
      }
      double d = 0;
      auto [q, dec] = std::from_chars(t.data(), t.data() + t.size(), d);
      if (dec == std::errc() && q == t.data() + t.size() && std::isfinite(d)) {
        sqlite3_bind_double(stmt, index, d);
        return;
      }
      sqlite3_bind_text(stmt, index, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
      return;
    }
    case JsonValue::Kind::String: {
      const std::string& s = v.as_string();
      sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      return;
    }
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object: {
      std::string text;
      JsonWriter w(text);
      w.value(v);
      sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      return;
    }
  }
}

// A declared type is written into CREATE TABLE as given, so it must be a type name and
// nothing more: words, and an optional (n) or (n, m).
bool safe_type_name(std::string_view t) {
  std::size_t i = 0;
  auto word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ' ';
  };
  while (i < t.size() && word_char(t[i])) ++i;
  if (i == t.size()) return true;
  if (t[i] != '(' || t.back() != ')') return false;
  for (char c : t.substr(i + 1, t.size() - i - 2))
    if (!((c >= '0' && c <= '9') || c == ',' || c == ' ' || c == '+' || c == '-')) return false;
  return true;
}

Result<std::string> column_definition(const Column& c) {
  if (!safe_type_name(c.data_type)) return fail(AppError::query(fmt::format("invalid data type: {}", c.data_type)));
  std::string def = fmt::format("{} {}", quote_ident(c.name), c.data_type);
  if (c.is_primary_key) def += " PRIMARY KEY";
  else if (!c.nullable) def += " NOT NULL";
  if (auto d = normalize_column_default(c.default_value, DatabaseType::Sqlite)) def += fmt::format(" DEFAULT {}", *d);
  return def;
}


}  // namespace

Task<Result<std::string>> SqliteDriver::where_clause(std::string_view table, const std::vector<Filter>& filters) {
  if (filters.empty()) co_return std::string();
  AffinityMap affinities;
  using Entry = std::pair<std::string, Affinity>;
  auto sql = fmt::format("PRAGMA table_info({})", quote_ident(table));
  auto r = co_await with_connection<std::vector<Entry>>(pool_, [&](SqliteConnection& c) -> SqlResult<std::vector<Entry>> {
    auto rows = fetch_rows(c, sql, UINT64_MAX);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<Entry> out;
    const auto& names = rows->shape.names;
    auto name_at = std::find(names.begin(), names.end(), "name") - names.begin();
    auto type_at = std::find(names.begin(), names.end(), "type") - names.begin();
    for (const auto& row : rows->rows) {
      if (static_cast<std::size_t>(std::max(name_at, type_at)) >= row.size()) continue;
      const CellView name = row.cell(static_cast<std::size_t>(name_at));
      const CellView type = row.cell(static_cast<std::size_t>(type_at));
      if (name.kind() == CellKind::Text)
        out.emplace_back(name.text(), column_affinity(type.kind() == CellKind::Text ? type.text() : std::string()));
    }
    return out;
  });
  // Without the column types every value is written by the generic rules.
  if (r)
    for (auto& [name, a] : *r) affinities[name] = a;
  std::vector<std::string> parts;
  parts.reserve(filters.size());
  for (const auto& f : filters) parts.push_back(filter_condition(f, affinities));
  co_return fmt::format("WHERE {}", join(parts, " AND "));
}

Task<Result<std::int64_t>> SqliteDriver::count_where(std::string_view table, const std::string& where) {
  auto sql = fmt::format("SELECT COUNT(*) as cnt FROM {} {}", quote_ident(table), where);
  auto r = co_await with_connection<FetchedRows>(pool_, [&](SqliteConnection& c) { return fetch_rows(c, sql, 1); });
  if (!r) co_return fail(query_error(r.error()));
  if (r->rows.empty() || r->rows[0].empty()) co_return fail(AppError::query("count returned no row"));
  const CellView n = r->rows[0].cell(0);
  co_return n.kind() == CellKind::Int ? n.integer() : 0;
}

AsyncResult<QueryResult> SqliteDriver::select_rows(std::string_view schema, std::string_view table,
                                                   const TablePageQuery& page) {
  auto start = SteadyClock::now();
  auto where = co_await where_clause(table, page.filters);
  if (!where) co_return fail(std::move(where.error()));
  std::string order;
  if (!page.sort.empty()) {
    std::vector<std::string> parts;
    for (const auto& s : page.sort) parts.push_back(sort_entry(s));
    order = fmt::format("ORDER BY {}", join(parts, ", "));
  }
  // 64-bit so that a far page does not wrap round to an early one.
  std::uint64_t offset = static_cast<std::uint64_t>(page.page == 0 ? 0 : page.page - 1) * page.page_size;
  auto total = co_await count_where(table, *where);
  if (!total) co_return fail(std::move(total.error()));
  auto sql = fmt::format("SELECT * FROM {} {} {} LIMIT {} OFFSET {}", quote_ident(table), *where, order,
                         page.page_size, offset);
  auto rows = co_await with_connection<FetchedRows>(pool_,
                                                    [&](SqliteConnection& c) { return fetch_rows(c, sql, UINT64_MAX); });
  if (!rows) co_return fail(query_error(rows.error()));
  QueryResult q;
  q.execution_time_ms = elapsed_ms(start);
  if (!rows->rows.empty()) {
    q.columns = fetched_columns(rows->shape);
  } else {
    auto cols = co_await get_columns(schema, table);
    if (!cols) co_return fail(std::move(cols.error()));
    q.columns = std::move(*cols);
  }
  q.rows = std::move(rows->rows);
  q.total_rows = static_cast<std::uint64_t>(*total);
  q.truncated = false;
  co_return q;
}

AsyncResult<std::uint64_t> SqliteDriver::count_rows(std::string_view, std::string_view table,
                                                    const std::vector<Filter>& filters) {
  auto where = co_await where_clause(table, filters);
  if (!where) co_return fail(std::move(where.error()));
  auto total = co_await count_where(table, *where);
  if (!total) co_return fail(std::move(total.error()));
  co_return static_cast<std::uint64_t>(*total);
}

AsyncVoid SqliteDriver::insert_row(std::string_view, std::string_view table, const RowValues& row) {
  std::vector<std::string> cols;
  std::vector<std::string> marks;
  for (const auto& m : row) {
    cols.push_back(quote_ident(m.name));
    marks.emplace_back("?");
  }
  auto sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", quote_ident(table), join(cols, ", "), join(marks, ", "));
  const RowValues* values = &row;
  auto insert = [&sql, values](SqliteConnection& c) {
    return run_single(c, sql, [values](sqlite3_stmt* st) {
      for (std::size_t i = 0; i < values->size(); ++i) bind_json(st, static_cast<int>(i + 1), (*values)[i].value);
    });
  };
  auto r = co_await with_connection<std::uint64_t>(pool_, std::move(insert));
  if (!r) co_return fail(query_error(r.error()));
  co_return VoidResult{};
}

Task<Result<const PrimaryKeyValue::Composite*>> SqliteDriver::checked_key(std::string_view schema,
                                                                          std::string_view table,
                                                                          const PrimaryKeyValue& key) {
  co_return co_await checked_row_key(*this, schema, table, key);
}

AsyncResult<std::uint64_t> SqliteDriver::update_row(std::string_view schema, std::string_view table,
                                                    const PrimaryKeyValue& key, const RowValues& changes) {
  auto pairs = co_await checked_key(schema, table, key);
  if (!pairs) co_return fail(std::move(pairs.error()));
  std::vector<std::string> sets;
  for (const auto& m : changes) sets.push_back(fmt::format("{} = {}", quote_ident(m.name), render_json_literal(m.value)));
  auto sql = fmt::format("UPDATE {} SET {} WHERE {}", quote_ident(table), join(sets, ", "), key_conditions(**pairs));
  auto r = co_await with_connection<std::uint64_t>(pool_, [&](SqliteConnection& c) { return run_row_edit(c, sql); });
  if (!r) co_return fail(query_error(r.error()));
  if (*r > 1) co_return fail(row_edit_matched_many(*r));
  co_return *r;
}

AsyncResult<std::uint64_t> SqliteDriver::delete_row(std::string_view schema, std::string_view table,
                                                    const PrimaryKeyValue& key) {
  auto pairs = co_await checked_key(schema, table, key);
  if (!pairs) co_return fail(std::move(pairs.error()));
  auto sql = fmt::format("DELETE FROM {} WHERE {}", quote_ident(table), key_conditions(**pairs));
  auto r = co_await with_connection<std::uint64_t>(pool_, [&](SqliteConnection& c) { return run_row_edit(c, sql); });
  if (!r) co_return fail(query_error(r.error()));
  if (*r > 1) co_return fail(row_edit_matched_many(*r));
  co_return *r;
}

AsyncVoid SqliteDriver::create_table(std::string_view, std::string_view table, const std::vector<Column>& columns) {
  std::vector<std::string> defs;
  for (const auto& c : columns) {
    auto d = column_definition(c);
    if (!d) co_return fail(std::move(d.error()));
    defs.push_back(std::move(*d));
  }
  auto sql = fmt::format("CREATE TABLE {} ({})", quote_ident(table), join(defs, ", "));
  auto r = co_await with_connection<std::uint64_t>(pool_, [&](SqliteConnection& c) { return run_single(c, sql); });
  if (!r) co_return fail(query_error(r.error()));
  co_return VoidResult{};
}

DatabaseMetadata SqliteDriver::get_metadata() const {
  DatabaseMetadata m;
  m.database_type = "sqlite";
  m.type_definitions = {
      {"INTEGER", "Integer", TypeCategory::Numeric, false, false},
      {"REAL", "Real", TypeCategory::Numeric, false, false},
      {"TEXT", "Text", TypeCategory::Text, false, false},
      {"BLOB", "Blob", TypeCategory::Binary, false, false},
      {"BOOLEAN", "Boolean", TypeCategory::Boolean, false, false},
  };
  m.operators = {"=", "!=", "<", ">", "<=", ">=", "LIKE", "NOT LIKE", "GLOB", "IN", "NOT IN", "IS NULL", "IS NOT NULL",
                 "BETWEEN"};
  m.capabilities = Capabilities{false, false, true, true, false};
  return m;
}

}  // namespace lumvex::sqlite
