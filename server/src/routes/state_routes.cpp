// GET|POST /api/state/ui, GET|POST /api/state/graph/{schema}, GET|POST /api/state/query-tabs,
// GET|POST /api/state/query-editor: the interface's own state in the session's workspace.
#include <string>

#include "lumvex/core/records/requests.hpp"
#include "lumvex/core/records/stored.hpp"
#include "lumvex/sdk/storage_repo.hpp"
#include "lumvex/server/middleware.hpp"
#include "routes/settings_support.hpp"

namespace lumvex::server::routes {

namespace {

struct WorkspacePlace {
  std::string ns;
  std::string key;
};

AsyncResult<WorkspacePlace> workspace_place(const ContextPtr& ctx, const HttpRequest& req) {
  auto token = extract_session_token(req);
  if (!token) co_return fail(token.error());
  auto naming = sdk::session_storage_namespace(*ctx->sdk, *token);
  auto ns = co_await std::move(naming);
  if (!ns) co_return fail(ns.error());
  auto keying = sdk::workspace_key(*ctx->sdk, *token);
  auto key = co_await std::move(keying);
  if (!key) co_return fail(key.error());
  co_return WorkspacePlace{std::move(*ns), std::move(*key)};
}

HttpResponse state_saved() { return data_response(object_of({{"saved", JsonValue::boolean(true)}})); }

// One change of the cached workspace under the repository's lock: a tab save and an editor
// save landing together both stay.
Task<HttpResponse> change_workspace(const ContextPtr& ctx, const WorkspacePlace& place,
                                    std::function<void(Workspace&)> change) {
  auto updating = ctx->sdk->storage->update_workspace(place.ns, place.key, std::move(change));
  auto updated = co_await std::move(updating);
  if (!updated) co_return api_error_response(updated.error());
  co_return state_saved();
}

AsyncResult<Workspace> read_workspace(const ContextPtr& ctx, const WorkspacePlace& place) {
  auto loading = ctx->sdk->storage->load_workspace(place.ns, place.key);
  co_return co_await std::move(loading);
}

HttpResponse ui_answer(const UiState& ui) {
  return data_response([&ui](JsonWriter& w) { json_write(w, ui); });
}

Task<HttpResponse> get_ui_state_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto place = co_await workspace_place(ctx, req);
  if (!place) co_return api_error_response(place.error());
  if (!ctx->sdk->storage) co_return ui_answer(ui_state_default());
  auto ws = co_await read_workspace(ctx, *place);
  if (!ws) co_return api_error_response(ws.error());
  co_return ui_answer(ws->ui_state.value_or(ui_state_default()));
}

Task<HttpResponse> save_ui_state_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto place = co_await workspace_place(ctx, req);
  if (!place) co_return api_error_response(place.error());
  if (body_over_limit(req, kSettingsBodyLimit)) co_return api_error_response(AppError::internal("Too large"));
  auto ui = read_ui_state_json(req.body);
  if (!ui) co_return api_error_response(AppError::internal("Invalid UI state: " + ui.error().message()));
  if (!ctx->sdk->storage) co_return state_saved();
  UiState value = std::move(*ui);
  std::function<void(Workspace&)> change = [value](Workspace& w) { w.ui_state = value; };
  co_return co_await change_workspace(ctx, *place, std::move(change));
}

Task<HttpResponse> get_graph_state_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  const std::string schema = req.path_param("schema").value_or("");
  auto place = co_await workspace_place(ctx, req);
  if (!place) co_return api_error_response(place.error());
  if (!ctx->sdk->storage) co_return data_response(JsonValue::object());
  auto ws = co_await read_workspace(ctx, *place);
  if (!ws) co_return api_error_response(ws.error());
  auto it = ws->graph.find(schema);
  if (it == ws->graph.end()) co_return data_response(JsonValue::object());
  const GraphState& graph = it->second;
  co_return data_response([&graph](JsonWriter& w) { json_write(w, graph); });
}

Task<HttpResponse> save_graph_state_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  std::string schema = req.path_param("schema").value_or("");
  auto place = co_await workspace_place(ctx, req);
  if (!place) co_return api_error_response(place.error());
  if (body_over_limit(req, kSettingsBodyLimit)) co_return api_error_response(AppError::internal("Too large"));
  auto graph = read_graph_state_json(req.body);
  if (!graph) co_return api_error_response(AppError::internal("Invalid graph state: " + graph.error().message()));
  if (!ctx->sdk->storage) co_return state_saved();
  GraphState value = std::move(*graph);
  std::function<void(Workspace&)> change = [schema = std::move(schema), value](Workspace& w) {
    w.graph[schema] = value;
  };
  co_return co_await change_workspace(ctx, *place, std::move(change));
}

Task<HttpResponse> get_query_tabs_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto place = co_await workspace_place(ctx, req);
  if (!place) co_return api_error_response(place.error());
  std::optional<std::vector<QueryTab>> tabs;
  if (ctx->sdk->storage) {
    auto ws = co_await read_workspace(ctx, *place);
    if (!ws) co_return api_error_response(ws.error());
    tabs = std::move(ws->query_tabs);
  }
  co_return data_response([&tabs](JsonWriter& w) {
    w.begin_object();
    w.key("tabs");
    if (!tabs) {
      w.null();
    } else {
      w.begin_array();
      for (const auto& t : *tabs) json_write(w, t);
      w.end_array();
    }
    w.end_object();
  });
}

Task<HttpResponse> save_query_tabs_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto place = co_await workspace_place(ctx, req);
  if (!place) co_return api_error_response(place.error());
  if (body_over_limit(req, kSettingsBodyLimit)) co_return api_error_response(AppError::internal("Too large"));
  auto body = read_query_tabs_request_json(req.body);
  if (!body) co_return api_error_response(AppError::internal("Invalid request: " + body.error().message()));
  if (!ctx->sdk->storage) co_return state_saved();
  std::vector<QueryTab> tabs = std::move(body->tabs);
  std::function<void(Workspace&)> change = [tabs](Workspace& w) {
    if (tabs.empty())
      w.query_tabs.reset();
    else
      w.query_tabs = tabs;
  };
  co_return co_await change_workspace(ctx, *place, std::move(change));
}

Task<HttpResponse> get_query_editor_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto place = co_await workspace_place(ctx, req);
  if (!place) co_return api_error_response(place.error());
  std::optional<std::string> content;
  if (ctx->sdk->storage) {
    auto ws = co_await read_workspace(ctx, *place);
    if (!ws) co_return api_error_response(ws.error());
    content = std::move(ws->query_editor);
  }
  co_return data_response(object_of({{"content", content ? JsonValue::string(*content) : JsonValue::null()}}));
}

Task<HttpResponse> save_query_editor_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto place = co_await workspace_place(ctx, req);
  if (!place) co_return api_error_response(place.error());
  if (body_over_limit(req, kSettingsBodyLimit)) co_return api_error_response(AppError::internal("Too large"));
  auto body = read_query_editor_request_json(req.body);
  if (!body) co_return api_error_response(AppError::internal("Invalid request: " + body.error().message()));
  if (!ctx->sdk->storage) co_return state_saved();
  std::string content = std::move(body->content);
  std::function<void(Workspace&)> change = [content](Workspace& w) {
    if (content.empty())
      w.query_editor.reset();
    else
      w.query_editor = content;
  };
  co_return co_await change_workspace(ctx, *place, std::move(change));
}

}  // namespace

void register_state_routes(HandlerRegistry& registry, const ContextPtr& ctx) {
  if (!ctx->sdk) return;
  add_handler(registry, "get_ui_state_handler", &get_ui_state_handler, ctx);
  add_handler(registry, "save_ui_state_handler", &save_ui_state_handler, ctx);
  add_handler(registry, "get_graph_state_handler", &get_graph_state_handler, ctx);
  add_handler(registry, "save_graph_state_handler", &save_graph_state_handler, ctx);
  add_handler(registry, "get_query_tabs_handler", &get_query_tabs_handler, ctx);
  add_handler(registry, "save_query_tabs_handler", &save_query_tabs_handler, ctx);
  add_handler(registry, "get_query_editor_handler", &get_query_editor_handler, ctx);
  add_handler(registry, "save_query_editor_handler", &save_query_editor_handler, ctx);
}

}  // namespace lumvex::server::routes
