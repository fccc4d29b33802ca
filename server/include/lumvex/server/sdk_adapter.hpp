#pragma once
#include <atomic>
#include <memory>
#include <mutex>

#include "lumvex/sdk/sdk.hpp"
#include "lumvex/server/app_state.hpp"
#include "lumvex/server/reaper.hpp"
#include "lumvex/server/routes/api_routes.hpp"

namespace lumvex::server {

// The server's and the routes' view of the one Sdk.
class SdkAdapter final : public ServerSdk, public routes::SessionService {
 public:
  explicit SdkAdapter(sdk::SdkPtr sdk);
  ~SdkAdapter() override;
  SdkAdapter(const SdkAdapter&) = delete;
  SdkAdapter& operator=(const SdkAdapter&) = delete;

  const sdk::SdkPtr& sdk() const noexcept { return sdk_; }

  // ServerSdk
  Task<bool> session_lookup(const std::string& token) override;
  Task<bool> store_touch(const std::string& token) override;
  bool is_vault_locked() override;
  void lock_vault() override;
  bool has_secret_store() override;
  std::optional<std::string> storage_backend_name() override;
  std::string storage_location() override;
  std::vector<UnreadableStoredDocument> unreadable_documents() override;
  Task<std::uint64_t> reap_expired_sessions() override;
  AsyncVoid flush_dirty_documents() override;
  bool has_storage_repository() override;
  void set_session_watch(std::weak_ptr<SessionWatch> watch) override;

  // SessionService
  AsyncResult<std::string> connect_with_context(ConnectRequest request, routes::SessionOwner owner) override;
  Task<void> disconnect_session(std::string token) override;
  AsyncResult<JsonValue> session_lookup(std::string token) override;
  Result<routes::SessionHandles> session_handles(std::string_view token) override;
  Result<DatabaseMetadata> session_metadata(std::string_view token) override;
  AsyncResult<ops::QueryEngine> build_query_engine(std::string token) override;
  AsyncVoid switch_database(std::string token, std::string database) override;
  Result<ops::QueryEngine> session_query_context(std::string_view token) override;

  // The session map and store as the reaper sees them.
  SessionReapHost& reap_host();

 private:
  // The session's engine and, where asked for, the storage namespace it was given, from
  // one look at the session.
  Result<ops::QueryEngine> query_context(std::string_view token, std::string* storage_namespace);
  // The routes keep their own statement lock and schema choice per session; they live
  // and die with the session's map entry.
  struct RouteSlots {
    std::shared_ptr<routes::PinnedSlot> pinned;
    std::shared_ptr<routes::SelectedSchema> schema;
  };
  class ReapHost;
  friend class ReapHost;
  static RouteSlots fresh_route_slots();
  void tell_session_ended(const std::string& token);

  sdk::SdkPtr sdk_;
  sdk::ShardedMap<RouteSlots> route_slots_;
  std::atomic<bool> profile_failure_logged_{false};
  std::unique_ptr<ReapHost> reap_host_;
  std::mutex watch_mu_;
  std::weak_ptr<SessionWatch> watch_;
};

std::shared_ptr<SdkAdapter> sdk_adapter_new(sdk::SdkPtr sdk);

}  // namespace lumvex::server
