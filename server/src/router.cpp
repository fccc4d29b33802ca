/*
 * Maps request paths to handlers and wraps that lookup in the HTTP service the server calls.
 * build_router fills a Router from route_table, resolving each handler name in a registry where
 * callers' handlers replace built-in ones, and hands it to RouterService. guard_head judges a
 * request from its headers and body_limit sizes the body buffer; handle runs the baseline checks,
 * rate limits and session check before Router::match picks a handler, a 405, a 400 or the
 * static-asset fallback. Security and CORS headers are added to the response.
 */
#include "lumvex/server/router.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "lumvex/core/log.hpp"
#include "lumvex/server/embedded.hpp"
#include "lumvex/server/error_response.hpp"
#include "lumvex/server/middleware.hpp"
#include "lumvex/server/rate_limiter.hpp"
#include "lumvex/server/routes/builtin.hpp"

namespace lumvex::server {
namespace {

// "/api/health" gives {"api", "health"} and "/" gives one empty segment; a path not starting with
// a slash gives none.
std::vector<std::string> split_segments(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path.front() != '/') return out;
  std::size_t start = 1;
  while (true) {
    auto slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// "{}" is too short to be a parameter and is compared as literal text.
bool is_param(std::string_view seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

// Methods {"GET", "POST"} give "GET,HEAD,POST", since HEAD is served by the GET handler.
std::string allow_header(const Router::Route& r) {
  std::string out;
  for (const auto& m : r.methods) {
    if (!out.empty()) out += ',';
    out += m.name;
    if (m.name == "GET") out += ",HEAD";
  }
  return out;
}

bool sends_data(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// Stands in for any handler name missing from the registry, answering 501 with an error envelope.
Handler not_implemented() {
  return [](HttpRequest&, AppState) -> Task<HttpResponse> {
    co_return error_envelope_response(501, "NOT_IMPLEMENTED", "not implemented");
  };
}

}  // namespace

// Registering a path again adds methods to the route already there instead of creating a second
// route.
void Router::add(const std::vector<std::string>& methods, const std::string& path, std::vector<Handler> handlers,
                 std::vector<std::string> handler_names, std::size_t body_limit,
                 bool handler_answers_over_limit) {
  Route* route = nullptr;
  for (auto& r : routes_)
    if (r.pattern == path) route = &r;
  if (route == nullptr) {
    routes_.push_back(Route{path, split_segments(path), {}});
    route = &routes_.back();
  }
  // A method already on the route throws std::logic_error, so each method name appears at most
  // once per route.
  for (std::size_t i = 0; i < methods.size(); ++i) {
    for (const auto& m : route->methods)
      if (m.name == methods[i]) throw std::logic_error("method registered twice on " + path);
    // Only POST, PUT and PATCH keep the given limit and over-limit flag; every other method is
    // held to kStandardBodyLimit.
    const bool own = sends_data(methods[i]);
    route->methods.push_back(Method{methods[i], handlers.at(i),
                                    i < handler_names.size() ? handler_names[i] : std::string(),
                                    own ? body_limit : kStandardBodyLimit, own && handler_answers_over_limit});
  }
}

namespace {
// Up to 16 segments without allocating; longer paths match no route.
struct PathSegments {
  std::array<std::string_view, 16> items;
  std::size_t count = 0;
  bool overflow = false;
};

// Same split as split_segments but as views into the request path, so the path must outlive the
// result.
PathSegments view_segments(std::string_view path) {
  PathSegments out;
  if (path.empty() || path.front() != '/') return out;
  std::size_t start = 1;
  while (true) {
    auto slash = path.find('/', start);
    // A seventeenth segment sets overflow and stops, keeping every bit shift in find_route within
    // bits 15 down to 0.
    if (out.count == out.items.size()) {
      out.overflow = true;
      return out;
    }
    out.items[out.count++] = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}
}  // namespace

const Router::Route* Router::find_route(std::string_view path) const {
  const auto segs = view_segments(path);
  // An empty path, one without a leading slash, or one over 16 segments matches nothing.
  if (segs.count == 0 || segs.overflow) return nullptr;
  const Route* best = nullptr;
  std::uint32_t best_literal = 0;
  for (const auto& r : routes_) {
    if (r.segments.size() != segs.count) continue;
    // Bit (15 - i) marks a literal at position i, so comparing the masks ranks a literal
    // above a parameter at the first position where two routes differ.
    std::uint32_t literal = 0;
    bool ok = true;
    for (std::size_t i = 0; i < segs.count && ok; ++i) {
      // A parameter takes any non-empty segment, so "/api/download/" with an empty last segment
      // does not reach "{id}".
      if (is_param(r.segments[i])) {
        ok = !segs.items[i].empty();
      } else {
        ok = r.segments[i] == segs.items[i];
        literal |= 1u << (15 - i);
      }
    }
    // For "/api/connections/saved/from-session" the literal route has bits 15 to 12 set and
    // "/api/connections/saved/{id}" only 15 to 13, so the literal one wins; ties keep the first
    // route found.
    if (ok && (best == nullptr || literal > best_literal)) {
      best = &r;
      best_literal = literal;
    }
  }
  return best;
}

Router::Match Router::match(HttpRequest& req) const {
  Match m;
  const Route* r = find_route(req.path());
  if (r == nullptr) {
    m.outcome = Outcome::Fallback;
    return m;
  }
  m.route = r;
  std::string method = req.method;
  // HEAD runs the GET handler; handle later drops the body.
  if (method == "HEAD") method = "GET";
  // An HTTP/2 extended CONNECT is the WebSocket handshake of the socket routes only.
  if (method == "CONNECT" && !req.connect_protocol.empty() && req.path().starts_with("/api/ws/")) method = "GET";
  // Router::add rejects duplicate method names, so at most one candidate matches.
  for (const auto& candidate : r->methods)
    if (candidate.name == method) m.method = &candidate;
  if (m.method == nullptr) {
    m.outcome = Outcome::MethodNotAllowed;
    m.allow = allow_header(*r);
    return m;
  }
  // The path was split the same way in find_route, so the count equals the route's segment count.
  const auto segs = view_segments(req.path());
  for (std::size_t i = 0; i < segs.count; ++i) {
    if (!is_param(r->segments[i])) continue;
    auto decoded = percent_decode_utf8(segs.items[i]);
    if (!decoded) {
      m.outcome = Outcome::BadParam;
      return m;
    }
    // The braces are stripped, so "{table}" is stored under "table"; text that does not decode as
    // UTF-8 gives BadParam before the handler runs.
    req.path_params[r->segments[i].substr(1, r->segments[i].size() - 2)] = std::move(*decoded);
  }
  m.outcome = Outcome::Handler;
  return m;
}

std::size_t Router::body_limit(std::string_view method, std::string_view path) const {
  // No route reads a body on these methods, and several answer before any session check, so
  // a body sent with one is never held.
  if (method == "GET" || method == "HEAD" || method == "OPTIONS") return 0;
  const Route* r = find_route(path);
  if (r == nullptr) return 0;
  for (const auto& m : r->methods)
    if (m.name == method) return m.body_limit;
  // A method the route lacks holds no body; match will answer it with 405.
  return 0;
}

// The default verdict refuses nothing.
Task<HeadVerdict> HttpService::guard_head(const HttpRequest&) const { co_return HeadVerdict{}; }

namespace {

class RouterService final : public HttpService {
 public:
  RouterService(AppState state, Router router, CorsPolicy cors)
      : state_(std::move(state)), router_(std::move(router)), cors_(std::move(cors)) {}

  std::size_t body_limit(std::string_view method, std::string_view path) const override {
    return router_.body_limit(method, path);
  }

  Task<HeadVerdict> guard_head(const HttpRequest& head) const override {
    HeadVerdict verdict;
    // A preflight's answer never depends on its body.
    if (head.method == "OPTIONS") {
      verdict.refusal = cors_preflight_response(cors_);
      co_return verdict;
    }
    auto checking = guard_request_head(state_, head, verdict.authenticated);
    verdict.refusal = co_await std::move(checking);
    // Refusals leave here without passing handle, so they get security and CORS headers in this
    // place.
    if (verdict.refusal) {
      apply_security_headers(*verdict.refusal);
      apply_cors_headers(cors_, *verdict.refusal);
    }
    co_return verdict;
  }

  // Runs the request through inner and adds security and CORS headers to whatever comes out,
  // including the 500 made from a thrown exception.
  Task<HttpResponse> handle(HttpRequest req) const override {
    // CORS: preflights end here, without security headers or tracing.
    if (req.method == "OPTIONS") co_return cors_preflight_response(cors_);

    const auto started = std::chrono::steady_clock::now();
    const bool raw = log_raw_uri_enabled();
    constexpr std::string_view kTrace = "lumvexdb_server::middleware::trace";
    const bool tracing = log::enabled(log::Level::Debug, kTrace);
    std::string uri;
    if (tracing) {
      // Login payloads carry database passwords: never logged, raw mode or not.
      const bool login = std::string_view(req.target).starts_with("/api/auth/url-login");
      uri = raw && !login ? req.target : redact_request_uri(req.target);
      log::emit(log::Level::Debug, kTrace, "started processing request",
                {{"method", req.method}, {"uri", uri}, {"version", std::string(version_text(req.version))}});
    }
    // Read before inner runs, since the request is passed to inner by reference.
    const bool head = req.method == "HEAD";
    HttpResponse res;
    bool authenticated = false;
    try {
      res = co_await inner(req, authenticated);
    } catch (const std::exception& e) {
      res = api_error_response(AppError::internal(std::string("handler failed: ") + e.what()));
    }
    apply_security_headers(res);
    const auto latency =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    if (tracing)
      log::emit(log::Level::Debug, kTrace, "finished processing request",
                {{"uri", uri}, {"status", std::to_string(res.status)},
                 {"latency", std::to_string(latency.count()) + " \u00b5s"}});
    // Server errors are logged at Error whether or not tracing is on.
    if (res.status >= 500)
      log::emit(log::Level::Error, kTrace, "response failed",
                {{"status", std::to_string(res.status)}, {"latency", std::to_string(latency.count()) + " \u00b5s"}});
    apply_cors_headers(cors_, res);
    // The response keeps its status and headers but is sent without a body.
    if (head) res.omit_body = true;
    res.authenticated = authenticated;
    co_return res;
  }

 private:
  Task<HttpResponse> inner(HttpRequest& req, bool& authenticated) const {
    // Baseline refusals come before the launch secret, rate limits and session check.
    if (auto refusal = security_baseline(state_, req)) co_return std::move(*refusal);
    authenticated = carries_launch_secret(state_, req);

    const std::string_view path = req.path();
    // Connect-limited paths are counted per key before any session check, so requests without a
    // session are limited too.
    if (is_connect_limited_path(path) &&
        !state_.connect_limiter->check(connect_limiter_key(req, !state_.standalone)))
      co_return rate_limited_response();

    // For a non-public path a refusal from check_session ends the request; otherwise the token is
    // attached and the request counts as authenticated.
    if (!is_public_path(path)) {
      std::optional<std::string> token;
      auto checking = check_session(state_, req, token);
      if (auto refusal = co_await std::move(checking)) co_return std::move(*refusal);
      req.session_token = std::move(token);
      authenticated = true;
    }

    // Requests on public paths carry no token here and skip the per-session limit.
    if (req.session_token && !state_.session_limiter->check(*req.session_token)) co_return rate_limited_response();

    auto m = router_.match(req);
    switch (m.outcome) {
      case Router::Outcome::Handler:
      {
        // A body over its limit is refused with 413 unless the route registered its own limit and
        // so answers it itself.
        if (req.body_too_large && !m.method->answers_over_limit) {
          auto refused = text_response(413, "Failed to buffer the request body: length limit exceeded");
          refused.headers.set("Content-Type", "text/plain; charset=utf-8");
          co_return refused;
        }
        // Named tasks: g++ 12 destroys by-value arguments twice inside a co_await expression.
        auto task = m.method->handler(req, state_);
        co_return co_await std::move(task);
      }
      // The Allow header carries the route's methods as built by allow_header.
      case Router::Outcome::MethodNotAllowed: {
        HttpResponse r;
        r.status = 405;
        r.headers.set("Allow", m.allow);
        co_return r;
      }
      case Router::Outcome::BadParam:
        co_return text_response(400, "Invalid URL: a path parameter is not valid UTF-8");
      case Router::Outcome::Fallback:
        break;
    }
    // Paths matching no route are served as embedded static files for GET and HEAD; any other
    // method gets 405 allowing only GET and HEAD.
    if (req.method == "GET" || req.method == "HEAD") {
      auto task = router_.fallback()(req, state_);
      co_return co_await std::move(task);
    }
    HttpResponse r;
    r.status = 405;
    r.headers.set("Allow", "GET,HEAD");
    co_return r;
  }

  AppState state_;
  Router router_;
  CorsPolicy cors_;
};

}  // namespace

std::shared_ptr<const HttpService> build_router(AppState state, HandlerRegistry handlers) {
  HandlerRegistry registry;
  register_builtin_handlers(registry);
  // A caller's handler replaces a built-in one of the same name.
  for (auto& [name, h] : handlers) registry[name] = std::move(h);

  Router router;
  for (const auto& row : route_table()) {
    std::vector<Handler> hs;
    for (const auto& name : row.handlers) {
      auto it = registry.find(name);
      // A name found nowhere gets the 501 handler, so every row still registers.
      hs.push_back(it != registry.end() ? it->second : not_implemented());
    }
    router.add(row.methods, row.path, std::move(hs), row.handlers, row.body_limit, row.handler_answers_over_limit);
  }
  router.set_fallback([](HttpRequest& req, AppState) -> Task<HttpResponse> {
    co_return static_asset_response(embedded_files(), req.target);
  });

  std::optional<std::string> cors_env;
  // The CORS origin is read once here, and a value that is not valid UTF-8 is treated as unset.
  if (const char* v = std::getenv("LUMVEXDB_CORS_ORIGIN"); v != nullptr && is_valid_utf8(v)) cors_env = v;
  return std::make_shared<RouterService>(std::move(state), std::move(router), cors_policy_from(cors_env));
}

}  // namespace lumvex::server
