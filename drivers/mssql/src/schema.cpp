/*
 * Turns catalog values into SQL Server text. A column's type name picks a value category, and the
 * category decides how a filter value is written as a literal; key values become exact literals.
 * Filters, sorts, key predicates, column definitions and DDL type texts come back as lists of
 * strings for the caller to join. Names go in brackets with ']' doubled, and text goes in as
 * N'...' with quotes doubled.
 */
#include "schema.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "lumvex/core/ascii.hpp"
#include "lumvex/core/sql_text.hpp"

namespace lumvex::mssql {

namespace {

// False for empty text, so a lone sign such as "-" is not taken as an integer and ends up as a
// quoted text literal.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view op_text(FilterOperator op) {
  switch (op) {
    case FilterOperator::Eq: return "=";
    case FilterOperator::Ne: return "!=";
    case FilterOperator::Lt: return "<";
    case FilterOperator::Gt: return ">";
    case FilterOperator::Le: return "<=";
    case FilterOperator::Ge: return ">=";
    case FilterOperator::Like: return "LIKE";
    case FilterOperator::NotLike: return "NOT LIKE";
    case FilterOperator::ILike: return "ILIKE";
    case FilterOperator::In: return "IN";
    case FilterOperator::NotIn: return "NOT IN";
    case FilterOperator::IsNull: return "IS NULL";
    case FilterOperator::IsNotNull: return "IS NOT NULL";
    case FilterOperator::Between: return "BETWEEN";
  }
  // Reached only for a value outside the named enumerators, which is then written as equality.
  return "=";
}

}  // namespace

// Compares the lower-cased whole name, so "INT" and "int" both give Integer. A name carrying a
// length, such as "varchar(50)", matches nothing and gives Other.
MssqlValueCategory mssql_value_category(std::string_view type_name) {
  std::string t = ascii_lower(type_name);
  if (t == "int" || t == "bigint" || t == "tinyint" || t == "smallint") return MssqlValueCategory::Integer;
  if (t == "real" || t == "money" || t == "float" || t == "decimal" || t == "numeric" || t == "smallmoney")
    return MssqlValueCategory::Decimal;
  if (t == "bit") return MssqlValueCategory::Bit;
  if (t == "image" || t == "binary" || t == "varbinary" || t == "timestamp" || t == "rowversion")
    return MssqlValueCategory::Binary;
  // Date, time, GUID and XML types count as text, so their filter values are always written
  // quoted.
  static constexpr std::string_view kText[] = {"char", "varchar", "nchar", "nvarchar", "text", "ntext", "date",
                                               "time", "datetime", "datetime2", "smalldatetime", "datetimeoffset",
                                               "json", "uniqueidentifier", "xml", "sysname"};
  for (auto k : kText)
    if (t == k) return MssqlValueCategory::Text;
  return MssqlValueCategory::Other;
}

// Doubling each ']' keeps it inside the name: a]b gives [a]]b].
std::string mssql_bracket_identifier(std::string_view name) {
  std::string out = "[";
  for (char c : name) {
    out += c;
    if (c == ']') out += ']';
  }
  out += ']';
  return out;
}

// A NUL anywhere turns the whole value into NULL, not just the part after it. Otherwise it's gives
// N'it''s'.
std::string mssql_text_literal(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return "NULL";
  // N'' keeps characters outside the database's code page.
  std::string out = "N'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

// Non-string JSON ignores the category: null stays NULL, booleans become 1/0, numbers keep their
// JSON text, and arrays or objects become NULL. A string is checked against its category after
// trimming. If it fails, the untrimmed original is quoted as text.
std::string mssql_render_filter_value(MssqlValueCategory category, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: return "NULL";
    case JsonValue::Kind::Bool: return v.as_bool() ? "1" : "0";
    case JsonValue::Kind::Number: return v.number();
    case JsonValue::Kind::String: break;
    default: return "NULL";
  }
  const std::string& raw = v.as_string();
  std::string_view s = trim_ascii(raw);
  switch (category) {
    case MssqlValueCategory::Integer: {
      std::string_view d = s;
      if (!d.empty() && (d[0] == '+' || d[0] == '-')) d.remove_prefix(1);
      // The trimmed text keeps its sign, so " -42 " gives -42.
      if (all_digits(d)) return std::string(s);
      break;
    }
    case MssqlValueCategory::Decimal: {
      // Goes in bare, so the whole text must be a plain number.
      bool digit = s.find_first_of("0123456789") != std::string_view::npos;
      // Requiring a digit stops a string that reads_as_float accepts but has no digit from going
      // in bare.
      if (digit && reads_as_float(s)) return std::string(s);
      break;
    }
    case MssqlValueCategory::Bit: {
      std::string l = ascii_lower(s);
      if (l == "1" || l == "t" || l == "y" || l == "yes" || l == "true") return "1";
      if (l == "0" || l == "f" || l == "n" || l == "no" || l == "false") return "0";
      break;
    }
    case MssqlValueCategory::Binary: {
      // Uses the untrimmed text. "0x" plus an even total length means whole bytes: 0xAB passes,
      // while 0x and 0xABC are quoted as text.
      std::string_view b = raw;
      if (b.size() >= 4 && b.size() % 2 == 0 && b[0] == '0' && (b[1] == 'x' || b[1] == 'X')) {
        bool ok = true;
        for (char c : b.substr(2)) ok = ok && is_hex(c);
        if (ok) return std::string(b);
      }
      break;
    }
    default: break;
  }
  return mssql_text_literal(raw);
}

namespace {
// Seventeen significant digits in scientific form: the server's own lossless text for a
// float, and an exponent makes the literal a float constant, so the key compares as the
// same double instead of going through NUMERIC (which cannot hold 1e-300 or 1e300).
std::string float_literal(double x) {
  // Forty bytes is enough for the longest scientific double, such as -1.7976931348623157e+308,
  // which has 24 characters.
  char buf[40];
  // Precision 16 after the point gives seventeen significant digits. 2.0 gives
  // 2.0000000000000000e+00, which the steps below shorten to 2E0.
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 16);
  std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e = t.find('e');
  std::string_view mantissa = t.substr(0, e), exponent = t.substr(e + 1);
  // Trailing zeros are stripped only when there is a point, and the point goes too if nothing
  // follows it. For example 0.1 keeps 1.0000000000000001.
  if (mantissa.find('.') != std::string_view::npos) {
    while (mantissa.back() == '0') mantissa.remove_suffix(1);
    if (mantissa.back() == '.') mantissa.remove_suffix(1);
  }
  bool negative = !exponent.empty() && exponent[0] == '-';
  // Drops the sign and leading zeros but keeps at least one digit, so e+00 becomes E0 and e-05
  // becomes E-5.
  if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.remove_prefix(1);
  while (exponent.size() > 1 && exponent[0] == '0') exponent.remove_prefix(1);
  return fmt::format("{}E{}{}", mantissa, negative ? "-" : "", exponent);
}
}  // namespace

// Integers are written in decimal. Bytes become upper-case hex after 0x, so {0x0A, 0xFF} gives
// 0x0AFF and empty bytes give 0x. Any alternative not listed here becomes NULL.
std::expected<std::string, AppError> mssql_render_cell_literal(const CellValue& value) {
  return std::visit(
      [](const auto& x) -> std::expected<std::string, AppError> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? "1" : "0";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(x))
            return std::unexpected(AppError::query("A key value that is NaN or infinite cannot identify a row"));
          return float_literal(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return mssql_text_literal(x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          std::string out = "0x";
          static constexpr char hex[] = "0123456789ABCDEF";
          for (auto c : x) {
            out += hex[c >> 4];
            out += hex[c & 15];
          }
          return out;
        } else {
          return std::string("NULL");
        }
      },
      value.v);
}

// Builds one condition per filter, in filter order. A column missing from `categories` is looked
// up as Other, so its values are quoted as text.
std::vector<std::string> mssql_render_filter_conditions(const std::vector<Filter>& filters,
                                                        const MssqlValueCategories& categories) {
  std::vector<std::string> out;
  out.reserve(filters.size());
  for (const auto& f : filters) {
    std::string col = mssql_bracket_identifier(f.column);
    // These two operators take no value, so the filter's value is never read.
    if (f.op == FilterOperator::IsNull || f.op == FilterOperator::IsNotNull) {
      out.push_back(col + " " + std::string(op_text(f.op)));
      continue;
    }
    auto it = categories.find(f.column);
    MssqlValueCategory cat = it == categories.end() ? MssqlValueCategory::Other : it->second;
    auto lit = [&](const JsonValue& v) { return mssql_render_filter_value(cat, v); };
    if (f.op == FilterOperator::In || f.op == FilterOperator::NotIn) {
      // A list becomes its items; an empty list matches nothing (IN) or everything (NOT IN).
      std::vector<std::string> items;
      if (f.value.is_array()) {
        for (const auto& x : f.value.as_array()) items.push_back(lit(x));
      } else {
        // A value that isn't an array counts as a one-item list, so x IN 5 becomes [x] IN (5).
        items.push_back(lit(f.value));
      }
      if (items.empty()) {
        out.push_back(f.op == FilterOperator::In ? "1 = 0" : "1 = 1");
        continue;
      }
      out.push_back(fmt::format("{} {} ({})", col, op_text(f.op), fmt::join(items, ", ")));
      continue;
    }
    if (f.op == FilterOperator::Between) {
      // Only an array of exactly two values gives a range. One, three or a non-array value gives
      // the always-false condition.
      if (f.value.is_array() && f.value.as_array().size() == 2) {
        out.push_back(fmt::format("{} BETWEEN {} AND {}", col, lit(f.value.as_array()[0]), lit(f.value.as_array()[1])));
      } else {
        out.push_back("1 = 0");  // no range given: nothing matches
      }
      continue;
    }
    out.push_back(fmt::format("{} {} {}", col, op_text(f.op), lit(f.value)));
  }
  return out;
}

// Any direction other than Desc is written as ASC.
std::vector<std::string> mssql_render_sort_items(const std::vector<SortSpec>& sort) {
  std::vector<std::string> out;
  out.reserve(sort.size());
  for (const auto& s : sort)
    out.push_back(mssql_bracket_identifier(s.column) + (s.direction == SortDirection::Desc ? " DESC" : " ASC"));
  return out;
}

// Gives one condition per key column, in the key's own order. The first value that cannot be
// written, such as a NaN float, fails the whole list.
std::expected<std::vector<std::string>, AppError> mssql_render_pk_conditions(const PrimaryKeyValue::Composite& key) {
  std::vector<std::string> out;
  out.reserve(key.size());
  for (const auto& [col, value] : key) {
    // A null key part is tested with IS NULL, because = NULL is never true.
    if (value.is_null()) {
      out.push_back(mssql_bracket_identifier(col) + " IS NULL");
      continue;
    }
    auto lit = mssql_render_cell_literal(value);
    if (!lit) return std::unexpected(std::move(lit.error()));
    out.push_back(mssql_bracket_identifier(col) + " = " + *lit);
  }
  return out;
}

std::vector<std::string> mssql_render_column_definitions(const std::vector<Column>& columns) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const auto& c : columns) {
    std::string d = mssql_bracket_identifier(c.name) + " " + c.data_type;
    // A primary key column gets PRIMARY KEY in place of NOT NULL.
    if (c.is_primary_key) {
      d += " PRIMARY KEY";
    } else if (!c.nullable) {
      d += " NOT NULL";
    }
    // The default is added only when normalize_column_default gives a value for SQL Server.
    if (auto def = normalize_column_default(c.default_value, DatabaseType::Mssql)) d += " DEFAULT " + *def;
    out.push_back(std::move(d));
  }
  return out;
}

// Matches the base name case-blind but returns its original spelling with the size suffix the type
// allows. When a size is missing or out of range, the bare name is returned.
std::string mssql_render_column_type(std::string_view base, std::optional<std::int32_t> max_length,
                                     std::optional<std::int32_t> precision, std::optional<std::int32_t> scale) {
  std::string t = ascii_lower(base);
  std::string name(base);
  if (t == "char" || t == "varchar" || t == "binary" || t == "varbinary" || t == "nchar" || t == "nvarchar") {
    bool wide = t[0] == 'n';
    // A length of -1 means MAX.
    if (max_length == -1) return name + "(MAX)";
    // The length is halved for the n types, so nvarchar with 100 gives nvarchar(50). A length of 0
    // or none gives the bare name.
    if (max_length && *max_length > 0) return fmt::format("{}({})", name, wide ? *max_length / 2 : *max_length);
    return name;
  }
  if (t == "decimal" || t == "numeric") {
    // Needs both precision and scale, with precision above zero: 18 and 2 give decimal(18,2).
    if (precision && scale && *precision > 0) return fmt::format("{}({},{})", name, *precision, *scale);
    return name;
  }
  if (t == "time" || t == "datetime2" || t == "datetimeoffset") {
    // Fractional-second scale is used only when it is 0 to 7.
    if (scale && *scale >= 0 && *scale <= 7) return fmt::format("{}({})", name, *scale);
    return name;
  }
  return name;
}

}  // namespace lumvex::mssql
