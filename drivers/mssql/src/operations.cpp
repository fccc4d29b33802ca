/*
 * Builds the T-SQL text the driver sends: qualified names, COUNT and paged SELECT statements,
 * single and batched INSERTs, key-matched UPDATE and DELETE, CREATE TABLE with a check on each
 * type text, and the static type and operator metadata. Values are written inline as literals
 * through the mssql_render_* helpers. A column's value category, from mssql_column_categories,
 * decides how filter values on that column are rendered. Data-changing statements start with
 * kCountsOn. mssql_batch_rows chooses how many rows mssql_insert_batch puts in each transaction.
 */
#include "operations.hpp"

#include <cctype>

#include "lumvex/core/driver_support/sql_build.hpp"
#include "lumvex/core/json/writer.hpp"

namespace lumvex::mssql {

namespace {
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  return driver_support::join(parts, sep);
}

// Empty filters give an empty string; otherwise each condition is rendered with its column's
// category and they are joined with AND.
std::string where_text(const std::vector<Filter>& filters, const MssqlValueCategories& categories) {
  if (filters.empty()) return {};
  return "WHERE " + joined(mssql_render_filter_conditions(filters, categories), " AND ");
}

// Only the Composite form is accepted, and it must have at least one column; each column becomes
// one condition, joined with AND.
std::expected<std::string, AppError> key_match(const PrimaryKeyValue& key) {
  const auto* c = std::get_if<PrimaryKeyValue::Composite>(&key.v);
  if (!c) return std::unexpected(AppError::query("Single-value primary key not supported. Use Composite format."));
  if (c->empty()) return std::unexpected(AppError::query("Primary key must have at least one column."));
  auto conditions = mssql_render_pk_conditions(*c);
  if (!conditions) return std::unexpected(std::move(conditions.error()));
  return joined(*conditions, " AND ");
}

// Always uses the Other category, so INSERT and UPDATE values are rendered without regard to the
// column's type.
std::string value_literal(const JsonValue& v) { return mssql_render_filter_value(MssqlValueCategory::Other, v); }
}  // namespace

std::string mssql_qualified_name(std::string_view schema, std::string_view table) {
  return mssql_bracket_identifier(schema) + "." + mssql_bracket_identifier(table);
}

// Keyed by column name; if two columns share a name, the later one wins.
MssqlValueCategories mssql_column_categories(const std::vector<Column>& columns) {
  MssqlValueCategories m;
  for (const auto& c : columns) m[c.name] = mssql_value_category(c.data_type);
  return m;
}

std::string mssql_count_statement(std::string_view schema, std::string_view table, const std::vector<Filter>& filters,
                                  const MssqlValueCategories& categories) {
  return "SELECT COUNT_BIG(*) AS cnt FROM " + mssql_qualified_name(schema, table) + " " +
         where_text(filters, categories);
}

std::string mssql_page_statement(std::string_view schema, std::string_view table, const TablePageQuery& page,
                                 const MssqlValueCategories& categories, const std::vector<std::string>& key_columns) {
  // With no sort given, the key columns ascending give a stable order between pages.
  std::vector<SortSpec> sort = page.sort;
  if (sort.empty())
    for (const auto& k : key_columns) sort.push_back(SortSpec{k, SortDirection::Asc});
  // OFFSET needs an ORDER BY; without a key there is no order to keep.
  std::string order = sort.empty() ? "ORDER BY (SELECT NULL)" : "ORDER BY " + joined(mssql_render_sort_items(sort), ", ");
  // Row count per page is page_size, and the OFFSET comes from driver_support::page_offset.
  return "SELECT * FROM " + mssql_qualified_name(schema, table) + " " + where_text(page.filters, categories) + " " +
         order + " OFFSET " + std::to_string(driver_support::page_offset(page.page, page.page_size)) +
         " ROWS FETCH NEXT " + std::to_string(page.page_size) + " ROWS ONLY";
}

namespace {
std::string insert_text(std::string_view schema, std::string_view table, const RowValues& row) {
  // A row with every column left to its default has no column list to write.
  if (row.empty()) return "INSERT INTO " + mssql_qualified_name(schema, table) + " DEFAULT VALUES";
  std::vector<std::string> cols, vals;
  // Columns and values are pushed in the same loop, so their positions always line up.
  for (const auto& [k, v] : row) {
    cols.push_back(mssql_bracket_identifier(k));
    vals.push_back(value_literal(v));
  }
  return "INSERT INTO " + mssql_qualified_name(schema, table) + " (" + joined(cols, ", ") + ") VALUES (" +
         joined(vals, ", ") + ")";
}
}  // namespace

std::string mssql_insert_statement(std::string_view schema, std::string_view table, const RowValues& row) {
  return std::string(kCountsOn) + insert_text(schema, table, row);
}

std::string mssql_insert_batch(std::string_view schema, std::string_view table, const RowValues* rows, std::size_t n) {
  // The whole batch runs in one transaction inside TRY, so either all n rows are inserted or none
  // are.
  std::string sql = std::string(kCountsOn) + "BEGIN TRY BEGIN TRANSACTION; ";
  for (std::size_t i = 0; i < n; ++i) sql += insert_text(schema, table, rows[i]) + "; ";
  // On error, CATCH rolls back only if a transaction is still open, then THROW re-raises the
  // original error to the caller.
  return sql + "COMMIT TRANSACTION; END TRY BEGIN CATCH IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION; THROW; END CATCH";
}

// Returns how many rows starting at from fit in one batch. The limits are kMaxBatchInserts rows
// and, after the first row, kMaxBatchBytes of estimated text. It returns 0 only when from is past
// the end.
std::size_t mssql_batch_rows(const std::vector<RowValues>& rows, std::size_t from) {
  std::size_t n = 0, bytes = 0;
  while (from + n < rows.size() && n < kMaxBatchInserts) {
    std::size_t row_bytes = 64;
    // Estimate per row: 64, plus for each member its name length, twice its value's JSON text
    // size, and 8. A member "id" whose value is 3 long adds 2 + 6 + 8, giving 80.
    for (const auto& m : rows[from + n]) row_bytes += m.name.size() + 2 * json_text_size(m.value) + 8;
    // The first row is always taken even if it alone exceeds the byte limit, so each call makes
    // progress.
    if (n > 0 && bytes + row_bytes > kMaxBatchBytes) break;
    bytes += row_bytes;
    ++n;
  }
  return n;
}

std::expected<std::string, AppError> mssql_update_statement(std::string_view schema, std::string_view table,
                                                            const PrimaryKeyValue& key, const RowValues& changes) {
  std::vector<std::string> sets;
  for (const auto& [k, v] : changes) sets.push_back(mssql_bracket_identifier(k) + " = " + value_literal(v));
  // The key is checked after SET is built, and a bad key makes the whole statement fail.
  auto where = key_match(key);
  if (!where) return std::unexpected(std::move(where.error()));
  return std::string(kCountsOn) + "UPDATE " + mssql_qualified_name(schema, table) + " SET " + joined(sets, ", ") +
         " WHERE " + *where;
}

std::expected<std::string, AppError> mssql_delete_statement(std::string_view schema, std::string_view table,
                                                            const PrimaryKeyValue& key) {
  auto where = key_match(key);
  if (!where) return std::unexpected(std::move(where.error()));
  return std::string(kCountsOn) + "DELETE FROM " + mssql_qualified_name(schema, table) + " WHERE " + *where;
}

// Accepts a bare word starting with a letter, or a word followed by "(MAX)", "(n)" or "(n,m)" with
// 1–10 digit numbers. "int", "nvarchar(max)" and "decimal(18,2)" pass; "1int", "varchar(10" and
// "a(1,2,3)" fail.
bool mssql_is_valid_type_text(std::string_view t) {
  std::size_t i = 0;
  auto word = [&](std::size_t from) {
    std::size_t j = from;
    while (j < t.size() && (std::isalnum(static_cast<unsigned char>(t[j])) || t[j] == '_')) ++j;
    return j;
  };
  if (t.empty() || !std::isalpha(static_cast<unsigned char>(t[0]))) return false;
  i = word(0);
  if (i == t.size()) return true;
  if (t[i] != '(' || t.back() != ')') return false;
  // Text between the first '(' and the final ')': for "decimal(18,2)" i is 7, giving substr(8, 4)
  // = "18,2".
  std::string_view inner = t.substr(i + 1, t.size() - i - 2);
  auto upper = [](std::string_view s) {
    std::string u(s);
    for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  };
  // The MAX check ignores case.
  if (upper(inner) == "MAX") return true;
  auto digits = [](std::string_view s) {
    return !s.empty() && s.size() <= 10 &&
           s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  auto comma = inner.find(',');
  if (comma == std::string_view::npos) return digits(inner);
  // Only one comma is split on, so a second comma leaves a non-digit in the right part and fails.
  return digits(inner.substr(0, comma)) && digits(inner.substr(comma + 1));
}

std::expected<std::string, AppError> mssql_create_table_statement(std::string_view schema, std::string_view table,
                                                                  const std::vector<Column>& columns) {
  // Every column is checked before any SQL is built, and the first bad type rejects the whole
  // table.
  for (const auto& c : columns)
    if (!mssql_is_valid_type_text(c.data_type))
      return std::unexpected(AppError::query("Invalid data type: " + c.data_type));
  return "CREATE TABLE " + mssql_qualified_name(schema, table) + " (" +
         joined(mssql_render_column_definitions(columns), ", ") + ")";
}

DatabaseMetadata mssql_metadata() {
  DatabaseMetadata m;
  m.database_type = "mssql";
  using C = TypeCategory;
  auto t = [](std::string id, std::string label, C c, bool len = false, bool prec = false) {
    return TypeDefinition{std::move(id), std::move(label), c, len, prec};
  };
  // Only decimal and numeric carry precision; the char, varchar, nchar, nvarchar, binary and
  // varbinary entries carry length.
  m.type_definitions = {
      t("int", "Integer", C::Numeric),
      t("bigint", "Big Integer", C::Numeric),
      t("smallint", "Small Integer", C::Numeric),
      t("tinyint", "Tiny Integer", C::Numeric),
      t("decimal", "Decimal", C::Numeric, false, true),
      t("numeric", "Numeric", C::Numeric, false, true),
      t("float", "Float", C::Numeric),
      t("real", "Real", C::Numeric),
      t("money", "Money", C::Numeric),
      t("smallmoney", "Small Money", C::Numeric),
      t("varchar", "Varchar", C::Text, true),
      t("nvarchar", "NVarchar", C::Text, true),
      t("char", "Char", C::Text, true),
      t("nchar", "NChar", C::Text, true),
      t("text", "Text", C::Text),
      t("ntext", "NText", C::Text),
      t("bit", "Bit", C::Boolean),
      t("datetime", "Datetime", C::Datetime),
      t("datetime2", "Datetime2", C::Datetime),
      t("date", "Date", C::Datetime),
      t("time", "Time", C::Datetime),
      t("datetimeoffset", "DatetimeOffset", C::Datetime),
      t("smalldatetime", "Small Datetime", C::Datetime),
      t("uniqueidentifier", "Unique Identifier", C::Other),
      t("varbinary", "Varbinary", C::Binary, true),
      t("binary", "Binary", C::Binary, true),
      t("image", "Image", C::Binary),
      t("xml", "XML", C::Other),
  };
  m.operators = {"=", "!=", "<", ">", "<=", ">=", "LIKE", "NOT LIKE", "IN", "NOT IN", "IS NULL", "IS NOT NULL", "BETWEEN"};
  m.capabilities = Capabilities{true, true, true, true, true};
  return m;
}

}  // namespace lumvex::mssql
