#pragma once
#include <optional>
#include <string>
#include <vector>

#include "lumvex/core/async.hpp"
#include "lumvex/core/connection.hpp"
#include "lumvex/core/encoding.hpp"
#include "lumvex/core/profile.hpp"
#include "lumvex/core/records/responses.hpp"
#include "lumvex/sdk/sdk.hpp"
#include "lumvex/sdk/vault/client.hpp"
#include "lumvex/storage/vault/client.hpp"

namespace lumvex::sdk {

// The attached vaults of the namespace, in stored order.
AsyncResult<std::vector<VaultDescriptor>> list_vaults(Sdk& sdk, std::string user);
// Drops the configuration, the descriptors with this id and the cached client. An id that
// is not attached succeeds; the storage vault choice is left as it is.
AsyncVoid remove_vault(Sdk& sdk, std::string user, std::string vault_id);
// The vault's connection entries read afresh from the vault.
AsyncResult<std::vector<SavedConnection>> refresh_vault(Sdk& sdk, std::string user, std::string vault_id,
                                                        VaultCallOptions options = {});

// The client's connection entries, from its cache while that is fresh (59 whole seconds);
// refresh discards the cache first.
Task<storage::vault::VaultResult<std::vector<SavedConnection>>> list_vault_connections(
    VaultClientPtr client, bool refresh, const Clock& clock = SystemClock::instance());

// The vault's top-level shared folders (or, for a vault without any, the folders its
// records live in, flagged as drive folders).
AsyncResult<std::vector<SharedFolderInfo>> list_vault_storage_folders(Sdk& sdk, std::string user,
                                                                      std::string vault_id,
                                                                      VaultCallOptions options = {});
// Finds or creates the storage folder under the parent; its uid.
AsyncResult<std::string> ensure_vault_storage_folder(Sdk& sdk, std::string user, std::string vault_id,
                                                     std::string parent_uid, VaultCallOptions options = {});
// Deletes one record of the vault; the caller decides whether a failure matters.
AsyncVoid delete_vault_connection_record(Sdk& sdk, std::string user, std::string vault_id, std::string record_uid,
                                         VaultCallOptions options = {});

}  // namespace lumvex::sdk
