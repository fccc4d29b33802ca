#pragma once
// The connection, query and schema routes, and what they need of the session layer.
#include <filesystem>
#include <functional>
#include <vector>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "lumvex/core/app_error.hpp"
#include "lumvex/core/async.hpp"
#include "lumvex/core/async/mutex.hpp"
#include "lumvex/core/connection.hpp"
#include "lumvex/core/driver.hpp"
#include "lumvex/core/encoding.hpp"
#include "lumvex/core/json/value.hpp"
#include "lumvex/core/profile.hpp"
#include "lumvex/auth/auth_mode.hpp"
#include "lumvex/ops/ai/engine.hpp"
#include "lumvex/ops/query/engine.hpp"
#include "lumvex/server/http_message.hpp"
#include "lumvex/server/router.hpp"

namespace lumvex::sdk {
class StorageRepository;
class Sdk;
}

namespace lumvex::server::routes {

// The session's statement lock and the connection pinned to the session.
struct PinnedSlot {
  async::AsyncMutex mutex;
  ops::PinnedPtr connection;  // guarded by mutex
};

// The schema chosen with PUT /api/schemas/{schema}/use.
struct SelectedSchema {
  mutable std::shared_mutex mutex;
  std::optional<std::string> name;

  std::optional<std::string> get() const {
    std::shared_lock lock(mutex);
    return name;
  }
  void set(std::string n) {
    std::unique_lock lock(mutex);
    name = std::move(n);
  }
};

// Who a new session belongs to; all absent gives the "shared" storage namespace.
struct SessionOwner {
  std::optional<std::string> user_id;
  std::optional<std::string> resource_id;
  std::optional<SessionPersistence> persistence;
};

struct SessionHandles {
  DriverPtr driver;
  std::shared_ptr<PinnedSlot> pinned;
  std::shared_ptr<SelectedSchema> selected_schema;
};

// The session operations of the SDK the routes call. Every lookup fails with
// SessionNotFound for a token that names no session.
class SessionService {
 public:
  virtual ~SessionService() = default;
  // Opens a session in the owner's storage namespace; the new token.
  virtual AsyncResult<std::string> connect_with_context(ConnectRequest request, SessionOwner owner) = 0;
  // Ends the session (audit, driver close, credentials, incognito wipe, auth store); never fails.
  virtual Task<void> disconnect_session(std::string token) = 0;
  // The token's document in the authentication session store; renews its last use.
  virtual AsyncResult<JsonValue> session_lookup(std::string token) = 0;
  virtual Result<SessionHandles> session_handles(std::string_view token) = 0;
  virtual Result<DatabaseMetadata> session_metadata(std::string_view token) = 0;
  // The session's engine with its profile's time-out and row limit applied, and its
  // confirmation target set to the session's current database.
  virtual AsyncResult<ops::QueryEngine> build_query_engine(std::string token) = 0;
  // Reconnects the session to another database of the same server from its kept
  // credentials; the session is unchanged on failure.
  virtual AsyncVoid switch_database(std::string token, std::string database) = 0;
  // The engine as built from the session alone (history routes).
  virtual Result<ops::QueryEngine> session_query_context(std::string_view token) = 0;
};

// Files the web interface hands over for a browser download: at most 64 entries (16 per
// session), each living 60 seconds and readable only by the session that stored it.
class DownloadStash {
 public:
  static constexpr std::size_t kMaxEntries = 64;
  static constexpr std::size_t kMaxPerSession = 16;
  static constexpr std::chrono::seconds kTtl{60};

  explicit DownloadStash(const Clock& clock = SystemClock::instance()) : clock_(&clock) {}
  // The new id (32 lower-case hex digits), or none while the stash is full.
  std::optional<std::string> insert(std::string owner, std::string filename, std::string content);
  // (filename, content) for the owner of a live entry.
  std::optional<std::pair<std::string, std::string>> lookup(std::string_view id, std::string_view token);

 private:
  struct Entry {
    std::string filename;
    std::string content;
    std::string owner;
    std::chrono::steady_clock::time_point created;
  };
  const Clock* clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

struct RouteContext {
  std::shared_ptr<SessionService> sessions;
  // The demo database: where it lives and what rebuilds it (the SQLite driver's
  // rebuild_demo_database with demo_database_path()); the demo route answers 501 without them.
  std::filesystem::path demo_path;
  std::function<AsyncVoid(const std::filesystem::path&)> rebuild_demo;
  // Made when absent.
  std::shared_ptr<DownloadStash> download_stash;
  // Whether the Oracle client library loads (the Oracle driver's one-time probe); absent: not found.
  std::function<bool()> oracle_client_present;
  // How URL-login credentials are delivered.
  auth::AuthMode auth_mode = auth::AuthMode::plain();
  // The SDK's AI members: the engine of a session and the installed registry (absent: none).
  std::function<Result<ops::AiEngine>(std::string_view token)> ai_engine;
  // The same with the session's stored AI preferences (the table limit) applied.
  std::function<AsyncResult<ops::AiEngine>(std::string token)> ai_engine_with_settings;
  std::function<std::shared_ptr<const ops::ProviderRegistry>()> ai_registry;
  // The storage repository (absent: the server keeps nothing) and a session's storage
  // namespace and workspace key.
  std::shared_ptr<sdk::StorageRepository> storage;
  // The Sdk itself, for the settings, saved-connection, storage, vault and state routes
  // (absent: those routes are not registered).
  std::shared_ptr<sdk::Sdk> sdk;
  std::function<AsyncResult<std::pair<std::string, std::string>>(std::string token)> storage_keys;
};

// Adds the handlers of this file's routes to the registry.
void register_api_routes(HandlerRegistry& registry, RouteContext context);

// Checks of client-supplied connection settings. Host checks resolve the name (blocking:
// run them on the blocking pool).
VoidResult validate_connect_request(const ConnectRequest& request);
VoidResult validate_sqlite_path(std::string_view path);
VoidResult validate_db_host(DatabaseType type, std::string_view host);
// "http://<Host>/" with a leading 127.0.0.1 spelled localhost; Auth "missing Host header".
Result<std::string> entra_redirect_host(const HeaderList& headers);
// URL login's SQL Server default: trust the server certificate unless the launcher said otherwise.
void url_login_defaults(ConnectRequest& request);

// Name lists shared with other subsystems.
// Tables whose name equals one of names (ASCII case ignored); every table when names is absent or empty.
std::vector<std::string> filter_by_name_list(const std::vector<Table>& tables,
                                             const std::optional<std::vector<std::string>>& names);
// Tables whose Unicode lower-cased name starts with the (already lower-cased) prefix.
std::vector<std::string> names_with_prefix(const std::vector<Table>& tables, std::string_view lowered_prefix);
// The string elements, in order; other elements are skipped.
std::vector<std::string> json_array_to_strings(const JsonValue::Array& items);

}  // namespace lumvex::server::routes
