#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lumvex/core/async.hpp"
#include "lumvex/core/key_store.hpp"
#include "lumvex/core/profile.hpp"
#include "lumvex/core/secrets_vault.hpp"

namespace lumvex::desktop {

struct LegacyMigrationReport {
  std::vector<std::string> errors;  // in the order met
  std::uint64_t migrated = 0;
  std::uint64_t skipped = 0;
};

struct MigrationInputs {
  std::shared_ptr<KeychainStore> keychain;      // the legacy entries
  std::shared_ptr<SecretStore> secret_store;    // none in server mode
  std::function<bool()> vault_locked;
  // The profile of the "shared" namespace (stored document, else the legacy one).
  std::function<AsyncResult<Profile>()> load_profile;
};

// Copies the legacy credential-store entries named by the profile into the secret store.
// A key the secret store already holds is left alone, so a re-run never overwrites a
// newer secret with an old one.
AsyncResult<LegacyMigrationReport> migrate_legacy_keychain(const MigrationInputs& in);

// Runs the migration, logs its outcome and writes the marker when nothing failed.
Task<void> run_legacy_migration(const MigrationInputs& in, const std::filesystem::path& marker);

}  // namespace lumvex::desktop
