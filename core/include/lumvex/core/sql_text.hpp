#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lumvex/core/catalog.hpp"
#include "lumvex/core/database_type.hpp"

namespace lumvex {

// Puts a row limit on the last statement of a text when that statement is a SELECT/WITH
// that does not already bound its rows. The clause (already formatted: "LIMIT 100",
// "FETCH FIRST 100 ROWS ONLY") goes right after the statement's last token, read with the
// engine's lexer, so trailing comments stay comments, or before its locking clause (FOR
// SHARE, LOCK IN SHARE MODE). A text whose readings disagree comes back unchanged.
std::string append_limit_clause(std::string_view sql, std::string_view clause, DatabaseType engine);

// A text longer than this is lexed on the blocking pool: read several times over, a long one
// would hold up every other connection served on the same I/O thread.
inline constexpr std::size_t kLexOnPoolBytes = std::size_t{64} * 1024;

// How many statements the engine reads in the text (empty ones between semicolons and
// comment-only tails not counted); none when its readings disagree or it cannot be lexed.
std::optional<std::size_t> count_sql_statements(std::string_view sql, DatabaseType engine);

std::optional<ReferentialAction> parse_referential_action(std::string_view text);

// The whole text is an optional sign, digits with an optional fraction and exponent, or
// inf/infinity/nan (any case): the closed grammar of a bare numeric literal.
bool reads_as_float(std::string_view text);

// The expression to write after DEFAULT for a new column, or none to leave DEFAULT out.
// Anything but a keyword or a number becomes a string literal quoted for the engine.
std::optional<std::string> normalize_column_default(const std::optional<std::string>& value,
                                                    DatabaseType engine = DatabaseType::Postgres);

}  // namespace lumvex
