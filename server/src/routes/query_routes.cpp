// POST /api/query, POST /api/query/confirm, GET|DELETE /api/query/history.
#include <chrono>
#include <string>
#include <utility>

#include "lumvex/core/encoding.hpp"
#include "lumvex/core/records/responses.hpp"
#include "lumvex/server/middleware.hpp"
#include "routes/route_support.hpp"

namespace lumvex::server::routes {

AsyncResult<PinnedLease> lease_pinned(const SessionHandles& handles, std::optional<std::string> schema) {
  auto guard = co_await handles.pinned->mutex.lock();
  if (!guard) co_return fail(AppError::internal("statement lock wait cancelled"));
  auto& slot = handles.pinned->connection;
  if (slot && slot->is_usable()) co_return PinnedLease{std::move(*guard), slot};
  if (slot) {
    if (auto cancel = slot->cancel_handle()) co_await cancel->cancel();
    slot.reset();
  }
  auto fresh = co_await handles.driver->pin_connection();
  if (!fresh) co_return fail(fresh.error());
  ops::PinnedPtr conn(std::move(*fresh));
  if (schema) {
    if (auto stmt = handles.driver->use_schema_statement(*schema)) {
      // A schema that cannot be applied leaves the connection on its default one.
      auto applied = co_await conn->execute_with_limit(*stmt, 1, LimitMode::ReadToEnd);
      (void)applied;
    }
  }
  slot = conn;
  co_return PinnedLease{std::move(*guard), std::move(conn)};
}

AsyncResult<SessionEngine> session_engine(const ContextPtr& ctx, const std::string& token) {
  // A switch swaps the driver and the route slots in one step, so equal drivers mean the
  // handles and the engine were read on the same side of it.
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto handles = ctx->sessions->session_handles(token);
    if (!handles) co_return fail(handles.error());
    auto engine = co_await ctx->sessions->build_query_engine(token);
    if (!engine) co_return fail(engine.error());
    if (engine->driver == handles->driver) co_return SessionEngine{std::move(*handles), std::move(*engine)};
  }
  co_return fail(AppError::query("The database was switched while the statement was starting; run it again"));
}

namespace {

std::string executed_at_text(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1000000000;
  if (ns < 0) ns += 1000000000;
  int digits = 9;
  if (ns == 0) {
    digits = 0;
  } else if (ns % 1000000 == 0) {
    digits = 3;
  } else if (ns % 1000 == 0) {
    digits = 6;
  }
  return format_rfc3339_utc(t, digits);
}

JsonValue history_entry_to_value(const ops::QueryHistoryEntry& e) {
  return object_of({{"sql", JsonValue::string(e.sql)},
                    {"executed_at", JsonValue::string(executed_at_text(e.executed_at))},
                    {"duration_ms", JsonValue::unsigned_integer(e.duration_ms)},
                    {"success", JsonValue::boolean(e.success)},
                    {"row_count", e.row_count ? JsonValue::unsigned_integer(*e.row_count) : JsonValue::null()}});
}

// The result is written straight into the body: a value tree and its text beside the
// rows would hold a big result three times over.
HttpResponse statement_response(Result<StatementResult>&& r) {
  if (!r) return api_error_response(r.error());
  return json_pieces_response(take_statement_data_pieces(std::move(*r)));
}

// The size the client sent: the body when it was kept, else what the serving loop saw of it.
AppError query_body_too_long(const HttpRequest& req) {
  const std::uint64_t actual = req.body_too_large ? req.dropped_body_bytes : req.body.size();
  return errors::QueryTooLong{actual, kQueryBodyLimit};
}

}  // namespace

// Runs the statement on the session's pinned connection when the driver pins, with the
// engine's confirmation target set to the schema the statement runs in.
AsyncResult<StatementResult> run_on_session(const SessionHandles& handles, ops::QueryEngine engine,
                                            std::string sql, std::optional<std::string> token, bool confirmed) {
  ops::PinnedPtr pinned;
  std::optional<async::AsyncMutex::Guard> guard;
  if (handles.driver->supports_pinning()) {
    auto schema = handles.selected_schema->get();
    engine.target.schema = schema.value_or("");
    auto lease = co_await lease_pinned(handles, schema);
    if (!lease) co_return fail(lease.error());
    guard.emplace(std::move(lease->guard));
    pinned = std::move(lease->connection);
  } else {
    engine.target.schema = handles.selected_schema->get().value_or("");
  }
  if (!confirmed) co_return co_await ops::execute_query(engine, pinned, sql);
  std::optional<std::string_view> token_view;
  if (token) token_view = *token;
  co_return co_await ops::execute_confirmed_query(engine, pinned, sql, token_view);
}

namespace {

Task<HttpResponse> query_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  if (body_over_limit(req, kQueryBodyLimit)) co_return api_error_response(query_body_too_long(req));
  auto body = read_query_request_json(req.body);
  if (!body) co_return api_error_response(AppError::query("Invalid request body: " + body.error().message()));
  auto session = co_await session_engine(ctx, *token);
  if (!session) co_return api_error_response(session.error());
  auto result =
      co_await run_on_session(session->handles, std::move(session->engine), std::move(body->sql), std::nullopt, false);
  co_return statement_response(std::move(result));
}

Task<HttpResponse> confirm_query_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  if (body_over_limit(req, kQueryBodyLimit)) co_return api_error_response(query_body_too_long(req));
  auto body = read_confirm_request_json(req.body);
  if (!body) co_return api_error_response(AppError::query("Invalid request body: " + body.error().message()));
  if (!body->confirm) {
    AppError unconfirmed = errors::ConfirmationRequired{{"UNCONFIRMED"}, ""};
    co_return api_error_response(unconfirmed);
  }
  auto session = co_await session_engine(ctx, *token);
  if (!session) co_return api_error_response(session.error());
  // The token is always spent: an empty one is refused rather than skipping the check.
  auto result = co_await run_on_session(session->handles, std::move(session->engine), std::move(body->sql),
                                        std::move(body->confirmation_token), true);
  co_return statement_response(std::move(result));
}

Task<HttpResponse> query_history_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  auto engine = ctx->sessions->session_query_context(*token);
  if (!engine) co_return api_error_response(engine.error());
  JsonValue::Array items;
  for (const auto& e : ops::query_history_list(*engine)) items.push_back(history_entry_to_value(e));
  co_return data_response(object_of({{"queries", JsonValue::array(std::move(items))}}));
}

Task<HttpResponse> clear_query_history_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  auto engine = ctx->sessions->session_query_context(*token);
  if (!engine) co_return api_error_response(engine.error());
  ops::query_history_clear(*engine);
  co_return data_response(object_of({{"cleared", JsonValue::boolean(true)}}));
}

}  // namespace

void register_query_routes(HandlerRegistry& registry, const ContextPtr& ctx) {
  add_handler(registry, "query_handler", &query_handler, ctx);
  add_handler(registry, "confirm_query_handler", &confirm_query_handler, ctx);
  add_handler(registry, "query_history_handler", &query_history_handler, ctx);
  add_handler(registry, "clear_query_history_handler", &clear_query_history_handler, ctx);
}

}  // namespace lumvex::server::routes
