#pragma once
#include <optional>
#include <string>

#include "lumvex/core/async.hpp"
#include "lumvex/core/profile.hpp"
#include "lumvex/core/records/responses.hpp"
#include "lumvex/sdk/sdk.hpp"
#include "lumvex/sdk/vault/client.hpp"

namespace lumvex::sdk {

// The claim on the storage push that a user's request starts: none while another push runs.
// Taking it forgets a cancel left from before, so only a cancel sent afterwards stops it.
// Every push holds the claim while it runs, whoever starts it.
using StoragePushClaim = async::AsyncMutex::Guard;
std::optional<StoragePushClaim> claim_storage_push(const Sdk& sdk);

// The push that follows a save into a namespace bound to a storage vault, over the
// namespace's current profile. While another push runs it waits for it and then runs once,
// for every save that came meanwhile; a cancel of the running push covers it too.
AsyncVoid push_after_save(Sdk& sdk, std::string ns, VaultCallOptions options = {});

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
