#pragma once
#include <optional>
#include <string>

#include "lumvex/core/async.hpp"
#include "lumvex/core/profile.hpp"
#include "lumvex/core/records/responses.hpp"
#include "lumvex/sdk/sdk.hpp"
#include "lumvex/sdk/vault/client.hpp"

namespace lumvex::sdk {

// The namespace's storage vault choice, or none; the vault is not contacted.
AsyncResult<std::optional<StorageVaultSummary>> storage_vault_summary(Sdk& sdk, std::string user);

// Pushes the profile's local connections and its preferences into the storage folder,
// reporting progress through sdk.sync_progress (stopped between connections by its
// `cancelled` flag, which the caller clears with begin_storage_sync when it claims the
// push), then records each pushed connection's vault record uid in the namespace's
// current profile; a cancelled push records those it wrote before it stopped. `profile`
// is the caller's current copy.
AsyncResult<SyncReport> sync_storage_vault(Sdk& sdk, std::string user, Profile profile, VaultCallOptions options = {});

}  // namespace lumvex::sdk
