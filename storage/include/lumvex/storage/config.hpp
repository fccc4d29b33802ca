#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lumvex/core/app_error.hpp"
#include "lumvex/core/aws/credentials.hpp"
#include "lumvex/core/storage_backend.hpp"

namespace lumvex::storage {

enum class StorageKind : std::uint8_t { Memory, Filesystem, Vault, S3 };
std::string_view storage_kind_text(StorageKind k) noexcept;

// The storage settings, read once from the environment at start-up.
struct StorageConfig {
  StorageKind kind = StorageKind::Filesystem;
  std::optional<std::string> data_dir;
  std::optional<std::string> vault_config;
  std::optional<std::string> vault_folder;
  std::optional<std::string> s3_bucket;
  std::optional<std::string> s3_prefix;
  std::optional<std::string> s3_region;
  bool operator==(const StorageConfig&) const = default;
};

// The value of one environment variable; none when it is unset. Injected by tests.
using EnvLookup = aws::EnvLookup;
EnvLookup process_env();

// Never fails; may log one warning about the selector value.
StorageConfig storage_config_from_env(const EnvLookup& env);
StorageConfig storage_config_from_env();

// Blocks until the back-end is ready. Failures are logged at ERROR as well as returned,
// so a server that carries on without storage still leaves a trace of why.
Result<StoragePtr> create_storage_backend(const StorageConfig& config);

// The vault back-end's start-up; blocks for the vault calls.
Result<StoragePtr> vault_storage_init(const std::string& config_text, const std::optional<std::string>& folder);

}  // namespace lumvex::storage
