/*
 * Opens a connection pool on the first host in a list that works. Each host is probed with one
 * direct connection, then a pool is built and started on it, then an optional check may refuse
 * that pool. When no host succeeds, the per-host failures are combined into one error. Helpers
 * shuffle hosts with a per-thread generator, build pool options and compute deadlines that
 * saturate instead of overflowing.
 */
#include "lumvex/core/driver_support/connect.hpp"

#include <random>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace lumvex::driver_support {

namespace {

std::mt19937_64& rng() {
  // Each thread has one generator, seeded once from random_device, so shuffles need no locking.
  thread_local std::mt19937_64 g{std::random_device{}()};
  return g;
}

// Copies in the frame: the connector may be called again while one call is pending.
Task<async::ConnectResult> connect_and_note(async::Connector inner, std::function<void(async::PoolConnection&)> seen,
                                            std::chrono::steady_clock::time_point deadline) {
  auto c = co_await inner(deadline);
  if (c) seen(**c);
  co_return c;
}

}  // namespace

void shuffle_hosts(std::vector<ResolvedHost>& list) {
  if (list.size() < 2) return;
  // This is a Fisher-Yates shuffle: each position, from the end down, swaps with a uniformly
  // chosen position at or before it.
  for (std::size_t i = list.size() - 1; i > 0; --i) {
    std::uniform_int_distribution<std::size_t> pick(0, i);
    std::swap(list[i], list[pick(rng())]);
  }
}

async::PoolOptions pool_options(std::uint32_t timeout_secs, std::string log_target) {
  async::PoolOptions o;
  o.acquire_timeout = std::chrono::seconds(timeout_secs);
  o.log_target = std::move(log_target);
  return o;
}

std::chrono::steady_clock::time_point deadline_after(std::uint32_t secs) {
  using Clock = std::chrono::steady_clock;
  auto now = Clock::now();
  auto room = Clock::time_point::max() - now;
  auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs));
  // The result clamps to the clock's maximum instead of overflowing when secs exceeds the room
  // left.
  return limit >= room ? Clock::time_point::max() : now + limit;
}

AsyncResult<std::shared_ptr<async::ConnectionPool>> open_first_pool(const std::vector<ResolvedHost>& hosts,
                                                                     const PoolOpening& how) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<std::string> failures;
  std::optional<AppError> last_error;
  auto record = [&](const ResolvedHost& h, AppError e) {
    failures.push_back(format_host_error(h.host, h.port, e));
    last_error = std::move(e);
  };
  for (const auto& h : hosts) {
    auto connector = how.connector(h);
    // Reachability: one stand-alone connection within the limit, closed at once.
    auto probe = co_await connector(deadline_after(how.timeout_secs));
    if (!probe) {
      record(h, how.classify(probe.error(), h));
      continue;
    }
    // The probe is closed and dropped before the pool opens its own connections.
    co_await (*probe)->close();
    probe->reset();

    async::Connector pooled = connector;
    if (how.on_pool_connection) {
      // Every successful pool connection is passed to on_pool_connection. Failed connects are
      // returned without being reported to it.
      pooled = [connector, seen = how.on_pool_connection](std::chrono::steady_clock::time_point d) {
        return connect_and_note(connector, seen, d);
      };
    }
    auto pool = async::ConnectionPool::create(ex, pool_options(how.timeout_secs, how.log_target), std::move(pooled));
    auto started = co_await pool->start();
    if (!started) {
      record(h, how.classify(started.error(), h));
      // A pool that failed to start is closed with a zero bound before the next host is tried.
      co_await pool->close(std::chrono::milliseconds(0));
      continue;
    }
    if (how.check) {
      auto refused = co_await how.check(*pool);
      if (refused) {
        record(h, std::move(*refused));
        // A pool the check refused is closed within refused_close_bound, then the next host is
        // tried.
        co_await pool->close(how.refused_close_bound);
        continue;
      }
    }
    co_return pool;
  }

  co_return fail(no_host_answered(hosts.size(), failures, std::move(last_error)));
}

AppError no_host_answered(std::size_t attempted, const std::vector<std::string>& failures,
                          std::optional<AppError> last_error) {
  // A single host's error is returned unchanged. With more hosts, every per-host message is joined
  // with "; " in attempt order.
  if (attempted == 1) {
    if (last_error) return std::move(*last_error);
    return AppError::connection("connect failed but no error captured");
  }
  std::string joined;
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i) joined += "; ";
    joined += failures[i];
  }
  return AppError::connection(
      fmt::format("Could not connect to any host in cluster ({} attempted): {}", attempted, joined));
}

}  // namespace lumvex::driver_support
