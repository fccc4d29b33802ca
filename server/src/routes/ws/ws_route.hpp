#pragma once
// The upgrade of a socket route and the task that owns the accepted socket.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lumvex/core/async.hpp"
#include "routes/route_support.hpp"
#include "routes/ws/ws_socket.hpp"

namespace lumvex::server::routes {

// Runs one accepted socket for the session token that authorised it; the socket is closed
// when it returns.
using WsSessionRun = std::function<Task<void>(std::shared_ptr<ws::WsSocket>, ContextPtr, std::string token)>;

// The route's guard (upgrade headers, Origin, session cookie), then the 101 whose hand-over
// opens the socket on the connection's executor and runs the session on it.
Task<HttpResponse> accept_ws_session(HttpRequest& req, const AppState& state, ContextPtr ctx,
                                     std::string_view route_name, WsSessionRun run);

}  // namespace lumvex::server::routes
