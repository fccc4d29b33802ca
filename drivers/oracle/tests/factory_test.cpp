/*
 * Tests the Oracle driver factory: how a requested driver mode and the presence of the client
 * library resolve to thin or thick, how timeouts and thick connect strings are derived, and how
 * create_driver behaves end to end against scripted back-ends. Helpers build one fixed request
 * (host db1, user scott, service ORCLPDB1) and drive the factory's coroutine to completion on an
 * io_context. Capture collects log records, and Scripted injects thin and thick callbacks that
 * record what they were asked and count open thick connections. The timeout tests run a 10 ms
 * Ticker on the same io_context to show the loop keeps running while a connect waits.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "lumvex/core/log.hpp"
#include "lumvex/oracle/factory.hpp"

using namespace lumvex;
using namespace lumvex::oracle;
namespace asio = boost::asio;

namespace {

// The text a Connection error carries, without its display prefix.
inline std::string conn_text(const lumvex::AppError& e) {
  // get_if yields null for any other error kind; the fallback text carries the full message so a
  // failed comparison still shows what came back.
  const auto* c = e.get_if<lumvex::errors::Connection>();
  return c ? c->message : "(not a Connection error: " + e.message() + ")";
}

// advanced_options stays unset when no options are passed, which is how the tests reach the
// "nothing requested" path of requested_oracle_mode.
ConnectRequest oracle_request(std::optional<OracleAdvancedOptions> o = std::nullopt, SslMode ssl = SslMode::Disable) {
  ConnectRequest r;
  r.type = DatabaseType::Oracle;
  r.host = "db1";
  r.username = "scott";
  r.password = SecretString("tiger");
  r.database = "ORCLPDB1";
  r.ssl_mode = ssl;
  if (o) r.advanced_options = AdvancedOptions{*o};
  return r;
}

// Both fields stay optional so a case can leave mode or timeout unset and exercise the factory's
// defaults (30 s timeout, automatic mode).
OracleAdvancedOptions opts_with(std::optional<OracleDriverMode> mode, std::optional<std::uint32_t> timeout = {}) {
  OracleAdvancedOptions o;
  o.driver_mode = mode;
  o.connect_timeout_secs = timeout;
  return o;
}

// Runs the factory coroutine until the io_context has no work left and returns its result; the
// coroutine must complete, since out is dereferenced unchecked. Exceptions are rethrown so they
// fail the test rather than vanish.
Result<DriverPtr> run(asio::io_context& ioc, const OracleDriverFactory& f, const ConnectRequest& r) {
  std::optional<Result<DriverPtr>> out;
  asio::co_spawn(ioc, f.create_driver(r), [&](std::exception_ptr e, Result<DriverPtr> res) {
    if (e) std::rethrow_exception(e);
    out = std::move(res);
  });
  ioc.run();
  // restart lets one io_context serve several run calls in the same test, as
  // ResolvedEventAndThinPlan does three times.
  ioc.restart();
  return std::move(*out);
}

// Enables debug records and attaches a fresh sink for the test's lifetime; the destructor detaches
// it so records stop flowing into a sink that is about to be destroyed.
struct Capture {
  Capture() : sink(std::make_shared<log::CaptureSink>()) {
    log::set_filter("debug");
    log::add_sink(sink);
  }
  ~Capture() { log::remove_sink(sink); }
  std::shared_ptr<log::CaptureSink> sink;
};

// Records what each back-end was asked for.
struct Scripted {
  // One entry per call to the thin back-end, in call order.
  std::vector<ThinPlan> thin_plans;
  // Every connect string the thick back-end received, in order; its size is the number of connect
  // attempts.
  std::vector<std::string> thick_strings;
  // The n-th thick connect answers with the n-th entry; once the list runs out, every further
  // connect succeeds.
  std::vector<ThickConnectResult> thick_answers;
  SchemaAnswer schema;
  std::optional<std::string> made_schema;
  // Held through a shared_ptr so connection deleters, which may run on another thread or after
  // this object is gone, can still decrement it; zero means every thick connection was closed.
  std::shared_ptr<std::atomic<int>> open = std::make_shared<std::atomic<int>>(0);

  // Each handle owns a heap int whose deleter decrements the shared counter, so open rises by one
  // per connection and falls when the handle is dropped.
  ThickConnection connection() {
    ++*open;
    auto counter = open;
    return ThickConnection(new int(1), [counter](void* p) {
      delete static_cast<int*>(p);
      --*counter;
    });
  }

  OracleFactoryOptions options(bool present) {
    OracleFactoryOptions o;
    o.client_present = [present] { return present; };
    // Returns a null DriverPtr as a successful value; the tests only check that the call succeeded
    // and what plan it was given.
    o.thin = [this](ThinPlan p) -> AsyncResult<DriverPtr> {
      thin_plans.push_back(p);
      co_return DriverPtr{};
    };
    ThickBackend t;
    // Example: with answers {error 29024, error 12541}, the first call sees size 1 <= 2 and
    // returns the first error, the second returns 12541, and a third would fall through to a new
    // connection.
    t.connect = [this](std::string_view, const SecretString&, std::string_view cs) -> ThickConnectResult {
      thick_strings.emplace_back(cs);
      if (thick_strings.size() <= thick_answers.size()) {
        auto a = thick_answers[thick_strings.size() - 1];
        // A scripted success is replaced by a freshly counted connection so open tracks it like
        // any other.
        if (a) return connection();
        return a;
      }
      return connection();
    };
    t.current_schema = [this](const ThickConnection&) { return schema; };
    // Takes the connection by value and drops it on return, so a successful connect still ends
    // with open back at 0.
    t.make_driver = [this](std::string s, ThickConnection) {
      made_schema = std::move(s);
      return DriverPtr{};
    };
    o.thick = std::move(t);
    return o;
  }
};

// Builds an OCI-kind client error; without text the message is "ORA-" plus the code, and full_text
// adds the "OCI Error: " prefix.
OracleClientError ora(std::int32_t code, std::string text = "") {
  OracleClientError e;
  e.kind = OracleClientError::Kind::Oci;
  e.ora_code = code;
  e.message = text.empty() ? "ORA-" + std::to_string(code) : text;
  e.full_text = "OCI Error: " + e.message;
  return e;
}

// Table of requested mode against client presence: no request and Auto both pick Thick when the
// client is present and Thin when not, Thin is always Thin, and Thick without a client is the only
// error.
TEST(OracleFactory, ModeTable) {
  using M = OracleDriverMode;
  struct Case {
    std::optional<M> requested;
    bool present;
    std::optional<M> want;  // absent: the thick-without-client error
  } cases[] = {{std::nullopt, true, M::Thick}, {std::nullopt, false, M::Thin}, {M::Auto, true, M::Thick},
               {M::Auto, false, M::Thin},      {M::Thin, true, M::Thin},        {M::Thin, false, M::Thin},
               {M::Thick, true, M::Thick},     {M::Thick, false, std::nullopt}};
  for (const auto& c : cases) {
    auto got = resolve_driver_mode(c.requested, c.present);
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      // Checking the length as well as the text pins the exact message constant.
      EXPECT_EQ(conn_text(got.error()).size(), 174u);
      EXPECT_EQ(conn_text(got.error()), kThickWithoutClientMessage);
    }
  }
  OracleAdvancedOptions proxy = opts_with(M::Thick);
  proxy.use_proxy_auth = true;
  // Proxy authentication overrides an explicit Thick request and reports Thin.
  EXPECT_EQ(requested_oracle_mode(oracle_request(proxy)), M::Thin);
  EXPECT_EQ(requested_oracle_mode(oracle_request()), std::nullopt);
  ConnectRequest pg = oracle_request();
  // Advanced options of another database kind count as no Oracle request at all.
  pg.advanced_options = AdvancedOptions{PostgresAdvancedOptions{}};
  EXPECT_EQ(requested_oracle_mode(pg), std::nullopt);
}

TEST(OracleFactory, TimeoutsAndTransportTimeout) {
  // An unset timeout defaults to 30 s; a given one is used as is.
  EXPECT_EQ(oracle_connect_timeout_secs(oracle_request()), 30u);
  EXPECT_EQ(oracle_connect_timeout_secs(oracle_request(opts_with(std::nullopt, 7))), 7u);
  // The pairs fit half the timeout rounded down, never below 1: 30 and 31 give 15, 0 and 1 give 1.
  std::pair<std::uint32_t, std::uint32_t> cases[] = {{30, 15}, {0, 1}, {1, 1}, {31, 15}};
  for (auto [t, want] : cases) {
    EXPECT_EQ(transport_connect_timeout_secs(t), want) << t;
    // With Prefer the primary string is TLS with the transport timeout appended, and a plain TCP
    // string is kept as fallback.
    auto s = build_thick_connect_strings(oracle_request(opts_with(std::nullopt, t), SslMode::Prefer), t);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->primary, "tcps://db1:1521/ORCLPDB1?ssl_server_dn_match=yes&transport_connect_timeout=" +
                              std::to_string(want));
    EXPECT_EQ(s->fallback, "//db1:1521/ORCLPDB1");
  }
  // Require gives a TLS string with no transport timeout parameter and no fallback.
  auto req = build_thick_connect_strings(oracle_request({}, SslMode::Require), 30).value();
  EXPECT_EQ(req.primary, "tcps://db1:1521/ORCLPDB1?ssl_server_dn_match=yes");
  EXPECT_FALSE(req.fallback);
  OracleAdvancedOptions ov;
  // An override is trimmed of surrounding spaces and used alone, with no fallback even under
  // Prefer.
  ov.connection_string_override = " //x:1/y ";
  auto o = build_thick_connect_strings(oracle_request(ov, SslMode::Prefer), 30).value();
  EXPECT_EQ(o.primary, "//x:1/y");
  EXPECT_FALSE(o.fallback);
}

// A Thick request without a client must fail before any log record is written and before either
// back-end is called.
TEST(OracleFactory, ThickWithoutClientFailsBeforeAnyEventOrBackend) {
  Capture cap;
  Scripted s;
  OracleDriverFactory f(s.options(false));
  asio::io_context ioc;
  auto r = run(ioc, f, oracle_request(opts_with(OracleDriverMode::Thick)));
  ASSERT_FALSE(r);
  EXPECT_EQ(conn_text(r.error()), kThickWithoutClientMessage);
  EXPECT_TRUE(cap.sink->records().empty());
  EXPECT_TRUE(s.thin_plans.empty());
  EXPECT_TRUE(s.thick_strings.empty());
}

TEST(OracleFactory, ResolvedEventAndThinPlan) {
  Capture cap;
  Scripted s;
  OracleDriverFactory f(s.options(true));
  asio::io_context ioc;
  OracleAdvancedOptions o = opts_with(OracleDriverMode::Thick);
  // The proxy flag turns the requested Thick into Thin; with ssl "disable" the plan carries no TLS
  // settings.
  o.use_proxy_auth = true;  // forces thin; "disable" means no TLS settings even so
  // Proxy logons over plain TCP go to a local listener only.
  ASSERT_FALSE(run(ioc, f, oracle_request(o)));
  // The rejected non-local proxy logon never reached the thin back-end.
  ASSERT_TRUE(s.thin_plans.empty());
  ConnectRequest local = oracle_request(o);
  local.host = "127.0.0.1";
  ASSERT_TRUE(run(ioc, f, local));
  ASSERT_EQ(s.thin_plans.size(), 1u);
  const auto& p = s.thin_plans[0].params;
  EXPECT_EQ(p.host, "127.0.0.1");
  // The port defaults to 1521 and the service name comes from the request's database field.
  EXPECT_EQ(p.port, 1521);
  EXPECT_EQ(p.service, "ORCLPDB1");
  EXPECT_EQ(p.address_kind, oracle_thin::AddressKind::ServiceName);
  EXPECT_EQ(p.password.view(), "tiger");
  EXPECT_TRUE(p.proxy_auth);
  EXPECT_FALSE(p.tls);
  EXPECT_FALSE(p.tls_settings);
  EXPECT_EQ(s.thin_plans[0].timeout_secs, 30u);
  std::vector<log::Record> events;
  for (auto& r : cap.sink->records())
    if (r.message == "Oracle driver mode resolved") events.push_back(r);
  // Two events: one for the rejected attempt and one for the local one; the third run below
  // happens after this count is taken.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].target, "lumvexdb_driver_oracle::factory");
  ASSERT_EQ(events[0].fields.size(), 3u);
  EXPECT_EQ(events[0].fields[0].name, "requested");
  // The "requested" field holds the mode after the proxy override, not the Thick the options asked
  // for.
  EXPECT_EQ(events[0].fields[0].value, "Thin");
  EXPECT_EQ(events[0].fields[1].value, "true");
  EXPECT_EQ(events[0].fields[2].value, "Thin");
  // Thin with TLS and no proxy: default trust, no pinned file.
  ASSERT_TRUE(run(ioc, f, oracle_request(opts_with(OracleDriverMode::Thin), SslMode::Require)));
  ASSERT_EQ(s.thin_plans.size(), 2u);
  EXPECT_TRUE(s.thin_plans[1].params.tls);
  ASSERT_TRUE(s.thin_plans[1].params.tls_settings);
  EXPECT_FALSE(s.thin_plans[1].params.tls_settings->ca_cert_path);
  EXPECT_TRUE(s.thin_plans[1].params.tls_settings->verify_server_cert);
}

// A factory with no back-ends configured: with the client present the default mode resolves to
// thick, and both modes report that they are unavailable as Connection errors.
TEST(OracleFactory, MissingBackendIsAConnectionError) {
  OracleFactoryOptions o;
  o.client_present = [] { return true; };
  OracleDriverFactory f(std::move(o));
  asio::io_context ioc;
  auto thick = run(ioc, f, oracle_request());
  ASSERT_FALSE(thick);
  EXPECT_EQ(thick.error().kind(), AppErrorKind::Connection);
  EXPECT_NE(conn_text(thick.error()).find("thick mode is not available"), std::string::npos);
  auto thin = run(ioc, f, oracle_request(opts_with(OracleDriverMode::Thin)));
  ASSERT_FALSE(thin);
  EXPECT_NE(conn_text(thin.error()).find("thin mode is not available"), std::string::npos);
}

// A 10 ms timer keeps running on the one thread while the connect waits: nothing blocks it.
struct Ticker {
  // Arms itself on construction and re-arms after each firing, counting ticks until stop is set or
  // the wait is cancelled.
  explicit Ticker(asio::io_context& ioc) : timer(ioc) { arm(); }
  void arm() {
    timer.expires_after(std::chrono::milliseconds(10));
    timer.async_wait([this](boost::system::error_code ec) {
      // ec is set when the timer is cancelled, which is how the completion handlers end the chain
      // so ioc.run can return.
      if (ec || stop) return;
      ++ticks;
      arm();
    });
  }
  asio::steady_timer timer;
  int ticks = 0;
  bool stop = false;
};

// The thin back-end waits an hour, the timeout is 1 s and the client is absent, so the factory
// must pick thin and give up on its own.
TEST(OracleFactory, SilentThinBackendTimesOut) {
  OracleFactoryOptions o;
  o.client_present = [] { return false; };
  o.thin = [](ThinPlan) -> AsyncResult<DriverPtr> {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
    co_return DriverPtr{};
  };
  OracleDriverFactory f(std::move(o));
  asio::io_context ioc;
  Ticker ticker(ioc);
  std::optional<Result<DriverPtr>> out;
  auto start = std::chrono::steady_clock::now();
  asio::co_spawn(ioc, f.create_driver(oracle_request(opts_with(std::nullopt, 1))),
                 [&](std::exception_ptr, Result<DriverPtr> r) {
                   out = std::move(r);
                   // Stopping and cancelling the ticker removes the last pending work, letting
                   // ioc.run return.
                   ticker.stop = true;
                   ticker.timer.cancel();
                 });
  ioc.run();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().kind(), AppErrorKind::ConnectTimeout);
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  // At 10 ms per tick, about 100 ticks fit in the one-second timeout; more than 50 shows the loop
  // was not blocked during the wait.
  EXPECT_GT(ticker.ticks, 50);
}

// The thick connect blocks a pool thread until released; the factory must time out after 1 s
// regardless, and the connection produced later must still be closed.
TEST(OracleFactory, BlockedThickConnectTimesOutAndItsLateConnectionCloses) {
  Scripted s;
  auto o = s.options(true);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> finished;
  auto finished_f = finished.get_future();
  // A copy of the scripted connect, so the wrapper can delegate to it once released.
  auto inner = o.thick->connect;
  // Set by the pool thread once the late connect has run: what it recorded is read after it.
  auto connected = std::make_shared<std::atomic<bool>>(false);
  // released is captured by value so the blocked thread waits on its own copy of the shared
  // future.
  o.thick->connect = [&, released, inner, connected](std::string_view u, const SecretString& p, std::string_view cs) {
    released.wait();
    auto r = inner(u, p, cs);
    connected->store(true);
    return r;
  };
  // Closes on the pool thread once the abandoned result is dropped.
  auto open = s.open;
  OracleDriverFactory f(std::move(o));
  asio::io_context ioc;
  Ticker ticker(ioc);
  std::optional<Result<DriverPtr>> out;
  auto start = std::chrono::steady_clock::now();
  asio::co_spawn(ioc, f.create_driver(oracle_request(opts_with(OracleDriverMode::Thick, 1))),
                 [&](std::exception_ptr, Result<DriverPtr> r) {
                   out = std::move(r);
                   ticker.stop = true;
                   ticker.timer.cancel();
                 });
  ioc.run();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out && !*out);
  EXPECT_EQ(out->error().kind(), AppErrorKind::ConnectTimeout);
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_GT(ticker.ticks, 50);
  // Only now does the late connect proceed; its result is discarded and its connection should
  // close.
  release.set_value();
  // Polls for up to 200 × 5 ms = 1 s until the connect has run and the counter is back to zero.
  for (int i = 0; i < 200 && (!connected->load() || *open != 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(connected->load()) << "the late connect never ran";
  EXPECT_EQ(s.thick_strings.size(), 1u);
  EXPECT_EQ(*open, 0) << "the late connection was not closed";
}

// The detected schema is upper-cased (app_user becomes APP_USER, the German sharp s becomes SS),
// an absent schema falls back to the upper-cased user name, and either failure status becomes a
// prefixed Connection error with the connection closed.
TEST(OracleFactory, ThickSchemaOutcomes) {
  struct Case {
    SchemaAnswer answer;
    std::optional<std::string> schema;
    std::string error;
  } cases[] = {
      {{SchemaAnswer::Status::Ok, "app_user", ""}, "APP_USER", ""},
      {{SchemaAnswer::Status::Ok, std::nullopt, ""}, "SCOTT", ""},
      {{SchemaAnswer::Status::Ok, "stra\xc3\x9f" "e", ""}, "STRASSE", ""},
      {{SchemaAnswer::Status::QueryFailed, std::nullopt, "ORA-00942"}, std::nullopt, "Failed to detect schema: ORA-00942"},
      {{SchemaAnswer::Status::RowFailed, std::nullopt, "boom"}, std::nullopt, "Failed to read schema row: boom"},
  };
  for (const auto& c : cases) {
    Scripted s;
    s.schema = c.answer;
    OracleDriverFactory f(s.options(true));
    asio::io_context ioc;
    auto r = run(ioc, f, oracle_request());
    if (c.schema) {
      ASSERT_TRUE(r) << conn_text(r.error());
      EXPECT_EQ(s.made_schema, c.schema);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(conn_text(r.error()), c.error);
      EXPECT_EQ(*s.open, 0);
    }
  }
}

// Prefer retries over plain TCP after error 29024 and then maps the second answer (12541 becomes
// HostUnreachable); Require never retries; 1017 becomes InvalidCredentials and the DPI-1047 text
// becomes OracleClientMissing. Every case must end with no open connection.
TEST(OracleFactory, ThickFallbackAndErrorMapping) {
  Capture cap;
  struct Case {
    SslMode ssl;
    std::vector<ThickConnectResult> answers;
    std::size_t attempts;
    std::optional<AppErrorKind> kind;
  } cases[] = {
      {SslMode::Prefer, {std::unexpected(ora(1017))}, 1, AppErrorKind::InvalidCredentials},
      {SslMode::Prefer, {std::unexpected(ora(28000))}, 1, std::nullopt},
      {SslMode::Prefer, {std::unexpected(ora(28003))}, 1, std::nullopt},
      {SslMode::Prefer, {std::unexpected(ora(29024)), std::unexpected(ora(12541))}, 2, AppErrorKind::HostUnreachable},
      {SslMode::Prefer, {std::unexpected(ora(29024))}, 2, std::nullopt},
      {SslMode::Require, {std::unexpected(ora(29024))}, 1, std::nullopt},
      {SslMode::Disable, {std::unexpected(ora(0, "DPI-1047: Cannot locate a 64-bit Oracle Client library"))}, 1,
       AppErrorKind::OracleClientMissing},
  };
  for (const auto& c : cases) {
    cap.sink->clear();
    Scripted s;
    s.thick_answers = c.answers;
    OracleDriverFactory f(s.options(true));
    asio::io_context ioc;
    auto r = run(ioc, f, oracle_request({}, c.ssl));
    EXPECT_EQ(s.thick_strings.size(), c.attempts);
    // The second attempt always uses the plain fallback string and is announced in the log.
    if (c.attempts == 2) {
      EXPECT_EQ(s.thick_strings[1], "//db1:1521/ORCLPDB1");
      EXPECT_TRUE(cap.sink->contains("retrying over plain TCP"));
    }
    if (c.kind) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), *c.kind) << conn_text(r.error());
    } else if (c.answers.size() < c.attempts) {
      EXPECT_TRUE(r);  // the plain attempt succeeded
    } else {
      EXPECT_FALSE(r);
    }
    EXPECT_EQ(*s.open, 0);
  }
}

}  // namespace
