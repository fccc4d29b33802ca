// Body limits, content types, the debug routes' readers and the Entra callback guard, all
// behind the real server: the faults sit between the socket and the handler.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../../../auth/tests/fake_token_endpoint.hpp"
#include "route_fixture.hpp"
#include "test_server.hpp"

namespace lumvex::server::routes::testing {
namespace {

namespace st = lumvex::server::testing;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A reply read off a raw connection: status line, and the body after the head.
struct RawReply {
  // Stays 0 when the reply is too short to hold a status code.
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

// Status is characters 9–11, as in "HTTP/1.1 200 OK", so the reply must be longer than 12
// characters. Content-Type is found in a lowercased copy of the head but cut from the original, so
// its case is kept. The body is everything after the blank line, and stays empty when there is
// none.
RawReply parse_raw(const std::string& text) {
  RawReply r;
  if (text.size() > 12) r.status = static_cast<unsigned>(std::atoi(text.substr(9, 3).c_str()));
  const auto head_end = text.find("\r\n\r\n");
  // With no blank line, head_end is npos and the head is the whole text.
  const std::string head = text.substr(0, head_end);
  std::string lower;
  for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Starting the match with "\r\n" finds the header only at the start of a line, never in the
  // status line. 16 is the length of "\r\ncontent-type: ". The lowercased copy has the same
  // offsets as head, since each byte maps to one byte.
  if (auto at = lower.find("\r\ncontent-type: "); at != std::string::npos)
    r.content_type = head.substr(at + 16, head.find("\r\n", at + 2) - at - 16);
  if (head_end != std::string::npos) r.body = text.substr(head_end + 4);
  return r;
}

// Puts a real TestServer over the fixture's handler registry, so each request passes socket
// reading, framing, body limits and content-type checks before it reaches a handler.
class ServerLimits : public RouteTest {
 protected:
  // A server in server mode over the routes, with a live SQLite session.
  void start_server(std::optional<LocalServerConfig> given = std::nullopt) {
    // Uses the plain config unless one is given. The registry and log-level state are then set
    // over either.
    auto config = given ? std::move(*given) : st::TestServer::plain_config();
    config.handlers = registry_;
    // The log-level state starts at "info", with a callback that returns nullopt whatever it is
    // given.
    config.log_level = std::make_shared<LogLevelState>("info", [](const std::string&) { return std::nullopt; });
    server_ = std::make_unique<st::TestServer>(std::move(config));
  }
  // Connects the SQLite sample through the handlers, then registers the token with the server's
  // sdk, so requests carrying it in the session cookie find the session.
  std::string live_session() {
    std::string token = connect_sample();
    server_->sdk().add_session(token);
    return token;
  }
  // Sends a head announcing `length` bytes and none of them; what the server answers.
  RawReply announce(const std::string& method, const std::string& path, std::uint64_t length,
                    const std::string& content_type, const std::string& cookie) {
    st::Client c(server_->port());
    std::string head = method + " " + path + " HTTP/1.1\r\nHost: " + server_->host() +
                       "\r\nContent-Type: " + content_type + "\r\nContent-Length: " + std::to_string(length) + "\r\n";
    // A Cookie header is sent only when one is given.
    if (!cookie.empty()) head += "Cookie: " + cookie + "\r\n";
    // The extra CRLF ends the head and no body bytes follow, so the answer is decided from the
    // head alone. read_until_closed needs the server to close the connection.
    c.write_raw(head + "\r\n");
    return parse_raw(c.read_until_closed());
  }
  std::unique_ptr<st::TestServer> server_;
};

// Over its route's limit, every route answers with its own error, JSON where the route
// answers JSON, before any of the body arrives.
TEST_F(ServerLimits, each_route_answers_its_own_error_over_its_own_limit) {
  start_server();
  const std::string cookie = "lumvexdb_session=" + live_session();
  struct Case {
    std::string method, path;
    std::uint64_t length;
    std::string content_type;
    unsigned status;
    std::string body;
  };
  // Each length is one byte over its route's limit: 52428801 = 50 MiB + 1, 33554433 = 32 MiB + 1,
  // 1048577 = 1 MiB + 1, 65537 = 64 KiB + 1, 2097153 = 2 MiB + 1. 40 << 20 is 40 MiB, far over the
  // download limit, and gets the same answer. /api/connect answers in plain text, and its
  // text/plain case gets 415 from the content-type check.
  const std::vector<Case> cases = {
      {"POST", "/api/import", 52428801, "application/json", 400,
       R"j({"error":{"code":"IMPORT_FAILED","message":"Import error: Request body too large (max 50MB)","status":400}})j"},
      {"POST", "/api/download", 33554433, "application/json", 413,
       R"({"error":{"message":"download payload too large or unreadable","status":413}})"},
      {"POST", "/api/download", 40u << 20, "application/json", 413,
       R"({"error":{"message":"download payload too large or unreadable","status":413}})"},
      {"POST", "/api/query", 1048577, "application/json", 413,
       R"({"error":{"code":"QUERY_TOO_LONG","message":"Query too long: 1048577 bytes, max 1048576 bytes","status":413}})"},
      {"POST", "/api/switch-database", 1048577, "application/json", 500,
       R"({"error":{"code":"INTERNAL_ERROR","message":"Internal error","status":500}})"},
      {"POST", "/api/auth/url-login", 65537, "application/json", 401,
       R"({"error":{"code":"AUTH_FAILED","message":"Authentication failed: Failed to read request body: length limit exceeded","status":401}})"},
      {"POST", "/api/connect", 2097153, "application/json", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"POST", "/api/connect", 2097153, "text/plain", 415, "Expected request with `Content-Type: application/json`"},
  };
  for (const auto& c : cases) {
    auto r = announce(c.method, c.path, c.length, c.content_type, cookie);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.length;
    EXPECT_EQ(r.body, c.body) << c.path << " " << c.length;
  }
}

TEST_F(ServerLimits, bodies_read_past_the_limit_get_the_route_error_and_imports_above_two_mib_are_read) {
  start_server();
  const std::string cookie = "lumvexdb_session=" + live_session();
  const Headers json = {{"Content-Type", "application/json"}, {"Cookie", cookie}};

  // A 3 MiB import lies between the old framework limit and the route's own.
  const std::string big(3u << 20, 'x');
  // The 3 MiB string sits inside one row's name and is appended to main.t. It must import as
  // exactly one row with no errors.
  auto imported = st::send(server_->port(), {"POST", "/api/import", json,
                                             R"({"schema":"main","table":"t","format":"json","data":"[{\"id\":3,\"name\":\")" +
                                                 big + R"(\"}]","mode":"append"})"});
  EXPECT_EQ(imported.status, 200u) << imported.body.substr(0, 300);
  EXPECT_EQ(imported.body, R"({"data":{"rows_imported":1,"errors":[]}})");

  // No length announced: the limit is met while the chunks are read.
  st::Client c(server_->port());
  // One byte over the query limit, sent as a single chunk with no Content-Length, so the limit can
  // only be met while the chunk is read.
  const std::size_t chunk = 1048577;
  char size_hex[32];
  // Chunk sizes are hex: 1048577 is 100001.
  std::snprintf(size_hex, sizeof size_hex, "%zx", chunk);
  c.write_raw("POST /api/query HTTP/1.1\r\nHost: " + server_->host() +
              "\r\nContent-Type: application/json\r\nCookie: " + cookie + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
              size_hex + "\r\n" + std::string(chunk, ' ') + "\r\n0\r\n\r\n");
  auto r = parse_raw(c.read_until_closed());
  EXPECT_EQ(r.status, 413u);
  // Unlike the announced-length cases, this also checks that the reply is labelled JSON.
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body,
            R"({"error":{"code":"QUERY_TOO_LONG","message":"Query too long: 1048577 bytes, max 1048576 bytes","status":413}})");
}

// With a 150 ms body timeout, the head announces 20 bytes but only the 5 bytes {"lev follow. The
// server must stop waiting, answer 408 and close.
TEST_F(ServerLimits, a_body_that_stops_arriving_gets_408_and_the_connection_closes) {
  auto config = st::TestServer::plain_config();
  config.serve.request_body_timeout = std::chrono::milliseconds(150);
  start_server(std::move(config));
  const std::string cookie = "lumvexdb_session=" + live_session();
  st::Client c(server_->port());
  c.write_raw("POST /api/debug/log-level HTTP/1.1\r\nHost: " + server_->host() + "\r\nCookie: " + cookie +
              "\r\nContent-Type: application/json\r\nContent-Length: 20\r\n\r\n{\"lev");
  auto r = parse_raw(c.read_until_closed());
  EXPECT_EQ(r.status, 408u);
}

// The baseline check takes the JSON types the routes' readers take.
TEST_F(ServerLimits, json_media_types_pass_the_baseline_check) {
  start_server();
  const std::string cookie = "lumvexdb_session=" + live_session();
  struct Case {
    std::string path, content_type;
    unsigned status;
  };
  // application/json and application/<subtype>+json pass, ignoring case and parameters after ';'.
  // text/json, text/plain and application/+json, whose subtype before +json is empty, get 415 with
  // a fixed plain-text body. The last case shows the query route takes a +json type too.
  const std::vector<Case> cases = {
      {"/api/debug/log-level", "application/json", 200},
      {"/api/debug/log-level", "application/vnd.x+json", 200},
      {"/api/debug/log-level", "Application/JSON; charset=utf-8", 200},
      {"/api/debug/log-level", "application/problem+json;charset=utf-8", 200},
      {"/api/debug/log-level", "text/json", 415},
      {"/api/debug/log-level", "text/plain", 415},
      {"/api/debug/log-level", "application/+json", 415},
      {"/api/query", "application/vnd.x+json", 200},
  };
  for (const auto& c : cases) {
    // Each route gets a body it accepts, so a 200 shows that the media type passed.
    const std::string body = c.path == "/api/query" ? R"({"sql":"SELECT 1"})" : R"({"level":"info"})";
    auto r = st::send(server_->port(), {"POST", c.path, {{"Content-Type", c.content_type}, {"Cookie", cookie}}, body});
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.content_type << " " << r.body;
    if (c.status == 415) {
      EXPECT_EQ(r.body, "Expected request with `Content-Type: application/json`");
    }
  }
}

// The debug routes read their records like every other reader route.
TEST_F(ServerLimits, debug_routes_read_records_with_paths_and_positions) {
  start_server();
  const std::string cookie = "lumvexdb_session=" + live_session();
  struct Case {
    std::string path, body;
    unsigned status;
    std::string answer;
  };
  // Prefix of the 422 answers, given for JSON that parses but does not fit the record.
  const std::string bad_fields = "Failed to deserialize the JSON body into the target type: ";
  // Worked cases. A one-element array fills the record by position, and unknown members such as
  // verbose are ignored. Duplicate, null or missing fields, an empty array or a bare string give
  // 422 with the field and its line and column. Text that does not parse as JSON, with trailing
  // characters or an empty body, gives 400.
  const std::vector<Case> cases = {
      {"/api/debug/log-level", R"(["debug"])", 200, R"({"data":{"level":"debug"}})"},
      {"/api/debug/log-level", R"({"level":"info","verbose":{"a":[1,{"b":null}]}})", 200, R"({"data":{"level":"info"}})"},
      {"/api/debug/log-level", R"({"level":"info","level":"debug"})", 422,
       bad_fields + "duplicate field `level` at line 1 column 23"},
      {"/api/debug/log-level", R"({"level":null})", 422,
       bad_fields + "level: invalid type: null, expected a string at line 1 column 13"},
      {"/api/debug/log-level", "{}", 422, bad_fields + "missing field `level` at line 1 column 2"},
      {"/api/debug/log-level", "[]", 422,
       bad_fields + "invalid length 0, expected struct SetLogLevelRequest with 1 element at line 1 column 2"},
      {"/api/debug/log-level", R"("info")", 422,
       bad_fields + "invalid type: string \"info\", expected struct SetLogLevelRequest at line 1 column 6"},
      {"/api/debug/log-level", R"(["info","x"])", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 9"},
      {"/api/debug/log-level", "", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"/api/debug/open-url", R"({"url":5})", 422, bad_fields + "url: invalid type: integer `5`, expected a string at line 1 column 8"},
      {"/api/debug/open-url", R"({"url":"a","url":"b"})", 422, bad_fields + "duplicate field `url` at line 1 column 16"},
  };
  for (const auto& c : cases) {
    auto r = st::send(server_->port(), {"POST", c.path, {{"Content-Type", "application/json"}, {"Cookie", cookie}}, c.body});
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
}

// The system browser finishing a sign-in has no launch cookie; only its one callback,
// carrying a pending flow's state, gets past the launch-secret guard.
class DesktopSignIn : public ServerLimits {
 protected:
  // The authority variable is set only around start_server, and points sign-in at the fake token
  // endpoint. The server runs standalone and requires the launch secret.
  void SetUp() override {
    ServerLimits::SetUp();
    ::setenv("LUMVEXDB_ENTRA_AUTHORITY", endpoint_.authority().c_str(), 1);
    auto config = st::TestServer::plain_config();
    config.standalone = true;
    config.launch_secret = SecretString(std::string(kSecret));
    start_server(std::move(config));
    ::unsetenv("LUMVEXDB_ENTRA_AUTHORITY");
  }
  // Posts JSON with a localhost Host header naming the server's port. The launch cookie is added
  // only on request; that is the only difference between the window's requests and the browser's
  // in these tests.
  st::Reply post(const std::string& path, const std::string& body, bool with_cookie) {
    Headers h = {{"Content-Type", "application/json"}, {"Host", "localhost:" + std::to_string(server_->port())}};
    if (with_cookie) h.emplace_back("Cookie", "lumvexdb_launch=" + std::string(kSecret));
    return st::send(server_->port(), {"POST", path, h, body});
  }
  // Starts a flow from the window; the state the identity platform hands the browser back.
  std::string start_flow() {
    auto started = post("/api/auth/entra/start", R"({"open_browser":false})", true);
    EXPECT_EQ(started.status, 200u) << started.body;
    // value() requires the start answer to parse as JSON.
    const std::string url = parse_json(started.body).value().find("data")->find("auth_url")->as_string();
    // The state is the text after "&state=", which is 7 characters, up to the next '&' in the auth
    // URL.
    const auto at = url.find("&state=") + 7;
    return url.substr(at, url.find('&', at) - at);
  }
  // Posts the state and a fixed code to the callback route, with or without the launch cookie.
  st::Reply callback(const std::string& state, bool with_cookie) {
    return post("/api/auth/entra/callback", R"({"state":")" + state + R"(","code":"the-code"})", with_cookie);
  }
  static constexpr std::string_view kSecret = "launch-secret-for-tests";
  // The guard's fixed refusal; the tests compare whole bodies against it.
  static constexpr std::string_view kRefused =
      R"({"error":{"code":"AUTH_FAILED","message":"Missing or invalid launch secret","status":401}})";
  auth::testing::FakeTokenEndpoint endpoint_;
};

// Without the cookie, a wrong state and the start and poll routes are refused. The right state is
// admitted once and makes exactly one exchange with the token endpoint. After that it is refused,
// and no second exchange happens.
TEST_F(DesktopSignIn, callback_without_the_cookie_is_admitted_once_for_a_pending_state) {
  endpoint_.reply_with(200, R"({"token_type":"Bearer","access_token":"a.b.c","expires_in":60})");
  const std::string state = start_flow();

  EXPECT_EQ(callback("not-" + state, false).body, kRefused);
  EXPECT_EQ(post("/api/auth/entra/start", R"({"open_browser":false})", false).body, kRefused);
  EXPECT_EQ(post("/api/auth/entra/poll", R"({"flow_id":"x","state":")" + state + R"("})", false).body, kRefused);

  auto admitted = callback(state, false);
  EXPECT_EQ(admitted.status, 200u);
  EXPECT_EQ(admitted.body, R"({"data":{"ok":true}})");
  EXPECT_EQ(endpoint_.requests().size(), 1u);
  // Used: the state admits nothing more.
  EXPECT_EQ(callback(state, false).body, kRefused);
  EXPECT_EQ(endpoint_.requests().size(), 1u);
}

// A 400 from the token endpoint makes the callback answer 401 with the sign-in failure in its
// message. The state is spent all the same, so the next callback is refused by the guard.
TEST_F(DesktopSignIn, a_failed_exchange_spends_the_state_too) {
  endpoint_.reply_with(400, R"({"error":"invalid_grant","error_description":"expired"})");
  const std::string state = start_flow();
  auto first = callback(state, false);
  EXPECT_EQ(first.status, 401u);
  EXPECT_NE(first.body.find("Microsoft sign-in failed"), std::string::npos) << first.body;
  EXPECT_EQ(callback(state, false).body, kRefused);
}

}  // namespace
}  // namespace lumvex::server::routes::testing
