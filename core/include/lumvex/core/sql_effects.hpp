#pragma once
// What a SQL text may do when it runs: one verdict for the query engine (row limit, read-only
// mode), the drivers (sending a text again after a lost connection), the safety flags and the
// AI agent's approvals, so that no two of them disagree about the same text.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/database_type.hpp"
#include "lumvex/core/sql_lexer.hpp"

namespace lumvex::sql {

struct SqlEffects {
  // Changes data, schema, files, sequences, other sessions or the server, or may: a text the
  // lexer cannot be sure of counts here.
  bool writes = false;
  // Changes the connection's state for the statements after it: settings, role, current
  // schema or database, variables, advisory locks.
  bool changes_session = false;
  // Calls a function the tables do not know to only read (a user's function, say).
  bool unproven_calls = false;
};

// The text under every reading the engine may apply; what any reading sees counts.
SqlEffects sql_effects(std::string_view text, DatabaseType engine);

// Nothing but reads, through functions known to only read: such a text may get a row-limit
// clause, may be stopped early, and may be sent again on a fresh connection after a lost one.
bool reads_only(std::string_view text, DatabaseType engine);

// One reading of a text: its tokens, its statements (the tokens between semicolons, empty
// ones left out, views into lexed.tokens) and what they do.
struct TextReading {
  LexResult lexed;
  std::vector<std::span<const Token>> statements;
  SqlEffects effects;
};
std::vector<TextReading> read_text(std::string_view text, DatabaseType engine);

// The folded forms the word tests run on. fold_words: white space (ASCII and Unicode) and the
// punctuation " ( ) , [ ] ` become one blank, a-z upper case. render_tokens: the same over code
// tokens, string literals reduced to '' and quoted names kept as their names.
std::string fold_words(std::string_view text);
std::string render_tokens(std::span<const Token> tokens);
// Whether folded text uses name as a word of its own (or after a "." when allow_dot).
bool folded_uses(std::string_view folded, std::string_view name, bool allow_dot);

}  // namespace lumvex::sql
