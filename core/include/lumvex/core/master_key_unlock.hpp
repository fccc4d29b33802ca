#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "lumvex/core/app_error.hpp"
#include "lumvex/core/async.hpp"
#include "lumvex/core/key_store.hpp"
#include "lumvex/core/secrets_vault.hpp"

namespace lumvex {

// What unlocking the secrets file needs; each piece is optional (server mode has none).
struct VaultUnlockContext {
  std::shared_ptr<MasterKeyStore> master_key_store;
  LockableVaultPtr vault;
  std::optional<std::filesystem::path> secrets_path;
};

// False without a master-key store; "master key exists check: {}" on failure.
AsyncResult<bool> master_key_exists_check(const VaultUnlockContext& ctx);
// Reads the key behind the consent prompt and opens the secrets file with it.
AsyncVoid unlock_with_master_key(const VaultUnlockContext& ctx, std::string prompt);
// Creates and stores a new key, then opens the secrets file with it.
AsyncVoid initialize_master_key_and_unlock(const VaultUnlockContext& ctx);

}  // namespace lumvex
