#include <random>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "connection.hpp"
#include "driver.hpp"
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

std::mt19937_64& rng() {
  thread_local std::mt19937_64 g{std::random_device{}()};
  return g;
}

// The pool's defaults (5 connections, 30 min lifetime, 1 h idle, tested on acquire) with
// the connect time-out for waiting.
async::PoolOptions pool_options(std::uint32_t timeout_secs) {
  async::PoolOptions o;
  o.acquire_timeout = std::chrono::seconds(timeout_secs);
  o.log_target = "lumvexdb_drivers::mysql::pool";
  return o;
}

SteadyClock::time_point deadline_after(std::uint32_t secs) {
  auto now = SteadyClock::now();
  auto room = SteadyClock::time_point::max() - now;
  auto limit = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::seconds(secs));
  return limit >= room ? SteadyClock::time_point::max() : now + limit;
}

}  // namespace

std::expected<std::vector<ResolvedHost>, AppError> resolve_mysql_hosts(const ConnectRequest& request) {
  auto hosts = resolve_hosts_for_request(request);
  if (!hosts) return std::unexpected(AppError::connection(hosts.error()));
  auto list = std::move(*hosts);
  if (settings_of(request).load_balance && list.size() > 1) {
    for (std::size_t i = list.size() - 1; i > 0; --i) {
      std::uniform_int_distribution<std::size_t> pick(0, i);
      std::swap(list[i], list[pick(rng())]);
    }
  }
  return list;
}

AsyncResult<DriverPtr> MysqlDriverFactory::create_driver(const ConnectRequest& request) const {
  auto hosts = resolve_mysql_hosts(request);
  if (!hosts) co_return fail(std::move(hosts.error()));
  const auto list = std::move(*hosts);
  const Settings s = settings_of(request);
  auto ex = co_await asio::this_coro::executor;

  std::vector<std::string> failures;
  std::optional<AppError> last_error;
  for (const auto& h : list) {
    ConnectParams params;
    params.host = h.host;
    params.port = h.port;
    params.user = request.username;
    params.password = request.password;
    params.database = request.database;
    params.ssl_mode = request.ssl_mode;

    std::optional<AppError> failure;
    // Reachability: one stand-alone connection within the limit, closed at once.
    auto probe = co_await MysqlConnection::connect(ex, params, deadline_after(s.timeout_secs));
    if (!probe) {
      failure = classify_sql_connect_error(probe.error(), h.host, h.port, s.timeout_secs);
    } else {
      co_await (*probe)->close();
      probe->reset();
      auto pool = async::ConnectionPool::create(
          ex, pool_options(s.timeout_secs),
          [ex, params](SteadyClock::time_point deadline) -> Task<async::ConnectResult> {
            auto c = co_await MysqlConnection::connect(ex, params, deadline);
            if (!c) {
              async::PoolError pe{async::PoolError::Kind::Connect, c.error().full_text, c.error()};
              co_return std::unexpected(std::move(pe));
            }
            co_return std::unique_ptr<async::PoolConnection>(std::move(*c));
          });
      auto started = co_await pool->start();
      if (started) co_return std::make_shared<MysqlDriver>(std::move(pool), result_byte_limit_);
      failure = classify_sql_connect_error(pool_client_error(started.error()), h.host, h.port, s.timeout_secs);
      co_await pool->close(std::chrono::milliseconds(0));
    }
    failures.push_back(format_host_error(h.host, h.port, *failure));
    last_error = std::move(failure);
  }

  if (list.size() == 1) {
    if (last_error) co_return fail(std::move(*last_error));
    co_return fail(AppError::connection("connect failed but no error captured"));
  }
  std::string joined;
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i) joined += "; ";
    joined += failures[i];
  }
  co_return fail(AppError::connection(
      fmt::format("Could not connect to any host in cluster ({} attempted): {}", list.size(), joined)));
}

}  // namespace lumvex::mysql
