// Host selection and connect errors, against the primary and standby of scripts/services.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "lumvex/core/async/test_context.hpp"
#include "pg_test_env.hpp"

namespace asio = boost::asio;

namespace lumvex::postgres {
namespace {

using testing::cell_text;
using testing::PgEnv;
using testing::run;

// A label longer than 63 bytes cannot be put into a DNS query, so the lookup fails on
// this machine without sending anything.
const std::string kUnresolvable = std::string(64, 'x') + ".invalid";

// Binds a loopback acceptor to port 0 so the system picks a free port, and returns that port after
// the acceptor is destroyed at the end of the call. Nothing listens there any more, so the tests
// below expect a connect to it to be refused.
std::uint16_t closed_port() {
  lumvex::TestContext io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();  // closed again when `a` goes
}

// Starts from the environment's own request, so user, password and database stay as configured. It
// then replaces the host list and the whole of the advanced options. Only target_session_attrs and
// connect_timeout_secs are set, and the timeout is in seconds, 5 unless the caller passes one.
ConnectRequest with_hosts(const PgEnv& env, std::vector<HostEntry> hosts, TargetSessionAttrs attrs,
                          std::uint32_t timeout = 5) {
  auto r = env.request();
  r.hosts = std::move(hosts);
  PostgresAdvancedOptions o;
  o.target_session_attrs = attrs;
  o.connect_timeout_secs = timeout;
  r.advanced_options = AdvancedOptions{o};
  return r;
}

class PgFactoryTest : public ::testing::Test {
 protected:
  // Every test here needs both servers, so the fixture skips when the environment is missing or
  // names no standby port.
  void SetUp() override {
    auto e = PgEnv::from_environment();
    if (!e || !e->standby_port) GTEST_SKIP() << "LUMVEX_TEST_PG_* not set: run `scripts/services start` and source its env file";
    env = *e;
  }
  // Whether the driver's server is the standby.
  Task<std::string> in_recovery(DatabaseDriver& d) {
    // Yields the cell text of pg_is_in_recovery(): "true" on the standby, "false" on the primary.
    // A failed query, or a result with no row, yields "error". A bad connection then shows up as a
    // mismatch in EXPECT_EQ instead of an out-of-range index.
    auto r = co_await d.execute("SELECT pg_is_in_recovery()");
    if (!r || !r->rows() || r->rows()->rows.empty()) co_return "error";
    co_return cell_text(r->rows()->rows[0][0]);
  }
  lumvex::TestContext io;
  PgEnv env;
};

TEST_F(PgFactoryTest, session_attributes_pick_the_matching_host_in_either_order) {
  run(io, [&]() -> Task<void> {
    HostEntry primary{env.host, env.port};
    HostEntry standby{env.host, env.standby_port};
    struct Case {
      std::vector<HostEntry> hosts;
      TargetSessionAttrs attrs;
      const char* in_recovery;
    };
    // Each rule is tried with the wrong host first where that matters. For {standby, primary} with
    // ReadWrite, the standby is rejected and the primary answers "false". For {primary, standby}
    // with Standby or ReadOnly, the primary is passed over and the standby answers "true".
    const Case cases[] = {
        {{standby, primary}, TargetSessionAttrs::ReadWrite, "false"},
        {{primary, standby}, TargetSessionAttrs::ReadWrite, "false"},
        {{primary, standby}, TargetSessionAttrs::Standby, "true"},
        {{standby, primary}, TargetSessionAttrs::Primary, "false"},
        {{primary, standby}, TargetSessionAttrs::ReadOnly, "true"},
        {{standby, primary}, TargetSessionAttrs::PreferStandby, "true"},
    };
    for (const auto& c : cases) {
      auto d = co_await PostgresDriverFactory().create_driver(with_hosts(env, c.hosts, c.attrs));
      // A failed connect is recorded and the loop moves on, so one bad case does not hide the
      // results of the rest.
      if (!d) {
        ADD_FAILURE() << d.error().message();
        continue;
      }
      EXPECT_EQ(co_await in_recovery(**d), c.in_recovery) << target_session_attrs_text(c.attrs);
      co_await (*d)->close();
    }
  });
}

TEST_F(PgFactoryTest, rejected_host_keeps_no_connection_open) {
  run(io, [&]() -> Task<void> {
    HostEntry primary{env.host, env.port};
    HostEntry standby{env.host, env.standby_port};
    // Listing the standby first forces the driver to open a connection to it and reject it for
    // read-write before it reaches the primary.
    auto rw_request = with_hosts(env, {standby, primary}, TargetSessionAttrs::ReadWrite);
    auto d = co_await PostgresDriverFactory().create_driver(rw_request);
    if (!d) {
      ADD_FAILURE() << d.error().message();
      co_return;
    }
    // The watcher sits on the standby itself. It counts the other sessions there whose
    // application_name is 'lumvexdb', leaving out its own backend through pg_backend_pid().
    auto watch_request = with_hosts(env, {standby}, TargetSessionAttrs::Any);
    auto watcher = co_await PostgresDriverFactory().create_driver(watch_request);
    if (!watcher) co_return;
    std::string left = "?";
    // A closed session can linger briefly in pg_stat_activity, so the count is polled up to 50
    // times at 20 ms, about one second. The loop stops as soon as it reads "0"; a failed query
    // reads as "error" and keeps it going.
    for (int i = 0; i < 50 && left != "0"; ++i) {
      auto r = co_await (*watcher)->execute(
          "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'lumvexdb' AND pid <> pg_backend_pid()");
      left = r && r->rows() ? cell_text(r->rows()->rows.at(0).at(0)) : "error";
      asio::steady_timer t(io, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(left, "0");
    co_await (*d)->close();
    co_await (*watcher)->close();
  });
}

TEST_F(PgFactoryTest, failing_hosts_give_their_own_or_the_cluster_error) {
  run(io, [&]() -> Task<void> {
    auto port = closed_port();
    auto refused_request = with_hosts(env, {{"127.0.0.1", port}}, TargetSessionAttrs::Any);
    auto one = co_await PostgresDriverFactory().create_driver(refused_request);
    // With a single host, the failure comes back as that host's own HostUnreachable error, not
    // wrapped in a cluster summary.
    AppError refused = errors::HostUnreachable{"127.0.0.1", port};
    EXPECT_EQ(one.error(), refused);

    // The second entry gives no port, and the expected message shows it was tried with env.port.
    // Its name cannot be resolved, so the cluster error lists both attempts in order, each as
    // "host:port: message", joined by "; ".
    std::vector<HostEntry> both{{"127.0.0.1", port}, {kUnresolvable, std::nullopt}};
    auto two_req = with_hosts(env, both, TargetSessionAttrs::Any);
    auto two = co_await PostgresDriverFactory().create_driver(two_req);
    EXPECT_EQ(two.error(), AppError::connection(fmt::format(
                               "Could not connect to any host in cluster (2 attempted): 127.0.0.1:{}: {}; "
                               "{}:{}: {}",
                               port, AppError(errors::HostUnreachable{"127.0.0.1", port}).message(), kUnresolvable,
                               env.port, AppError(errors::HostNotFound{kUnresolvable}).message())));

    HostEntry standby{env.host, env.standby_port};
    // The same standby listed twice is attempted twice. Both attempts are rejected because the
    // server reports transaction_read_only=on, giving "(2 attempted)" with the same entry
    // repeated.
    auto ro_request = with_hosts(env, {standby, standby}, TargetSessionAttrs::ReadWrite);
    auto ro = co_await PostgresDriverFactory().create_driver(ro_request);
    std::string entry = fmt::format("{}:{}: {}", env.host, env.standby_port,
                                    AppError::connection("host does not satisfy target_session_attrs=read-write "
                                                         "(transaction_read_only=on)")
                                        .message());
    EXPECT_EQ(ro.error(), AppError::connection("Could not connect to any host in cluster (2 attempted): " + entry + "; " + entry));

    // The test server has no TLS: prefer falls back to a plain connection, require refuses.
    auto prefer = env.request();
    prefer.ssl_mode = SslMode::Prefer;
    auto plain = co_await PostgresDriverFactory().create_driver(prefer);
    EXPECT_TRUE(plain.has_value());
    if (plain) co_await (*plain)->close();
    auto require = env.request();
    require.ssl_mode = SslMode::Require;
    auto tls = co_await PostgresDriverFactory().create_driver(require);
    EXPECT_EQ(tls.error().kind(), AppErrorKind::TlsError);

    // A wrong password and an unknown database each come back as their own typed error; the
    // database error carries the database name.
    auto bad_password = env.request();
    bad_password.password = SecretString("wrong");
    auto denied = co_await PostgresDriverFactory().create_driver(bad_password);
    EXPECT_EQ(denied.error(), AppError(errors::InvalidCredentials{}));
    auto no_db = env.request();
    no_db.database = "no_such_db";
    auto missing = co_await PostgresDriverFactory().create_driver(no_db);
    EXPECT_EQ(missing.error(), AppError(errors::DatabaseNotFound{"no_such_db"}));
  });
}

TEST_F(PgFactoryTest, silent_server_times_out_without_blocking_the_io_thread) {
  // The kernel completes the TCP handshake for this listening socket although nothing ever calls
  // accept. The driver therefore connects and then waits for a startup reply that never comes.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});  // accepts, never answers
  auto port = silent.local_endpoint().port();
  int ticks = 0;
  bool done = false;
  std::chrono::steady_clock::duration took{};
  run(io, [&]() -> Task<void> {
    // A ticker on the same io context counts 10 ms timer wakes until done is set. If create_driver
    // blocked the thread, the ticker could not run while it waited.
    asio::co_spawn(io, [&]() -> Task<void> {
      asio::steady_timer t(io);
      while (!done) {
        t.expires_after(std::chrono::milliseconds(10));
        co_await t.async_wait(asio::use_awaitable);
        ++ticks;
      }
    }, asio::detached);
    auto started = std::chrono::steady_clock::now();
    // A one-second connect timeout; the bounds checked after run allow 50 ms below it and 500 ms
    // above.
    auto silent_request = with_hosts(env, {{"127.0.0.1", port}}, TargetSessionAttrs::Any, 1);
    auto r = co_await PostgresDriverFactory().create_driver(silent_request);
    took = std::chrono::steady_clock::now() - started;
    done = true;
    AppError expected = errors::ConnectTimeout{"127.0.0.1", port, 1};
    EXPECT_EQ(r.error(), expected);
  });
  EXPECT_GE(took, std::chrono::milliseconds(950));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  // The loop kept running while the connect waited: a blocked thread would tick once or not
  // at all, while a loaded machine still manages a fraction of the ~95 possible.
  EXPECT_GE(ticks, 20);
}

}  // namespace
}  // namespace lumvex::postgres

namespace lumvex::postgres {
namespace {

// Up to 16 connects with random host order, stopping once both answers have been seen. If each
// connect picked either host with even odds, missing one of them in all 16 would happen about once
// in 32,768 runs.
TEST_F(PgFactoryTest, random_host_order_reaches_every_host) {
  run(io, [&]() -> Task<void> {
    std::vector<HostEntry> hosts{{env.host, env.port}, {env.host, env.standby_port}};
    auto req = with_hosts(env, hosts, TargetSessionAttrs::Any);
    // std::get throws if the variant holds other options; with_hosts has just stored
    // PostgresAdvancedOptions there.
    std::get<PostgresAdvancedOptions>(req.advanced_options->v).load_balance_hosts = LoadBalanceHosts::Random;
    std::set<std::string> seen;
    for (int i = 0; i < 16 && seen.size() < 2; ++i) {
      auto d = co_await PostgresDriverFactory().create_driver(req);
      if (!d) continue;
      seen.insert(co_await in_recovery(**d));
      co_await (*d)->close();
    }
    EXPECT_EQ(seen, (std::set<std::string>{"false", "true"}));
  });
}

}  // namespace
}  // namespace lumvex::postgres
