// The routes behind the real server: route table, middleware and a socket.
#include <gtest/gtest.h>

#include "route_fixture.hpp"
#include "test_server.hpp"

namespace lumvex::server::routes::testing {
namespace {

namespace st = lumvex::server::testing;

using HttpRoutes = RouteTest;

std::string token_of(const st::Reply& r) {
  auto v = parse_json(r.body).value();
  return v.find("data")->find("token")->as_string();
}

TEST_F(HttpRoutes, connect_query_and_disconnect_over_the_socket) {
  auto path = (dir_ / "http.db").string();
  seed(path, "CREATE TABLE t(id INTEGER PRIMARY KEY); INSERT INTO t VALUES (7);");
  auto config = st::TestServer::plain_config();
  config.handlers = registry_;
  st::TestServer server(std::move(config));
  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};

  auto connected = st::send(server.port(), {"POST", "/api/connect", json, R"({"type":"sqlite","host":")" + path + R"("})"});
  ASSERT_EQ(connected.status, 200u) << connected.body;
  const std::string token = token_of(connected);
  ASSERT_TRUE(connected.header("set-cookie").has_value());
  server.sdk().add_session(token);  // the stand-in SDK's view of the new session
  auto with_cookie = json;
  with_cookie.emplace_back("Cookie", "lumvexdb_session=" + token);

  auto rows = st::send(server.port(), {"POST", "/api/query", with_cookie, R"({"sql":"SELECT id FROM t"})"});
  ASSERT_EQ(rows.status, 200u) << rows.body;
  EXPECT_NE(rows.body.find("\"type\":\"rows\""), std::string::npos);

  auto drop = st::send(server.port(), {"POST", "/api/query", with_cookie, R"({"sql":"DROP TABLE t"})"});
  EXPECT_EQ(drop.status, 409u);

  auto columns = st::send(server.port(), {"GET", "/api/schemas/main/tables/t/columns", with_cookie, ""});
  ASSERT_EQ(columns.status, 200u) << columns.body;
  EXPECT_NE(columns.body.find("\"name\":\"id\""), std::string::npos);

  auto ended = st::send(server.port(), {"DELETE", "/api/disconnect", with_cookie, ""});
  ASSERT_EQ(ended.status, 200u) << ended.body;
  EXPECT_EQ(ended.header("set-cookie"), "lumvexdb_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
  EXPECT_FALSE(sessions_->has(token));
  server.shutdown();
}

}  // namespace
}  // namespace lumvex::server::routes::testing
