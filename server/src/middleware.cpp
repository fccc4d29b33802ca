/*
 * Implements the guards that run before route handlers: Host and cross-site checks, a JSON
 * content-type rule for state-changing API calls, a launch secret that must arrive as a cookie,
 * and session lookup. The same baseline runs twice. It runs first on the request head with
 * head_only set, where checks that need the body are deferred, and then on the whole request
 * through security_baseline. guard_request_head chains baseline, the public-path test and
 * check_session, and reports through its out flag whether the caller counts as authenticated.
 * Alongside sit CORS and security headers, URI redaction for logs, session-cookie formatting,
 * rate-limiter keys and percent-decoding with UTF-8 validation.
 */
#include "lumvex/core/ascii.hpp"
#include "lumvex/server/middleware.hpp"

#include <openssl/crypto.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "lumvex/auth/entra.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/core/records/requests.hpp"
#include "lumvex/server/embedded.hpp"
#include "lumvex/server/error_response.hpp"

namespace lumvex::server {
namespace {

bool is_state_changing(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

// Lengths are compared first. Equal-length contents go through CRYPTO_memcmp, whose running time
// does not depend on where the bytes differ.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Returns the raw, undecoded value of the first pair named exactly name. A pair with no '=' yields
// an empty value: query_value("a=1&launch&b", "launch") returns an empty view, not nullopt.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
  std::size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    auto piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    auto eq = piece.find('=');
    if (piece.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return std::nullopt;
}

}  // namespace

// ---- CORS ----

CorsPolicy cors_policy_from(std::optional<std::string> env_value) {
  CorsPolicy p;
  // With no setting or "*", the policy keeps its default origin and leaves OPTIONS out of the
  // allowed methods.
  if (!env_value || *env_value == "*") {
    p.allow_methods = "GET,POST,PUT,DELETE";
    return p;
  }
  bool bad = false;
  for (char c : *env_value) {
    auto b = static_cast<unsigned char>(c);
    // A value with any control character other than tab is not sent as a header; the origin falls
    // back to the local development address instead.
    if ((b < 0x20 && b != '\t') || b == 0x7F) bad = true;
  }
  p.allow_origin = bad ? std::string("http://localhost:3000") : *env_value;
  p.allow_methods = "GET,POST,PUT,DELETE,OPTIONS";
  return p;
}

void apply_cors_headers(const CorsPolicy& p, HttpResponse& res) {
  if (p.allow_origin) res.headers.set("Access-Control-Allow-Origin", *p.allow_origin);
  // Vary is set even when no origin is sent, so caches keep responses apart by these request
  // headers.
  res.headers.set("Vary", "origin, access-control-request-method, access-control-request-headers");
}

HttpResponse cors_preflight_response(const CorsPolicy& p) {
  HttpResponse r;
  r.status = 200;
  apply_cors_headers(p, r);
  r.headers.set("Access-Control-Allow-Methods", p.allow_methods);
  r.headers.set("Access-Control-Allow-Headers", p.allow_headers);
  return r;
}

// ---- tracing ----

std::string redact_request_uri(std::string_view target) {
  // Everything before the first '?' is copied unchanged; only the names of query pairs are
  // inspected.
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q));
  out += '?';
  std::string_view query = target.substr(q + 1);
  static constexpr std::array<std::string_view, 11> kSensitive{
      "credentials", "token", "password", "secret",       "key",    "apikey",
      "launch",      "pwd",   "passwd",   "access_token", "api_key"};
  std::size_t start = 0;
  bool first = true;
  while (true) {
    auto amp = query.find('&', start);
    auto piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!first) out += '&';
    first = false;
    auto name = piece.substr(0, piece.find('='));
    // Compared as the server reads it, so "cred%65ntials" or "+token" spellings are caught.
    std::string plain(name);
    for (auto& c : plain)
      if (c == '+') c = ' ';
    auto decoded = percent_decode_utf8(plain);
    // If decoding fails because the result is not valid UTF-8, the raw name is compared instead.
    std::string_view compared = decoded ? std::string_view(*decoded) : name;
    while (!compared.empty() && compared.front() == ' ') compared.remove_prefix(1);
    while (!compared.empty() && compared.back() == ' ') compared.remove_suffix(1);
    bool sensitive = false;
    for (auto s : kSensitive) sensitive = sensitive || iequals(compared, s);
    // The name keeps its original spelling and only the value is replaced. For example,
    // "?Token=abc&x=1" becomes "?Token=[REDACTED]&x=1", and a bare "token" with no '=' becomes
    // "token=[REDACTED]".
    if (sensitive) {
      out += name;
      out += "=[REDACTED]";
    } else {
      out += piece;
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

bool log_raw_uri_enabled() {
  // The environment is read once per process under call_once, so the warning is logged at most
  // once. Only 1, true, TRUE, yes and YES turn it on; "True" does not.
  static std::once_flag once;
  static bool on = false;
  std::call_once(once, [] {
    const char* v = std::getenv("LUMVEXDB_LOG_RAW_URI");
    if (v == nullptr) return;
    std::string_view s = v;
    on = s == "1" || s == "true" || s == "TRUE" || s == "yes" || s == "YES";
    if (on)
      log::emit(log::Level::Warn, "lumvexdb_server::middleware::trace",
                "LUMVEXDB_LOG_RAW_URI is set \u2014 request URIs will be logged WITHOUT redaction. Sensitive query "
                "parameters (credentials, tokens, secrets) will appear in logs. DO NOT use this in production.");
  });
  return on;
}

// ---- security headers ----

void apply_security_headers(HttpResponse& res) {
  // set replaces any value a handler already put under these names.
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.headers.set("X-Frame-Options", "DENY");
  res.headers.set("Referrer-Policy", "strict-origin");
  res.headers.set("Content-Security-Policy", content_security_policy());
}

// ---- authentication ----

bool is_public_path(std::string_view path) {
  // Paths outside /api/ are public; only API routes go on to the exact list and prefix rules.
  if (!path.starts_with("/api/")) return true;
  static constexpr std::array<std::string_view, 26> kExact{
      "/api/health", "/api/version-check", "/api/session", "/api/debug/open-url", "/api/oracle/client-status",
      "/api/connect", "/api/demo/connect", "/api/auth/url-login", "/api/auth/handoff", "/api/auth/entra/start",
      "/api/auth/entra/callback", "/api/auth/entra/poll", "/api/settings-public", "/api/settings/ai-public",
      "/api/connections/saved-public", "/api/lumvex-vault-public", "/api/storage/vault",
      "/api/storage/vault/folders", "/api/storage/vault/record-type", "/api/storage/sync",
      "/api/storage/sync/progress", "/api/storage/local", "/api/lock", "/api/lock/unlock", "/api/reset/factory",
      "/api/quit"};
  for (auto p : kExact)
    if (path == p) return true;
  // Admits a saved-public connect for any connection, such as
  // /api/connections/saved-public/42/connect.
  if (path.starts_with("/api/connections/saved-public/") && path.ends_with("/connect")) return true;
  constexpr std::string_view kVault = "/api/lumvex-vault-public/";
  if (path.starts_with(kVault)) {
    if (path.ends_with("/refresh")) return true;
    auto rest = path.substr(kVault.size());
    // Under the vault prefix, one further segment or any path ending in /refresh is public;
    // /api/lumvex-vault-public/a/b is not.
    if (!rest.empty() && rest.find('/') == std::string_view::npos) return true;
  }
  return false;
}

// Returns the first non-empty value of a cookie named exactly name. With "a=1; lum=; lum=x" and
// name "lum", the empty pair is skipped and "x" is returned. A cookie named "lumx" does not match,
// because '=' must follow the name directly.
std::optional<std::string> read_cookie_value(const HttpRequest& req, std::string_view name) {
  auto header = req.headers.visible("cookie");
  if (!header) return std::nullopt;
  std::string_view v = *header;
  std::size_t start = 0;
  while (true) {
    auto semi = v.find(';', start);
    auto piece = trim_ascii(v.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=') {
      auto value = trim_ascii(piece.substr(name.size() + 1));
      if (!value.empty()) return std::string(value);
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return std::nullopt;
}

namespace {
std::optional<std::string> bearer_token(const HttpRequest& req) {
  auto h = req.headers.visible("authorization");
  if (h && h->starts_with("Bearer ")) return std::string(h->substr(7));
  return std::nullopt;
}
}  // namespace

std::optional<std::string> current_session_token(const HttpRequest& req) {
  // The cookie wins over an Authorization bearer token when both are present.
  if (auto c = read_cookie_value(req, kSessionCookie)) return c;
  return bearer_token(req);
}

std::optional<std::string> ws_session_from_cookie(const HttpRequest& req) { return current_session_token(req); }

// Unlike current_session_token, a token already stored on the request comes first. An
// Authorization header that is not Bearer is an error here rather than a miss.
Result<std::string> extract_session_token(const HttpRequest& req) {
  if (req.session_token) return *req.session_token;
  if (auto c = read_cookie_value(req, kSessionCookie)) return *c;
  if (auto h = req.headers.visible("authorization")) {
    if (h->starts_with("Bearer ")) return std::string(h->substr(7));
    return fail(AppError::auth("Authorization header must be Bearer <token>"));
  }
  return fail(AppError::auth("Missing session cookie or Authorization header"));
}

// Max-Age 31536000 is one year in seconds. The clearing form sends an empty value with Max-Age=0.
// Secure is added only when X-Forwarded-Proto reports https.
std::string session_cookie_header(const HeaderList& request_headers, std::optional<std::string_view> token) {
  std::string out(kSessionCookie);
  if (token) {
    out += "=";
    out += *token;
    out += "; HttpOnly; SameSite=Strict; Path=/; Max-Age=31536000";
  } else {
    out += "=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0";
  }
  if (auto proto = request_headers.visible("x-forwarded-proto"); proto && iequals(*proto, "https"))
    out += "; Secure";
  return out;
}

HttpResponse missing_token_response() {
  return error_envelope_response(401, "AUTH_FAILED", "No session \u2014 missing cookie or Authorization header");
}
HttpResponse session_not_found_response() {
  return error_envelope_response(401, "SESSION_NOT_FOUND", "Session not found or expired");
}
HttpResponse locked_response() { return error_envelope_response(423, "LOCKED", "App is locked"); }
HttpResponse rate_limited_response() {
  return error_envelope_response(429, "RATE_LIMITED", "Too many requests; try again shortly.");
}

// ---- rate limiting ----

bool is_connect_limited_path(std::string_view path) {
  // These paths open or start sessions and fall under the connect rate limit.
  if (path == "/api/connect" || path == "/api/demo/connect" || path == "/api/auth/url-login" ||
      path == "/api/auth/entra/start" || path == "/api/auth/entra/callback")
    return true;
  // The saved-connection connects open database sessions as /api/connect does.
  return (path.starts_with("/api/connections/saved/") || path.starts_with("/api/connections/saved-public/")) &&
         path.ends_with("/connect");
}

namespace {
bool is_loopback_ip(std::string_view ip) {
  if (ip == "::1") return true;
  if (ip.starts_with("::ffff:")) ip.remove_prefix(7);
  return ip.starts_with("127.");
}
}  // namespace

std::string connect_limiter_key(const HttpRequest& req, bool trust_forwarded_for) {
  if (trust_forwarded_for) {
    if (auto xff = req.headers.visible("x-forwarded-for")) return std::string(trim_ascii(xff->substr(0, xff->find(','))));
    return req.peer.ip;
  }
  // Desktop mode: a local process picks any 127.x source address it likes, so all of
  // loopback shares one count.
  if (is_loopback_ip(req.peer.ip)) return "loopback";
  return req.peer.ip;
}

// ---- security baseline ----

bool host_allowed(const AppState& state, std::string_view host) {
  // The port is loaded on each call. With port 8080, "LOCALHOST:8080" passes because the Host is
  // lower-cased, while a bare "localhost" without a port does not.
  const auto port = std::to_string(state.bound_port->load());
  const std::string h = ascii_lower(host);
  if (h == "127.0.0.1:" + port || h == "localhost:" + port) return true;
  // The configured bind host is also accepted when it is not one of the loopback names already
  // checked.
  if (state.bind_host != "127.0.0.1" && state.bind_host != "localhost" && h == ascii_lower(state.bind_host) + ":" + port)
    return true;
  if (state.public_origin) {
    if (auto canon = canonical_origin(*state.public_origin)) {
      auto authority = canon->substr(canon->find("://") + 3);
      if (h == authority) return true;
      // An explicit default port in the Host header names the same origin.
      const std::string def = canon->starts_with("https") ? ":443" : ":80";
      if (h == authority + def) return true;
    }
  }
  return false;
}

namespace {
bool same_origin(const AppState& state, std::string_view origin, std::string_view host) {
  auto canon = canonical_origin(origin);
  if (!canon) return false;
  if (state.public_origin) {
    if (auto pub = canonical_origin(*state.public_origin); pub && *pub == *canon) return true;
  }
  // Without a public-origin match, only the plain http origin built from the Host header counts as
  // same-origin.
  return *canon == "http://" + ascii_lower(host);
}

HttpResponse forbidden(std::string_view why) { return text_response(403, std::string(why)); }

// The identity platform sends the user's own browser back to the loopback page, and that
// browser never loaded the launch URL. Its one callback is admitted by the pending flow's
// state, which only the sign-in started from the window knows.
bool admitted_sign_in_callback(const AppState& state, const HttpRequest& req) {
  // Only a POST to the callback path whose body stayed under the limit is considered, and its
  // state field must match a pending sign-in.
  if (!state.entra || req.method != "POST" || req.path() != "/api/auth/entra/callback" || req.body_too_large)
    return false;
  auto body = read_callback_request_json(req.headers.first("content-type"), req.body);
  return body && auth::entra_admit_cookieless_callback(*state.entra, body->state);
}
}  // namespace

namespace {
// A head alone cannot say what a body holds, only that one follows.
bool head_announces_body(const HttpRequest& head) {
  // Any Transfer-Encoding, or a Content-Length other than 0, counts as announcing a body.
  if (head.headers.contains("transfer-encoding")) return true;
  auto length = head.headers.first("content-length");
  return length && trim_ascii(*length) != "0";
}

// On the head, checks that need the body are left to the whole request.
std::optional<HttpResponse> baseline(const AppState& state, const HttpRequest& req, bool head_only) {
  auto host = req.headers.visible("host");
  // A missing or disallowed Host stops every request before any other check.
  if (!host || !host_allowed(state, *host)) return forbidden("Forbidden \u2014 unexpected Host header");

  const std::string_view path = req.path();
  // Only POST, PUT, PATCH and DELETE get the cross-site and content-type checks; GET and OPTIONS
  // skip them.
  if (is_state_changing(req.method)) {
    if (auto site = req.headers.visible("sec-fetch-site"); site && iequals(*site, "cross-site"))
      return forbidden("Forbidden \u2014 cross-site request");
    if (auto origin = req.headers.first("origin")) {
      // An Origin with control characters is refused outright rather than treated as absent.
      if (!is_visible_text(*origin) || !same_origin(state, *origin, *host))
        return forbidden("Forbidden \u2014 cross-site request");
    }
    if (path.starts_with("/api/")) {
      // The JSON types the routes' own readers take: application/json and application/*+json.
      auto ct = req.headers.first("content-type");
      // On the head, body presence is inferred from framing headers. On the whole request, a body
      // cut off as too large still counts.
      const bool has_body = head_only ? head_announces_body(req) : !req.body.empty() || req.body_too_large;
      // A request without a body may omit Content-Type, but any Content-Type that is present must
      // be a JSON type.
      if ((ct && !is_json_content_type(ct)) || (!ct && has_body))
        return text_response(415, "Expected request with `Content-Type: application/json`");
    }
  }

  if (state.launch_secret) {
    const std::string_view secret = state.launch_secret->view();
    // Only on the full request: a GET / whose launch query value matches gets a 303 to /. That
    // response stores the secret in a cookie, so later requests carry it and the URL no longer
    // does.
    if (!head_only && path == "/" && req.method == "GET") {
      if (auto q = req.query()) {
        if (auto v = query_value(*q, "launch"); v && constant_time_equal(*v, secret)) {
          HttpResponse r;
          r.status = 303;
          r.headers.set("Location", "/");
          r.headers.set("Set-Cookie", std::string(kLaunchCookie) + "=" + std::string(secret) +
                                          "; HttpOnly; SameSite=Strict; Path=/");
          r.headers.set("Cache-Control", "no-store");
          return r;
        }
      }
    }
    // /api/health stays reachable without the launch cookie.
    if (path.starts_with("/api/") && path != "/api/health") {
      auto cookie = read_cookie_value(req, kLaunchCookie);
      if (!cookie || !constant_time_equal(*cookie, secret)) {
        // The cookieless sign-in callback is admitted by its body's state, read within its limit.
        const bool may_be_admitted = head_only && state.entra && req.method == "POST" &&
                                     path == "/api/auth/entra/callback";
        // On the head, a possible sign-in callback is let through so its body can be read. Once
        // the body is present, admitted_sign_in_callback decides.
        if (!may_be_admitted && (head_only || !admitted_sign_in_callback(state, req)))
          return error_envelope_response(401, "AUTH_FAILED", "Missing or invalid launch secret");
      }
    }
  }
  return std::nullopt;
}
}  // namespace

std::optional<HttpResponse> security_baseline(const AppState& state, const HttpRequest& req) {
  return baseline(state, req, false);
}

bool carries_launch_secret(const AppState& state, const HttpRequest& req) {
  if (!state.launch_secret) return false;
  auto cookie = read_cookie_value(req, kLaunchCookie);
  return cookie && constant_time_equal(*cookie, state.launch_secret->view());
}

Task<std::optional<HttpResponse>> guard_request_head(const AppState& state, const HttpRequest& head,
                                                     bool& authenticated) {
  // Cleared first so an early refusal never leaves it set.
  authenticated = false;
  if (auto refusal = baseline(state, head, true)) co_return std::move(*refusal);
  // On public paths only the launch cookie sets the flag. On other paths a passing session check
  // sets it, while a refusal leaves this value in place.
  authenticated = carries_launch_secret(state, head);
  if (is_public_path(head.path())) co_return std::nullopt;
  std::optional<std::string> token;
  auto checking = check_session(state, head, token);
  auto refusal = co_await std::move(checking);
  if (!refusal) authenticated = true;
  co_return refusal;
}

Task<std::optional<HttpResponse>> check_session(const AppState& state, const HttpRequest& req,
                                                std::optional<std::string>& token) {
  // Checks run in this order: token present (401 AUTH_FAILED), session live (401
  // SESSION_NOT_FOUND), then vault unlocked (423 LOCKED).
  token = current_session_token(req);
  if (!token) co_return missing_token_response();
  auto looking = state.sdk->session_lookup(*token);
  const bool live = co_await std::move(looking);
  if (!live) co_return session_not_found_response();
  if (state.sdk->is_vault_locked()) co_return locked_response();
  co_return std::nullopt;
}

// ---- path parameters ----

bool is_valid_utf8(std::string_view s) noexcept {
  // Walks one code point at a time. The lead byte fixes how many continuation bytes follow, and
  // each of them must match 10xxxxxx.
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + n must be a valid index, so a sequence cut off at the end of the string fails.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms, values above U+10FFFF and UTF-16 surrogates. For example, C0 80
    // decodes to 0 with n == 1 and fails as overlong.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::optional<std::string> percent_decode_utf8(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' not followed by two hex digits is kept literally, so "%4" and "%zz" pass through
    // unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  // The decoded bytes must form valid UTF-8, so "%FF" yields nullopt.
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace lumvex::server
