/*
 * Tests open_first_pool, which tries resolved hosts in order and returns the first pool whose host
 * connects and passes an optional check. It also tests the deadline and shuffle helpers. Cluster
 * builds the PoolOpening: its connector refuses the host named down and gives each other host a
 * fake connector with its own log. Cluster also counts pool-connection notices and fails the first
 * check it runs. The tests read the logs to count each host's opened and closed connections, and
 * check the messages built for one failed host or several.
 */
#include "lumvex/core/async/test_context.hpp"
#include "lumvex/core/driver_support/connect.hpp"

#include <gtest/gtest.h>

#include <map>

#include <boost/asio/io_context.hpp>

#include "async/async_test_util.hpp"
#include "fake_pool.hpp"

using namespace lumvex;
using namespace lumvex::driver_support;
using lumvex::driver_support::testing::ConnectionLog;
using lumvex::driver_support::testing::fake_connector;

namespace {

// Hosts by name: "down" refuses to connect, "standby" connects but fails the check.
struct Cluster {
  // Per-host connection logs, created the first time a host's connector is built.
  std::map<std::string, std::shared_ptr<ConnectionLog>> logs;
  // Number of times on_pool_connection ran.
  int noted = 0;
  // Ids of the connections the check leased, one entry per check run.
  std::vector<std::string> checked;

  PoolOpening opening(bool with_check) {
    PoolOpening how;
    how.timeout_secs = 5;
    how.log_target = "test::pool";
    // Built once per host tried; the host name alone decides between a refusing connector and a
    // logging fake.
    how.connector = [this](const ResolvedHost& h) -> async::Connector {
      if (h.host == "down") {
        return [](std::chrono::steady_clock::time_point) -> Task<async::ConnectResult> {
          co_return std::unexpected(async::PoolError{async::PoolError::Kind::Connect, "refused", {}});
        };
      }
      // operator[] inserts an empty pointer for a new host, so each host gets one log shared by
      // every connector made for it.
      auto& log = logs[h.host];
      if (!log) log = std::make_shared<ConnectionLog>();
      return fake_connector(log);
    };
    how.on_pool_connection = [this](async::PoolConnection&) { ++noted; };
    // Turns a pool error into the AppError for that host, for example "down said refused".
    how.classify = [](const async::PoolError& e, const ResolvedHost& h) {
      return AppError::connection(h.host + " said " + e.message);
    };
    if (with_check) {
      how.check = [this](async::ConnectionPool& pool) -> Task<std::optional<AppError>> {
        auto lease = co_await pool.acquire();
        // Records the leased connection's id, which shows the check ran on a connection of the
        // pool under test.
        checked.push_back(std::to_string(lumvex::driver_support::testing::id_of(**lease)));
        // The first pool checked is the standby's.
        if (checked.size() == 1) co_return AppError::connection("not the primary");
        co_return std::nullopt;
      };
    }
    return how;
  }
};

std::string message_of(const Result<std::shared_ptr<async::ConnectionPool>>& r) {
  // Reduces a result to "pool" on success, otherwise to the error message.
  return r ? "pool" : r.error().message();
}

TEST(OpenFirstPool, takes_the_first_host_that_answers_and_passes_its_check) {
  lumvex::TestContext io;
  Cluster cluster;
  // down refuses and standby fails the first check, so primary is the host that should be picked.
  const std::vector<ResolvedHost> hosts{{"down", 1}, {"standby", 2}, {"primary", 3}};
  lumvex::testing::run_task(io, [&]() -> Task<void> {
    auto how = cluster.opening(true);
    auto pool = co_await open_first_pool(hosts, how);
    if (!pool) {
      ADD_FAILURE() << pool.error().message();
      co_return;
    }
    EXPECT_FALSE((*pool)->is_closed());
    co_await (*pool)->close(std::chrono::milliseconds(0));
  });
  // Each reachable host: one probe closed at once, then the pool's own connection.
  EXPECT_EQ(cluster.logs.at("standby")->opened, 2);
  // Two opens per reachable host: one probe that is closed at once, and one connection of the
  // pool.
  EXPECT_EQ(cluster.logs.at("primary")->opened, 2);
  // The refused host's pool is closed; the probe never counts as the pool's.
  EXPECT_EQ(cluster.logs.at("standby")->closed.size(), 2u);
  // on_pool_connection ran once per pool opened, for standby and primary, and not for the probes.
  EXPECT_EQ(cluster.noted, 2);
  EXPECT_EQ(cluster.checked.size(), 2u);
}

TEST(OpenFirstPool, one_host_gives_its_own_error_and_several_give_all_of_theirs) {
  lumvex::TestContext io;
  lumvex::testing::run_task(io, [&]() -> Task<void> {
    Cluster one;
    auto how = one.opening(false);
    const std::vector<ResolvedHost> single{{"down", 1}};
    // With a single host, that host's classified error is returned with only the connection prefix
    // added.
    EXPECT_EQ(message_of(co_await open_first_pool(single, how)), "Connection failed: down said refused");

    Cluster two;
    auto checked = two.opening(true);
    const std::vector<ResolvedHost> both{{"down", 1}, {"standby", 2}};
    auto r = co_await open_first_pool(both, checked);
    EXPECT_FALSE(r);
    const std::string m = message_of(r);
    // With several hosts, the message counts the attempts and includes each host's error, check
    // failures included.
    EXPECT_NE(m.find("Could not connect to any host in cluster (2 attempted): "), std::string::npos) << m;
    EXPECT_NE(m.find("down said refused"), std::string::npos) << m;
    EXPECT_NE(m.find("not the primary"), std::string::npos) << m;
  });
}

TEST(OpenFirstPool, deadlines_never_wrap_and_shuffling_keeps_every_host) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_GE(deadline_after(30), now + std::chrono::seconds(30));
  // Even the largest seconds value gives a time after now instead of wrapping to an earlier one.
  EXPECT_GT(deadline_after(UINT32_MAX), now);
  std::vector<ResolvedHost> hosts{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}};
  auto shuffled = hosts;
  shuffle_hosts(shuffled);
  // Sorting by port restores the original list, so shuffling only reorders the hosts and drops or
  // duplicates none.
  std::sort(shuffled.begin(), shuffled.end(), [](const auto& x, const auto& y) { return x.port < y.port; });
  EXPECT_EQ(shuffled, hosts);
}

}  // namespace
