// POST /api/connect, POST /api/demo/connect, GET /api/session, DELETE|POST /api/disconnect,
// GET /api/metadata, GET /api/databases.
#include <string>
#include <utility>

#include "lumvex/core/encoding.hpp"
#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/core/records/responses.hpp"
#include "lumvex/auth/session.hpp"
#include "lumvex/server/middleware.hpp"
#include "routes/route_support.hpp"

namespace lumvex::server::routes {

void add_handler(HandlerRegistry& registry, const std::string& name, ContextHandler fn, ContextPtr ctx) {
  registry[name] = [fn, ctx = std::move(ctx)](HttpRequest& req, AppState state) {
    return fn(req, std::move(state), ctx);
  };
}

HttpResponse request_read_rejection(const RequestReadError& e) {
  HttpResponse res;
  res.status = e.status;
  res.headers.set("content-type", std::string(RequestReadError::kContentType));
  res.body = e.body;
  return res;
}

JsonValue object_of(std::initializer_list<std::pair<std::string_view, JsonValue>> members) {
  JsonValue::Object obj;
  obj.reserve(members.size());
  for (const auto& [name, value] : members) obj.push_back(JsonMember{std::string(name), value});
  return JsonValue::object(std::move(obj));
}

JsonValue string_array(const std::vector<std::string>& items) {
  JsonValue::Array arr;
  arr.reserve(items.size());
  for (const auto& s : items) arr.push_back(JsonValue::string(s));
  return JsonValue::array(std::move(arr));
}

namespace {

bool is_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// The session body with the cookie that stores the new token.
HttpResponse session_response(const HttpRequest& req, const std::string& token, DatabaseType type) {
  auto body = object_of({{"data", object_of({{"token", JsonValue::string(token)},
                                             {"database_type", JsonValue::string(std::string(wire_name(type)))}})}});
  std::string cookie = session_cookie_header(req.headers, token);
  if (!is_header_value(cookie)) return text_response(500, "failed to parse header value");
  HttpResponse res = json_response(body);
  res.headers.add("Set-Cookie", std::move(cookie));
  return res;
}

// Letter case does not matter: "REQUIRE" must never quietly become prefer.
SslMode ssl_mode_from(const std::optional<std::string>& text) {
  if (!text) return SslMode::Prefer;
  std::string lowered = *text;
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lowered == "disable") return SslMode::Disable;
  if (lowered == "require") return SslMode::Require;
  return SslMode::Prefer;
}

// "create_if_missing": true asks a SQLite connect to make the file it names when there is
// none (the answer to DATABASE_NOT_FOUND). It stands beside the request record, whose shape
// (and the messages naming its member count) stays as it is.
Result<bool> create_if_missing_member(std::string_view body) {
  auto doc = parse_json(body);
  if (!doc) return false;  // the record reader has already accepted the body
  const JsonValue* v = doc->find("create_if_missing");
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_bool()) return fail(AppError::connection("create_if_missing must be true or false"));
  return v->as_bool();
}

Task<HttpResponse> connect_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto body = read_request_record(req, &read_connect_request_json);
  if (!body) co_return request_read_rejection(body.error());
  auto previous = current_session_token(req);

  auto type = parse_database_type(body->type);
  if (!type) co_return api_error_response(AppError::auth(type.error()));

  ConnectRequest request;
  request.type = *type;
  request.host = body->host;
  request.port = body->port;
  request.hosts = body->hosts;
  request.username = body->username.value_or("");
  if (body->password) request.password = *body->password;
  request.database = body->database.value_or("");
  request.ssl_mode = ssl_mode_from(body->ssl_mode);
  request.advanced_options = body->advanced_options;
  auto create = create_if_missing_member(req.body);
  if (!create) co_return api_error_response(create.error());
  request.create_if_missing = *create;

  // The SQLite path checks resolve links on disk: off the I/O threads.
  auto validate = [&request] { return validate_connect_request(request); };
  auto ok = co_await run_blocking(std::move(validate));
  if (!ok) co_return api_error_response(ok.error());

  if (body->user_id) {
    log::emit(log::Level::Warn, kConnectionTarget,
              "Ignoring client-supplied user_id on /api/connect \u2014 namespace must come from an authenticated "
              "channel (/api/auth/url-login). The session will land in the 'shared' namespace. Update your "
              "integration to use /api/auth/url-login if per-user namespacing is required.",
              {log::Field{"user_id_fp", sha256_hex(*body->user_id).substr(0, 8)}});
  }

  SessionOwner shared_owner;
  auto token = co_await ctx->sessions->connect_with_context(std::move(request), std::move(shared_owner));
  if (!token) co_return api_error_response(token.error());
  if (previous) co_await ctx->sessions->disconnect_session(*previous);
  co_return session_response(req, *token, *type);
}

Task<HttpResponse> demo_connect_handler(HttpRequest& req, AppState state, ContextPtr ctx) {
  if (!state.standalone) co_return api_error_response(AppError::not_found("/api/demo/connect"));
  if (!ctx->rebuild_demo || ctx->demo_path.empty())
    co_return api_error_response(AppError::not_supported("demo database"));
  auto previous = extract_session_token(req);

  // Rebuilds are serialised by the driver, so two demo calls never rewrite the file together.
  auto built = co_await ctx->rebuild_demo(ctx->demo_path);
  if (!built) co_return api_error_response(built.error());

  ConnectRequest request;
  request.type = DatabaseType::Sqlite;
  request.host = ctx->demo_path.string();
  request.ssl_mode = SslMode::Disable;
  SessionOwner shared_owner;
  auto token = co_await ctx->sessions->connect_with_context(std::move(request), std::move(shared_owner));
  if (!token) co_return api_error_response(token.error());
  if (previous) co_await ctx->sessions->disconnect_session(*previous);
  co_return session_response(req, *token, DatabaseType::Sqlite);
}

std::string_view persistence_text(const std::optional<SessionPersistence>& p) {
  if (!p) return "<none>";
  switch (*p) {
    case SessionPersistence::None:
      return "none";
    case SessionPersistence::User:
      return "user";
    case SessionPersistence::Resource:
      return "resource";
  }
  return "<none>";
}

Result<std::string> url_login_credentials(const HttpRequest& req) {
  for (auto& [name, value] : parse_form_urlencoded(req.query().value_or("")))
    if (name == "credentials") return std::move(value);
  if (req.method != "POST")
    return fail(AppError::auth("Missing 'credentials' (provide as POST JSON body or GET query parameter)"));
  if (body_over_limit(req, 65536)) return fail(AppError::auth("Failed to read request body: length limit exceeded"));
  auto body = read_url_login_body_json(req.body);
  if (!body) return fail(AppError::auth("Invalid JSON body: " + body.error().message()));
  return body->credentials.str();
}

Task<HttpResponse> url_login(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  std::optional<std::string> previous;
  if (auto t = extract_session_token(req)) previous = std::move(*t);
  auto credentials = url_login_credentials(req);
  if (!credentials) co_return api_error_response(credentials.error());
  auto payload = auth::reject_aad_token_in_plain_mode(ctx->auth_mode, *credentials);
  if (!payload) co_return api_error_response(payload.error());
  auto type = parse_database_type(payload->type);
  if (!type) co_return api_error_response(AppError::auth(type.error()));

  ConnectRequest request;
  request.type = *type;
  request.host = payload->host;
  request.port = payload->port;
  request.username = payload->username;
  request.password = payload->password;
  request.database = payload->database;
  request.ssl_mode = ssl_mode_from(payload->ssl_mode);
  request.hosts = payload->hosts;
  request.advanced_options = payload->advanced_options;
  url_login_defaults(request);
  if (request.advanced_options) {
    const auto* ora = std::get_if<OracleAdvancedOptions>(&request.advanced_options->v);
    if (ora && ora->connection_string_override)
      co_return api_error_response(AppError::auth(
          "Oracle connection_string_override is not permitted on URL-login credentials \u2014 use /api/connect "
          "after authentication"));
  }
  // The SQLite path checks resolve links on disk: off the I/O threads.
  auto validate = [&request] { return validate_connect_request(request); };
  auto ok = co_await run_blocking(std::move(validate));
  if (!ok) co_return api_error_response(ok.error());
  log::emit(log::Level::Debug, kConnectionTarget, "url_login: decoded credentials payload",
            {log::Field{"user_id", payload->user_id.value_or("<none>")},
             log::Field{"resource_id", payload->resource_id.value_or("<none>")},
             log::Field{"session_persistence", std::string(persistence_text(payload->session_persistence))}});

  SessionOwner owner{payload->user_id, payload->resource_id, payload->session_persistence};
  auto token = co_await ctx->sessions->connect_with_context(std::move(request), std::move(owner));
  if (!token) co_return api_error_response(token.error());
  if (previous) co_await ctx->sessions->disconnect_session(*previous);
  co_return session_response(req, *token, *type);
}

JsonValue member_or_null(const JsonValue& doc, std::string_view name) {
  const JsonValue* v = doc.find(name);
  return v ? *v : JsonValue::null();
}

Task<HttpResponse> session_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  auto doc = co_await ctx->sessions->session_lookup(*token);
  if (!doc) co_return api_error_response(doc.error());
  auto handles = ctx->sessions->session_handles(*token);
  if (!handles) co_return api_error_response(handles.error());
  auto schemas = co_await handles->driver->get_schemas();
  if (!schemas) co_return api_error_response(schemas.error());
  auto metadata = ctx->sessions->session_metadata(*token);
  if (!metadata) co_return api_error_response(metadata.error());

  auto metadata_value = database_metadata_to_value(*metadata);
  if (!metadata_value) co_return api_error_response(AppError::internal(metadata_value.error().message()));
  auto data = object_of({{"connected", JsonValue::boolean(true)},
                         {"database_type", member_or_null(*doc, "database_type")},
                         {"host", member_or_null(*doc, "host")},
                         {"database", member_or_null(*doc, "database")},
                         {"schemas", string_array(*schemas)},
                         {"metadata", std::move(*metadata_value)},
                         {"aad_upn", member_or_null(*doc, "aad_upn")}});
  co_return data_response(std::move(data));
}

Task<HttpResponse> disconnect_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  co_await ctx->sessions->disconnect_session(*token);
  HttpResponse res = data_response(object_of({{"disconnected", JsonValue::boolean(true)}}));
  res.headers.add("Set-Cookie", session_cookie_header(req.headers, std::nullopt));
  co_return res;
}

Task<HttpResponse> metadata_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  auto metadata = ctx->sessions->session_metadata(*token);
  if (!metadata) co_return api_error_response(metadata.error());
  const DatabaseMetadata& md = *metadata;
  const JsonWrite write_metadata = [&md](JsonWriter& w) { json_write(w, md); };
  co_return data_response(write_metadata);
}

Task<HttpResponse> list_databases_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  auto handles = ctx->sessions->session_handles(*token);
  if (!handles) co_return api_error_response(handles.error());
  auto names = co_await handles->driver->get_databases();
  if (!names) co_return api_error_response(names.error());
  co_return data_response(object_of({{"databases", string_array(*names)}}));
}

Task<HttpResponse> switch_database_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  if (body_over_limit(req, kQueryBodyLimit))
    co_return api_error_response(AppError::internal("read body: length limit exceeded"));
  auto body = read_switch_database_request_json(req.body);
  if (!body) co_return api_error_response(AppError::internal("invalid JSON: " + body.error().message()));
  auto switched = co_await ctx->sessions->switch_database(*token, body->database);
  if (!switched) co_return api_error_response(switched.error());
  auto handles = ctx->sessions->session_handles(*token);
  if (!handles) co_return api_error_response(handles.error());
  auto schemas = co_await handles->driver->get_schemas();
  if (!schemas) co_return api_error_response(schemas.error());
  co_return data_response(
      object_of({{"database", JsonValue::string(body->database)}, {"schemas", string_array(*schemas)}}));
}

}  // namespace

void register_connection_routes(HandlerRegistry& registry, const ContextPtr& ctx) {
  add_handler(registry, "connect_handler", &connect_handler, ctx);
  add_handler(registry, "demo_connect_handler", &demo_connect_handler, ctx);
  add_handler(registry, "session_handler", &session_handler, ctx);
  add_handler(registry, "disconnect_handler", &disconnect_handler, ctx);
  add_handler(registry, "metadata_handler", &metadata_handler, ctx);
  add_handler(registry, "list_databases_handler", &list_databases_handler, ctx);
  add_handler(registry, "switch_database_handler", &switch_database_handler, ctx);
  add_handler(registry, "url_login", &url_login, ctx);
}

void register_api_routes(HandlerRegistry& registry, RouteContext context) {
  if (!context.download_stash) context.download_stash = std::make_shared<DownloadStash>();
  auto ctx = std::make_shared<const RouteContext>(std::move(context));
  register_connection_routes(registry, ctx);
  register_query_routes(registry, ctx);
  register_schema_routes(registry, ctx);
  register_data_routes(registry, ctx);
  register_autocomplete_routes(registry, ctx);
  register_export_routes(registry, ctx);
  register_download_routes(registry, ctx);
  register_import_routes(registry, ctx);
  register_entra_routes(registry, ctx);
  register_perf_routes(registry, ctx);
  register_ws_routes(registry, ctx);
  register_ai_routes(registry, ctx);
  register_reset_routes(registry, ctx);
  register_graph_routes(registry, ctx);
  register_scratchpad_routes(registry, ctx);
  register_settings_routes(registry, ctx);
  register_state_routes(registry, ctx);
  register_saved_connection_routes(registry, ctx);
  register_storage_routes(registry, ctx);
  register_vault_routes(registry, ctx);
}

}  // namespace lumvex::server::routes
