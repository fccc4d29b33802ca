#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/database_type.hpp"

namespace lumvex::sql {

enum class TokenKind : std::uint8_t { Word, Number, String, QuotedIdent, Variable, Punct, Semicolon };

// The view first: a long text has a token for every few bytes, and 24 bytes each, not 32.
struct Token {
  std::string_view text;  // the raw text, quotes and prefixes included
  TokenKind kind = TokenKind::Punct;
  bool gap_before = false;  // white space or a comment stood before it
};

// How one server reads text. Where a server's reading depends on a setting or a version,
// the classifier lexes the text once per possible reading and trusts only what all agree on.
struct Dialect {
  bool pg_strings = false;           // E'', U&'', B''/X'' and string continuation over a newline
  bool dollar_quotes = false;        // $tag$ ... $tag$
  bool backslash_in_plain = false;   // '...' honours backslash escapes
  bool double_quote_string = false;  // "..." is a string (MySQL without ANSI_QUOTES)
  bool double_quote_doubling = true;  // "" inside "..." stands for one quote
  int max_comment_depth = 1;         // 1: /* */ does not nest
  bool mysql_comments = false;       // '#', "-- " needs a blank after it, /*! */ is code
  bool versioned_exec_is_code = true;  // /*!50100 ... */
  bool mariadb_exec_is_code = true;    // /*M! ... */
  bool line_comment_ends_at_cr = false;
  bool bracket_identifiers = false;  // [ ... ]
  bool bracket_doubling = false;     // ]] inside [ ... ]
  bool backquote_identifiers = false;
  bool oracle_q_quotes = false;      // q'[ ... ]'
  bool sqlite_variables = false;     // $name(...), @name, :name, #name
  bool tsql_identifiers = false;     // @var, #temp
};

struct LexResult {
  std::vector<Token> tokens;
  // The text with every comment turned into one blank (executable comment markers too).
  std::string stripped;
  // An unterminated literal or comment, a NUL byte, or a character the server's reading is
  // not certain for: the text must not be trusted as read-only.
  bool uncertain = false;
};

LexResult lex(std::string_view sql, const Dialect& dialect);

// Every reading of the text the engine may apply; only the dimensions the text can
// trigger are multiplied out. The first entry is the engine's default reading.
std::vector<Dialect> dialects_for(DatabaseType engine, std::string_view sql);

}  // namespace lumvex::sql
