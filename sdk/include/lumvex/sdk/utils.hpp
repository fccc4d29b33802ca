#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "lumvex/core/app_error.hpp"
#include "lumvex/core/async.hpp"
#include "lumvex/core/driver.hpp"
#include "lumvex/core/profile.hpp"
#include "lumvex/core/secrets_vault.hpp"
#include "lumvex/ops/query/engine.hpp"

namespace lumvex::sdk {

std::string saved_connection_password_key(std::string_view user, std::string_view connection_id);
std::string vault_config_secret_key(std::string_view user, std::string_view vault_id);

// What the one-time legacy migration collects over its entries.
struct MigrationTally {
  std::vector<std::string> errors;
  std::uint64_t copied = 0;
  std::uint64_t not_present = 0;
};

// Copies one entry from the legacy store; the source entry is kept, the value never logged.
void migrate_legacy_keychain_entry(SecretStore& source, SecretStore& destination, std::string_view key,
                                   std::string_view label, MigrationTally& tally);

// A failed vault operation, as the vault client reports it.
struct VaultOperationError {
  enum class Kind : std::uint8_t { InvalidConfig, Timeout, Failed, ParseRecord, RecordNotFound, NoCredentials, Other };
  Kind kind = Kind::Other;
  std::string detail;
};
// A failed vault folder operation.
struct VaultFolderError {
  enum class Kind : std::uint8_t { Other, NoSharedFolder, Refused, NestedSharedFolder };
  Kind kind = Kind::Other;
  std::string detail;
};

AppError vault_error_message(VaultOperationError failure);
AppError vault_folder_error_message(VaultFolderError failure);

// "vault:<vault id>:<rest>" into (vault id, rest), views into id.
std::optional<std::pair<std::string_view, std::string_view>> split_vault_connection_id(std::string_view id);

// A random (version 4) UUID in its canonical text form.
std::string new_uuid_v4();

VaultDescriptor new_vault_descriptor(std::string name, std::optional<std::string> hostname,
                                     std::optional<std::string> device_id,
                                     const Clock& clock = SystemClock::instance());
// RFC 3339 with "+00:00" and the fewest of 0, 3, 6 or 9 fraction digits that are exact.
std::string rfc3339_utc_offset(std::chrono::system_clock::time_point t);

std::filesystem::path demo_database_path();
std::uint32_t clamp_query_timeout_secs(std::uint32_t secs);
// Removes everything inside dir (not dir itself); a missing dir counts as empty.
std::expected<std::uint64_t, std::error_code> clear_directory_contents(const std::filesystem::path& dir);

}  // namespace lumvex::sdk
