#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/database_type.hpp"
#include "lumvex/core/sql_secrets.hpp"  // mask_sql_secrets, for callers of the classifier

namespace lumvex::ops {

// The danger flags, in the order they are raised.
inline constexpr std::string_view kFlagDrop = "DROP";
inline constexpr std::string_view kFlagTruncate = "TRUNCATE";
inline constexpr std::string_view kFlagDeleteWithoutWhere = "DELETE_WITHOUT_WHERE";
inline constexpr std::string_view kFlagAlterDrop = "ALTER_DROP";
inline constexpr std::string_view kFlagPermissionChange = "PERMISSION_CHANGE";
inline constexpr std::string_view kFlagNonReadOnly = "NON_READ_ONLY";
// Not raised by classify_dangerous_sql: the agent's reason to ask before a text that changes
// the session (SET, USE, ...) runs.
inline constexpr std::string_view kFlagSessionChange = "SESSION_CHANGE";

// The text as the engine's server reads it, comments removed (executable MySQL comments
// kept as code), then folded: one blank between words, a-z upper-cased, the double quote,
// parentheses, comma, square brackets and backquote turned into blanks.
std::string normalize_sql(std::string_view sql, DatabaseType engine);

// True when text equals keyword or begins with it followed by a blank, ";" or "=".
bool matches_keyword(std::string_view text, std::string_view keyword);
// True when normalised text holds none of the write words with a blank on either side.
bool lacks_write_keyword(std::string_view normalized);

// True only when no statement of the text writes (sql::sql_effects): the text is lexed with
// the engine's quoting and comment rules (under each server setting that changes them) and
// anything the lexer cannot be sure of counts as writing. SET, RESET and USE read here.
bool is_read_only_sql(std::string_view sql, DatabaseType engine);
// True when a statement of the text changes the connection's state for later statements (SET,
// RESET, USE, advisory locks, variables): the agent asks before it runs such a text.
bool changes_session_sql(std::string_view sql, DatabaseType engine);

// Empty for read-only text, otherwise at least one flag.
std::vector<std::string> classify_dangerous_sql(std::string_view sql, DatabaseType engine);

// The first side-channel phrase or routine the text uses, as written in the tables.
std::optional<std::string> check_agent_sql(std::string_view sql, DatabaseType engine);

// The statements of a script, cut at every ";" outside literals, quoted names, comments and
// dollar-quoted bodies, as the engine reads the text by default. Each piece is the text
// between two separators as written, empty ones included; a piece holding only blanks and
// comments comes back empty. Views into sql.
std::vector<std::string_view> split_sql_statements(std::string_view sql, DatabaseType engine);

}  // namespace lumvex::ops
