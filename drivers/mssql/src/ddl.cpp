/*
 * Holds the six catalogue queries behind a table's DDL and builds CREATE TABLE text from the
 * answers to the last five. The builder walks the answer sets in a fixed order: columns, primary
 * key, unique constraints, foreign keys, then check constraints. Each section adds indented lines,
 * which are joined with ",\n" inside the statement. RowReader treats a missing, NULL or
 * differently typed cell as absent, so unreadable rows or attributes are left out rather than
 * failing the build. Identifiers go through mssql_bracket_identifier, while default and check
 * definitions are pasted in as the server returned them.
 */
#include "ddl.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "lumvex/core/driver_support/sql_build.hpp"
#include "schema.hpp"

namespace lumvex::mssql {

namespace ddl_sql {
// Every query takes @P1 as the schema and @P2 as the table. Index 0 only checks that the table
// exists; indexes 1 to 5 fill answers[0] to answers[4], so reordering the queries changes which
// section reads which set. Unique and foreign-key rows are sorted by constraint name and then by
// ordinal, and the grouping in the builder depends on that order.
const std::array<std::string_view, 6> kQueries = {
    "SELECT 1 AS x FROM sys.tables t WHERE SCHEMA_NAME(t.schema_id) = @P1 AND t.name = @P2",
    "SELECT c.name AS col_name, ty.name AS type_name, c.max_length, c.precision AS num_precision, c.scale AS "
    "num_scale, c.is_nullable, c.is_identity, CAST(IDENT_SEED(QUOTENAME(s.name) + '.' + QUOTENAME(t.name)) AS BIGINT) "
    "AS ident_seed, CAST(IDENT_INCR(QUOTENAME(s.name) + '.' + QUOTENAME(t.name)) AS BIGINT) AS ident_incr, "
    "dc.definition AS default_def FROM sys.columns c INNER JOIN sys.tables t ON c.object_id = t.object_id INNER JOIN "
    "sys.schemas s ON t.schema_id = s.schema_id INNER JOIN sys.types ty ON c.user_type_id = ty.user_type_id LEFT JOIN "
    "sys.default_constraints dc ON dc.parent_object_id = c.object_id AND dc.parent_column_id = c.column_id WHERE "
    "s.name = @P1 AND t.name = @P2 ORDER BY c.column_id",
    "SELECT kc.name AS pk_name, c.name AS col_name FROM sys.key_constraints kc INNER JOIN sys.index_columns ic ON "
    "ic.object_id = kc.parent_object_id AND ic.index_id = kc.unique_index_id INNER JOIN sys.columns c ON c.object_id = "
    "ic.object_id AND c.column_id = ic.column_id INNER JOIN sys.tables t ON t.object_id = kc.parent_object_id INNER "
    "JOIN sys.schemas s ON s.schema_id = t.schema_id WHERE kc.type = 'PK' AND s.name = @P1 AND t.name = @P2 ORDER BY "
    "ic.key_ordinal",
    "SELECT kc.name AS uq_name, c.name AS col_name, ic.key_ordinal FROM sys.key_constraints kc INNER JOIN "
    "sys.index_columns ic ON ic.object_id = kc.parent_object_id AND ic.index_id = kc.unique_index_id INNER JOIN "
    "sys.columns c ON c.object_id = ic.object_id AND c.column_id = ic.column_id INNER JOIN sys.tables t ON t.object_id "
    "= kc.parent_object_id INNER JOIN sys.schemas s ON s.schema_id = t.schema_id WHERE kc.type = 'UQ' AND s.name = @P1 "
    "AND t.name = @P2 ORDER BY kc.name, ic.key_ordinal",
    "SELECT fk.name AS fk_name, fkc.constraint_column_id, COL_NAME(fkc.parent_object_id, fkc.parent_column_id) AS "
    "col_name, SCHEMA_NAME(ref_t.schema_id) AS ref_schema, OBJECT_NAME(fkc.referenced_object_id) AS ref_table, "
    "COL_NAME(fkc.referenced_object_id, fkc.referenced_column_id) AS ref_col, CAST(fk.delete_referential_action AS "
    "INT) AS on_delete_code, CAST(fk.update_referential_action AS INT) AS on_update_code FROM sys.foreign_keys fk "
    "INNER JOIN sys.foreign_key_columns fkc ON fk.object_id = fkc.constraint_object_id INNER JOIN sys.tables ref_t ON "
    "fkc.referenced_object_id = ref_t.object_id WHERE SCHEMA_NAME(fk.schema_id) = @P1 AND "
    "OBJECT_NAME(fk.parent_object_id) = @P2 ORDER BY fk.name, fkc.constraint_column_id",
    "SELECT cc.name AS chk_name, cc.definition AS chk_def FROM sys.check_constraints cc INNER JOIN sys.tables t ON "
    "t.object_id = cc.parent_object_id INNER JOIN sys.schemas s ON s.schema_id = t.schema_id WHERE s.name = @P1 AND "
    "t.name = @P2",
};
}  // namespace ddl_sql

namespace {

// Cells by result column name; a missing column, NULL or another type reads as absent.
struct RowReader {
  // The reader holds references, so it must not outlive the result set and row it wraps.
  const TdsResultSet& set;
  const tds::RowValues& row;
  // The first matching name wins; the loop stops at the shorter of the columns and the values.
  const tds::Value* find(std::string_view name) const {
    for (std::size_t i = 0; i < set.columns.size() && i < row.size(); ++i)
      if (set.columns[i].name == name) return &row[i];
    return nullptr;
  }
  template <class T>
  std::optional<T> get(std::string_view name) const {
    // A NULL holds a different alternative than T, so it reads as nullopt, just like a missing
    // cell.
    if (auto v = find(name))
      if (auto p = std::get_if<T>(v)) return *p;
    return std::nullopt;
  }
  std::optional<std::string> text(std::string_view n) const { return get<std::string>(n); }
};

std::string q(std::string_view name) { return mssql_bracket_identifier(name); }

std::string quoted_list(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(q(n));
  return driver_support::join(out, ", ");
}

// Codes 1 to 3 give a clause word. nullopt, 0 and any other code give none, so no ON clause is
// written for them.
std::optional<std::string_view> action_word(std::optional<std::int32_t> code) {
  if (!code) return std::nullopt;
  switch (*code) {
    case 1: return "CASCADE";
    case 2: return "SET NULL";
    case 3: return "SET DEFAULT";
    default: return std::nullopt;  // 0 is no action: no clause
  }
}

}  // namespace

std::expected<std::string, AppError> mssql_build_table_ddl(std::string_view schema, std::string_view table,
                                                           const std::array<TdsResultSet, 5>& a) {
  std::vector<std::string> lines;
  // A row without a readable name or type is skipped; every other attribute is optional.
  for (const auto& row : a[0].rows) {
    RowReader r{a[0], row};
    auto name = r.text("col_name");
    auto type = r.text("type_name");
    if (!name || !type) continue;
    // max_length is read as int16, and precision and scale as uint8. A cell of another type passes
    // nullopt to mssql_render_column_type.
    auto len = r.get<std::int16_t>("max_length");
    auto prec = r.get<std::uint8_t>("num_precision");
    auto scale = r.get<std::uint8_t>("num_scale");
    std::string line = "    " + q(*name) + " " +
                       mssql_render_column_type(*type, len ? std::optional<std::int32_t>(*len) : std::nullopt,
                                                prec ? std::optional<std::int32_t>(*prec) : std::nullopt,
                                                scale ? std::optional<std::int32_t>(*scale) : std::nullopt);
    // IDENTITY is written only when is_identity reads true. A missing seed or increment falls back
    // to 1, so a seed of 100 with no increment gives IDENTITY(100,1).
    if (r.get<bool>("is_identity").value_or(false))
      line += fmt::format(" IDENTITY({},{})", r.get<std::int64_t>("ident_seed").value_or(1),
                          r.get<std::int64_t>("ident_incr").value_or(1));
    if (auto d = r.text("default_def")) line += " DEFAULT " + *d;
    // The NULL or NOT NULL suffix is left off when is_nullable cannot be read.
    if (auto n = r.get<bool>("is_nullable")) line += *n ? " NULL" : " NOT NULL";
    lines.push_back(std::move(line));
  }
  // With no readable columns there is no valid statement, so the build fails instead of writing
  // empty parentheses.
  if (lines.empty())
    return std::unexpected(AppError::query(fmt::format("table [{}].[{}] has no readable columns", schema, table)));

  std::optional<std::string> pk_name;
  std::vector<std::string> pk_cols;
  for (std::size_t i = 0; i < a[1].rows.size(); ++i) {
    RowReader r{a[1], a[1].rows[i]};
    // The constraint name comes from the first row only; later rows add only their columns, in key
    // order.
    if (i == 0) pk_name = r.text("pk_name");
    if (auto c = r.text("col_name")) pk_cols.push_back(*c);
  }
  // With no key columns, no PRIMARY KEY line is written. With columns but no name, the key is
  // written without a CONSTRAINT clause.
  if (!pk_cols.empty())
    lines.push_back(fmt::format("    {}PRIMARY KEY ({})", pk_name ? "CONSTRAINT " + q(*pk_name) + " " : "",
                                quoted_list(pk_cols)));

  std::vector<std::pair<std::string, std::vector<std::string>>> uniques;
  for (const auto& row : a[2].rows) {
    RowReader r{a[2], row};
    auto n = r.text("uq_name");
    auto c = r.text("col_name");
    if (!n || !c) continue;
    // A new group starts whenever the name changes, which relies on the query's name-then-ordinal
    // order. For example, the rows (u1,a), (u1,b), (u2,c) give u1(a, b) and u2(c).
    if (uniques.empty() || uniques.back().first != *n) uniques.emplace_back(*n, std::vector<std::string>{});
    uniques.back().second.push_back(*c);
  }
  for (const auto& [n, cols] : uniques) lines.push_back(fmt::format("    CONSTRAINT {} UNIQUE ({})", q(n), quoted_list(cols)));

  struct Fk {
    std::string name;
    std::vector<std::string> cols, refs;
    std::optional<std::string> schema, table;
    std::optional<std::int32_t> on_delete, on_update;
  };
  std::vector<Fk> fks;
  for (const auto& row : a[3].rows) {
    RowReader r{a[3], row};
    auto n = r.text("fk_name");
    if (!n) continue;
    // Foreign keys are grouped the same way by name; the query orders them by name and then by
    // constraint column.
    if (fks.empty() || fks.back().name != *n) fks.push_back(Fk{*n, {}, {}, {}, {}, {}, {}});
    auto& g = fks.back();
    if (auto c = r.text("col_name")) g.cols.push_back(*c);
    if (auto c = r.text("ref_col")) g.refs.push_back(*c);
    // The referenced schema, the referenced table and the two actions come from the first row in
    // the group that has a readable value; later rows never overwrite them.
    if (!g.schema) g.schema = r.text("ref_schema");
    if (!g.table) g.table = r.text("ref_table");
    // Keeps only codes 0 to 3. Code 0 is kept as a known value, but action_word writes no clause
    // for it.
    auto known = [](std::optional<std::int32_t> c) { return c && *c >= 0 && *c <= 3; };
    if (!g.on_delete) if (auto c = r.get<std::int32_t>("on_delete_code"); known(c)) g.on_delete = c;
    if (!g.on_update) if (auto c = r.get<std::int32_t>("on_update_code"); known(c)) g.on_update = c;
  }
  for (const auto& g : fks) {
    // A foreign key whose referenced schema or table never became readable is left out entirely.
    if (!g.schema || !g.table) continue;
    std::string del, upd;
    if (auto w = action_word(g.on_delete)) del = " ON DELETE " + std::string(*w);
    if (auto w = action_word(g.on_update)) upd = " ON UPDATE " + std::string(*w);
    lines.push_back(fmt::format("    CONSTRAINT {} FOREIGN KEY ({}) REFERENCES {}.{} ({}){}{}", q(g.name),
                                quoted_list(g.cols), q(*g.schema), q(*g.table), quoted_list(g.refs), del, upd));
  }

  for (const auto& row : a[4].rows) {
    RowReader r{a[4], row};
    auto n = r.text("chk_name");
    auto d = r.text("chk_def");
    // A check needs both its name and its definition; the definition follows CHECK as returned.
    if (n && d) lines.push_back(fmt::format("    CONSTRAINT {} CHECK {}", q(*n), *d));
  }
  // Output looks like "CREATE TABLE [s].[t] (\n    [id] int NOT NULL,\n    ...\n);".
  return fmt::format("CREATE TABLE {}.{} (\n{}\n);", q(schema), q(table), driver_support::join(lines, ",\n"));
}

}  // namespace lumvex::mssql
