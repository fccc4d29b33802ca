#include "lumvex/sdk/vault/storage_sync.hpp"

#include <fmt/format.h>

#include "lumvex/core/log.hpp"

#include "lumvex/sdk/storage_repo.hpp"
#include "lumvex/sdk/utils.hpp"
#include "lumvex/sdk/vault/registry.hpp"
#include "lumvex/storage/vault_storage/sync.hpp"
#include "locked_task.hpp"

namespace lumvex::sdk {
namespace {

namespace vs = storage::vault_storage;

struct SyncCall {
  Sdk* sdk = nullptr;
  std::string user;
  Profile profile;
  VaultCallOptions options;
};

AsyncResult<std::optional<StorageVaultSummary>> summary_impl(Sdk* sdk, std::string user) {
  if (!sdk->storage) co_return fail(AppError::internal("Storage not configured"));
  auto profile = co_await sdk->storage->load_profile(user);
  if (!profile) co_return fail(profile.error());
  if (!profile->storage_vault_id) co_return std::optional<StorageVaultSummary>{};
  StorageVaultSummary s;
  s.vault_id = *profile->storage_vault_id;
  s.vault_name = s.vault_id;
  for (const auto& d : profile->vault_descriptors)
    if (d.vault_id == s.vault_id) {
      s.vault_name = d.name;
      break;
    }
  s.folder_uid = profile->storage_folder_uid.value_or("");
  s.record_type_default = profile->storage_record_type_default.value_or(VaultRecordType::DatabaseCredentials);
  co_return std::optional<StorageVaultSummary>(std::move(s));
}

AsyncResult<SyncReport> sync_impl(std::shared_ptr<SyncCall> c) {
  Sdk& sdk = *c->sdk;
  const Profile& profile = c->profile;
  if (!profile.storage_vault_id) co_return fail(AppError::internal("Storage vault not configured"));
  if (!profile.storage_folder_uid)
    co_return fail(AppError::internal("Storage folder UID missing — re-run set_storage_vault"));
  const std::string vault_id = *profile.storage_vault_id;
  auto ensured = co_await ensure_vault_client(sdk, c->user, vault_id, c->options.open_timeout);
  if (!ensured) co_return fail(ensured.error());
  auto client = get_vault_client(sdk, c->user, vault_id);
  if (!client) co_return fail(AppError::internal(fmt::format("Lumvex Vault '{}' not attached", vault_id)));

  auto passwords = std::make_shared<vs::PasswordMap>();
  for (const auto& conn : profile.saved_connections) {
    if (!conn.has_password || !sdk.secret_store) {
      (*passwords)[conn.id] = std::nullopt;
      continue;
    }
    auto store = sdk.secret_store;
    auto key = saved_connection_password_key(c->user, conn.id);
    auto read = [store, key] { return store->get_secret(key); };
    auto secret = co_await run_blocking(std::move(read));
    if (!secret) co_return fail(secret.error());
    (*passwords)[conn.id] = std::move(*secret);
  }

  auto progress = sdk.sync_progress ? sdk.sync_progress : std::make_shared<SyncProgress>();
  std::string folder = *profile.storage_folder_uid;
  VaultRecordType type = profile.storage_record_type_default.value_or(VaultRecordType::DatabaseCredentials);
  auto snapshot = std::make_shared<Profile>(profile);
  using Run = Result<vs::SyncRunResult>;
  // What a cancelled push wrote before it stopped: those records are the entries' as well.
  auto written = std::make_shared<std::map<std::string, std::string>>();
  std::function<Run(vault_sdk::RiverudUrezedo&)> body = [snapshot, folder, passwords, type, progress,
                                                           written](vault_sdk::RiverudUrezedo& rc) -> Run {
    vs::SyncProgressView view{&progress->total, &progress->completed, &progress->in_progress, &progress->cancelled};
    auto pushed = vs::push_profile_to_vault(rc, folder, *snapshot, *passwords, type, view);
    progress->in_progress.store(false);
    if (!pushed) {
      *written = std::move(pushed.error().record_uids);
      return fail(AppError::internal("vault_storage push: " + pushed.error().display()));
    }
    *written = std::move(pushed->record_uids);
    return std::move(*pushed);
  };
  auto run = co_await vault_detail::run_locked_app<vs::SyncRunResult>((*client).riverud_urezedo, std::move(body));

  if (!written->empty()) {
    if (!sdk.storage) co_return fail(AppError::internal("Storage not configured"));
    // Set inside the repository's update, so changes made while the push ran are kept.
    std::function<void(Profile&)> record = [written](Profile& p) {
      for (auto& conn : p.saved_connections)
        if (auto it = written->find(conn.id); it != written->end()) conn.vqm_record_uid = it->second;
    };
    auto updated = co_await sdk.storage->update_profile(c->user, std::move(record));
    if (!updated) co_return fail(updated.error());
  }
  if (!run) co_return fail(run.error());
  if (!sdk.storage) co_return fail(AppError::internal("Storage not configured"));
  co_return std::move(run->report);
}

AsyncVoid push_after_save_impl(Sdk* sdk, std::string ns, VaultCallOptions options) {
  StoragePushGate& gate = *sdk->storage_push;
  std::optional<StoragePushClaim> claim = gate.running.try_lock();
  if (claim) {
    begin_storage_sync(*sdk);
  } else {
    // One save waits behind the running push; it loads the profile once it runs, so it
    // pushes the change of every save that came while it waited.
    if (gate.save_waiting.exchange(true)) co_return VoidResult{};
    log::emit(log::Level::Info, "lumvexdb_sdk", "vault_storage push after save waits for the push under way",
              {{"namespace", ns}});
    claim = co_await gate.running.lock();
    gate.save_waiting.store(false);
    if (!claim) co_return fail(AppError::internal("storage push cancelled while it waited"));
    // The cancel flag is left as the push before left it: a cancel of that push stops
    // this one before its first record.
  }
  if (!sdk->storage) co_return fail(AppError::internal("Storage not configured"));
  auto loading = sdk->storage->load_profile(ns);
  auto fresh = co_await std::move(loading);
  if (!fresh) co_return fail(fresh.error());
  if (!fresh->storage_vault_id) co_return VoidResult{};
  auto syncing = sync_storage_vault(*sdk, ns, std::move(*fresh), options);
  auto synced = co_await std::move(syncing);
  if (!synced) co_return fail(synced.error());
  co_return VoidResult{};
}

}  // namespace

std::optional<StoragePushClaim> claim_storage_push(const Sdk& sdk) {
  auto claim = sdk.storage_push->running.try_lock();
  if (claim) begin_storage_sync(sdk);
  return claim;
}

AsyncVoid push_after_save(Sdk& sdk, std::string ns, VaultCallOptions options) {
  return push_after_save_impl(&sdk, std::move(ns), options);
}

AsyncResult<std::optional<StorageVaultSummary>> storage_vault_summary(Sdk& sdk, std::string user) {
  return summary_impl(&sdk, std::move(user));
}

AsyncResult<SyncReport> sync_storage_vault(Sdk& sdk, std::string user, Profile profile, VaultCallOptions options) {
  auto c = std::make_shared<SyncCall>();
  c->sdk = &sdk;
  c->user = std::move(user);
  c->profile = std::move(profile);
  c->options = options;
  return sync_impl(std::move(c));
}

}  // namespace lumvex::sdk
