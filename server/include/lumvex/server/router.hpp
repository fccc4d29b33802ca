#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lumvex/core/async.hpp"
#include "lumvex/server/app_state.hpp"
#include "lumvex/server/http_message.hpp"

namespace lumvex::server {

using Handler = std::function<Task<HttpResponse>(HttpRequest&, AppState)>;
// Handlers by name ("connect_handler", ...). Names the map lacks answer 501 "not implemented".
using HandlerRegistry = std::unordered_map<std::string, Handler>;

// Each route's body limit is the one its handler applies, so a longer body reaches the
// handler flagged (HttpRequest::body_too_large) and gets the route's own error.
inline constexpr std::size_t kStandardBodyLimit = 2 * 1024 * 1024;  // the JSON request reader's
inline constexpr std::size_t kStashBodyLimit = 32 * 1024 * 1024;
inline constexpr std::size_t kImportBodyLimit = 50 * 1024 * 1024;
// Statements, rows, switch, export, settings, saved connections, workspace state, AI requests.
inline constexpr std::size_t kRouteBodyLimit = 1024 * 1024;
// URL login, autocomplete, the kill routes, AI preferences, a public saved connect.
inline constexpr std::size_t kSmallBodyLimit = 64 * 1024;

// One registration of the route table: methods with their handler names.
struct RouteEntry {
  std::vector<std::string> methods;
  std::string path;
  std::vector<std::string> handlers;  // same order as methods
  // Applies to the row's methods that send data (POST, PUT, PATCH); its others keep the
  // standard limit.
  std::size_t body_limit = kStandardBodyLimit;
  // A row that names a limit of its own has a handler that answers a body over it; for the
  // others the router answers the JSON reader's plain-text 413.
  bool handler_answers_over_limit = false;
};
// The route table in registration order.
const std::vector<RouteEntry>& route_table();

// The path-to-handler table: literal segments beat parameters, HEAD falls to GET.
class Router {
 public:
  struct Method {
    std::string name;
    Handler handler;
    std::string handler_name;
    std::size_t body_limit = kStandardBodyLimit;
    bool answers_over_limit = false;
  };
  struct Route {
    std::string pattern;
    std::vector<std::string> segments;  // "{name}" for a parameter
    std::vector<Method> methods;
  };
  enum class Outcome { Handler, MethodNotAllowed, BadParam, Fallback };
  struct Match {
    Outcome outcome = Outcome::Fallback;
    const Route* route = nullptr;
    const Method* method = nullptr;
    std::string allow;  // for 405
  };

  // A repeated method on one path is a programming error and throws at build time.
  void add(const std::vector<std::string>& methods, const std::string& path, std::vector<Handler> handlers,
           std::vector<std::string> handler_names = {}, std::size_t body_limit = kStandardBodyLimit,
           bool handler_answers_over_limit = false);
  void set_fallback(Handler h) { fallback_ = std::move(h); }

  // Matches the request's path and method; fills req.path_params.
  Match match(HttpRequest& req) const;
  const Route* find_route(std::string_view path) const;
  // Zero where no route takes a body: the method reads none, or no route has the path or
  // the method, so the request is answered without its body being read.
  std::size_t body_limit(std::string_view method, std::string_view path) const;
  const Handler& fallback() const { return fallback_; }
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
  Handler fallback_;
};

// What a request's head decides before its body is read.
struct HeadVerdict {
  // The answer when the head alone refuses the request (its body is then discarded); none
  // to read the body and call handle().
  std::optional<HttpResponse> refusal;
  // The head carries a live session or the launch secret.
  bool authenticated = false;
};

// The router with its middleware chain; what the serving loop calls for each request.
class HttpService {
 public:
  virtual ~HttpService() = default;
  // The answer says whether the request proved a session (HttpResponse::authenticated).
  virtual Task<HttpResponse> handle(HttpRequest req) const = 0;
  // The largest body a request to this method and path may send.
  virtual std::size_t body_limit(std::string_view method, std::string_view path) const = 0;
  // Called with a head whose body is still unread.
  virtual Task<HeadVerdict> guard_head(const HttpRequest& head) const;
};

std::shared_ptr<const HttpService> build_router(AppState state, HandlerRegistry handlers = {});

}  // namespace lumvex::server
