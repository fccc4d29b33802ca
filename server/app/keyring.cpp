#include "keyring.hpp"

#include "lumvex/auth/app_paths.hpp"
#include "lumvex/auth/consent.hpp"
#include "lumvex/auth/credential_store.hpp"
#include "lumvex/auth/master_key_keychain.hpp"
#include "lumvex/auth/startup_unlock.hpp"
#include "lumvex/core/master_key_unlock.hpp"

namespace lumvex::app {

void attach_desktop_keyring(WiringOptions& options) {
  // The same service name and consent rule as the window, so both programs share one key.
  auto keychain = std::make_shared<auth::MasterKeyKeychain>(auth::make_secret_service_store(),
                                                            auth::make_platform_consent_verifier());
  auto vault = lockable_vault_new();
  options.vault = vault;
  options.secret_store = lockable_vault_handle(vault);
  options.master_key_store = keychain;
  options.keychain = keychain;
  options.secrets_path = auth::resolve_data_directory() / "secrets.enc";
}

Task<void> unlock_desktop_keyring(const WiringOptions& options) {
  VaultUnlockContext ctx{options.master_key_store, options.vault, options.secrets_path};
  co_await auth::unlock_vault_at_startup(ctx);
}

}  // namespace lumvex::app
