#pragma once
#include <filesystem>
#include <string>

#include "lumvex/core/log.hpp"

namespace lumvex::desktop {

// Console and daily file outputs and the live filter from LUMVEXDB_LOG ("info" when unset
// or unparsable). Returns the variable's raw text (or "info"), which the log-level route
// reports even when it did not parse.
std::string setup_logging(const std::filesystem::path& log_dir);

}  // namespace lumvex::desktop
