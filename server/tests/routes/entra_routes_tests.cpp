/*
 * Exercises the Microsoft Entra sign-in routes. Start opens a pending flow and returns its
 * authorisation URL, the browser's callback posts the state and code, and poll reports the flow as
 * pending, as ready with the token exactly once, or as failed. EntraRoutes gives each test a fresh
 * pending-flow store and posts with a loopback Host header, which start needs to build the
 * redirect. EntraSignIn rebuilds the store from environment settings that point the token exchange
 * at a fake endpoint on loopback, so the whole exchange runs in-process. Browser opening goes
 * through state_.open_url, and turning standalone off hides the routes.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "../../../auth/tests/fake_token_endpoint.hpp"
#include "lumvex/auth/entra.hpp"
#include "lumvex/core/encoding.hpp"
#include "route_fixture.hpp"

namespace lumvex::server::routes::testing {
namespace {

class EntraRoutes : public RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    // Replaces the fixture's flow store so that flows started in one test never reach the next.
    state_.entra = auth::entra_pending_flows_new(auth::entra_config_default());
  }
  // The default Host is a loopback address with a port; start turns it into a localhost redirect
  // URI.
  HttpRequest post(std::string path, std::string body, std::string host = "127.0.0.1:5173") {
    auto r = request("POST", std::move(path), std::move(body));
    r.headers.add("Host", std::move(host));
    return r;
  }
};

TEST_F(EntraRoutes, start_creates_a_pending_flow_with_a_localhost_redirect) {
  auto a = call("entra_start_handler", post("/api/auth/entra/start", R"({"open_browser":false})"));
  ASSERT_EQ(a.res.status, 200u) << a.res.body;
  const auto& data = *a.json.find("data");
  EXPECT_FALSE(data.find("opened")->as_bool());
  const std::string url = data.find("auth_url")->as_string();
  EXPECT_NE(url.find("redirect_uri=http%3A%2F%2Flocalhost%3A5173%2F"), std::string::npos) << url;
  const std::string flow = data.find("flow_id")->as_string();

  auto poll = call("entra_poll_handler", post("/api/auth/entra/poll", R"({"flow_id":")" + flow + R"("})"));
  EXPECT_EQ(poll.res.body, R"({"data":{"status":"pending"}})");
  auto unknown = call("entra_poll_handler", post("/api/auth/entra/poll", R"({"flow_id":"nope"})"));
  EXPECT_EQ(unknown.res.status, 404u);
  // Callback looks flows up by state, not by flow id; an unknown state is a 404 carrying its own
  // message.
  auto callback = call("entra_callback_handler", post("/api/auth/entra/callback", R"({"state":"nope","code":"c"})"));
  EXPECT_EQ(callback.res.status, 404u);
  EXPECT_EQ(callback.error_message(), "Not found: sign-in flow not found or expired");
}

TEST_F(EntraRoutes, browser_opening_needs_the_desktop_host) {
  // Without an open_url hook the server has no way to open a browser, so it answers 501.
  auto refused = call("entra_start_handler", post("/api/auth/entra/start", R"({"open_browser":true})"));
  EXPECT_EQ(refused.res.status, 501u);
  std::string opened_url;
  // The hook signals success by returning no message; any message makes start fail with
  // INTERNAL_ERROR, as the last call shows.
  state_.open_url = [&](const std::string& url) -> std::optional<std::string> {
    opened_url = url;
    return std::nullopt;
  };
  auto a = call("entra_start_handler", post("/api/auth/entra/start", R"({"open_browser":true})"));
  ASSERT_EQ(a.res.status, 200u) << a.res.body;
  EXPECT_TRUE(a.json.find("data")->find("opened")->as_bool());
  EXPECT_EQ(opened_url, a.json.find("data")->find("auth_url")->as_string());
  state_.open_url = [](const std::string&) -> std::optional<std::string> { return "no browser"; };
  EXPECT_EQ(call("entra_start_handler", post("/api/auth/entra/start", R"({"open_browser":true})")).error_code(),
            "INTERNAL_ERROR");
}

TEST_F(EntraRoutes, server_mode_and_bad_requests_are_refused) {
  auto no_host = request("POST", "/api/auth/entra/start", R"({})");
  // Start is refused with an authentication error when there is no Host header to build a redirect
  // from.
  EXPECT_EQ(call("entra_start_handler", no_host).error_message(), "Authentication failed: missing Host header");
  auto not_json = post("/api/auth/entra/poll", R"({"flow_id":"x"})");
  // With Content-Type removed, the same JSON body is unsupported media (415); a JSON body that
  // lacks flow_id is 422 instead.
  not_json.headers.remove("Content-Type");
  EXPECT_EQ(call("entra_poll_handler", not_json).res.status, 415u);
  EXPECT_EQ(call("entra_poll_handler", post("/api/auth/entra/poll", "{}")).res.status, 422u);
  // Outside standalone mode the route answers as if it did not exist, naming the requested path.
  state_.standalone = false;
  auto a = call("entra_start_handler", post("/api/auth/entra/start", "{}"));
  EXPECT_EQ(a.res.status, 404u);
  EXPECT_EQ(a.error_message(), "Not found: /api/auth/entra/start");
}

// The whole sign-in through the routes, with the identity platform's token endpoint
// faked on loopback and chosen the way a deployment chooses it: LUMVEXDB_ENTRA_AUTHORITY.
class EntraSignIn : public EntraRoutes {
 protected:
  void SetUp() override {
    EntraRoutes::SetUp();
    ::setenv("LUMVEXDB_ENTRA_AUTHORITY", endpoint_.authority().c_str(), 1);
    ::setenv("LUMVEXDB_ENTRA_TENANT", "contoso", 1);
    // entra_config_from_env reads the variables only here, so they are cleared right afterwards
    // and cannot leak into later tests.
    state_.entra = auth::entra_pending_flows_new(auth::entra_config_from_env());
    ::unsetenv("LUMVEXDB_ENTRA_AUTHORITY");
    ::unsetenv("LUMVEXDB_ENTRA_TENANT");
  }
  // Starts a flow; its id and the state parameter the browser would bring back.
  std::pair<std::string, std::string> start() {
    auto a = call("entra_start_handler", post("/api/auth/entra/start", R"({"open_browser":false})"));
    EXPECT_EQ(a.res.status, 200u) << a.res.body;
    const auto& data = *a.json.find("data");
    const std::string url = data.find("auth_url")->as_string();
    EXPECT_TRUE(url.starts_with(endpoint_.authority() + "/contoso/oauth2/v2.0/authorize?")) << url;
    // "&state=" is seven characters, so the value starts at at + 7; if state were the last
    // parameter, end would be npos and substr would simply take the rest.
    auto at = url.find("&state=");
    auto end = url.find('&', at + 7);
    return {data.find("flow_id")->as_string(), url.substr(at + 7, end - at - 7)};
  }
  Answer poll(const std::string& flow) {
    return call("entra_poll_handler", post("/api/auth/entra/poll", R"({"flow_id":")" + flow + R"("})"));
  }
  Answer callback(const std::string& state, const std::string& code) {
    return call("entra_callback_handler",
                post("/api/auth/entra/callback", R"({"state":")" + state + R"(","code":")" + code + R"("})"));
  }
  auth::testing::FakeTokenEndpoint endpoint_;
};

TEST_F(EntraSignIn, callback_exchanges_the_code_and_poll_hands_the_token_out_once) {
  // An unsigned token whose payload carries preferred_username; the ready poll reports that name
  // as upn.
  const std::string jwt = "eyJhbGciOiJub25lIn0." +
                          base64_encode(R"({"preferred_username":"ada@example.com"})", Base64Alphabet::UrlSafe,
                                        Base64Padding::Unpadded) +
                          ".sig";
  endpoint_.reply_with(200, R"({"token_type":"Bearer","access_token":")" + jwt + R"(","expires_in":3599})");
  auto [flow, state] = start();
  EXPECT_EQ(poll(flow).res.body, R"({"data":{"status":"pending"}})");

  auto done = callback(state, "the-code");
  EXPECT_EQ(done.res.status, 200u);
  EXPECT_EQ(done.res.body, R"({"data":{"ok":true}})");
  // Exactly one exchange reaches the token endpoint, on the tenant path taken from
  // LUMVEXDB_ENTRA_TENANT, and it repeats the redirect_uri that the authorisation URL carried.
  auto sent = endpoint_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/contoso/oauth2/v2.0/token");
  EXPECT_NE(sent[0].body.find("code=the-code"), std::string::npos) << sent[0].body;
  EXPECT_NE(sent[0].body.find("redirect_uri=http%3A%2F%2Flocalhost%3A5173%2F"), std::string::npos) << sent[0].body;

  // The token, its upn and the endpoint's expires_in are handed out together on the first poll
  // after the callback.
  auto ready = poll(flow);
  EXPECT_EQ(ready.res.body, R"({"data":{"status":"ready","token":")" + jwt +
                                R"(","upn":"ada@example.com","expires_in_secs":3599}})");
  EXPECT_EQ(poll(flow).res.status, 404u);  // handed out once
  // The state cannot be used a second time either.
  EXPECT_EQ(callback(state, "the-code").res.status, 404u);
}

TEST_F(EntraSignIn, refused_and_unreadable_exchanges_fail_the_callback_and_the_flow) {
  struct Case {
    unsigned status;
    std::string reply;
    std::string message;
  };
  // A 400 carries its error_description into the message; a 200 reply without access_token counts
  // as unreadable.
  const std::vector<Case> cases = {
      {400, R"({"error":"invalid_grant","error_description":"AADSTS70008: expired"})",
       "Authentication failed: Microsoft sign-in failed: AADSTS70008: expired"},
      {200, R"({"token_type":"Bearer"})",
       "Authentication failed: Microsoft sign-in service returned an unexpected response"},
  };
  for (const auto& c : cases) {
    endpoint_.reply_with(c.status, c.reply);
    auto [flow, state] = start();
    auto done = callback(state, "c");
    EXPECT_EQ(done.res.status, 401u) << c.reply;
    EXPECT_EQ(done.error_code(), "AUTH_FAILED");
    EXPECT_EQ(done.error_message(), c.message);
    auto polled = poll(flow);
    // An answer without data leaves status empty, so any error reply fails the expectation below.
    const std::string status = polled.json.find("data") ? polled.json.find("data")->find("status")->as_string() : "";
    // A refusal ends the flow; a reply without a token leaves it waiting for another try.
    EXPECT_EQ(status, c.status == 400 ? "failed" : "pending") << polled.res.body;
  }
}

TEST(EntraRedirect, loopback_address_is_spelled_localhost) {
  HeaderList h;
  h.add("Host", "127.0.0.1:8080");
  EXPECT_EQ(entra_redirect_host(h), "http://localhost:8080/");
  HeaderList v6;
  v6.add("Host", "[::1]:8080");
  EXPECT_EQ(entra_redirect_host(v6), "http://[::1]:8080/");
  EXPECT_FALSE(entra_redirect_host(HeaderList{}).has_value());
}

}  // namespace
}  // namespace lumvex::server::routes::testing
