#include "routes/ws/ws_route.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "lumvex/server/middleware.hpp"
#include "lumvex/server/routes/builtin.hpp"

namespace lumvex::server::routes {

namespace {

Task<void> ws_session_task(UpgradedConnection conn, ContextPtr ctx, std::string token, WsSessionRun run) {
  auto opening = ws::WsSocket::open(std::move(conn));
  std::shared_ptr<ws::WsSocket> socket = co_await std::move(opening);
  if (!socket) co_return;
  auto session = run(socket, std::move(ctx), std::move(token));
  co_await std::move(session);
  co_await socket->close();
}

}  // namespace

Task<HttpResponse> accept_ws_session(HttpRequest& req, const AppState& state, ContextPtr ctx,
                                     std::string_view route_name, WsSessionRun run) {
  auto guard = ws_upgrade_guard(req, state, route_name);
  if (auto refusal = co_await std::move(guard)) co_return std::move(*refusal);
  auto token = ws_session_from_cookie(req).value_or("");
  HttpResponse res;
  res.status = 101;
  res.take_over = [ctx = std::move(ctx), token = std::move(token), run = std::move(run)](UpgradedConnection conn) {
    auto ex = conn.channel.get_executor();
    boost::asio::co_spawn(ex, ws_session_task(std::move(conn), ctx, token, run), boost::asio::detached);
  };
  co_return res;
}

}  // namespace lumvex::server::routes
