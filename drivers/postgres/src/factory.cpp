#include <libpq-fe.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "connection.hpp"
#include "driver.hpp"
#include "lumvex/core/driver_support/connect.hpp"
#include "lumvex/postgres/postgres_driver.hpp"

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace lumvex::postgres {

namespace {

struct Settings {
  TargetSessionAttrs attrs = TargetSessionAttrs::Any;
  LoadBalanceHosts load_balance = LoadBalanceHosts::Disable;
  std::uint32_t timeout_secs = 30;
};

Settings settings_of(const ConnectRequest& r) {
  Settings s;
  if (r.advanced_options) {
    if (const auto* pg = std::get_if<PostgresAdvancedOptions>(&r.advanced_options->v)) {
      s.attrs = pg->target_session_attrs.value_or(TargetSessionAttrs::Any);
      s.load_balance = pg->load_balance_hosts.value_or(LoadBalanceHosts::Disable);
      s.timeout_secs = pg->connect_timeout_secs.value_or(30);
    }
  }
  return s;
}

bool needs_probe(TargetSessionAttrs a) {
  return a == TargetSessionAttrs::ReadWrite || a == TargetSessionAttrs::ReadOnly || a == TargetSessionAttrs::Primary ||
         a == TargetSessionAttrs::Standby;
}

bool is_on(std::string_view v) {
  return v.size() == 2 && (v[0] == 'o' || v[0] == 'O') && (v[1] == 'n' || v[1] == 'N');
}

// Empty on success, else the message of the failure.
Task<std::optional<std::string>> probe_target_session_attrs(async::ConnectionPool& pool, TargetSessionAttrs attrs) {
  auto lease = co_await pool.acquire();
  if (!lease) co_return fmt::format("Could not probe target_session_attrs: {}", lease.error().message);
  auto& c = static_cast<PgConnection&>(**lease);
  Params args;
  auto r = co_await c.query("SHOW transaction_read_only", args);
  if (!r) co_return fmt::format("Could not probe target_session_attrs: {}", r.error().full_text);
  if (!*r || PQntuples(r->get()) < 1 || PQnfields(r->get()) < 1)
    co_return std::string("Could not probe target_session_attrs: no rows returned by a query that expected to return at least one row");
  if (PQgetisnull(r->get(), 0, 0))
    co_return std::string("target_session_attrs probe returned an unparseable row: unexpected null");
  std::string value = PQgetvalue(r->get(), 0, 0);
  bool read_only = is_on(value);
  bool want_read_only = attrs == TargetSessionAttrs::ReadOnly || attrs == TargetSessionAttrs::Standby;
  if (read_only != want_read_only)
    co_return fmt::format("host does not satisfy target_session_attrs={} (transaction_read_only={})",
                          target_session_attrs_text(attrs), value);
  co_return std::nullopt;
}

Task<std::optional<AppError>> refuse_unmatched_host(async::ConnectionPool& pool, TargetSessionAttrs attrs) {
  auto bad = co_await probe_target_session_attrs(pool, attrs);
  if (bad) co_return AppError::connection(*bad);
  co_return std::nullopt;
}

}  // namespace

AsyncResult<DriverPtr> PostgresDriverFactory::create_driver(const ConnectRequest& request) const {
  auto hosts = resolve_hosts(request);
  if (!hosts) co_return fail(AppError::connection(hosts.error()));
  auto list = std::move(*hosts);
  const Settings s = settings_of(request);
  if (s.load_balance == LoadBalanceHosts::Random) driver_support::shuffle_hosts(list);
  auto ex = co_await asio::this_coro::executor;

  auto backend_pids = std::make_shared<LiveIdSet>();
  driver_support::PoolOpening how;
  how.timeout_secs = s.timeout_secs;
  how.log_target = "lumvexdb_drivers::postgres::pool";
  how.connector = [&](const ResolvedHost& h) -> async::Connector {
    ConnectParams params;
    params.host = h.host;
    params.port = h.port;
    params.user = request.username;
    params.password = request.password;
    params.database = request.database;
    params.ssl_mode = request.ssl_mode;
    params.connect_timeout_secs = s.timeout_secs;
    return [ex, params](SteadyClock::time_point deadline) -> Task<async::ConnectResult> {
      auto c = co_await PgConnection::connect(ex, params, deadline);
      co_return driver_support::pool_result(std::move(c));
    };
  };
  how.on_pool_connection = [backend_pids](async::PoolConnection& c) {
    c.attachment = backend_pids->track(std::to_string(static_cast<PgConnection&>(c).backend_pid()));
  };
  how.classify = [&](const async::PoolError& e, const ResolvedHost& h) {
    return classify_sql_connect_error(pool_client_error(e), h.host, h.port, s.timeout_secs);
  };
  if (needs_probe(s.attrs)) {
    how.check = [attrs = s.attrs](async::ConnectionPool& pool) { return refuse_unmatched_host(pool, attrs); };
  }
  how.refused_close_bound = PostgresDriver::kCloseBound;
  auto pool = co_await driver_support::open_first_pool(list, how);
  if (!pool) co_return fail(std::move(pool.error()));
  co_return std::make_shared<PostgresDriver>(std::move(*pool), result_byte_limit_, std::move(backend_pids));
}

}  // namespace lumvex::postgres
