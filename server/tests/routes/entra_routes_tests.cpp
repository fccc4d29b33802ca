#include <gtest/gtest.h>

#include "lumvex/auth/entra.hpp"
#include "route_fixture.hpp"

namespace lumvex::server::routes::testing {
namespace {

class EntraRoutes : public RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    state_.entra = auth::entra_pending_flows_new(auth::entra_config_default());
  }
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
  auto callback = call("entra_callback_handler", post("/api/auth/entra/callback", R"({"state":"nope","code":"c"})"));
  EXPECT_EQ(callback.res.status, 404u);
  EXPECT_EQ(callback.error_message(), "Not found: sign-in flow not found or expired");
}

TEST_F(EntraRoutes, browser_opening_needs_the_desktop_host) {
  auto refused = call("entra_start_handler", post("/api/auth/entra/start", R"({"open_browser":true})"));
  EXPECT_EQ(refused.res.status, 501u);
  std::string opened_url;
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
  EXPECT_EQ(call("entra_start_handler", no_host).error_message(), "Authentication failed: missing Host header");
  auto not_json = post("/api/auth/entra/poll", R"({"flow_id":"x"})");
  not_json.headers.remove("Content-Type");
  EXPECT_EQ(call("entra_poll_handler", not_json).res.status, 415u);
  EXPECT_EQ(call("entra_poll_handler", post("/api/auth/entra/poll", "{}")).res.status, 422u);
  state_.standalone = false;
  auto a = call("entra_start_handler", post("/api/auth/entra/start", "{}"));
  EXPECT_EQ(a.res.status, 404u);
  EXPECT_EQ(a.error_message(), "Not found: /api/auth/entra/start");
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
