#include "lumvex/desktop/oracle_discovery.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>

#include "lumvex/core/log.hpp"
#include "lumvex/auth/app_paths.hpp"

namespace lumvex::desktop {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kOracleDiscoveryLog = "lumvexdb_desktop::oracle_discovery";

std::vector<fs::path> sorted_matches(const fs::path& dir, std::string_view prefix, const fs::path& suffix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) out.push_back(suffix.empty() ? it->path() : it->path() / suffix);
  }
  // Newest version first.
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

}  // namespace

std::vector<fs::path> oracle_client_candidates() {
  std::vector<fs::path> c;
  if (const char* v = std::getenv("LUMVEXDB_ORACLE_CLIENT_DIR")) c.emplace_back(v);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) c.push_back(exe.parent_path() / "oracle-client");
  for (auto& p : sorted_matches("/opt/oracle", "instantclient", {})) c.push_back(p);
  for (auto& p : sorted_matches("/usr/lib/oracle", "", "client64/lib")) c.push_back(p);
  if (auto cfg = auth::config_base_dir()) c.push_back(*cfg / "LumvexDB" / "oracle");
  return c;
}

OracleDiscovery discover_oracle_client(const std::vector<fs::path>& candidates) {
  OracleDiscovery out;
  for (const auto& c : candidates) {
    if (dir_contains_file(c, kOracleClientLibrary)) {
      out.folder = c;
      break;
    }
  }
  if (!out.folder) {
    log::info(kOracleDiscoveryLog,
              "Oracle Instant Client not auto-discovered (ok; first-time users will see install UI if they pick "
              "Oracle)");
    return out;
  }
  fs::path folder = fs::absolute(*out.folder);
  log::emit(log::Level::Info, kOracleDiscoveryLog, "Discovered Oracle Instant Client", {{"path", folder.string()}});
  const char* old = std::getenv("LD_LIBRARY_PATH");
  std::string value = old && *old ? folder.string() + ":" + old : folder.string();
  ::setenv("LD_LIBRARY_PATH", value.c_str(), 1);

  fs::path lib = folder / kOracleClientLibrary;
  if (void* h = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
    (void)h;  // stays loaded for the life of the process
    out.preloaded = true;
    log::emit(log::Level::Debug, kOracleDiscoveryLog, "Pre-loaded Oracle library", {{"lib", lib.string()}});
  } else {
    const char* err = ::dlerror();
    log::emit(log::Level::Warn, kOracleDiscoveryLog, "Failed to pre-load Oracle library",
              {{"lib", lib.string()}, {"error", err ? err : "dlopen failed"}});
  }
  return out;
}

OracleDiscovery discover_oracle_client() { return discover_oracle_client(oracle_client_candidates()); }

}  // namespace lumvex::desktop
