#include "lumvex/core/sql_lexer.hpp"

#include <algorithm>
#include <cstddef>

namespace lumvex::sql {
namespace {

bool is_ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_ident_start(unsigned char c) { return is_ascii_alpha(c) || c == '_' || c >= 0x80; }
bool is_ident_cont(unsigned char c) { return is_ident_start(c) || is_digit(c) || c == '$'; }
// The blanks every engine agrees on; a vertical tab is read differently across versions.
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

class Lexer {
 public:
  Lexer(std::string_view s, const Dialect& d) : s_(s), d_(d) {}

  LexResult run() {
    out_.stripped.reserve(s_.size());
    // Room for the tokens at once, as many as a text of short tokens has: regrowing copies
    // every token so far into memory touched for the first time, which for a long text cost
    // most of the lexing. Reserved memory that is never written costs nothing.
    out_.tokens.reserve(s_.size() / 3 + 8);
    if (s_.find('\0') != std::string_view::npos) out_.uncertain = true;
    while (i_ < s_.size()) step();
    if (in_exec_) out_.uncertain = true;
    return std::move(out_);
  }

 private:
  unsigned char at(std::size_t k) const { return k < s_.size() ? static_cast<unsigned char>(s_[k]) : 0; }
  bool has(std::size_t k) const { return k < s_.size(); }

  void blank() {
    out_.stripped.push_back(' ');
    gap_ = true;
  }
  void emit(TokenKind kind, std::size_t begin, std::size_t end) {
    out_.tokens.push_back(Token{s_.substr(begin, end - begin), kind, gap_});
    out_.stripped.append(s_.substr(begin, end - begin));
    gap_ = false;
    i_ = end;
  }

  void step() {
    const unsigned char c = at(i_);
    if (is_space(c)) {
      out_.stripped.push_back(static_cast<char>(c));
      gap_ = true;
      ++i_;
      return;
    }
    if (c == '\v') out_.uncertain = true;
    if (c == '-' && at(i_ + 1) == '-' && dash_comment_starts(i_ + 2)) return line_comment(i_ + 2);
    if (c == '#' && d_.mysql_comments) return line_comment(i_ + 1);
    if (c == '/' && at(i_ + 1) == '*') return block_comment();
    if (in_exec_ && c == '*' && at(i_ + 1) == '/') {
      in_exec_ = false;
      i_ += 2;
      return blank();
    }
    if (c == '\'') return emit(TokenKind::String, i_, string_end(i_, '\'', plain_mode()));
    if (c == '"') {
      if (d_.double_quote_string) return emit(TokenKind::String, i_, string_end(i_, '"', plain_mode()));
      return emit(TokenKind::QuotedIdent, i_,
                  string_end(i_, '"', d_.double_quote_doubling ? Mode::Doubling : Mode::Single));
    }
    if (c == '`' && d_.backquote_identifiers) return emit(TokenKind::QuotedIdent, i_, string_end(i_, '`', Mode::Doubling));
    if (c == '[' && d_.bracket_identifiers) return emit(TokenKind::QuotedIdent, i_, bracket_end(i_));
    if (c == '$' && d_.dollar_quotes) return dollar();
    if (d_.sqlite_variables && (c == '$' || c == '@' || c == ':' || c == '#')) return sqlite_variable();
    if (d_.sqlite_variables && c == '?') {
      std::size_t j = i_ + 1;
      while (is_digit(at(j))) ++j;
      return emit(TokenKind::Variable, i_, j);
    }
    if (d_.tsql_identifiers && (c == '@' || c == '#')) return word();
    if (is_ident_start(c)) return word();
    if (is_digit(c) || (c == '.' && is_digit(at(i_ + 1)))) return number();
    if (c == ';') return emit(TokenKind::Semicolon, i_, i_ + 1);
    emit(TokenKind::Punct, i_, i_ + 1);
  }

  bool dash_comment_starts(std::size_t after) const {
    if (!d_.mysql_comments) return true;
    // MySQL wants a blank or control character (or the end) after the two dashes.
    if (!has(after)) return true;
    const unsigned char c = at(after);
    return c <= 0x20 || c == 0x7f;
  }

  void line_comment(std::size_t from) {
    std::size_t j = from;
    while (has(j) && at(j) != '\n' && !(d_.line_comment_ends_at_cr && at(j) == '\r')) ++j;
    i_ = j;
    blank();
  }

  void block_comment() {
    if (d_.mysql_comments && !in_exec_) {
      const bool mysql_exec = at(i_ + 2) == '!';
      const bool mariadb_exec = at(i_ + 2) == 'M' && at(i_ + 3) == '!';
      if (mysql_exec || mariadb_exec) {
        std::size_t k = i_ + (mariadb_exec ? 4 : 3);
        std::size_t digits = 0;
        while (is_digit(at(k + digits))) ++digits;
        const bool as_code = mariadb_exec ? d_.mariadb_exec_is_code : (digits == 0 || d_.versioned_exec_is_code);
        if (as_code) {
          in_exec_ = true;
          i_ = k + digits;
          return blank();
        }
      }
    }
    int depth = 1;
    std::size_t j = i_ + 2;
    while (has(j)) {
      if (at(j) == '*' && at(j + 1) == '/') {
        j += 2;
        if (--depth == 0) break;
      } else if (at(j) == '/' && at(j + 1) == '*' && depth < d_.max_comment_depth) {
        ++depth;
        j += 2;
      } else {
        ++j;
      }
    }
    if (depth > 0) out_.uncertain = true;
    i_ = j;
    blank();
  }

  enum class Mode : std::uint8_t { Single, Doubling, Backslash, PgStd, PgEscape, PgBits };

  Mode plain_mode() const {
    if (d_.pg_strings) return d_.backslash_in_plain ? Mode::PgEscape : Mode::PgStd;
    return d_.backslash_in_plain ? Mode::Backslash : Mode::Doubling;
  }

  // Where a PostgreSQL string continues after its closing quote: white space holding a
  // newline (line comments allowed after it) and another quote. Returns the quote's place.
  std::size_t pg_continuation(std::size_t j) {
    std::size_t k = j;
    while (at(k) == ' ' || at(k) == '\t' || at(k) == '\f') ++k;
    if (at(k) == '\v') out_.uncertain = true;
    if (at(k) != '\n' && at(k) != '\r') return std::string_view::npos;
    ++k;
    for (;;) {
      if (has(k) && is_space(at(k))) {
        ++k;
      } else if (at(k) == '-' && at(k + 1) == '-') {
        std::size_t m = k + 2;
        while (has(m) && at(m) != '\n' && at(m) != '\r') ++m;
        if (!has(m)) return std::string_view::npos;
        k = m + 1;
      } else {
        break;
      }
    }
    if (at(k) == '\v') out_.uncertain = true;
    return at(k) == '\'' && has(k) ? k : std::string_view::npos;
  }

  // The end (one past the closing quote) of the quoted run opening at `open`.
  std::size_t string_end(std::size_t open, char quote, Mode mode) {
    const auto q = static_cast<unsigned char>(quote);
    const bool backslash = mode == Mode::Backslash || mode == Mode::PgEscape;
    const bool doubling = mode != Mode::Single && mode != Mode::PgBits;
    const bool pg = mode == Mode::PgStd || mode == Mode::PgEscape || mode == Mode::PgBits;
    std::size_t j = open + 1;
    while (has(j)) {
      const unsigned char c = at(j);
      if (backslash && c == '\\') {
        j += 2;
        continue;
      }
      if (c == q) {
        if (doubling && at(j + 1) == q && has(j + 1)) {
          j += 2;
          continue;
        }
        ++j;
        if (pg && quote == '\'') {
          const std::size_t k = pg_continuation(j);
          if (k != std::string_view::npos) {
            j = k + 1;
            continue;
          }
        }
        return j;
      }
      ++j;
    }
    out_.uncertain = true;
    return s_.size();
  }

  std::size_t bracket_end(std::size_t open) {
    std::size_t j = open + 1;
    while (has(j)) {
      if (at(j) == ']') {
        if (d_.bracket_doubling && at(j + 1) == ']' && has(j + 1)) {
          j += 2;
          continue;
        }
        return j + 1;
      }
      ++j;
    }
    out_.uncertain = true;
    return s_.size();
  }

  void dollar() {
    std::size_t j = i_ + 1;
    if (is_digit(at(j))) {
      while (is_digit(at(j))) ++j;
      return emit(TokenKind::Variable, i_, j);
    }
    if (is_ident_start(at(j))) {
      ++j;
      while (is_ident_start(at(j)) || is_digit(at(j))) ++j;
    }
    if (at(j) != '$' || !has(j)) return emit(TokenKind::Punct, i_, i_ + 1);
    const std::string_view delimiter = s_.substr(i_, j + 1 - i_);
    const std::size_t close = s_.find(delimiter, j + 1);
    if (close == std::string_view::npos) {
      out_.uncertain = true;
      return emit(TokenKind::String, i_, s_.size());
    }
    emit(TokenKind::String, i_, close + delimiter.size());
  }

  void sqlite_variable() {
    std::size_t j = i_ + 1;
    std::size_t named = 0;
    while (has(j)) {
      const unsigned char c = at(j);
      if (is_ident_cont(c)) {
        ++named;
        ++j;
      } else if (c == '(' && named > 0) {
        // A Tcl-style array index runs to ")" and may hold anything but blanks.
        do {
          ++j;
        } while (has(j) && !is_space(at(j)) && at(j) != ')');
        if (at(j) == ')' && has(j)) ++j; else out_.uncertain = true;
        break;
      } else if (c == ':' && at(j + 1) == ':') {
        j += 2;
      } else {
        break;
      }
    }
    emit(TokenKind::Variable, i_, j);
  }

  void word() {
    std::size_t j = i_ + 1;
    while (has(j) && (is_ident_cont(at(j)) || (d_.tsql_identifiers && (at(j) == '@' || at(j) == '#')))) ++j;
    const std::string_view w = s_.substr(i_, j - i_);
    const unsigned char next = at(j);
    const bool next_here = has(j);
    if (d_.pg_strings && next_here && w.size() == 1) {
      const char l = static_cast<char>(w[0] | 0x20);
      if (next == '\'' && l == 'e') return emit(TokenKind::String, i_, string_end(j, '\'', Mode::PgEscape));
      if (next == '\'' && (l == 'b' || l == 'x')) return emit(TokenKind::String, i_, string_end(j, '\'', Mode::PgBits));
      if (l == 'u' && next == '&' && at(j + 1) == '\'' && has(j + 1))
        return emit(TokenKind::String, i_, string_end(j + 1, '\'', Mode::PgStd));
    }
    if (d_.oracle_q_quotes && next_here && next == '\'') {
      const bool q = (w.size() == 1 && (w[0] | 0x20) == 'q') ||
                     (w.size() == 2 && (w[0] | 0x20) == 'n' && (w[1] | 0x20) == 'q');
      if (q) return emit(TokenKind::String, i_, q_quote_end(j));
    }
    emit(TokenKind::Word, i_, j);
  }

  std::size_t q_quote_end(std::size_t quote) {
    if (!has(quote + 1) || is_space(at(quote + 1))) {
      out_.uncertain = true;
      return s_.size();
    }
    unsigned char close = at(quote + 1);
    if (close == '[') close = ']';
    else if (close == '{') close = '}';
    else if (close == '(') close = ')';
    else if (close == '<') close = '>';
    for (std::size_t j = quote + 2; has(j + 1); ++j) {
      if (at(j) == close && at(j + 1) == '\'') return j + 2;
    }
    out_.uncertain = true;
    return s_.size();
  }

  void number() {
    std::size_t j = i_;
    while (is_digit(at(j))) ++j;
    if (at(j) == '.') {
      ++j;
      while (is_digit(at(j))) ++j;
    }
    if ((at(j) == 'e' || at(j) == 'E') &&
        (is_digit(at(j + 1)) || ((at(j + 1) == '+' || at(j + 1) == '-') && is_digit(at(j + 2))))) {
      j += 2;
      while (is_digit(at(j))) ++j;
    }
    // SQLite reads trailing identifier characters as part of a (bad) number.
    if (d_.sqlite_variables) {
      while (has(j) && is_ident_cont(at(j))) ++j;
    }
    emit(TokenKind::Number, i_, j);
  }

  std::string_view s_;
  const Dialect& d_;
  LexResult out_;
  std::size_t i_ = 0;
  bool gap_ = false;
  bool in_exec_ = false;
};

// Doubles the list: each entry once with the flag off and once with it on.
template <class F>
void fork(std::vector<Dialect>& list, F set) {
  const std::size_t n = list.size();
  for (std::size_t k = 0; k < n; ++k) {
    Dialect d = list[k];
    set(d);
    list.push_back(d);
  }
}

}  // namespace

LexResult lex(std::string_view sql, const Dialect& dialect) { return Lexer(sql, dialect).run(); }

std::vector<Dialect> dialects_for(DatabaseType engine, std::string_view sql) {
  const bool has_backslash = sql.find('\\') != std::string_view::npos;
  const bool has_dquote = sql.find('"') != std::string_view::npos;
  const bool has_comment = sql.find("/*") != std::string_view::npos;
  const bool has_cr = sql.find('\r') != std::string_view::npos;
  const bool has_dollar = sql.find('$') != std::string_view::npos;

  Dialect base;
  std::vector<Dialect> list;
  switch (engine) {
    case DatabaseType::Postgres:
    case DatabaseType::Redshift: {
      base.pg_strings = true;
      base.dollar_quotes = true;
      base.max_comment_depth = 1 << 30;
      base.line_comment_ends_at_cr = true;
      list.push_back(base);
      // standard_conforming_strings may be off for the session.
      if (has_backslash) fork(list, [](Dialect& d) { d.backslash_in_plain = true; });
      if (engine == DatabaseType::Redshift) {
        // Its older lexer is not documented on these points: take both readings.
        if (has_dollar) fork(list, [](Dialect& d) { d.dollar_quotes = false; });
        if (has_comment) fork(list, [](Dialect& d) { d.max_comment_depth = 1; });
        if (has_cr) fork(list, [](Dialect& d) { d.line_comment_ends_at_cr = false; });
      }
      break;
    }
    case DatabaseType::Mysql: {
      base.backslash_in_plain = true;
      base.double_quote_string = true;
      base.backquote_identifiers = true;
      base.mysql_comments = true;
      list.push_back(base);
      if (has_backslash) fork(list, [](Dialect& d) { d.backslash_in_plain = false; });  // NO_BACKSLASH_ESCAPES
      if (has_dquote) fork(list, [](Dialect& d) { d.double_quote_string = false; });    // ANSI_QUOTES
      if (has_comment) {
        fork(list, [](Dialect& d) { d.versioned_exec_is_code = false; });
        fork(list, [](Dialect& d) { d.mariadb_exec_is_code = false; });
        fork(list, [](Dialect& d) { d.max_comment_depth = 2; });
      }
      break;
    }
    case DatabaseType::Sqlite: {
      base.bracket_identifiers = true;
      base.backquote_identifiers = true;
      base.sqlite_variables = true;
      list.push_back(base);
      break;
    }
    case DatabaseType::Mssql: {
      base.bracket_identifiers = true;
      base.bracket_doubling = true;
      base.max_comment_depth = 1 << 30;
      base.tsql_identifiers = true;
      list.push_back(base);
      if (has_cr) fork(list, [](Dialect& d) { d.line_comment_ends_at_cr = true; });
      break;
    }
    case DatabaseType::Oracle: {
      base.oracle_q_quotes = true;
      base.double_quote_doubling = false;
      list.push_back(base);
      if (has_cr) fork(list, [](Dialect& d) { d.line_comment_ends_at_cr = true; });
      break;
    }
  }
  if (list.empty()) list.push_back(base);
  return list;
}

}  // namespace lumvex::sql
