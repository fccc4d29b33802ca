/*
 * Exercises the server middleware helpers directly, without a running server: query redaction, the
 * public path table, session token and cookie handling, CORS and origin checks, the URL allow
 * list, and websocket error text. It also covers the connect rate limiter's key choice and its
 * sliding window, driven by a ManualClock, as well as environment number parsing and percent
 * decoding. Tests that read environment variables set and unset them themselves.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "lumvex/server/middleware.hpp"
#include "lumvex/server/rate_limiter.hpp"

namespace lumvex::server {
namespace {

// Builds a GET /api/query request; headers are added in the given order, so repeated names are all
// kept.
HttpRequest with_headers(std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest r;
  r.method = "GET";
  r.target = "/api/query";
  for (auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

TEST(ServerRedactRequestUri, masks_only_whole_sensitive_names) {
  // Only whole parameter names match after decoding: "tokens" is kept, while a bare "token" gains
  // "=[REDACTED]". For "key=a=b" everything after the first = is masked. The undecodable "%ff"
  // name is left as is, and empty pieces between && survive.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/auth/url-login?credentials=abc&x=1", "/api/auth/url-login?credentials=[REDACTED]&x=1"},
      {"/x?Password=x", "/x?Password=[REDACTED]"},
      {"/x?token", "/x?token=[REDACTED]"},
      {"/x?tokens=1&api_key=2&access_token=3", "/x?tokens=1&api_key=[REDACTED]&access_token=[REDACTED]"},
      {"/x?APIKEY=1&secret=&key=a=b", "/x?APIKEY=[REDACTED]&secret=[REDACTED]&key=[REDACTED]"},
      {"/x?a=1&&b=2", "/x?a=1&&b=2"},
      {"/x?", "/x?"},
      {"/plain", "/plain"},
      {"/x?a=%20&password=%41", "/x?a=%20&password=[REDACTED]"},
      // Names are compared as the server decodes them.
      {"/api/auth/url-login?cred%65ntials=abc", "/api/auth/url-login?cred%65ntials=[REDACTED]"},
      {"/x?%54OKEN=1&+secret=2", "/x?%54OKEN=[REDACTED]&+secret=[REDACTED]"},
      {"/x?%ff=1", "/x?%ff=1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_request_uri(in), out) << in;
}

TEST(ServerPublicPaths, follow_the_table) {
  // A trailing slash makes a path private. The vault-public route allows one segment or one
  // segment plus "refresh" but not two arbitrary ones, and saved-public is public only with
  // /connect.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/api", true}, {"/index.html", true}, {"/", true}, {"/assets/x.js", true},
      {"/api/", false}, {"/api/health", true}, {"/api/health/", false},
      {"/api/lumvex-vault-public/abc", true}, {"/api/lumvex-vault-public/abc/refresh", true},
      {"/api/lumvex-vault-public/refresh", true}, {"/api/lumvex-vault-public/abc/def", false},
      {"/api/lumvex-vault-public/", false}, {"/api/connections/saved-public/abc/connect", true},
      {"/api/connections/saved-public/connect", true}, {"/api/connections/saved-public/abc", false},
      {"/api/connections/saved/abc/connect", false}, {"/api/storage/sync/progress", true},
      {"/api/storage/sync/cancel", false}, {"/api/debug/log-level", false}, {"/api/debug/open-url", true},
      {"/api/disconnect", false}, {"/api/lock", true}, {"/api/quit", true}, {"/api/auth/handoff", true},
      {"/API/health", true}, {"/api/Health", false},
  };
  for (const auto& [path, pub] : cases) EXPECT_EQ(is_public_path(path), pub) << path;
}

TEST(ServerSessionToken, cookie_wins_over_bearer_and_empty_pieces_are_skipped) {
  // The empty lumvexdb_session piece is skipped and the later one gives "abc"; the cookie is
  // chosen over the Bearer header.
  auto r = with_headers({{"Cookie", "a=1; lumvexdb_session=; lumvexdb_session=abc"}, {"Authorization", "Bearer zzz"}});
  EXPECT_EQ(current_session_token(r), "abc");
  EXPECT_EQ(extract_session_token(r).value(), "abc");

  auto spaced = with_headers({{"Cookie", "lumvexdb_session = abc"}});
  // Spaces around = keep the name from matching, so no token is found.
  EXPECT_EQ(current_session_token(spaced), std::nullopt);

  auto bearer = with_headers({{"Authorization", "Bearer "}});
  // "Bearer " with nothing after it yields an empty token, not nullopt.
  EXPECT_EQ(current_session_token(bearer), "");
}

TEST(ServerSessionToken, extract_reports_which_header_was_wrong) {
  // Lowercase "bearer" is not accepted; extract reports it as a malformed Authorization header and
  // not as a missing one.
  auto lower = with_headers({{"Authorization", "bearer abc"}});
  EXPECT_EQ(current_session_token(lower), std::nullopt);
  auto e1 = extract_session_token(lower);
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error(), AppError::auth("Authorization header must be Bearer <token>"));

  auto none = with_headers({});
  EXPECT_EQ(extract_session_token(none).error(), AppError::auth("Missing session cookie or Authorization header"));

  // A control byte in the cookie value rejects the token.
  auto bad_bytes = with_headers({{"Cookie", "lumvexdb_session=abc\x01"}});
  EXPECT_EQ(current_session_token(bad_bytes), std::nullopt);

  auto slot = with_headers({});
  // A token already placed on the request is returned without looking at headers.
  slot.session_token = "from-middleware";
  EXPECT_EQ(extract_session_token(slot).value(), "from-middleware");
}

TEST(ServerSessionCookie, is_secure_only_behind_https) {
  HeaderList https;
  // The proto value matches regardless of case. Max-Age 31536000 is 365 × 86400 seconds, and a
  // nullopt token gives an empty value with Max-Age=0.
  https.add("X-Forwarded-Proto", "HTTPS");
  HeaderList http;
  http.add("X-Forwarded-Proto", "http");
  EXPECT_EQ(session_cookie_header(https, "tok"),
            "lumvexdb_session=tok; HttpOnly; SameSite=Strict; Path=/; Max-Age=31536000; Secure");
  EXPECT_EQ(session_cookie_header(http, "tok"), "lumvexdb_session=tok; HttpOnly; SameSite=Strict; Path=/; Max-Age=31536000");
  EXPECT_EQ(session_cookie_header(HeaderList{}, std::nullopt), "lumvexdb_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
}

TEST(ServerCors, policy_from_environment_value) {
  auto none = cors_policy_from(std::nullopt);
  EXPECT_FALSE(none.allow_origin);
  EXPECT_EQ(none.allow_methods, "GET,POST,PUT,DELETE");
  EXPECT_FALSE(cors_policy_from(std::string("*")).allow_origin);
  auto set = cors_policy_from(std::string("https://app.example"));
  EXPECT_EQ(set.allow_origin, "https://app.example");
  EXPECT_EQ(set.allow_methods, "GET,POST,PUT,DELETE,OPTIONS");
  EXPECT_EQ(cors_policy_from(std::string("https://a\n")).allow_origin, "http://localhost:3000");
  EXPECT_EQ(cors_policy_from(std::string("a,\tb")).allow_origin, "a,\tb");
}

TEST(ServerOrigins, canonical_form) {
  // Scheme and host are lowercased and the default port (443 for https, 80 for http), a bare "/",
  // the query and the fragment are dropped. A real path, userinfo, a non-http scheme, "null" or a
  // port above 65535 gives nullopt.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"http://127.0.0.1:5173", "http://127.0.0.1:5173"},
      {"HTTPS://Example.COM:443", "https://example.com"},
      {"http://example.com:80/", "http://example.com"},
      {"http://example.com/?q#f", "http://example.com"},
      {"http://example.com/path", std::nullopt},
      {"http://user@example.com", std::nullopt},
      {"http://:pw@example.com", std::nullopt},
      {"ws://example.com", std::nullopt},
      {"null", std::nullopt},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://0x7f.1", "http://127.0.0.1"},
      {"http://example.com:99999", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(canonical_origin(in), out) << in;
}

TEST(ServerOrigins, websocket_origin_against_host) {
  auto check = [](std::string origin, std::string host) {
    HeaderList h;
    if (!origin.empty()) h.add("Origin", origin);
    h.add("Host", host);
    return check_ws_origin(h);
  };
  ::unsetenv("LUMVEXDB_WS_ALLOWED_ORIGIN");
  EXPECT_TRUE(check("http://127.0.0.1:5173", "127.0.0.1:5173"));
  EXPECT_FALSE(check("http://127.0.0.1:5173", "localhost:5173"));
  EXPECT_TRUE(check("https://App.Example.com", "app.example.com:443"));
  EXPECT_FALSE(check("http://app.example.com", "app.example.com:443"));
  EXPECT_TRUE(check("http://app.example.com:80/", "app.example.com"));
  EXPECT_FALSE(check("", "app.example.com"));
  EXPECT_FALSE(check("null", "app.example.com"));
  ::setenv("LUMVEXDB_WS_ALLOWED_ORIGIN", "  https://proxy.example/ ", 1);
  EXPECT_TRUE(check("https://proxy.example", "127.0.0.1:8080"));
  ::unsetenv("LUMVEXDB_WS_ALLOWED_ORIGIN");
  EXPECT_FALSE(check("https://proxy.example", "127.0.0.1:8080"));
}

TEST(ServerOrigins, allowed_urls_need_https_and_a_listed_domain) {
  // Ports and paths are allowed; plain http, userinfo, and a host that only ends in a listed name
  // ("notoracle.com") are refused.
  EXPECT_TRUE(is_allowed_url("https://docs.lumvexdb.com/guide?x=1"));
  EXPECT_TRUE(is_allowed_url("https://www.oracle.com:8443/any/path"));
  EXPECT_FALSE(is_allowed_url("http://oracle.com"));
  EXPECT_FALSE(is_allowed_url("https://evil.com"));
  EXPECT_FALSE(is_allowed_url("https://notoracle.com"));
  EXPECT_FALSE(is_allowed_url("https://user:pw@oracle.com"));
  EXPECT_FALSE(is_allowed_url("not a url"));
}

TEST(ServerWsQueryError, hides_connection_details_and_cuts_long_messages) {
  // Connection errors and query messages like these two are replaced by fixed text, and an empty
  // message stays empty.
  EXPECT_EQ(sanitize_ws_query_error(AppError::connection("x")), "Database connection error");
  EXPECT_EQ(sanitize_ws_query_error(AppError::query("login admin@db1 failed")),
            "Query failed \u2014 database connection error");
  EXPECT_EQ(sanitize_ws_query_error(AppError::query("bad password")), "Query failed \u2014 database connection error");
  EXPECT_EQ(sanitize_ws_query_error(AppError::query("")), "");
  // 600 bytes are cut to 500 plus "...".
  EXPECT_EQ(sanitize_ws_query_error(AppError::query(std::string(600, 'a'))), std::string(500, 'a') + "...");
  // A two-byte character across the cut is not split.
  std::string accented = std::string(499, 'a') + "\xC3\xA9" + std::string(10, 'b');
  // The two-byte é would occupy bytes 500 and 501, so the cut moves back to 499 bytes.
  EXPECT_EQ(sanitize_ws_query_error(AppError::query(accented)), std::string(499, 'a') + "...");
  EXPECT_EQ(sanitize_ws_query_error(errors::QueryTimeout{5}), "Query exceeded 5s timeout");
}

TEST(ServerConnectLimiterKey, uses_forwarded_for_only_when_trusted) {
  auto r = with_headers({{"X-Forwarded-For", " 10.0.0.1 , 10.0.0.2"}});
  r.peer.ip = "127.0.0.1";
  EXPECT_EQ(connect_limiter_key(r, true), "10.0.0.1");
  EXPECT_EQ(connect_limiter_key(r, false), "loopback");
  auto bad = with_headers({{"X-Forwarded-For", "10.0.0.1\x7f"}});
  bad.peer.ip = "::1";
  // A forwarded entry containing a DEL byte is ignored and the peer address is used as given.
  EXPECT_EQ(connect_limiter_key(bad, true), "::1");
}

TEST(ServerRateLimiter, sliding_window_counts_only_allowed_requests) {
  ManualClock clock;
  RateLimiter limiter(10, std::chrono::seconds(60), clock);
  // Ten checks at t=0..9 are allowed; at t=10 key "a" is full, while "b" has its own window.
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(limiter.check("a"));
    clock.advance(std::chrono::seconds(1));
  }
  EXPECT_FALSE(limiter.check("a"));
  EXPECT_TRUE(limiter.check("b"));
  // Refusals while blocked do not prolong the block.
  clock.advance(std::chrono::seconds(49));  // t = 59
  EXPECT_FALSE(limiter.check("a"));
  // At t=60 the t=0 entry leaves the window, freeing one slot; the refusal at t=59 took none. The
  // next check is then refused, because t=1..9 and t=60 fill all ten.
  clock.advance(std::chrono::seconds(1));  // t = 60: the first instant leaves the window
  EXPECT_TRUE(limiter.check("a"));
  EXPECT_FALSE(limiter.check("a"));
}

TEST(ServerRateLimiter, zero_maximum_refuses_and_zero_window_allows) {
  ManualClock clock;
  // A maximum of 0 refuses every check, while a zero-length window allows them all.
  RateLimiter none(0, std::chrono::seconds(60), clock);
  EXPECT_FALSE(none.check("a"));
  RateLimiter unbounded(1, std::chrono::seconds(0), clock);
  EXPECT_TRUE(unbounded.check("a"));
  EXPECT_TRUE(unbounded.check("a"));
}

TEST(ServerRateLimiter, idle_keys_are_pruned_without_changing_decisions) {
  ManualClock clock;
  RateLimiter limiter(1, std::chrono::seconds(10), clock);
  EXPECT_TRUE(limiter.check("kept"));
  // Thousands of other keys do not evict "kept" while its entry is still in the window.
  for (int i = 0; i < 3000; ++i) limiter.check("k" + std::to_string(i));
  EXPECT_FALSE(limiter.check("kept"));
  clock.advance(std::chrono::seconds(11));
  // After 11 s every earlier entry is idle; new checks prune them, keeping the count near the 2000
  // new keys, and "kept" is allowed again.
  for (int i = 0; i < 2000; ++i) limiter.check("n" + std::to_string(i));
  EXPECT_LT(limiter.key_count(), 2100u);
  EXPECT_TRUE(limiter.check("kept"));
}

TEST(ServerEnvNumbers, accept_plus_and_digits_only) {
  EXPECT_EQ(parse_env_u64("+5"), 5u);
  EXPECT_EQ(parse_env_u64("0"), 0u);
  // The full 64-bit range is accepted; one more than the maximum overflows and gives nullopt.
  EXPECT_EQ(parse_env_u64("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(parse_env_u64("18446744073709551616"), std::nullopt);
  // Spaces, a minus sign, an empty string and a bare + are all refused.
  for (const char* bad : {"abc", " 5", "-1", "", "+", "5 "}) EXPECT_EQ(parse_env_u64(bad), std::nullopt) << bad;
}

TEST(ServerPercentDecode, refuses_non_utf8) {
  EXPECT_EQ(percent_decode_utf8("a%20b"), "a b");
  EXPECT_EQ(percent_decode_utf8("%C3%A9"), "\xC3\xA9");
  // The decoded bytes must be valid UTF-8, so a lone 0xFF and an encoded surrogate are refused; a
  // trailing % with no hex digits is kept as text.
  EXPECT_EQ(percent_decode_utf8("%ff"), std::nullopt);
  EXPECT_EQ(percent_decode_utf8("%ED%A0%80"), std::nullopt);  // a lone surrogate
  EXPECT_EQ(percent_decode_utf8("100%"), "100%");
}

}  // namespace
}  // namespace lumvex::server
