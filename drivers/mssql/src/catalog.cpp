/*
 * Holds the catalogue SQL text and turns each TDS result row into a core catalogue record, finding
 * every cell by its result column name and not by its position. Each decoder calls cell to locate
 * a column, then text or typed to read it as one value family. When a required cell is missing, of
 * another type or (for text) NULL, the decoder returns nullopt so the caller can skip that row.
 * Constraint and index rows carry their columns as one comma-joined string, which
 * mssql_split_column_list breaks apart again. Foreign-key action codes go through action, which
 * maps only the codes 0 to 3.
 */
#include "catalog.hpp"

#include <variant>

namespace lumvex::mssql {

namespace catalog_sql {
// Takes no parameters and sorts the schemas by name. It leaves out sys, INFORMATION_SCHEMA, guest
// and every name starting with db_; the bracketed underscore makes it a literal character in LIKE.
// mssql_decode_schema_row reads the rows through the schema_name alias.
const std::string_view kSchemas =
    "SELECT s.name AS schema_name FROM sys.schemas s INNER JOIN sys.database_principals dp ON s.principal_id = "
    "dp.principal_id WHERE s.name NOT IN ('sys', 'INFORMATION_SCHEMA', 'guest') AND s.name NOT LIKE 'db[_]%' ORDER BY "
    "s.name";
// @P1 is the schema. The LEFT JOIN keeps tables and views that have no partition rows, and
// COALESCE turns their missing figures into 0. index_id 0 or 1 limits the sums to the heap or the
// clustered index, so rows are not counted again for each extra index. size_bytes is the page
// total times 8192; for example, 10 pages give 81920.
const std::string_view kTables =
    "SELECT t.TABLE_NAME AS tname, t.TABLE_TYPE AS ttype, COALESCE(p.row_estimate, 0) AS row_estimate, "
    "COALESCE(p.size_bytes, 0) AS size_bytes FROM INFORMATION_SCHEMA.TABLES t LEFT JOIN ( SELECT "
    "SCHEMA_NAME(o.schema_id) AS sname, o.name AS tname, SUM(p.rows) AS row_estimate, SUM(a.total_pages) * 8192 AS "
    "size_bytes FROM sys.partitions p INNER JOIN sys.objects o ON p.object_id = o.object_id INNER JOIN "
    "sys.allocation_units a ON p.partition_id = a.container_id WHERE p.index_id IN (0, 1) GROUP BY o.schema_id, "
    "o.name ) p ON p.sname = t.TABLE_SCHEMA AND p.tname = t.TABLE_NAME WHERE t.TABLE_SCHEMA = @P1 ORDER BY "
    "t.TABLE_NAME";
// @P1 is the schema and @P2 the table, and each is used twice. is_pk is 1 when the column's name
// appears in a PRIMARY KEY constraint of that table and 0 otherwise. Rows follow ORDINAL_POSITION,
// so callers get the columns in table order.
const std::string_view kColumns =
    "SELECT c.COLUMN_NAME AS cname, c.DATA_TYPE AS ctype, c.IS_NULLABLE AS nullable, c.COLUMN_DEFAULT AS cdefault, "
    "CASE WHEN pk.COLUMN_NAME IS NOT NULL THEN 1 ELSE 0 END AS is_pk FROM INFORMATION_SCHEMA.COLUMNS c LEFT JOIN ( "
    "SELECT kcu.COLUMN_NAME FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc INNER JOIN "
    "INFORMATION_SCHEMA.KEY_COLUMN_USAGE kcu ON tc.CONSTRAINT_NAME = kcu.CONSTRAINT_NAME AND tc.TABLE_SCHEMA = "
    "kcu.TABLE_SCHEMA WHERE tc.CONSTRAINT_TYPE = 'PRIMARY KEY' AND tc.TABLE_SCHEMA = @P1 AND tc.TABLE_NAME = @P2 ) pk "
    "ON pk.COLUMN_NAME = c.COLUMN_NAME WHERE c.TABLE_SCHEMA = @P1 AND c.TABLE_NAME = @P2 ORDER BY c.ORDINAL_POSITION";
// Gives one row per constraint. STRING_AGG folds its key columns, in key order, into the comma
// list that mssql_decode_constraint_row splits again. Because of the inner join, only constraints
// that have KEY_COLUMN_USAGE rows appear.
const std::string_view kConstraints =
    "SELECT tc.CONSTRAINT_NAME AS cname, tc.CONSTRAINT_TYPE AS ctype, STRING_AGG(kcu.COLUMN_NAME, ',') WITHIN GROUP "
    "(ORDER BY kcu.ORDINAL_POSITION) AS cols FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc INNER JOIN "
    "INFORMATION_SCHEMA.KEY_COLUMN_USAGE kcu ON tc.CONSTRAINT_NAME = kcu.CONSTRAINT_NAME AND tc.TABLE_SCHEMA = "
    "kcu.TABLE_SCHEMA AND tc.TABLE_NAME = kcu.TABLE_NAME WHERE tc.TABLE_SCHEMA = @P1 AND tc.TABLE_NAME = @P2 GROUP BY "
    "tc.CONSTRAINT_NAME, tc.CONSTRAINT_TYPE";
// Gives one row per column pair, ordered by constraint and then by constraint column, so a
// composite key spans several adjacent rows. The referential actions are cast to INT so that they
// arrive as int32 for action().
const std::string_view kForeignKeys =
    "SELECT fk.name AS constraint_name, COL_NAME(fkc.parent_object_id, fkc.parent_column_id) AS column_name, "
    "OBJECT_NAME(fkc.referenced_object_id) AS referenced_table, COL_NAME(fkc.referenced_object_id, "
    "fkc.referenced_column_id) AS referenced_column, SCHEMA_NAME(ref_t.schema_id) AS referenced_schema, "
    "CAST(fk.delete_referential_action AS INT) AS on_delete_code, CAST(fk.update_referential_action AS INT) AS "
    "on_update_code FROM sys.foreign_keys fk INNER JOIN sys.foreign_key_columns fkc ON fk.object_id = "
    "fkc.constraint_object_id INNER JOIN sys.tables ref_t ON fkc.referenced_object_id = ref_t.object_id WHERE "
    "SCHEMA_NAME(fk.schema_id) = @P1 AND OBJECT_NAME(fk.parent_object_id) = @P2 ORDER BY fk.name, "
    "fkc.constraint_column_id";
// The i.name IS NOT NULL filter drops nameless index rows. The columns are joined into cols in
// key_ordinal order.
const std::string_view kIndexes =
    "SELECT i.name AS index_name, i.is_unique, STRING_AGG(c.name, ',') WITHIN GROUP (ORDER BY ic.key_ordinal) AS cols "
    "FROM sys.indexes i INNER JOIN sys.index_columns ic ON i.object_id = ic.object_id AND i.index_id = ic.index_id "
    "INNER JOIN sys.columns c ON ic.object_id = c.object_id AND ic.column_id = c.column_id INNER JOIN sys.tables t ON "
    "i.object_id = t.object_id WHERE SCHEMA_NAME(t.schema_id) = @P1 AND t.name = @P2 AND i.name IS NOT NULL GROUP BY "
    "i.name, i.is_unique";
const std::string_view kDatabases = "SELECT name FROM sys.databases ORDER BY name";
// get_view_definition reads only the first cell of the first row of this answer.
const std::string_view kViewDefinition =
    "SELECT m.definition FROM sys.sql_modules m JOIN sys.objects o ON m.object_id = o.object_id WHERE "
    "SCHEMA_NAME(o.schema_id) = @P1 AND o.name = @P2";
}  // namespace catalog_sql

namespace {

// One cell by result column name: missing, NULL, or a value of some family.
struct Cell {
  // True only when the named column exists in the row; v is set only in that case.
  bool present = false;
  const tds::Value* v = nullptr;
  // NULL arrives as the monostate alternative. A missing cell is not null, which lets callers tell
  // an absent column from a NULL one.
  bool null() const { return present && std::holds_alternative<std::monostate>(*v); }
};

// Returns the first column whose name matches. The loop stops at the shorter of the descriptors
// and the values, so the tail columns of a short row read as missing.
Cell cell(const TdsColumns& c, const tds::RowValues& r, std::string_view name) {
  for (std::size_t i = 0; i < c.size() && i < r.size(); ++i)
    if (c[i].name == name) return {true, &r[i]};
  return {};
}

// Yields text only when the cell holds a std::string. NULL, another family and a missing cell all
// give nullopt, so text cannot tell these cases apart.
std::optional<std::string> text(const Cell& x) {
  if (!x.present) return std::nullopt;
  if (auto s = std::get_if<std::string>(x.v)) return *s;
  return std::nullopt;
}

// A cell read as one family: readable (a value or NULL) or not.
template <class T>
struct Typed {
  // True when the cell exists and is either NULL or of type T; a cell of another family leaves it
  // false.
  bool readable = false;
  // Starts as true so that a NULL read only has to set readable.
  bool null = true;
  T value{};
  // Tests readability, not presence of a value, so "if (auto e = typed<...>(...))" is entered for
  // a NULL as well.
  explicit operator bool() const { return readable; }
  std::optional<T> get() const { return null ? std::nullopt : std::optional<T>(value); }
};
template <class T>
Typed<T> typed(const Cell& x) {
  Typed<T> t;
  if (!x.present) return t;
  if (x.null()) {
    t.readable = true;
    return t;
  }
  if (auto p = std::get_if<T>(x.v)) {
    t.readable = true;
    t.null = false;
    t.value = *p;
  }
  return t;
}

// Only a non-NULL int32 from 0 to 3 maps to an action. NULL, another type, a missing cell or any
// other code, such as 4, yields nullopt.
std::optional<ReferentialAction> action(const Cell& x) {
  auto v = typed<std::int32_t>(x);
  if (!v || v.null) return std::nullopt;
  switch (v.value) {
    case 0: return ReferentialAction::NoAction;
    case 1: return ReferentialAction::Cascade;
    case 2: return ReferentialAction::SetNull;
    case 3: return ReferentialAction::SetDefault;
    default: return std::nullopt;
  }
}

}  // namespace

// Always returns at least one element. Each comma ends a piece, and the text after the last comma,
// even if empty, is the final piece. For "a,b" the comma is found at 1, so "a" is pushed and start
// becomes 2; no comma follows, so "b" is pushed.
std::vector<std::string> mssql_split_column_list(std::string_view t) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto comma = t.find(',', start);
    // When no comma is left, substr with npos takes the rest of the text.
    out.emplace_back(t.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::optional<Column> mssql_decode_column_row(const TdsColumns& c, const tds::RowValues& r) {
  auto name = text(cell(c, r, "cname"));
  auto type = text(cell(c, r, "ctype"));
  auto nullable = text(cell(c, r, "nullable"));
  // The name, type and nullable texts are required; a row without any one of them is dropped.
  if (!name || !type || !nullable) return std::nullopt;
  auto pk = typed<std::int32_t>(cell(c, r, "is_pk"));
  // is_pk must be readable as int32. A NULL passes this check but counts as not a key below.
  if (!pk) return std::nullopt;
  Column col;
  col.name = std::move(*name);
  col.data_type = std::move(*type);
  // Only the exact text "YES" counts as nullable; any other text reads as not nullable.
  col.nullable = *nullable == "YES";
  // A NULL or missing default gives nullopt.
  col.default_value = text(cell(c, r, "cdefault"));
  col.is_primary_key = !pk.null && pk.value == 1;
  return col;
}

std::optional<Index> mssql_decode_index_row(const TdsColumns& c, const tds::RowValues& r) {
  auto name = text(cell(c, r, "index_name"));
  if (!name) return std::nullopt;
  auto unique = typed<bool>(cell(c, r, "is_unique"));
  // is_unique must read as bool or NULL. A NULL is kept and marks the index as not unique.
  if (!unique) return std::nullopt;
  auto cols = text(cell(c, r, "cols"));
  if (!cols) return std::nullopt;
  return Index{std::move(*name), mssql_split_column_list(*cols), !unique.null && unique.value};
}

std::optional<Table> mssql_decode_table_row(const TdsColumns& c, const tds::RowValues& r) {
  auto name = text(cell(c, r, "tname"));
  auto type = text(cell(c, r, "ttype"));
  if (!name || !type) return std::nullopt;
  Table t;
  t.name = std::move(*name);
  // Only "VIEW" maps to View; every other type text, such as "BASE TABLE", becomes Table.
  t.table_type = *type == "VIEW" ? TableType::View : TableType::Table;
  // A NULL or int64 cell assigns the field through get(), with NULL as nullopt. A missing cell or
  // one of another type leaves the field as Table built it.
  if (auto e = typed<std::int64_t>(cell(c, r, "row_estimate"))) t.row_count_estimate = e.get();
  if (auto s = typed<std::int64_t>(cell(c, r, "size_bytes"))) t.size_bytes = s.get();
  return t;
}

std::optional<std::string> mssql_decode_schema_row(const TdsColumns& c, const tds::RowValues& r) {
  return text(cell(c, r, "schema_name"));
}
std::optional<std::string> mssql_decode_col_name_row(const TdsColumns& c, const tds::RowValues& r) {
  return text(cell(c, r, "col_name"));
}
std::optional<std::string> mssql_decode_database_row(const TdsColumns& c, const tds::RowValues& r) {
  return text(cell(c, r, "name"));
}

std::optional<Constraint> mssql_decode_constraint_row(const TdsColumns& c, const tds::RowValues& r) {
  auto name = text(cell(c, r, "cname"));
  auto type = text(cell(c, r, "ctype"));
  auto cols = text(cell(c, r, "cols"));
  if (!name || !type || !cols) return std::nullopt;
  Constraint k;
  k.name = std::move(*name);
  // Every type text other than the three named here becomes Check, including "CHECK" itself and
  // any unexpected value.
  k.constraint_type = *type == "PRIMARY KEY"   ? ConstraintType::PrimaryKey
                      : *type == "UNIQUE"      ? ConstraintType::Unique
                      : *type == "FOREIGN KEY" ? ConstraintType::ForeignKey
                                               : ConstraintType::Check;
  k.columns = mssql_split_column_list(*cols);
  return k;
}

std::optional<ForeignKey> mssql_decode_foreign_key_row(const TdsColumns& c, const tds::RowValues& r) {
  auto name = text(cell(c, r, "constraint_name"));
  auto col = text(cell(c, r, "column_name"));
  auto table = text(cell(c, r, "referenced_table"));
  auto ref = text(cell(c, r, "referenced_column"));
  if (!name || !col || !table || !ref) return std::nullopt;
  ForeignKey fk;
  fk.name = std::move(*name);
  fk.column = std::move(*col);
  fk.referenced_table = std::move(*table);
  fk.referenced_column = std::move(*ref);
  // The referenced schema is optional. A NULL or missing cell leaves it nullopt, and unknown
  // action codes leave on_delete and on_update nullopt.
  fk.referenced_schema = text(cell(c, r, "referenced_schema"));
  fk.on_delete = action(cell(c, r, "on_delete_code"));
  fk.on_update = action(cell(c, r, "on_update_code"));
  return fk;
}

}  // namespace lumvex::mssql
