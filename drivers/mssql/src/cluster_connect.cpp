/*
 * Opens SQL Server sessions for two callers. mssql_probe_host tries one host once and turns each
 * failure into a user-facing AppError. TdsConnectionManager::connect, used by the pool's
 * connector, passes errors through without classifying them. Both answer a routing error by
 * opening one more session at the host and port that the error names, under the same deadline, and
 * neither follows a second redirect. pool_connector wraps a shared manager in a closure that the
 * pool calls with a deadline for each connect.
 */
#include "cluster_connect.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "lumvex/core/unicode.hpp"

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace lumvex::mssql {

namespace {

bool contains(std::string_view h, std::string_view n) { return h.find(n) != std::string_view::npos; }

// The probe's reading of a failure at the TCP step.
AppError classify_tcp_failure(const TdsError& e, const std::string& host, std::uint16_t port,
                              std::uint64_t timeout_secs) {
  // The typed I/O kinds are tried first. Only when the kind is none of these is the lower-cased
  // text searched for resolver wording, so a message containing "No such host" still maps to
  // HostNotFound.
  switch (e.io_kind) {
    case IoFailureKind::NotFound: return errors::HostNotFound{host};
    case IoFailureKind::ConnectionRefused:
    case IoFailureKind::HostUnreachable:
    case IoFailureKind::NetworkUnreachable: return errors::HostUnreachable{host, port};
    case IoFailureKind::TimedOut: return connect_timeout_error(host, port, timeout_secs);
    default: break;
  }
  std::string t = unicode::to_lower(e.full_text);
  for (std::string_view needle : {"failed to lookup", "name or service", "no such host"})
    if (contains(t, needle)) return errors::HostNotFound{host};
  // Every other TCP failure becomes a generic connection error named by its I/O kind.
  return AppError::connection(fmt::format("I/O error: {}", io_failure_description(e.io_kind)));
}

bool malformed(const TdsError& e) {
  // A protocol error marks the peer as not speaking TDS, except one with exactly this message,
  // which is reported as an ordinary connect failure.
  return tds_errors::is_protocol(e) && e.message != "Never got SSPI token.";
}

}  // namespace

Task<std::expected<void, ProbeFailure>> mssql_probe_host(TdsSessionConfig config, std::string host,
                                                         std::uint16_t port, std::string database,
                                                         std::uint64_t timeout_secs) {
  auto ex = co_await asio::this_coro::executor;
  // One deadline covers the first session and any redirected one, so a redirect gets no fresh
  // time-out.
  auto deadline = SteadyClock::now() + std::chrono::seconds(timeout_secs);
  std::optional<std::string> db;
  if (!database.empty()) db = database;
  bool tcp_failed = false;
  TdsSessionConfig first = config;
  first.host = host;
  first.port = port;
  // open sets tcp_failed when the failure came at the TCP step, and that sends the error to
  // classify_tcp_failure instead of the TDS classifier.
  auto s = co_await TdsSession::open(ex, std::move(first), deadline, &tcp_failed);
  if (s) {
    // A successful probe closes its session at once.
    co_await (*s)->close();
    co_return std::expected<void, ProbeFailure>{};
  }
  const TdsError& e = s.error();
  if (tcp_failed) co_return std::unexpected(ProbeFailure{classify_tcp_failure(e, host, port, timeout_secs), false});
  if (e.kind != TdsError::Kind::Routing) {
    co_return std::unexpected(
        ProbeFailure{classify_tds_connect_error(e, host, port, timeout_secs, db), malformed(e)});
  }
  TdsSessionConfig redirected = config;
  redirected.host = e.routing_host;
  redirected.port = e.routing_port;
  std::string rhost = e.routing_host;
  std::uint16_t rport = e.routing_port;
  // Reset so that the flag reflects only the redirected attempt.
  tcp_failed = false;
  auto s2 = co_await TdsSession::open(ex, std::move(redirected), deadline, &tcp_failed);
  if (s2) {
    co_await (*s2)->close();
    co_return std::expected<void, ProbeFailure>{};
  }
  // A TCP failure at the redirect target is not classified; its text names the target host and
  // port.
  if (tcp_failed) {
    co_return std::unexpected(ProbeFailure{
        AppError::connection(fmt::format("SQL Server redirect to {}:{} failed: {}", rhost, rport, s2.error().full_text)),
        false});
  }
  co_return std::unexpected(
      ProbeFailure{classify_tds_connect_error(s2.error(), rhost, rport, timeout_secs, db), malformed(s2.error())});
}

Task<TdsSession::Result> TdsConnectionManager::connect(SteadyClock::time_point deadline) const {
  auto ex = co_await asio::this_coro::executor;
  TdsSessionConfig c = config_;
  auto s = co_await TdsSession::open(ex, std::move(c), deadline);
  // Success and any error other than routing are returned unchanged.
  if (s || s.error().kind != TdsError::Kind::Routing) co_return s;
  TdsSessionConfig r = config_;
  r.host = s.error().routing_host;
  r.port = s.error().routing_port;
  co_return co_await TdsSession::open(ex, std::move(r), deadline);
}

namespace {
Task<async::ConnectResult> connect_pooled(std::shared_ptr<const TdsConnectionManager> m,
                                          SteadyClock::time_point deadline) {
  auto s = co_await m->connect(deadline);
  if (!s) {
    std::string text = s.error().full_text;
    co_return std::unexpected(async::PoolError{async::PoolError::Kind::Connect, std::move(text), s.error()});
  }
  co_return std::unique_ptr<async::PoolConnection>(std::move(*s));
}
}  // namespace

async::Connector pool_connector(std::shared_ptr<const TdsConnectionManager> manager) {
  return [manager](SteadyClock::time_point deadline) { return connect_pooled(manager, deadline); };
}

}  // namespace lumvex::mssql
