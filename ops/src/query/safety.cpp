#include "lumvex/ops/query/safety.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

#include "lumvex/core/sql_lexer.hpp"

namespace lumvex::ops {
namespace {

using sql::Token;
using sql::TokenKind;

constexpr std::array<std::string_view, 11> kReadOnlyKeywords = {
    "SELECT", "SHOW", "EXPLAIN", "DESCRIBE", "DESC", "PRAGMA", "VALUES", "TABLE", "SET", "RESET", "USE"};
constexpr std::array<std::string_view, 4> kRestrictedSetTargets = {"PASSWORD", "DEFAULT ROLE", "ROLE",
                                                                   "SESSION AUTHORIZATION"};
constexpr std::array<std::string_view, 15> kWriteWords = {
    "INSERT", "UPDATE", "DELETE", "DROP",  "ALTER",  "TRUNCATE", "MERGE",  "REPLACE",
    "CREATE", "RENAME", "GRANT",  "REVOKE", "CALL", "EXEC",     "EXECUTE"};
// T-SQL starts a statement without a ";": these words begin one that writes or changes state.
constexpr std::array<std::string_view, 25> kTsqlStatementWords = {
    "BACKUP", "RESTORE", "BULK",   "DBCC",     "KILL",  "SHUTDOWN", "RECONFIGURE", "CHECKPOINT", "DENY",
    "BEGIN",  "COMMIT",  "ROLLBACK", "SAVE",   "DISABLE", "ENABLE", "SETUSER",     "REVERT",     "UPDATETEXT",
    "WRITETEXT", "SEND", "RECEIVE", "MOVE",   "ADD",     "DUMP",   "LOAD"};
constexpr std::array<std::string_view, 10> kDropTargets = {
    "DROP TABLE", "DROP DATABASE", "DROP SCHEMA",   "DROP INDEX",     "DROP VIEW",
    "DROP USER",  "DROP ROLE",     "DROP FUNCTION", "DROP PROCEDURE", "DROP TRIGGER"};
constexpr std::array<std::string_view, 6> kSidePhrases = {"TO PROGRAM",    "FROM PROGRAM",  "INTO OUTFILE",
                                                          "INTO DUMPFILE", "WAITFOR DELAY", "WAITFOR TIME"};
constexpr std::array<std::string_view, 24> kSideRoutines = {
    "UTL_FILE.PUT_LINE", "UTL_FILE.GET_LINE", "UTL_FILE.FOPEN", "DBMS_LOCK.SLEEP", "DBMS_PIPE.RECEIVE_MESSAGE",
    "DBMS_SCHEDULER.CREATE_JOB", "PG_SLEEP", "PG_SLEEP_FOR", "PG_SLEEP_UNTIL", "PG_TERMINATE_BACKEND",
    "PG_CANCEL_BACKEND", "LO_EXPORT", "LO_IMPORT", "LO_GET", "LO_PUT", "DBLINK_CONNECT", "DBLINK_EXEC", "DBLINK",
    "BENCHMARK", "SLEEP", "LOAD_FILE", "XP_CMDSHELL", "SP_OACREATE", "SP_OAMETHOD"};
// The side channels among those that change something (files, processes, remote data, large
// objects, jobs); a statement using one is not read-only. Sleeps and reads are left out.
constexpr std::array<std::string_view, 4> kWritingPhrases = {"TO PROGRAM", "FROM PROGRAM", "INTO OUTFILE",
                                                             "INTO DUMPFILE"};
constexpr std::array<std::string_view, 14> kWritingRoutines = {
    "UTL_FILE.PUT_LINE", "UTL_FILE.FOPEN", "DBMS_PIPE.RECEIVE_MESSAGE", "DBMS_SCHEDULER.CREATE_JOB",
    "PG_TERMINATE_BACKEND", "PG_CANCEL_BACKEND", "LO_EXPORT", "LO_IMPORT", "LO_PUT", "DBLINK_EXEC", "DBLINK",
    "XP_CMDSHELL", "SP_OACREATE", "SP_OAMETHOD"};
// Functions that change session settings as SET does, the role among them, without the SET
// keyword the restricted-target test looks for.
constexpr std::array<std::string_view, 1> kSettingRoutines = {"SET_CONFIG"};
// PRAGMA forms with an argument that only read.
constexpr std::array<std::string_view, 10> kReadingPragmas = {
    "TABLE_INFO", "TABLE_XINFO", "TABLE_LIST", "INDEX_INFO", "INDEX_XINFO", "INDEX_LIST", "FOREIGN_KEY_LIST",
    "FOREIGN_KEY_CHECK", "INTEGRITY_CHECK", "QUICK_CHECK"};

constexpr std::array<std::string_view, 3> kExplainWords = {"EXPLAIN", "DESCRIBE", "DESC"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Length of the separator at s[i], or 0: ASCII and Unicode white space and the seven
// punctuation characters the folded form drops.
std::size_t separator_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case '"': case '(': case ')': case ',': case '[': case ']': case '`':
      return 1;
    default:
      break;
  }
  auto byte = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0U; };
  if (c == 0xC2 && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && byte(i + 1) == 0x9A && byte(i + 2) == 0x80) return 3;
  if (c == 0xE2 && byte(i + 1) == 0x80) {
    const unsigned d = byte(i + 2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && byte(i + 1) == 0x81 && byte(i + 2) == 0x9F) return 3;
  if (c == 0xE3 && byte(i + 1) == 0x80 && byte(i + 2) == 0x80) return 3;
  return 0;
}

// The word pass: separators to single blanks, a-z upper-cased, no blank at either end.
std::string fold_words(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t n = separator_length(s, i); n > 0) {
      pending = true;
      i += n;
      continue;
    }
    if (pending && !out.empty()) out.push_back(' ');
    pending = false;
    char c = s[i++];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
  }
  return out;
}

bool has_unicode_blank(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (static_cast<unsigned char>(word[i]) >= 0x80 && separator_length(word, i) > 0) return true;
  }
  return false;
}

bool is_separator_punct(const Token& t) {
  if (t.kind != TokenKind::Punct || t.text.size() != 1) return false;
  const char c = t.text[0];
  return c == '(' || c == ')' || c == ',' || c == '[' || c == ']';
}

std::string_view quoted_content(std::string_view raw) {
  return raw.size() >= 2 ? raw.substr(1, raw.size() - 2) : std::string_view{};
}

// The folded form of code tokens with every string literal reduced to '' (its content is
// data, never code) and quoted identifiers kept as their names.
std::string render(std::span<const Token> tokens) {
  std::string out;
  bool pending = false;
  for (const Token& t : tokens) {
    if (is_separator_punct(t)) {
      pending = true;
      continue;
    }
    std::string piece;
    if (t.kind == TokenKind::QuotedIdent) {
      piece = fold_words(quoted_content(t.text));
    } else if (t.kind == TokenKind::String) {
      piece = "''";
    } else {
      piece = upper_ascii(t.text);
    }
    if (piece.empty()) {
      pending = true;
      continue;
    }
    if (!out.empty() && (pending || t.gap_before || t.kind == TokenKind::QuotedIdent)) out.push_back(' ');
    out += piece;
    pending = t.kind == TokenKind::QuotedIdent;
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool is_block(std::string_view n) {
  return starts_with(n, "BEGIN ") || starts_with(n, "DECLARE ") || starts_with(n, "DO ") || n == "BEGIN" ||
         n == "DECLARE" || n == "DO";
}

// P used in N: whole, at the start, at the end, or inside, bounded by blanks (or ";" after);
// routines may also follow a ".".
bool uses(std::string_view n, std::string_view p, bool allow_dot) {
  if (n == p) return true;
  if (starts_with(n, p) && n.size() > p.size() && (n[p.size()] == ' ' || n[p.size()] == ';')) return true;
  const std::string blank_p = " " + std::string(p);
  if (ends_with(n, blank_p)) return true;
  if (contains(n, blank_p + " ") || contains(n, blank_p + ";")) return true;
  if (allow_dot) {
    const std::string dot_p = "." + std::string(p);
    if (ends_with(n, dot_p)) return true;
    if (contains(n, dot_p + " ") || contains(n, dot_p + ";")) return true;
  }
  return false;
}

bool uses_writing_side_channel(std::string_view n) {
  for (auto p : kWritingPhrases) {
    if (uses(n, p, false)) return true;
  }
  for (auto r : kWritingRoutines) {
    if (uses(n, r, true)) return true;
  }
  for (auto r : kSettingRoutines) {
    if (uses(n, r, true)) return true;
  }
  return false;
}

bool restricted_set(std::string_view n) {
  const std::string_view r = n.size() > 4 ? n.substr(4) : std::string_view{};
  const std::string_view r1 = starts_with(r, "SESSION ") ? r.substr(8) : r;
  const std::string_view r2 = starts_with(r, "LOCAL ") ? r.substr(6) : r;
  for (auto target : kRestrictedSetTargets) {
    if (matches_keyword(r, target) || matches_keyword(r1, target) || matches_keyword(r2, target)) return true;
  }
  // Server-wide settings, and turning the read-only transaction the engine opens back into a
  // read-write one, change more than this session's reading.
  if (starts_with(r, "GLOBAL ") || starts_with(r, "PERSIST ") || starts_with(r, "PERSIST_ONLY ") ||
      contains(n, "@@GLOBAL.") || contains(n, "@@PERSIST")) {
    return true;
  }
  return contains(n, "READ WRITE") || contains(n, "TRANSACTION_READ_ONLY") || contains(n, "TX_READ_ONLY");
}

// The flags of one folded text, by the word and prefix rules (no NON_READ_ONLY here).
void add_flags(std::string_view n, std::array<bool, 5>& flags) {
  const bool block = is_block(n);
  for (auto d : kDropTargets) {
    if (contains(n, d)) {
      flags[0] = true;
      break;
    }
  }
  if (contains(n, "TRUNCATE")) flags[1] = true;
  if (starts_with(n, "DELETE ") && !contains(n, " WHERE ")) {
    flags[2] = true;
  } else if (block) {
    std::size_t from = 0;
    while (true) {
      const std::size_t at = n.find("DELETE", from);
      if (at == std::string_view::npos) break;
      const std::size_t seg_begin = at + 6;
      const std::size_t semi = n.find(';', seg_begin);
      const std::string_view segment = n.substr(seg_begin, semi == std::string_view::npos ? n.npos : semi - seg_begin);
      if (!contains(segment, "WHERE")) {
        flags[2] = true;
        break;
      }
      if (semi == std::string_view::npos) break;
      from = semi;
    }
  }
  if (contains(n, "ALTER") && contains(n, "DROP")) flags[3] = true;
  if (starts_with(n, "GRANT ") || starts_with(n, "REVOKE ")) {
    flags[4] = true;
  } else if (block) {
    for (auto p : {" GRANT ", ";GRANT ", "; GRANT ", " REVOKE ", ";REVOKE ", "; REVOKE "}) {
      if (contains(n, p)) flags[4] = true;
    }
  }
}

bool pragma_reads(std::span<const Token> st) {
  for (std::size_t k = 1; k < st.size(); ++k) {
    const Token& t = st[k];
    if (t.kind == TokenKind::Punct && t.text == "=") return false;
    if (t.kind == TokenKind::Punct && t.text == "(") {
      const Token& name = st[k - 1];
      return (name.kind == TokenKind::Word || name.kind == TokenKind::QuotedIdent) &&
             in(kReadingPragmas, upper_ascii(name.kind == TokenKind::Word ? name.text : quoted_content(name.text)));
    }
  }
  return true;
}

bool next_is_open_paren(std::span<const Token> st, std::size_t k) {
  return k + 1 < st.size() && st[k + 1].kind == TokenKind::Punct && st[k + 1].text == "(";
}

bool statement_read_only(std::span<const Token> st, DatabaseType engine) {
  if (st.empty()) return true;
  // A parenthesised query: "(SELECT 1) UNION (SELECT 2)".
  std::size_t first = 0;
  while (first < st.size() && st[first].kind == TokenKind::Punct && st[first].text == "(") ++first;
  if (first == st.size() || st[first].kind != TokenKind::Word) return false;
  if (first > 0) st = st.subspan(first);
  const std::string lead = upper_ascii(st[0].text);
  if (lead == "BEGIN" || lead == "DECLARE" || lead == "DO") return false;
  if (!in(kReadOnlyKeywords, lead) && lead != "WITH") return false;
  const std::string n = render(st);
  if (lead == "SET" && restricted_set(n)) return false;
  if (lead == "PRAGMA" && !pragma_reads(st)) return false;
  for (std::size_t k = 0; k < st.size(); ++k) {
    if (st[k].kind != TokenKind::Word) continue;
    // A server that takes Unicode white space as a blank would split this word in two.
    if (has_unicode_blank(st[k].text)) return false;
    const std::string w = upper_ascii(st[k].text);
    // REPLACE( is the string function; REPLACE as a statement stands first.
    if (in(kWriteWords, w) && !(w == "REPLACE" && next_is_open_paren(st, k))) return false;
    if (w == "INTO") return false;  // SELECT ... INTO makes a table (or a file)
    if (engine == DatabaseType::Mssql) {
      if (in(kTsqlStatementWords, w)) return false;
      // END alone closes CASE; END CONVERSATION is a statement of its own.
      if (w == "END" && k + 1 < st.size() && st[k + 1].kind == TokenKind::Word &&
          upper_ascii(st[k + 1].text) == "CONVERSATION") {
        return false;
      }
    }
  }
  return !uses_writing_side_channel(n);
}

struct Reading {
  sql::LexResult lexed;
  bool read_only = true;
  std::vector<std::span<const Token>> statements;
};

std::vector<Reading> read_all(std::string_view text, DatabaseType engine) {
  std::vector<Reading> out;
  for (const sql::Dialect& d : sql::dialects_for(engine, text)) {
    Reading r{sql::lex(text, d), true, {}};
    const std::span<const Token> all(r.lexed.tokens);
    std::size_t begin = 0;
    for (std::size_t k = 0; k <= all.size(); ++k) {
      if (k == all.size() || all[k].kind == TokenKind::Semicolon) {
        if (k > begin) r.statements.push_back(all.subspan(begin, k - begin));
        begin = k + 1;
      }
    }
    r.read_only = !r.lexed.uncertain;
    for (auto st : r.statements) {
      if (!r.read_only) break;
      r.read_only = statement_read_only(st, engine);
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

bool matches_keyword(std::string_view text, std::string_view keyword) {
  if (text == keyword) return true;
  if (!starts_with(text, keyword) || text.size() <= keyword.size()) return false;
  const char next = text[keyword.size()];
  return next == ' ' || next == ';' || next == '=';
}

bool lacks_write_keyword(std::string_view normalized) {
  for (auto w : kWriteWords) {
    if (contains(normalized, " " + std::string(w) + " ")) return false;
  }
  return true;
}

std::string normalize_sql(std::string_view text, DatabaseType engine) {
  const auto dialects = sql::dialects_for(engine, text);
  return fold_words(sql::lex(text, dialects.front()).stripped);
}

bool is_read_only_sql(std::string_view text, DatabaseType engine) {
  for (const Reading& r : read_all(text, engine)) {
    if (!r.read_only) return false;
  }
  return true;
}

std::vector<std::string> classify_dangerous_sql(std::string_view text, DatabaseType engine) {
  const auto readings = read_all(text, engine);
  if (std::all_of(readings.begin(), readings.end(), [](const Reading& r) { return r.read_only; })) return {};
  std::array<bool, 5> flags{};
  for (const Reading& r : readings) {
    add_flags(render(r.lexed.tokens), flags);
    for (auto st : r.statements) {
      add_flags(render(st), flags);
      // EXPLAIN ANALYZE runs the statement it explains: flag that statement as well.
      if (st[0].kind == TokenKind::Word && in(kExplainWords, upper_ascii(st[0].text))) {
        for (std::size_t k = 1; k < st.size(); ++k) {
          if (st[k].kind == TokenKind::Word && in(kWriteWords, upper_ascii(st[k].text))) {
            add_flags(render(st.subspan(k)), flags);
            break;
          }
        }
      }
    }
  }
  static constexpr std::array<std::string_view, 5> kNames = {kFlagDrop, kFlagTruncate, kFlagDeleteWithoutWhere,
                                                             kFlagAlterDrop, kFlagPermissionChange};
  std::vector<std::string> out;
  for (std::size_t k = 0; k < flags.size(); ++k) {
    if (flags[k]) out.emplace_back(kNames[k]);
  }
  if (out.empty()) out.emplace_back(kFlagNonReadOnly);
  return out;
}

std::optional<std::string> check_agent_sql(std::string_view text, DatabaseType engine) {
  std::vector<std::string> forms;
  for (const sql::Dialect& d : sql::dialects_for(engine, text)) forms.push_back(fold_words(sql::lex(text, d).stripped));
  for (auto p : kSidePhrases) {
    for (const auto& n : forms) {
      if (uses(n, p, false)) return std::string(p);
    }
  }
  for (auto r : kSideRoutines) {
    for (const auto& n : forms) {
      if (uses(n, r, true)) return std::string(r);
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> split_sql_statements(std::string_view text, DatabaseType engine) {
  const auto dialects = sql::dialects_for(engine, text);
  const sql::LexResult lexed = sql::lex(text, dialects.front());
  std::vector<std::string_view> out;
  std::size_t begin = 0;
  bool has_code = false;
  auto close_piece = [&](std::size_t end) {
    out.push_back(has_code ? text.substr(begin, end - begin) : std::string_view());
    begin = end + 1;
    has_code = false;
  };
  for (const Token& t : lexed.tokens) {
    if (t.kind == TokenKind::Semicolon) {
      close_piece(static_cast<std::size_t>(t.text.data() - text.data()));
    } else {
      has_code = true;
    }
  }
  close_piece(text.size());
  return out;
}

}  // namespace lumvex::ops
