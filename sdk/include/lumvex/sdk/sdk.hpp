#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "lumvex/auth/audit.hpp"
#include "lumvex/auth/session.hpp"
#include "lumvex/auth/store.hpp"
#include "lumvex/core/async.hpp"
#include "lumvex/core/async/mutex.hpp"
#include "lumvex/core/connection.hpp"
#include "lumvex/core/driver.hpp"
#include "lumvex/core/json/value.hpp"
#include "lumvex/core/key_store.hpp"
#include "lumvex/core/profile.hpp"
#include "lumvex/core/secret_string.hpp"
#include "lumvex/core/secrets_vault.hpp"
#include "lumvex/core/storage_backend.hpp"
#include "lumvex/ops/query/confirmations.hpp"
#include "lumvex/ops/ai/registry.hpp"
#include "lumvex/ops/query/engine.hpp"
#include "lumvex/ops/query/history.hpp"
#include "lumvex/sdk/registry.hpp"
#include "lumvex/sdk/sharded_map.hpp"
#include "lumvex/sdk/storage_repo.hpp"

namespace lumvex::sdk {

// The session's AI schema contexts.
using SchemaContextCache = ops::SchemaContextCache;

struct ActiveSession {
  JsonValue metadata;
  DriverPtr driver;
  std::shared_ptr<ops::SharedQueryHistory> query_history;
  std::shared_ptr<SchemaContextCache> schema_context_cache;
};

// What switching database needs of the original request; the password is wiped on drop.
struct SessionConnectContext {
  std::string host;
  std::string username;
  SecretString password;
  std::optional<std::vector<HostEntry>> hosts;
  std::optional<AdvancedOptions> advanced_options;
  std::optional<std::uint16_t> port;
  SslMode ssl_mode = SslMode::Prefer;
  DatabaseType type = DatabaseType::Sqlite;
};

using SessionMap = ShardedMap<ActiveSession>;

// Who a new session belongs to; all absent gives the "shared" namespace.
struct ConnectContext {
  std::optional<std::string> user_id;
  std::optional<std::string> resource_id;
  std::optional<SessionPersistence> session_persistence;
};

// Progress of a vault storage sync; members are read and written without locks.
struct SyncProgress {
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint64_t> completed{0};
  std::atomic<bool> in_progress{false};
  std::atomic<bool> cancelled{false};
};
// Who runs the storage push: one push at a time per Sdk (two would share and garble its
// progress), and at most one save's push waiting behind it.
struct StoragePushGate {
  async::AsyncMutex running;
  std::atomic<bool> save_waiting{false};
};

struct ProgressSnapshot {
  std::uint64_t total = 0;
  std::uint64_t completed = 0;
  bool in_progress = false;
  bool operator==(const ProgressSnapshot&) const = default;
};

// A connected vault client; the vault code defines it.
class VaultClient;
using VaultClientPtr = std::shared_ptr<VaultClient>;

// The desktop's user-presence check (Windows Hello and the like).
class UserPresenceVerifier {
 public:
  virtual ~UserPresenceVerifier() = default;
  virtual bool is_available() = 0;
};

// Told of every lock of the secrets vault once it took effect, whoever asked for it.
class LockWatchers {
 public:
  void add(std::function<void()> on_lock) {
    std::lock_guard lk(mu_);
    watchers_.push_back(std::move(on_lock));
  }
  void notify() const {
    std::vector<std::function<void()>> copy;
    {
      std::lock_guard lk(mu_);
      copy = watchers_;
    }
    for (const auto& w : copy) w();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::function<void()>> watchers_;
};

// Forwards entries to the authentication subsystem's audit log.
std::shared_ptr<ops::AuditSink> audit_log_sink(std::shared_ptr<auth::AuditSink> log);

class Sdk {
 public:
  Sdk() = default;
  Sdk(const Sdk&) = delete;
  Sdk& operator=(const Sdk&) = delete;

  const std::shared_ptr<auth::AuthStore>& session_store() const { return auth->sessions(); }

  std::unique_ptr<auth::SessionManager> auth;
  DriverRegistry drivers;
  SessionMap sessions;
  ShardedMap<SessionConnectContext> session_contexts;
  std::shared_ptr<ops::ConfirmationStore> confirmations;
  std::shared_ptr<ShardedMap<VaultClientPtr>> vault_clients;
  std::shared_ptr<SyncProgress> sync_progress;
  std::shared_ptr<StoragePushGate> storage_push = std::make_shared<StoragePushGate>();
  StorageRepositoryPtr storage;
  std::shared_ptr<SecretStore> secret_store;
  LockableVaultPtr vault;
  std::shared_ptr<ops::AuditSink> audit;
  ops::QueryEngineDefaults engine_defaults;
  std::uint64_t session_idle_secs = 120;
  std::optional<std::filesystem::path> secrets_path;
  std::vector<std::filesystem::path> reset_dirs;
  std::shared_ptr<UserPresenceVerifier> user_presence;
  std::shared_ptr<MasterKeyStore> master_key_store;
  // The credential store's named entries (the legacy secrets), for the factory reset.
  std::shared_ptr<KeychainStore> keychain;
  // The AI providers in use; empty until one is configured.
  std::shared_ptr<ops::AiRegistrySlot> ai_registry_slot = std::make_shared<ops::AiRegistrySlot>();
  std::shared_ptr<LockWatchers> lock_watchers = std::make_shared<LockWatchers>();
};

using SdkPtr = std::shared_ptr<Sdk>;

class SdkBuilder {
 public:
  SdkBuilder& with_auth_config(auth::AuthConfig config);
  SdkBuilder& add_reset_dir(std::filesystem::path dir);
  SdkBuilder& with_secrets_path(std::filesystem::path path);
  SdkBuilder& with_drivers(DriverRegistry drivers);
  SdkBuilder& with_audit(std::shared_ptr<ops::AuditSink> audit);
  SdkBuilder& with_storage(StoragePtr storage);
  SdkBuilder& with_secret_store(std::shared_ptr<SecretStore> store);
  SdkBuilder& with_vault(LockableVaultPtr vault);
  SdkBuilder& with_user_presence(std::shared_ptr<UserPresenceVerifier> verifier);
  SdkBuilder& with_master_key_store(std::shared_ptr<MasterKeyStore> store);
  SdkBuilder& with_keychain(std::shared_ptr<KeychainStore> keychain);
  // Tests only: a session store with an injected clock. The server never sets one.
  SdkBuilder& with_session_store(std::shared_ptr<auth::AuthStore> store);
  // Tests only: the storage repository's clock.
  SdkBuilder& with_storage_clock(const Clock& clock);
  SdkBuilder& with_session_idle_secs(std::uint64_t secs);

  // Spawns the auth clean-up task and, with a storage back-end, the background flush on
  // executor; both run detached. Never fails.
  SdkPtr build(boost::asio::any_io_executor executor);

 private:
  std::optional<auth::AuthConfig> auth_config_;
  std::vector<std::filesystem::path> reset_dirs_;
  std::optional<std::filesystem::path> secrets_path_;
  DriverRegistry drivers_;
  std::shared_ptr<auth::AuthStore> session_store_;
  std::shared_ptr<ops::AuditSink> audit_;
  StoragePtr storage_;
  const Clock* storage_clock_ = nullptr;
  std::shared_ptr<SecretStore> secret_store_;
  std::uint64_t session_idle_secs_ = 120;
  LockableVaultPtr vault_;
  std::shared_ptr<UserPresenceVerifier> user_presence_;
  std::shared_ptr<MasterKeyStore> master_key_store_;
  std::shared_ptr<KeychainStore> keychain_;
};

inline SdkBuilder sdk_builder_new() { return {}; }

std::vector<DatabaseType> registered_database_types(const Sdk& sdk);

// Pass-throughs.
void sdk_lock_vault(const Sdk& sdk);
bool sdk_is_vault_locked(const Sdk& sdk);
void cancel_storage_sync(const Sdk& sdk);
// Forgets a cancel left from before; called when a push is claimed, so a cancel that comes
// after the claim stops the push even before its body starts.
void begin_storage_sync(const Sdk& sdk);
ProgressSnapshot storage_sync_progress(const Sdk& sdk);
// The stored documents found unreadable since start; none without storage.
std::vector<UnreadableDocument> unreadable_documents(const Sdk& sdk);
Result<auth::CredentialPayload> url_login_decode(const Sdk& sdk, std::string_view payload);
VaultClientPtr get_vault_client(const Sdk& sdk, std::string_view user, std::string_view vault_id);
void put_vault_client(const Sdk& sdk, std::string_view user, std::string_view vault_id, VaultClientPtr client);
VaultClientPtr remove_vault_client(const Sdk& sdk, std::string_view user, std::string_view vault_id);

// The master key of the secrets file, through the desktop's key store.
AsyncResult<bool> sdk_master_key_exists(const Sdk& sdk);
AsyncVoid sdk_unlock_with_master_key(const Sdk& sdk, std::string prompt);
AsyncVoid sdk_initialize_master_key_and_unlock(const Sdk& sdk);

// Session lifecycle. The Sdk must outlive the returned tasks.
AsyncResult<std::string> connect_with_context(Sdk& sdk, ConnectRequest request, ConnectContext context);
Task<void> disconnect_session(Sdk& sdk, std::string token);
Task<void> wipe_incognito_namespace(Sdk& sdk, std::string ns);
inline constexpr std::chrono::seconds kSwitchDatabaseTimeout{30};
// Called under the session entry's exclusive lock at the moment its driver is replaced,
// so what a caller keeps beside the session changes in the same step. Must not block.
using SessionSwapHook = std::function<void()>;
// Reconnects the session to another database of the same server from its kept
// credentials; the session is unchanged on failure. The connect and its test are each
// bounded by limit (ConnectTimeout).
AsyncVoid switch_database(Sdk& sdk, std::string token, std::string database,
                          std::chrono::milliseconds limit = kSwitchDatabaseTimeout, SessionSwapHook on_swap = {});

// The connection identity: first 12 hex digits of SHA-256 of "host:port/database".
std::string connection_hash(std::string_view host, std::optional<std::uint16_t> port, DatabaseType type,
                            std::string_view database);

// Session lookups. Map lookups fail with SessionNotFound.
AsyncResult<JsonValue> auth_session_get(auth::AuthStore& store, std::string token);
AsyncResult<JsonValue> sdk_get_session(const Sdk& sdk, std::string token);

struct DataHandle {
  DriverPtr driver;
  std::uint32_t max_page_size = 500;
};
inline constexpr std::uint32_t kMaxDataPageSize = 500;

Result<DriverPtr> get_session_driver(const Sdk& sdk, std::string_view token);
Result<DataHandle> session_data_handle(const Sdk& sdk, std::string_view token);
Result<ops::QueryEngine> session_query_context(const Sdk& sdk, std::string_view token);
Result<DatabaseMetadata> get_session_metadata(const Sdk& sdk, std::string_view token);
AsyncResult<std::vector<std::string>> list_driver_schemas(DriverPtr driver);
Result<std::optional<SecretString>> get_ai_api_key(const Sdk& sdk, std::string_view provider_id);
bool sdk_has_biometric(const Sdk& sdk);

// The calling session's storage namespace ("shared" when its metadata names none) and
// workspace id ("default").
AsyncResult<std::string> session_storage_namespace(const Sdk& sdk, std::string token);
AsyncResult<std::string> workspace_key(const Sdk& sdk, std::string token);

}  // namespace lumvex::sdk
