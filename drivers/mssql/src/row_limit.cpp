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
    switch (st) {
      case St::Line:
        if (c == '\n') st = St::Normal;
        ++i;
        continue;
      case St::Block:
        if (c == '*' && nx == '/') {
          i += 2;
          st = St::Normal;
        } else {
          ++i;
        }
        continue;
      case St::Single:
      case St::Double:
      case St::Bracket: {
        char close = st == St::Single ? '\'' : st == St::Double ? '"' : ']';
        if (c == close && has_next && nx == close) {
          i += 2;
        } else {
          if (c == close) st = St::Normal;
          ++i;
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
  std::string_view t = unicode::trim(sql);
  while (!t.empty() && t.back() == ';') t.remove_suffix(1);
  // Full case mapping only matters when the text has non-ASCII characters.
  bool ascii = std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string u;
  if (ascii) {
    u.resize(t.size());
    std::transform(t.begin(), t.end(), u.begin(), ascii_upper);
  } else {
    u = unicode::to_upper(t);
  }
  if (!(u.size() >= 6 && u.starts_with("SELECT")) && !(u.size() >= 4 && u.starts_with("WITH"))) return std::string(sql);
  if (u.find("FETCH FIRST") != std::string::npos || u.find("FETCH NEXT") != std::string::npos) return std::string(sql);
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

bool mssql_only_reads(std::string_view sql) {
  std::string_view t = sql.substr(skip_to_word(sql, 0));
  if (!mssql_keyword_at(t, 0, "SELECT")) return false;
  bool writes = false;
  scan(t, [&](std::size_t pos, int) -> std::size_t {
    if (any_keyword_at(t, pos, {"INTO", "INSERT", "UPDATE", "DELETE", "MERGE", "EXEC", "EXECUTE", "CREATE", "ALTER",
                                "DROP", "TRUNCATE", "GRANT", "REVOKE", "DENY", "SET", "USE", "BEGIN", "COMMIT",
                                "ROLLBACK", "SAVE", "DECLARE"})) {
      writes = true;
      return 0;
    }
    return 1;
  });
  return !writes;
}

}  // namespace lumvex::mssql
