// GET|POST|DELETE /api/storage/vault, GET /api/storage/vault/folders,
// PATCH /api/storage/vault/record-type, POST /api/storage/sync, POST /api/storage/sync/cancel,
// GET /api/storage/sync/progress, DELETE /api/storage/local. All work on the namespace "shared".
#include <string>

#include "lumvex/core/log.hpp"
#include "lumvex/core/records/requests.hpp"
#include "lumvex/core/records/stored.hpp"
#include "lumvex/sdk/utils.hpp"
#include "lumvex/sdk/vault/registry.hpp"
#include "lumvex/sdk/vault/storage_sync.hpp"
#include "lumvex/server/middleware.hpp"
#include "routes/settings_support.hpp"

namespace lumvex::server::routes {

namespace {

constexpr std::string_view kStorageTarget = "lumvexdb_server::routes::storage";

AppError push_running() { return AppError::internal("Storage sync already running"); }
AppError locked() { return AppError(errors::Locked{}); }
const std::string kShared(kSharedNamespace);

HttpResponse summary_answer(const StorageVaultSummary& s) {
  return data_response([&s](JsonWriter& w) { json_write(w, s); });
}

Task<HttpResponse> get_storage_vault_handler(HttpRequest& /*req*/, AppState state, ContextPtr ctx) {
  if (!state.standalone) co_return api_error_response(AppError::not_found("/api/storage/vault"));
  auto summarising = sdk::storage_vault_summary(*ctx->sdk, kShared);
  auto summary = co_await std::move(summarising);
  if (!summary) co_return api_error_response(summary.error());
  if (!*summary) co_return data_response(JsonValue::null());
  co_return summary_answer(**summary);
}

Task<HttpResponse> set_storage_vault_handler(HttpRequest& req, AppState state, ContextPtr ctx) {
  if (!state.standalone) co_return api_error_response(AppError::not_found("/api/storage/vault"));
  if (secrets_locked(ctx)) co_return api_error_response(locked());
  auto& sdk = *ctx->sdk;
  auto claim = sdk::claim_storage_push(sdk);
  if (!claim) co_return api_error_response(push_running());
  if (body_over_limit(req, kSettingsBodyLimit)) co_return api_error_response(AppError::internal("Request too large"));
  auto body = read_set_storage_vault_request_json(req.body);
  if (!body) co_return api_error_response(AppError::internal("Invalid storage request: " + body.error().message()));
  const VaultRecordType record_type = body->record_type_default.value_or(VaultRecordType::DatabaseCredentials);
  auto ensuring = sdk::ensure_vault_storage_folder(sdk, kShared, body->vault_id, body->parent_folder_uid);
  auto folder = co_await std::move(ensuring);
  if (!folder) co_return api_error_response(folder.error());
  if (!sdk.storage) co_return api_error_response(storage_not_configured());
  const std::string vault_id = body->vault_id, folder_uid = *folder;
  auto bind = [vault_id, folder_uid, record_type](Profile& p) {
    p.storage_vault_id = vault_id;
    p.storage_folder_uid = folder_uid;
    p.storage_record_type_default = record_type;
  };
  auto updating = sdk.storage->update_profile(kShared, std::move(bind));
  auto updated = co_await std::move(updating);
  if (!updated) co_return api_error_response(updated.error());
  auto syncing = sdk::sync_storage_vault(sdk, kShared, std::move(*updated));
  auto report = co_await std::move(syncing);
  if (!report) co_return api_error_response(report.error());
  StorageVaultSummary summary;
  summary.vault_id = vault_id;
  summary.vault_name = vault_id;
  if (auto client = sdk::get_vault_client(sdk, kShared, vault_id)) summary.vault_name = client->descriptor.name;
  summary.folder_uid = folder_uid;
  summary.record_type_default = record_type;
  summary.last_sync_report = std::move(*report);
  co_return summary_answer(summary);
}

Task<HttpResponse> clear_storage_vault_handler(HttpRequest& /*req*/, AppState state, ContextPtr ctx) {
  if (!state.standalone) co_return api_error_response(AppError::not_found("/api/storage/vault"));
  if (!ctx->sdk->storage) co_return api_error_response(storage_not_configured());
  auto unbind = [](Profile& p) {
    p.storage_vault_id.reset();
    p.storage_folder_uid.reset();
    p.storage_record_type_default.reset();
  };
  auto updating = ctx->sdk->storage->update_profile(kShared, std::move(unbind));
  auto updated = co_await std::move(updating);
  if (!updated) co_return api_error_response(updated.error());
  co_return data_response(object_of({{"cleared", JsonValue::boolean(true)}}));
}

Task<HttpResponse> list_storage_folders_handler(HttpRequest& req, AppState state, ContextPtr ctx) {
  auto query = read_vault_folders_query(req.query().value_or(""));
  if (!query) co_return request_read_rejection(query.error());
  if (!state.standalone) co_return api_error_response(AppError::not_found("/api/storage/vault/folders"));
  auto listing = sdk::list_vault_storage_folders(*ctx->sdk, kShared, query->vault_id);
  auto folders = co_await std::move(listing);
  if (!folders) co_return api_error_response(folders.error());
  const auto& list = *folders;
  co_return data_response([&list](JsonWriter& w) {
    w.begin_array();
    for (const auto& f : list) json_write(w, f);
    w.end_array();
  });
}

Task<HttpResponse> set_storage_record_type_handler(HttpRequest& req, AppState state, ContextPtr ctx) {
  if (!state.standalone) co_return api_error_response(AppError::not_found("/api/storage/vault/record-type"));
  if (body_over_limit(req, kSettingsBodyLimit)) co_return api_error_response(AppError::internal("Request too large"));
  auto body = read_set_record_type_request_json(req.body);
  if (!body) co_return api_error_response(AppError::internal("Invalid storage request: " + body.error().message()));
  auto& sdk = *ctx->sdk;
  if (!sdk.storage) co_return api_error_response(storage_not_configured());
  const VaultRecordType type = body->record_type_default;
  bool unbound = false;
  auto change = [type, &unbound](Profile& p) {
    if (!p.storage_vault_id) {
      unbound = true;
      return;
    }
    p.storage_record_type_default = type;
  };
  auto updating = sdk.storage->update_profile(kShared, std::move(change));
  auto updated = co_await std::move(updating);
  if (!updated) co_return api_error_response(updated.error());
  if (unbound) co_return api_error_response(AppError::internal("No storage vault configured"));
  auto summarising = sdk::storage_vault_summary(sdk, kShared);
  auto summary = co_await std::move(summarising);
  if (!summary) co_return api_error_response(summary.error());
  if (!*summary) co_return api_error_response(AppError::internal("Storage vault disappeared mid-update"));
  co_return summary_answer(**summary);
}

Task<HttpResponse> storage_sync_handler(HttpRequest& /*req*/, AppState state, ContextPtr ctx) {
  if (!state.standalone) co_return api_error_response(AppError::not_found("/api/storage/sync"));
  if (secrets_locked(ctx)) co_return api_error_response(locked());
  auto& sdk = *ctx->sdk;
  auto claim = sdk::claim_storage_push(sdk);
  if (!claim) co_return api_error_response(push_running());
  if (!sdk.storage) co_return api_error_response(storage_not_configured());
  auto loading = sdk.storage->load_profile(kShared);
  auto profile = co_await std::move(loading);
  if (!profile) co_return api_error_response(profile.error());
  auto syncing = sdk::sync_storage_vault(sdk, kShared, std::move(*profile));
  auto report = co_await std::move(syncing);
  if (!report) co_return api_error_response(report.error());
  const SyncReport& r = *report;
  co_return data_response([&r](JsonWriter& w) { json_write(w, r); });
}

Task<HttpResponse> cancel_storage_sync_handler(HttpRequest& /*req*/, AppState state, ContextPtr ctx) {
  if (!state.standalone) co_return api_error_response(AppError::not_found("/api/storage/sync/cancel"));
  sdk::cancel_storage_sync(*ctx->sdk);
  co_return data_response(object_of({{"cancelled", JsonValue::boolean(true)}}));
}

Task<HttpResponse> storage_sync_progress_handler(HttpRequest& /*req*/, AppState state, ContextPtr ctx) {
  if (!state.standalone) co_return api_error_response(AppError::not_found("/api/storage/sync/progress"));
  const auto p = sdk::storage_sync_progress(*ctx->sdk);
  co_return data_response(object_of({{"total", JsonValue::unsigned_integer(p.total)},
                                     {"completed", JsonValue::unsigned_integer(p.completed)},
                                     {"in_progress", JsonValue::boolean(p.in_progress)}}));
}

// Settings, interface and AI sections back to their defaults and every saved connection
// dropped; attached vaults and the storage binding stay.
Task<HttpResponse> clear_local_storage_handler(HttpRequest& /*req*/, AppState state, ContextPtr ctx) {
  if (!state.standalone) co_return api_error_response(AppError::not_found("/api/storage/local"));
  // Locked, each password removal would fail while the entries are dropped anyway.
  if (secrets_locked(ctx)) co_return api_error_response(locked());
  auto& sdk = *ctx->sdk;
  if (!sdk.storage) co_return api_error_response(storage_not_configured());
  std::vector<std::string> dropped;
  auto reset = [&dropped](Profile& p) {
    for (const auto& c : p.saved_connections) dropped.push_back(c.id);
    p.settings = profile_settings_default();
    p.ui = ui_state_default();
    p.ai = AISettings{};
    p.saved_connections.clear();
  };
  auto updating = sdk.storage->update_profile(kShared, std::move(reset));
  auto updated = co_await std::move(updating);
  if (!updated) co_return api_error_response(updated.error());
  // The passwords of exactly the entries dropped; one that stays behind is only an orphan.
  if (sdk.secret_store)
    for (const auto& id : dropped) {
      std::string key = sdk::saved_connection_password_key(kShared, id);
      auto removed = co_await remove_secret_blocking(sdk.secret_store, std::move(key));
      if (!removed)
        log::emit(log::Level::Warn, kStorageTarget, "clear local storage: password removal failed",
                  {log::Field{"conn_id", id}, log::Field{"error", removed.error().message()}});
    }
  co_return data_response(object_of({{"deleted", JsonValue::boolean(true)}}));
}

}  // namespace

void register_storage_routes(HandlerRegistry& registry, const ContextPtr& ctx) {
  if (!ctx->sdk) return;
  add_handler(registry, "get_storage_vault_handler", &get_storage_vault_handler, ctx);
  add_handler(registry, "set_storage_vault_handler", &set_storage_vault_handler, ctx);
  add_handler(registry, "clear_storage_vault_handler", &clear_storage_vault_handler, ctx);
  add_handler(registry, "list_storage_folders_handler", &list_storage_folders_handler, ctx);
  add_handler(registry, "set_storage_record_type_handler", &set_storage_record_type_handler, ctx);
  add_handler(registry, "storage_sync_handler", &storage_sync_handler, ctx);
  add_handler(registry, "cancel_storage_sync_handler", &cancel_storage_sync_handler, ctx);
  add_handler(registry, "storage_sync_progress_handler", &storage_sync_progress_handler, ctx);
  add_handler(registry, "clear_local_storage_handler", &clear_local_storage_handler, ctx);
}

}  // namespace lumvex::server::routes
