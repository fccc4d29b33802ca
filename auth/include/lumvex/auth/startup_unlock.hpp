#pragma once
#include "lumvex/core/master_key_unlock.hpp"

namespace lumvex::auth {

inline constexpr const char* kUnlockPrompt = "Unlock LumvexDB";

// Opens the secrets file at start-up with the stored master key, or creates the key on the
// first launch. Never fails: every failure is logged and leaves the vault locked.
Task<void> unlock_vault_at_startup(const VaultUnlockContext& ctx);

}  // namespace lumvex::auth
