#pragma once
#include <filesystem>
#include <string>

#include "lumvex/core/log.hpp"

namespace lumvex::desktop {

// Console and daily file outputs and the live filter from LUMVEXDB_LOG ("info" when unset
// or unparsable; the raw text is kept in the returned state either way).
log::LogLevelState setup_logging(const std::filesystem::path& log_dir);

}  // namespace lumvex::desktop
