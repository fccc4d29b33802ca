// POST /api/auth/entra/start, /poll and /callback: the interactive Entra ID sign-in.
#include <string>
#include <utility>

#include "lumvex/auth/entra.hpp"
#include "lumvex/core/async.hpp"
#include "routes/route_support.hpp"

namespace lumvex::server::routes {
namespace {

// Gives the refusal a handler sends instead of running: 404 naming the path when the server is not
// standalone, as if the route did not exist, and not-supported when no Entra configuration is
// loaded; nothing when sign-in can go ahead.
std::optional<HttpResponse> entra_unavailable(const AppState& state, std::string_view path) {
  if (!state.standalone) return api_error_response(AppError::not_found(std::string(path)));
  if (!state.entra) return api_error_response(AppError::not_supported("Entra ID sign-in"));
  return std::nullopt;
}

// The request body is read before availability is checked, so a malformed body is rejected even
// where Entra sign-in is off.
Task<HttpResponse> entra_start_handler(HttpRequest& req, AppState state, ContextPtr /*ctx*/) {
  auto body = read_request_record(req, &read_start_request_json);
  if (!body) co_return request_read_rejection(body.error());
  if (auto refusal = entra_unavailable(state, "/api/auth/entra/start")) co_return std::move(*refusal);
  auto redirect = entra_redirect_host(req.headers);
  if (!redirect) co_return api_error_response(redirect.error());
  // The flow_id returned here is what the client later sends to the poll route.
  auto started = auth::entra_authorize_url(*state.entra, *redirect);
  if (!started) co_return api_error_response(started.error());
  bool opened = false;
  if (body->open_browser) {
    if (!state.open_url)
      co_return api_error_response(AppError::not_supported("open_browser is only available in the desktop app"));
    // Opening the browser can block, so it runs on the blocking pool; the opener gives back an
    // error text on failure and nothing on success.
    auto open = [opener = state.open_url, url = started->auth_url] { return opener(url); };
    auto failure = co_await run_blocking(std::move(open));
    if (failure) co_return api_error_response(AppError::internal("failed to open the default browser: " + *failure));
    opened = true;
  }
  co_return data_response(object_of({{"flow_id", JsonValue::string(started->flow_id)},
                                     {"auth_url", JsonValue::string(started->auth_url)},
                                     {"opened", JsonValue::boolean(opened)}}));
}

// The client calls this with the flow_id from start until the status is ready or failed; any other
// state of the flow is reported as pending.
Task<HttpResponse> entra_poll_handler(HttpRequest& req, AppState state, ContextPtr /*ctx*/) {
  auto body = read_request_record(req, &read_poll_request_json);
  if (!body) co_return request_read_rejection(body.error());
  if (auto refusal = entra_unavailable(state, "/api/auth/entra/poll")) co_return std::move(*refusal);
  auto status = auth::entra_poll_flow(*state.entra, body->flow_id);
  if (!status) co_return api_error_response(status.error());
  JsonValue data;
  if (const auto* ready = std::get_if<auth::EntraPollStatus::Ready>(&status->v)) {
    const auto& t = ready->token;
    // A missing UPN or token lifetime is sent as null rather than left out.
    data = object_of({{"status", JsonValue::string("ready")},
                      {"token", JsonValue::string(t.access_token.str())},
                      {"upn", t.upn ? JsonValue::string(*t.upn) : JsonValue::null()},
                      {"expires_in_secs", t.expires_in ? JsonValue::unsigned_integer(*t.expires_in) : JsonValue::null()}});
  } else if (const auto* failed = std::get_if<auth::EntraPollStatus::Failed>(&status->v)) {
    data = object_of({{"status", JsonValue::string("failed")}, {"error", JsonValue::string(failed->message)}});
  } else {
    data = object_of({{"status", JsonValue::string("pending")}});
  }
  co_return data_response(std::move(data));
}

// The authorization code is wrapped as a secret at once and, together with the state value, handed
// to the sign-in completion, whose error is returned unchanged; success carries only ok.
Task<HttpResponse> entra_callback_handler(HttpRequest& req, AppState state, ContextPtr /*ctx*/) {
  auto body = read_request_record(req, &read_callback_request_json);
  if (!body) co_return request_read_rejection(body.error());
  if (auto refusal = entra_unavailable(state, "/api/auth/entra/callback")) co_return std::move(*refusal);
  SecretString code(std::move(body->code));
  auto done = co_await auth::entra_complete_sign_in(state.entra, std::move(body->state), std::move(code));
  if (!done) co_return api_error_response(done.error());
  co_return data_response(object_of({{"ok", JsonValue::boolean(true)}}));
}

}  // namespace

// Each handler is registered under its own name; the shared context is passed along although these
// handlers ignore it.
void register_entra_routes(HandlerRegistry& registry, const ContextPtr& ctx) {
  add_handler(registry, "entra_start_handler", &entra_start_handler, ctx);
  add_handler(registry, "entra_poll_handler", &entra_poll_handler, ctx);
  add_handler(registry, "entra_callback_handler", &entra_callback_handler, ctx);
}

}  // namespace lumvex::server::routes
