#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/app_error.hpp"
#include "lumvex/core/async.hpp"
#include "lumvex/server/app_state.hpp"
#include "lumvex/server/http_message.hpp"

namespace lumvex::server {

inline constexpr std::string_view kSessionCookie = "lumvexdb_session";
inline constexpr std::string_view kLaunchCookie = "lumvexdb_launch";

// CORS, read from LUMVEXDB_CORS_ORIGIN once when the router is built.
struct CorsPolicy {
  std::optional<std::string> allow_origin;
  std::string allow_methods;
  std::string allow_headers = "authorization,content-type";
};
CorsPolicy cors_policy_from(std::optional<std::string> env_value);
void apply_cors_headers(const CorsPolicy& p, HttpResponse& res);
HttpResponse cors_preflight_response(const CorsPolicy& p);

// Tracing.
std::string redact_request_uri(std::string_view target);
bool log_raw_uri_enabled();

void apply_security_headers(HttpResponse& res);

// Authentication.
bool is_public_path(std::string_view path);
std::optional<std::string> read_cookie_value(const HttpRequest& req, std::string_view name);
// Cookie first, then bearer; none otherwise.
std::optional<std::string> current_session_token(const HttpRequest& req);
Result<std::string> extract_session_token(const HttpRequest& req);
std::string session_cookie_header(const HeaderList& request_headers, std::optional<std::string_view> token);
HttpResponse session_not_found_response();
HttpResponse locked_response();
HttpResponse missing_token_response();
HttpResponse rate_limited_response();

// Server mode (trust_forwarded_for): the x-forwarded-for rule, else the peer address.
// Desktop mode: one key for every loopback address, else the peer address.
std::string connect_limiter_key(const HttpRequest& req, bool trust_forwarded_for);
bool is_connect_limited_path(std::string_view path);

// Origins (WHATWG rules for the parts that matter here).
std::optional<std::string> canonical_origin(std::string_view text);
bool check_ws_origin(const HeaderList& headers);
void log_ws_origin_rejected(const HeaderList& headers, std::string_view route);
// Decimal digits with an optional leading '+', at most 65535.
std::optional<std::uint16_t> parse_port_text(std::string_view port);
bool is_allowed_url(std::string_view url);
std::string sanitize_ws_query_error(const AppError& error);
std::optional<std::string> ws_session_from_cookie(const HttpRequest& req);

// The security baseline: Host, cross-site and content-type checks and the launch secret.
// Returns a refusal, or none to let the request on.
std::optional<HttpResponse> security_baseline(const AppState& state, const HttpRequest& req);
bool host_allowed(const AppState& state, std::string_view host);
// What a request's head alone decides: Host, cross-site, content type, launch secret and
// session. Both protocols call it before reading a body, so a refused request's body is
// never stored. None lets the body be read; the whole request then goes through the chain.
// `authenticated` tells whether the head carried a live session or the launch secret.
Task<std::optional<HttpResponse>> guard_request_head(const AppState& state, const HttpRequest& head,
                                                     bool& authenticated);
// Desktop mode: the request carries the per-launch secret's cookie.
bool carries_launch_secret(const AppState& state, const HttpRequest& req);
// The session step of both: a token, a live session, an unlocked app. On success the
// token is left in `token`.
Task<std::optional<HttpResponse>> check_session(const AppState& state, const HttpRequest& req,
                                                std::optional<std::string>& token);

// Percent-decoding; none when the result is not UTF-8.
std::optional<std::string> percent_decode_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s) noexcept;

}  // namespace lumvex::server
