#include "lumvex/core/ascii.hpp"
#include "lumvex/core/sql_text.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <span>
#include <vector>

#include "lumvex/core/sql_lexer.hpp"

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

namespace {

bool word_is(const sql::Token& t, std::string_view upper) {
  if (t.kind != sql::TokenKind::Word || t.text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < upper.size(); ++i)
    if (ascii_upper(t.text[i]) != upper[i]) return false;
  return true;
}

bool words_at(std::span<const sql::Token> st, std::size_t k, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (k >= st.size() || !word_is(st[k], w)) return false;
    ++k;
  }
  return true;
}

// The tokens of each statement of one reading, empty statements left out.
std::vector<std::span<const sql::Token>> statements_of(const sql::LexResult& lexed) {
  std::vector<std::span<const sql::Token>> out;
  const std::span<const sql::Token> all(lexed.tokens);
  std::size_t begin = 0;
  for (std::size_t k = 0; k <= all.size(); ++k) {
    if (k == all.size() || all[k].kind == sql::TokenKind::Semicolon) {
      if (k > begin) out.push_back(all.subspan(begin, k - begin));
      begin = k + 1;
    }
  }
  return out;
}

constexpr std::size_t kNoPlace = std::string_view::npos;

// Where one reading of the text takes the clause: after the last token of its last
// statement, or before that statement's locking clause; kNoPlace when the statement is
// not a plain query or already bounds or locks its rows.
std::size_t limit_place(std::string_view sql, const sql::LexResult& lexed, DatabaseType engine) {
  if (lexed.uncertain) return kNoPlace;
  const auto statements = statements_of(lexed);
  if (statements.empty()) return kNoPlace;
  const auto st = statements.back();
  if (!word_is(st.front(), "SELECT") && !word_is(st.front(), "WITH")) return kNoPlace;
  auto offset = [&](const sql::Token& t) { return static_cast<std::size_t>(t.text.data() - sql.data()); };
  std::size_t lock_at = kNoPlace;
  int depth = 0;
  for (std::size_t k = 0; k < st.size(); ++k) {
    const sql::Token& t = st[k];
    if (t.kind == sql::TokenKind::Punct) {
      if (t.text == "(") ++depth;
      if (t.text == ")") --depth;
      continue;
    }
    if (depth != 0 || t.kind != sql::TokenKind::Word) continue;
    if (word_is(t, "LIMIT")) return kNoPlace;
    if (word_is(t, "FETCH") && (words_at(st, k + 1, {"FIRST"}) || words_at(st, k + 1, {"NEXT"}))) return kNoPlace;
    const bool locks = words_at(st, k, {"FOR", "UPDATE"}) || words_at(st, k, {"FOR", "SHARE"}) ||
                       words_at(st, k, {"FOR", "NO", "KEY", "UPDATE"}) || words_at(st, k, {"FOR", "KEY", "SHARE"}) ||
                       words_at(st, k, {"LOCK", "IN", "SHARE", "MODE"});
    if (locks && lock_at == kNoPlace) lock_at = offset(t);
  }
  if (lock_at != kNoPlace) {
    // Oracle refuses a row limit beside FOR UPDATE; the others take it before the lock.
    if (engine == DatabaseType::Oracle || engine == DatabaseType::Mssql) return kNoPlace;
    return lock_at;
  }
  return offset(st.back()) + st.back().text.size();
}

bool blank_or_semicolons(std::string_view s) {
  for (char c : s)
    if (c != ';' && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

}  // namespace

std::string append_limit_clause(std::string_view sql, std::string_view clause, DatabaseType engine) {
  std::size_t place = kNoPlace;
  bool first = true;
  // Every reading the server may apply must put the clause at the same place.
  for (const sql::Dialect& d : sql::dialects_for(engine, sql)) {
    const std::size_t here = limit_place(sql, sql::lex(sql, d), engine);
    if (here == kNoPlace || (!first && here != place)) return std::string(sql);
    place = here;
    first = false;
  }
  if (place == kNoPlace) return std::string(sql);
  std::size_t begin = 0;
  while (begin < place && std::string_view(" \t\n\r\f\v").find(sql[begin]) != std::string_view::npos) ++begin;
  std::string_view head = sql.substr(begin, place - begin);
  while (!head.empty() && std::string_view(" \t\n\r\f\v").find(head.back()) != std::string_view::npos)
    head.remove_suffix(1);
  std::string_view rest = sql.substr(place);
  std::string out;
  out.reserve(head.size() + clause.size() + rest.size() + 2);
  out.append(head);
  out += '\n';
  out.append(clause);
  // Comments and a locking clause after the statement stay; bare semicolons go.
  if (!blank_or_semicolons(rest)) {
    if (place < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[place])) || sql[place] == '_')) out += ' ';
    out.append(rest);
  }
  return out;
}

std::optional<std::size_t> count_sql_statements(std::string_view sql, DatabaseType engine) {
  std::optional<std::size_t> count;
  for (const sql::Dialect& d : sql::dialects_for(engine, sql)) {
    const auto lexed = sql::lex(sql, d);
    if (lexed.uncertain) return std::nullopt;
    const std::size_t n = statements_of(lexed).size();
    if (count && *count != n) return std::nullopt;
    count = n;
  }
  return count;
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
