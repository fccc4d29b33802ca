#pragma once
#include <string>

#include "lumvex/core/async.hpp"
#include "lumvex/core/vault_record_type.hpp"
#include "lumvex/storage/vault/client.hpp"
#include "lumvex/storage/vault_storage/sync.hpp"

namespace lumvex::sdk::vault_detail {

// The login and password of a vault connection record (a pamDatabase record's from its
// linked user record, or its own when it links none).
Task<storage::vault::VaultResult<storage::vault_storage::LoginCredentials>> vault_fetch_credentials(
    storage::vault::LockedClientPtr client, std::string record_uid, VaultRecordType type);

}  // namespace lumvex::sdk::vault_detail
