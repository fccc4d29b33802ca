/*
 * Turns a connect request into an MssqlDriver by trying each resolved host in order, with an
 * optional failover partner appended last. For each host it builds a TDS session config, taking
 * authentication from the effective auth mode and encryption and trust from the advanced options.
 * It then runs a one-off probe raced against a timer on a spawned task. Only a host whose probe
 * succeeds gets a connection pool, and the first pool that starts becomes the driver. Each failure
 * is formatted and collected, so when every host fails the caller gets either the single host's
 * error or one combined cluster message.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cluster_connect.hpp"
#include "driver.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/mssql/mssql_driver.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using SteadyClock = std::chrono::steady_clock;

namespace lumvex::mssql {

namespace {

// Log targets keep factory events apart from per-host connection events.
constexpr std::string_view kFactoryTarget = "lumvexdb_driver_mssql::factory";
constexpr std::string_view kClusterTarget = "lumvexdb_driver_mssql::cluster_connect";

// Null when the request carries no advanced options; callers treat null as all defaults.
const MssqlAdvancedOptions* mssql_options(const ConnectRequest& r) {
  return r.advanced_options ? r.advanced_options->mssql() : nullptr;
}

// Maps the auth mode onto TDS credentials; in every mode the password field carries the secret.
TdsAuthentication authentication_for(const ConnectRequest& r, MssqlAuthMode mode) {
  TdsAuthentication a;
  switch (mode) {
    case MssqlAuthMode::SqlServer:
      a.kind = TdsAuthentication::Kind::SqlServerLogin;
      a.user = r.username;
      a.secret = r.password;
      break;
    case MssqlAuthMode::Windows: {
      a.kind = TdsAuthentication::Kind::WindowsNtlm;
      // Splits at the first backslash, so "CORP\svc" gives domain "CORP" and user "svc"; a name
      // without one leaves the domain empty.
      auto slash = r.username.find('\\');
      if (slash == std::string::npos) {
        a.user = r.username;
      } else {
        a.domain = r.username.substr(0, slash);
        a.user = r.username.substr(slash + 1);
      }
      a.secret = r.password;
      break;
    }
    // Token mode sets no user; the token travels in the secret.
    case MssqlAuthMode::AadToken:
      a.kind = TdsAuthentication::Kind::EntraAccessToken;
      a.secret = r.password;
      break;
  }
  return a;
}

void log_host(log::Level level, std::string_view message, const std::string& host) {
  log::emit(level, kClusterTarget, message, {{"message", std::string(message)}, {"host", host}});
}

// Encryption and trust for one host attempt, with their events.
void choose_security(const ConnectRequest& r, MssqlAuthMode mode, const std::string& host, TdsSessionConfig& c) {
  const auto* o = mssql_options(r);
  // Only an explicit false turns encryption off; an unset option means Required.
  if (o && o->encrypt == false) {
    c.encryption = TdsEncryptionLevel::NotSupported;
    log_host(log::Level::Warn,
             "MSSQL connection has encryption disabled by user opt-out \xe2\x80\x94 wire credentials are plaintext",
             host);
  } else {
    c.encryption = TdsEncryptionLevel::Required;
  }
  // Certificates are checked unless the user explicitly trusts every certificate.
  std::optional<bool> trust = o ? o->trust_server_certificate : std::nullopt;
  // Unset and false both mean SystemDefault, so only an explicit true disables certificate checks;
  // token mode gets a stronger warning.
  if (trust == true) {
    c.trust = TdsTrustPolicy::TrustAll;
    if (mode == MssqlAuthMode::AadToken) {
      log_host(log::Level::Warn,
               "MSSQL Azure AD session with trust_server_certificate=true \xe2\x80\x94 the bearer token will be sent to "
               "a server whose certificate is not validated; this is an explicit opt-out",
               host);
    } else {
      log_host(log::Level::Warn,
               "MSSQL session with trust_server_certificate=true \xe2\x80\x94 the server certificate is not validated; "
               "this is an explicit opt-out",
               host);
    }
  } else {
    c.trust = TdsTrustPolicy::SystemDefault;
    log_host(log::Level::Debug, "MSSQL: strict server-certificate validation", host);
  }
}

// At most 5 and at least 1 session per host; sessions are tested before hand-out and recycled
// after 30 minutes.
async::PoolOptions pool_options(std::uint32_t timeout_secs, MssqlAuthMode mode, LoginFailureSink sink) {
  async::PoolOptions o;
  o.max_size = 5;
  o.min_size = 1;
  o.acquire_timeout = std::chrono::seconds(timeout_secs);
  o.max_lifetime = std::chrono::seconds(1800);
  o.idle_timeout = std::chrono::seconds(3600);
  o.upkeep_interval = std::chrono::seconds(30);
  o.test_before_acquire = true;
  // Token sessions do not retry a failed connect; other modes do.
  o.retry_connect = mode != MssqlAuthMode::AadToken;
  o.log_target = "lumvexdb_driver_mssql::pool";
  o.error_sink = std::move(sink);
  return o;
}

// Written by run_probe and read after the spawned task ends. result stays empty if the task never
// set it, and aborted marks a system_error thrown out of the task.
struct ProbeTask {
  std::optional<std::expected<void, ProbeFailure>> result;
  bool aborted = false;
  std::string abort_text;
};

// The probe on a task of its own under its timer; the task's end is awaited.
Task<void> run_probe(std::shared_ptr<ProbeTask> out, TdsSessionConfig config, std::string host, std::uint16_t port,
                     std::string database, std::uint32_t timeout_secs) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, std::chrono::seconds(timeout_secs));
  auto probe = mssql_probe_host(std::move(config), host, port, std::move(database), timeout_secs);
  // Races the probe against the timer; whichever finishes first cancels the other.
  auto r = co_await (std::move(probe) || timer.async_wait(asio::use_awaitable));
  // Index 0 means the probe finished first and its own success or failure is kept; otherwise the
  // timer fired and the host counts as timed out.
  if (r.index() == 0) {
    out->result = std::move(std::get<0>(r));
  } else {
    out->result = std::unexpected(ProbeFailure{connect_timeout_error(host, port, timeout_secs), false});
  }
}

Task<ProbeTask> probe_on_own_task(TdsSessionConfig config, std::string host, std::uint16_t port,
                                  std::string database, std::uint32_t timeout_secs) {
  auto ex = co_await asio::this_coro::executor;
  // Held through a shared pointer so run_probe can write into it while it runs as a separately
  // spawned coroutine.
  auto out = std::make_shared<ProbeTask>();
  auto task = run_probe(out, std::move(config), host, port, std::move(database), timeout_secs);
  std::exception_ptr ep;
  try {
    // Awaiting the spawned task keeps exceptions thrown inside it from escaping this coroutine;
    // they are sorted by type below.
    co_await asio::co_spawn(ex, std::move(task), asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    out->aborted = true;
    out->abort_text = e.what();
  } catch (...) {
    ep = std::current_exception();
  }
  if (ep) {
    // An exception inside the client is an answer it could not parse.
    out->result = std::unexpected(ProbeFailure{AppError::connection(""), true});
  }
  // Moves the result out; the shared copy is not used after this point.
  co_return std::move(*out);
}

}  // namespace

// Hosts are tried strictly in order and the first pool that starts is returned; a resolve failure
// ends the call before any attempt.
AsyncResult<DriverPtr> MssqlDriverFactory::create_driver(const ConnectRequest& request) const {
  auto hosts = resolve_hosts_for_request(request);
  if (!hosts) co_return fail(AppError::connection(hosts.error()));
  auto list = std::move(*hosts);
  const auto* o = mssql_options(request);
  // The failover partner reuses the request's port, or 1433 when none is given, and is always
  // tried last.
  if (o && o->failover_partner) list.push_back(ResolvedHost{*o->failover_partner, request.port.value_or(1433)});
  // Defaults to 30 seconds only when the option is absent; an explicit 0 is kept and makes every
  // host fail below.
  const std::uint32_t timeout_secs = o && o->connect_timeout_secs ? *o->connect_timeout_secs : 30;
  if (o && o->multi_subnet_failover == true) {
    log::emit(log::Level::Warn, kFactoryTarget,
              "multi_subnet_failover=true is currently ignored because the TDS client does not implement "
              "MultiSubnetFailover; it will be wired up when the client supports it",
              {{"message", "multi_subnet_failover=true is currently ignored"}});
  }
  const MssqlAuthMode mode = effective_mssql_auth_mode(request);
  auto ex = co_await asio::this_coro::executor;

  std::vector<std::string> failures;
  std::optional<AppError> last_error;
  // Keeps the formatted text for the combined message and the raw error for the single-host case.
  auto record = [&](const ResolvedHost& h, AppError e) {
    failures.push_back(format_host_error(h.host, h.port, e));
    last_error = std::move(e);
  };

  for (const auto& h : list) {
    TdsSessionConfig config;
    config.host = h.host;
    config.port = h.port;
    config.database = request.database;
    config.authentication = authentication_for(request, mode);
    // Security is chosen per host so each attempt logs its own warnings with that host's name.
    choose_security(request, mode, h.host, config);

    if (timeout_secs == 0) {
      // A zero time-out ends every attempt before it starts; the pool needs a non-zero one.
      record(h, connect_timeout_error(h.host, h.port, 0));
      continue;
    }
    auto probe = co_await probe_on_own_task(config, h.host, h.port, request.database, timeout_secs);
    if (probe.aborted) {
      record(h, AppError::connection(fmt::format("connection task failed: {}", probe.abort_text)));
      continue;
    }
    // A missing result and a failed one are both treated as failures; a missing one gets a generic
    // message.
    if (!probe.result || !*probe.result) {
      const ProbeFailure f = probe.result ? probe.result->error()
                                          : ProbeFailure{AppError::connection("connect failed but no error captured"), false};
      // A malformed answer is replaced with a message pointing at a non-SQL-Server endpoint or a
      // corrupting proxy instead of the client's error.
      if (f.malformed) {
        record(h, AppError::connection(fmt::format(
                      "{}:{} sent a malformed SQL Server (TDS) response during the connection handshake \xe2\x80\x94 "
                      "the endpoint may not be a SQL Server, or a proxy in the path is corrupting the protocol",
                      h.host, h.port)));
      } else {
        record(h, f.error);
      }
      continue;
    }

    // A fresh flag for each pool, so only failures from the pool that started are visible to the
    // driver.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto manager = std::make_shared<const TdsConnectionManager>(std::move(config));
    auto pool = async::ConnectionPool::create(ex, pool_options(timeout_secs, mode, LoginFailureSink{flag}),
                                              pool_connector(manager));
    // The pool is built only after a probe has succeeded, and starting it opens at least min_size
    // sessions.
    auto started = co_await pool->start();
    if (!started) {
      record(h, AppError::connection(started.error().message));
      // Closes with zero grace so a failed pool holds nothing while the next host is tried.
      co_await pool->close(std::chrono::milliseconds(0));
      continue;
    }
    // The flag is shared between this driver and the pool's sink.
    co_return std::make_shared<MssqlDriver>(std::move(pool), std::move(flag), mode == MssqlAuthMode::AadToken);
  }

  // With one host, the caller gets that host's own error unwrapped rather than the cluster
  // message.
  if (list.size() == 1) {
    if (last_error) co_return fail(std::move(*last_error));
    co_return fail(AppError::connection("connect failed but no error captured"));
  }
  std::string joined;
  // Two failing hosts give "Could not connect to any host in cluster (2 attempted): <first>;
  // <second>".
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i) joined += "; ";
    joined += failures[i];
  }
  co_return fail(AppError::connection(
      fmt::format("Could not connect to any host in cluster ({} attempted): {}", list.size(), joined)));
}

}  // namespace lumvex::mssql
