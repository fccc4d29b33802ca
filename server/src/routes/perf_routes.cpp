// GET /api/perf/snapshot, /api/perf/processes, /api/perf/query-sample; POST /api/perf/kill
// and /api/perf/kill-batch.
#include <string>
#include <utility>
#include <vector>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/records/requests.hpp"
#include "lumvex/perf/monitor.hpp"
#include "lumvex/server/middleware.hpp"
#include "routes/route_support.hpp"

namespace lumvex::server::routes {
namespace {

constexpr std::size_t kKillBodyLimit = 65536;

Result<JsonValue> kill_body(const HttpRequest& req) {
  if (body_over_limit(req, kKillBodyLimit))
    return fail(AppError::query("Failed to read body: length limit exceeded"));
  auto parsed = parse_json(req.body);
  if (!parsed) return fail(AppError::query("Invalid JSON: " + parsed.error().message()));
  return std::move(*parsed);
}

// Ending one of the session's own connections takes an explicit "include_own": true.
perf::KillOptions kill_options(const JsonValue& body) {
  const JsonValue* own = body.find("include_own");
  return perf::KillOptions{own && own->is_bool() && own->as_bool()};
}

Task<HttpResponse> perf_snapshot_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  auto handles = ctx->sessions->session_handles(*token);
  if (!handles) co_return api_error_response(handles.error());
  DriverPtr driver = handles->driver;
  auto snapshot = co_await perf::build_perf_snapshot(*driver);
  if (!snapshot) co_return api_error_response(snapshot.error());
  co_return data_response(perf::perf_snapshot_to_value(*snapshot));
}

Task<HttpResponse> perf_processes_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  auto handles = ctx->sessions->session_handles(*token);
  if (!handles) co_return api_error_response(handles.error());
  DriverPtr driver = handles->driver;
  auto list = co_await perf::list_processes(*driver);
  if (!list) co_return api_error_response(list.error());
  co_return data_response(perf::active_processes_to_value(*list));
}

Task<HttpResponse> perf_query_sample_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto params = read_query_parameter_map(req.query().value_or(""));
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  std::string digest;
  if (auto it = params.find("digest"); it != params.end()) digest = it->second;
  auto handles = ctx->sessions->session_handles(*token);
  if (!handles) co_return api_error_response(handles.error());
  DriverPtr driver = handles->driver;
  auto sample = co_await perf::query_sample(*driver, digest);
  co_return data_response(perf::query_sample_result_to_value(sample));
}

Task<HttpResponse> perf_kill_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  auto body = kill_body(req);
  if (!body) co_return api_error_response(body.error());
  const JsonValue* pid = body->find("pid");
  if (!pid || !pid->is_string()) co_return api_error_response(AppError::query("Missing 'pid' field"));
  const std::string pid_text = pid->as_string();
  const auto options = kill_options(*body);
  auto handles = ctx->sessions->session_handles(*token);
  if (!handles) co_return api_error_response(handles.error());
  DriverPtr driver = handles->driver;
  auto result = co_await perf::kill_process(*driver, pid_text, options);
  co_return data_response(perf::kill_result_to_value(result));
}

Task<HttpResponse> perf_kill_batch_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  auto body = kill_body(req);
  if (!body) co_return api_error_response(body.error());
  std::vector<std::string> pids;
  if (const JsonValue* list = body->find("pids"); list && list->is_array()) pids = json_array_to_strings(list->as_array());
  if (pids.empty()) co_return api_error_response(AppError::query("Missing or empty 'pids' array"));
  const auto options = kill_options(*body);
  auto handles = ctx->sessions->session_handles(*token);
  if (!handles) co_return api_error_response(handles.error());
  DriverPtr driver = handles->driver;
  std::vector<perf::KillResult> results;
  results.reserve(pids.size());
  for (const auto& pid : pids) {
    auto r = co_await perf::kill_process(*driver, pid, options);
    results.push_back(std::move(r));
  }
  co_return data_response(perf::kill_results_to_value(results));
}

}  // namespace

void register_perf_routes(HandlerRegistry& registry, const ContextPtr& ctx) {
  add_handler(registry, "perf_snapshot_handler", &perf_snapshot_handler, ctx);
  add_handler(registry, "perf_processes_handler", &perf_processes_handler, ctx);
  add_handler(registry, "perf_query_sample_handler", &perf_query_sample_handler, ctx);
  add_handler(registry, "perf_kill_handler", &perf_kill_handler, ctx);
  add_handler(registry, "perf_kill_batch_handler", &perf_kill_batch_handler, ctx);
}

}  // namespace lumvex::server::routes
