#pragma once
// The classifier's promise, checked on arbitrary text: it never crashes, its two answers
// agree, and a write word that any of the engine's readings sees as code (not inside a
// literal, a quoted name or a comment) makes the text not read-only.
#include <array>
#include <string>
#include <string_view>

#include "lumvex/ops/query/safety.hpp"
#include "lumvex/core/sql_lexer.hpp"

namespace lumvex::ops::fuzz {

inline std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

inline bool code_has_write_word(std::string_view text, DatabaseType engine) {
  static constexpr std::array<std::string_view, 15> kWords = {
      "INSERT", "UPDATE", "DELETE", "DROP", "ALTER", "TRUNCATE", "MERGE", "REPLACE",
      "CREATE", "RENAME", "GRANT", "REVOKE", "CALL", "EXEC", "EXECUTE"};
  for (const auto& d : sql::dialects_for(engine, text)) {
    const auto lexed = sql::lex(text, d);
    const auto& t = lexed.tokens;
    for (std::size_t k = 0; k < t.size(); ++k) {
      if (t[k].kind != sql::TokenKind::Word) continue;
      const std::string w = upper(t[k].text);
      const bool call_form = k + 1 < t.size() && t[k + 1].text == "(";
      for (auto word : kWords) {
        if (w == word && !(w == "REPLACE" && call_form)) return true;
      }
    }
  }
  return false;
}

// Returns a description of the broken promise, or nothing.
inline const char* check_classifier(std::string_view text) {
  for (DatabaseType engine : kAllDatabaseTypes) {
    (void)normalize_sql(text, engine);
    (void)check_agent_sql(text, engine);
    (void)mask_sql_secrets(text, engine);
    const bool read_only = is_read_only_sql(text, engine);
    const bool flagged = !classify_dangerous_sql(text, engine).empty();
    if (read_only == flagged) return "is_read_only_sql and classify_dangerous_sql disagree";
    if (read_only && code_has_write_word(text, engine)) return "a write word in code was called read-only";
  }
  return nullptr;
}

}  // namespace lumvex::ops::fuzz
