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
  // Sends real requests over a socket to a server built on the fixture's handler registry, so
  // routing, middleware and cookies all take part.
  auto path = (dir_ / "http.db").string();
  seed(path, "CREATE TABLE t(id INTEGER PRIMARY KEY); INSERT INTO t VALUES (7);");
  auto config = st::TestServer::plain_config();
  config.handlers = registry_;
  st::TestServer server(std::move(config));
  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};

  auto connected = st::send(server.port(), {"POST", "/api/connect", json, R"({"type":"sqlite","host":")" + path + R"(","create_if_missing":true})"});
  ASSERT_EQ(connected.status, 200u) << connected.body;
  const std::string token = token_of(connected);
  // Connect sets the session cookie; from here on, requests carry the token only as that cookie.
  ASSERT_TRUE(connected.header("set-cookie").has_value());
  server.sdk().add_session(token);  // the stand-in SDK's view of the new session
  auto with_cookie = json;
  with_cookie.emplace_back("Cookie", "lumvexdb_session=" + token);

  auto rows = st::send(server.port(), {"POST", "/api/query", with_cookie, R"({"sql":"SELECT id FROM t"})"});
  ASSERT_EQ(rows.status, 200u) << rows.body;
  EXPECT_NE(rows.body.find("\"type\":\"rows\""), std::string::npos);

  auto drop = st::send(server.port(), {"POST", "/api/query", with_cookie, R"({"sql":"DROP TABLE t"})"});
  // DROP TABLE is answered 409 and does not run, which is why t is still there for the columns
  // request below.
  EXPECT_EQ(drop.status, 409u);

  auto columns = st::send(server.port(), {"GET", "/api/schemas/main/tables/t/columns", with_cookie, ""});
  ASSERT_EQ(columns.status, 200u) << columns.body;
  EXPECT_NE(columns.body.find("\"name\":\"id\""), std::string::npos);

  auto ended = st::send(server.port(), {"DELETE", "/api/disconnect", with_cookie, ""});
  ASSERT_EQ(ended.status, 200u) << ended.body;
  // Disconnect clears the cookie with Max-Age=0 and removes the session from the fixture's
  // service.
  EXPECT_EQ(ended.header("set-cookie"), "lumvexdb_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
  EXPECT_FALSE(sessions_->has(token));
  server.shutdown();
}

// A driver with a 1 MiB result budget behind the real server: the answer is cut near it,
// says truncated with the notice, and an uncut answer keeps its form without one.
TEST_F(HttpRoutes, a_result_cut_by_bytes_carries_truncated_and_its_notice) {
  auto path = (dir_ / "big.db").string();
  seed(path, "CREATE TABLE t(id INTEGER PRIMARY KEY); INSERT INTO t VALUES (1);");
  // A separate session service and registry are built so that the 1 MiB result budget applies only
  // to this server; the download stash is shared with the fixture.
  sqlite::SqliteFactoryOptions options;
  options.result_byte_limit = std::size_t{1} << 20;
  auto sessions = std::make_shared<LocalSessionService>(std::make_shared<sqlite::SqliteDriverFactory>(options));
  RouteContext ctx;
  ctx.sessions = sessions;
  ctx.download_stash = stash_;
  HandlerRegistry registry;
  register_api_routes(registry, std::move(ctx));
  auto config = st::TestServer::plain_config();
  config.handlers = registry;
  st::TestServer server(std::move(config));
  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};

  auto connected = st::send(server.port(), {"POST", "/api/connect", json, R"({"type":"sqlite","host":")" + path + R"(","create_if_missing":true})"});
  ASSERT_EQ(connected.status, 200u) << connected.body;
  const std::string token = token_of(connected);
  server.sdk().add_session(token);
  auto with_cookie = json;
  with_cookie.emplace_back("Cookie", "lumvexdb_session=" + token);

  struct Case {
    std::string sql;
    std::size_t rows;
    bool truncated;
    std::optional<std::string> notice;
  };
  // Each recursive row is the hex of 50000 zero bytes, which is 100000 characters. Ten rows make
  // 1000000 bytes, under the 1048576-byte budget, and an eleventh row would pass it; the second
  // query stays far below.
  const std::vector<Case> cases{
      {"WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 50) "
       "SELECT hex(zeroblob(50000)) AS h FROM c",
       10, true, "Result cut at 1 MiB; add a LIMIT or select fewer columns"},
      {"SELECT id FROM t", 1, false, std::nullopt},
  };
  for (const auto& c : cases) {
    JsonValue body = JsonValue::object({{"sql", JsonValue::string(c.sql)}});
    auto reply = st::send(server.port(), {"POST", "/api/query", with_cookie, write_json(body)});
    ASSERT_EQ(reply.status, 200u) << reply.body.substr(0, 300);
    // The whole reply stays within the budget plus 4096 bytes for the envelope around the rows.
    EXPECT_LT(reply.body.size(), (std::size_t{1} << 20) + 4096) << c.sql;
    auto parsed = parse_json(reply.body);
    ASSERT_TRUE(parsed.has_value()) << c.sql;
    const JsonValue* data = parsed->find("data");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->find("rows")->as_array().size(), c.rows) << c.sql;
    EXPECT_EQ(data->find("truncated")->as_bool(), c.truncated) << c.sql;
    const JsonValue* notice = data->find("notice");
    EXPECT_EQ(notice ? std::optional<std::string>(notice->as_string()) : std::nullopt, c.notice) << c.sql;
    // "notice", when present, follows the five members of the record.
    EXPECT_EQ(data->as_object().size(), c.notice ? 7u : 6u) << c.sql;
  }
  // The sessions are closed on the fixture's runner before the server stops.
  runner_.run(sessions->close_all());
  server.shutdown();
}

}  // namespace
}  // namespace lumvex::server::routes::testing
