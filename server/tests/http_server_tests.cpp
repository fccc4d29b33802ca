/*
 * Starts a TestServer on a local port for each test and drives it over real sockets with the
 * testing Client, send and get helpers, then checks status codes, headers and exact bodies. Most
 * tests install recording handlers whose reply body names the handler reached, so routing,
 * middleware refusals and limits can be told apart from handler output. The shared fixtures are a
 * session token, its cookie and a JSON content-type header; a test registers the token on the
 * server's fake SDK before sending the cookie. Each config is built from plain_config, adjusted,
 * then moved into its own TestServer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string_view>

#include <poll.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumvex/core/json/writer.hpp"
#include "lumvex/server/embedded.hpp"
#include "lumvex/server/error_response.hpp"
#include "lumvex/server/middleware.hpp"
#include "test_server.hpp"

namespace lumvex::server {
namespace {

using testing::Client;
using testing::get;
using testing::Reply;
using testing::Request;
using testing::send;
using testing::TestServer;

// The session token that tests register with add_session and then present through kCookie.
constexpr const char* kToken = "tok-live-0123456789";
// The session cookie carrying kToken; a request needs it to get past the session check on routes
// that are not public.
const std::pair<std::string, std::string> kCookie{"Cookie", std::string("lumvexdb_session=") + kToken};
// Writes in these tests carry this header because the baseline refuses a POST with no content type
// or a non-JSON one with 415.
const std::pair<std::string, std::string> kJson{"Content-Type", "application/json"};

// Every handler answers with its own name, so a request shows where it landed.
HandlerRegistry recording_handlers() {
  // Keys a registry by every handler name in the route table, so any route the server matches has
  // a handler to answer it.
  HandlerRegistry reg;
  for (const auto& row : route_table())
    for (const auto& name : row.handlers)
      reg[name] = [name](HttpRequest& req, AppState) -> Task<HttpResponse> {
        HttpResponse r = text_response(200, name);
        // Path parameters are appended as " key=value" after the name, which lets the decoding
        // test check what the router extracted.
        for (const auto& [k, v] : req.path_params) r.body += " " + k + "=" + v;
        co_return r;
      };
  return reg;
}

// A plain config whose only change is the recording handlers.
LocalServerConfig recording_config() {
  auto c = TestServer::plain_config();
  c.handlers = recording_handlers();
  return c;
}

// Turns a route pattern into a concrete path by replacing each known placeholder with "v", e.g.
// "/api/schemas/{schema}/tables" becomes "/api/schemas/v/tables".
std::string fill_params(std::string path) {
  for (auto p : {std::string("{schema}"), std::string("{table}"), std::string("{id}"), std::string("{vault_id}")}) {
    auto at = path.find(p);
    // The search restarts from the beginning after each replacement; the loop ends because the
    // replacement "v" never contains the placeholder.
    while (at != std::string::npos) {
      path.replace(at, p.size(), "v");
      at = path.find(p);
    }
  }
  return path;
}

// Each route-table row holds parallel methods and handlers lists, so index i pairs a method with
// the handler expected to answer it.
TEST(ServerRouting, every_method_and_path_reaches_its_handler) {
  TestServer server(recording_config());
  server.sdk().add_session(kToken);
  Client client(server.port());
  for (const auto& row : route_table()) {
    for (std::size_t i = 0; i < row.methods.size(); ++i) {
      if (row.path.starts_with("/api/ws/")) continue;  // the upgrade guard is tested below
      const std::string path = fill_params(row.path);
      Request req{row.methods[i], path, {kCookie}, {}};
      // GET requests go without the JSON header and every other method carries it, so the
      // content-type check cannot refuse them.
      if (row.methods[i] != "GET") req.headers.push_back(kJson);
      auto r = client.send(req);
      EXPECT_EQ(r.status, 200u) << row.methods[i] << " " << path;
      // The body is compared by prefix because path parameters follow the handler name.
      EXPECT_TRUE(r.body.starts_with(row.handlers[i])) << row.methods[i] << " " << path << " -> " << r.body;
    }
  }
}

TEST(ServerRouting, literal_segments_beat_parameters_and_wrong_methods_get_allow) {
  TestServer server(recording_config());
  server.sdk().add_session(kToken);
  // The literal segment "from-session" is matched ahead of a parameter segment in the same
  // position, so this handler answers instead of one reading it as a parameter.
  auto from_session = send(server.port(), {"POST", "/api/connections/saved/from-session", {kCookie, kJson}, {}});
  EXPECT_EQ(from_session.body, "save_connection_from_session_handler");
  auto del = send(server.port(), {"DELETE", "/api/connections/saved/from-session", {kCookie}, {}});
  // A matched path with the wrong method gets 405, an empty body and an Allow header listing that
  // path's methods.
  EXPECT_EQ(del.status, 405u);
  EXPECT_EQ(del.header("Allow"), "POST");
  EXPECT_EQ(del.body, "");
  auto post_health = send(server.port(), {"POST", "/api/health", {kJson}, {}});
  EXPECT_EQ(post_health.status, 405u);
  // A GET route also advertises HEAD in Allow.
  EXPECT_EQ(post_health.header("Allow"), "GET,HEAD");
  auto ai = send(server.port(), {"PATCH", "/api/settings/ai", {kCookie, kJson}, {}});
  // Allow lists all of the path's methods in order, here four of them.
  EXPECT_EQ(ai.header("Allow"), "GET,HEAD,POST,DELETE");
  // An unmatched path falls through to the static page, which takes only GET and HEAD, so a POST
  // gets 405 with that Allow.
  auto unknown = send(server.port(), {"POST", "/nowhere", {kJson}, {}});
  EXPECT_EQ(unknown.status, 405u);
  EXPECT_EQ(unknown.header("Allow"), "GET,HEAD");
}

TEST(ServerRouting, path_parameters_are_percent_decoded_and_must_be_utf8) {
  TestServer server(recording_config());
  server.sdk().add_session(kToken);
  // %20 decodes to a space and %C3%A9 to the two UTF-8 bytes checked in the body.
  auto ok = get(server.port(), "/api/schemas/my%20schema/tables/t%C3%A9/columns", {kCookie});
  EXPECT_EQ(ok.body, "list_columns_handler schema=my schema table=t\xC3\xA9");
  // %FF decodes to a single byte that is not valid UTF-8, so the request is refused with 400
  // instead of reaching the handler.
  auto bad = get(server.port(), "/api/schemas/%FF/tables", {kCookie});
  EXPECT_EQ(bad.status, 400u);
}

TEST(ServerRouting, head_gets_the_get_headers_without_a_body) {
  // The default handlers are used here, so the real health route answers.
  TestServer server;
  auto g = get(server.port(), "/api/health");
  auto h = send(server.port(), {"HEAD", "/api/health", {}, {}});
  EXPECT_EQ(h.status, 200u);
  EXPECT_EQ(h.body, "");
  // HEAD drops the body but keeps the Content-Length the GET body would have.
  EXPECT_EQ(h.header("Content-Length"), g.header("Content-Length"));
  EXPECT_EQ(h.header("Content-Type"), "application/json");
}

TEST(ServerRouting, trailing_slash_is_not_the_route_and_needs_a_session) {
  TestServer server;
  // The trailing slash does not match the health route; the request falls to the static page,
  // which refuses an anonymous caller with 401.
  auto anon = get(server.port(), "/api/health/");
  EXPECT_EQ(anon.status, 401u);
  // A session added while the server runs takes effect on the next request.
  server.sdk().add_session(kToken);
  auto page = get(server.port(), "/api/health/", {kCookie});
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
}

TEST(ServerRouting, unimplemented_handlers_answer_501) {
  TestServer server;
  // The default handler set answers /api/connect with a 501 JSON error; this route needs no
  // session cookie.
  auto r = send(server.port(), {"POST", "/api/connect", {kJson}, "{}"});
  EXPECT_EQ(r.status, 501u);
  EXPECT_EQ(r.body, R"({"error":{"code":"NOT_IMPLEMENTED","message":"not implemented","status":501}})");
}

TEST(ServerAuth, refusals_have_the_exact_bodies_and_security_headers) {
  TestServer server;
  auto none = get(server.port(), "/api/query/history");
  EXPECT_EQ(none.status, 401u);
  // The message holds a literal em dash, written here as a universal character name.
  EXPECT_EQ(none.body,
            "{\"error\":{\"code\":\"AUTH_FAILED\",\"message\":\"No session \u2014 missing cookie or Authorization "
            "header\",\"status\":401}}");
  EXPECT_EQ(none.header("X-Frame-Options"), "DENY");
  // A lowercase "bearer" scheme is not accepted as a credential, so the reply is still 401.
  auto lower = get(server.port(), "/api/query/history", {{"Authorization", "bearer x"}});
  EXPECT_EQ(lower.status, 401u);
  // An unknown token gets a different code from a missing one, so clients can tell "no credential"
  // from "stale credential".
  auto unknown = get(server.port(), "/api/query/history", {{"Authorization", "Bearer nope"}});
  EXPECT_EQ(unknown.body, R"({"error":{"code":"SESSION_NOT_FOUND","message":"Session not found or expired","status":401}})");
}

TEST(ServerAuth, locked_app_answers_423_for_live_sessions_only) {
  TestServer server(recording_config());
  server.sdk().add_session(kToken);
  // The lock flag on the fake SDK is read per request.
  server.sdk().locked = true;
  auto locked = send(server.port(), {"POST", "/api/query", {kCookie, kJson}, "{}"});
  EXPECT_EQ(locked.status, 423u);
  EXPECT_EQ(locked.body, R"({"error":{"code":"LOCKED","message":"App is locked","status":423}})");
  // An unregistered token gets 401 rather than 423, so the session check runs before the lock
  // check.
  auto dead = send(server.port(), {"POST", "/api/query", {{"Cookie", "lumvexdb_session=other"}, kJson}, "{}"});
  EXPECT_EQ(dead.status, 401u);
  // The lock status and unlock routes stay reachable while locked, and unlock needs no session at
  // all.
  auto lock = get(server.port(), "/api/lock", {kCookie});
  EXPECT_EQ(lock.body, "get_lock_status_handler");
  auto unlock = send(server.port(), {"POST", "/api/lock/unlock", {kJson}, "{}"});
  EXPECT_EQ(unlock.body, "unlock_handler");
}

TEST(ServerRateLimits, eleventh_connect_in_a_window_is_refused) {
  TestServer server(recording_config());
  Client client(server.port());
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(client.send({"POST", "/api/connect?x=" + std::to_string(i), {kJson}, "{}"}).status, 200u);
  auto refused = client.send({"POST", "/api/connect", {kJson}, "{}"});
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body,
            R"({"error":{"code":"RATE_LIMITED","message":"Too many requests; try again shortly.","status":429}})");
  // A rate-limit refusal carries no Retry-After header, yet still gets the security headers.
  EXPECT_FALSE(refused.header("Retry-After"));
  EXPECT_EQ(refused.header("X-Content-Type-Options"), "nosniff");
  // The entra poll route is not counted against the connect window that was just exhausted.
  EXPECT_EQ(client.send({"POST", "/api/auth/entra/poll", {kJson}, "{}"}).status, 200u);
  // The server's clock is under test control; after sixty seconds the connect window has passed
  // and a new request is allowed.
  server.clock().advance(std::chrono::seconds(60));
  EXPECT_EQ(client.send({"POST", "/api/connect", {kJson}, "{}"}).status, 200u);
}

TEST(ServerRateLimits, forwarded_for_is_ignored_in_desktop_mode) {
  auto cfg = recording_config();
  cfg.standalone = true;
  // The launch secret is set explicitly so requests can pass the desktop check with the matching
  // lumvexdb_launch cookie.
  cfg.launch_secret = SecretString("s3cret");
  TestServer server(std::move(cfg));
  const std::pair<std::string, std::string> launch{"Cookie", "lumvexdb_launch=s3cret"};
  for (int i = 0; i < 10; ++i)
    send(server.port(), {"POST", "/api/connect", {launch, kJson, {"X-Forwarded-For", std::to_string(i)}}, "{}"});
  auto r = send(server.port(), {"POST", "/api/connect", {launch, kJson, {"X-Forwarded-For", "fresh"}}, "{}"});
  EXPECT_EQ(r.status, 429u);
}

TEST(ServerRateLimits, session_limiter_counts_per_token_and_skips_public_paths) {
  ::setenv("LUMVEXDB_RATE_LIMIT_MAX", "+3", 1);
  TestServer server(recording_config());
  ::unsetenv("LUMVEXDB_RATE_LIMIT_MAX");
  server.sdk().add_session(kToken);
  // Health is a public path, so these five calls are not counted by the session limiter.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get(server.port(), "/api/health", {kCookie}).status, 200u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(server.port(), "/api/schemas", {kCookie}).status, 200u);
  // The fourth non-public request on the same token exceeds the limit of three.
  EXPECT_EQ(get(server.port(), "/api/schemas", {kCookie}).status, 429u);
}

TEST(ServerSecurityBaseline, foreign_host_and_cross_site_posts_never_reach_handlers) {
  std::atomic<int> resets{0};
  auto cfg = TestServer::plain_config();
  // The counter records every request that actually reaches the reset handler, so refusals can be
  // shown never to call it.
  cfg.handlers["factory_reset_handler"] = [&](HttpRequest&, AppState) -> Task<HttpResponse> {
    ++resets;
    co_return data_response(JsonValue::object({{"reset", JsonValue::boolean(true)}}));
  };
  TestServer server(std::move(cfg));
  // The same-origin value is built from the server's own host, which the baseline accepts.
  const std::string origin = "http://" + server.host();
  // A Host header naming another site is refused with 403 before any handler runs.
  auto evil_host = send(server.port(), {"POST", "/api/reset/factory", {{"Host", "evil.example"}, kJson}, "{}"});
  EXPECT_EQ(evil_host.status, 403u);
  // A text/plain write is refused with 415 even when its body is valid JSON.
  auto text_plain =
      send(server.port(), {"POST", "/api/reset/factory", {{"Content-Type", "text/plain"}}, "{\"x\":1}"});
  EXPECT_EQ(text_plain.status, 415u);
  auto cross_origin =
      send(server.port(), {"POST", "/api/reset/factory", {{"Origin", "https://evil.example"}, kJson}, "{}"});
  EXPECT_EQ(cross_origin.status, 403u);
  // A browser's cross-site fetch marker alone is enough for a 403.
  auto fetch_site = send(server.port(), {"POST", "/api/reset/factory", {{"Sec-Fetch-Site", "cross-site"}, kJson}, "{}"});
  EXPECT_EQ(fetch_site.status, 403u);
  auto no_type = send(server.port(), {"POST", "/api/reset/factory", {}, "{}"});
  EXPECT_EQ(no_type.status, 415u);
  // None of the five refused requests reached the handler.
  EXPECT_EQ(resets.load(), 0);

  auto same = send(server.port(), {"POST", "/api/reset/factory", {{"Origin", origin}, kJson}, "{}"});
  EXPECT_EQ(same.status, 200u);
  // "localhost" with the server's port is accepted as a Host as well as the server's own address.
  auto localhost = send(server.port(), {"POST", "/api/reset/factory",
                                        {{"Host", "localhost:" + std::to_string(server.port())}, kJson}, "{}"});
  EXPECT_EQ(localhost.status, 200u);
  // Exactly the two accepted requests ran the handler.
  EXPECT_EQ(resets.load(), 2);
}

TEST(ServerSecurityBaseline, the_configured_public_origin_is_accepted) {
  auto cfg = recording_config();
  // With a public origin configured, that host and origin are accepted in addition to the local
  // ones.
  cfg.public_origin = "https://db.example.com";
  TestServer server(std::move(cfg));
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", "db.example.com"}, {"Origin", "https://db.example.com"}, kJson};
  EXPECT_EQ(send(server.port(), {"POST", "/api/connect", headers, "{}"}).body, "connect_handler");
  // A Host with an explicit :443 port still matches the configured origin, while any other host is
  // refused even on GET.
  EXPECT_EQ(get(server.port(), "/api/health", {{"Host", "db.example.com:443"}}).body, "health_handler");
  EXPECT_EQ(get(server.port(), "/api/health", {{"Host", "other.example.com"}}).status, 403u);
  EXPECT_EQ(send(server.port(), {"POST", "/api/connect", {{"Origin", "https://db.example.org"}, kJson}, "{}"}).status,
            403u);
}

TEST(ServerSecurityBaseline, desktop_mode_needs_the_launch_secret) {
  auto cfg = TestServer::plain_config();
  cfg.standalone = true;
  TestServer server(std::move(cfg));
  const std::string url = server.handle().launch_url;
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:" + std::to_string(server.port()) + "/?launch="));
  // The secret follows "launch=", which is seven characters long.
  const std::string secret = url.substr(url.find("launch=") + 7);
  EXPECT_EQ(secret.size(), 43u);

  // Health stays public in desktop mode, while a write without the launch cookie gets 401.
  EXPECT_EQ(get(server.port(), "/api/health").status, 200u);
  auto locked_out = send(server.port(), {"POST", "/api/reset/factory", {kJson}, "{}"});
  EXPECT_EQ(locked_out.status, 401u);
  auto wrong = get(server.port(), "/api/settings-public", {{"Cookie", "lumvexdb_launch=guess"}});
  EXPECT_EQ(wrong.status, 401u);

  // The landing URL trades the secret in the query for an HttpOnly, SameSite=Strict cookie and
  // redirects with 303 to "/", which drops the secret from the address.
  auto landing = get(server.port(), "/?launch=" + secret);
  EXPECT_EQ(landing.status, 303u);
  EXPECT_EQ(landing.header("Location"), "/");
  EXPECT_EQ(landing.header("Set-Cookie"), "lumvexdb_launch=" + secret + "; HttpOnly; SameSite=Strict; Path=/");
  auto in = get(server.port(), "/api/settings-public", {{"Cookie", "lumvexdb_launch=" + secret}});
  EXPECT_EQ(in.status, 501u);  // reached the (not yet built) handler
}

TEST(ServerCors, preflight_is_answered_without_security_headers) {
  TestServer server;
  // An OPTIONS preflight is answered by the CORS layer itself with 200.
  auto r = send(server.port(), {"OPTIONS", "/api/query", {{"Origin", "http://x"}}, {}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE");
  EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "authorization,content-type");
  EXPECT_EQ(r.header("Vary"), "origin, access-control-request-method, access-control-request-headers");
  // An arbitrary origin gets no Allow-Origin header, and the preflight reply carries none of the
  // security headers.
  EXPECT_FALSE(r.header("Access-Control-Allow-Origin"));
  EXPECT_FALSE(r.header("X-Frame-Options"));
}

TEST(ServerSecurityHeaders, replace_what_a_handler_set) {
  auto cfg = TestServer::plain_config();
  cfg.handlers["session_handler"] = [](HttpRequest&, AppState) -> Task<HttpResponse> {
    auto r = text_response(200, "x");
    // The handler sets its own frame option; the middleware runs afterwards and overwrites it with
    // DENY.
    r.headers.set("X-Frame-Options", "ALLOWALL");
    co_return r;
  };
  TestServer server(std::move(cfg));
  auto r = get(server.port(), "/api/session");
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.header("Referrer-Policy"), "strict-origin");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  // Only the start of the content security policy is checked.
  EXPECT_TRUE(r.header("Content-Security-Policy")->starts_with("default-src 'self'; script-src 'self'"));
}

TEST(ServerBodyLimits, stash_route_takes_large_bodies_and_others_refuse_them) {
  TestServer server(recording_config());
  server.sdk().add_session(kToken);
  // A 20 MiB body is accepted by the download stash route, which is not bound by the standard JSON
  // limit.
  const std::string big(20 * 1024 * 1024, 'a');
  auto stash = send(server.port(), {"POST", "/api/download", {kCookie, kJson}, big});
  EXPECT_EQ(stash.body, "stash_download_handler");
  Client c(server.port());
  // A route on the standard JSON reader: its 2 MiB limit and plain-text refusal.
  c.write_raw("POST /api/debug/log-level HTTP/1.1\r\nHost: " + server.host() + "\r\nCookie: lumvexdb_session=" + kToken +
              "\r\nContent-Type: application/json\r\nContent-Length: 3145728\r\n\r\n");
  // The server answers 413 and then closes the connection, which read_until_closed waits for.
  EXPECT_TRUE(c.read_until_closed().starts_with("HTTP/1.1 413 "));
}

TEST(ServerStaticFallback, serves_the_page_with_security_headers) {
  TestServer server;
  // Any unmatched GET such as "/explorer" gets the HTML page, with no Cache-Control header.
  auto page = get(server.port(), "/explorer");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(page.header("Cache-Control"));
  EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
  auto index = get(server.port(), "/index.html");
  // The index file itself is served with no-cache, so a new build is fetched again.
  EXPECT_EQ(index.header("Cache-Control"), "no-cache");
  // Only embedded files under "assets/" are checked: each gets a one-year immutable cache
  // (31536000 seconds) and its exact embedded content.
  for (const auto& f : embedded_files()) {
    if (!f.path.starts_with("assets/")) continue;
    auto asset = get(server.port(), "/" + std::string(f.path));
    EXPECT_EQ(asset.header("Cache-Control"), "max-age=31536000, immutable") << f.path;
    EXPECT_EQ(asset.body, f.content);
  }
}

TEST(ServerServing, requests_on_one_connection_carry_its_peer_address) {
  auto cfg = TestServer::plain_config();
  cfg.handlers["session_handler"] = [](HttpRequest& req, AppState) -> Task<HttpResponse> {
    // The handler echoes the peer address the server recorded for the request.
    co_return text_response(200, req.peer.ip + ":" + std::to_string(req.peer.port));
  };
  TestServer server(std::move(cfg));
  Client c(server.port());
  auto a = c.send({"GET", "/api/session", {}, {}});
  auto b = c.send({"GET", "/api/session", {}, {}});
  EXPECT_EQ(a.body, b.body);
  // Both requests on one connection report the client socket's own local port as the peer.
  EXPECT_EQ(a.body, "127.0.0.1:" + std::to_string(c.socket().local_endpoint().port()));
}

TEST(ServerServing, a_connection_that_sends_no_head_is_closed_after_the_timeout) {
  auto cfg = TestServer::plain_config();
  cfg.serve.request_head_timeout = std::chrono::milliseconds(100);
  TestServer server(std::move(cfg));
  Client c(server.port());
  // The head never ends with a blank line, so with a 100 ms limit the server closes without
  // replying and the read returns nothing.
  c.write_raw("GET / HTTP/1.1\r\nHost: x");
  EXPECT_EQ(c.read_until_closed(), "");
}

// A head sent a byte at a time, each byte well within the time-out, is bounded as a whole:
// a peer cannot hold a connection by never finishing its first request, whichever protocol
// its bytes may still turn out to be.
TEST(ServerServing, a_head_trickled_a_byte_at_a_time_is_closed_after_the_timeout) {
  using namespace std::chrono_literals;
  // One head starts like an HTTP/2 preface and the other like HTTP/1.1, so the bound must hold
  // before the protocol is settled.
  for (std::string_view head : {std::string_view("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"),
                                std::string_view("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaa")}) {
    SCOPED_TRACE(head);
    auto cfg = TestServer::plain_config();
    cfg.serve.request_head_timeout = 200ms;
    TestServer server(std::move(cfg));
    Client c(server.port());
    const auto started = std::chrono::steady_clock::now();
    bool ended = false;  // answered or closed
    // All but the last byte are sent, so the head never completes; the loop stops once the server
    // answers or closes.
    for (std::size_t i = 0; i + 1 < head.size() && !ended; ++i) {
      boost::system::error_code ec;
      c.socket().write_some(boost::asio::buffer(head.substr(i, 1)), ec);
      pollfd p{c.socket().native_handle(), POLLIN, 0};
      // poll waits up to 40 ms per byte for data or end of stream, and a failed write also counts
      // as ended; 40 ms is well under the 200 ms limit, so only a bound on the whole head can cut
      // it off.
      ended = ec || ::poll(&p, 1, 40) > 0;
    }
    EXPECT_TRUE(ended);
    // The HTTP/1.1 head is 58 bytes, so sending 57 of them at about 40 ms each would take over two
    // seconds; finishing under 600 ms shows the server closed early.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 600ms);
  }
}

TEST(ServerHealthRoute, adds_storage_location_for_a_live_session) {
  TestServer server;
  server.sdk().add_session(kToken);
  server.sdk().storage = "filesystem";
  server.sdk().location = "/data";
  auto anon = get(server.port(), "/api/health");
  // An anonymous caller sees the storage kind but no storage_location.
  EXPECT_TRUE(anon.body.ends_with(R"("storage":"filesystem","standalone":false,"desktop":false,"demo_available":false})"))
      << anon.body;
  auto live = get(server.port(), "/api/health", {kCookie});
  EXPECT_TRUE(live.body.ends_with(R"("demo_available":false,"storage_location":"/data"})")) << live.body;
  // An unknown token gets exactly the anonymous body.
  auto expired = get(server.port(), "/api/health", {{"Cookie", "lumvexdb_session=gone"}});
  EXPECT_EQ(expired.body, anon.body);
  EXPECT_EQ(server.sdk().lookups.load(), 0);  // the health test never renews a session
}

TEST(ServerHealthRoute, says_desktop_only_inside_the_window_with_a_key_store) {
  struct Case {
    bool standalone, window, key_store, desktop;
  };
  // desktop is true only when standalone mode, a desktop window and a key store are all present.
  for (const Case c : {Case{true, false, true, false}, Case{true, true, true, true}, Case{true, true, false, false},
                       Case{false, false, false, false}}) {
    auto cfg = TestServer::plain_config();
    cfg.standalone = c.standalone;
    cfg.desktop_window = c.window;
    TestServer server(std::move(cfg));
    // The key store flag is set after the server starts, so it is read when the request is served.
    server.sdk().secret_store = c.key_store;
    auto health = get(server.port(), "/api/health");
    EXPECT_NE(health.body.find(c.desktop ? R"("desktop":true)" : R"("desktop":false)"), std::string::npos)
        << "standalone " << c.standalone << " window " << c.window << " key store " << c.key_store << ": " << health.body;
  }
}

TEST(ServerDebugRoutes, log_level_reads_and_sets) {
  auto cfg = TestServer::plain_config();
  // The level starts at "info", and the validator returns an error message only for "bad[" and
  // accepts every other filter.
  cfg.log_level = std::make_shared<LogLevelState>("info", [](const std::string& f) -> std::optional<std::string> {
    if (f == "bad[") return "Invalid filter: bad[";
    return std::nullopt;
  });
  TestServer server(std::move(cfg));
  server.sdk().add_session(kToken);
  auto read = get(server.port(), "/api/debug/log-level", {kCookie});
  EXPECT_EQ(read.body, R"({"data":{"level":"info","file_logging":false,"log_dir":null}})");
  auto set = send(server.port(), {"POST", "/api/debug/log-level", {kCookie, kJson}, R"({"level":"debug"})"});
  EXPECT_EQ(set.body, R"({"data":{"level":"debug"}})");
  auto bad = send(server.port(), {"POST", "/api/debug/log-level", {kCookie, kJson}, R"({"level":"bad["})"});
  // A filter the validator rejects gives 500 and leaves the level at "debug", as the next read
  // shows.
  EXPECT_EQ(bad.status, 500u);
  EXPECT_EQ(get(server.port(), "/api/debug/log-level", {kCookie}).body,
            R"({"data":{"level":"debug","file_logging":false,"log_dir":null}})");
  // A body that is not JSON gets 400 with a plain-text message, and valid JSON with a wrong field
  // type gets 422.
  auto not_json = send(server.port(), {"POST", "/api/debug/log-level", {kCookie, kJson}, "{"});
  EXPECT_EQ(not_json.status, 400u);
  EXPECT_TRUE(not_json.body.starts_with("Failed to parse the request body as JSON: ")) << not_json.body;
  auto wrong_type = send(server.port(), {"POST", "/api/debug/log-level", {kCookie, kJson}, R"({"level":5})"});
  EXPECT_EQ(wrong_type.status, 422u);
}

TEST(ServerDebugRoutes, open_url_needs_desktop_mode_and_the_allow_list) {
  std::vector<std::string> opened;
  std::mutex mu;
  auto cfg = TestServer::plain_config();
  cfg.log_dir = "/tmp/lumvex-logs";
  // The mutex guards the vector, which is appended to inside the server's request handling and
  // read by the test afterwards.
  cfg.open_url = [&](const std::string& u) -> std::optional<std::string> {
    std::lock_guard lock(mu);
    opened.push_back(u);
    return std::nullopt;
  };
  TestServer server(std::move(cfg));
  auto ok = send(server.port(), {"POST", "/api/debug/open-url", {kJson}, R"({"url":"https://docs.lumvexdb.com/x"})"});
  EXPECT_EQ(ok.body, R"({"data":{"opened":true}})");
  auto refused = send(server.port(), {"POST", "/api/debug/open-url", {kJson}, R"({"url":"http://oracle.com"})"});
  EXPECT_EQ(refused.status, 500u);
  EXPECT_EQ(opened, std::vector<std::string>{"https://docs.lumvexdb.com/x"});

  TestServer no_dir;
  auto nd = send(no_dir.port(), {"POST", "/api/debug/open-url", {kJson}, R"({"url":"https://oracle.com"})"});
  EXPECT_EQ(nd.status, 404u);
  EXPECT_EQ(nd.body,
            R"({"error":{"code":"NOT_FOUND","message":"Not found: open-url is only available in desktop mode","status":404}})");
}

TEST(ServerVersionCheck, needs_a_secret_store_and_reads_latest) {
  auto doc_cfg = TestServer::plain_config();
  // This server answers the version URL with a JSON object that holds "latest".
  doc_cfg.handlers["oracle_client_status_handler"] = [](HttpRequest&, AppState) -> Task<HttpResponse> {
    co_return json_response(JsonValue::object({{"latest", JsonValue::string("9.8.7")}}));
  };
  TestServer documents(std::move(doc_cfg));

  TestServer without;
  // Without a secret store the version check route answers 404.
  EXPECT_EQ(get(without.port(), "/api/version-check").status, 404u);

  // Both servers below share one fake SDK that reports a secret store.
  auto sdk = std::make_shared<testing::FakeSdk>();
  sdk->secret_store = true;
  auto cfg = TestServer::plain_config();
  cfg.sdk = sdk;
  cfg.version_url = "http://" + documents.host() + "/api/oracle/client-status";
  TestServer with(std::move(cfg));
  EXPECT_EQ(get(with.port(), "/api/version-check").body, R"({"data":{"latest":"9.8.7"}})");

  auto cfg2 = TestServer::plain_config();
  cfg2.sdk = sdk;
  cfg2.version_url = "http://" + documents.host() + "/api/health";  // an object without "latest"
  TestServer other(std::move(cfg2));
  EXPECT_EQ(get(other.port(), "/api/version-check").body, R"({"data":{"latest":null}})");
}

TEST(ServerWebSocketGuard, checks_origin_then_token_then_session) {
  TestServer server;
  server.sdk().add_session(kToken);
  const std::string host = server.host();
  auto upgrade = [&](std::vector<std::pair<std::string, std::string>> extra) {
    // Each call sends the standard WebSocket upgrade headers followed by the extra headers for
    // that case.
    std::vector<std::pair<std::string, std::string>> h = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"},
                                                          {"Sec-WebSocket-Version", "13"},
                                                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    h.insert(h.end(), extra.begin(), extra.end());
    return get(server.port(), "/api/ws/query", h);
  };
  // A foreign origin is refused with a plain-text 403, and leaving the origin out is refused too.
  auto foreign = upgrade({kCookie, {"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.status, 403u);
  EXPECT_EQ(foreign.body, "Forbidden \u2014 Origin not allowed for WebSocket upgrade");
  auto missing = upgrade({kCookie});
  EXPECT_EQ(missing.status, 403u);
  auto no_session = upgrade({{"Origin", "http://" + host}, {"Authorization", "Bearer other"}});
  EXPECT_EQ(no_session.status, 401u);  // the middleware refuses first
  // With a session and the same origin, the upgrade reaches the handler, which answers 501.
  auto good = upgrade({kCookie, {"Origin", "http://" + host}});
  EXPECT_EQ(good.status, 501u);
  // The same path without the upgrade headers is refused with 400.
  auto not_upgrade = get(server.port(), "/api/ws/query", {kCookie, {"Origin", "http://" + host}});
  EXPECT_EQ(not_upgrade.status, 400u);
}

}  // namespace
}  // namespace lumvex::server
