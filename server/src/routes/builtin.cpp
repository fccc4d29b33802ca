/*
 * Serves the built-in endpoints: health, a version check, reading and setting the log level,
 * opening the log folder or an external URL, and a guard for WebSocket upgrades. Each handler
 * takes the request and a copy of AppState. Blocking work, meaning the curl fetch and the opener
 * callbacks, runs through run_blocking as a named task that is then awaited. The WebSocket guard
 * checks the request's form, then its origin, then its session cookie. The placeholder socket
 * routes answer 501 once all three pass. register_builtin_handlers installs everything into the
 * handler registry by name.
 */
#include "lumvex/server/routes/builtin.hpp"

#include <curl/curl.h>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/server/error_response.hpp"
#include "lumvex/server/middleware.hpp"
#include "lumvex/server/server.hpp"
#include "routes/route_support.hpp"

namespace lumvex::server {

// ---- health ----

Task<HttpResponse> health_handler(HttpRequest& req, AppState state) {
  const auto& build = build_info();
  auto storage = state.sdk->storage_backend_name();
  bool live = false;
  // A session token is optional here. The extra fields below are added only when a token is
  // present and store_touch on it returns true.
  if (auto token = extract_session_token(req)) live = co_await state.sdk->store_touch(*token);
  JsonValue::Object o;
  o.push_back({"status", JsonValue::string("ok")});
  o.push_back({"version", JsonValue::string(build.version)});
  o.push_back({"commit", JsonValue::string(build.commit)});
  o.push_back({"built_at", JsonValue::string(build.built_at)});
  // Reports "none" when the SDK names no storage backend.
  o.push_back({"storage", JsonValue::string(storage.value_or("none"))});
  o.push_back({"standalone", JsonValue::boolean(state.standalone)});
  // A headless server in standalone mode has a key store too, but no window whose shell
  // could save files or reload the page after a restart.
  o.push_back({"desktop", JsonValue::boolean(state.desktop_window && state.sdk->has_secret_store())});
  // Demo availability simply mirrors standalone mode.
  o.push_back({"demo_available", JsonValue::boolean(state.standalone)});
  if (live) {
    // The location is an empty string when the SDK has no storage repository.
    o.push_back({"storage_location",
                 JsonValue::string(state.sdk->has_storage_repository() ? state.sdk->storage_location() : "")});
    // Only when there are some, so the usual answer keeps its form.
    auto unreadable = state.sdk->unreadable_documents();
    if (!unreadable.empty()) {
      JsonValue::Array items;
      for (auto& d : unreadable) {
        JsonValue::Object item;
        item.push_back({"key", JsonValue::string(std::move(d.key))});
        // kept_as is null when the entry carries no kept_as value.
        item.push_back({"kept_as", d.kept_as ? JsonValue::string(std::move(*d.kept_as)) : JsonValue::null()});
        items.push_back(JsonValue::object(std::move(item)));
      }
      o.push_back({"unreadable_documents", JsonValue::array(std::move(items))});
    }
  }
  co_return json_response(JsonValue::object(std::move(o)));
}

// ---- version check ----

namespace {
// A curl write callback. Returning 0 when the collected body would exceed 1 MiB makes curl abort
// the transfer, so the fetch yields nothing. For example, 1,048,000 bytes held plus a 1,000-byte
// chunk makes 1,049,000, which is over 1,048,576, so the transfer stops.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  auto* s = static_cast<std::string*>(out);
  if (s->size() + size * n > 1024 * 1024) return 0;  // a version document is small
  s->append(data, size * n);
  return size * n;
}

// Returns the string field "latest" of the JSON object at url. Any failure gives nullopt: curl
// init, transport error, a status outside 200–299, invalid JSON, a non-object, or a missing or
// non-string field.
std::optional<std::string> fetch_latest_version(const std::string& url) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::nullopt;
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Limits the whole transfer to 5 seconds. NOSIGNAL keeps curl from using signals for timeouts,
  // which matters off the main thread. Only http and https are allowed, so no other scheme can be
  // fetched.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl);
  // The status stays 0 when no response arrived, and 0 fails the 2xx check below.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK || status < 200 || status > 299) return std::nullopt;
  auto doc = parse_json(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const JsonValue* latest = doc->find("latest");
  if (latest == nullptr || !latest->is_string()) return std::nullopt;
  return latest->as_string();
}
}  // namespace

Task<HttpResponse> version_check_handler(HttpRequest&, AppState state) {
  // Without a secret store the endpoint answers 404 with its own path. Otherwise every fetch
  // failure is reported as latest null, never as an error.
  if (!state.sdk->has_secret_store()) co_return api_error_response(AppError::not_found("/api/version-check"));
  // The URL is copied so that the blocking task holds its own string.
  const std::string url = state.version_url;
  // Named tasks: g++ 12 destroys temporaries twice inside a co_await expression.
  auto fetch = run_blocking([url] { return fetch_latest_version(url); });
  std::optional<std::string> latest = co_await std::move(fetch);
  co_return data_response(
      JsonValue::object({{"latest", latest ? JsonValue::string(*latest) : JsonValue::null()}}));
}

// ---- debug ----

Task<HttpResponse> get_log_level_handler(HttpRequest&, AppState state) {
  JsonValue::Object o;
  // Reports "info" when this mode has no log level control.
  o.push_back({"level", JsonValue::string(state.log_level ? state.log_level->read() : "info")});
  o.push_back({"file_logging", JsonValue::boolean(state.log_dir.has_value())});
  o.push_back({"log_dir", state.log_dir ? JsonValue::string(*state.log_dir) : JsonValue::null()});
  co_return data_response(JsonValue::object(std::move(o)));
}

Task<HttpResponse> set_log_level_handler(HttpRequest& req, AppState state) {
  auto body = routes::read_request_record(req, &read_set_log_level_request_json);
  // The body is parsed before the mode check, so a malformed body is refused even where level
  // changes are not supported.
  if (!body) co_return routes::request_read_rejection(body.error());
  const std::string& level = body->level;
  if (!state.log_level)
    co_return api_error_response(AppError::internal("Log level changes not supported in this mode"));
  // set returns error text on failure and nothing on success.
  if (auto err = state.log_level->set(level))
    co_return api_error_response(AppError::internal("Failed to set log level: " + *err));
  log::emit(log::Level::Info, "lumvexdb_server::routes::debug", "Log level changed at runtime", {{"level", level}});
  co_return data_response(JsonValue::object({{"level", JsonValue::string(level)}}));
}

Task<HttpResponse> open_log_dir_handler(HttpRequest&, AppState state) {
  if (!state.log_dir) co_return api_error_response(AppError::not_found("File logging not enabled"));
  // The directory is checked first (404), then the opener (Internal). The opener's error text is
  // passed to the client.
  if (!state.open_folder) co_return api_error_response(AppError::internal("Failed to open log directory: no opener"));
  const std::string dir = *state.log_dir;
  auto opener = state.open_folder;
  auto open = run_blocking([opener, dir] { return opener(dir); });
  auto err = co_await std::move(open);
  if (err) co_return api_error_response(AppError::internal("Failed to open log directory: " + *err));
  co_return data_response(JsonValue::object({{"opened", JsonValue::boolean(true)}}));
}

Task<HttpResponse> open_url_handler(HttpRequest& req, AppState state) {
  auto body = routes::read_request_record(req, &read_open_url_request_json);
  if (!body) co_return routes::request_read_rejection(body.error());
  const std::string& url = body->url;
  // Availability is decided by whether a log directory is set. The allowlist is checked before the
  // opener, so a URL that is not allowed is refused even when no opener exists.
  if (!state.log_dir) co_return api_error_response(AppError::not_found("open-url is only available in desktop mode"));
  if (!is_allowed_url(url)) co_return api_error_response(AppError::internal("URL not in allowlist"));
  if (!state.open_url) co_return api_error_response(AppError::internal("Failed to open URL: no opener"));
  auto opener = state.open_url;
  const std::string target = url;
  // The opener and a copy of the URL are captured by value, so the blocking task does not depend
  // on the request body.
  auto open = run_blocking([opener, target] { return opener(target); });
  auto err = co_await std::move(open);
  if (err) co_return api_error_response(AppError::internal("Failed to open URL: " + *err));
  log::emit(log::Level::Info, "lumvexdb_server::routes::debug", "Opened external URL in default browser",
            {{"url", target}});
  co_return data_response(JsonValue::object({{"opened", JsonValue::boolean(true)}}));
}

// ---- WebSocket upgrade guard ----

std::optional<HttpResponse> extract_ws_upgrade(const HttpRequest& req) {
  // HTTP/2 uses extended CONNECT: the method must be CONNECT, :protocol must be websocket, and the
  // version must be 13. This branch checks no Connection or key headers.
  if (req.version == HttpVersion::Http2) {
    if (req.method != "CONNECT") return text_response(405, "Method Not Allowed");
    if (!iequals(req.connect_protocol, "websocket")) return text_response(400, "Missing :protocol websocket");
    if (auto v = req.headers.visible("sec-websocket-version"); !v || *v != "13")
      return text_response(400, "`Sec-WebSocket-Version` header did not include '13'");
    return std::nullopt;
  }
  if (req.method != "GET") return text_response(405, "Method Not Allowed");
  auto connection = req.headers.visible("connection");
  bool has_upgrade = false;
  if (connection) {
    std::string_view c = *connection;
    std::size_t start = 0;
    // Splits the Connection header on commas, trims spaces and tabs, and compares each token
    // ignoring case. For example, "keep-alive, Upgrade" gives "keep-alive" and "Upgrade", and the
    // second matches.
    while (start <= c.size()) {
      auto comma = c.find(',', start);
      auto tok = c.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
      while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
      if (iequals(tok, "upgrade")) has_upgrade = true;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  if (!has_upgrade) return text_response(400, "Connection header did not include 'upgrade'");
  if (auto u = req.headers.visible("upgrade"); !u || !iequals(*u, "websocket"))
    return text_response(400, "`Upgrade` header did not include 'websocket'");
  if (auto v = req.headers.visible("sec-websocket-version"); !v || *v != "13")
    return text_response(400, "`Sec-WebSocket-Version` header did not include '13'");
  if (!req.headers.contains("sec-websocket-key")) return text_response(400, "`Sec-WebSocket-Key` header missing");
  // Gives 426 when the headers are valid but the transport recorded no upgrade state for this
  // request.
  if (req.upgrade == UpgradeKind::None) return text_response(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  return std::nullopt;
}

Task<std::optional<HttpResponse>> ws_upgrade_guard(HttpRequest& req, const AppState& state,
                                                   std::string_view route_name) {
  // The checks run in order: request form, origin, session cookie. nullopt is returned only when
  // all of them pass.
  if (auto refusal = extract_ws_upgrade(req)) co_return refusal;
  if (!check_ws_origin(req.headers)) {
    log_ws_origin_rejected(req.headers, route_name);
    co_return text_response(403, "Forbidden \u2014 Origin not allowed for WebSocket upgrade");
  }
  auto token = ws_session_from_cookie(req);
  if (!token) co_return text_response(401, "Unauthorized \u2014 missing session cookie");
  // Only whether the lookup succeeded is used; any failure counts as an invalid or expired
  // session.
  if (!co_await state.sdk->session_lookup(*token))
    co_return text_response(401, "Unauthorized \u2014 invalid or expired session");
  co_return std::nullopt;
}

namespace {
Handler ws_route(std::string route_name) {
  // The route name is moved into the closure, so every request's guard logs rejected origins under
  // it.
  return [route_name = std::move(route_name)](HttpRequest& req, AppState state) -> Task<HttpResponse> {
    auto guard = ws_upgrade_guard(req, state, route_name);
    if (auto refusal = co_await std::move(guard)) co_return std::move(*refusal);
    // The socket sessions arrive with their own handlers, which replace this one.
    co_return error_envelope_response(501, "NOT_IMPLEMENTED", "not implemented");
  };
}
}  // namespace

void register_builtin_handlers(HandlerRegistry& registry) {
  // Handlers are assigned by map key, so a later assignment under the same name, such as the
  // socket handlers, replaces these.
  registry["health_handler"] = health_handler;
  registry["version_check_handler"] = version_check_handler;
  registry["get_log_level_handler"] = get_log_level_handler;
  registry["set_log_level_handler"] = set_log_level_handler;
  registry["open_log_dir_handler"] = open_log_dir_handler;
  registry["open_url_handler"] = open_url_handler;
  registry["ws_query_handler"] = ws_route("ws_query");
  registry["ws_ai_chat_handler"] = ws_route("ws_ai_chat");
}

}  // namespace lumvex::server
