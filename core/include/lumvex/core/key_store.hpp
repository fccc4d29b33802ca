#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lumvex/core/app_error.hpp"
#include "lumvex/core/async.hpp"
#include "lumvex/core/secret_string.hpp"
#include "lumvex/core/secrets_vault.hpp"

namespace lumvex {

template <class T>
using KeyResult = std::expected<T, MasterKeyError>;

// The one credential-store entry that holds the master key, released behind a
// user-presence check. The desktop implements it over the platform's credential store.
class MasterKeyStore {
 public:
  virtual ~MasterKeyStore() = default;
  virtual Task<KeyResult<MasterKey>> read_master_key(std::string prompt) = 0;
  virtual Task<KeyResult<MasterKey>> initialize_master_key() = 0;
  virtual Task<KeyResult<bool>> master_key_exists() = 0;
  virtual Task<KeyResult<void>> delete_master_key() = 0;
  virtual bool hello_available() = 0;
};

// Named entries of the platform's credential store (the legacy secrets). Blocking.
class KeychainStore {
 public:
  virtual ~KeychainStore() = default;
  virtual Result<std::optional<SecretString>> load(std::string_view key) = 0;
  virtual VoidResult store(std::string_view key, std::string_view value) = 0;
  // A missing entry counts as deleted.
  virtual VoidResult delete_key(std::string_view key) = 0;
};

}  // namespace lumvex
