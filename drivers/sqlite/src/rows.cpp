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

// Puts the separator only between parts, so {"a", "b"} with ", " gives "a, b", one part gives that
// part alone, and no parts give the empty string.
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
  // prepare fills this with the text left after the first statement; any leftover text makes the
  // call fail before anything is bound or stepped.
  std::string_view tail;
  auto st = c.prepare(sql, &tail);
  if (!st) return std::unexpected(std::move(st.error()));
  // A successful prepare that yields no statement handle means the text held no statement; this
  // counts as zero changed rows, not as an error.
  if (!*st) return 0;
  if (!tail.empty()) return std::unexpected(client_error("more than one statement"));
  if (bind) bind(st->get());
  sqlite3* db = c.handle();
  int rc;
  // Any rows the statement returns are stepped past and dropped; only the final code decides
  // success.
  while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return std::unexpected(database_error(db, rc));
  // sqlite3_changes64 gives the rows changed by the connection's most recent completed INSERT,
  // UPDATE or DELETE.
  return static_cast<std::uint64_t>(sqlite3_changes64(db));
}

// IS NULL and IS NOT NULL ignore the value. IN and NOT IN with an array value become a list, and
// BETWEEN with exactly two elements becomes "lo AND hi". Any other shape, such as IN with a scalar
// or BETWEEN with three elements, falls through to the single-value form, with the whole value
// rendered as one literal.
std::string filter_condition(const Filter& f, const AffinityMap& affinities) {
  std::string col = quote_ident(f.column);
  std::string_view op = filter_operator_text(f.op);
  if (f.op == FilterOperator::IsNull || f.op == FilterOperator::IsNotNull) return fmt::format("{} {}", col, op);
  auto it = affinities.find(f.column);
  // A column missing from the map uses Numeric affinity. This also happens when the table's shape
  // could not be read and the map is empty.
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

// Any direction other than Desc sorts ascending.
std::string sort_entry(const SortSpec& s) {
  return fmt::format("{} {}", quote_ident(s.column), s.direction == SortDirection::Desc ? "DESC" : "ASC");
}

// A NULL key value is matched with IS NULL because "= NULL" never matches a row. The pairs are
// joined with AND, so {id: 7, part: NULL} gives "<id> = 7 AND <part> IS NULL".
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
  // A savepoint works both inside and outside an open transaction, so the edit can be undone alone
  // without ending the session's own transaction.
  int rc = sqlite3_exec(db, "SAVEPOINT lumvex_row_edit", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(database_error(db, rc));
  auto n = run_single(c, sql);
  // Rolls back on a failed statement or when more than one row changed. ROLLBACK TO keeps the
  // savepoint on the stack, so the RELEASE below is still needed in both cases.
  if (!n || *n > 1) sqlite3_exec(db, "ROLLBACK TO lumvex_row_edit", nullptr, nullptr, nullptr);
  rc = sqlite3_exec(db, "RELEASE lumvex_row_edit", nullptr, nullptr, nullptr);
  // A RELEASE failure is reported only when the edit itself succeeded; otherwise the edit's own
  // error wins. A count above 1 is returned as a value, and the caller turns it into an error.
  if (n && rc != SQLITE_OK) return std::unexpected(database_error(db, rc));
  return n;
}

// A number binds as int64 when its whole text parses as one. Otherwise it binds as a finite
// double, and failing that as its text. So "42" binds as an integer, "9223372036854775808"
// overflows int64 and binds as a double, and "1e400" is out of range and binds as text.
// SQLITE_TRANSIENT makes SQLite copy every text, which the Array/Object case relies on because its
// text is local.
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

// Fails on the first unsafe type before any SQL is built. A primary-key column gets PRIMARY KEY
// only, and NOT NULL is added only to the other columns. A DEFAULT clause is appended only when
// normalize_column_default yields text.
Result<std::string> column_definition(const Column& c) {
  if (!safe_type_name(c.data_type)) return fail(AppError::query(fmt::format("invalid data type: {}", c.data_type)));
  std::string def = fmt::format("{} {}", quote_ident(c.name), c.data_type);
  if (c.is_primary_key) def += " PRIMARY KEY";
  else if (!c.nullable) def += " NOT NULL";
  if (auto d = normalize_column_default(c.default_value, DatabaseType::Sqlite)) def += fmt::format(" DEFAULT {}", *d);
  return def;
}


}  // namespace

namespace {

// What a page of a table needs to know of it, read in the same blocking step as the page.
struct TableShape {
  AffinityMap affinities;
  std::vector<std::string> key_columns;  // the primary key, in key order
  // Set only for ordinary tables with no declared key; it lets pages be ordered by rowid.
  bool has_rowid = false;
};

// Wraps the text in single quotes and doubles each quote inside it, so it's becomes 'it''s'.
std::string text_literal(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

SqlResult<TableShape> read_table_shape(SqliteConnection& c, std::string_view table) {
  const std::string name = text_literal(table);
  // The declared types decide how filter values are written; the key, else the rowid of an
  // ordinary table (views have none), keeps each row in its place from page to page.
  const std::string sql = fmt::format(
      "SELECT p.name, p.type, p.pk, (SELECT m.type FROM sqlite_schema m WHERE m.name = {0}) AS kind "
      "FROM pragma_table_info({0}) p",
      name);
  auto rows = fetch_rows(c, sql, UINT64_MAX);
  if (!rows) return std::unexpected(std::move(rows.error()));
  TableShape out;
  std::vector<std::pair<std::int64_t, std::string>> keys;
  bool table_kind = false;
  for (const auto& row : rows->rows) {
    // Rows without all four fields are skipped rather than failing the read.
    if (row.size() < 4) continue;
    const CellView col = row.cell(0);
    const CellView type = row.cell(1);
    const CellView pk = row.cell(2);
    if (row.cell(3).kind() == CellKind::Text && row.cell(3).text() == "table") table_kind = true;
    if (col.kind() != CellKind::Text) continue;
    std::string column = col.text();
    // A declared type that is not text, such as NULL for an untyped column, is classified as the
    // empty type.
    out.affinities[column] = column_affinity(type.kind() == CellKind::Text ? type.text() : std::string());
    // pk is the column's 1-based position in the primary key and 0 for the other columns.
    if (pk.kind() == CellKind::Int && pk.integer() > 0) keys.emplace_back(pk.integer(), std::move(column));
  }
  // Sorting on that position puts the key columns in key order; for example, b at 2 and a at 1
  // give {a, b}.
  std::sort(keys.begin(), keys.end());
  for (auto& [at, column] : keys) out.key_columns.push_back(std::move(column));
  // A table without a declared key always has a rowid (WITHOUT ROWID needs a key).
  out.has_rowid = table_kind && out.key_columns.empty();
  return out;
}

// Without filters there is no WHERE at all; with filters, each condition is joined with AND.
std::string where_text(const std::vector<Filter>& filters, const AffinityMap& affinities) {
  if (filters.empty()) return {};
  std::vector<std::string> parts;
  parts.reserve(filters.size());
  for (const auto& f : filters) parts.push_back(filter_condition(f, affinities));
  return fmt::format("WHERE {}", join(parts, " AND "));
}

// Both the count and the page use the same WHERE text, so the total matches the rows being paged.
// A count that is not an integer reads as 0.
SqlResult<std::int64_t> count_matching(SqliteConnection& c, std::string_view table, const std::string& where) {
  auto r = fetch_rows(c, fmt::format("SELECT COUNT(*) as cnt FROM {} {}", quote_ident(table), where), 1);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->rows.empty() || r->rows[0].empty()) return std::unexpected(client_error("count returned no row"));
  const CellView n = r->rows[0].cell(0);
  return n.kind() == CellKind::Int ? n.integer() : 0;
}

// Carries the total and the page out of the blocking step together.
struct PageRead {
  std::int64_t total = 0;
  FetchedRows rows;
};

}  // namespace

AsyncResult<QueryResult> SqliteDriver::select_rows(std::string_view schema, std::string_view table,
                                                   const TablePageQuery& page) {
  auto start = SteadyClock::now();
  // The name is owned by the coroutine frame, which stays alive while the awaited read borrows it.
  // The page query is reached through a pointer, so the caller's page must outlive the await.
  const std::string name(table);
  const TablePageQuery* asked = &page;
  // One step on the browsing connection: the table's shape, the count and the page.
  auto read = [&name, asked](SqliteConnection& c) -> SqlResult<PageRead> {
    TableShape shape;
    // If the shape cannot be read, the query goes on without a key or affinities, and filter
    // values use Numeric affinity.
    if (auto got = read_table_shape(c, name)) shape = std::move(*got);  // else no key and generic filter values
    const std::string where = where_text(asked->filters, shape.affinities);
    auto total = count_matching(c, name, where);
    if (!total) return std::unexpected(std::move(total.error()));
    std::vector<std::string> sort;
    for (const auto& s : asked->sort) sort.push_back(sort_entry(s));
    // The caller's sort wins. Without one, rows are ordered by the primary key, then by rowid, and
    // otherwise they are left unordered.
    if (sort.empty())
      for (const auto& k : shape.key_columns) sort.push_back(sort_entry(SortSpec{k, SortDirection::Asc}));
    if (sort.empty() && shape.has_rowid) sort.emplace_back("rowid");
    const std::string order = sort.empty() ? std::string() : fmt::format("ORDER BY {}", join(sort, ", "));
    // 64-bit so that a far page does not wrap round to an early one.
    const std::uint64_t offset = static_cast<std::uint64_t>(asked->page == 0 ? 0 : asked->page - 1) * asked->page_size;
    const auto sql = fmt::format("SELECT * FROM {} {} {} LIMIT {} OFFSET {}", quote_ident(name), where, order,
                                 asked->page_size, offset);
    auto rows = fetch_rows(c, sql, UINT64_MAX);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return PageRead{*total, std::move(*rows)};
  };
  auto r = co_await with_connection<PageRead>(read_pool_, std::move(read));
  if (!r) co_return fail(query_error(r.error()));
  QueryResult q;
  q.execution_time_ms = elapsed_ms(start);
  // An empty page has no result shape to take columns from, so a second pool call asks for them
  // through get_columns.
  if (!r->rows.rows.empty()) {
    q.columns = fetched_columns(r->rows.shape);
  } else {
    auto cols = co_await get_columns(schema, table);
    if (!cols) co_return fail(std::move(cols.error()));
    q.columns = std::move(*cols);
  }
  q.rows = std::move(r->rows.rows);
  q.total_rows = static_cast<std::uint64_t>(r->total);
  // The LIMIT gives the page its size, and total_rows carries the full count, so the page is never
  // marked truncated.
  q.truncated = false;
  co_return q;
}

// The shape is read only when there are filters, since affinities only affect how filter values
// are written. If that read fails, the values use Numeric affinity.
AsyncResult<std::uint64_t> SqliteDriver::count_rows(std::string_view, std::string_view table,
                                                    const std::vector<Filter>& filters) {
  const std::string name(table);
  const std::vector<Filter>* asked = &filters;
  auto count = [&name, asked](SqliteConnection& c) -> SqlResult<std::int64_t> {
    AffinityMap affinities;
    if (!asked->empty())
      if (auto got = read_table_shape(c, name)) affinities = std::move(got->affinities);
    return count_matching(c, name, where_text(*asked, affinities));
  };
  auto total = co_await with_connection<std::int64_t>(read_pool_, std::move(count));
  if (!total) co_return fail(query_error(total.error()));
  co_return static_cast<std::uint64_t>(*total);
}

namespace {

// Placeholders are positional and match the 1-based binding order used in insert_one and
// insert_batch. For example, columns a and b give "INSERT INTO <t> (<a>, <b>) VALUES (?, ?)".
std::string insert_statement(std::string_view table, const RowValues& row) {
  std::vector<std::string> cols;
  std::vector<std::string> marks;
  for (const auto& m : row) {
    cols.push_back(quote_ident(m.name));
    marks.emplace_back("?");
  }
  // A row with every column left to its default has no column list to write.
  return row.empty() ? fmt::format("INSERT INTO {} DEFAULT VALUES", quote_ident(table))
                     : fmt::format("INSERT INTO {} ({}) VALUES ({})", quote_ident(table), join(cols, ", "),
                                   join(marks, ", "));
}

// Value i binds to parameter i + 1, the ? in the same position as its column.
SqlResult<std::uint64_t> insert_one(SqliteConnection& c, const std::string& sql, const RowValues& row) {
  return run_single(c, sql, [&row](sqlite3_stmt* st) {
    for (std::size_t i = 0; i < row.size(); ++i) bind_json(st, static_cast<int>(i + 1), row[i].value);
  });
}

// Names must match in the same order, because one prepared statement with positional placeholders
// serves every row in a batch.
bool same_columns(const RowValues& a, const RowValues& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name) return false;
  return true;
}

// Each row's error as an index into the errors, 0 when it went in; rows that failed with the
// same message as the failure before share its error.
struct BatchErrors {
  // Distinct errors in the order they arose; a message can appear again if another one came
  // between its occurrences.
  std::vector<SqlClientError> errors;
  // One entry per row: 0 means inserted, and k means errors[k - 1].
  std::vector<std::uint32_t> rows;

  void reset(std::size_t n) {
    errors.clear();
    rows.assign(n, 0);
  }
  // The message is compared only with the last recorded error, whatever happened in between.
  // Failures with messages A, A, B, A give errors [A, B, A] and row entries 1, 1, 2, 3.
  void failed(std::size_t row, sqlite3* db, int rc) {
    const char* message = sqlite3_errmsg(db);
    if (errors.empty() || errors.back().server_message != message) errors.push_back(database_error(db, rc));
    rows[row] = static_cast<std::uint32_t>(errors.size());
  }
};

// Every row is a statement of its own inside one transaction: a failing statement undoes
// only itself, so each row comes out as it would alone, and the batch costs one commit.
// The statement is prepared once and stepped for each row.
SqlResult<BatchErrors> insert_batch(SqliteConnection& c, const std::string& sql, const std::vector<RowValues>& rows) {
  sqlite3* db = c.handle();
  std::string_view tail;
  auto prepared = c.prepare(sql, &tail);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (!*prepared || !tail.empty()) return std::unexpected(client_error("more than one statement"));
  sqlite3_stmt* st = prepared->get();
  BatchErrors out;
  out.reset(rows.size());
  // Resetting lets the same statement run again, and clearing the bindings returns every parameter
  // to NULL before the row's values are bound. Returns whether the row went in.
  auto one = [&](std::size_t i) {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    for (std::size_t k = 0; k < rows[i].size(); ++k) bind_json(st, static_cast<int>(k + 1), rows[i][k].value);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) out.failed(i, db, rc);
    return rc == SQLITE_DONE;
  };
  // Restarts the error record, so results from an abandoned attempt never mix with the rerun.
  auto each = [&] {
    out.reset(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) one(i);
    return std::move(out);
  };
  // Inside a transaction of the connection's own: each row runs in it, as insert_row would.
  if (!sqlite3_get_autocommit(db)) return each();
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return each();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The failure ended the whole transaction (a ROLLBACK conflict clause, a full disk):
    // the rows before it are gone as well, so every row goes again on its own.
    if (!one(i) && sqlite3_get_autocommit(db)) return each();
  }
  // Resets the statement so none of this batch's statements is still active when COMMIT runs.
  sqlite3_reset(st);
  // If COMMIT fails, the transaction is rolled back and every row runs again outside it, one
  // implicit transaction per row.
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return each();
  }
  // Rows that failed without ending the transaction keep their errors, and the rows that succeeded
  // are committed.
  return out;
}

}  // namespace

// Writes go through pool_, while reads and catalogue queries use read_pool_.
AsyncVoid SqliteDriver::insert_row(std::string_view, std::string_view table, const RowValues& row) {
  const std::string sql = insert_statement(table, row);
  const RowValues* values = &row;
  auto insert = [&sql, values](SqliteConnection& c) { return insert_one(c, sql, *values); };
  auto r = co_await with_connection<std::uint64_t>(pool_, std::move(insert));
  if (!r) co_return fail(query_error(r.error()));
  co_return VoidResult{};
}

// If any row names different columns from the first row, the whole batch goes to the generic
// DatabaseDriver::insert_rows. For an empty batch the loop never runs, so front() is not called,
// and the next line returns no outcomes.
AsyncResult<InsertOutcomes> SqliteDriver::insert_rows(std::string_view schema, std::string_view table,
                                                      const std::vector<RowValues>& rows) {
  for (const auto& row : rows)
    if (!same_columns(row, rows.front())) co_return co_await DatabaseDriver::insert_rows(schema, table, rows);
  if (rows.empty()) co_return InsertOutcomes{};
  const std::string sql = insert_statement(table, rows.front());
  const std::vector<RowValues>* all = &rows;
  auto insert = [&sql, all](SqliteConnection& c) { return insert_batch(c, sql, *all); };
  auto r = co_await with_connection<BatchErrors>(pool_, std::move(insert));
  if (!r) co_return fail(query_error(r.error()));
  std::vector<AppError> errors;
  errors.reserve(r->errors.size());
  for (const auto& e : r->errors) errors.push_back(query_error(e));
  InsertOutcomes out;
  // Outcomes follow row order. Rows that share an error each get a copy of the same AppError.
  for (const std::uint32_t k : r->rows) {
    if (k == 0) out.inserted();
    else out.failed(errors[k - 1]);
  }
  co_return out;
}

namespace {

// A streamed read hands its rows on in batches of this many rows or this much JSON text.
constexpr std::size_t kStreamBatchRows = 1000;
// 1 MiB of row text. Both limits are checked before each step, so a batch stops at the first row
// that reaches 1 MiB and can pass it by that one row.
constexpr std::size_t kStreamBatchBytes = std::size_t{1} << 20;

// The statement of a streamed read, kept open between the steps that read its batches.
struct TableCursor {
  StatementLease statement;
  ResultShape shape;
  // Set when the statement reports SQLITE_DONE; the streaming loop stops on it.
  bool done = false;
};

// The text select_rows reads its first page with.
std::string first_page_sql(const TableShape& shape, std::string_view table, std::uint32_t rows) {
  std::vector<std::string> sort;
  for (const auto& k : shape.key_columns) sort.push_back(sort_entry(SortSpec{k, SortDirection::Asc}));
  if (sort.empty() && shape.has_rowid) sort.emplace_back("rowid");
  const std::string order = sort.empty() ? std::string() : fmt::format("ORDER BY {}", join(sort, ", "));
  return fmt::format("SELECT * FROM {} {} {} LIMIT {} OFFSET {}", quote_ident(table), "", order, rows, 0);
}

}  // namespace

AsyncVoid SqliteDriver::stream_rows(std::string_view schema, std::string_view table, std::uint32_t max_rows,
                                    const RowBatchSink& sink) {
  const std::string name(table);
  // One connection is leased for the whole stream, because the open statement is stepped over many
  // blocking calls and must stay on that connection.
  auto lease = co_await read_pool_->acquire();
  if (!lease) co_return fail(query_error(pool_error(lease.error())));
  auto* conn = static_cast<SqliteConnection*>(lease->get());
  TableCursor cursor;
  auto open = [conn, &name, max_rows, &cursor]() -> SqlResult<bool> {
    conn->disarm_cancel();
    TableShape shape;
    // If the shape cannot be read, the rows stream unordered.
    if (auto got = read_table_shape(*conn, name)) shape = std::move(*got);
    std::string_view tail;
    auto st = conn->prepare_uncached(first_page_sql(shape, name, max_rows), &tail);
    if (!st) return std::unexpected(std::move(st.error()));
    // The result shape is described from the statement before the statement moves into the cursor.
    cursor.shape = describe_result(st->get());
    cursor.statement = std::move(*st);
    return true;
  };
  auto opened = co_await run_blocking(std::move(open));
  if (!opened) co_return fail(query_error(opened.error()));

  QueryResult batch;
  bool any = false;
  // Each pass is its own blocking step that fills the batch up to 1000 rows or about 1 MiB, then
  // hands it to the sink.
  while (!cursor.done) {
    auto step = [conn, &cursor, &batch]() -> SqlResult<bool> {
      std::size_t bytes = 0;
      sqlite3_stmt* stmt = cursor.statement.get();
      while (batch.rows.size() < kStreamBatchRows && bytes < kStreamBatchBytes) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) {
          cursor.done = true;
          break;
        }
        if (rc != SQLITE_ROW) return std::unexpected(database_error(conn->handle(), rc));
        bytes += append_row(batch.rows, stmt, cursor.shape, 0, sqlite3_data_count(stmt));
      }
      return true;
    };
    auto stepped = co_await run_blocking(std::move(step));
    if (!stepped) co_return fail(query_error(stepped.error()));
    // An empty batch can only follow SQLITE_DONE, so continue ends the loop.
    if (batch.rows.empty()) continue;
    // Columns are set once, on the first batch. Later batches reuse the same object with only its
    // rows cleared, so they carry the same columns.
    if (!any) batch.columns = fetched_columns(cursor.shape);
    any = true;
    auto taken = co_await sink(batch);
    // A sink error stops the stream at once and is returned as it came.
    if (!taken) co_return taken;
    batch.rows.clear();
  }
  // The statement is released before the lease that holds its connection.
  cursor.statement.release();
  lease->release();
  // When no rows were read, the sink still gets one empty batch, with columns from get_columns, so
  // it is called at least once on success.
  if (any) co_return VoidResult{};
  auto cols = co_await get_columns(schema, table);
  if (!cols) co_return fail(std::move(cols.error()));
  batch.columns = std::move(*cols);
  co_return co_await sink(batch);
}

// update_row and delete_row both pass through this before building their WHERE clause; if it
// fails, no SQL is run.
Task<Result<const PrimaryKeyValue::Composite*>> SqliteDriver::checked_key(std::string_view schema,
                                                                          std::string_view table,
                                                                          const PrimaryKeyValue& key) {
  co_return co_await checked_row_key(*this, schema, table, key);
}

// New values are written inline with the generic literal rules, not the column's affinity. Zero
// matched rows return 0 rather than an error. More than one matched row is rolled back by
// run_row_edit and reported as row_edit_matched_many.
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

// Uses the same key matching and savepoint guard as update_row, so a key that matches several rows
// deletes nothing.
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

// Every column definition is checked before any SQL runs, and the first invalid type fails the
// whole call.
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
  // The five types offered for new columns, each with a display name and a category.
  m.type_definitions = {
      {"INTEGER", "Integer", TypeCategory::Numeric, false, false},
      {"REAL", "Real", TypeCategory::Numeric, false, false},
      {"TEXT", "Text", TypeCategory::Text, false, false},
      {"BLOB", "Blob", TypeCategory::Binary, false, false},
      {"BOOLEAN", "Boolean", TypeCategory::Boolean, false, false},
  };
  // Operator texts offered to filters. IS NULL and IS NOT NULL take no value, IN and NOT IN take a
  // list, and BETWEEN takes two values.
  m.operators = {"=", "!=", "<", ">", "<=", ">=", "LIKE", "NOT LIKE", "GLOB", "IN", "NOT IN", "IS NULL", "IS NOT NULL",
                 "BETWEEN"};
  m.capabilities = Capabilities{false, false, true, true, false};
  return m;
}

}  // namespace lumvex::sqlite
