#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "lumvex/core/app_error.hpp"
#include "lumvex/core/connection.hpp"
#include "lumvex/oracle_thin/transport/tls_settings.hpp"

namespace lumvex::oracle {

// The thin transport's trust for a TLS connection: default roots without the proxy; with
// it, a CA file (the request's, or LUMVEXDB_ORACLE_PROXY_TLS_CA) or the generated
// certificate pinned. The server refuses a request's CA path: it would open any local file.
std::expected<oracle_thin::ThinTlsSettings, AppError> configure_proxy_tls(bool use_proxy_auth,
                                                                           const OracleAdvancedOptions* options,
                                                                           bool server_mode);

// LUMVEXDB_DATA_DIR, else XDG_RUNTIME_DIR, else the user's state directory, joined with
// "oracle-proxy-tls". Never the shared temporary directory. Empty when none is known.
std::filesystem::path proxy_tls_dir();

struct ProxyCert {
  std::filesystem::path cert_path;
  std::filesystem::path key_path;
  std::string cert_pem;
};
// Reuses our own pair, else generates one (P-256, self-signed, 1975..4096) with 0600 files
// in a 0700 directory. Concurrent first callers, in and across processes, make one pair.
std::expected<ProxyCert, AppError> ensure_proxy_tls_cert(const std::filesystem::path& dir);

}  // namespace lumvex::oracle
