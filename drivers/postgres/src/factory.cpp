#include <libpq-fe.h>

#include <random>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "connection.hpp"
#include "driver.hpp"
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

std::mt19937_64& rng() {
  thread_local std::mt19937_64 g{std::random_device{}()};
  return g;
}

// The pool's defaults (5 connections, 30 min lifetime, 1 h idle, tested on acquire) with
// the connect time-out for waiting.
async::PoolOptions pool_options(std::uint32_t timeout_secs) {
  async::PoolOptions o;
  o.acquire_timeout = std::chrono::seconds(timeout_secs);
  o.log_target = "lumvexdb_drivers::postgres::pool";
  return o;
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

}  // namespace

AsyncResult<DriverPtr> PostgresDriverFactory::create_driver(const ConnectRequest& request) const {
  auto hosts = resolve_hosts(request);
  if (!hosts) co_return fail(AppError::connection(hosts.error()));
  auto list = std::move(*hosts);
  Settings s = settings_of(request);
  if (s.load_balance == LoadBalanceHosts::Random && list.size() > 1) {
    for (std::size_t i = list.size() - 1; i > 0; --i) {
      std::uniform_int_distribution<std::size_t> pick(0, i);
      std::swap(list[i], list[pick(rng())]);
    }
  }
  auto ex = co_await asio::this_coro::executor;
  const auto limit = std::chrono::seconds(s.timeout_secs);

  std::vector<std::string> failures;
  std::optional<AppError> last_error;
  auto record = [&](const ResolvedHost& h, AppError e) {
    failures.push_back(format_host_error(h.host, h.port, e));
    last_error = std::move(e);
  };

  for (const auto& h : list) {
    ConnectParams params;
    params.host = h.host;
    params.port = h.port;
    params.user = request.username;
    params.password = request.password;
    params.database = request.database;
    params.ssl_mode = request.ssl_mode;
    params.connect_timeout_secs = s.timeout_secs;

    // Reachability: one stand-alone connection within the limit, closed at once.
    auto test = co_await PgConnection::connect(ex, params, SteadyClock::now() + limit);
    if (!test) {
      record(h, classify_sql_connect_error(test.error(), h.host, h.port, s.timeout_secs));
      continue;
    }
    co_await (*test)->close();
    test->reset();

    auto pool = async::ConnectionPool::create(
        ex, pool_options(s.timeout_secs),
        [ex, params](SteadyClock::time_point deadline) -> Task<async::ConnectResult> {
          auto c = co_await PgConnection::connect(ex, params, deadline);
          if (!c) co_return std::unexpected(async::PoolError{async::PoolError::Kind::Connect, c.error().full_text, c.error()});
          co_return std::unique_ptr<async::PoolConnection>(std::move(*c));
        });
    auto started = co_await pool->start();
    if (!started) {
      record(h, classify_sql_connect_error(pool_client_error(started.error()), h.host, h.port, s.timeout_secs));
      co_await pool->close(std::chrono::milliseconds(0));
      continue;
    }
    if (needs_probe(s.attrs)) {
      auto bad = co_await probe_target_session_attrs(*pool, s.attrs);
      if (bad) {
        record(h, AppError::connection(*bad));
        co_await pool->close(PostgresDriver::kCloseBound);
        continue;
      }
    }
    co_return std::make_shared<PostgresDriver>(std::move(pool), result_byte_limit_);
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

}  // namespace lumvex::postgres
