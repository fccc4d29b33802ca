/*
 * Assembles the Sdk object and exposes free functions over its shared parts: sessions, vault
 * clients, storage sync progress, secrets and master-key unlock. SdkBuilder collects optional
 * parts through chained setters. build fills the defaults (a session store from
 * auth_store_map_new, a no-op audit sink and the default auth config), starts the auth cleanup
 * task and, when storage is given, a detached background flush task. Vault clients live in a
 * sharded map keyed by user and vault id. Session lookups visit the active session for a token and
 * fail with SessionNotFound when it is absent.
 */
#include "lumvex/sdk/sdk.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "lumvex/core/log.hpp"
#include "lumvex/core/master_key_unlock.hpp"

namespace lumvex::sdk {

namespace asio = boost::asio;

namespace {

// Adapts the ops audit interface to an auth audit sink by copying each field across. A missing
// duration becomes 0, and the timestamp is cast to nanoseconds.
class AuditLogSink final : public ops::AuditSink {
 public:
  explicit AuditLogSink(std::shared_ptr<auth::AuditSink> log) : log_(std::move(log)) {}
  AsyncVoid record(ops::AuditEntry entry) override {
    auth::AuditEntry out;
    out.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(entry.timestamp);
    out.session_id = std::move(entry.session_id);
    out.action = to_auth(entry.action);
    out.details = std::move(entry.details);
    out.duration_ms = entry.duration_ms.value_or(0);
    out.success = entry.success;
    auto recording = log_->record(std::move(out));
    co_return co_await std::move(recording);
  }

 private:
  static auth::AuditAction to_auth(ops::AuditAction a) {
    switch (a) {
      case ops::AuditAction::Connect: return auth::AuditAction::Connect;
      case ops::AuditAction::Disconnect: return auth::AuditAction::Disconnect;
      case ops::AuditAction::Query: return auth::AuditAction::Query;
      case ops::AuditAction::QueryConfirmed: return auth::AuditAction::QueryConfirmed;
    }
    // Reached only for a value outside the four listed enumerators, which then maps to Query.
    return auth::AuditAction::Query;
  }
  std::shared_ptr<auth::AuditSink> log_;
};

// E.g. user 'u1' and vault 'v1' give the key 'u1:v1'.
std::string vault_client_key(std::string_view user, std::string_view vault_id) {
  std::string key(user);
  key += ':';
  key += vault_id;
  return key;
}

// Bundles the master key store, vault and secrets path for the unlock helpers, and is built fresh
// on each call.
VaultUnlockContext unlock_context(const Sdk& sdk) {
  return VaultUnlockContext{sdk.master_key_store, sdk.vault, sdk.secrets_path};
}

}  // namespace

std::shared_ptr<ops::AuditSink> audit_log_sink(std::shared_ptr<auth::AuditSink> log) {
  return std::make_shared<AuditLogSink>(std::move(log));
}

SdkBuilder& SdkBuilder::with_auth_config(auth::AuthConfig config) {
  auth_config_ = std::move(config);
  return *this;
}
SdkBuilder& SdkBuilder::add_reset_dir(std::filesystem::path dir) {
  reset_dirs_.push_back(std::move(dir));
  return *this;
}
SdkBuilder& SdkBuilder::with_secrets_path(std::filesystem::path path) {
  secrets_path_ = std::move(path);
  return *this;
}
SdkBuilder& SdkBuilder::with_drivers(DriverRegistry drivers) {
  drivers_ = std::move(drivers);
  return *this;
}
SdkBuilder& SdkBuilder::with_audit(std::shared_ptr<ops::AuditSink> audit) {
  audit_ = std::move(audit);
  return *this;
}
SdkBuilder& SdkBuilder::with_storage(StoragePtr storage) {
  storage_ = std::move(storage);
  return *this;
}
SdkBuilder& SdkBuilder::with_secret_store(std::shared_ptr<SecretStore> store) {
  secret_store_ = std::move(store);
  return *this;
}
SdkBuilder& SdkBuilder::with_vault(LockableVaultPtr vault) {
  vault_ = std::move(vault);
  return *this;
}
SdkBuilder& SdkBuilder::with_user_presence(std::shared_ptr<UserPresenceVerifier> verifier) {
  user_presence_ = std::move(verifier);
  return *this;
}
SdkBuilder& SdkBuilder::with_master_key_store(std::shared_ptr<MasterKeyStore> store) {
  master_key_store_ = std::move(store);
  return *this;
}
SdkBuilder& SdkBuilder::with_keychain(std::shared_ptr<KeychainStore> keychain) {
  keychain_ = std::move(keychain);
  return *this;
}
SdkBuilder& SdkBuilder::with_session_store(std::shared_ptr<auth::AuthStore> store) {
  session_store_ = std::move(store);
  return *this;
}
SdkBuilder& SdkBuilder::with_storage_clock(const Clock& clock) {
  // Only a pointer is kept, so the clock must still exist when build runs.
  storage_clock_ = &clock;
  return *this;
}
SdkBuilder& SdkBuilder::with_session_idle_secs(std::uint64_t secs) {
  session_idle_secs_ = secs;
  return *this;
}

// Moves the builder's owned parts into the Sdk, so a second build would get none of them.
// storage_clock_ matters only when storage is set.
SdkPtr SdkBuilder::build(asio::any_io_executor executor) {
  auto sdk = std::make_shared<Sdk>();
  std::shared_ptr<auth::AuthStore> sessions = std::move(session_store_);
  // A supplied session store wins; otherwise one is created with the configured idle timeout.
  if (!sessions) sessions = auth::auth_store_map_new(session_idle_secs_);
  auto config = auth_config_.value_or(auth::AuthConfig{});
  sdk->audit = audit_ ? std::move(audit_) : std::make_shared<ops::NoopAuditSink>();
  sdk->auth = auth::spawn_auth_cleanup_task(executor, std::move(sessions), std::move(config));
  sdk->engine_defaults = ops::QueryEngineDefaults{};
  if (storage_) {
    // The backend name is read before storage_ is moved into the repository.
    const std::string backend(storage_->backend_name());
    sdk->storage = storage_clock_ ? std::make_shared<StorageRepository>(std::move(storage_), *storage_clock_)
                                  : std::make_shared<StorageRepository>(std::move(storage_));
    // The flush task's result is discarded through asio::detached.
    asio::co_spawn(executor, background_flush_task(sdk->storage), asio::detached);
    log::emit(log::Level::Info, "lumvexdb_sdk::builder", "Storage repository initialized with background flush",
              {{"backend", backend}});
  }
  sdk->drivers = std::move(drivers_);
  sdk->confirmations = ops::confirmation_store_new();
  sdk->vault_clients = std::make_shared<ShardedMap<VaultClientPtr>>();
  sdk->sync_progress = std::make_shared<SyncProgress>();
  sdk->secret_store = std::move(secret_store_);
  sdk->vault = std::move(vault_);
  sdk->session_idle_secs = session_idle_secs_;
  sdk->secrets_path = std::move(secrets_path_);
  sdk->reset_dirs = std::move(reset_dirs_);
  sdk->user_presence = std::move(user_presence_);
  sdk->master_key_store = std::move(master_key_store_);
  sdk->keychain = std::move(keychain_);
  return sdk;
}

std::vector<DatabaseType> registered_database_types(const Sdk& sdk) { return sdk.drivers.registered_database_types(); }

void sdk_lock_vault(const Sdk& sdk) {
  // Does nothing without a vault; otherwise lock watchers are notified after the lock.
  if (!sdk.vault) return;
  lockable_vault_lock(sdk.vault);
  sdk.lock_watchers->notify();
}
bool sdk_is_vault_locked(const Sdk& sdk) { return sdk.vault && lockable_vault_is_locked(sdk.vault); }

// Only the cancelled flag changes, and the counters keep their values.
void cancel_storage_sync(const Sdk& sdk) { sdk.sync_progress->cancelled.store(true); }
void begin_storage_sync(const Sdk& sdk) {
  // Clearing the flag lets a sync run again after a cancel.
  if (sdk.sync_progress) sdk.sync_progress->cancelled.store(false);
}
ProgressSnapshot storage_sync_progress(const Sdk& sdk) {
  const auto& p = *sdk.sync_progress;
  // Each counter is loaded separately, so the snapshot is not a single atomic view.
  return ProgressSnapshot{p.total.load(), p.completed.load(), p.in_progress.load()};
}

std::vector<UnreadableDocument> unreadable_documents(const Sdk& sdk) {
  if (!sdk.storage) return {};
  return sdk.storage->unreadable_documents();
}

Result<auth::CredentialPayload> url_login_decode(const Sdk& sdk, std::string_view payload) {
  // Decoding is handed to the auth layer together with the configured auth mode.
  return auth::reject_aad_token_in_plain_mode(sdk.auth->config().mode, payload);
}

VaultClientPtr get_vault_client(const Sdk& sdk, std::string_view user, std::string_view vault_id) {
  // A missing entry comes back as nullptr rather than as an error.
  return sdk.vault_clients->get(vault_client_key(user, vault_id)).value_or(nullptr);
}
void put_vault_client(const Sdk& sdk, std::string_view user, std::string_view vault_id, VaultClientPtr client) {
  sdk.vault_clients->insert(vault_client_key(user, vault_id), std::move(client));
}
VaultClientPtr remove_vault_client(const Sdk& sdk, std::string_view user, std::string_view vault_id) {
  // take removes the client and returns it, or returns nullptr when there is none.
  return sdk.vault_clients->take(vault_client_key(user, vault_id)).value_or(nullptr);
}

AsyncResult<bool> sdk_master_key_exists(const Sdk& sdk) {
  const auto ctx = unlock_context(sdk);
  auto checking = master_key_exists_check(ctx);
  co_return co_await std::move(checking);
}
AsyncVoid sdk_unlock_with_master_key(const Sdk& sdk, std::string prompt) {
  const auto ctx = unlock_context(sdk);
  auto unlocking = unlock_with_master_key(ctx, std::move(prompt));
  co_return co_await std::move(unlocking);
}
AsyncVoid sdk_initialize_master_key_and_unlock(const Sdk& sdk) {
  const auto ctx = unlock_context(sdk);
  auto initializing = initialize_master_key_and_unlock(ctx);
  co_return co_await std::move(initializing);
}

// ---- lookups ----

AsyncResult<JsonValue> auth_session_get(auth::AuthStore& store, std::string token) {
  auto getting = store.store_get(std::move(token));
  auto got = co_await std::move(getting);
  if (!got) co_return fail(got.error());
  // A lookup that succeeds but finds nothing becomes SessionNotFound, kept apart from store
  // errors.
  if (!*got) co_return fail(errors::SessionNotFound{});
  co_return std::move(**got);
}

AsyncResult<JsonValue> sdk_get_session(const Sdk& sdk, std::string token) {
  auto getting = auth_session_get(*sdk.session_store(), std::move(token));
  co_return co_await std::move(getting);
}

Result<DriverPtr> get_session_driver(const Sdk& sdk, std::string_view token) {
  DriverPtr out;
  // visit returns false for an unknown token.
  if (!sdk.sessions.visit(token, [&](const ActiveSession& s) { out = s.driver; })) return fail(errors::SessionNotFound{});
  return out;
}

Result<DataHandle> session_data_handle(const Sdk& sdk, std::string_view token) {
  auto driver = get_session_driver(sdk, token);
  if (!driver) return fail(driver.error());
  return DataHandle{std::move(*driver), kMaxDataPageSize};
}

Result<ops::QueryEngine> session_query_context(const Sdk& sdk, std::string_view token) {
  std::optional<ops::QueryEngine> engine;
  // The engine is built inside the visit from the session's driver, query history and schema
  // cache, together with the Sdk-wide defaults, audit sink and confirmation store.
  const bool found = sdk.sessions.visit(token, [&](const ActiveSession& s) {
    auto e = ops::query_engine_new(s.driver, sdk.engine_defaults, sdk.audit, std::string(token), s.query_history);
    e = ops::query_engine_with_confirmations(std::move(e), sdk.confirmations);
    e = ops::query_engine_with_schema_cache(std::move(e), s.schema_context_cache);
    engine.emplace(std::move(e));
  });
  if (!found) return fail(errors::SessionNotFound{});
  return std::move(*engine);
}

Result<DatabaseMetadata> get_session_metadata(const Sdk& sdk, std::string_view token) {
  std::optional<DatabaseMetadata> out;
  if (!sdk.sessions.visit(token, [&](const ActiveSession& s) { out.emplace(s.driver->get_metadata()); }))
    return fail(errors::SessionNotFound{});
  return std::move(*out);
}

AsyncResult<std::vector<std::string>> list_driver_schemas(DriverPtr driver) {
  auto listing = driver->get_schemas();
  co_return co_await std::move(listing);
}

Result<std::optional<SecretString>> get_ai_api_key(const Sdk& sdk, std::string_view provider_id) {
  // No secret store means no key, not an error. Keys have the form 'ai:<provider>:api-key'.
  if (!sdk.secret_store) return std::optional<SecretString>{};
  std::string key = "ai:";
  key += provider_id;
  key += ":api-key";
  return sdk.secret_store->get_secret(key);
}

bool sdk_has_biometric(const Sdk& sdk) { return sdk.user_presence && sdk.user_presence->is_available(); }

AsyncResult<std::string> session_storage_namespace(const Sdk& sdk, std::string token) {
  // Fails in the same way as sdk_get_session when the token is unknown.
  auto looking = sdk_get_session(sdk, std::move(token));
  auto meta = co_await std::move(looking);
  if (!meta) co_return fail(meta.error());
  co_return storage_namespace_of(*meta);
}

AsyncResult<std::string> workspace_key(const Sdk& sdk, std::string token) {
  auto looking = sdk_get_session(sdk, std::move(token));
  auto meta = co_await std::move(looking);
  if (!meta) co_return fail(meta.error());
  co_return workspace_id_of(*meta);
}

}  // namespace lumvex::sdk
