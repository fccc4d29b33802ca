// A NUL inside a name or database text would be cut where it meets the client library's C
// strings ("postgres\0junk" connects to "postgres"): such texts are refused, on the real
// server against the test PostgreSQL server (scripts/services).
#include <cstdlib>

#include "lumvex/core/encoding.hpp"

#include "settings_http_fixture.hpp"

namespace lumvex::server::routes::settings_testing {
namespace {

std::string env_text(const char* name) {
  // An unset variable reads as an empty string.
  const char* v = std::getenv(name);
  return v ? v : "";
}

class NulNames : public SettingsHttp {
 protected:
  void SetUp() override {
    SettingsHttp::SetUp();
    // SetUp runs before each test, so without the port variable every test here is skipped.
    if (env_text("LUMVEX_TEST_PG_PORT").empty()) GTEST_SKIP() << "LUMVEX_TEST_PG_* not set";
  }
  // The connect body for the test server, with one member replaced.
  static std::string connect_body(std::string_view member = {}, JsonValue value = JsonValue::null()) {
    JsonValue body = JsonValue::object();
    body.set("type", JsonValue::string("PostgreSQL"));
    body.set("host", JsonValue::string(env_text("LUMVEX_TEST_PG_HOST")));
    body.set("port", JsonValue::number_text(env_text("LUMVEX_TEST_PG_PORT")));
    body.set("username", JsonValue::string(env_text("LUMVEX_TEST_PG_USER")));
    body.set("password", JsonValue::string(env_text("LUMVEX_TEST_PG_PASSWORD")));
    body.set("database", JsonValue::string(env_text("LUMVEX_TEST_PG_DATABASE")));
    body.set("ssl_mode", JsonValue::string("disable"));
    // An empty member leaves the body as is; otherwise set replaces the member of that name.
    if (!member.empty()) body.set(std::string(member), std::move(value));
    return write_json(body);
  }
};

TEST_F(NulNames, names_and_database_texts_holding_nul_are_refused) {
  start();
  const std::string db = env_text("LUMVEX_TEST_PG_DATABASE");
  // The explicit length keeps the NUL and the four bytes after it; built from the literal alone,
  // the string would stop at the NUL.
  const std::string nul("\0junk", 5);
  struct Case {
    std::string member;
    JsonValue value;
    unsigned status;
  };
  // Each case swaps one member of an otherwise valid body: plain texts are refused with 422, while
  // a host inside the hosts list ends in 502.
  const std::vector<Case> cases = {
      {"database", JsonValue::string(db + nul), 422},
      {"username", JsonValue::string(env_text("LUMVEX_TEST_PG_USER") + nul), 422},
      {"host", JsonValue::string(env_text("LUMVEX_TEST_PG_HOST") + nul), 422},
      {"user_id", JsonValue::string("someone" + nul), 422},
      {"ssl_mode", JsonValue::string("disable" + nul), 422},
      // The host list has its own check of the characters of a host.
      {"hosts",
       JsonValue::array({JsonValue::object({{"host", JsonValue::string(env_text("LUMVEX_TEST_PG_HOST") + nul)},
                                            {"port", JsonValue::number_text(env_text("LUMVEX_TEST_PG_PORT"))}})}),
       502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    auto r = call("POST", "/api/connect", connect_body(c.member, c.value));
    EXPECT_EQ(r.status, c.status) << r.body;
    // A refused connect returns no data, so no token is issued.
    EXPECT_FALSE(r.data()) << r.body;
  }

  // The unchanged body must connect; its token serves the path and switch checks below.
  auto ok = call("POST", "/api/connect", connect_body());
  ASSERT_EQ(ok.status, 200u) << ok.body;
  const std::string token = ok.data()->find("token")->as_string();
  // The schema of a path, percent-decoded: "public%00x" is not "public".
  auto graph = call("GET", "/api/graph/public%00x", {}, token);
  EXPECT_EQ(graph.status, 400u) << graph.body;
  EXPECT_EQ(graph.message(), "Query failed: Schema, table and column names must not contain NUL characters");
  // The same schema without the NUL succeeds, so the 400 above comes from the NUL alone.
  EXPECT_EQ(call("GET", "/api/graph/public", {}, token).status, 200u);

  JsonValue sw = JsonValue::object();
  sw.set("database", JsonValue::string(db + nul));
  auto switched = call("POST", "/api/switch-database", write_json(sw), token);
  // Only the outcome is checked: any status but 200, and no data.
  EXPECT_NE(switched.status, 200u) << switched.body;
  EXPECT_FALSE(switched.data()) << switched.body;
}

// The URL login's payload reader refuses the same texts the connect route does.
TEST_F(NulNames, url_login_payloads_holding_nul_are_refused) {
  start();
  const std::string nul("\0junk", 5);
  const auto login = [&](std::string_view member = {}, JsonValue value = JsonValue::null()) {
    JsonValue body = JsonValue::object();
    // The connect body is base64-encoded into credentials, so the same member cases reach the
    // payload reader.
    body.set("credentials", JsonValue::string(base64_encode(connect_body(member, std::move(value)))));
    return call("POST", "/api/auth/url-login", write_json(body));
  };
  struct Case {
    std::string member;
    JsonValue value;
  };
  const std::vector<Case> cases = {
      {"database", JsonValue::string(env_text("LUMVEX_TEST_PG_DATABASE") + nul)},
      {"username", JsonValue::string(env_text("LUMVEX_TEST_PG_USER") + nul)},
      {"host", JsonValue::string(env_text("LUMVEX_TEST_PG_HOST") + nul)},
      {"user_id", JsonValue::string("someone" + nul)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    auto r = login(c.member, c.value);
    EXPECT_EQ(r.status, 401u) << r.body;
    EXPECT_TRUE(r.message().starts_with("Authentication failed: Invalid credentials JSON: invalid value: a text "
                                        "holding a NUL character"))
        << r.body;
    // A refused login sets no cookie.
    EXPECT_FALSE(r.set_cookie) << r.body;
  }
  // The unchanged payload logs in, so each refusal above is due to the NUL.
  auto ok = login();
  EXPECT_EQ(ok.status, 200u) << ok.body;
}

}  // namespace
}  // namespace lumvex::server::routes::settings_testing
