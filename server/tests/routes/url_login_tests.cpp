/*
 * Tests the url_login route, which takes base64-encoded JSON connection credentials from a
 * `credentials` query parameter or a POST JSON body, opens a session, returns its token and sets a
 * cookie. The UrlLogin fixture builds payloads that point at an empty SQLite file in the test
 * directory and percent-escapes them for query strings. The tests cover session namespaces, the
 * ending of an earlier session, refusals that answer 401 without a cookie, and how
 * url_login_defaults fills SQL Server options.
 */
#include <fstream>
#include <gtest/gtest.h>

#include "lumvex/core/encoding.hpp"
#include "route_fixture.hpp"

namespace lumvex::server::routes::testing {
namespace {

class UrlLogin : public RouteTest {
 protected:
  // Creates url.db, or truncates it if it exists, on every call so the host path always exists.
  // `extra` is spliced in just before the closing brace, so it must begin with a comma, e.g.
  // `,"user_id":"u1"`.
  std::string payload(const std::string& extra = "") {
    std::ofstream{dir_ / "url.db"};  // a URL login opens an existing file
    return base64_encode(R"({"type":"SQLite","host":")" + (dir_ / "url.db").string() + "\"" + extra + "}");
  }
  static std::string escaped(const std::string& b64) {
    std::string out;
    // Base64 may hold '+', '/' and '='; in a query string '+' can decode as a space, so all three
    // are percent-encoded, e.g. "ab+/=" becomes "ab%2B%2F%3D".
    for (char c : b64) out += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
    return out;
  }
};

TEST_F(UrlLogin, query_or_body_credentials_open_a_session) {
  auto get = call("url_login", request("GET", "/api/auth/url-login?credentials=" + escaped(payload())));
  ASSERT_EQ(get.res.status, 200u) << get.res.body;
  EXPECT_EQ(get.data_text("database_type"), "sqlite");
  // Credentials without a user_id put the session in the "shared" namespace.
  EXPECT_EQ(sessions_->namespace_of(get.data_text("token")), "shared");
  ASSERT_TRUE(get.header("Set-Cookie").has_value());

  // the query wins; the body is not even parsed
  auto both = call("url_login",
                   request("POST", "/api/auth/url-login?credentials=" + escaped(payload()), "not json at all"));
  EXPECT_EQ(both.res.status, 200u) << both.res.body;

  auto body = request("POST", "/api/auth/url-login", "{\"credentials\":\"" + payload(R"(,"user_id":"u1")") + "\"}");
  // With the Content-Type header removed, the route must still read the body as JSON.
  body.headers.remove("Content-Type");
  auto posted = call("url_login", body);
  ASSERT_EQ(posted.res.status, 200u) << posted.res.body;
  // With a user_id, the namespace is the first 12 hex characters of SHA-256("u1").
  EXPECT_EQ(sessions_->namespace_of(posted.data_text("token")), sha256_hex("u1").substr(0, 12));

  // a previous session is ended once the new one exists
  auto again = call("url_login", request("GET", "/api/auth/url-login?credentials=" + escaped(payload()), "",
                                         posted.data_text("token")));
  ASSERT_EQ(again.res.status, 200u);
  // The token sent with this request no longer names a session.
  EXPECT_FALSE(sessions_->has(posted.data_text("token")));
}

TEST_F(UrlLogin, refusals_are_auth_failures_without_cookie) {
  struct Case {
    HttpRequest req;
    std::string message;
  };
  std::vector<Case> cases;
  // The parameter name is matched case-sensitively, so "Credentials" counts as missing.
  cases.push_back({request("GET", "/api/auth/url-login?Credentials=x"),
                   "Authentication failed: Missing 'credentials' (provide as POST JSON body or GET query parameter)"});
  // A body of 65537 spaces is refused for its length before any JSON parsing.
  cases.push_back({request("POST", "/api/auth/url-login", std::string(65537, ' ')),
                   "Authentication failed: Failed to read request body: length limit exceeded"});
  cases.push_back({request("GET", "/api/auth/url-login?credentials=" + escaped(payload(R"(,"session_persistence":"resource")"))),
                   "Authentication failed: session_persistence=resource requires resource_id"});
  // The override is refused even when it is an empty string.
  cases.push_back(
      {request("GET", "/api/auth/url-login?credentials=" +
                          escaped(base64_encode(R"({"type":"oracle","host":"db","database":"x","advanced_options":{"driver":"oracle","connection_string_override":""}})"))),
       "Authentication failed: Oracle connection_string_override is not permitted on URL-login credentials \u2014 "
       "use /api/connect after authentication"});
  cases.push_back({request("GET", "/api/auth/url-login?credentials=" +
                                      escaped(base64_encode(R"({"type":"db2","host":"h"})"))),
                   "Authentication failed: Unknown database type: db2"});
  for (auto& c : cases) {
    auto a = call("url_login", c.req);
    // The target is cut to 80 characters so a failure message stays short.
    EXPECT_EQ(a.res.status, 401u) << c.req.target.substr(0, 80) << a.res.body;
    EXPECT_EQ(a.error_message(), c.message);
    EXPECT_FALSE(a.header("Set-Cookie").has_value());
  }
  // A non-string `credentials` value is reported as invalid JSON; only the prefix is checked
  // because the parser's detail follows it.
  auto bad_json = call("url_login", request("POST", "/api/auth/url-login", R"({"credentials":1})"));
  EXPECT_TRUE(bad_json.error_message().starts_with("Authentication failed: Invalid JSON body: ")) << bad_json.error_message();
}

// url_login_defaults sets trust_server_certificate to true only for SQL Server when the option is
// unset and the auth mode is not AadToken; an explicit false is kept, and other types get no
// advanced options.
TEST(UrlLoginDefaults, sql_server_trusts_certificate_unless_told_otherwise) {
  ConnectRequest bare;
  bare.type = DatabaseType::Mssql;
  url_login_defaults(bare);
  ASSERT_TRUE(bare.advanced_options && bare.advanced_options->mssql());
  EXPECT_EQ(bare.advanced_options->mssql()->trust_server_certificate, true);

  MssqlAdvancedOptions explicit_false;
  explicit_false.trust_server_certificate = false;
  ConnectRequest told = bare;
  told.advanced_options = AdvancedOptions{explicit_false};
  url_login_defaults(told);
  EXPECT_EQ(told.advanced_options->mssql()->trust_server_certificate, false);

  MssqlAdvancedOptions aad;
  aad.auth_mode = MssqlAuthMode::AadToken;
  ConnectRequest token = bare;
  token.advanced_options = AdvancedOptions{aad};
  url_login_defaults(token);
  EXPECT_FALSE(token.advanced_options->mssql()->trust_server_certificate.has_value());

  ConnectRequest pg;
  pg.type = DatabaseType::Postgres;
  url_login_defaults(pg);
  EXPECT_FALSE(pg.advanced_options.has_value());
}

}  // namespace
}  // namespace lumvex::server::routes::testing
