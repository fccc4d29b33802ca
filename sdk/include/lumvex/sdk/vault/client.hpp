#pragma once
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/async.hpp"
#include "lumvex/core/connection.hpp"
#include "lumvex/core/encoding.hpp"
#include "lumvex/core/profile.hpp"
#include "lumvex/sdk/sdk.hpp"
#include "lumvex/sdk/utils.hpp"
#include "lumvex/storage/vault/client.hpp"

namespace lumvex::sdk {

// What the vault operations let a caller (a test) replace; the defaults are the real ones.
struct VaultCallOptions {
  // The wait for opening a client from its stored configuration.
  std::chrono::milliseconds open_timeout = storage::vault::kVaultWorkerTimeout;
  // The clock of the connection cache's freshness; the system clock when null.
  const Clock* clock = nullptr;
  const Clock& clock_or_system() const { return clock ? *clock : SystemClock::instance(); }
};
inline constexpr std::chrono::seconds kVaultConnectionsFreshFor{59};

// The last listing of a vault's connection records.
struct CachedConnections {
  std::vector<SavedConnection> connections;
  std::chrono::steady_clock::time_point fetched_at;
};

// One opened vault of a namespace, shared by the cache and the operations that use it.
class VaultClient {
 public:
  VaultClient(VaultDescriptor d, vault_sdk::RiverudUrezedo c)
      : descriptor(std::move(d)), riverud_urezedo(std::make_shared<storage::vault::LockedClient>(std::move(c))) {}
  const VaultDescriptor descriptor;  // as it stood when the client was opened
  const storage::vault::LockedClientPtr riverud_urezedo;
  // Never held while the vault is called.
  std::mutex connections_mu;
  std::optional<CachedConnections> connections;
};

VaultClientPtr vault_client_new(VaultDescriptor descriptor, vault_sdk::RiverudUrezedo client);
// The client's "clientId"; none when its lock is poisoned or the value is missing.
std::optional<std::string> shared_client_id(VaultClient& client);
VaultOperationError to_operation_error(const storage::vault::VaultOpError& e);

// Opens and caches the namespace's client for the vault on first use.
AsyncVoid ensure_vault_client(Sdk& sdk, std::string user, std::string vault_id,
                              std::chrono::milliseconds timeout = storage::vault::kVaultWorkerTimeout);

}  // namespace lumvex::sdk
