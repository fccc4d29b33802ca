#include "lumvex/sdk/vault/client.hpp"

#include <fmt/format.h>

#include "lumvex/sdk/storage_repo.hpp"

namespace lumvex::sdk {

VaultClientPtr vault_client_new(VaultDescriptor descriptor, vault_sdk::RiverudUrezedo client) {
  return std::make_shared<VaultClient>(std::move(descriptor), std::move(client));
}

std::optional<std::string> shared_client_id(VaultClient& client) {
  auto& lc = *client.riverud_urezedo;
  std::lock_guard lk(lc.mu);
  if (lc.poisoned) return std::nullopt;
  return storage::vault::config_value(lc.client, vault_sdk::ConfigKey::ClientId);
}

VaultOperationError to_operation_error(const storage::vault::VaultOpError& e) {
  using S = storage::vault::VaultOpError::Kind;
  using K = VaultOperationError::Kind;
  switch (e.kind) {
    case S::BindFailed: return {K::InvalidConfig, {}};
    case S::Timeout: return {K::Timeout, {}};
    case S::Sdk: return {K::Failed, e.message};
    case S::RecordParse: return {K::ParseRecord, e.display()};
    case S::RecordNotFound: return {K::RecordNotFound, e.uid};
    case S::NoCredentials: return {K::NoCredentials, e.uid};
    case S::Other: break;
  }
  return {K::Other, e.message};
}

namespace {

struct Opening {
  Sdk* sdk = nullptr;
  std::string user, vault_id;
  std::chrono::milliseconds timeout{};
};

AsyncVoid ensure_vault_client_impl(std::shared_ptr<Opening> op) {
  Sdk& sdk = *op->sdk;
  if (get_vault_client(sdk, op->user, op->vault_id)) co_return VoidResult{};
  if (!sdk.secret_store)
    co_return fail(AppError::internal("Lumvex Vault requires the OS keychain — not available in server mode"));
  auto store = sdk.secret_store;
  auto key = vault_config_secret_key(op->user, op->vault_id);
  // Closures are named before co_await: g++ 12 destroys temporaries in the operand twice.
  auto read_config = [store, key] { return store->get_secret(key); };
  auto config = co_await run_blocking(std::move(read_config));
  if (!config) co_return fail(config.error());
  if (!*config) co_return fail(AppError::internal(fmt::format("Lumvex Vault '{}' has no keychain entry", op->vault_id)));
  if (!sdk.storage) co_return fail(AppError::internal("Storage not configured"));
  auto profile = co_await sdk.storage->load_profile(op->user);
  if (!profile) co_return fail(profile.error());
  const VaultDescriptor* found = nullptr;
  for (const auto& d : profile->vault_descriptors)
    if (d.vault_id == op->vault_id) {
      found = &d;
      break;
    }
  if (!found)
    co_return fail(AppError::internal(fmt::format("Lumvex Vault '{}' descriptor missing from profile", op->vault_id)));
  VaultDescriptor descriptor = *found;
  SecretString text = std::move(**config);
  std::function<storage::vault::VaultResult<vault_sdk::RiverudUrezedo>()> open = [text] {
    return storage::vault::open_riverud_urezedo(text);
  };
  auto opened = co_await storage::vault::run_vault_operation<vault_sdk::RiverudUrezedo>(std::move(open), op->timeout);
  if (!opened) co_return fail(vault_error_message(to_operation_error(opened.error())));
  auto client = vault_client_new(descriptor, std::move(*opened));
  if (!descriptor.device_id) {
    if (auto id = shared_client_id(*client)) {
      // Changed in place under the repository's update, so a concurrent change is kept.
      std::string vid = op->vault_id;
      std::string dev = *id;
      std::function<void(Profile&)> set_device = [vid, dev](Profile& p) {
        for (auto& d : p.vault_descriptors)
          if (d.vault_id == vid) {
            if (!d.device_id) d.device_id = dev;
            break;
          }
      };
      auto updated = co_await sdk.storage->update_profile(op->user, std::move(set_device));
      (void)updated;  // best effort: the client works without it
    }
  }
  put_vault_client(sdk, op->user, op->vault_id, std::move(client));
  co_return VoidResult{};
}

}  // namespace

AsyncVoid ensure_vault_client(Sdk& sdk, std::string user, std::string vault_id, std::chrono::milliseconds timeout) {
  auto op = std::make_shared<Opening>();
  op->sdk = &sdk;
  op->user = std::move(user);
  op->vault_id = std::move(vault_id);
  op->timeout = timeout;
  return ensure_vault_client_impl(std::move(op));
}

}  // namespace lumvex::sdk
