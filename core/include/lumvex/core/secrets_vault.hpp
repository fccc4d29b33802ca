#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lumvex/core/app_error.hpp"
#include "lumvex/core/cell_value.hpp"
#include "lumvex/core/secret_string.hpp"

namespace lumvex {

// 32 bytes; zeroed on destruction.
class MasterKey {
 public:
  MasterKey() = default;
  explicit MasterKey(const std::array<std::uint8_t, 32>& bytes) : k_(bytes) {}
  // Written out: the defaulted forms make the type trivially copyable but not trivially
  // destructible, a mix g++ 12's std::expected mishandles (it double-frees the error).
  MasterKey(const MasterKey& o) noexcept : k_(o.k_) {}
  MasterKey& operator=(const MasterKey& o) noexcept {
    k_ = o.k_;
    return *this;
  }
  ~MasterKey() { wipe(); }
  const std::uint8_t* data() const noexcept { return k_.data(); }
  static constexpr std::size_t size() noexcept { return 32; }
  void wipe() noexcept;

 private:
  std::array<std::uint8_t, 32> k_{};
};

struct SecretsVaultError {
  enum class Kind : std::uint8_t { InvalidFormat, DecryptionFailed, Io, Payload };
  Kind kind = Kind::InvalidFormat;
  std::string detail;  // the OS text for Io, the JSON reader's text for Payload
  std::string message() const;
  bool operator==(const SecretsVaultError&) const = default;
};

struct MasterKeyError {
  enum class Kind : std::uint8_t { Cancelled, Keychain, NotInitialised };
  Kind kind = Kind::Cancelled;
  std::string detail;
  std::string message() const;
};

using SecretsMap = std::unordered_map<std::string, SecretString>;

// The secrets file: "QDB1", a 12-byte nonce, AES-256-GCM ciphertext and tag; the header is
// the additional authenticated data.
std::expected<SecretsMap, SecretsVaultError> read_vault_file(const Bytes& bytes, const MasterKey& key);
std::expected<void, SecretsVaultError> write_vault_file(const std::filesystem::path& path, const SecretsMap& secrets,
                                                        const MasterKey& key);

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual Result<std::optional<SecretString>> get_secret(std::string_view key) = 0;
  virtual VoidResult set_secret(std::string_view key, std::string_view value) = 0;
  virtual VoidResult remove_secret(std::string_view key) = 0;
};

// The one in-memory holder of the unlocked secrets file. Locked means no key and no map.
// Every operation blocks on file I/O: async callers run them on the blocking pool.
class LockableVault;
using LockableVaultPtr = std::shared_ptr<LockableVault>;

LockableVaultPtr lockable_vault_new();
std::expected<void, SecretsVaultError> unlock_secrets_vault(const LockableVaultPtr& vault,
                                                            const std::filesystem::path& path, MasterKey key);
void lockable_vault_lock(const LockableVaultPtr& vault);
bool lockable_vault_is_locked(const LockableVaultPtr& vault);
std::shared_ptr<SecretStore> lockable_vault_handle(const LockableVaultPtr& vault);

}  // namespace lumvex
