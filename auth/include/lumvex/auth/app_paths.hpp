#pragma once
#include <filesystem>
#include <optional>

namespace lumvex::auth {

// LOCALAPPDATA, else $XDG_STATE_HOME, else ~/.local/state; none when nothing is set.
std::optional<std::filesystem::path> state_base_dir();
// APPDATA, else $XDG_CONFIG_HOME, else ~/.config; none when nothing is set.
std::optional<std::filesystem::path> config_base_dir();

// <state base or .>/LumvexDB/logs
std::filesystem::path log_directory();
// LUMVEXDB_DATA_DIR when set; else <config base or .>/LumvexDB, which is then written back
// into LUMVEXDB_DATA_DIR so every later reader sees the same folder. `defaulted` tells which.
std::filesystem::path resolve_data_directory(bool* defaulted = nullptr);

}  // namespace lumvex::auth
