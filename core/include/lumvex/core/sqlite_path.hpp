#pragma once
#include <string_view>

#include "lumvex/core/app_error.hpp"

namespace lumvex {

// A SQLite file may not be a network share, climb out with "..", or lie under a sensitive
// system folder, neither as typed nor where its folder and its links really lead. A link that
// cannot be followed to its end is refused. Errors are Connection errors. Touches the file
// system (reads links and folders), so it runs where blocking is allowed.
VoidResult check_sqlite_path(std::string_view path);

// How many links in a row the check follows before it gives up.
inline constexpr int kSqlitePathMaxLinks = 40;

}  // namespace lumvex
