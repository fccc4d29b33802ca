// The catalogue: sqlite_master, dbstat and the table pragmas of the main database.
#include <unordered_map>

#include <fmt/format.h>

#include "driver.hpp"
#include "lumvex/core/sql_text.hpp"

namespace lumvex::sqlite {

namespace {

// Reads the fields of one result row by their result names.
class NamedRow {
 public:
  // Holds only a reference to names, so the vector must outlive the row; in fetch_mapped it is the
  // shape built next to it.
  NamedRow(sqlite3_stmt* stmt, const std::vector<std::string>& names) : stmt_(stmt), names_(names) {}

  // NULL reads as the empty text; another storage class does not read.
  std::optional<std::string> text(std::string_view name) const {
    int i = index(name);
    if (i < 0) return std::nullopt;
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_NULL: return std::string();
      case SQLITE_TEXT: {
        // sqlite3_column_text is called before sqlite3_column_bytes so the byte count is for the
        // text form, and the length keeps any NUL bytes inside the value.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
      }
      default: return std::nullopt;
    }
  }
  // Only the INTEGER storage class reads; a REAL or a numeric text gives nullopt.
  std::optional<std::int64_t> integer(std::string_view name) const {
    int i = index(name);
    if (i < 0 || sqlite3_column_type(stmt_, i) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(stmt_, i);
  }

 private:
  // Linear search that returns the first match, or -1 when the name is absent, which both readers
  // turn into nullopt.
  int index(std::string_view name) const {
    for (std::size_t i = 0; i < names_.size(); ++i)
      if (names_[i] == name) return static_cast<int>(i);
    return -1;
  }
  sqlite3_stmt* stmt_;
  const std::vector<std::string>& names_;
};

// A mapper returns nullopt for a row it cannot read, and that fails the whole fetch.
template <class T>
using RowMapper = std::function<std::optional<T>(const NamedRow&)>;

// Every row of one statement, each mapped; `bind` is the statement's one parameter when given.
template <class T>
SqlResult<std::vector<T>> fetch_mapped(SqliteConnection& c, const std::string& sql, const std::optional<std::string>& bind,
                                       const RowMapper<T>& map, std::size_t max_rows = SIZE_MAX) {
  std::string_view tail;
  auto st = c.prepare(sql, &tail);
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<T> out;
  if (!*st) return out;
  sqlite3_stmt* stmt = st->get();
  // Only parameter 1 is ever bound, and it is copied into SQLite.
  if (bind) sqlite3_bind_text(stmt, 1, bind->data(), static_cast<int>(bind->size()), SQLITE_TRANSIENT);
  auto shape = describe_result(stmt);
  NamedRow row(stmt, shape.names);
  while (out.size() < max_rows) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(database_error(c.handle(), rc));
    auto item = map(row);
    if (!item) return std::unexpected(client_error("unexpected catalogue row"));
    out.push_back(std::move(*item));
  }
  return out;
}

// The arguments are moved into locals of the coroutine frame, which the blocking lambda captures
// by reference. They stay valid while the fetch runs on a connection from the given pool.
template <class T>
Task<Result<std::vector<T>>> catalog_query(const PoolPtr& pool, std::string sql_text, std::optional<std::string> param,
                                           RowMapper<T> mapper, std::size_t row_cap = SIZE_MAX) {
  std::string sql = std::move(sql_text);
  std::optional<std::string> bind = std::move(param);
  RowMapper<T> map = std::move(mapper);
  std::size_t max_rows = row_cap;
  auto r = co_await with_connection<std::vector<T>>(
      pool, [&](SqliteConnection& c) { return fetch_mapped<T>(c, sql, bind, map, max_rows); });
  if (!r) co_return fail(query_error(r.error()));
  co_return std::move(*r);
}

// Rejects the row unless notnull and pk are integers and name and type are text or NULL. An
// untyped column therefore gets the empty data type.
std::optional<Column> column_from_table_info(const NamedRow& r) {
  auto notnull = r.integer("notnull");
  auto pk = r.integer("pk");
  auto name = r.text("name");
  auto type = r.text("type");
  if (!notnull || !pk || !name || !type) return std::nullopt;
  Column c;
  c.name = std::move(*name);
  c.data_type = std::move(*type);
  c.nullable = *notnull == 0;
  // A column without a default reads as the empty text here, not as absent.
  c.default_value = r.text("dflt_value");
  // pk is the position in the key, so any value above 0 marks a key column.
  c.is_primary_key = *pk > 0;
  return c;
}

// Gives nullopt when the field is missing or not text; otherwise the text goes to
// parse_referential_action.
std::optional<ReferentialAction> action(const NamedRow& r, std::string_view field) {
  auto t = r.text(field);
  if (!t) return std::nullopt;
  return parse_referential_action(*t);
}

}  // namespace

// Only the main database is offered; attached databases are never listed.
AsyncResult<std::vector<std::string>> SqliteDriver::get_schemas() { co_return std::vector<std::string>{"main"}; }

// Gives an empty list for every table.
AsyncResult<std::vector<Constraint>> SqliteDriver::get_constraints(std::string_view, std::string_view) {
  co_return std::vector<Constraint>{};
}

AsyncResult<std::vector<Table>> SqliteDriver::get_tables(std::string_view) {
  auto tables = co_await catalog_query<Table>(
      read_pool_,
      "SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view') AND name NOT LIKE 'sqlite_%' "
      "ORDER BY name",
      std::nullopt, [](const NamedRow& r) -> std::optional<Table> {
        auto name = r.text("name");
        auto type = r.text("type");
        if (!name || !type) return std::nullopt;
        Table t;
        t.name = std::move(*name);
        // Any type other than "view" is listed as a table.
        t.table_type = *type == "view" ? TableType::View : TableType::Table;
        return t;
      });
  if (!tables) co_return fail(std::move(tables.error()));

  using SizeEntry = std::pair<std::string, std::int64_t>;
  // Sizes are a bonus: an engine without dbstat still lists its tables.
  auto sizes = co_await catalog_query<SizeEntry>(
      read_pool_, "SELECT name, SUM(pgsize) as size_bytes FROM dbstat GROUP BY name", std::nullopt,
      [](const NamedRow& r) -> std::optional<SizeEntry> {
        auto name = r.text("name");
        auto size = r.integer("size_bytes");
        if (!name || !size) return std::nullopt;
        return SizeEntry{std::move(*name), *size};
      });
  if (sizes) {
    std::unordered_map<std::string, std::int64_t> by_name(sizes->begin(), sizes->end());
    for (auto& t : *tables)
      if (auto it = by_name.find(t.name); it != by_name.end()) t.size_bytes = it->second;
  }
  co_return std::move(*tables);
}

// Each column row is mapped by column_from_table_info; a single unreadable row fails the whole
// call.
AsyncResult<std::vector<Column>> SqliteDriver::get_columns(std::string_view, std::string_view table) {
  co_return co_await catalog_query<Column>(read_pool_, fmt::format("PRAGMA table_info({})", quote_ident(table)),
                                           std::nullopt, column_from_table_info);
}

// Runs one index_info query per index, one after another, and the first failure fails the whole
// call.
AsyncResult<std::vector<Index>> SqliteDriver::get_indexes(std::string_view, std::string_view table) {
  auto list = co_await catalog_query<Index>(
      read_pool_, fmt::format("PRAGMA index_list({})", quote_ident(table)), std::nullopt,
      [](const NamedRow& r) -> std::optional<Index> {
        auto name = r.text("name");
        auto unique = r.integer("unique");
        if (!name || !unique) return std::nullopt;
        return Index{std::move(*name), {}, *unique != 0};
      });
  if (!list) co_return fail(std::move(list.error()));
  for (auto& index : *list) {
    auto cols = co_await catalog_query<std::string>(
        read_pool_, fmt::format("PRAGMA index_info({})", quote_ident(index.name)), std::nullopt,
        [](const NamedRow& r) { return r.text("name"); });
    if (!cols) co_return fail(std::move(cols.error()));
    index.columns = std::move(*cols);
  }
  co_return std::move(*list);
}

AsyncResult<std::vector<ForeignKey>> SqliteDriver::get_foreign_keys(std::string_view, std::string_view table) {
  co_return co_await catalog_query<ForeignKey>(
      read_pool_, fmt::format("PRAGMA foreign_key_list({})", quote_ident(table)), std::nullopt,
      [](const NamedRow& r) -> std::optional<ForeignKey> {
        auto id = r.integer("id");
        auto from = r.text("from");
        auto parent = r.text("table");
        auto to = r.text("to");
        if (!id || !from || !parent || !to) return std::nullopt;
        ForeignKey fk;
        fk.name = fmt::format("fk_{}", *id);
        fk.column = std::move(*from);
        fk.referenced_table = std::move(*parent);
        fk.referenced_column = std::move(*to);
        fk.on_delete = action(r, "on_delete");
        fk.on_update = action(r, "on_update");
        return fk;
      });
}

AsyncResult<std::string> SqliteDriver::get_table_ddl(std::string_view, std::string_view table) {
  std::string name(table);
  using Ddl = std::optional<std::string>;
  auto rows = co_await catalog_query<Ddl>(
      read_pool_, "SELECT sql FROM sqlite_master WHERE type IN ('table', 'view') AND name = ?", name,
      [](const NamedRow& r) -> std::optional<Ddl> { return Ddl(r.text("sql")); }, 1);
  if (!rows) co_return fail(std::move(rows.error()));
  if (rows->empty()) co_return fail(AppError::query(fmt::format("table or view not found: {}", name)));
  const Ddl& sql = rows->front();
  if (!sql || sql->empty())
    co_return fail(AppError::query(fmt::format("no DDL stored for {} (auto-created internal object?)", name)));
  std::string_view t = *sql;
  // Trailing whitespace is trimmed only to test for a final semicolon.
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r' ||
                        t.back() == '\f' || t.back() == '\v'))
    t.remove_suffix(1);
  // Stored text that already ends in ";" is returned unchanged, trailing whitespace included.
  // Otherwise the trimmed text gains one, so "CREATE TABLE t(a)\n" becomes "CREATE TABLE t(a);".
  if (t.ends_with(';')) co_return *sql;
  co_return fmt::format("{};", t);
}

AsyncResult<std::optional<std::string>> SqliteDriver::get_view_definition(std::string_view, std::string_view view) {
  auto rows = co_await catalog_query<std::string>(
      read_pool_, "SELECT sql FROM sqlite_master WHERE type = 'view' AND name = ?", std::string(view),
      [](const NamedRow& r) { return r.text("sql"); }, 1);
  if (!rows) co_return fail(std::move(rows.error()));
  // An unknown view gives an empty optional rather than an error. A view whose stored sql is NULL
  // comes back as the empty text.
  if (rows->empty()) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(std::move(rows->front()));
}

}  // namespace lumvex::sqlite
