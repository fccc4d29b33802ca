#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

#include "lumvex/core/async.hpp"
#include "lumvex/core/database_type.hpp"

namespace lumvex::driver_support {

// count_sql_statements, run on the blocking pool for a text longer than kLexOnPoolBytes so
// that lexing it holds up no other connection of the caller's I/O thread.
Task<std::optional<std::size_t>> count_statements_for_run(std::string_view sql, DatabaseType engine);

}  // namespace lumvex::driver_support
