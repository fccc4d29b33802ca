#include "row_limit.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "lumvex/core/unicode.hpp"

namespace lumvex::mssql {

namespace {

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Walks the text outside literals, quoted names and comments; `at` sees each ordinary
// byte with its depth and answers how many bytes it took (0 to stop the walk, 1 to go on).
template <class At>
void scan(std::string_view t, At&& at) {
  enum class St { Normal, Line, Block, Single, Double, Bracket } st = St::Normal;
  int depth = 0;
  std::size_t i = 0;
  const std::size_t n = t.size();
  while (i < n) {
    char c = t[i];
    bool has_next = i + 1 < n;
    char nx = has_next ? t[i + 1] : '\0';
    // Inside comments and quotes the walk jumps to the next byte that can end them.
    switch (st) {
      case St::Line:
        if (c == '\n') st = St::Normal;
        ++i;
        if (st == St::Line) i = std::min(n, t.find('\n', i));
        continue;
      case St::Block:
        if (c == '*' && nx == '/') {
          i += 2;
          st = St::Normal;
        } else {
          i = std::min(n, t.find('*', i + 1));
        }
        continue;
      case St::Single:
      case St::Double:
      case St::Bracket: {
        char close = st == St::Single ? '\'' : st == St::Double ? '"' : ']';
        if (c == close && has_next && nx == close) {
          i += 2;
        } else if (c == close) {
          st = St::Normal;
          ++i;
        } else {
          i = std::min(n, t.find(close, i + 1));
        }
        continue;
      }
      case St::Normal:
        break;
    }
    if (c == '\'') { st = St::Single; ++i; continue; }
    if (c == '"') { st = St::Double; ++i; continue; }
    if (c == '[') { st = St::Bracket; ++i; continue; }
    if (c == '-' && nx == '-') { st = St::Line; i += 2; continue; }
    if (c == '/' && nx == '*') { st = St::Block; i += 2; continue; }
    if (c == '(') { ++depth; ++i; continue; }
    if (c == ')') { --depth; ++i; continue; }
    std::size_t step = at(i, depth);
    if (step == 0) return;
    i += step;
  }
}

bool any_keyword_at(std::string_view t, std::size_t pos, std::initializer_list<std::string_view> words) {
  // Most bytes are inside a word or are no letter at all.
  if (pos > 0 && word_char(t[pos - 1])) return false;
  char c = ascii_upper(t[pos]);
  if (c < 'A' || c > 'Z') return false;
  for (auto w : words)
    if (mssql_keyword_at(t, pos, w)) return true;
  return false;
}

// `w` is upper-case ASCII; `t` is compared as if upper-cased.
bool starts_with_upper(std::string_view t, std::string_view w) {
  if (t.size() < w.size()) return false;
  for (std::size_t i = 0; i < w.size(); ++i)
    if (ascii_upper(t[i]) != w[i]) return false;
  return true;
}

// "FETCH FIRST" or "FETCH NEXT" anywhere in the text, in one pass.
bool mentions_fetch(std::string_view t) {
  for (std::size_t i = 0; i + 10 <= t.size(); ++i) {
    if ((t[i] | 0x20) != 'f' || !starts_with_upper(t.substr(i), "FETCH ")) continue;
    std::string_view rest = t.substr(i + 6);
    if (starts_with_upper(rest, "FIRST") || starts_with_upper(rest, "NEXT")) return true;
  }
  return false;
}

// White_Space trim; ICU is asked only when a non-ASCII character stands at either end, so a
// long statement is not walked code point by code point.
std::string_view trim_text(std::string_view s) {
  auto blank = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  std::size_t b = 0, e = s.size();
  while (b < e && blank(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && blank(static_cast<unsigned char>(s[e - 1]))) --e;
  if (b < e && (static_cast<unsigned char>(s[b]) >= 0x80 || static_cast<unsigned char>(s[e - 1]) >= 0x80))
    return unicode::trim(s);
  return s.substr(b, e - b);
}

std::size_t skip_to_word(std::string_view t, std::size_t p) {
  while (p < t.size()) {
    char c = t[p];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      ++p;
    } else if (c == '-' && p + 1 < t.size() && t[p + 1] == '-') {
      auto nl = t.find('\n', p + 2);
      p = nl == std::string_view::npos ? t.size() : nl;
    } else if (c == '/' && p + 1 < t.size() && t[p + 1] == '*') {
      auto e = t.find("*/", p + 2);
      p = e == std::string_view::npos ? t.size() : e + 2;
    } else {
      break;
    }
  }
  return p;
}

}  // namespace

bool mssql_keyword_at(std::string_view t, std::size_t pos, std::string_view k) {
  if (pos + k.size() > t.size()) return false;
  if (pos > 0 && word_char(t[pos - 1])) return false;
  for (std::size_t i = 0; i < k.size(); ++i)
    if (ascii_upper(t[pos + i]) != k[i]) return false;
  return pos + k.size() == t.size() || !word_char(t[pos + k.size()]);
}

std::string mssql_apply_row_limit(std::string_view sql, std::uint64_t limit) {
  std::string_view t = trim_text(sql);
  while (!t.empty() && t.back() == ';') t.remove_suffix(1);
  // Full case mapping only matters when the text has non-ASCII characters; ASCII text is
  // compared in place rather than copied upper-cased.
  bool ascii = std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string mapped;
  if (!ascii) mapped = unicode::to_upper(t);
  std::string_view u = ascii ? t : std::string_view(mapped);
  if (!starts_with_upper(u, "SELECT") && !starts_with_upper(u, "WITH")) return std::string(sql);
  if (mentions_fetch(u)) return std::string(sql);
  std::optional<std::size_t> select_at;
  bool stop = false;
  scan(t, [&](std::size_t pos, int depth) -> std::size_t {
    if (depth != 0) return 1;
    if (pos > 0 && word_char(t[pos - 1])) return 1;
    if (!select_at && mssql_keyword_at(t, pos, "SELECT")) {
      select_at = pos;
      return 6;
    }
    // Paging or combining words keep the statement as written; so do writes, whose rows
    // a TOP would cut.
    if (any_keyword_at(t, pos, {"UNION", "INTERSECT", "EXCEPT", "OFFSET", "TOP", "INTO", "INSERT", "UPDATE", "DELETE",
                                "MERGE"})) {
      stop = true;
      return 0;
    }
    return 1;
  });
  if (stop || !select_at) return std::string(sql);
  std::size_t p = *select_at + 6;
  std::size_t q = skip_to_word(t, p);
  std::size_t insert = p;
  if (mssql_keyword_at(t, q, "DISTINCT")) insert = q + 8;
  else if (mssql_keyword_at(t, q, "ALL")) insert = q + 3;
  std::string out;
  out.reserve(t.size() + 24);
  out.append(t.substr(0, insert));
  out += " TOP (";
  out += std::to_string(limit);
  out += ")";
  out.append(t.substr(insert));
  return out;
}

}  // namespace lumvex::mssql
