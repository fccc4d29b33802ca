#pragma once
// The upgrade of a socket route and the task that owns the accepted socket.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lumvex/core/async.hpp"
#include "routes/route_support.hpp"
#include "routes/ws/ws_socket.hpp"

namespace lumvex::server::routes {

enum class Admission { Go, Limited, Locked, SessionEnded };

// A socket is bound to the session that opened it. Before each statement or turn it runs for
// the client it asks here: the program must be unlocked, the session live (its idle timer
// is renewed, as by a request) and the session's request budget not spent.
class WsGate {
 public:
  struct Parts;
  explicit WsGate(std::shared_ptr<const Parts> parts) : parts_(std::move(parts)) {}

  Task<Admission> admit() const;
  // Closes the socket with the policy code for a Locked or SessionEnded answer.
  void refuse(Admission why) const;
  // Keeps the session alive while it is held (a long statement runs for the socket).
  std::shared_ptr<void> keep_session() const;

 private:
  std::shared_ptr<const Parts> parts_;
};

inline constexpr std::string_view kRateLimitedText = "Too many requests; try again shortly.";

// Runs one accepted socket for the session token that authorised it; the socket is closed
// when it returns.
using WsSessionRun =
    std::function<Task<void>(std::shared_ptr<ws::WsSocket>, ContextPtr, std::string token, WsGate gate)>;

// The route's guard (upgrade headers, Origin, session cookie), then the 101 whose hand-over
// opens the socket on the connection's executor and runs the session on it. The ping and
// silence times of `limits` are the server's.
Task<HttpResponse> accept_ws_session(HttpRequest& req, const AppState& state, ContextPtr ctx,
                                     std::string_view route_name, WsSessionRun run, ws::WsLimits limits);

}  // namespace lumvex::server::routes
