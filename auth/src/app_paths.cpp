#include "lumvex/auth/app_paths.hpp"

#include <cstdlib>

namespace lumvex::auth {
namespace fs = std::filesystem;
namespace {
std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return fs::path(v);
}
std::optional<fs::path> home_sub(const char* sub) {
  auto home = env_path("HOME");
  if (!home) return std::nullopt;
  return *home / sub;
}
}  // namespace

std::optional<fs::path> state_base_dir() {
  if (auto p = env_path("LOCALAPPDATA")) return p;
  if (auto p = env_path("XDG_STATE_HOME")) return p;
  return home_sub(".local/state");
}

std::optional<fs::path> config_base_dir() {
  if (auto p = env_path("APPDATA")) return p;
  if (auto p = env_path("XDG_CONFIG_HOME")) return p;
  return home_sub(".config");
}

fs::path log_directory() { return state_base_dir().value_or(fs::path(".")) / "LumvexDB" / "logs"; }

fs::path resolve_data_directory(bool* defaulted) {
  if (const char* v = std::getenv("LUMVEXDB_DATA_DIR")) {
    if (defaulted) *defaulted = false;
    return fs::path(v);
  }
  fs::path dir = config_base_dir().value_or(fs::path(".")) / "LumvexDB";
  ::setenv("LUMVEXDB_DATA_DIR", dir.c_str(), 1);
  if (defaulted) *defaulted = true;
  return dir;
}

}  // namespace lumvex::auth
