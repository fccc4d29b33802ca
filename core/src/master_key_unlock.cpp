#include "lumvex/core/master_key_unlock.hpp"

#include <fmt/format.h>

namespace lumvex {
namespace {

bool complete(const VaultUnlockContext& c) { return c.master_key_store && c.vault && c.secrets_path; }

Task<std::expected<void, SecretsVaultError>> unlock_on_pool(const VaultUnlockContext& c, MasterKey key) {
  co_return co_await run_blocking([&] { return unlock_secrets_vault(c.vault, *c.secrets_path, key); });
}

}  // namespace

AsyncResult<bool> master_key_exists_check(const VaultUnlockContext& c) {
  if (!c.master_key_store) co_return false;
  auto r = co_await c.master_key_store->master_key_exists();
  if (!r) co_return fail(AppError::internal(fmt::format("master key exists check: {}", r.error().message())));
  co_return *r;
}

AsyncVoid unlock_with_master_key(const VaultUnlockContext& c, std::string prompt) {
  if (!complete(c)) co_return VoidResult{};
  auto key = co_await c.master_key_store->read_master_key(std::move(prompt));
  if (!key) {
    switch (key.error().kind) {
      case MasterKeyError::Kind::Cancelled: co_return fail(AppError::auth("unlock cancelled"));
      case MasterKeyError::Kind::NotInitialised:
        co_return fail(AppError::internal("master key not initialised \u2014 run initialize_master_key first"));
      case MasterKeyError::Kind::Keychain:
        co_return fail(AppError::internal(fmt::format("keychain error: {}", key.error().detail)));
    }
  }
  auto opened = co_await unlock_on_pool(c, *key);
  key->wipe();
  if (!opened) co_return fail(AppError::internal(fmt::format("secrets vault load: {}", opened.error().message())));
  co_return VoidResult{};
}

AsyncVoid initialize_master_key_and_unlock(const VaultUnlockContext& c) {
  if (!complete(c)) co_return VoidResult{};
  auto key = co_await c.master_key_store->initialize_master_key();
  if (!key) co_return fail(AppError::internal(fmt::format("master key initialize: {}", key.error().message())));
  auto opened = co_await unlock_on_pool(c, *key);
  key->wipe();
  if (!opened)
    co_return fail(AppError::internal(fmt::format("secrets vault load after initialize: {}", opened.error().message())));
  co_return VoidResult{};
}

}  // namespace lumvex
