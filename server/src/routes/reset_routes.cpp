// POST /api/quit (desktop program only).
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumvex/core/log.hpp"
#include "routes/route_support.hpp"

namespace lumvex::server::routes {

namespace {

// The graceful stop, not an immediate exit: documents not yet flushed are written first.
Task<void> quit_task(std::function<void()> request_shutdown) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, std::chrono::milliseconds(100));
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  log::emit(log::Level::Info, "lumvexdb_server::routes::reset", "Quit requested via /api/quit \u2014 exiting");
  if (request_shutdown) request_shutdown();
}

Task<HttpResponse> quit_handler(HttpRequest& /*req*/, AppState state, ContextPtr /*ctx*/) {
  if (!state.standalone) co_return api_error_response(AppError::not_found("/api/quit"));
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, quit_task(state.request_shutdown), boost::asio::detached);
  co_return data_response(object_of({{"quitting", JsonValue::boolean(true)}}));
}

}  // namespace

void register_reset_routes(HandlerRegistry& registry, const ContextPtr& ctx) {
  add_handler(registry, "quit_handler", &quit_handler, ctx);
}

}  // namespace lumvex::server::routes
