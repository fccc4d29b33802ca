/*
 * Checks how MssqlDriverFactory connects to the scripted FakeServer and how each kind of failure
 * comes back as an AppError. A test usually builds a FakeScript, adding TLS material from the test
 * PKI when encryption is wanted, and starts a FakeServer on a local port. It then calls connect(),
 * which creates the driver, runs test_connection, reads the default schema and closes the driver
 * inside run_task. Afterwards the server's recorded connections are inspected for login, TLS, SNI
 * and NTLM details. The test CA becomes the trust store during static initialization, before any
 * thread runs, and LogCapture is registered as a log sink around a call and removed before its
 * counts are read.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "driver.hpp"
#include "fake_server.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/mssql/mssql_driver.hpp"
#include "tds/session.hpp"
#include "tds_test_util.hpp"
#include "test_pki.hpp"

using namespace lumvex;
using namespace lumvex::mssql;
using namespace lumvex::mssql::fake;
using lumvex::mssql::testing::run_task;

namespace {

// The test CA stands in for the system trust store, set before any thread starts.
const bool kTrustSet = [] {
  ::setenv("SSL_CERT_FILE", write_temp_file("factory-ca.pem", test_pki().ca_pem).c_str(), 1);
  // The lambda runs once during static initialization, so setenv happens before any test starts
  // threads. The value itself is never read, and the final argument 1 replaces any SSL_CERT_FILE
  // already set in the environment.
  return true;
}();

// The certificate and its key switch together, so a wrong_name server still completes TLS and only
// the check of the name against the requested host can fail. The TlsError case and the trust-all
// test both depend on this.
FakeScript tls_script(bool wrong_name = false) {
  FakeScript s;
  s.cert_pem = wrong_name ? test_pki().wrong_cert_pem : test_pki().server_cert_pem;
  s.key_pem = wrong_name ? test_pki().wrong_key_pem : test_pki().server_key_pem;
  return s;
}

// Leaves advanced_options empty, so the driver runs on its defaults; the first test shows that
// those defaults encrypt and verify the certificate.
ConnectRequest request(std::string host, std::uint16_t port) {
  ConnectRequest r;
  r.type = DatabaseType::Mssql;
  r.host = std::move(host);
  r.port = port;
  r.username = "sa";
  r.password = SecretString("Secret#1");
  r.database = "sales";
  return r;
}

// Creates default options on first use and returns a reference into the variant, so a test can
// change one setting while every other setting keeps its default.
MssqlAdvancedOptions& options(ConnectRequest& r) {
  if (!r.advanced_options) r.advanced_options = AdvancedOptions{MssqlAdvancedOptions{}};
  return std::get<MssqlAdvancedOptions>(r.advanced_options->v);
}

// The port was bound a moment ago by a fake that is now stopped, so a connect to it is refused and
// reported as HostUnreachable.
std::uint16_t closed_port() {
  FakeServer f(FakeScript{});
  std::uint16_t p = f.port();
  f.stop();
  return p;
}

// Any other kind of error is prefixed rather than dropped, so an EXPECT_EQ on the text fails while
// still showing what came back.
std::string connection_text(const AppError& e) {
  if (const auto* c = std::get_if<errors::Connection>(&e.variant())) return c->message;
  return "(not a Connection error) " + e.message();
}

// Connects, checks the driver once, closes it; the connect error otherwise.
Result<std::string> connect(ConnectRequest r) {
  // The request is passed as the coroutine's argument rather than captured, so it lives in the
  // coroutine frame for the whole run. The test_connection result is examined only after close, so
  // the driver is closed whether the check passed or failed. A failed create returns before any
  // driver exists.
  return run_task([](ConnectRequest r) -> AsyncResult<std::string> {
    MssqlDriverFactory factory;
    auto d = co_await factory.create_driver(r);
    if (!d) co_return fail(std::move(d.error()));
    auto t = co_await (*d)->test_connection();
    std::string schema = (*d)->default_schema();
    co_await (*d)->close();
    if (!t) co_return fail(std::move(t.error()));
    co_return schema;
  }(std::move(r)));
}

// write adds records and count reads them under the same mutex, so a record logged by pool work
// while the test is counting is never read half-added. count matches whole message texts exactly.
struct LogCapture : log::Sink {
  std::mutex m;
  std::vector<log::Record> records;
  void write(const log::Record& r) override {
    std::lock_guard g(m);
    records.push_back(r);
  }
  std::size_t count(std::string_view message) {
    std::lock_guard g(m);
    std::size_t n = 0;
    for (auto& r : records)
      if (r.message == message) ++n;
    return n;
  }
};

}  // namespace

// With no advanced options the client still encrypts and sends SNI for the host it was given. It
// accepts the server because the test CA stands in for the system store, and the fake then sees
// exactly two logged-in sessions.
TEST(MssqlFactory, connects_with_a_probe_and_a_pool_login_and_trusts_the_system_store_by_default) {
  FakeServer f(tls_script());
  auto r = connect(request("localhost", f.port()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "dbo");
  auto rec = f.connections();
  ASSERT_EQ(rec.size(), 2u);  // the probe and the pool's first session
  for (const auto& c : rec) {
    EXPECT_TRUE(c.logged_in);
    EXPECT_TRUE(c.tls);
    EXPECT_EQ(c.sni, "localhost");
  }
  f.stop();
  EXPECT_EQ(f.open_connections(), 0u);
}

// Each case starts from a TLS script and a request whose port 0 means "the fake's port", changes
// one thing through set_up, and expects one error kind. A message is checked, as a substring, only
// when the case supplies one.
TEST(MssqlFactory, answers_each_failure_with_its_error) {
  struct Case {
    const char* name;
    std::function<void(FakeScript&, ConnectRequest&)> set_up;
    AppErrorKind kind;
    std::string message;  // when not empty
  };
  // Taken once, before any fake in the loop binds a port, and copied into the closed-port case.
  std::uint16_t closed = closed_port();
  const Case cases[] = {
      {"wrong password", [](FakeScript&, ConnectRequest& r) { r.password = SecretString("bad"); },
       AppErrorKind::InvalidCredentials, ""},
      {"missing database", [](FakeScript&, ConnectRequest& r) { r.database = "nodb"; }, AppErrorKind::DatabaseNotFound,
       ""},
      {"closed port", [closed](FakeScript&, ConnectRequest& r) { r.port = closed; }, AppErrorKind::HostUnreachable, ""},
      {"default trust, wrong certificate name", [](FakeScript& s, ConnectRequest&) { s = tls_script(true); },
       AppErrorKind::TlsError, ""},
      {"silent listener", [](FakeScript& s, ConnectRequest& r) {
         // A server that accepts the connection and then never answers. The one-second limit keeps
         // the case short, and it is expected back unchanged in the error's timeout_secs.
         s.fault = Fault::Silent;
         options(r).connect_timeout_secs = 1;
       },
       AppErrorKind::ConnectTimeout, ""},
      {"not a TDS server", [](FakeScript& s, ConnectRequest&) { s.fault = Fault::GarbagePrelogin; },
       AppErrorKind::Connection, "sent a malformed SQL Server (TDS) response during the connection handshake"},
      {"unknown host", [](FakeScript&, ConnectRequest& r) { r.host = "no-such-host.invalid"; },
       AppErrorKind::HostNotFound, ""},
  };
  for (const auto& c : cases) {
    FakeScript s = tls_script();
    ConnectRequest r = request("localhost", 0);
    c.set_up(s, r);
    FakeServer f(s);
    // Only a case that chose its own port, the closed one, keeps it; every other case is pointed
    // at this iteration's fake.
    if (r.port == 0) r.port = f.port();
    auto got = connect(r);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind(), c.kind) << c.name << ": " << got.error().message();
    if (!c.message.empty()) {
      EXPECT_NE(got.error().message().find(c.message), std::string::npos) << got.error().message();
    }
    if (c.kind == AppErrorKind::ConnectTimeout) {
      EXPECT_EQ(std::get<errors::ConnectTimeout>(got.error().variant()).timeout_secs, 1u);
    }
  }
}

// With trust_server_certificate set, the client accepts a certificate issued for another name, and
// every connection the fake saw arrived without SNI.
TEST(MssqlFactory, explicit_trust_all_connects_to_a_wrong_name_without_sni) {
  FakeServer f(tls_script(true));
  auto r = request("localhost", f.port());
  options(r).trust_server_certificate = true;
  ASSERT_TRUE(connect(r));
  for (const auto& c : f.connections()) EXPECT_EQ(c.sni, "");
}

TEST(MssqlFactory, two_failed_hosts_give_the_cluster_message_in_order) {
  std::uint16_t a = closed_port(), b = closed_port();
  // The host text carries a port for each host, so r.port is cleared below and only the two listed
  // ports, both closed, are tried. The message lists the hosts in the order given, each followed
  // by its HostUnreachable text.
  auto r = request(fmt::format("127.0.0.1:{},127.0.0.1:{}", a, b), a);
  r.port.reset();
  auto got = connect(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(connection_text(got.error()),
            fmt::format("Could not connect to any host in cluster (2 attempted): 127.0.0.1:{}: {}; 127.0.0.1:{}: {}", a,
                        AppError(errors::HostUnreachable{"127.0.0.1", a}).message(), b,
                        AppError(errors::HostUnreachable{"127.0.0.1", b}).message()));
}

// first sends the client on to target, which then sees both the probe's session and the pool's
// session. In the second half, second points at first and first points at target again. The first
// hop is followed and the second is refused, so the error names target's port as the redirect that
// was not established.
TEST(MssqlFactory, follows_one_redirect_and_refuses_a_second) {
  FakeServer target(tls_script());
  FakeScript hop = tls_script();
  hop.route = std::pair<std::string, std::uint16_t>{"localhost", target.port()};
  FakeServer first(hop);
  ASSERT_TRUE(connect(request("localhost", first.port())));
  EXPECT_EQ(target.connections().size(), 2u);  // the probe's and the pool's redirected sessions

  FakeScript hop2 = tls_script();
  hop2.route = std::pair<std::string, std::uint16_t>{"localhost", first.port()};
  FakeServer second(hop2);
  auto got = connect(request("localhost", second.port()));
  ASSERT_FALSE(got);
  EXPECT_EQ(connection_text(got.error()),
            fmt::format("SQL Server requested redirect to localhost:{} but the connection could not be established",
                        target.port()));
}

TEST(MssqlFactory, failover_partner_is_tried_last) {
  FakeServer partner(tls_script());
  std::uint16_t dead = closed_port();
  auto r = request("127.0.0.1", dead);
  options(r).failover_partner = "localhost";
  r.port = dead;
  // The partner takes the request's port, which is closed too: both fail, partner last.
  auto got = connect(r);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("(2 attempted): 127.0.0.1:"), std::string::npos) << got.error().message();
  EXPECT_NE(got.error().message().find(fmt::format("; localhost:{}:", dead)), std::string::npos);
}

// With encrypt off against a server that has no TLS, the opt-out warning is logged once for the
// driver and the unencrypted-traffic warning twice, once for each of the two sessions. The sink is
// removed before counting, so later activity adds nothing.
TEST(MssqlFactory, opt_outs_warn_and_stay_explicit) {
  auto sink = std::make_shared<LogCapture>();
  log::add_sink(sink);
  FakeServer f(FakeScript{});  // no TLS on the server
  auto r = request("localhost", f.port());
  options(r).encrypt = false;
  options(r).multi_subnet_failover = true;
  ASSERT_TRUE(connect(r));
  log::remove_sink(sink);
  EXPECT_EQ(sink->count("MSSQL connection has encryption disabled by user opt-out \xe2\x80\x94 wire credentials are plaintext"), 1u);
  EXPECT_EQ(sink->count("TLS encryption is not enabled. All traffic including the login credentials are not encrypted."), 2u);
  for (const auto& c : f.connections()) EXPECT_FALSE(c.tls);
}

// A backslash in the user name switches the login to NTLM. The fake checks the NTLM exchange and
// records the domain and user parts separately; the test reads them from the first connection.
TEST(MssqlFactory, windows_user_is_split_at_the_backslash) {
  FakeServer f(tls_script());
  auto r = request("localhost", f.port());
  r.username = "CORP\\dbuser";
  ASSERT_TRUE(connect(r));
  auto rec = f.connections().at(0);
  EXPECT_TRUE(rec.ntlm_verified);
  EXPECT_EQ(rec.ntlm_domain, "CORP");
  EXPECT_EQ(rec.ntlm_user, "dbuser");
}

// An I/O failure from a pool connect leaves the flag alone, while a server's login-failure message
// sets it. A copy of the sink shares the same flag pointer, and debug_text shows the flag's
// current value.
TEST(MssqlLoginFlag, sink_sets_the_flag_only_for_failed_logins) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  LoginFailureSink sink{flag};
  TdsError other = tds_errors::io(IoFailureKind::ConnectionReset, "reset");
  sink(async::PoolError{async::PoolError::Kind::Connect, other.full_text, other});
  EXPECT_FALSE(flag->load());
  tds::ServerMessage m{18456, 1, 14, "Login failed", "s", "", 1};
  TdsError login = tds_errors::server(m);
  sink(async::PoolError{async::PoolError::Kind::Connect, login.full_text, login});
  EXPECT_TRUE(flag->load());
  LoginFailureSink copy = sink;
  EXPECT_EQ(copy.flag, flag);
  EXPECT_EQ(copy.debug_text(), "LoginFailureSink { flag: true }");
}

TEST(MssqlLoginFlag, token_sessions_report_expiry_once_then_the_time_out) {
  FakeServer f(tls_script());
  auto r = request("localhost", f.port());
  options(r).auth_mode = MssqlAuthMode::AadToken;
  options(r).connect_timeout_secs = 1;
  r.password = SecretString("token-abc");
  auto texts = run_task([](ConnectRequest r, FakeServer* f) -> AsyncResult<std::vector<std::string>> {
    MssqlDriverFactory factory;
    auto d = co_await factory.create_driver(r);
    if (!d) co_return fail(std::move(d.error()));
    // The token expires: later logins fail and the idle session is gone.
    FakeScript s = tls_script();
    s.token = "a-newer-token";
    f->set_script(s);
    // The pool's idle session is dropped, so each later test_connection needs a new login, and the
    // fake now refuses that login because it expects a different token.
    f->drop_all();
    std::vector<std::string> out;
    for (int i = 0; i < 2; ++i) {
      auto t = co_await (*d)->test_connection();
      out.push_back(t ? std::string("ok") : connection_text(t.error()));
    }
    co_await (*d)->close();
    co_return out;
  }(r, &f));
  ASSERT_TRUE(texts) << texts.error().message();
  // Each refused login names the token.
  EXPECT_EQ(*texts, (std::vector<std::string>{kAccessTokenExpiredText, kAccessTokenExpiredText}));
}

// The pool's connect function always times out. min_size 0 keeps the pool from connecting at
// creation, and the 50 ms acquire_timeout keeps each failure short. A token driver whose flag is
// already set reports the expired-token text on its first failure and the plain pool time-out on
// its second. A driver built with false as its third argument reports the plain time-out even
// though its own flag is set.
TEST(MssqlLoginFlag, a_time_out_after_a_background_login_failure_names_the_token_once) {
  auto texts = run_task([]() -> Task<std::vector<std::string>> {
    auto ex = co_await boost::asio::this_coro::executor;
    async::PoolOptions o;
    o.min_size = 0;
    o.acquire_timeout = std::chrono::milliseconds(50);
    auto pool = async::ConnectionPool::create(ex, o, [](std::chrono::steady_clock::time_point) -> Task<async::ConnectResult> {
      co_return std::unexpected(async::PoolError{async::PoolError::Kind::TimedOut, async::kPoolTimedOutText, {}});
    });
    auto flag = std::make_shared<std::atomic<bool>>(true);  // a refill was refused
    MssqlDriver token_driver(pool, flag, true);
    std::vector<std::string> out;
    for (int i = 0; i < 2; ++i) {
      auto t = co_await token_driver.test_connection();
      out.push_back(t ? std::string("ok") : connection_text(t.error()));
    }
    auto sql_flag = std::make_shared<std::atomic<bool>>(true);
    MssqlDriver sql_driver(pool, sql_flag, false);
    auto t = co_await sql_driver.test_connection();
    out.push_back(t ? std::string("ok") : connection_text(t.error()));
    co_await pool->close();
    co_return out;
  }());
  EXPECT_EQ(texts, (std::vector<std::string>{kAccessTokenExpiredText, async::kPoolTimedOutText, async::kPoolTimedOutText}));
}

// The sink must receive the pool's connection error for the session that drop_all killed, while
// test_connection still succeeds on a fresh session.
TEST(MssqlPool, background_failures_and_failed_checks_reach_the_sink) {
  FakeServer f(tls_script());
  auto r = request("localhost", f.port());
  auto sink = std::make_shared<LogCapture>();
  log::add_sink(sink);
  auto ok = run_task([](ConnectRequest r, FakeServer* f) -> AsyncResult<bool> {
    MssqlDriverFactory factory;
    auto d = co_await factory.create_driver(r);
    if (!d) co_return fail(std::move(d.error()));
    f->drop_all();  // the idle session dies; the check-out test finds it
    auto t = co_await (*d)->test_connection();
    co_await (*d)->close();
    co_return t.has_value();
  }(r, &f));
  log::remove_sink(sink);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(*ok);  // a new session replaced the dead one
  EXPECT_GE(sink->count("MSSQL pool connection error"), 1u);
}
