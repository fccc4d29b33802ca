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
  auto calling = request_caller(ctx, req, true);
  auto caller = co_await std::move(calling);
  if (!caller) co_return fail(caller.error());
  auto keying = sdk::workspace_key(*ctx->sdk, caller->token);
  auto key = co_await std::move(keying);
  if (!key) co_return fail(key.error());
  co_return WorkspacePlace{std::move(caller->ns), std::move(*key)};
}

HttpResponse state_saved() { return data_response(object_of({{"saved", JsonValue::boolean(true)}})); }

// One change of one member of the cached workspace under the repository's lock: a tab
// save and an editor save landing together both stay, and neither prints the rest.
Task<HttpResponse> change_workspace(const ContextPtr& ctx, const WorkspacePlace& place, sdk::WorkspaceMember member,
                                    std::function<void(Workspace&)> change) {
  auto updating = ctx->sdk->storage->update_workspace_member(place.ns, place.key, member, std::move(change));
  auto updated = co_await std::move(updating);
  if (!updated) co_return api_error_response(updated.error());
  co_return state_saved();
}

// Runs read on the cached workspace without copying it.
AsyncVoid read_workspace(const ContextPtr& ctx, const WorkspacePlace& place,
                         std::function<void(const Workspace&)> read) {
  auto visiting = ctx->sdk->storage->visit_workspace(place.ns, place.key, std::move(read));
  co_return co_await std::move(visiting);
}

HttpResponse ui_answer(const UiState& ui) {
  return data_response([&ui](JsonWriter& w) { json_write(w, ui); });
}

// What every POST reads before its change: the place, then the body as the route's record.
// No repository: answered as saved, nothing kept.
template <class Record>
struct StatePost {
  std::optional<HttpResponse> answer;
  WorkspacePlace place;
  Record record;
};

template <class Record, class Reader>
Task<StatePost<Record>> read_state_post(const ContextPtr& ctx, const HttpRequest& req, Reader reader,
                                        std::string_view invalid_prefix) {
  StatePost<Record> post;
  auto placing = workspace_place(ctx, req);
  auto place = co_await std::move(placing);
  if (!place) {
    post.answer = api_error_response(place.error());
  } else if (body_over_limit(req, kSettingsBodyLimit)) {
    post.answer = api_error_response(AppError::internal("Too large"));
  } else if (auto record = reader(req.body); !record) {
    post.answer = api_error_response(AppError::internal(std::string(invalid_prefix) + record.error().message()));
  } else if (!ctx->sdk->storage) {
    post.answer = state_saved();
  } else {
    post.place = std::move(*place);
    post.record = std::move(*record);
  }
  co_return post;
}

Task<HttpResponse> get_ui_state_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto place = co_await workspace_place(ctx, req);
  if (!place) co_return api_error_response(place.error());
  if (!ctx->sdk->storage) co_return ui_answer(ui_state_default());
  UiState ui = ui_state_default();
  std::function<void(const Workspace&)> read = [&ui](const Workspace& w) {
    if (w.ui_state) ui = *w.ui_state;
  };
  auto ws = co_await read_workspace(ctx, *place, std::move(read));
  if (!ws) co_return api_error_response(ws.error());
  co_return ui_answer(ui);
}

Task<HttpResponse> save_ui_state_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto post = co_await read_state_post<UiState>(ctx, req, &read_ui_state_json, "Invalid UI state: ");
  if (post.answer) co_return std::move(*post.answer);
  std::function<void(Workspace&)> change = [value = std::move(post.record)](Workspace& w) { w.ui_state = value; };
  co_return co_await change_workspace(ctx, post.place, sdk::WorkspaceMember::UiState, std::move(change));
}

Task<HttpResponse> get_graph_state_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  const std::string schema = req.path_param("schema").value_or("");
  auto place = co_await workspace_place(ctx, req);
  if (!place) co_return api_error_response(place.error());
  if (!ctx->sdk->storage) co_return data_response(JsonValue::object());
  std::optional<GraphState> graph;
  std::function<void(const Workspace&)> read = [&graph, &schema](const Workspace& w) {
    if (auto it = w.graph.find(schema); it != w.graph.end()) graph = it->second;
  };
  auto ws = co_await read_workspace(ctx, *place, std::move(read));
  if (!ws) co_return api_error_response(ws.error());
  if (!graph) co_return data_response(JsonValue::object());
  co_return data_response([&graph](JsonWriter& w) { json_write(w, *graph); });
}

Task<HttpResponse> save_graph_state_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  std::string schema = req.path_param("schema").value_or("");
  auto post = co_await read_state_post<GraphState>(ctx, req, &read_graph_state_json, "Invalid graph state: ");
  if (post.answer) co_return std::move(*post.answer);
  std::function<void(Workspace&)> change = [schema = std::move(schema), value = std::move(post.record)](Workspace& w) {
    w.graph[schema] = value;
  };
  co_return co_await change_workspace(ctx, post.place, sdk::WorkspaceMember::Graph, std::move(change));
}

Task<HttpResponse> get_query_tabs_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto place = co_await workspace_place(ctx, req);
  if (!place) co_return api_error_response(place.error());
  std::optional<std::vector<QueryTab>> tabs;
  if (ctx->sdk->storage) {
    std::function<void(const Workspace&)> read = [&tabs](const Workspace& w) { tabs = w.query_tabs; };
    auto ws = co_await read_workspace(ctx, *place, std::move(read));
    if (!ws) co_return api_error_response(ws.error());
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
  auto post = co_await read_state_post<QueryTabsRequest>(ctx, req, &read_query_tabs_request_json, "Invalid request: ");
  if (post.answer) co_return std::move(*post.answer);
  std::function<void(Workspace&)> change = [tabs = std::move(post.record.tabs)](Workspace& w) {
    if (tabs.empty())
      w.query_tabs.reset();
    else
      w.query_tabs = tabs;
  };
  co_return co_await change_workspace(ctx, post.place, sdk::WorkspaceMember::QueryTabs, std::move(change));
}

Task<HttpResponse> get_query_editor_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto place = co_await workspace_place(ctx, req);
  if (!place) co_return api_error_response(place.error());
  std::optional<std::string> content;
  if (ctx->sdk->storage) {
    std::function<void(const Workspace&)> read = [&content](const Workspace& w) { content = w.query_editor; };
    auto ws = co_await read_workspace(ctx, *place, std::move(read));
    if (!ws) co_return api_error_response(ws.error());
  }
  co_return data_response([&content](JsonWriter& w) {
    w.begin_object();
    w.key("content");
    if (content)
      w.value(*content);
    else
      w.null();
    w.end_object();
  });
}

Task<HttpResponse> save_query_editor_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto post =
      co_await read_state_post<QueryEditorRequest>(ctx, req, &read_query_editor_request_json, "Invalid request: ");
  if (post.answer) co_return std::move(*post.answer);
  std::function<void(Workspace&)> change = [content = std::move(post.record.content)](Workspace& w) {
    if (content.empty())
      w.query_editor.reset();
    else
      w.query_editor = content;
  };
  co_return co_await change_workspace(ctx, post.place, sdk::WorkspaceMember::QueryEditor, std::move(change));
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
