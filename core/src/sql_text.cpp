#include "lumvex/core/ascii.hpp"
#include "lumvex/core/sql_text.hpp"

#include <algorithm>
#include <cctype>

#include "unicode.hpp"

namespace lumvex {

// Optional sign, digits with optional fraction and exponent, or inf/infinity/nan.
bool reads_as_float(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::string rest = ascii_upper(t.substr(i));
  if (rest == "INF" || rest == "INFINITY" || rest == "NAN") return true;
  std::size_t digits = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == t.size();
}

namespace {

std::string quote_literal(std::string_view inner, DatabaseType engine) {
  // MySQL reads a backslash inside a string as an escape, so a trailing backslash would
  // swallow the closing quote: double it there.
  bool escape_backslash = engine == DatabaseType::Mysql;
  std::string out = "'";
  for (char c : inner) {
    if (c == '\'') out += "''";
    else if (c == '\\' && escape_backslash) out += "\\\\";
    else out += c;
  }
  return out + "'";
}

}  // namespace

std::string append_limit_clause(std::string_view sql, std::string_view clause) {
  std::string upper = unicode::to_upper(unicode::trim(sql));
  if (!upper.starts_with("SELECT") && !upper.starts_with("WITH")) return std::string(sql);
  for (auto piece : unicode::split_whitespace(upper))
    if (piece == "LIMIT") return std::string(sql);
  for (std::string_view needle : {"FETCH FIRST", "FETCH NEXT", " FOR UPDATE", " FOR SHARE", " FOR NO KEY UPDATE",
                                  " FOR KEY SHARE"})
    if (upper.find(needle) != std::string::npos) return std::string(sql);
  std::string_view body = unicode::trim(sql);
  while (!body.empty() && body.back() == ';') body.remove_suffix(1);
  std::string out(body);
  out += '\n';
  out += clause;
  return out;
}

std::optional<ReferentialAction> parse_referential_action(std::string_view text) {
  std::string t = ascii_upper(trim_ascii(text));
  std::replace(t.begin(), t.end(), '_', ' ');
  if (t == "NO ACTION") return ReferentialAction::NoAction;
  if (t == "RESTRICT") return ReferentialAction::Restrict;
  if (t == "CASCADE") return ReferentialAction::Cascade;
  if (t == "SET NULL") return ReferentialAction::SetNull;
  if (t == "SET DEFAULT") return ReferentialAction::SetDefault;
  return std::nullopt;
}

std::optional<std::string> normalize_column_default(const std::optional<std::string>& value, DatabaseType engine) {
  if (!value) return std::nullopt;
  std::string_view t = trim_ascii(*value);
  if (t.find(';') != std::string_view::npos || t.find("--") != std::string_view::npos ||
      t.find("/*") != std::string_view::npos)
    return std::nullopt;
  std::string upper = ascii_upper(t);
  for (std::string_view kw : {"NULL", "TRUE", "FALSE", "NOW()", "CURRENT_DATE", "CURRENT_TIMESTAMP"})
    if (upper == kw) return std::string(t);
  if (reads_as_float(t)) return std::string(t);
  if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') return quote_literal(t.substr(1, t.size() - 2), engine);
  return quote_literal(t, engine);
}

}  // namespace lumvex
