// GET|POST /api/connections/saved, GET /api/connections/saved-public,
// DELETE /api/connections/saved/{id}, POST /api/connections/saved/{id}/connect,
// POST /api/connections/saved-public/{id}/connect, POST /api/connections/saved/from-session.
#include <algorithm>
#include <chrono>
#include <string>

#include "lumvex/core/log.hpp"
#include "lumvex/core/records/removal.hpp"
#include "lumvex/core/records/requests.hpp"
#include "lumvex/core/records/stored.hpp"
#include "lumvex/sdk/saved_connections.hpp"
#include "lumvex/sdk/utils.hpp"
#include "lumvex/sdk/vault/client.hpp"
#include "lumvex/sdk/vault/registry.hpp"
#include "lumvex/server/middleware.hpp"
#include "routes/settings_support.hpp"

namespace lumvex::server::routes {

namespace {

constexpr std::size_t kPublicConnectBodyLimit = 65536;
// The saved-connection events are the SDK's, as its save and push write them.
constexpr std::string_view kSavedEventsTarget = "lumvexdb_sdk";

HttpResponse connections_answer(const std::string& list_json) {
  return data_response([&list_json](JsonWriter& w) { w.raw(list_json); });
}

HttpResponse saved_id_answer(const std::string& id) {
  return data_response(object_of({{"saved", JsonValue::boolean(true)}, {"id", JsonValue::string(id)}}));
}

HttpResponse token_answer(const std::string& token) {
  return json_response(object_of({{"data", object_of({{"token", JsonValue::string(token)}})}}));
}

// The host checks resolve names and follow links on disk: they run on the blocking pool.
VoidResult check_saved_targets(DatabaseType kind, const SaveConnectionRequest& body) {
  if (kind == DatabaseType::Sqlite) {
    if (body.hosts) return fail(AppError::connection("SQLite saved connections cannot carry a hosts list"));
    if (auto ok = validate_sqlite_path(body.host); !ok) return ok;
    return validate_sqlite_path(body.database);
  }
  auto hosts = parse_hosts(body.host, 1);
  if (!hosts)
    return fail(
        AppError::connection("Saved connection host is invalid: " + AppError::connection(hosts.error()).message()));
  for (const auto& h : *hosts)
    if (auto ok = validate_db_host(kind, h.host); !ok) return ok;
  if (body.hosts) {
    if (body.hosts->empty()) return fail(AppError::connection("Saved connection hosts list cannot be empty"));
    for (const auto& h : *body.hosts)
      if (auto ok = validate_db_host(kind, h.host); !ok) return ok;
  }
  if (body.advanced_options)
    if (const auto* ms = body.advanced_options->mssql(); ms && ms->failover_partner)
      if (auto ok = validate_db_host(kind, *ms->failover_partner); !ok) return ok;
  return {};
}

Task<HttpResponse> list_saved_connections_handler(HttpRequest& req, AppState state, ContextPtr ctx) {
  auto caller = co_await request_caller(ctx, req, state.standalone, "/api/connections/saved");
  if (!caller) co_return api_error_response(caller.error());
  auto listing = sdk::list_saved_connections_json(*ctx->sdk, caller->ns);
  auto list = co_await std::move(listing);
  if (!list) co_return api_error_response(list.error());
  co_return connections_answer(*list);
}

Task<HttpResponse> list_public_saved_connections_handler(HttpRequest& /*req*/, AppState state, ContextPtr ctx) {
  if (!state.standalone) co_return api_error_response(AppError::not_found("/api/connections/saved-public"));
  auto listing = sdk::list_saved_connections_json(*ctx->sdk, std::string(kSharedNamespace));
  auto list = co_await std::move(listing);
  if (!list) co_return api_error_response(list.error());
  co_return connections_answer(*list);
}

Task<HttpResponse> save_connection_handler(HttpRequest& req, AppState state, ContextPtr ctx) {
  auto caller = co_await request_caller(ctx, req, state.standalone, "/api/connections/saved");
  if (!caller) co_return api_error_response(caller.error());
  if (body_over_limit(req, kSettingsBodyLimit)) co_return api_error_response(AppError::internal("Request too large"));
  auto body = read_save_connection_request_json(req.body);
  // The body carries the password: the reader's text could quote it into the log.
  if (!body)
    co_return api_error_response(
        AppError::internal("Invalid connection: " + reader_failure_without_values(body.error())));
  auto kind = parse_database_type(body->database_type);
  if (!kind) co_return api_error_response(AppError::internal("Unknown database_type: " + kind.error()));
  if (body->advanced_options && body->advanced_options->driver() != *kind)
    co_return api_error_response(AppError::connection("advanced_options.driver does not match connection type " +
                                                      std::string(debug_name(*kind))));
  const DatabaseType type = *kind;
  const SaveConnectionRequest& request = *body;
  auto check = [type, &request] { return check_saved_targets(type, request); };
  auto checked = co_await run_blocking(std::move(check));
  if (!checked) co_return api_error_response(checked.error());

  const std::string now = sdk::rfc3339_utc_offset(std::chrono::system_clock::now());
  SavedConnection record;
  record.id = body->id ? *body->id : new_uuid_v4();
  record.name = body->name;
  record.database_type = body->database_type;
  record.host = body->host;
  record.port = body->port;
  record.database = body->database;
  record.username = body->username;
  if (body->advanced_options) record.advanced_options = advanced_options_for_storage(*body->advanced_options);
  record.ssl_mode = body->ssl_mode;
  record.hosts = body->hosts;
  record.created_at = now;
  record.updated_at = now;
  record.source = ConnectionSource::Local;
  auto saving = sdk::save_connection(*ctx->sdk, caller->ns, std::move(record), std::move(body->password));
  auto id = co_await std::move(saving);
  if (!id) co_return api_error_response(id.error());
  co_return saved_id_answer(*id);
}

Task<HttpResponse> delete_saved_connection_handler(HttpRequest& req, AppState state, ContextPtr ctx) {
  const std::string id = req.path_param("id").value_or("");
  auto caller = co_await request_caller(ctx, req, state.standalone, "/api/connections/saved");
  if (!caller) co_return api_error_response(caller.error());
  auto& sdk = *ctx->sdk;
  if (!sdk.storage) co_return api_error_response(storage_not_configured());
  // Locked, the password could not go: nothing is deleted.
  if (secrets_locked(ctx)) co_return api_error_response(AppError(errors::Locked{}));
  std::optional<std::string> record_uid, vault_id;
  auto drop = [&id, &record_uid, &vault_id](Profile& p) {
    auto it = std::find_if(p.saved_connections.begin(), p.saved_connections.end(),
                           [&](const SavedConnection& c) { return c.id == id; });
    if (it != p.saved_connections.end()) record_uid = it->vqm_record_uid;
    vault_id = p.storage_vault_id;
    remove_saved_connections_by_id(p.saved_connections, id);
  };
  auto updating = sdk.storage->update_profile(caller->ns, std::move(drop));
  auto updated = co_await std::move(updating);
  if (!updated) co_return api_error_response(updated.error());
  // The password goes only once the entry is gone: a failed update must not leave an entry
  // without its password, while a password left behind by a failed removal is harmless.
  // The entry is gone by now, so that failure is logged and the delete still answered.
  if (sdk.secret_store) {
    std::string key = sdk::saved_connection_password_key(caller->ns, id);
    auto removed = co_await remove_secret_blocking(sdk.secret_store, std::move(key));
    if (!removed)
      log::emit(log::Level::Warn, kSavedEventsTarget,
                "saved connection delete: password removal failed; the secret stays behind",
                {log::Field{"error", removed.error().message()}, log::Field{"conn_id", id}});
  }
  // The vault record holds the password as well: one that cannot be deleted stays behind,
  // and the log says so.
  if (vault_id && record_uid) {
    auto ensuring = sdk::ensure_vault_client(sdk, caller->ns, *vault_id);
    if (auto ensured = co_await std::move(ensuring); !ensured) {
      log::emit(log::Level::Warn, kSavedEventsTarget, "vault_storage delete: ensure_vault_client failed",
                {log::Field{"error", ensured.error().message()}, log::Field{"conn_id", id}});
    } else {
      auto deleting = sdk::delete_vault_connection_record(sdk, caller->ns, *vault_id, *record_uid);
      if (auto deleted = co_await std::move(deleting); !deleted)
        log::emit(log::Level::Warn, kSavedEventsTarget,
                  "vault_storage delete: vault record delete failed; the record stays",
                  {log::Field{"error", deleted.error().message()}, log::Field{"conn_id", id},
                   log::Field{"record_uid", *record_uid}});
    }
  }
  co_return data_response(object_of({{"deleted", JsonValue::boolean(true)}}));
}

Task<HttpResponse> connect_saved_handler(HttpRequest& req, AppState state, ContextPtr ctx) {
  const std::string id = req.path_param("id").value_or("");
  auto caller = co_await request_caller(ctx, req, state.standalone, "/api/connections/saved/{id}/connect");
  if (!caller) co_return api_error_response(caller.error());
  auto looking = sdk::sdk_get_session(*ctx->sdk, caller->token);
  auto meta = co_await std::move(looking);
  if (!meta) co_return api_error_response(meta.error());
  std::optional<std::string> user_id;
  if (const JsonValue* u = meta->find("user_id"); u && u->is_string()) user_id = u->as_string();
  auto resolving = sdk::resolve_saved_connection(*ctx->sdk, caller->ns, id, std::move(user_id), std::nullopt);
  auto fresh = co_await std::move(resolving);
  if (!fresh) co_return api_error_response(fresh.error());
  co_await ctx->sessions->disconnect_session(caller->token);
  co_return token_answer(*fresh);
}

// The body counts only when it is declared as JSON in the exact lower-case form.
bool declares_json(const HttpRequest& req) {
  auto type = req.headers.first("content-type");
  if (!type || type->size() < 16) return false;
  for (unsigned char c : *type)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return type->substr(0, 16) == "application/json";
}

std::optional<SecretString> access_token_of(const HttpRequest& req) {
  if (!declares_json(req) || body_over_limit(req, kPublicConnectBodyLimit)) return std::nullopt;
  auto value = parse_json(req.body);
  if (!value || !value->is_object()) return std::nullopt;
  const JsonValue* t = value->find("access_token");
  if (!t || !t->is_string() || t->as_string().empty()) return std::nullopt;
  return SecretString(t->as_string());
}

Task<HttpResponse> connect_public_saved_handler(HttpRequest& req, AppState state, ContextPtr ctx) {
  const std::string id = req.path_param("id").value_or("");
  if (!state.standalone) co_return api_error_response(AppError::not_found("/api/connections/saved-public"));
  // Public, yet it reads stored passwords: nothing while the secrets are locked.
  if (secrets_locked(ctx)) co_return api_error_response(AppError(errors::Locked{}));
  std::optional<std::string> previous;
  if (auto t = extract_session_token(req)) previous = std::move(*t);
  auto resolving =
      sdk::resolve_saved_connection(*ctx->sdk, std::string(kSharedNamespace), id, std::nullopt, access_token_of(req));
  auto fresh = co_await std::move(resolving);
  if (!fresh) co_return api_error_response(fresh.error());
  if (previous) co_await ctx->sessions->disconnect_session(*previous);
  HttpResponse res = token_answer(*fresh);
  res.headers.add("Set-Cookie", session_cookie_header(req.headers, *fresh));
  co_return res;
}

Task<HttpResponse> save_connection_from_session_handler(HttpRequest& req, AppState state, ContextPtr ctx) {
  if (!state.standalone) co_return api_error_response(AppError::not_found("/api/connections/saved/from-session"));
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  if (body_over_limit(req, kSettingsBodyLimit)) co_return api_error_response(AppError::internal("Request too large"));
  std::string name(kDefaultSavedConnectionName);
  if (auto body = read_save_name_request_json(req.body)) name = std::move(body->name);
  auto looking = sdk::sdk_get_session(*ctx->sdk, *token);
  auto meta = co_await std::move(looking);
  if (!meta) co_return api_error_response(meta.error());
  const std::string ns = sdk::storage_namespace_of(*meta);
  std::string database;
  if (const JsonValue* d = meta->find("database"); d && d->is_string() && !d->as_string().empty())
    database = d->as_string();

  std::optional<SavedConnection> record;
  std::optional<SecretString> password;
  ctx->sdk->session_contexts.visit(*token, [&](const sdk::SessionConnectContext& c) {
    SavedConnection r;
    r.host = c.host;
    r.username = c.username;
    r.port = c.port;
    r.ssl_mode = c.ssl_mode;
    r.database_type = std::string(wire_name(c.type));
    if (c.advanced_options) r.advanced_options = advanced_options_for_storage(*c.advanced_options);
    if (c.type == DatabaseType::Postgres) r.hosts = c.hosts;
    if (!c.password.empty()) password = c.password;
    record = std::move(r);
  });
  if (!record) co_return api_error_response(AppError::internal("No credentials available for this session"));
  const std::string now = sdk::rfc3339_utc_offset(std::chrono::system_clock::now());
  record->id = new_uuid_v4();
  record->name = std::move(name);
  record->database = std::move(database);
  record->created_at = now;
  record->updated_at = now;
  record->source = ConnectionSource::Local;
  auto saving = sdk::save_connection(*ctx->sdk, ns, std::move(*record), std::move(password));
  auto id = co_await std::move(saving);
  if (!id) co_return api_error_response(id.error());
  co_return saved_id_answer(*id);
}

}  // namespace

void register_saved_connection_routes(HandlerRegistry& registry, const ContextPtr& ctx) {
  if (!ctx->sdk) return;
  add_handler(registry, "list_saved_connections_handler", &list_saved_connections_handler, ctx);
  add_handler(registry, "list_public_saved_connections_handler", &list_public_saved_connections_handler, ctx);
  add_handler(registry, "save_connection_handler", &save_connection_handler, ctx);
  add_handler(registry, "delete_saved_connection_handler", &delete_saved_connection_handler, ctx);
  add_handler(registry, "connect_saved_handler", &connect_saved_handler, ctx);
  add_handler(registry, "connect_public_saved_handler", &connect_public_saved_handler, ctx);
  add_handler(registry, "save_connection_from_session_handler", &save_connection_from_session_handler, ctx);
}

}  // namespace lumvex::server::routes
