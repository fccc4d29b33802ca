/*
 * Checks how build_oracle_connect_string turns a ConnectRequest into an Oracle connect string,
 * read through the expected-style value or error it returns. The request helper builds an Oracle
 * request for service ORCLPDB1. It attaches Oracle advanced options only when a load-balance
 * choice is given, so cases without one cover absent options. The cases cover the bare, tcp and
 * tcps forms, host text with its default port, the trimmed override, options of another kind, and
 * refusal of text that could add parameters.
 */
#include <gtest/gtest.h>

#include "lumvex/oracle/connect_string.hpp"

using namespace lumvex;
using lumvex::oracle::build_oracle_connect_string;

namespace {

// The text a Connection error carries, without its display prefix.
inline std::string conn_text(const lumvex::AppError& e) {
  // get_if yields null for other error kinds, so a wrong-kind failure still prints readable text
  // in the assertion message.
  const auto* c = e.get_if<lumvex::errors::Connection>();
  return c ? c->message : "(not a Connection error: " + e.message() + ")";
}

ConnectRequest request(std::vector<HostEntry> hosts, SslMode ssl, std::optional<bool> balance = std::nullopt) {
  ConnectRequest r;
  r.type = DatabaseType::Oracle;
  r.hosts = std::move(hosts);
  r.database = "ORCLPDB1";
  r.ssl_mode = ssl;
  // Leaving balance as nullopt keeps advanced_options unset, which differs from passing an
  // explicit false.
  if (balance) {
    OracleAdvancedOptions o;
    o.load_balance = balance;
    r.advanced_options = AdvancedOptions{o};
  }
  return r;
}

const std::vector<HostEntry> kOne{{"db1", 1521}};
const std::vector<HostEntry> kTwo{{"db1", 1521}, {"db2", 1522}};

TEST(OracleConnectString, BuildsEasyConnectForms) {
  struct Case {
    ConnectRequest req;
    std::string want;
  } cases[] = {
      {request(kOne, SslMode::Disable, true), "//db1:1521/ORCLPDB1"},
      {request(kOne, SslMode::Require, true), "tcps://db1:1521/ORCLPDB1?ssl_server_dn_match=yes"},
      {request(kTwo, SslMode::Disable, true), "tcp://db1:1521,db2:1522/ORCLPDB1?load_balance=on"},
      {request(kTwo, SslMode::Prefer, true), "tcps://db1:1521,db2:1522/ORCLPDB1?load_balance=on&ssl_server_dn_match=yes"},
      {request(kTwo, SslMode::Require, false), "tcps://db1:1521,db2:1522/ORCLPDB1?ssl_server_dn_match=yes"},
      {request(kTwo, SslMode::Require), "tcps://db1:1521,db2:1522/ORCLPDB1?ssl_server_dn_match=yes"},
      {request(kTwo, SslMode::Disable), "tcp://db1:1521,db2:1522/ORCLPDB1"},
  };
  // ASSERT_TRUE ends the test on the first failing case, so *s is never read from an error result.
  for (const auto& c : cases) {
    auto s = build_oracle_connect_string(c.req);
    ASSERT_TRUE(s) << c.want << ": " << conn_text(s.error());
    EXPECT_EQ(*s, c.want);
  }
}

TEST(OracleConnectString, HostTextAndDefaultPort) {
  ConnectRequest r;
  r.type = DatabaseType::Oracle;
  // The space after the comma is dropped, db1 has no port and gets 1521, and db2 keeps its own
  // 1600.
  r.host = "db1, db2:1600";
  r.database = "svc.example";
  r.ssl_mode = SslMode::Disable;
  EXPECT_EQ(build_oracle_connect_string(r).value(), "tcp://db1:1521,db2:1600/svc.example");
  // A request-level port replaces 1521 for a host without one, and a single host gives the form
  // without the tcp scheme.
  r.port = 1700;
  r.host = "db1";
  EXPECT_EQ(build_oracle_connect_string(r).value(), "//db1:1700/svc.example");
}

TEST(OracleConnectString, OverrideIsTrimmedAndWinsOverEverything) {
  ConnectRequest r = request(kTwo, SslMode::Require, true);
  auto& o = std::get<OracleAdvancedOptions>(r.advanced_options->v);
  o.connection_string_override = "  (DESCRIPTION=(ADDRESS=(HOST=x)))\t";
  EXPECT_EQ(build_oracle_connect_string(r).value(), "(DESCRIPTION=(ADDRESS=(HOST=x)))");
  // A whitespace-only override is an error rather than falling back to the built string.
  o.connection_string_override = " \t ";
  auto e = build_oracle_connect_string(r);
  ASSERT_FALSE(e);
  EXPECT_EQ(conn_text(e.error()), "connection_string_override is empty");
}

TEST(OracleConnectString, OtherKindsOptionsAreIgnored) {
  ConnectRequest r = request(kTwo, SslMode::Disable);
  PostgresAdvancedOptions pg;
  // Postgres options replace the Oracle ones entirely, so the result matches the no-options case.
  r.advanced_options = AdvancedOptions{pg};
  EXPECT_EQ(build_oracle_connect_string(r).value(), "tcp://db1:1521,db2:1522/ORCLPDB1");
}

TEST(OracleConnectString, RefusesTextThatWouldAddParameters) {
  // Each service holds a character such as ?, &, /, a parenthesis or a space that must be refused
  // rather than copied into the string.
  const char* bad_services[] = {"ORCL?wallet_location=/tmp/x", "ORCL&ssl_server_dn_match=no", "a/b", "x(y)", "a b"};
  for (const char* svc : bad_services) {
    ConnectRequest r = request(kOne, SslMode::Require);
    r.database = svc;
    auto s = build_oracle_connect_string(r);
    EXPECT_FALSE(s) << svc << " gave " << s.value_or("");
  }
  // Each bad host is also tried as the second entry, so every host is checked, not just the first.
  const char* bad_hosts[] = {"db1?x=y", "db1/ORCL", "(HOST=x)", ""};
  for (const char* h : bad_hosts) {
    EXPECT_FALSE(build_oracle_connect_string(request({{h, 1521}}, SslMode::Disable))) << h;
    EXPECT_FALSE(build_oracle_connect_string(request({{"db0", 1521}, {h, 1521}}, SslMode::Disable))) << h;
  }
  // An empty host list is refused as well.
  EXPECT_FALSE(build_oracle_connect_string(request({}, SslMode::Disable)));
}

}  // namespace
