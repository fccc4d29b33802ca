#include "lumvex/oracle_thin/statement.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <string_view>

namespace lumvex::oracle_thin {
namespace {

// The text as code points, with the byte offsets kept for slicing names out.
struct Cp {
  UChar32 c;
  std::size_t at;
};

std::vector<Cp> code_points(std::string_view s) {
  std::vector<Cp> out;
  out.reserve(s.size());
  std::int32_t i = 0;
  const auto n = std::int32_t(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  while (i < n) {
    const std::size_t at = std::size_t(i);
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) c = 0xFFFD;
    out.push_back({c, at});
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), std::int32_t(s.size()))).toUpper().toUTF8String(out);
  return out;
}

bool is_space(UChar32 c) { return u_isUWhiteSpace(c); }
bool is_alnum(UChar32 c) {
  return u_isUAlphabetic(c) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}
bool is_name_char(UChar32 c) { return is_alnum(c) || c == '_' || c == '$' || c == '#'; }
bool is_ascii_letter(UChar32 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

StatementKind classify(std::string_view sql) {
  const auto cps = code_points(sql);
  std::size_t i = 0;
  // Leading white space, comments and opening parentheses say nothing about the kind.
  for (;;) {
    while (i < cps.size() && (is_space(cps[i].c) || cps[i].c == '(')) ++i;
    if (i + 1 < cps.size() && cps[i].c == '-' && cps[i + 1].c == '-') {
      while (i < cps.size() && cps[i].c != '\n') ++i;
      continue;
    }
    if (i + 1 < cps.size() && cps[i].c == '/' && cps[i + 1].c == '*') {
      i += 2;
      while (i + 1 < cps.size() && !(cps[i].c == '*' && cps[i + 1].c == '/')) ++i;
      i = std::min(i + 2, cps.size());
      continue;
    }
    break;
  }
  if (i == cps.size()) return StatementKind::Unknown;
  std::size_t j = i;
  while (j < cps.size() && is_name_char(cps[j].c)) ++j;
  if (j == i) return StatementKind::Unknown;
  const std::size_t end = j < cps.size() ? cps[j].at : sql.size();
  const std::string w = upper(sql.substr(cps[i].at, end - cps[i].at));
  if (w == "SELECT" || w == "WITH") return StatementKind::Query;
  if (w == "INSERT" || w == "UPDATE" || w == "DELETE" || w == "MERGE") return StatementKind::Dml;
  if (w == "CREATE" || w == "ALTER" || w == "DROP" || w == "TRUNCATE" || w == "GRANT" || w == "REVOKE" ||
      w == "AUDIT" || w == "ANALYZE" || w == "COMMENT")
    return StatementKind::Ddl;
  if (w == "BEGIN" || w == "DECLARE" || w == "CALL") return StatementKind::PlSql;
  return StatementKind::Unknown;
}

// The ASCII keyword stands at i as a whole word.
bool word_at(const std::vector<Cp>& cps, std::size_t i, std::string_view kw) {
  if (i + kw.size() > cps.size()) return false;
  if (i > 0 && is_alnum(cps[i - 1].c)) return false;
  for (std::size_t k = 0; k < kw.size(); ++k) {
    UChar32 c = cps[i + k].c;
    if (c >= 'a' && c <= 'z') c -= 32;
    if (c != UChar32(kw[k])) return false;
  }
  return i + kw.size() == cps.size() || !is_alnum(cps[i + kw.size()].c);
}

UChar32 q_close(UChar32 open) {
  switch (open) {
    case '(': return ')';
    case '[': return ']';
    case '{': return '}';
    case '<': return '>';
    default: return open;
  }
}

}  // namespace

ThinStatement new_thin_statement(std::string sql) {
  ThinStatement s;
  s.sql_bytes.assign(sql.begin(), sql.end());
  s.sql = std::move(sql);
  parse_statement_text(s);
  return s;
}

void parse_statement_text(ThinStatement& s) {
  s.kind = classify(s.sql);
  if (s.kind == StatementKind::Ddl) return;
  const std::string_view sql = s.sql;
  const auto cps = code_points(sql);
  const std::size_t n = cps.size();
  auto byte_at = [&](std::size_t i) { return i < n ? cps[i].at : sql.size(); };
  bool in_string = false, in_line = false, in_block = false, returning = false, into = false;
  std::size_t i = 0;
  while (i < n) {
    const UChar32 c = cps[i].c;
    const UChar32 next = i + 1 < n ? cps[i + 1].c : 0;
    const bool in_comment = in_line || in_block;
    if (c == '\'' && !in_comment) {
      in_string = !in_string;
      ++i;
      continue;
    }
    if (in_string) {
      ++i;
      continue;
    }
    if (c == '-' && next == '-') {
      in_line = true;
      i += 2;
      continue;
    }
    if (in_line) {
      if (c == '\n') in_line = false;
      ++i;
      continue;
    }
    if (c == '/' && next == '*') {
      in_block = true;
      i += 2;
      continue;
    }
    if (in_block) {
      if (c == '*' && next == '/') {
        in_block = false;
        i += 2;
      } else {
        ++i;
      }
      continue;
    }
    // A quoted identifier hides its contents, colons included.
    if (c == '"') {
      ++i;
      while (i < n && cps[i].c != '"') ++i;
      if (i < n) ++i;
      continue;
    }
    // An alternative-quoting literal: q'<d>...<d>' (also nq'...'), which may hold single quotes.
    if ((c == 'q' || c == 'Q') && next == '\'' && i + 2 < n &&
        (i == 0 || !is_name_char(cps[i - 1].c) ||
         ((cps[i - 1].c == 'n' || cps[i - 1].c == 'N') && (i == 1 || !is_name_char(cps[i - 2].c))))) {
      const UChar32 close = q_close(cps[i + 2].c);
      std::size_t j = i + 3;
      while (j + 1 < n && !(cps[j].c == close && cps[j + 1].c == '\'')) ++j;
      i = j + 1 < n ? j + 2 : n;
      continue;
    }
    if (s.kind == StatementKind::Dml && !returning && word_at(cps, i, "RETURNING")) {
      returning = true;
      i += 9;
      continue;
    }
    if (returning && !into && word_at(cps, i, "INTO")) {
      into = true;
      s.returning_into = true;
      i += 4;
      continue;
    }
    if (c == ':' && i + 1 < n) {
      std::size_t j = i + 1;
      while (j < n && is_space(cps[j].c)) ++j;
      if (j == n) {
        i = n;
        continue;
      }
      std::string name;
      std::size_t after = j;
      const UChar32 f = cps[j].c;
      if (f == '"') {
        std::size_t k = j + 1;
        while (k < n && cps[k].c != '"') ++k;
        name = std::string(sql.substr(byte_at(j + 1), byte_at(k) - byte_at(j + 1)));
        after = k < n ? k + 1 : n;
      } else if (f >= '0' && f <= '9') {
        std::size_t k = j;
        while (k < n && cps[k].c >= '0' && cps[k].c <= '9') ++k;
        name = std::string(sql.substr(byte_at(j), byte_at(k) - byte_at(j)));
        after = k;
      } else if (u_isUAlphabetic(f) || is_ascii_letter(f)) {
        std::size_t k = j;
        while (k < n && is_name_char(cps[k].c)) ++k;
        name = upper(sql.substr(byte_at(j), byte_at(k) - byte_at(j)));
        after = k;
      } else {
        ++i;
        continue;
      }
      if (name.empty()) {
        i = after;
        continue;
      }
      bool dup = false;
      if (s.kind == StatementKind::PlSql)
        for (const auto& b : s.binds) dup |= b.name == name;
      if (!dup) s.binds.push_back({std::move(name), into});
      i = after;
      continue;
    }
    ++i;
  }
}

void statement_set_columns(ThinStatement& s, std::vector<ColumnInfo> columns) { s.columns = std::move(columns); }

bool needs_define(const std::vector<ColumnInfo>& columns) {
  for (const auto& c : columns) {
    switch (c.oracle_type) {
      case OracleType::Long: case OracleType::LongRaw: case OracleType::Clob: case OracleType::Blob:
      case OracleType::Bfile: case OracleType::Json: case OracleType::Vector:
        return true;
      default: break;
    }
  }
  return false;
}

ThinStatement define_copy(const ThinStatement& s, std::vector<ColumnInfo> columns, std::uint16_t cursor_id) {
  ThinStatement d = s;
  for (auto& c : columns) {
    if (c.oracle_type == OracleType::Clob) c.oracle_type = OracleType::Long;
    else if (c.oracle_type == OracleType::Blob) c.oracle_type = OracleType::LongRaw;
  }
  statement_set_columns(d, std::move(columns));
  d.cursor_id = cursor_id;
  d.executed = true;
  d.requires_define = true;
  // Fetch stays on: the define request's answer is where the rows come from.
  d.skip_fetch = false;
  return d;
}

}  // namespace lumvex::oracle_thin
