#include <boost/asio/this_coro.hpp>

#include "connection.hpp"
#include "driver.hpp"
#include "lumvex/core/driver_support/connect.hpp"
#include "lumvex/mysql/mysql_driver.hpp"

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace lumvex::mysql {

namespace {

struct Settings {
  bool load_balance = false;
  std::uint32_t timeout_secs = 30;
};

Settings settings_of(const ConnectRequest& r) {
  Settings s;
  if (r.advanced_options) {
    if (const auto* my = std::get_if<MysqlAdvancedOptions>(&r.advanced_options->v)) {
      s.load_balance = my->load_balance_hosts == LoadBalanceHosts::Random;
      s.timeout_secs = my->connect_timeout_secs.value_or(30);
    }
  }
  return s;
}

}  // namespace

std::expected<std::vector<ResolvedHost>, AppError> resolve_mysql_hosts(const ConnectRequest& request) {
  auto hosts = resolve_hosts_for_request(request);
  if (!hosts) return std::unexpected(AppError::connection(hosts.error()));
  auto list = std::move(*hosts);
  if (settings_of(request).load_balance) driver_support::shuffle_hosts(list);
  return list;
}

AsyncResult<DriverPtr> MysqlDriverFactory::create_driver(const ConnectRequest& request) const {
  auto hosts = resolve_mysql_hosts(request);
  if (!hosts) co_return fail(std::move(hosts.error()));
  const auto list = std::move(*hosts);
  const Settings s = settings_of(request);
  auto ex = co_await asio::this_coro::executor;

  auto thread_ids = std::make_shared<LiveIdSet>();
  driver_support::PoolOpening how;
  how.timeout_secs = s.timeout_secs;
  how.log_target = "lumvexdb_drivers::mysql::pool";
  how.connector = [&](const ResolvedHost& h) -> async::Connector {
    ConnectParams params;
    params.host = h.host;
    params.port = h.port;
    params.user = request.username;
    params.password = request.password;
    params.database = request.database;
    params.ssl_mode = request.ssl_mode;
    return [ex, params](SteadyClock::time_point deadline) -> Task<async::ConnectResult> {
      auto c = co_await MysqlConnection::connect(ex, params, deadline);
      co_return driver_support::pool_result(std::move(c));
    };
  };
  how.on_pool_connection = [thread_ids](async::PoolConnection& c) {
    c.attachment = thread_ids->track(std::to_string(static_cast<MysqlConnection&>(c).thread_id()));
  };
  how.classify = [&](const async::PoolError& e, const ResolvedHost& h) {
    return classify_sql_connect_error(pool_client_error(e), h.host, h.port, s.timeout_secs);
  };
  auto pool = co_await driver_support::open_first_pool(list, how);
  if (!pool) co_return fail(std::move(pool.error()));
  co_return std::make_shared<MysqlDriver>(std::move(*pool), result_byte_limit_, std::move(thread_ids));
}

}  // namespace lumvex::mysql
