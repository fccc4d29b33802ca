#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lumvex/core/driver.hpp"
#include "lumvex/core/error_classify.hpp"
#include "lumvex/oracle/thick_connect.hpp"
#include "lumvex/oracle_thin/connect_params.hpp"

namespace lumvex::oracle {

inline constexpr std::string_view kThickWithoutClientMessage =
    "Oracle thick mode requires Oracle Instant Client, but it was not found on the loader path. Install Oracle "
    "Instant Client or switch the Oracle driver mode to 'thin' or 'auto'.";
inline constexpr std::string_view kFactoryTarget = "lumvexdb_driver_oracle::factory";

// Absent without Oracle options; the proxy forces thin whatever was asked.
std::optional<OracleDriverMode> requested_oracle_mode(const ConnectRequest& request);
// Thin or Thick, or the thick-without-client error.
std::expected<OracleDriverMode, AppError> resolve_driver_mode(std::optional<OracleDriverMode> requested,
                                                              bool oic_present);
std::uint32_t oracle_connect_timeout_secs(const ConnectRequest& request);
// Half the connect time-out for the TLS attempt of "prefer", at least one second.
std::uint32_t transport_connect_timeout_secs(std::uint32_t timeout_secs);
AppError map_thick_connect_error(const OracleClientError& error, std::string_view host, std::uint16_t port,
                                 std::uint32_t timeout_secs, const std::string& database);

// The thick connect strings: the primary, and for "prefer" without an override the plain fallback.
struct ThickConnectStrings {
  std::string primary;
  std::optional<std::string> fallback;
};
std::expected<ThickConnectStrings, AppError> build_thick_connect_strings(const ConnectRequest& request,
                                                                         std::uint32_t timeout_secs);

// What a thin back-end gets: it opens the connection, checks the session and makes the driver.
// The factory races the whole call against the connect deadline.
struct ThinPlan {
  oracle_thin::ConnectParams params;
  std::uint32_t timeout_secs = 30;
  std::chrono::steady_clock::time_point deadline;
  ConnectRequest request;  // kept for the driver's reconnect
};
using ThinBackend = std::function<AsyncResult<DriverPtr>(ThinPlan plan)>;

// The blocking calls of a thick back-end; each runs on the blocking pool.
struct SchemaAnswer {
  enum class Status : std::uint8_t { Ok, QueryFailed, RowFailed };
  Status status = Status::Ok;
  std::optional<std::string> schema;  // absent: no row, NULL or not text
  std::string error;
};
struct ThickBackend {
  ThickConnectCall connect;
  std::function<SchemaAnswer(const ThickConnection&)> current_schema;
  std::function<DriverPtr(std::string schema, ThickConnection connection)> make_driver;
};

struct OracleFactoryOptions {
  std::optional<ThinBackend> thin;    // absent until the thin-mode driver is built in
  std::optional<ThickBackend> thick;  // absent until the thick-mode driver is built in
  std::function<bool()> client_present;  // default: instant_client_present
  bool server_mode = false;              // the gateway: no CA path from requests
};

class OracleDriverFactory final : public DriverFactory {
 public:
  explicit OracleDriverFactory(OracleFactoryOptions options = {});
  DatabaseType database_type() const override { return DatabaseType::Oracle; }
  std::string_view display_name() const override { return "Oracle"; }
  std::optional<std::uint16_t> default_port() const override { return 1521; }
  AsyncResult<DriverPtr> create_driver(const ConnectRequest& request) const override;

 private:
  std::shared_ptr<const OracleFactoryOptions> options_;
};

}  // namespace lumvex::oracle
