#include "lumvex/sdk/vault/attach.hpp"

#include "lumvex/core/unicode.hpp"
#include "lumvex/sdk/storage_repo.hpp"
#include "lumvex/sdk/utils.hpp"
#include "lumvex/sdk/vault/client.hpp"

namespace lumvex::sdk {
namespace {

struct Attach {
  Sdk* sdk = nullptr;
  std::string ns, name;
  SecretString token;
  std::chrono::milliseconds timeout{};
};

AsyncResult<VaultDescriptor> add_vault_impl(std::shared_ptr<Attach> a) {
  Sdk& sdk = *a->sdk;
  if (!sdk.secret_store)
    co_return fail(AppError::internal("Lumvex Vault requires the OS keychain — not available in server mode"));
  if (!sdk.storage) co_return fail(AppError::internal("Storage not configured"));
  SecretString token(unicode::trim(a->token.view()));
  if (token.view().empty())
    co_return fail(vault_error_message(VaultOperationError{VaultOperationError::Kind::InvalidConfig, {}}));
  std::function<storage::vault::VaultResult<storage::vault::BoundVault>()> bind = [token] {
    return storage::vault::bind_vault_token(token);
  };
  auto bound = co_await storage::vault::run_vault_operation<storage::vault::BoundVault>(std::move(bind), a->timeout);
  if (!bound) co_return fail(vault_error_message(to_operation_error(bound.error())));
  VaultDescriptor d = new_vault_descriptor(a->name, bound->hostname, bound->client_id);

  auto store = sdk.secret_store;
  auto key = vault_config_secret_key(a->ns, d.vault_id);
  auto config = std::make_shared<SecretString>(std::move(bound->config));
  auto write = [store, key, config] { return store->set_secret(key, config->view()); };
  auto stored = co_await run_blocking(std::move(write));
  if (!stored) co_return fail(stored.error());

  // Appended inside the repository's update, so two attaches at once both keep theirs.
  std::function<void(Profile&)> append = [d](Profile& p) { p.vault_descriptors.push_back(d); };
  auto updated = co_await sdk.storage->update_profile(a->ns, std::move(append));
  if (!updated) co_return fail(updated.error());

  put_vault_client(sdk, a->ns, d.vault_id, vault_client_new(d, std::move(bound->client)));
  co_return d;
}

}  // namespace

AsyncResult<VaultDescriptor> add_vault(Sdk& sdk, std::string ns, std::string name, SecretString token,
                                       std::chrono::milliseconds timeout) {
  auto a = std::make_shared<Attach>();
  a->sdk = &sdk;
  a->ns = std::move(ns);
  a->name = std::move(name);
  a->token = std::move(token);
  a->timeout = timeout;
  return add_vault_impl(std::move(a));
}

}  // namespace lumvex::sdk
