#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumvex/core/async/pool.hpp"
#include "lumvex/core/connection.hpp"

// How a pooled SQL driver's factory reaches its server: the hosts in order, a
// stand-alone probe, then the pool. The engine gives its connector and its errors.
namespace lumvex::driver_support {

// The hosts in a random order (the request asks to spread its sessions).
void shuffle_hosts(std::vector<ResolvedHost>& hosts);

// The pool's defaults (5 connections, 30 min lifetime, 1 h idle, tested on acquire) with
// the connect time-out for waiting.
async::PoolOptions pool_options(std::uint32_t timeout_secs, std::string log_target);

// Now plus `secs`, or the clock's far end where that would not fit.
std::chrono::steady_clock::time_point deadline_after(std::uint32_t secs);

// A driver's own connect result as the pool takes it; the driver's error rides along
// for the classifier.
template <class Connection, class Error>
async::ConnectResult pool_result(std::expected<std::unique_ptr<Connection>, Error> c) {
  if (!c) return std::unexpected(async::PoolError{async::PoolError::Kind::Connect, c.error().full_text, std::move(c.error())});
  return std::unique_ptr<async::PoolConnection>(std::move(*c));
}

struct PoolOpening {
  std::uint32_t timeout_secs = 30;
  std::string log_target;
  // The connector of one host: each call opens one connection by its deadline.
  std::function<async::Connector(const ResolvedHost&)> connector;
  // Called on each connection the pool opens (not on the probe). May be empty.
  std::function<void(async::PoolConnection&)> on_pool_connection;
  // The answer for a host whose probe or pool start failed.
  std::function<AppError(const async::PoolError&, const ResolvedHost&)> classify;
  // Checked on a started pool; an error moves on to the next host. May be empty.
  std::function<Task<std::optional<AppError>>(async::ConnectionPool&)> check;
  // How long closing a checked pool that was refused may wait.
  std::chrono::milliseconds refused_close_bound{3000};
};

// The answer when no host would do: with one host its own error, with several each
// host's failure (format_host_error) in one message.
AppError no_host_answered(std::size_t attempted, const std::vector<std::string>& failures,
                          std::optional<AppError> last_error);

// The pool of the first host that answers. With one host its own error; with several,
// every host's error in one message.
AsyncResult<std::shared_ptr<async::ConnectionPool>> open_first_pool(const std::vector<ResolvedHost>& hosts,
                                                                     const PoolOpening& how);

}  // namespace lumvex::driver_support
