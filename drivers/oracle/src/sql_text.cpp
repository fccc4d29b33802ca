#include "lumvex/oracle/sql_text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <initializer_list>
#include <cmath>
#include <cstring>

#include "lumvex/core/driver_support/sql_build.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/sql_text.hpp"
#include "lumvex/core/unicode.hpp"

namespace lumvex::oracle {

std::expected<std::string, AppError> quote_oracle_identifier(std::string_view name) {
  if (name.empty()) return std::unexpected(AppError::query("Oracle identifier must not be empty"));
  if (name.find('"') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return std::unexpected(AppError::query("Oracle identifier must not contain '\"' or NUL"));
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  out += name;
  out += '"';
  return out;
}

std::expected<std::string, AppError> qualified_table_name(std::string_view schema, std::string_view table) {
  auto s = quote_oracle_identifier(schema);
  if (!s) return s;
  auto t = quote_oracle_identifier(table);
  if (!t) return t;
  return *s + "." + *t;
}

namespace {

std::string quote_text(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return "NULL";
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

// The shortest digits that read back as d, written without an exponent.
std::string positional_digits(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, end);
  const std::size_t e = s.find('e');
  if (e == std::string::npos) return s;
  const int exp = std::stoi(s.substr(e + 1));
  std::string mant = s.substr(0, e);
  std::string sign;
  if (!mant.empty() && mant[0] == '-') {
    sign = "-";
    mant.erase(0, 1);
  }
  std::size_t point = mant.find('.');
  if (point == std::string::npos) point = mant.size();
  std::string digits = mant;
  if (point < digits.size()) digits.erase(point, 1);
  const long pos = static_cast<long>(point) + exp;  // digits before the point
  std::string out;
  if (pos <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-pos), '0') + digits;
  } else if (static_cast<std::size_t>(pos) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(pos) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(pos)) + "." + digits.substr(static_cast<std::size_t>(pos));
  }
  return sign + out;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string hextoraw(const Bytes& b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "HEXTORAW('";
  for (std::uint8_t c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out + "')";
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Optional sign, digits with at most one point and at least one digit, optional exponent.
bool is_decimal_text(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool digit = false, point = false;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      digit = true;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!digit) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool exp_digit = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ++i;
      exp_digit = true;
    }
    if (!exp_digit) return false;
  }
  return i == s.size();
}

}  // namespace

std::string json_value_to_oracle_literal(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Bool: return v.as_bool() ? "1" : "0";
    case JsonValue::Kind::Number: return v.number();
    case JsonValue::Kind::String: return quote_text(v.as_string());
    default: return "NULL";
  }
}

std::string key_value_to_text(const CellValue& value) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, CellValue::Null>) {
          return "NULL";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "1" : "0";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isnan(x)) return "BINARY_DOUBLE_NAN";
          if (std::isinf(x)) return x < 0 ? "-BINARY_DOUBLE_INFINITY" : "BINARY_DOUBLE_INFINITY";
          return positional_digits(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return quote_text(x);
        } else if constexpr (std::is_same_v<T, JsonValue>) {
          std::string text = write_json(x);
          std::string out = "'";
          for (char c : text) {
            out += c;
            if (c == '\'') out += '\'';
          }
          return out + "'";
        } else {
          return hextoraw(x);
        }
      },
      value.v);
}

LiteralKind classify_oracle_type(std::string_view type_text) {
  const std::string t = ascii_upper(unicode::trim(type_text));
  if (t == "LONG") return LiteralKind::Text;
  if (t == "LONG RAW") return LiteralKind::Raw;
  const std::size_t end = t.find_first_of(" \t\r\n\v\f(");
  const std::string_view word = std::string_view(t).substr(0, end);
  static constexpr std::string_view kNumeric[] = {"NUMBER",  "INTEGER", "INT",          "DECIMAL",
                                                  "NUMERIC", "FLOAT",   "BINARY_FLOAT", "BINARY_DOUBLE"};
  static constexpr std::string_view kRaw[] = {"RAW", "BLOB", "BFILE"};
  static constexpr std::string_view kText[] = {"CHAR", "NCHAR",     "VARCHAR", "VARCHAR2", "NVARCHAR2",
                                               "CLOB", "NCLOB",     "DATE",    "TIMESTAMP", "INTERVAL",
                                               "ROWID", "UROWID",   "XMLTYPE"};
  for (auto w : kNumeric)
    if (word == w) return LiteralKind::Numeric;
  if (word == "BOOLEAN") return LiteralKind::Boolean;
  for (auto w : kRaw)
    if (word == w) return LiteralKind::Raw;
  for (auto w : kText)
    if (word == w) return LiteralKind::Text;
  return LiteralKind::Other;
}

std::string render_filter_literal(LiteralKind kind, const JsonValue& value) {
  if (value.is_null()) return "NULL";
  if (kind == LiteralKind::Boolean && value.is_bool()) return value.as_bool() ? "TRUE" : "FALSE";
  if (value.is_string()) {
    const std::string& s = value.as_string();
    if (kind == LiteralKind::Numeric) {
      std::string_view trimmed = unicode::trim(s);
      if (is_decimal_text(trimmed)) return std::string(trimmed);
    } else if (kind == LiteralKind::Boolean) {
      const std::string b = ascii_lower(unicode::trim(s));
      for (auto w : {"0", "f", "n", "no", "false"})
        if (b == w) return "FALSE";
      for (auto w : {"1", "t", "y", "yes", "true"})
        if (b == w) return "TRUE";
    } else if (kind == LiteralKind::Raw) {
      if (s.size() > 2 && s.size() % 2 == 0 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        bool hex = true;
        for (std::size_t i = 2; i < s.size() && hex; ++i) hex = is_hex(s[i]);
        if (hex) return "HEXTORAW('" + s.substr(2) + "')";
      }
    }
  }
  return json_value_to_oracle_literal(value);
}

std::expected<std::string, AppError> render_filter_condition(const Filter& f, const LiteralKindMap& kinds) {
  auto col = quote_oracle_identifier(f.column);
  if (!col) return col;
  if (f.op == FilterOperator::IsNull || f.op == FilterOperator::IsNotNull)
    return fmt::format("{} {}", *col, filter_operator_text(f.op));
  const auto it = kinds.find(f.column);
  const LiteralKind kind = it == kinds.end() ? LiteralKind::Other : it->second;
  auto lit = [kind](const JsonValue& v) { return render_filter_literal(kind, v); };
  switch (f.op) {
    case FilterOperator::In:
    case FilterOperator::NotIn: {
      std::string items;
      std::size_t n = 0;
      auto add = [&](const JsonValue& v) {
        if (n++) items += ", ";
        items += lit(v);
      };
      if (f.value.is_array()) {
        for (const auto& v : f.value.as_array()) add(v);
      } else {
        add(f.value);
      }
      // Oracle has no boolean literal in a WHERE clause.
      if (n == 0) return std::string(f.op == FilterOperator::In ? "1 = 0" : "1 = 1");
      return fmt::format("{} {} ({})", *col, filter_operator_text(f.op), items);
    }
    case FilterOperator::Between:
      if (!f.value.is_array() || f.value.as_array().size() != 2) return std::string("1 = 0");
      return fmt::format("{} BETWEEN {} AND {}", *col, lit(f.value.as_array()[0]), lit(f.value.as_array()[1]));
    case FilterOperator::ILike:
      // Oracle has no ILIKE: compare both sides in upper case.
      return fmt::format("UPPER({}) LIKE UPPER({})", *col, lit(f.value));
    default: return fmt::format("{} {} {}", *col, filter_operator_text(f.op), lit(f.value));
  }
}

std::expected<std::string, AppError> render_where_clause(const std::vector<Filter>& filters,
                                                         const LiteralKindMap& kinds) {
  if (filters.empty()) return std::string();
  std::string out = "WHERE ";
  for (std::size_t i = 0; i < filters.size(); ++i) {
    auto c = render_filter_condition(filters[i], kinds);
    if (!c) return c;
    if (i) out += " AND ";
    out += *c;
  }
  return out;
}

std::expected<std::string, AppError> render_order_by(const std::vector<SortSpec>& sort) {
  if (sort.empty()) return std::string();
  std::string out = "ORDER BY ";
  for (std::size_t i = 0; i < sort.size(); ++i) {
    auto q = quote_oracle_identifier(sort[i].column);
    if (!q) return q;
    if (i) out += ", ";
    out += *q;
    out += sort[i].direction == SortDirection::Desc ? " DESC" : " ASC";
  }
  return out;
}

namespace {

std::string sql_with_clauses(std::string head, std::initializer_list<std::string_view> clauses) {
  for (auto c : clauses) {
    if (c.empty()) continue;
    head += ' ';
    head += c;
  }
  return head;
}

}  // namespace

std::expected<std::string, AppError> build_oracle_count_sql(std::string_view schema, std::string_view table,
                                                            const std::vector<Filter>& filters,
                                                            const LiteralKindMap& kinds) {
  auto name = qualified_table_name(schema, table);
  if (!name) return name;
  auto where = render_where_clause(filters, kinds);
  if (!where) return where;
  return sql_with_clauses("SELECT COUNT(*) FROM " + *name, {*where});
}

std::expected<OraclePageSql, AppError> build_oracle_page_sql(std::string_view schema, std::string_view table,
                                                             const TablePageQuery& page, const LiteralKindMap& kinds,
                                                             const std::vector<std::string>& key_columns) {
  auto name = qualified_table_name(schema, table);
  if (!name) return std::unexpected(name.error());
  auto where = render_where_clause(page.filters, kinds);
  if (!where) return std::unexpected(where.error());
  std::vector<SortSpec> sort = page.sort;
  if (sort.empty())
    for (const auto& k : key_columns) sort.push_back(SortSpec{k, SortDirection::Asc});
  auto order = render_order_by(sort);
  if (!order) return std::unexpected(order.error());
  const bool by_rowid = order->empty();
  if (by_rowid) *order = "ORDER BY ROWID";
  const std::string window = fmt::format("OFFSET {} ROWS FETCH NEXT {} ROWS ONLY",
                                         driver_support::page_offset(page.page, page.page_size), page.page_size);
  const std::string head = "SELECT * FROM " + *name;
  OraclePageSql out;
  out.page = sql_with_clauses(head, {*where, *order, window});
  if (by_rowid) out.unordered = sql_with_clauses(head, {*where, window});
  return out;
}

std::expected<std::string, AppError> build_pk_predicate(const PrimaryKeyValue& key) {
  const auto* pairs = std::get_if<PrimaryKeyValue::Composite>(&key.v);
  if (!pairs) return std::unexpected(AppError::query("Single-value PK not supported. Use Composite format with column names."));
  if (pairs->empty()) return std::unexpected(AppError::query("Primary key must have at least one column."));
  std::string out;
  for (std::size_t i = 0; i < pairs->size(); ++i) {
    auto q = quote_oracle_identifier((*pairs)[i].first);
    if (!q) return q;
    if (i) out += " AND ";
    out += *q;
    if ((*pairs)[i].second.is_null()) {
      out += " IS NULL";
    } else {
      out += " = ";
      out += key_value_to_text((*pairs)[i].second);
    }
  }
  return out;
}

namespace {

// The words, numbers and marks of a type text, upper-cased.
struct TypeTokens {
  std::vector<std::string> t;
  std::size_t i = 0;
  bool at(std::string_view w) const { return i < t.size() && t[i] == w; }
  bool take(std::string_view w) {
    if (!at(w)) return false;
    ++i;
    return true;
  }
  bool number() {
    if (i >= t.size() || t[i].empty() || t[i].size() > 5) return false;
    for (char c : t[i])
      if (c < '0' || c > '9') return false;
    ++i;
    return true;
  }
  bool done() const { return i == t.size(); }
};

std::optional<TypeTokens> tokenize_type(std::string_view text) {
  TypeTokens out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == '(' || c == ')' || c == ',' || c == '-') {
      out.t.emplace_back(1, c);
      ++i;
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      const std::size_t s = i;
      while (i < text.size() && ((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= 'a' && text[i] <= 'z') ||
                                 (text[i] >= '0' && text[i] <= '9') || text[i] == '_'))
        ++i;
      out.t.push_back(ascii_upper(text.substr(s, i - s)));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// "(n)", or with `units` "(n BYTE)" / "(n CHAR)", or with `scale` "(n, m)".
bool size_list(TypeTokens& k, bool units, bool scale) {
  if (!k.take("(")) return true;
  if (!k.number()) return false;
  if (units && (k.take("BYTE") || k.take("CHAR"))) return k.take(")");
  if (scale && k.take(",")) {
    k.take("-");
    if (!k.number()) return false;
  }
  return k.take(")");
}

}  // namespace

bool is_oracle_type_text(std::string_view text) {
  auto toks = tokenize_type(unicode::trim(text));
  if (!toks || toks->t.empty()) return false;
  TypeTokens& k = *toks;
  const std::string word = k.t[k.i++];
  static constexpr std::string_view kPlain[] = {"INTEGER", "INT",   "SMALLINT", "REAL",    "BINARY_FLOAT",
                                                "BINARY_DOUBLE", "CLOB", "NCLOB",  "BLOB", "BFILE",
                                                "DATE",    "ROWID", "BOOLEAN",  "JSON",    "XMLTYPE"};
  for (auto w : kPlain)
    if (word == w) return k.done();
  if (word == "VARCHAR2" || word == "VARCHAR" || word == "CHAR") return size_list(k, true, false) && k.done();
  if (word == "NVARCHAR2" || word == "NCHAR" || word == "RAW" || word == "UROWID" || word == "FLOAT")
    return size_list(k, false, false) && k.done();
  if (word == "NUMBER" || word == "DECIMAL" || word == "DEC" || word == "NUMERIC")
    return size_list(k, false, true) && k.done();
  if (word == "LONG") return (k.take("RAW"), k.done());
  if (word == "DOUBLE") return k.take("PRECISION") && k.done();
  if (word == "TIMESTAMP") {
    if (!size_list(k, false, false)) return false;
    if (k.take("WITH")) {
      k.take("LOCAL");
      if (!k.take("TIME") || !k.take("ZONE")) return false;
    }
    return k.done();
  }
  if (word == "INTERVAL") {
    if (k.take("YEAR")) return size_list(k, false, false) && k.take("TO") && k.take("MONTH") && k.done();
    if (k.take("DAY"))
      return size_list(k, false, false) && k.take("TO") && k.take("SECOND") && size_list(k, false, false) && k.done();
    return false;
  }
  return false;
}

std::expected<std::vector<std::string>, AppError> render_column_definitions(const std::vector<Column>& columns) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const Column& c : columns) {
    auto name = quote_oracle_identifier(c.name);
    if (!name) return std::unexpected(name.error());
    if (!is_oracle_type_text(c.data_type))
      return std::unexpected(AppError::query(fmt::format("Unsupported column type: {}", c.data_type)));
    std::string d = *name + " " + std::string(unicode::trim(c.data_type));
    if (c.is_primary_key) {
      d += " PRIMARY KEY";
    } else if (!c.nullable) {
      d += " NOT NULL";
    }
    if (auto def = normalize_column_default(c.default_value, DatabaseType::Oracle)) d += " DEFAULT " + *def;
    out.push_back(std::move(d));
  }
  return out;
}

namespace {

// One significant piece of a statement text: a word, a ';' or anything else. Literals,
// quoted names and comments are skipped whole, so their contents never count.
struct TextToken {
  enum Kind : std::uint8_t { Word, Semicolon, Other } kind;
  std::size_t begin, end;
};

char closing_of(char open) {
  switch (open) {
    case '[': return ']';
    case '{': return '}';
    case '(': return ')';
    case '<': return '>';
    default: return open;
  }
}

bool word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c == '#' || static_cast<unsigned char>(c) >= 0x80;
}

std::vector<TextToken> scan_statement(std::string_view s) {
  std::vector<TextToken> out;
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto skip_to = [&](std::string_view end_mark, std::size_t from) {
    std::size_t p = s.find(end_mark, from);
    return p == std::string_view::npos ? n : p + end_mark.size();
  };
  while (i < n) {
    const char c = s[i];
    if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      i = skip_to("\n", i + 2);
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      i = skip_to("*/", i + 2);
    } else if (c == '\'') {
      // '...' with '' inside.
      std::size_t p = i + 1;
      while (p < n) {
        if (s[p] == '\'') {
          if (p + 1 < n && s[p + 1] == '\'') {
            p += 2;
            continue;
          }
          break;
        }
        ++p;
      }
      out.push_back({TextToken::Other, i, std::min(n, p + 1)});
      i = std::min(n, p + 1);
    } else if (c == '"') {
      const std::size_t p = skip_to("\"", i + 1);
      out.push_back({TextToken::Other, i, p});
      i = p;
    } else if (word_char(c)) {
      std::size_t p = i;
      while (p < n && word_char(s[p])) ++p;
      const std::string_view w = s.substr(i, p - i);
      const bool q_prefix = w == "q" || w == "Q" || w == "nq" || w == "nQ" || w == "Nq" || w == "NQ";
      if (q_prefix && p + 1 < n && s[p] == '\'') {
        // q'X...X' with its own closing mark.
        const char close = closing_of(s[p + 1]);
        std::size_t q = p + 2;
        while (q < n && !(s[q] == close && q + 1 < n && s[q + 1] == '\'')) ++q;
        const std::size_t end = std::min(n, q + 2);
        out.push_back({TextToken::Other, i, end});
        i = end;
      } else {
        out.push_back({TextToken::Word, i, p});
        i = p;
      }
    } else if (c == ';') {
      out.push_back({TextToken::Semicolon, i, i + 1});
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else {
      out.push_back({TextToken::Other, i, i + 1});
      ++i;
    }
  }
  return out;
}

bool word_is(std::string_view s, const TextToken& t, std::string_view w) {
  if (t.kind != TextToken::Word || t.end - t.begin != w.size()) return false;
  for (std::size_t k = 0; k < w.size(); ++k) {
    char c = s[t.begin + k];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != w[k]) return false;
  }
  return true;
}

// BEGIN/DECLARE blocks and CREATE [OR REPLACE] [EDITIONABLE|NONEDITIONABLE] units whose
// bodies are PL/SQL: their semicolons belong to them.
bool is_plsql_unit(std::string_view s, const std::vector<TextToken>& t) {
  if (t.empty()) return false;
  if (word_is(s, t[0], "BEGIN") || word_is(s, t[0], "DECLARE")) return true;
  if (!word_is(s, t[0], "CREATE")) return false;
  std::size_t i = 1;
  if (i + 1 < t.size() && word_is(s, t[i], "OR") && word_is(s, t[i + 1], "REPLACE")) i += 2;
  if (i < t.size() && (word_is(s, t[i], "EDITIONABLE") || word_is(s, t[i], "NONEDITIONABLE"))) ++i;
  if (i >= t.size()) return false;
  for (auto w : {"PROCEDURE", "FUNCTION", "PACKAGE", "TRIGGER", "TYPE"})
    if (word_is(s, t[i], w)) return true;
  return false;
}

}  // namespace

bool is_oracle_plsql_unit(std::string_view sql) {
  const std::string_view t = unicode::trim(sql);
  return is_plsql_unit(t, scan_statement(t));
}

std::string oracle_statement_to_send(std::string_view sql) {
  const std::string_view t = unicode::trim(sql);
  const auto toks = scan_statement(t);
  if (is_plsql_unit(t, toks)) return std::string(t);
  // Statements are the runs of tokens between top-level semicolons.
  std::size_t statements = 0;
  std::size_t first_end = 0;
  bool in_statement = false;
  for (const auto& k : toks) {
    if (k.kind == TextToken::Semicolon) {
      in_statement = false;
      continue;
    }
    if (!in_statement) {
      in_statement = true;
      ++statements;
    }
    if (statements == 1) first_end = k.end;
  }
  if (statements <= 1) {
    if (statements == 0) return std::string();
    // The one statement, without the semicolons and comments after it.
    return std::string(t.substr(0, first_end));
  }
  return "BEGIN\n" + std::string(t) + "\nEND;";
}

}  // namespace lumvex::oracle
