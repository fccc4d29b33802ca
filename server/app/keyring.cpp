#include "keyring.hpp"

#include "lumvex/core/master_key_unlock.hpp"
#include "lumvex/desktop/consent.hpp"
#include "lumvex/desktop/credential_store.hpp"
#include "lumvex/desktop/master_key_keychain.hpp"
#include "lumvex/desktop/paths.hpp"
#include "lumvex/desktop/startup_unlock.hpp"

namespace lumvex::app {

void attach_desktop_keyring(WiringOptions& options) {
  // The same service name and consent rule as the window, so both programs share one key.
  auto keychain = std::make_shared<desktop::MasterKeyKeychain>(desktop::make_secret_service_store(),
                                                               desktop::make_platform_consent_verifier());
  auto vault = lockable_vault_new();
  options.vault = vault;
  options.secret_store = lockable_vault_handle(vault);
  options.master_key_store = keychain;
  options.secrets_path = desktop::resolve_data_directory() / "secrets.enc";
}

Task<void> unlock_desktop_keyring(const WiringOptions& options) {
  VaultUnlockContext ctx{options.master_key_store, options.vault, options.secrets_path};
  co_await desktop::unlock_vault_at_startup(ctx);
}

}  // namespace lumvex::app
