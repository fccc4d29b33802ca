#pragma once
#include <atomic>
#include <memory>
#include <string>

#include "lumvex/core/key_store.hpp"
#include "lumvex/auth/consent.hpp"
#include "lumvex/auth/credential_store.hpp"

namespace lumvex::auth {

// The set-once cell holding the main window's native handle, read by the consent prompt.
void set_main_window_handle(NativeWindowHandle h);  // the first value wins
NativeWindowHandle main_window_handle();

// The credential-store component both programs use: the master key behind the consent
// prompt and the legacy named entries. Stateless apart from the layers it is given.
class MasterKeyKeychain final : public MasterKeyStore, public KeychainStore {
 public:
  MasterKeyKeychain(std::shared_ptr<CredentialStore> store, std::shared_ptr<UserConsentVerifier> consent,
                    std::string service = std::string(kAppIdentifier));

  Task<KeyResult<MasterKey>> read_master_key(std::string prompt) override;
  Task<KeyResult<MasterKey>> initialize_master_key() override;
  Task<KeyResult<bool>> master_key_exists() override;
  Task<KeyResult<void>> delete_master_key() override;
  bool hello_available() override;

  Result<std::optional<SecretString>> load(std::string_view key) override;
  VoidResult store(std::string_view key, std::string_view value) override;
  VoidResult delete_key(std::string_view key) override;

  // The blocking bodies, run on the blocking pool by the operations above.
  KeyResult<MasterKey> read_master_key_blocking(const std::string& prompt);
  KeyResult<MasterKey> initialize_master_key_blocking();
  KeyResult<bool> master_key_exists_blocking();
  KeyResult<void> delete_master_key_blocking();

 private:
  std::shared_ptr<CredentialStore> store_;
  std::shared_ptr<UserConsentVerifier> consent_;
  std::string service_;
  std::atomic<bool> fallback_logged_{false};
};

inline constexpr std::string_view kMasterKeyAccount = "master-key";

}  // namespace lumvex::auth
