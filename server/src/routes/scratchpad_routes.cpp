// GET /api/scratchpads, GET|PUT|DELETE /api/scratchpads/{id}.
#include <algorithm>
#include <chrono>

#include "lumvex/core/encoding.hpp"
#include "lumvex/core/records/requests.hpp"
#include "lumvex/core/records/stored.hpp"
#include "lumvex/sdk/storage_repo.hpp"
#include "lumvex/server/middleware.hpp"
#include "routes/route_support.hpp"

namespace lumvex::server::routes {

namespace {

// Cap on a save request body: 10 * 1024 * 1024 = 10,485,760 bytes. It is checked before the body
// is parsed.
constexpr std::size_t kScratchpadBody = 10 * 1024 * 1024;

// Error for get, save and delete when no storage is configured; list answers an empty list
// instead.
AppError no_storage() { return AppError::internal("No storage configured"); }

// RFC 3339 in UTC with "+00:00" and only as many fraction digits as the time needs.
std::string save_time_text(std::chrono::system_clock::time_point t) {
  // Takes the sub-second part in nanoseconds. % keeps the sign, so pre-epoch times give a negative
  // value, which the next line moves into [0, 1e9). For example, -1 becomes 999999999.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1000000000;
  if (ns < 0) ns += 1000000000;
  // Picks the shortest exact fraction. 0 gives no digits, 250000000 gives 3 (".250"), 123456000
  // gives 6, and 123456789 gives 9.
  int digits = ns == 0 ? 0 : ns % 1000000 == 0 ? 3 : ns % 1000 == 0 ? 6 : 9;
  auto text = format_rfc3339_utc(t, digits);
  // Swaps a trailing "Z" for "+00:00", so "…00.250Z" becomes "…00.250+00:00". Text without a
  // trailing Z is returned as is.
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

// Storage namespace and workspace that hold a session's scratchpads.
struct Place {
  std::string ns;
  std::string workspace;
};

// storage_keys maps the token to a (namespace, workspace) pair. When that callback is absent, the
// failure is reported as SessionNotFound, not as missing storage.
AsyncResult<Place> place_of(const ContextPtr& ctx, const std::string& token) {
  if (!ctx->storage_keys) co_return fail(AppError(errors::SessionNotFound{}));
  auto keys = co_await ctx->storage_keys(token);
  if (!keys) co_return fail(keys.error());
  co_return Place{std::move(keys->first), std::move(keys->second)};
}

// Without storage the list is empty rather than an error. Each entry is written as a summary by
// write_scratchpad_summary.
Task<HttpResponse> list_scratchpads_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  auto place = co_await place_of(ctx, *token);
  if (!place) co_return api_error_response(place.error());
  std::vector<Scratchpad> pads;
  if (ctx->storage) {
    auto ws = co_await ctx->storage->load_workspace(place->ns, place->workspace);
    if (!ws) co_return api_error_response(ws.error());
    pads = std::move(ws->scratchpads);
  }
  co_return data_response([&](JsonWriter& w) {
    w.begin_object();
    w.key("scratchpads");
    w.begin_array();
    for (const auto& p : pads) write_scratchpad_summary(w, p);
    w.end_array();
    w.end_object();
  });
}

// Linear search by id over the loaded workspace; the first match wins. An absent path id is "" and
// matches only a scratchpad whose id is "".
Task<HttpResponse> get_scratchpad_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  const auto id = req.path_param("id").value_or("");
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  auto place = co_await place_of(ctx, *token);
  if (!place) co_return api_error_response(place.error());
  if (!ctx->storage) co_return api_error_response(no_storage());
  auto ws = co_await ctx->storage->load_workspace(place->ns, place->workspace);
  if (!ws) co_return api_error_response(ws.error());
  auto it = std::find_if(ws->scratchpads.begin(), ws->scratchpads.end(), [&](const Scratchpad& s) { return s.id == id; });
  // The not-found message includes the requested id.
  if (it == ws->scratchpads.end()) co_return api_error_response(AppError::not_found("Scratchpad " + id + " not found"));
  const Scratchpad& pad = *it;
  // pad refers into ws, which outlives the writer because both belong to this coroutine's frame.
  co_return data_response([&](JsonWriter& w) { json_write(w, pad); });
}

// The change is one step under the repository's lock, so concurrent saves never drop
// each other's scratchpads.
Task<HttpResponse> save_scratchpad_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  // The saved scratchpad takes its id from the path, not from the body.
  const auto id = req.path_param("id").value_or("");
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  auto place = co_await place_of(ctx, *token);
  if (!place) co_return api_error_response(place.error());
  // Size is checked before parsing. An oversized body and malformed JSON are both answered as
  // internal errors.
  if (body_over_limit(req, kScratchpadBody)) co_return api_error_response(AppError::internal("Request too large"));
  auto body = read_save_scratchpad_request_json(req.body);
  if (!body) co_return api_error_response(AppError::internal("Invalid request: " + body.error().message()));
  if (!ctx->storage) co_return api_error_response(no_storage());
  // One timestamp fills both time fields. On a replace, the change below restores the stored
  // creation time, so only the update time moves.
  const auto now = save_time_text(std::chrono::system_clock::now());
  Scratchpad pad{id, std::move(body->title), std::move(body->cells), now, now};
  // Only the scratchpads member is copied, changed and printed.
  std::function<void(Workspace&)> change = [&pad](Workspace& w) {
    // pad is captured by reference and moved into the list, so after the change runs, pad no
    // longer holds its cells.
    auto it = std::find_if(w.scratchpads.begin(), w.scratchpads.end(), [&](const Scratchpad& s) { return s.id == pad.id; });
    // A new id is appended, so new scratchpads go to the end of the list. A replace keeps the
    // existing position.
    if (it == w.scratchpads.end()) {
      w.scratchpads.push_back(std::move(pad));
      return;
    }
    pad.created_at = it->created_at;  // a replace keeps when the scratchpad was first made
    *it = std::move(pad);
  };
  // The change is applied through update_workspace_member, with the Scratchpads member named as
  // the one it touches.
  auto updated = co_await ctx->storage->update_workspace_member(place->ns, place->workspace,
                                                                sdk::WorkspaceMember::Scratchpads, std::move(change));
  if (!updated) co_return api_error_response(updated.error());
  // The reply echoes the path id.
  co_return data_response(object_of({{"saved", JsonValue::boolean(true)}, {"id", JsonValue::string(id)}}));
}

// erase_if removes every scratchpad with the id. An id that is not present still answers
// deleted:true.
Task<HttpResponse> delete_scratchpad_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  const auto id = req.path_param("id").value_or("");
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  auto place = co_await place_of(ctx, *token);
  if (!place) co_return api_error_response(place.error());
  if (!ctx->storage) co_return api_error_response(no_storage());
  std::function<void(Workspace&)> drop = [&id](Workspace& w) {
    std::erase_if(w.scratchpads, [&](const Scratchpad& s) { return s.id == id; });
  };
  auto updated = co_await ctx->storage->update_workspace_member(place->ns, place->workspace,
                                                                sdk::WorkspaceMember::Scratchpads, std::move(drop));
  if (!updated) co_return api_error_response(updated.error());
  co_return data_response(object_of({{"deleted", JsonValue::boolean(true)}}));
}

}  // namespace

// Each handler is registered under its function name with the shared ctx.
void register_scratchpad_routes(HandlerRegistry& registry, const ContextPtr& ctx) {
  add_handler(registry, "list_scratchpads_handler", &list_scratchpads_handler, ctx);
  add_handler(registry, "get_scratchpad_handler", &get_scratchpad_handler, ctx);
  add_handler(registry, "save_scratchpad_handler", &save_scratchpad_handler, ctx);
  add_handler(registry, "delete_scratchpad_handler", &delete_scratchpad_handler, ctx);
}

}  // namespace lumvex::server::routes
