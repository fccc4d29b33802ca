#pragma once
#include <expected>
#include <optional>
#include <string_view>

#include "lumvex/core/json/value.hpp"
#include "lumvex/server/router.hpp"

namespace lumvex::server {

// The handlers the server core owns: health, version check, debug and the WebSocket guard.
void register_builtin_handlers(HandlerRegistry& registry);

Task<HttpResponse> health_handler(HttpRequest& req, AppState state);
Task<HttpResponse> version_check_handler(HttpRequest& req, AppState state);
Task<HttpResponse> get_log_level_handler(HttpRequest& req, AppState state);
Task<HttpResponse> set_log_level_handler(HttpRequest& req, AppState state);
Task<HttpResponse> open_log_dir_handler(HttpRequest& req, AppState state);
Task<HttpResponse> open_url_handler(HttpRequest& req, AppState state);

// The WebSocket handshake check (extract_ws_upgrade): a refusal, or none.
std::optional<HttpResponse> extract_ws_upgrade(const HttpRequest& req);
// The whole upgrade guard of a socket route: handshake, Origin, token, live session.
// None means the upgrade may be accepted.
Task<std::optional<HttpResponse>> ws_upgrade_guard(HttpRequest& req, const AppState& state,
                                                   std::string_view route_name);

}  // namespace lumvex::server
