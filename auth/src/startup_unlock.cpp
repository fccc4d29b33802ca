#include "lumvex/auth/startup_unlock.hpp"

#include <filesystem>

#include "lumvex/core/log.hpp"

namespace lumvex::auth {
namespace {
constexpr std::string_view kStartupUnlockLog = "lumvexdb_desktop";
}

Task<void> unlock_vault_at_startup(const VaultUnlockContext& ctx) {
  auto exists = co_await master_key_exists_check(ctx);
  if (!exists) {
    log::warn(kStartupUnlockLog,
              "master_key_exists check failed: {}. App opens locked \u2014 the lock screen will guide the user to "
              "retry.",
              exists.error().debug_string());
    co_return;
  }
  if (*exists) {
    auto r = co_await unlock_with_master_key(ctx, kUnlockPrompt);
    if (r)
      log::info(kStartupUnlockLog, "Secrets vault unlocked from keychain");
    else
      log::warn(kStartupUnlockLog,
                "Master key exists but unlock failed: {}. App opens in a locked state \u2014 the user can retry on "
                "the lock screen.",
                r.error().debug_string());
    co_return;
  }
  // A secrets file without a key was sealed by a key that is gone from the credential
  // store for now; a new key could never open it, so keep the file and stay locked.
  std::error_code ec;
  if (ctx.secrets_path && std::filesystem::exists(*ctx.secrets_path, ec)) {
    log::emit(log::Level::Warn, kStartupUnlockLog,
              "No master key in the keychain but a secrets file exists; not creating a new key. App opens locked "
              "\u2014 restore the keychain entry to open the file.",
              {{"path", ctx.secrets_path->string()}});
    co_return;
  }
  auto r = co_await initialize_master_key_and_unlock(ctx);
  if (r)
    log::info(kStartupUnlockLog, "First-launch master key initialized");
  else
    log::warn(kStartupUnlockLog,
              "First-launch master key initialize failed: {}. SecretStore reads will return Locked until the user "
              "retries.",
              r.error().debug_string());
}

}  // namespace lumvex::auth
