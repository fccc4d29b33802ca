#include "sql.hpp"

#include <cctype>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "lumvex/core/ascii.hpp"
#include "lumvex/core/driver_support/sql_build.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/sql_text.hpp"

namespace lumvex::postgres {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_integer_text(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

bool is_float_text(std::string_view s) {
  bool has_digit = false;
  for (char c : s)
    if (is_digit(c)) has_digit = true;
  if (!has_digit) return false;
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec != std::errc::invalid_argument && p == s.data() + s.size();
}

std::string placeholder(Params& params, Param value) {
  params.push_back(std::move(value));
  return fmt::format("${}", params.size());
}

// A JSON number on an integer column compares as a number: left untyped, the server would
// read 1.5 as an integer and refuse it. Other columns keep the untyped form, which the
// server reads as the column's own type (text, money, ...).
std::string filter_placeholder(Params& params, LiteralCategory category, const JsonValue& value) {
  auto p = placeholder(params, filter_param(category, value));
  if (value.kind() == JsonValue::Kind::Number && category == LiteralCategory::Integer) p += "::numeric";
  return p;
}

}  // namespace

std::string quote_identifier(std::string_view name) { return driver_support::quote_with(name, '"'); }

std::string qualified_name(std::string_view schema, std::string_view table) {
  return quote_identifier(schema) + "." + quote_identifier(table);
}

LiteralCategory type_category(std::string_view type_name) {
  std::string n = ascii_lower(trim_ascii(type_name));
  for (std::string_view x : {"oid", "int2", "int4", "int8", "bigint", "serial", "integer", "smallint", "bigserial",
                             "smallserial"})
    if (n == x) return LiteralCategory::Integer;
  for (std::string_view x : {"real", "float4", "float8", "numeric", "decimal", "money", "double precision"})
    if (n == x) return LiteralCategory::Numeric;
  if (n == "bool" || n == "boolean") return LiteralCategory::Boolean;
  if (n == "bytea") return LiteralCategory::Bytea;
  return LiteralCategory::Text;
}

Param filter_param(LiteralCategory category, const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null: return std::nullopt;
    case JsonValue::Kind::Bool: return std::string(value.as_bool() ? "true" : "false");
    case JsonValue::Kind::Number: return value.number();
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object: return std::nullopt;
    case JsonValue::Kind::String: break;
  }
  const std::string& s = value.as_string();
  if (s.find('\0') != std::string::npos) return std::nullopt;
  switch (category) {
    case LiteralCategory::Integer: {
      auto t = trim_ascii(s);
      if (is_integer_text(t)) return std::string(t);
      break;
    }
    case LiteralCategory::Numeric: {
      auto t = trim_ascii(s);
      if (is_float_text(t)) return std::string(t);
      break;
    }
    case LiteralCategory::Boolean: {
      std::string t = ascii_lower(trim_ascii(s));
      if (t == "t" || t == "true" || t == "y" || t == "yes" || t == "1") return std::string("true");
      if (t == "f" || t == "false" || t == "n" || t == "no" || t == "0") return std::string("false");
      break;
    }
    case LiteralCategory::Bytea: {
      if (s.size() >= 4 && s.size() % 2 == 0 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        bool hex = true;
        for (std::size_t i = 2; i < s.size(); ++i) hex = hex && is_hex(s[i]);
        if (hex) return "\\x" + s.substr(2);
      }
      break;
    }
    case LiteralCategory::Text:
    case LiteralCategory::Unmapped: break;
  }
  return s;
}

Param json_param(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null: return std::nullopt;
    case JsonValue::Kind::Bool: return std::string(value.as_bool() ? "true" : "false");
    case JsonValue::Kind::Number: return value.number();
    case JsonValue::Kind::String: return value.as_string();
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object: return write_json(value);
  }
  return std::nullopt;
}

Param cell_param(const CellValue& value) {
  struct V {
    Param operator()(const CellValue::Null&) const { return std::nullopt; }
    Param operator()(bool b) const { return std::string(b ? "true" : "false"); }
    Param operator()(std::int64_t i) const { return std::to_string(i); }
    Param operator()(double d) const {
      if (std::isnan(d)) return std::string("NaN");
      if (std::isinf(d)) return std::string(d > 0 ? "Infinity" : "-Infinity");
      char buf[64];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      return std::string(buf, p);
    }
    Param operator()(const std::string& s) const { return s; }
    Param operator()(const JsonValue& j) const { return write_json(j); }
    Param operator()(const Bytes& b) const {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string out = "\\x";
      for (auto c : b) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
      return out;
    }
  };
  return std::visit(V{}, value.v);
}

std::vector<std::string> placeholder_list(std::size_t first, std::size_t last) {
  std::vector<std::string> out;
  if (last < first) return out;
  out.reserve(last - first + 1);
  for (std::size_t i = first; i <= last; ++i) out.push_back(fmt::format("${}", i));
  return out;
}

std::vector<std::string> quoted_column_list(const RowValues& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(quote_identifier(e.name));
  return out;
}

LiteralCategory ColumnCategories::find(std::string_view column) const {
  for (const auto& [name, cat] : entries)
    if (name == column) return cat;
  return LiteralCategory::Unmapped;
}

std::vector<std::string> filter_conditions(const std::vector<Filter>& filters, const ColumnCategories& categories,
                                           Params& params) {
  std::vector<std::string> out;
  out.reserve(filters.size());
  for (const auto& f : filters) {
    auto cat = categories.find(f.column);
    out.push_back(driver_support::filter_condition(
        f, quote_identifier(f.column), [&](const JsonValue& v) { return filter_placeholder(params, cat, v); }));
  }
  return out;
}

std::string where_clause(const std::vector<Filter>& filters, const ColumnCategories& categories, Params& params) {
  return driver_support::where_clause(filter_conditions(filters, categories, params));
}

std::string order_by_clause(const std::vector<SortSpec>& sort) {
  return driver_support::order_by_clause(sort, quote_identifier);
}

std::vector<std::string> key_conditions(const PrimaryKeyValue::Composite& key, Params& params) {
  std::vector<std::string> out;
  out.reserve(key.size());
  for (const auto& [name, value] : key) {
    if (value.is_null()) {
      out.push_back(quote_identifier(name) + " IS NULL");
    } else {
      out.push_back(quote_identifier(name) + " = " + placeholder(params, cell_param(value)));
    }
  }
  return out;
}

std::vector<std::string> set_assignments(const RowValues& changes, Params& params) {
  std::vector<std::string> out;
  out.reserve(changes.size());
  for (const auto& e : changes) out.push_back(quote_identifier(e.name) + " = " + placeholder(params, json_param(e.value)));
  return out;
}

bool is_valid_type_text(std::string_view t) {
  static constexpr driver_support::TypeTextRules kRules{
      .underscore_starts_word = true,
      .several_words_before_list = true,
      .dotted_names = true,
      .max_items = 2,
      .array_suffix = true,
  };
  return driver_support::is_type_text(t, kRules);
}

std::string column_definition(const Column& c) {
  return driver_support::column_definition(c, quote_identifier, DatabaseType::Postgres);
}

std::string use_schema_statement(std::string_view schema) { return "SET search_path TO " + quote_identifier(schema); }

DatabaseMetadata postgres_metadata() {
  DatabaseMetadata m;
  m.database_type = "postgres";
  auto t = [](std::string id, std::string label, TypeCategory c, bool len = false, bool prec = false) {
    return TypeDefinition{std::move(id), std::move(label), c, len, prec};
  };
  m.type_definitions = {
      t("integer", "Integer", TypeCategory::Numeric),
      t("bigint", "Big Integer", TypeCategory::Numeric),
      t("serial", "Serial", TypeCategory::Numeric),
      t("numeric", "Numeric", TypeCategory::Numeric, false, true),
      t("real", "Real", TypeCategory::Numeric),
      t("double precision", "Double", TypeCategory::Numeric),
      t("text", "Text", TypeCategory::Text),
      t("varchar", "Varchar", TypeCategory::Text, true),
      t("char", "Char", TypeCategory::Text, true),
      t("boolean", "Boolean", TypeCategory::Boolean),
      t("timestamp", "Timestamp", TypeCategory::Datetime),
      t("timestamptz", "Timestamp TZ", TypeCategory::Datetime),
      t("date", "Date", TypeCategory::Datetime),
      t("time", "Time", TypeCategory::Datetime),
      t("json", "JSON", TypeCategory::Json),
      t("jsonb", "JSONB", TypeCategory::Json),
      t("uuid", "UUID", TypeCategory::Other),
      t("bytea", "Bytea", TypeCategory::Binary),
  };
  m.operators = {"=", "!=", "<", ">", "<=", ">=", "LIKE", "ILIKE", "NOT LIKE", "IN", "NOT IN", "IS NULL",
                 "IS NOT NULL", "BETWEEN"};
  m.capabilities = Capabilities{true, false, true, true, true};
  return m;
}

}  // namespace lumvex::postgres
