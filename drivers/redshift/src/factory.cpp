#include <cstdlib>
#include <filesystem>

#include <boost/asio/this_coro.hpp>

#include "lumvex/core/driver_support/connect.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/redshift/redshift_driver.hpp"
#include "redshift_impl.hpp"

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace lumvex::redshift {

namespace {
constexpr std::uint32_t kConnectTimeoutSecs = 30;
constexpr std::uint16_t kDefaultPort = 5439;
}  // namespace

namespace {
std::string variable(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Runs before main; a failed allocation this early ends the program either way.
RedshiftEnvironment read_environment() noexcept {
  RedshiftEnvironment e;
  e.ssl_root_cert = variable("PGSSLROOTCERT");
  e.ssl_cert = variable("PGSSLCERT");
  e.ssl_key = variable("PGSSLKEY");
  e.application_name = variable("PGAPPNAME");
  e.options = variable("PGOPTIONS");
  return e;
}

// Read while static objects are built, before main clears the PG* variables.
const RedshiftEnvironment kStartupEnvironment = read_environment();

bool names_a_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}
}  // namespace

const RedshiftEnvironment& RedshiftEnvironment::at_startup() { return kStartupEnvironment; }

postgres::ConnectParams redshift_connect_params(const ConnectRequest& request, const RedshiftEnvironment& env) {
  postgres::ConnectParams p;
  p.host = request.host;
  p.port = request.port.value_or(kDefaultPort);
  p.user = request.username;
  p.password = request.password;
  p.database = request.database;
  // The server either refuses TLS or demands it; "prefer" never falls back to plain text.
  p.ssl_mode = request.ssl_mode == SslMode::Disable ? SslMode::Disable : SslMode::Require;
  p.connect_timeout_secs = kConnectTimeoutSecs;
  // The driver's own settings come last, so PGOPTIONS cannot change the date and number forms
  // its value parsers read.
  p.session_options = env.options.empty() ? std::string(kRedshiftSessionOptions)
                                          : env.options + " " + kRedshiftSessionOptions;
  p.ssl_root_cert = env.ssl_root_cert;
  p.ssl_cert = env.ssl_cert;
  p.ssl_key = env.ssl_key;
  // Only a trust anchor we can read lets the server's name be checked.
  p.verify_server_name = names_a_file(env.ssl_root_cert);
  p.application_name = env.application_name;
  return p;
}

AsyncResult<DriverPtr> RedshiftDriverFactory::create_driver(const ConnectRequest& request) const {
  const postgres::ConnectParams params = redshift_connect_params(request, environment_);
  // Only the request's one host is used; a hosts list and advanced options are not read.
  std::vector<ResolvedHost> hosts{ResolvedHost{params.host, params.port}};
  // sslmode "require" encrypts but does not check who answers.
  if (params.ssl_mode == SslMode::Require && !params.verify_server_name)
    log::emit(log::Level::Warn, "lumvexdb_drivers::redshift",
              "Connecting with TLS required but without verifying the server's certificate");
  auto ex = co_await asio::this_coro::executor;

  auto backend_pids = std::make_shared<LiveIdSet>();
  driver_support::PoolOpening how;
  how.timeout_secs = kConnectTimeoutSecs;
  how.log_target = "lumvexdb_drivers::redshift::pool";
  how.connector = [&](const ResolvedHost&) -> async::Connector {
    return [ex, params](SteadyClock::time_point deadline) -> Task<async::ConnectResult> {
      auto c = co_await postgres::PgConnection::connect(ex, params, deadline);
      co_return driver_support::pool_result(std::move(c));
    };
  };
  how.on_pool_connection = [backend_pids](async::PoolConnection& c) {
    c.attachment = backend_pids->track(std::to_string(static_cast<postgres::PgConnection&>(c).backend_pid()));
  };
  how.classify = [](const async::PoolError& e, const ResolvedHost& h) {
    return classify_sql_connect_error(postgres::pool_client_error(e), h.host, h.port, kConnectTimeoutSecs);
  };
  how.refused_close_bound = postgres::PostgresDriver::kCloseBound;
  auto pool = co_await driver_support::open_first_pool(hosts, how);
  if (!pool) co_return fail(std::move(pool.error()));
  auto pg = std::make_shared<postgres::PostgresDriver>(std::move(*pool), result_byte_limit_, std::move(backend_pids),
                                                       redshift_value_conversion());
  co_return std::make_shared<RedshiftDriver>(std::move(pg), result_byte_limit_);
}

}  // namespace lumvex::redshift
