/*
 * Holds the catalogue SQL texts and turns their text-format libpq results into catalogue objects.
 * catalog_rows wraps a pg_result as driver_support::CatalogRows, passing it the result's column
 * names and cell_text as the cell reader, so cells are looked up by column name. RowReader pins
 * one row of that wrapper, and each *_from_row builder reads one row into a Table, Column, Index,
 * Constraint or ForeignKey. table_ddl reads the results of the three DDL statements the same way
 * and joins them into one CREATE TABLE script. The wrapped pg_result must outlive the CatalogRows
 * built on it, since cells and names are read straight from it.
 */
#include "catalog.hpp"

#include <libpq-fe.h>

#include <cstdlib>

#include "sql.hpp"

namespace lumvex::postgres {

// Lists schema names in order, leaving out the system schemas pg_catalog, information_schema and
// pg_toast.
const char* const kSchemasQuery =
    "SELECT schema_name FROM information_schema.schemata WHERE schema_name NOT IN ('pg_catalog', "
    "'information_schema', 'pg_toast') ORDER BY schema_name";
// One row per table or view of schema $1. The LEFT JOIN to the statistics view keeps relations
// that have no statistics row, and COALESCE turns their missing live-tuple count into 0. The size
// is looked up by the quoted schema.table name, so mixed-case or unusual names still resolve.
const char* const kTablesQuery =
    "SELECT t.table_name, t.table_type, COALESCE(s.n_live_tup, 0) as row_estimate, "
    "pg_total_relation_size(quote_ident(t.table_schema) || '.' || quote_ident(t.table_name)) as size_bytes FROM "
    "information_schema.tables t LEFT JOIN pg_stat_user_tables s ON s.schemaname = t.table_schema AND s.relname = "
    "t.table_name WHERE t.table_schema = $1 ORDER BY t.table_name";
// Columns of table $2 in schema $1, in declaration order. is_pk comes from a LEFT JOIN to the
// primary key's column list, so a column outside the key gets NULL there and the CASE turns that
// into false rather than NULL.
const char* const kColumnsQuery =
    "SELECT c.column_name, c.data_type, c.udt_name, c.is_nullable, c.column_default, CASE WHEN pk.column_name IS NOT "
    "NULL THEN true ELSE false END as is_pk FROM information_schema.columns c LEFT JOIN ( SELECT kcu.column_name FROM "
    "information_schema.table_constraints tc JOIN information_schema.key_column_usage kcu ON tc.constraint_name = "
    "kcu.constraint_name AND tc.table_schema = kcu.table_schema WHERE tc.constraint_type = 'PRIMARY KEY' AND "
    "tc.table_schema = $1 AND tc.table_name = $2 ) pk ON pk.column_name = c.column_name WHERE c.table_schema = $1 AND "
    "c.table_name = $2 ORDER BY c.ordinal_position";
// One row per index of the table. array_agg orders the column names by their place in indkey, so
// an index on (b, a) reports {b,a} rather than alphabetical order.
const char* const kIndexesQuery =
    "SELECT i.relname as index_name, ix.indisunique as is_unique, array_agg(a.attname ORDER BY "
    "array_position(ix.indkey, a.attnum)) as columns FROM pg_index ix JOIN pg_class t ON t.oid = ix.indrelid JOIN "
    "pg_class i ON i.oid = ix.indexrelid JOIN pg_namespace n ON n.oid = t.relnamespace JOIN pg_attribute a ON "
    "a.attrelid = t.oid AND a.attnum = ANY(ix.indkey) WHERE n.nspname = $1 AND t.relname = $2 GROUP BY i.relname, "
    "ix.indisunique";
// One row per named constraint of the table, with its key columns aggregated in their ordinal
// order.
const char* const kConstraintsQuery =
    "SELECT tc.constraint_name, tc.constraint_type, array_agg(kcu.column_name ORDER BY kcu.ordinal_position) as "
    "columns FROM information_schema.table_constraints tc JOIN information_schema.key_column_usage kcu ON "
    "tc.constraint_name = kcu.constraint_name AND tc.table_schema = kcu.table_schema WHERE tc.table_schema = $1 AND "
    "tc.table_name = $2 GROUP BY tc.constraint_name, tc.constraint_type";
// One row per column pair of each foreign key. conkey and confkey are unnested with ordinality and
// joined on position, so a two-column key gives two rows whose source and target columns line up.
// Delete and update actions come back as the one-letter codes that action_from_code reads.
const char* const kForeignKeysQuery =
    "SELECT c.conname AS constraint_name, a_src.attname AS column_name, c2.relname AS referenced_table, "
    "a_tgt.attname AS referenced_column, n2.nspname AS referenced_schema, c.confdeltype AS on_delete_code, "
    "c.confupdtype AS on_update_code, ord.position AS pos FROM pg_constraint c JOIN pg_class c1 ON c1.oid = "
    "c.conrelid JOIN pg_namespace n1 ON n1.oid = c1.relnamespace JOIN pg_class c2 ON c2.oid = c.confrelid JOIN "
    "pg_namespace n2 ON n2.oid = c2.relnamespace JOIN LATERAL unnest(c.conkey) WITH ORDINALITY AS src(attnum, "
    "position) ON true JOIN LATERAL unnest(c.confkey) WITH ORDINALITY AS tgt(attnum, position) ON tgt.position = "
    "src.position JOIN pg_attribute a_src ON a_src.attrelid = c.conrelid AND a_src.attnum = src.attnum JOIN "
    "pg_attribute a_tgt ON a_tgt.attrelid = c.confrelid AND a_tgt.attnum = tgt.attnum JOIN LATERAL (SELECT "
    "src.position) ord ON true WHERE c.contype = 'f' AND n1.nspname = $1 AND c1.relname = $2 ORDER BY c.conname, "
    "ord.position";
// Same as kColumnsQuery for several tables at once: $2 is an array of table names, the primary-key
// join also matches on table name, and rows come grouped by table.
const char* const kAllColumnsQuery =
    "SELECT c.table_name, c.column_name, c.data_type, c.udt_name, c.is_nullable, c.column_default, CASE WHEN "
    "pk.column_name IS NOT NULL THEN true ELSE false END as is_pk FROM information_schema.columns c LEFT JOIN ( SELECT "
    "kcu.table_name, kcu.column_name FROM information_schema.table_constraints tc JOIN "
    "information_schema.key_column_usage kcu ON tc.constraint_name = kcu.constraint_name AND tc.table_schema = "
    "kcu.table_schema WHERE tc.constraint_type = 'PRIMARY KEY' AND tc.table_schema = $1 AND tc.table_name = ANY($2) ) "
    "pk ON pk.table_name = c.table_name AND pk.column_name = c.column_name WHERE c.table_schema = $1 AND c.table_name "
    "= ANY($2) ORDER BY c.table_name, c.ordinal_position";
// Same as kIndexesQuery for the tables in array $2, with the table name added and rows ordered by
// table, then index.
const char* const kAllIndexesQuery =
    "SELECT t.relname as table_name, i.relname as index_name, ix.indisunique as is_unique, array_agg(a.attname ORDER "
    "BY array_position(ix.indkey, a.attnum)) as columns FROM pg_index ix JOIN pg_class t ON t.oid = ix.indrelid JOIN "
    "pg_class i ON i.oid = ix.indexrelid JOIN pg_namespace n ON n.oid = t.relnamespace JOIN pg_attribute a ON "
    "a.attrelid = t.oid AND a.attnum = ANY(ix.indkey) WHERE n.nspname = $1 AND t.relname = ANY($2) GROUP BY "
    "t.relname, i.relname, ix.indisunique ORDER BY t.relname, i.relname";
// Same as kForeignKeysQuery for the tables in array $2, adding the source table and ordering by
// table, constraint and column position.
const char* const kAllForeignKeysQuery =
    "SELECT c1.relname AS source_table, c.conname AS constraint_name, a_src.attname AS column_name, c2.relname AS "
    "referenced_table, a_tgt.attname AS referenced_column, n2.nspname AS referenced_schema, c.confdeltype AS "
    "on_delete_code, c.confupdtype AS on_update_code, src.position AS pos FROM pg_constraint c JOIN pg_class c1 ON "
    "c1.oid = c.conrelid JOIN pg_namespace n1 ON n1.oid = c1.relnamespace JOIN pg_class c2 ON c2.oid = c.confrelid "
    "JOIN pg_namespace n2 ON n2.oid = c2.relnamespace JOIN LATERAL unnest(c.conkey) WITH ORDINALITY AS src(attnum, "
    "position) ON true JOIN LATERAL unnest(c.confkey) WITH ORDINALITY AS tgt(attnum, position) ON tgt.position = "
    "src.position JOIN pg_attribute a_src ON a_src.attrelid = c.conrelid AND a_src.attnum = src.attnum JOIN "
    "pg_attribute a_tgt ON a_tgt.attrelid = c.confrelid AND a_tgt.attnum = tgt.attnum WHERE c.contype = 'f' AND "
    "n1.nspname = $1 AND c1.relname = ANY($2) ORDER BY c1.relname, c.conname, src.position";
// The pretty-printed definition of a view or materialized view; any other kind of relation gives
// no row.
const char* const kViewDefinitionQuery =
    "SELECT pg_get_viewdef(c.oid, true) AS def FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE "
    "n.nspname = $1 AND c.relname = $2 AND c.relkind IN ('v', 'm')";
// The relation's kind letter as text; there is no row when schema $1 has no relation named $2.
const char* const kRelkindQuery =
    "SELECT c.relkind::text FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = $1 AND "
    "c.relname = $2";
// The LEFT JOINs keep a row for the relation even where no column or no primary key matches, so
// its kind is still reported. Columns come in attnum order, and system and dropped columns are
// skipped.
const char* const kPageShapeQuery =
    "SELECT c.relkind::text AS kind, (CASE WHEN t.typtype = 'd' THEN t.typbasetype ELSE a.atttypid END)::int8 AS "
    "type_oid, a.attname::text AS name, k.ord AS key_position FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
    "ON n.oid = c.relnamespace LEFT JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT "
    "a.attisdropped LEFT JOIN pg_catalog.pg_type t ON t.oid = a.atttypid LEFT JOIN pg_catalog.pg_index i ON "
    "i.indrelid = c.oid AND i.indisprimary LEFT JOIN LATERAL unnest(i.indkey::int2[]) WITH ORDINALITY AS k(attnum, ord) "
    "ON k.attnum = a.attnum WHERE n.nspname = $1 AND c.relname = $2 ORDER BY a.attnum";
// Per live column: the type with its modifiers as format_type prints it, the NOT NULL flag, the
// default expression and the identity code. owns_sequence is true when a sequence depends
// automatically on the column, and table_ddl uses that flag to write serial types.
const char* const kDdlColumnsQuery =
    "SELECT a.attname AS name, pg_catalog.format_type(a.atttypid, a.atttypmod) AS data_type, a.attnotnull AS not_null, "
    "pg_get_expr(d.adbin, d.adrelid) AS default_expr, a.attidentity::text AS identity, EXISTS ( SELECT 1 FROM "
    "pg_depend dep JOIN pg_class seq ON seq.oid = dep.objid WHERE dep.refobjid = a.attrelid AND dep.refobjsubid = "
    "a.attnum AND dep.classid = 'pg_class'::regclass AND dep.deptype = 'a' AND seq.relkind = 'S' ) AS owns_sequence "
    "FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace LEFT "
    "JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum WHERE n.nspname = $1 AND c.relname = $2 AND "
    "a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum";
// Constraint definitions ordered primary key, unique, foreign key, check, then any other kind,
// each group by name, so the script declares the key first.
const char* const kDdlConstraintsQuery =
    "SELECT c.conname AS name, c.contype::text AS ctype, pg_get_constraintdef(c.oid, true) AS def FROM pg_constraint "
    "c JOIN pg_class cl ON cl.oid = c.conrelid JOIN pg_namespace n ON n.oid = cl.relnamespace WHERE n.nspname = $1 "
    "AND cl.relname = $2 ORDER BY CASE c.contype::text WHEN 'p' THEN 1 WHEN 'u' THEN 2 WHEN 'f' THEN 3 WHEN 'c' THEN "
    "4 ELSE 5 END, c.conname";
// Index definitions only for indexes that back no constraint. Indexes created by a constraint are
// left out, because the constraint's own line in the script already creates them.
const char* const kDdlIndexesQuery =
    "SELECT pg_get_indexdef(i.indexrelid, 0, true) AS def FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid JOIN "
    "pg_class ic ON ic.oid = i.indexrelid JOIN pg_namespace n ON n.oid = c.relnamespace LEFT JOIN pg_constraint k ON "
    "k.conindid = i.indexrelid WHERE n.nspname = $1 AND c.relname = $2 AND k.oid IS NULL ORDER BY ic.relname";

namespace {
// The cell reader that CatalogRows calls. A column past the result's width or a NULL cell gives
// nullopt. Otherwise the view points into the result's own buffer with libpq's reported length, so
// it is valid only while the result lives.
std::optional<std::string_view> cell_text(const void* result, std::size_t row, std::size_t column) {
  const auto* r = static_cast<const pg_result*>(result);
  const int i = static_cast<int>(row), j = static_cast<int>(column);
  if (j >= PQnfields(r) || PQgetisnull(r, i, j)) return std::nullopt;
  return std::string_view(PQgetvalue(r, i, j), static_cast<std::size_t>(PQgetlength(r, i, j)));
}
}  // namespace

// A null result is read as zero columns and zero rows. The names are views of libpq's field names
// and are kept for the lookup by column name.
driver_support::CatalogRows catalog_rows(const pg_result* r) {
  std::vector<std::string_view> names;
  const int n = r ? PQnfields(r) : 0;
  names.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) names.emplace_back(PQfname(r, i));
  return driver_support::CatalogRows(r, r ? static_cast<std::size_t>(PQntuples(r)) : 0, names, cell_text);
}

std::optional<std::string> RowReader::opt_text(std::string_view column) const { return rows.opt_text(row, column); }
std::string RowReader::text(std::string_view column) const { return rows.text(row, column); }
// Text-format booleans arrive as "t" or "f"; anything else, including a NULL or missing column,
// reads as false.
bool RowReader::boolean(std::string_view column) const { return text(column) == "t"; }
std::optional<std::int64_t> RowReader::opt_int(std::string_view column) const { return rows.opt_int(row, column); }
// A NULL or missing column gives an empty list, the same as an empty array.
std::vector<std::string> RowReader::text_array(std::string_view column) const {
  auto t = opt_text(column);
  return t ? parse_text_array(*t) : std::vector<std::string>{};
}

// Splits a one-dimensional array literal: {a,"b c",NULL} gives a and b c, and the bare NULL is
// dropped. Input shorter than two characters or not wrapped in braces gives an empty list, as does
// {}.
std::vector<std::string> parse_text_array(std::string_view s) {
  std::vector<std::string> out;
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return out;
  s = s.substr(1, s.size() - 2);
  std::size_t i = 0;
  while (i < s.size()) {
    std::string item;
    bool quoted = false;
    if (s[i] == '"') {
      quoted = true;
      ++i;
      while (i < s.size() && s[i] != '"') {
        // Inside quotes a backslash takes the next character as it is, so "a\"b" yields a"b.
        // Unquoted items are read raw up to the next comma.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        item.push_back(s[i++]);
      }
      ++i;  // closing quote
    } else {
      while (i < s.size() && s[i] != ',') item.push_back(s[i++]);
    }
    // Only an unquoted NULL is a null element; a quoted "NULL" is kept as the text NULL.
    if (quoted || item != "NULL") out.push_back(std::move(item));
    if (i < s.size() && s[i] == ',') ++i;
  }
  return out;
}

// Maps pg_constraint's one-letter action codes. A missing value, a longer string or an unknown
// letter gives nullopt.
std::optional<ReferentialAction> action_from_code(const std::optional<std::string>& code) {
  if (!code || code->size() != 1) return std::nullopt;
  switch ((*code)[0]) {
    case 'a': return ReferentialAction::NoAction;
    case 'r': return ReferentialAction::Restrict;
    case 'c': return ReferentialAction::Cascade;
    case 'n': return ReferentialAction::SetNull;
    case 'd': return ReferentialAction::SetDefault;
    default: return std::nullopt;
  }
}

Table table_from_row(const RowReader& row) {
  Table t;
  // Only "VIEW" marks a view; every other table_type, such as BASE TABLE, becomes a table.
  t.table_type = row.text("table_type") == "VIEW" ? TableType::View : TableType::Table;
  t.name = row.text("table_name");
  t.row_count_estimate = row.opt_int("row_estimate");
  t.size_bytes = row.opt_int("size_bytes");
  return t;
}

Column column_from_row(const RowReader& row) {
  Column c;
  c.nullable = row.text("is_nullable") == "YES";
  std::string udt = row.text("udt_name");
  std::string dt = row.text("data_type");
  // When data_type is USER-DEFINED, udt_name is used instead, so such a column reports its own
  // type name rather than that placeholder.
  c.data_type = dt == "USER-DEFINED" ? udt : dt;
  c.name = row.text("column_name");
  c.default_value = row.opt_text("column_default");
  c.is_primary_key = row.boolean("is_pk");
  return c;
}

Index index_from_row(const RowReader& row) {
  Index i;
  i.name = row.text("index_name");
  i.is_unique = row.boolean("is_unique");
  i.columns = row.text_array("columns");
  return i;
}

Constraint constraint_from_row(const RowReader& row) {
  Constraint c;
  std::string t = row.text("constraint_type");
  // Any constraint type other than the three named ones is taken as a check constraint.
  c.constraint_type = t == "PRIMARY KEY"   ? ConstraintType::PrimaryKey
                      : t == "UNIQUE"      ? ConstraintType::Unique
                      : t == "FOREIGN KEY" ? ConstraintType::ForeignKey
                                           : ConstraintType::Check;
  c.columns = row.text_array("columns");
  c.name = row.text("constraint_name");
  return c;
}

// Each row is one column pair of a possibly multi-column key, so a two-column key becomes two
// ForeignKey values that share a name.
ForeignKey foreign_key_from_row(const RowReader& row) {
  ForeignKey f;
  f.on_delete = action_from_code(row.opt_text("on_delete_code"));
  f.on_update = action_from_code(row.opt_text("on_update_code"));
  f.name = row.text("constraint_name");
  f.column = row.text("column_name");
  f.referenced_table = row.text("referenced_table");
  f.referenced_column = row.text("referenced_column");
  f.referenced_schema = row.opt_text("referenced_schema");
  return f;
}

// Puts the column lines first and then the constraint lines inside one CREATE TABLE statement; the
// index definitions follow as separate statements. For example, an integer column id that owns a
// sequence, with a nextval default and NOT NULL, comes out as "id" serial with no DEFAULT or NOT
// NULL clause.
std::string table_ddl(std::string_view schema, std::string_view table, const pg_result* columns,
                      const pg_result* constraints, const pg_result* indexes) {
  std::vector<std::string> lines;
  const auto column_rows = catalog_rows(columns);
  for (std::size_t i = 0; i < column_rows.size(); ++i) {
    RowReader row{column_rows, i};
    std::string type = row.text("data_type");
    bool serial = false;
    // A sequence-owning smallint, integer or bigint column is rewritten to the matching serial
    // type. Other types keep their own name even when they own a sequence.
    if (row.boolean("owns_sequence")) {
      if (type == "smallint") type = "smallserial", serial = true;
      else if (type == "integer") type = "serial", serial = true;
      else if (type == "bigint") type = "bigserial", serial = true;
    }
    std::string line = "    " + quote_identifier(row.text("name")) + " " + type;
    std::string identity = row.text("identity");
    bool not_null = row.boolean("not_null");
    // Identity code d writes BY DEFAULT and a writes ALWAYS. For these columns the default
    // expression is not written.
    if (identity == "d" || identity == "a") {
      line += identity == "d" ? " GENERATED BY DEFAULT AS IDENTITY" : " GENERATED ALWAYS AS IDENTITY";
      if (not_null && !serial) line += " NOT NULL";
    } else if (!serial) {
      auto def = row.opt_text("default_expr");
      if (def && !def->empty()) line += " DEFAULT " + *def;
      if (not_null) line += " NOT NULL";
    }
    lines.push_back(std::move(line));
  }
  const auto constraint_rows = catalog_rows(constraints);
  for (std::size_t i = 0; i < constraint_rows.size(); ++i) {
    RowReader row{constraint_rows, i};
    lines.push_back("    CONSTRAINT " + quote_identifier(row.text("name")) + " " + row.text("def"));
  }
  // The lines are joined with a comma and a newline, so the last line inside the parentheses has
  // no trailing comma.
  std::string out = "CREATE TABLE " + qualified_name(schema, table) + " (\n" + join(lines, ",\n") + "\n);";
  const auto index_rows = catalog_rows(indexes);
  // Each index definition goes on its own line after the closing parenthesis and ends with a
  // semicolon.
  for (std::size_t i = 0; i < index_rows.size(); ++i) out += "\n" + index_rows.text(i, "def") + ";";
  return out;
}

}  // namespace lumvex::postgres
