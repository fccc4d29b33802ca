#include "lumvex/ops/query/safety.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

#include "lumvex/core/sql_effects.hpp"
#include "lumvex/core/sql_lexer.hpp"

namespace lumvex::ops {
namespace {

using sql::Token;
using sql::TokenKind;

constexpr std::array<std::string_view, 15> kWriteWords = {
    "INSERT", "UPDATE", "DELETE", "DROP",  "ALTER",  "TRUNCATE", "MERGE",  "REPLACE",
    "CREATE", "RENAME", "GRANT",  "REVOKE", "CALL", "EXEC",     "EXECUTE"};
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

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool is_block(std::string_view n) {
  return starts_with(n, "BEGIN ") || starts_with(n, "DECLARE ") || starts_with(n, "DO ") || n == "BEGIN" ||
         n == "DECLARE" || n == "DO";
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
  return sql::fold_words(sql::lex(text, dialects.front()).stripped);
}

bool is_read_only_sql(std::string_view text, DatabaseType engine) { return !sql::sql_effects(text, engine).writes; }

bool changes_session_sql(std::string_view text, DatabaseType engine) {
  return sql::sql_effects(text, engine).changes_session;
}

std::vector<std::string> classify_dangerous_sql(std::string_view text, DatabaseType engine) {
  const auto readings = sql::read_text(text, engine);
  if (std::none_of(readings.begin(), readings.end(), [](const sql::TextReading& r) { return r.effects.writes; }))
    return {};
  std::array<bool, 5> flags{};
  for (const sql::TextReading& r : readings) {
    add_flags(sql::render_tokens(r.lexed.tokens), flags);
    for (auto st : r.statements) {
      add_flags(sql::render_tokens(st), flags);
      // EXPLAIN ANALYZE runs the statement it explains: flag that statement as well.
      if (st[0].kind == TokenKind::Word && in(kExplainWords, upper_ascii(st[0].text))) {
        for (std::size_t k = 1; k < st.size(); ++k) {
          if (st[k].kind == TokenKind::Word && in(kWriteWords, upper_ascii(st[k].text))) {
            add_flags(sql::render_tokens(st.subspan(k)), flags);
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
  for (const sql::Dialect& d : sql::dialects_for(engine, text))
    forms.push_back(sql::fold_words(sql::lex(text, d).stripped));
  for (auto p : kSidePhrases) {
    for (const auto& n : forms) {
      if (sql::folded_uses(n, p, false)) return std::string(p);
    }
  }
  for (auto r : kSideRoutines) {
    for (const auto& n : forms) {
      if (sql::folded_uses(n, r, true)) return std::string(r);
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
