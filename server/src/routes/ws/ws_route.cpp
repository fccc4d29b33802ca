/*
 * Turns an HTTP upgrade into a WebSocket session tied to the caller's session token.
 * accept_ws_session runs the route guard, gathers a SocketRun from the app state and answers 101;
 * its take_over spawns ws_session_task on the connection's executor. That task opens the socket,
 * lists it with OpenSockets so a lock or session end can close it, checks both once more, then
 * builds the Parts behind a WsGate and hands socket and gate to the route's run function. Before
 * each unit of work the route calls WsGate::admit; keep_session runs a renewal loop until the
 * holder it returns is dropped.
 */
#include "routes/ws/ws_route.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumvex/server/middleware.hpp"
#include "lumvex/server/open_sockets.hpp"
#include "lumvex/server/rate_limiter.hpp"
#include "lumvex/server/routes/builtin.hpp"

namespace lumvex::server::routes {

namespace asio = boost::asio;

// Shared by every copy of a WsGate: what admit asks, the closer that ends this socket, the
// executor renewals run on, and their period.
struct WsGate::Parts {
  std::shared_ptr<ServerSdk> sdk;
  std::shared_ptr<RateLimiter> limiter;
  std::string token;
  ws::WsCloser closer;
  asio::any_io_executor executor;
  std::chrono::milliseconds renew_every{30000};
};

namespace {

// Only Locked maps to "Locked"; every other SocketEnd gives "Session ended".
std::string end_reason(SocketEnd why) { return why == SocketEnd::Locked ? "Locked" : "Session ended"; }

// Shared by one renewal loop and its KeptSession; the flag matters because cancel only aborts a
// wait still pending, not one that has already fired.
struct SessionKeeper {
  explicit SessionKeeper(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  bool stopped = false;
};

// Ends the renewal when the work it covers is done; dropped on the socket's executor.
struct KeptSession {
  explicit KeptSession(std::shared_ptr<SessionKeeper> k) : keeper(std::move(k)) {}
  KeptSession(const KeptSession&) = delete;
  KeptSession& operator=(const KeptSession&) = delete;
  ~KeptSession() {
    keeper->stopped = true;
    keeper->timer.cancel();
  }
  std::shared_ptr<SessionKeeper> keeper;
};

// Errors from the wait are ignored because the stopped flag alone decides whether the loop ends;
// the lookup is awaited only so the session counts as used, and a failed lookup does not stop the
// loop.
Task<void> renew_session(std::shared_ptr<SessionKeeper> keeper, std::shared_ptr<const WsGate::Parts> parts) {
  for (;;) {
    keeper->timer.expires_after(parts->renew_every);
    auto [ec] = co_await keeper->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    if (keeper->stopped) co_return;
    auto renewing = parts->sdk->session_lookup(parts->token);
    (void)co_await std::move(renewing);
  }
}

// Everything the hand-over needs; take_over copies it into each ws_session_task it starts.
struct SocketRun {
  ContextPtr ctx;
  std::string token;
  WsSessionRun run;
  ws::WsLimits limits;
  std::shared_ptr<OpenSockets> sockets;
  std::shared_ptr<ServerSdk> sdk;
  std::shared_ptr<RateLimiter> limiter;
  std::chrono::milliseconds renew_every;
};

Task<void> ws_session_task(UpgradedConnection conn, SocketRun r) {
  auto opening = ws::WsSocket::open(std::move(conn), r.limits);
  std::shared_ptr<ws::WsSocket> socket = co_await std::move(opening);
  // A failed handshake gives null, and open has already closed the connection.
  if (!socket) co_return;
  auto closer = socket->closer();
  OpenSockets::Entry listed;
  // With no OpenSockets nothing is listed, and only the check below catches a lock or an ended
  // session.
  if (r.sockets)
    listed = r.sockets->add(r.token, [closer](SocketEnd why) { closer(ws::kPolicyClose, end_reason(why)); });
  // A lock or a session end that came before the socket was listed is caught here.
  std::optional<SocketEnd> ended;
  if (r.sdk->is_vault_locked()) {
    ended = SocketEnd::Locked;
  } else {
    auto touching = r.sdk->store_touch(r.token);
    if (!co_await std::move(touching)) ended = SocketEnd::SessionEnded;
  }
  if (ended) {
    closer(ws::kPolicyClose, end_reason(*ended));
    co_await socket->close();
    co_return;
  }
  // Built only after both checks pass; the executor is this coroutine's own, so renewals run
  // beside the socket.
  auto parts = std::make_shared<WsGate::Parts>();
  parts->sdk = r.sdk;
  parts->limiter = r.limiter;
  parts->token = r.token;
  parts->closer = closer;
  parts->executor = co_await asio::this_coro::executor;
  parts->renew_every = r.renew_every;
  WsGate gate(std::move(parts));
  // r.token and r.ctx are moved here; Parts already holds its own copy of the token.
  auto session = r.run(socket, std::move(r.ctx), std::move(r.token), std::move(gate));
  co_await std::move(session);
  co_await socket->close();
}

}  // namespace

namespace {
// The limiter is asked last, so a statement refused for a lock or an ended session does not spend
// the budget.
Task<Admission> admit_work(std::shared_ptr<const WsGate::Parts> parts) {
  if (parts->sdk->is_vault_locked()) co_return Admission::Locked;
  auto looking = parts->sdk->session_lookup(parts->token);
  if (!co_await std::move(looking)) co_return Admission::SessionEnded;
  if (parts->limiter && !parts->limiter->check(parts->token)) co_return Admission::Limited;
  co_return Admission::Go;
}
}  // namespace

Task<Admission> WsGate::admit() const { return admit_work(parts_); }

// Limited and Go close nothing; the caller tells the client itself.
void WsGate::refuse(Admission why) const {
  if (why == Admission::Locked) parts_->closer(ws::kPolicyClose, end_reason(SocketEnd::Locked));
  if (why == Admission::SessionEnded) parts_->closer(ws::kPolicyClose, end_reason(SocketEnd::SessionEnded));
}

// The loop holds the keeper by shared_ptr, so it outlives the returned KeptSession; dropping that
// holder sets stopped and cancels the timer.
std::shared_ptr<void> WsGate::keep_session() const {
  auto keeper = std::make_shared<SessionKeeper>(parts_->executor);
  asio::co_spawn(parts_->executor, renew_session(keeper, parts_), asio::detached);
  return std::make_shared<KeptSession>(std::move(keeper));
}

Task<HttpResponse> accept_ws_session(HttpRequest& req, const AppState& state, ContextPtr ctx,
                                     std::string_view route_name, WsSessionRun run, ws::WsLimits limits) {
  auto guard = ws_upgrade_guard(req, state, route_name);
  if (auto refusal = co_await std::move(guard)) co_return std::move(*refusal);
  limits.ping_interval = state.ws_ping_interval;
  limits.silence_limit = state.ws_silence_limit;
  SocketRun r;
  r.ctx = std::move(ctx);
  // A request without the cookie gives an empty token.
  r.token = ws_session_from_cookie(req).value_or("");
  r.run = std::move(run);
  r.limits = limits;
  r.sockets = state.sockets;
  r.sdk = state.sdk;
  r.limiter = state.session_limiter;
  // A third of the idle time-out, so a long statement never outlives its session.
  const auto idle = std::chrono::seconds(std::max<std::uint64_t>(state.session_idle_secs, 3));
  // For example, 60 idle seconds give 20 s; 900 give 300 s, capped to 30 s; 0 is raised to 3 and
  // gives 1 s.
  r.renew_every = std::min<std::chrono::milliseconds>(idle / 3, std::chrono::seconds(30));
  HttpResponse res;
  res.status = 101;
  res.take_over = [r = std::move(r)](UpgradedConnection conn) {
    auto ex = conn.channel.get_executor();
    boost::asio::co_spawn(ex, ws_session_task(std::move(conn), r), boost::asio::detached);
  };
  co_return res;
}

}  // namespace lumvex::server::routes
