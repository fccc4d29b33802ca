#pragma once
// Opening SQL Server sessions: the one-shot probe the factory runs per host, and the
// connection manager behind the pool.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lumvex/core/app_error.hpp"
#include "lumvex/core/async/pool.hpp"
#include "tds/session.hpp"

namespace lumvex::mssql {

struct ProbeFailure {
  AppError error;
  bool malformed = false;  // the peer did not speak TDS
};

// One session with at most one redirect followed, closed at once.
Task<std::expected<void, ProbeFailure>> mssql_probe_host(TdsSessionConfig config, std::string host,
                                                         std::uint16_t port, std::string database,
                                                         std::uint64_t timeout_secs);

// Opens the pool's sessions over one host's configuration; follows one redirect and
// classifies nothing.
class TdsConnectionManager {
 public:
  explicit TdsConnectionManager(TdsSessionConfig config) : config_(std::move(config)) {}
  Task<TdsSession::Result> connect(std::chrono::steady_clock::time_point deadline) const;
  const TdsSessionConfig& config() const { return config_; }

 private:
  TdsSessionConfig config_;
};

// The pool's connector over a manager; failures carry the TdsError as their detail.
async::Connector pool_connector(std::shared_ptr<const TdsConnectionManager> manager);

}  // namespace lumvex::mssql
