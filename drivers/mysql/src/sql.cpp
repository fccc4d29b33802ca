#include "sql.hpp"

#include <charconv>
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "lumvex/core/ascii.hpp"
#include "lumvex/core/driver_support/sql_build.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/sql_text.hpp"

namespace lumvex::mysql {

namespace {

using driver_support::join;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string string_literal(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return "NULL";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('\'');
  for (char c : s) {
    if (c == '\'') out += "''";
    else if (c == '\\') out += "\\\\";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

bool integer_text(std::string_view t) {
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  if (t.empty()) return false;
  for (char c : t)
    if (!is_digit(c)) return false;
  return true;
}

bool decimal_text(std::string_view t) {
  bool digit = false;
  for (char c : t) digit = digit || is_digit(c);
  if (!digit) return false;
  std::string_view body = t;
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  if (body.empty() || body.front() == '+') return false;
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // An out-of-range magnitude still reads as a number (infinity or zero).
  return (ec == std::errc() || ec == std::errc::result_out_of_range) && p == body.data() + body.size();
}

bool binary_text(std::string_view t) {
  if (t.size() < 4 || t.size() % 2 != 0 || t[0] != '0' || (t[1] != 'x' && t[1] != 'X')) return false;
  for (char c : t.substr(2))
    if (!is_hex(c)) return false;
  return true;
}

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", d);
  return std::string(buf, p);
}

}  // namespace

std::string mysql_quote_identifier(std::string_view name) { return driver_support::quote_with(name, '`'); }

std::string mysql_table_ref(std::string_view schema, std::string_view table) {
  return fmt::format("{}.{}", mysql_quote_identifier(schema), mysql_quote_identifier(table));
}

std::string mysql_use_statement(std::string_view schema) { return "USE " + mysql_quote_identifier(schema); }

MysqlLiteralKind mysql_literal_kind(std::string_view column_type) {
  std::string t = ascii_lower(trim_ascii(column_type));
  auto end = t.find_first_of(" (");
  std::string base = end == std::string::npos ? t : t.substr(0, end);
  using K = MysqlLiteralKind;
  static const std::unordered_map<std::string, K> kKinds = {
      {"char", K::Text},      {"varchar", K::Text},     {"text", K::Text},       {"tinytext", K::Text},
      {"mediumtext", K::Text}, {"longtext", K::Text},    {"enum", K::Text},       {"set", K::Text},
      {"json", K::Text},      {"date", K::Text},        {"time", K::Text},       {"datetime", K::Text},
      {"timestamp", K::Text}, {"int", K::Integer},      {"integer", K::Integer}, {"tinyint", K::Integer},
      {"smallint", K::Integer}, {"mediumint", K::Integer}, {"bigint", K::Integer}, {"year", K::Integer},
      {"dec", K::Decimal},    {"decimal", K::Decimal},  {"numeric", K::Decimal}, {"fixed", K::Decimal},
      {"float", K::Decimal},  {"double", K::Decimal},   {"real", K::Decimal},    {"bool", K::Boolean},
      {"boolean", K::Boolean}, {"bit", K::Binary},      {"binary", K::Binary},   {"varbinary", K::Binary},
      {"blob", K::Binary},    {"tinyblob", K::Binary},  {"mediumblob", K::Binary}, {"longblob", K::Binary},
  };
  auto it = kKinds.find(base);
  return it == kKinds.end() ? K::Other : it->second;
}

std::string mysql_render_json_literal(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Bool: return v.as_bool() ? "TRUE" : "FALSE";
    case JsonValue::Kind::Number: return v.number();
    case JsonValue::Kind::String: return string_literal(v.as_string());
    case JsonValue::Kind::Null:
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object: break;
  }
  return "NULL";
}

std::string mysql_render_cell_literal(const CellValue& c) {
  struct V {
    std::string operator()(const CellValue::Null&) const { return "NULL"; }
    std::string operator()(bool b) const { return b ? "TRUE" : "FALSE"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return float_text(d); }
    std::string operator()(const std::string& s) const { return string_literal(s); }
    std::string operator()(const JsonValue&) const { return "NULL"; }
    std::string operator()(const Bytes&) const { return "NULL"; }
  };
  return std::visit(V{}, c.v);
}

std::string mysql_render_filter_literal(MysqlLiteralKind kind, const JsonValue& v) {
  if (!v.is_string()) return mysql_render_json_literal(v);
  const std::string& s = v.as_string();
  std::string_view t = trim_ascii(s);
  switch (kind) {
    case MysqlLiteralKind::Integer:
      if (integer_text(t)) return std::string(t);
      break;
    case MysqlLiteralKind::Decimal:
      if (decimal_text(t)) return std::string(t);
      break;
    case MysqlLiteralKind::Boolean: {
      std::string l = ascii_lower(t);
      if (l == "1" || l == "t" || l == "y" || l == "yes" || l == "true") return "TRUE";
      if (l == "0" || l == "f" || l == "n" || l == "no" || l == "false") return "FALSE";
      break;
    }
    case MysqlLiteralKind::Binary:
      if (binary_text(s)) return s;
      break;
    case MysqlLiteralKind::Text:
    case MysqlLiteralKind::Other: break;
  }
  return string_literal(s);
}

std::string mysql_render_filter_condition(const Filter& f, const FilterKinds& kinds) {
  auto it = kinds.find(f.column);
  const MysqlLiteralKind kind = it == kinds.end() ? MysqlLiteralKind::Other : it->second;
  return driver_support::filter_condition(f, mysql_quote_identifier(f.column),
                                          [kind](const JsonValue& v) { return mysql_render_filter_literal(kind, v); });
}

std::string mysql_where_clause(const std::vector<Filter>& filters, const FilterKinds& kinds) {
  std::vector<std::string> conds;
  conds.reserve(filters.size());
  for (const auto& f : filters) conds.push_back(mysql_render_filter_condition(f, kinds));
  return driver_support::where_clause(conds);
}

std::string mysql_order_by_clause(const std::vector<SortSpec>& sort) {
  return driver_support::order_by_clause(sort, mysql_quote_identifier);
}

std::string mysql_render_key_condition(const PrimaryKeyValue::Composite& key) {
  std::vector<std::string> conds;
  conds.reserve(key.size());
  for (const auto& [name, value] : key) {
    if (value.is_null()) conds.push_back(fmt::format("{} IS NULL", mysql_quote_identifier(name)));
    else conds.push_back(fmt::format("{} = {}", mysql_quote_identifier(name), mysql_render_cell_literal(value)));
  }
  return join(conds, " AND ");
}

std::string mysql_bound_key_condition(const PrimaryKeyValue::Composite& key, std::vector<Param>& params) {
  struct V {
    std::vector<Param>& params;
    // False: no value can match (the literal form writes these as NULL).
    bool operator()(const CellValue::Null&) const { return false; }
    bool operator()(bool b) const { return params.emplace_back(std::int64_t{b ? 1 : 0}), true; }
    bool operator()(std::int64_t i) const { return params.emplace_back(i), true; }
    bool operator()(double d) const { return params.emplace_back(d), true; }
    bool operator()(const std::string& s) const { return params.emplace_back(s), true; }
    bool operator()(const JsonValue&) const { return false; }
    bool operator()(const Bytes&) const { return false; }
  };
  std::vector<std::string> conds;
  conds.reserve(key.size());
  for (const auto& [name, value] : key) {
    const std::string col = mysql_quote_identifier(name);
    if (value.is_null()) conds.push_back(col + " IS NULL");
    else if (std::visit(V{params}, value.v)) conds.push_back(col + " = ?");
    else conds.push_back(col + " = NULL");
  }
  return join(conds, " AND ");
}

std::string mysql_render_set_entries(const RowValues& changes) {
  std::vector<std::string> items;
  items.reserve(changes.size());
  for (const auto& m : changes)
    items.push_back(fmt::format("{} = {}", mysql_quote_identifier(m.name), mysql_render_json_literal(m.value)));
  return join(items, ", ");
}

std::string mysql_render_column_definition(const Column& c) {
  return driver_support::column_definition(c, mysql_quote_identifier, DatabaseType::Mysql);
}

bool mysql_valid_type_text(std::string_view t) {
  // The bound is longer than any real type text and keeps the check's work small.
  static constexpr driver_support::TypeTextRules kRules{
      .max_length = 256,
      .any_white_space = true,
      .quoted_items = true,
  };
  return driver_support::is_type_text(t, kRules);
}

std::uint64_t mysql_page_offset(std::uint32_t page, std::uint32_t page_size) {
  return driver_support::page_offset(page, page_size);
}

DatabaseMetadata mysql_metadata() {
  DatabaseMetadata m;
  m.database_type = "mysql";
  auto t = [](const char* id, const char* label, TypeCategory cat, bool len = false, bool prec = false) {
    return TypeDefinition{id, label, cat, len, prec};
  };
  m.type_definitions = {
      t("INT", "Integer", TypeCategory::Numeric),
      t("BIGINT", "Big Integer", TypeCategory::Numeric),
      t("DECIMAL", "Decimal", TypeCategory::Numeric, false, true),
      t("FLOAT", "Float", TypeCategory::Numeric),
      t("DOUBLE", "Double", TypeCategory::Numeric),
      t("VARCHAR", "Varchar", TypeCategory::Text, true),
      t("TEXT", "Text", TypeCategory::Text),
      t("CHAR", "Char", TypeCategory::Text, true),
      t("BOOLEAN", "Boolean", TypeCategory::Boolean),
      t("DATETIME", "Datetime", TypeCategory::Datetime),
      t("TIMESTAMP", "Timestamp", TypeCategory::Datetime),
      t("DATE", "Date", TypeCategory::Datetime),
      t("JSON", "JSON", TypeCategory::Json),
      t("BLOB", "Blob", TypeCategory::Binary),
  };
  m.operators = {"=", "!=", "<", ">", "<=", ">=", "LIKE", "NOT LIKE", "IN", "NOT IN", "IS NULL", "IS NOT NULL",
                 "BETWEEN", "REGEXP"};
  m.capabilities = Capabilities{false, true, true, true, false};
  return m;
}

}  // namespace lumvex::mysql
