/*
 * Tests the TDS session end to end against the in-process fake server. It covers encryption
 * negotiation, certificate trust, SQL, NTLM and access-token logins, refusal and routing errors,
 * hostile peers, and request handling: batches, RPC parameters, transactions, row limits and
 * cancels. Most tests set up a FakeScript, start a FakeServer, open and close a session through
 * with_session, and then inspect what the server recorded through connections(). with_session
 * returns the open error without running the body. Otherwise it reports success once the body and
 * close have been awaited.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "lumvex/core/async/test_context.hpp"
#include "fake_server.hpp"
#include "tds/session.hpp"
#include "driver_test_util.hpp"
#include "tds_test_util.hpp"
#include "test_pki.hpp"
#include "types.hpp"

using namespace lumvex;
using namespace lumvex::mssql;
using namespace lumvex::mssql::fake;
using lumvex::mssql::testing::run_task;
using SteadyClock = std::chrono::steady_clock;

namespace {

// wrong_name picks a certificate and key that do not match the host the client asks for, which
// drives the verify failures below.
FakeScript session_tls_script(bool wrong_name = false) {
  FakeScript s;
  const auto& pki = test_pki();
  s.cert_pem = wrong_name ? pki.wrong_cert_pem : pki.server_cert_pem;
  s.key_pem = wrong_name ? pki.wrong_key_pem : pki.server_key_pem;
  return s;
}

// Each function-local static writes its CA file once per process and keeps the path for every
// later test.
const std::string& ca_file() {
  static const std::string p = write_temp_file("ca.pem", test_pki().ca_pem);
  return p;
}
const std::string& other_ca_file() {
  static const std::string p = write_temp_file("other-ca.pem", test_pki().other_ca_pem);
  return p;
}

// The host is what the client connects to and names in TLS. Tests change it to exercise SNI and
// name checks.
TdsSessionConfig sql_config(const FakeServer& f, std::string host = "127.0.0.1") {
  return lumvex::mssql::testing::session_config(f, std::move(host));
}

// Opens a session, runs `body` on it, closes it.
template <class F>
auto with_session(TdsSessionConfig c, F body, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  // The arguments are parameters of the coroutine lambda, not captures, so they live in the
  // coroutine frame for the whole run.
  return run_task([](TdsSessionConfig c, F body, std::chrono::milliseconds limit) -> Task<std::expected<void, TdsError>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto s = co_await TdsSession::open(ex, std::move(c), SteadyClock::now() + limit);
    // The limit is only the deadline for opening; the body itself runs without it.
    if (!s) co_return std::unexpected(s.error());
    co_await body(**s);
    co_await (*s)->close();
    co_return std::expected<void, TdsError>{};
  }(std::move(c), std::move(body), limit));
}

// This body does nothing, for tests that only need the handshake and login.
auto nothing = [](TdsSession&) -> Task<void> { co_return; };

}  // namespace

TEST(TdsSessionEncryption, negotiates_by_the_matrix) {
  struct Case {
    const char* name;
    TdsEncryptionLevel client;
    bool server_cert;
    bool server_requires;
    bool ok;
    bool tls;
  };
  // The cases show the rules. Required fails without a server certificate. NotSupported stays
  // plain unless the server requires TLS, and then TLS is used anyway. The last case turns on TLS
  // 1.3 at the fake server.
  const Case cases[] = {
      {"required, server has TLS", TdsEncryptionLevel::Required, true, false, true, true},
      {"required, server without TLS", TdsEncryptionLevel::Required, false, false, false, false},
      {"opted out, server without TLS", TdsEncryptionLevel::NotSupported, false, false, true, false},
      {"opted out, server offers TLS", TdsEncryptionLevel::NotSupported, true, false, true, false},
      {"opted out, server requires TLS", TdsEncryptionLevel::NotSupported, true, true, true, true},
      {"required, server speaks TLS 1.3", TdsEncryptionLevel::Required, true, false, true, true},
  };
  for (const auto& c : cases) {
    FakeScript s = c.server_cert ? session_tls_script() : FakeScript{};
    s.require_encryption = c.server_requires;
    // TLS 1.3 is chosen by the case name containing "1.3", so renaming that case changes what it
    // tests.
    s.allow_tls13 = std::string_view(c.name).find("1.3") != std::string_view::npos;
    FakeServer f(s);
    auto cfg = sql_config(f);
    cfg.encryption = c.client;
    auto r = with_session(cfg, nothing);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error().full_text);
    if (!c.ok) {
      EXPECT_EQ(r.error().kind, TdsError::Kind::Tls) << c.name;
    }
    auto rec = f.connections();
    // Each case has its own server, so exactly one connection is expected even when the session
    // fails. Its prelogin is always recorded, and its encryption field equals the client level's
    // numeric value.
    ASSERT_EQ(rec.size(), 1u) << c.name;
    EXPECT_EQ(rec[0].tls, c.tls) << c.name;
    ASSERT_TRUE(rec[0].prelogin);
    EXPECT_EQ(static_cast<int>(rec[0].prelogin->encryption), static_cast<int>(c.client)) << c.name;
    if (c.ok) {
      EXPECT_TRUE(rec[0].logged_in) << c.name;
    }
  }
}

TEST(TdsSessionTrust, checks_certificates_by_policy) {
  struct Case {
    const char* name;
    TdsTrustPolicy trust;
    bool wrong_name_cert;
    const std::string* ca;
    std::string host;
    bool ok;
    std::string sni;
  };
  // The cases show the policies. TrustAll accepts a mismatched name. SystemDefault with the test
  // CA accepts a matching host. An address sends no SNI, and "." is sent as localhost. A
  // mismatched name, or a CA that did not sign the server's certificate, fails verification.
  const Case cases[] = {
      {"trust all, wrong name", TdsTrustPolicy::TrustAll, true, nullptr, "localhost", true, ""},
      {"system default, good name", TdsTrustPolicy::SystemDefault, false, &ca_file(), "localhost", true, "localhost"},
      {"system default, address", TdsTrustPolicy::SystemDefault, false, &ca_file(), "127.0.0.1", true, ""},
      {"system default, dot is localhost", TdsTrustPolicy::SystemDefault, false, &ca_file(), ".", true, "localhost"},
      {"system default, wrong name", TdsTrustPolicy::SystemDefault, true, &ca_file(), "localhost", false, ""},
      {"system default, no root", TdsTrustPolicy::SystemDefault, false, &other_ca_file(), "localhost", false, ""},
  };
  for (const auto& c : cases) {
    FakeServer f(session_tls_script(c.wrong_name_cert));
    auto cfg = sql_config(f, c.host);
    cfg.encryption = TdsEncryptionLevel::Required;
    cfg.trust = c.trust;
    if (c.ca) cfg.ca_file = *c.ca;
    auto r = with_session(cfg, nothing);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error().full_text);
    if (!c.ok) {
      EXPECT_EQ(r.error().kind, TdsError::Kind::Tls) << c.name;
      // A trust failure must carry the verify text from the TLS library and the fixed prefix in
      // full_text, not just the error kind.
      EXPECT_NE(r.error().tls_text.find("certificate verify failed"), std::string::npos) << r.error().tls_text;
      EXPECT_TRUE(r.error().full_text.starts_with("Error forming TLS connection: ")) << c.name;
    } else {
      auto rec = f.connections();
      ASSERT_EQ(rec.size(), 1u);
      EXPECT_EQ(rec[0].sni, c.sni) << c.name;
    }
  }
}

// The server records the fixed login values (TDS version, packet size) and the user, password and
// database that session_config supplies. No federated-auth request goes with a plain SQL login.
TEST(TdsSessionLogin, sends_the_fixed_login_values_and_the_sql_login) {
  FakeServer f(session_tls_script());
  auto cfg = sql_config(f);
  cfg.encryption = TdsEncryptionLevel::Required;
  ASSERT_TRUE(with_session(cfg, nothing));
  auto rec = f.connections().at(0);
  EXPECT_EQ(rec.login_tds_version, 0x74000004u);
  EXPECT_EQ(rec.login_packet_size, 4096u);
  EXPECT_EQ(rec.login_user, "sa");
  EXPECT_EQ(rec.login_password, "Secret#1");
  EXPECT_EQ(rec.login_database, "sales");
  EXPECT_FALSE(rec.login_app.empty());
  ASSERT_TRUE(rec.prelogin);
  EXPECT_FALSE(rec.prelogin->fedauth_required);
  EXPECT_FALSE(rec.fedauth_token);
}

TEST(TdsSessionLogin, reports_server_refusals_and_routing) {
  struct Case {
    const char* name;
    std::function<void(FakeScript&, TdsSessionConfig&)> set_up;
    TdsError::Kind kind;
    std::uint32_t code;
    std::string text;
  };
  // Each set_up changes either the script or a blank config, never both.
  const Case cases[] = {
      {"wrong password", [](FakeScript&, TdsSessionConfig& c) { c.authentication.secret = SecretString("nope"); },
       TdsError::Kind::Server, 18456,
       "Token error: 'Login failed for user 'sa'.' on server FAKESQL executing  on line 1 (code: 18456, state: 1, "
       "class: 14)"},
      {"missing database", [](FakeScript&, TdsSessionConfig& c) { c.database = "nodb"; }, TdsError::Kind::Server, 4060,
       ""},
      {"routing", [](FakeScript& s, TdsSessionConfig&) { s.route = std::pair<std::string, std::uint16_t>{"10.9.8.7", 1444}; },
       TdsError::Kind::Routing, 0, "Server requested a connection to an alternative address: `10.9.8.7:1444`"},
  };
  for (const auto& c : cases) {
    FakeScript s;
    TdsSessionConfig cfg;
    c.set_up(s, cfg);
    FakeServer f(s);
    auto base = sql_config(f);
    // Only fields the case actually set are copied onto the working config: a non-empty secret, or
    // a database that is present.
    if (cfg.authentication.secret.size()) base.authentication.secret = cfg.authentication.secret;
    if (cfg.database) base.database = cfg.database;
    auto r = with_session(base, nothing);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    // An empty text means full_text is not pinned for that case.
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().full_text, c.text) << c.name;
    }
    // A routing answer is reported as an error carrying the target host and port, not followed.
    if (c.kind == TdsError::Kind::Routing) {
      EXPECT_EQ(r.error().routing_host, "10.9.8.7");
      EXPECT_EQ(r.error().routing_port, 1444);
    }
  }
}

TEST(TdsSessionLogin, windows_login_runs_ntlmv2_with_a_proof_the_server_verifies) {
  struct Case {
    std::optional<std::string> domain;
    std::string server_domain;
  };
  // There are two runs. With a domain, the server expects the same one. Without one, the server
  // sees an empty domain. Both must yield a proof the server verifies and a MIC, and LOGIN7 must
  // carry no password.
  for (const auto& c : {Case{"CORP", "CORP"}, Case{std::nullopt, ""}}) {
    FakeScript s;
    s.ntlm_domain = c.server_domain;
    FakeServer f(s);
    auto cfg = sql_config(f);
    cfg.authentication.kind = TdsAuthentication::Kind::WindowsNtlm;
    cfg.authentication.domain = c.domain;
    cfg.authentication.user = "dbuser";
    auto r = with_session(cfg, nothing);
    ASSERT_TRUE(r) << r.error().full_text;
    auto rec = f.connections().at(0);
    EXPECT_TRUE(rec.ntlm_verified);
    EXPECT_TRUE(rec.ntlm_mic);
    EXPECT_EQ(rec.ntlm_user, "dbuser");
    EXPECT_EQ(rec.ntlm_domain, c.server_domain);
    EXPECT_FALSE(rec.login_password);
  }
  // A default script with a wrong secret: the server rejects the NTLM proof, and the session
  // reports login failure code 18456.
  FakeScript wrong;
  FakeServer f(wrong);
  auto cfg = sql_config(f);
  cfg.authentication.kind = TdsAuthentication::Kind::WindowsNtlm;
  cfg.authentication.domain = "CORP";
  cfg.authentication.user = "dbuser";
  cfg.authentication.secret = SecretString("bad");
  auto r = with_session(cfg, nothing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 18456u);
}

TEST(TdsSessionLogin, windows_login_without_a_challenge_fails_with_the_sspi_text) {
  FakeScript s;
  // With omit_sspi the server never sends a challenge, so the login fails with the exact protocol
  // text below.
  s.omit_sspi = true;
  FakeServer f(s);
  auto cfg = sql_config(f);
  cfg.authentication.kind = TdsAuthentication::Kind::WindowsNtlm;
  cfg.authentication.user = "dbuser";
  auto r = with_session(cfg, nothing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text, "Protocol error: Never got SSPI token.");
}

TEST(TdsSessionLogin, access_token_rides_in_fedauth_and_is_announced_in_prelogin) {
  FakeServer f(session_tls_script());
  auto cfg = sql_config(f);
  cfg.encryption = TdsEncryptionLevel::Required;
  cfg.authentication.kind = TdsAuthentication::Kind::EntraAccessToken;
  cfg.authentication.secret = SecretString("token-abc");
  ASSERT_TRUE(with_session(cfg, nothing));
  auto rec = f.connections().at(0);
  ASSERT_TRUE(rec.prelogin);
  // The prelogin must ask for federated auth. The token then arrives, the server's echo is
  // recorded, and LOGIN7 carries no user name.
  EXPECT_EQ(rec.prelogin->fedauth_required, 1);
  EXPECT_EQ(rec.fedauth_token, "token-abc");
  EXPECT_TRUE(rec.fedauth_echo);
  EXPECT_FALSE(rec.login_user);
}

TEST(TdsSessionFaults, hostile_peers_give_errors_not_crashes) {
  struct Case {
    const char* name;
    Fault fault;
    TdsError::Kind kind;
    bool protocol;
  };
  // A dropped connection and timeouts surface as Io. Malformed data surfaces as Other and is also
  // classed as a protocol error.
  const Case cases[] = {
      {"drop after prelogin", Fault::DropAfterPrelogin, TdsError::Kind::Io, false},
      {"garbage answer", Fault::GarbagePrelogin, TdsError::Kind::Other, true},
      {"oversized token", Fault::OversizedToken, TdsError::Kind::Other, true},
      {"stall", Fault::StallPrelogin, TdsError::Kind::Io, false},
      {"silent", Fault::Silent, TdsError::Kind::Io, false},
  };
  for (const auto& c : cases) {
    FakeScript s;
    s.fault = c.fault;
    FakeServer f(s);
    auto started = SteadyClock::now();
    // The 300 ms limit makes stall and silence end in timeouts. The 3 second bound below shows
    // this deadline ended them, not some longer wait.
    auto r = with_session(sql_config(f), nothing, std::chrono::milliseconds(300));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().full_text;
    EXPECT_EQ(tds_errors::is_protocol(r.error()), c.protocol) << c.name;
    if (c.fault == Fault::StallPrelogin || c.fault == Fault::Silent) {
      EXPECT_EQ(r.error().io_kind, IoFailureKind::TimedOut) << c.name;
    }
    EXPECT_LT(SteadyClock::now() - started, std::chrono::seconds(3)) << c.name;
    // After stop, the server must hold no open connection from the failed session.
    f.stop();
    EXPECT_EQ(f.open_connections(), 0u) << c.name;
  }
}

TEST(TdsSessionRequests, batch_rpc_counts_reset_and_transaction_descriptor) {
  FakeScript s;
  FakeReply upd;
  upd.count = 3;
  s.replies["UPDATE t SET a = 1"] = upd;
  s.replies["SELECT name FROM t WHERE id = @P1"] = single_value("name", std::string("Zoë"), nvarchar_column(""));
  FakeServer f(s);
  auto r = with_session(sql_config(f), [](TdsSession& t) -> Task<void> {
    auto a = co_await t.batch("UPDATE t SET a = 1");
    EXPECT_TRUE(a);
    if (a) {
      EXPECT_EQ(a->counts, (std::vector<std::uint64_t>{3}));
    }
    auto v = co_await t.validate();  // used: resets the session
    EXPECT_TRUE(v);
    auto v2 = co_await t.validate();  // not used since: no reset
    EXPECT_TRUE(v2);
    // A string parameter goes out in an RPC with three parameters: the statement, its declaration
    // (nvarchar(max)) and the value named @P1, as checked below.
    std::vector<std::optional<std::string>> params{std::string("42")};
    auto q = co_await t.execute_sql("SELECT name FROM t WHERE id = @P1", params);
    EXPECT_TRUE(q);
    if (q) {
      EXPECT_EQ(q->sets.size(), 1u);
      EXPECT_EQ(convert_tds_value(q->sets[0].rows.at(0), q->sets[0].columns, 0), CellValue::text("Zoë"));
    }
    auto b = co_await t.batch("BEGIN TRANSACTION");
    EXPECT_TRUE(b);
    // While a transaction is open the session is not reusable. COMMIT clears the state and makes
    // it reusable again.
    EXPECT_TRUE(t.in_transaction());
    EXPECT_FALSE(t.reusable());
    auto inside = co_await t.batch("SELECT 1");
    EXPECT_TRUE(inside);
    auto c = co_await t.batch("COMMIT");
    EXPECT_TRUE(c);
    EXPECT_FALSE(t.in_transaction());
    EXPECT_TRUE(t.reusable());
  });
  ASSERT_TRUE(r) << r.error().full_text;
  auto rec = f.connections().at(0);
  // There are six batches: UPDATE, then one SELECT 1 for each validate, then BEGIN, SELECT 1 and
  // COMMIT. Only the first validate's batch carries the reset flag, because only it follows a used
  // session.
  ASSERT_EQ(rec.batches.size(), 6u);
  EXPECT_EQ(rec.batches[1], "SELECT 1");
  EXPECT_EQ(rec.resets, (std::vector<bool>{false, true, false, false, false, false}));
  ASSERT_EQ(rec.rpc_params.size(), 1u);
  ASSERT_EQ(rec.rpc_params[0].size(), 3u);
  EXPECT_EQ(rec.rpc_params[0][1].value, "@P1 nvarchar(max)");
  EXPECT_EQ(rec.rpc_params[0][2].name, "@P1");
  EXPECT_EQ(rec.rpc_params[0][2].value, "42");
  // Batches inside the transaction carry its descriptor; those outside carry 0.
  std::vector<std::optional<std::uint64_t>> d = rec.descriptors;
  // There are seven descriptors: the six batches plus the RPC, in order. Index 3 is the RPC and
  // index 4 is BEGIN. The statements after BEGIN carry the same nonzero descriptor.
  ASSERT_EQ(d.size(), 7u);
  EXPECT_EQ(d[5], 0x0102030405060708ull);  // SELECT 1 inside
  EXPECT_EQ(d[6], 0x0102030405060708ull);  // COMMIT
  EXPECT_EQ(d[0], 0u);
}

TEST(TdsSessionRequests, row_limit_sends_attention_and_drains_to_the_acknowledgement) {
  FakeScript s = session_tls_script();
  FakeReply endless = single_value("n", std::int32_t{7}, int_column(""));
  endless.endless = true;
  s.replies["SELECT n FROM forever"] = endless;
  FakeServer f(s);
  auto cfg = sql_config(f);
  cfg.encryption = TdsEncryptionLevel::Required;
  auto r = with_session(cfg, [](TdsSession& t) -> Task<void> {
    // Limit 5: after five rows the session sends ATTENTION and reports the set as stopped, not
    // cancelled. It drains to the acknowledgement, so the session stays reusable and the next
    // batch reads its own reply.
    auto a = co_await t.batch("SELECT n FROM forever", 5);
    EXPECT_TRUE(a);
    if (a) {
      EXPECT_TRUE(a->stopped);
      EXPECT_FALSE(a->cancelled);
      EXPECT_EQ(a->sets.at(0).rows.size(), 5u);
    }
    EXPECT_TRUE(t.reusable());
    // The session is in step again: the next statement reads its own answer.
    auto b = co_await t.batch("SELECT 1");
    EXPECT_TRUE(b);
    if (b) {
      EXPECT_EQ(convert_tds_value(b->sets.at(0).rows.at(0), b->sets[0].columns, 0), CellValue::integer(1));
    }
  });
  ASSERT_TRUE(r) << r.error().full_text;
  EXPECT_EQ(f.connections().at(0).attentions, 1);
}

// Checks the declaration string and each value's wire type. Declared decimals keep the larger of
// the declared and actual scale: coarse goes as 5.100 under (10,3), and fine turns its declaration
// into (10,4).
TEST(TdsSessionRequests, typed_parameters_travel_with_their_types_and_declarations) {
  FakeServer f(FakeScript{});
  tds::Decimal price;
  price.magnitude = 1234;
  price.scale = 2;
  tds::Decimal coarse;  // 5.1 sent as decimal(10,3) travels as 5.100
  coarse.magnitude = 51;
  coarse.scale = 1;
  tds::Decimal fine;  // a finer value keeps its scale
  fine.magnitude = 12345;
  fine.scale = 4;
  fine.negative = true;
  auto r = with_session(sql_config(f), [&](TdsSession& t) -> Task<void> {
    std::vector<TdsParameter> params = {
        TdsParameter::int32(7),
        TdsParameter::int64(std::int64_t{1} << 40),
        TdsParameter::bit(true),
        TdsParameter::int32(std::nullopt),
        TdsParameter::varbinary(tds::Bytes{0x01, 0x02, 0xFF}),
        TdsParameter::decimal(price, 10, 2),
        TdsParameter::float64(1.5),
        TdsParameter::nvarchar(std::string("d\xc3\xa9j\xc3\xa0")),
        TdsParameter::decimal(coarse, 10, 3),
        TdsParameter::decimal(fine, 10, 2),
    };
    auto a = co_await t.execute_sql("SELECT @P1", std::move(params));
    EXPECT_TRUE(a);
  });
  ASSERT_TRUE(r) << r.error().full_text;
  const auto conns = f.connections();
  const auto& rec = conns.at(0);
  ASSERT_EQ(rec.rpc_params.size(), 1u);
  const auto& p = rec.rpc_params[0];
  // There are 12 entries: the statement, the declaration list, then the ten values, hence the
  // offset of 2 below.
  ASSERT_EQ(p.size(), 12u);
  EXPECT_EQ(p[0].value, std::optional<std::string>("SELECT @P1"));
  EXPECT_EQ(p[1].value, std::optional<std::string>("@P1 int,@P2 bigint,@P3 bit,@P4 int,@P5 varbinary(max),"
                                                   "@P6 decimal(10,2),@P7 float,@P8 nvarchar(max),"
                                                   "@P9 decimal(10,3),@P10 decimal(10,4)"));
  struct Want {
    std::string name;
    std::uint8_t type;
    std::optional<std::string> value;
  };
  const std::vector<Want> want = {
      {"@P1", tds::kIntN, "7"},          {"@P2", tds::kIntN, "1099511627776"},
      {"@P3", tds::kBitN, "1"},          {"@P4", tds::kIntN, std::nullopt},
      {"@P5", tds::kBigVarBinary, "0x0102FF"}, {"@P6", tds::kDecimalN, "12.34"},
      {"@P7", tds::kFltN, "1.5"},        {"@P8", tds::kNVarChar, "d\xc3\xa9j\xc3\xa0"},
      {"@P9", tds::kDecimalN, "5.100"},  {"@P10", tds::kDecimalN, "-1.2345"},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(p[i + 2].name, want[i].name);
    EXPECT_EQ(p[i + 2].type, want[i].type) << want[i].name;
    EXPECT_EQ(p[i + 2].value, want[i].value) << want[i].name;
  }
}

// The engine cancels from its own task, which may run on another thread than the reader.
TEST(TdsSessionRequests, a_cancel_from_another_thread_stops_a_tls_statement_and_keeps_the_session) {
  // This is over TLS, so the cancel and the reader share one encrypted stream. The server must
  // count one attention per round and the session must survive all of them.
  FakeScript s = session_tls_script();
  FakeReply endless = single_value("n", std::int32_t{7}, int_column("n"));
  endless.endless = true;
  s.replies["SELECT n FROM forever"] = endless;
  FakeServer f(s);
  auto cfg = sql_config(f);
  cfg.encryption = TdsEncryptionLevel::Required;
  // Twenty rounds give several chances for the cancel and the reader to overlap on different
  // threads.
  constexpr int kRounds = 20;
  lumvex::TestContext io;
  std::atomic<int> cancelled{0}, answered{0};
  auto body = [&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto sess = co_await TdsSession::open(ex, cfg, SteadyClock::now() + std::chrono::seconds(5));
    EXPECT_TRUE(sess);
    if (!sess) co_return;
    TdsSession& t = **sess;
    for (int round = 0; round < kRounds; ++round) {
      bool sent = false;
      TdsRowSink sink;
      // The first row has the cancel sent from a handler of the plain, multi-threaded
      // executor, outside the reader's own handler.
      sink.on_row = [&](const std::vector<tds::ColumnDesc>&, tds::Row&) {
        // exchange flips sent once per round, so only the first row posts a cancel. Returning true
        // keeps reading until the cancel takes effect.
        if (std::exchange(sent, true)) return true;
        // post may run on any of the four threads, and the attention coroutine is spawned
        // detached. The cancel can therefore run alongside the reader.
        boost::asio::post(io, [&io, &t] {
          auto stop = t.attention();
          boost::asio::co_spawn(io.get_executor(), std::move(stop), boost::asio::detached);
        });
        return true;
      };
      // SIZE_MAX sets no row limit, so only the cancel can end the endless reply.
      auto r = co_await t.batch("SELECT n FROM forever", SIZE_MAX, &sink);
      if (r && r->cancelled) ++cancelled;
      // The follow-up must return exactly one set with one row, which shows the cancelled reply
      // was fully drained.
      auto one = co_await t.batch("SELECT 1");
      if (one && one->sets.size() == 1 && one->sets[0].rows.size() == 1) ++answered;
    }
    co_await t.close();
  };
  // Each thread's run returns once no work remains: after the body and every spawned attention
  // finish.
  boost::asio::co_spawn(io, body(), boost::asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& th : threads) th.join();
  // Every round must end cancelled and answered, with exactly one ATTENTION per round at the
  // server.
  EXPECT_EQ(cancelled.load(), kRounds);
  EXPECT_EQ(answered.load(), kRounds);
  EXPECT_EQ(f.connections().at(0).attentions, kRounds);
}

TEST(TdsSessionRequests, a_cut_connection_fails_the_check_and_is_not_reusable) {
  FakeServer f(FakeScript{});
  auto r = with_session(sql_config(f), [&f](TdsSession& t) -> Task<void> {
    // drop_all cuts the socket under a live session, so the next round trip fails.
    f.drop_all();
    auto v = co_await t.validate();
    EXPECT_FALSE(v);
    if (!v) {
      EXPECT_EQ(v.error().kind, TdsError::Kind::Io);
    }
    // After an I/O failure the session refuses reuse. with_session still succeeds because the
    // result of close is not checked.
    EXPECT_FALSE(t.reusable());
  });
  ASSERT_TRUE(r);
}

// A large request is still going out when the cancel comes: the ATTENTION follows it rather
// than being dropped, and the statement ends cancelled.
TEST(TdsSessionRequests, a_cancel_while_the_request_is_still_going_out_follows_it) {
  // About 8 MiB of text makes the request large enough that, with the server's slowed reads,
  // sending is still under way when the cancel fires at 50 ms.
  const std::string big = "SELECT n FROM locked WHERE note = '" + std::string(8u << 20, 'x') + "'";
  FakeScript s;
  s.read_delay_ms = 300;  // the server is slow to take it, so the send is still under way
  FakeReply stall;
  stall.stall = true;
  // The fake never answers this statement by itself, so only the ATTENTION can end it.
  s.replies[big] = stall;
  FakeServer f(s);
  auto r = with_session(
      sql_config(f),
      [&](TdsSession& t) -> Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto ex = co_await boost::asio::this_coro::executor;
        // The guard keeps this branch alive for 10 seconds after sending the cancel. If the race
        // ends with index 0, the batch finished because of the cancel, not because this branch
        // gave up.
        auto cancel_soon = [&]() -> Task<void> {
          boost::asio::steady_timer timer(ex, std::chrono::milliseconds(50));
          co_await timer.async_wait(boost::asio::use_awaitable);
          co_await t.attention();
          boost::asio::steady_timer guard(ex, std::chrono::seconds(10));
          co_await guard.async_wait(boost::asio::use_awaitable);
        };
        // The || operator awaits both sides and cancels the one that loses. The statement must
        // win, and its result must be marked cancelled.
        auto outcome = co_await (t.batch(big) || cancel_soon());
        EXPECT_EQ(outcome.index(), 0u) << "the statement never ended";
        if (outcome.index() == 0) {
          auto& res = std::get<0>(outcome);
          EXPECT_TRUE(res && res->cancelled);
        }
      },
      std::chrono::seconds(20));
  ASSERT_TRUE(r) << r.error().full_text;
  // Exactly one ATTENTION reaches the server, sent after the request itself.
  EXPECT_EQ(f.connections().at(0).attentions, 1);
}
