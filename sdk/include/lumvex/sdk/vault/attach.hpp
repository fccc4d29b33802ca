#pragma once
#include <chrono>
#include <string>

#include "lumvex/core/async.hpp"
#include "lumvex/core/profile.hpp"
#include "lumvex/sdk/sdk.hpp"
#include "lumvex/storage/vault/client.hpp"

namespace lumvex::sdk {

// Binds the one-time token, keeps the configuration in the secret store, appends the new
// descriptor to the namespace's profile and caches the opened client.
AsyncResult<VaultDescriptor> add_vault(Sdk& sdk, std::string ns, std::string name, SecretString token,
                                       std::chrono::milliseconds timeout = storage::vault::kVaultWorkerTimeout);

}  // namespace lumvex::sdk
