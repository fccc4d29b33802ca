#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lumvex/core/trusted_file.hpp"

namespace lumvex::desktop {

// The file that marks an Oracle client folder on this platform.
inline constexpr const char* kOracleClientLibrary = "libclntsh.so";

struct OracleDiscovery {
  std::optional<std::filesystem::path> folder;  // the client folder found, if any
  bool preloaded = false;                       // the library is loaded for the process
};

// Candidate folders in search order: LUMVEXDB_ORACLE_CLIENT_DIR, <exe dir>/oracle-client,
// /opt/oracle/instantclient*, /usr/lib/oracle/*/client64/lib, <config dir>/LumvexDB/oracle.
std::vector<std::filesystem::path> oracle_client_candidates();

using lumvex::dir_contains_file;

// Finds the first candidate with the client library, puts it at the front of
// LD_LIBRARY_PATH and loads the library from it by absolute path.
OracleDiscovery discover_oracle_client();
OracleDiscovery discover_oracle_client(const std::vector<std::filesystem::path>& candidates);

}  // namespace lumvex::desktop
