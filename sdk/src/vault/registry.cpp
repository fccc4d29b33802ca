#include "lumvex/sdk/vault/registry.hpp"

#include <fmt/format.h>

#include "lumvex/core/log.hpp"
#include "lumvex/sdk/storage_repo.hpp"
#include "lumvex/sdk/utils.hpp"
#include "lumvex/storage/vault_storage/folder.hpp"
#include "lumvex/storage/vault_storage/sync.hpp"
#include "lumvex/vault_sdk/operations.hpp"
#include "locked_task.hpp"
#include "tasks.hpp"

namespace lumvex::sdk {
namespace {

constexpr std::string_view kClientTarget = "lumvexdb_storage::vault::client";
namespace vs = storage::vault_storage;
using storage::vault::VaultOpError;
using storage::vault::VaultResult;
using vault_sdk::RiverudUrezedo;
using vault_sdk::VaultRecord;

std::unexpected<VaultOpError> op_error(VaultOpError::Kind k, std::string message, std::string uid = {}) {
  return std::unexpected(VaultOpError{k, std::move(message), std::move(uid)});
}

AppError not_attached(const std::string& vault_id) {
  return AppError::internal(fmt::format("Lumvex Vault '{}' not attached", vault_id));
}

VaultResult<std::vector<SavedConnection>> list_connections_blocking(RiverudUrezedo& c, const vs::VaultIdentity& vault,
                                                                    const std::string& now) {
  vault_sdk::QueryOptions all{};
  auto got = vault_sdk::get_secrets_with_options(c, all);
  if (!got) return op_error(VaultOpError::Kind::Sdk, got.error().display());
  std::vector<SavedConnection> out;
  for (const auto& r : *got) {
    const bool pam = r.type == "pamDatabase";
    if (!pam && r.type != "databaseCredentials") continue;
    JsonValue data = vs::record_data_to_json(r);
    if (pam) {
      auto parsed = vs::parse_pam_database_record(data);
      if (!parsed) {
        log::emit(log::Level::Warn, kClientTarget, "vault: skipped pamDatabase record (parse error)",
                  {{"uid", r.uid}, {"title", r.title}, {"error", parsed.error().display()}});
        continue;
      }
      if (!parsed->user_record_uid) parsed->user_record_uid = vs::collect_linked_user_records(r.links);
      out.push_back(vs::pam_record_to_saved_connection(vault, r, *parsed, now));
    } else {
      auto parsed = vs::parse_database_credentials_record(data);
      if (!parsed) {
        log::emit(log::Level::Warn, kClientTarget, "vault: skipped databaseCredentials record (parse error)",
                  {{"uid", r.uid}, {"title", r.title}, {"error", parsed.error().display()}});
        continue;
      }
      out.push_back(vs::credentials_record_to_saved_connection(vault, r, *parsed, now));
    }
  }
  return out;
}

VaultResult<VaultRecord> fetch_record(RiverudUrezedo& c, const std::string& uid) {
  vault_sdk::QueryOptions one{};
  one.records_filter = {uid};
  auto got = vault_sdk::get_secrets_with_options(c, one);
  if (!got) return op_error(VaultOpError::Kind::Sdk, got.error().display());
  for (auto& r : *got)
    if (r.uid == uid) return std::move(r);
  return op_error(VaultOpError::Kind::RecordNotFound, {}, uid);
}

VaultResult<vs::LoginCredentials> fetch_credentials_blocking(RiverudUrezedo& c, const std::string& uid,
                                                             VaultRecordType type) {
  auto record = fetch_record(c, uid);
  if (!record) return std::unexpected(record.error());
  JsonValue data = vs::record_data_to_json(*record);
  if (type == VaultRecordType::DatabaseCredentials) {
    auto parsed = vs::parse_database_credentials_record(data);
    if (!parsed) return op_error(VaultOpError::Kind::RecordParse, parsed.error().display(), uid);
    if (!parsed->password) return op_error(VaultOpError::Kind::NoCredentials, {}, uid);
    return vs::LoginCredentials{parsed->login, std::move(*parsed->password)};
  }
  auto parsed = vs::parse_pam_database_record(data);
  if (!parsed) return op_error(VaultOpError::Kind::RecordParse, parsed.error().display(), uid);
  auto linked = parsed->user_record_uid ? parsed->user_record_uid : vs::collect_linked_user_records(record->links);
  if (!linked) {
    // A record that links no user may carry its own login, as the records this program writes do.
    auto own = vs::record_login_value(data);
    if (own && !own->password.view().empty()) return std::move(*own);
    return op_error(VaultOpError::Kind::NoCredentials, {}, uid);
  }
  auto user = fetch_record(c, *linked);
  if (!user) return std::unexpected(user.error());
  auto login = vs::record_login_value(vs::record_data_to_json(*user));
  if (!login) return op_error(VaultOpError::Kind::RecordParse, login.error().display(), uid);
  return std::move(*login);
}


AppError folder_app_error(const vs::FolderError& e) {
  using K = vs::FolderError::Kind;
  using S = VaultFolderError::Kind;
  switch (e.kind) {
    case K::NoSharedFolder: return vault_folder_error_message({S::NoSharedFolder, {}});
    case K::AccessDenied: return vault_folder_error_message({S::Refused, e.message});
    case K::NestedSharedSubfolder: return vault_folder_error_message({S::NestedSharedFolder, {}});
    case K::Other: break;
  }
  return vault_folder_error_message({S::Other, e.message});
}

struct VaultCall {
  Sdk* sdk = nullptr;
  std::string user, vault_id, arg;
  VaultCallOptions options;
};

AsyncResult<VaultClientPtr> ensure_and_get(Sdk& sdk, const std::string& user, const std::string& vault_id,
                                           std::chrono::milliseconds timeout) {
  auto ensured = co_await ensure_vault_client(sdk, user, vault_id, timeout);
  if (!ensured) co_return fail(ensured.error());
  auto client = get_vault_client(sdk, user, vault_id);
  if (!client) co_return fail(not_attached(vault_id));
  co_return client;
}

AsyncResult<std::vector<VaultDescriptor>> list_vaults_impl(std::shared_ptr<VaultCall> c) {
  if (!c->sdk->storage) co_return fail(AppError::internal("Storage not configured"));
  auto profile = co_await c->sdk->storage->load_profile(c->user);
  if (!profile) co_return fail(profile.error());
  co_return std::move(profile->vault_descriptors);
}

AsyncVoid remove_vault_impl(std::shared_ptr<VaultCall> c) {
  Sdk& sdk = *c->sdk;
  if (!sdk.storage) co_return fail(AppError::internal("Storage not configured"));
  if (auto store = sdk.secret_store) {
    auto key = vault_config_secret_key(c->user, c->vault_id);
    auto remove = [store, key] { return store->remove_secret(key); };
    auto removed = co_await run_blocking(std::move(remove));
    if (!removed)
      log::emit(log::Level::Warn, "lumvexdb_sdk::vault", "Lumvex Vault: could not remove the stored configuration",
                {{"vault_id", c->vault_id}, {"error", removed.error().message()}});
  }
  std::string vid = c->vault_id;
  std::function<void(Profile&)> drop = [vid](Profile& p) {
    std::erase_if(p.vault_descriptors, [&](const VaultDescriptor& d) { return d.vault_id == vid; });
  };
  auto updated = co_await sdk.storage->update_profile(c->user, std::move(drop));
  if (!updated) co_return fail(updated.error());
  remove_vault_client(sdk, c->user, c->vault_id);
  co_return VoidResult{};
}

AsyncResult<std::vector<SavedConnection>> refresh_vault_impl(std::shared_ptr<VaultCall> c) {
  auto client = co_await ensure_and_get(*c->sdk, c->user, c->vault_id, c->options.open_timeout);
  if (!client) co_return fail(client.error());
  auto listed = co_await list_vault_connections(*client, true, c->options.clock_or_system());
  if (!listed) co_return fail(vault_error_message(to_operation_error(listed.error())));
  co_return std::move(*listed);
}

AsyncResult<std::vector<SharedFolderInfo>> list_folders_impl(std::shared_ptr<VaultCall> c) {
  auto client = co_await ensure_and_get(*c->sdk, c->user, c->vault_id, c->options.open_timeout);
  if (!client) co_return fail(client.error());
  std::function<Result<std::vector<SharedFolderInfo>>(RiverudUrezedo&)> body =
      [](RiverudUrezedo& rc) -> Result<std::vector<SharedFolderInfo>> {
    auto listed = vs::list_storage_folders(rc);
    if (!listed) return fail(folder_app_error(listed.error()));
    return std::move(*listed);
  };
  co_return co_await vault_detail::run_locked_app<std::vector<SharedFolderInfo>>((*client)->riverud_urezedo,
                                                                               std::move(body));
}

AsyncResult<std::string> ensure_folder_impl(std::shared_ptr<VaultCall> c) {
  auto client = co_await ensure_and_get(*c->sdk, c->user, c->vault_id, c->options.open_timeout);
  if (!client) co_return fail(client.error());
  std::string parent = c->arg;
  std::function<Result<std::string>(RiverudUrezedo&)> body = [parent](RiverudUrezedo& rc) -> Result<std::string> {
    auto made = vs::ensure_storage_folder(rc, parent);
    if (!made) return fail(folder_app_error(made.error()));
    return std::move(*made);
  };
  co_return co_await vault_detail::run_locked_app<std::string>((*client)->riverud_urezedo, std::move(body));
}

AsyncVoid delete_record_impl(std::shared_ptr<VaultCall> c) {
  auto client = co_await ensure_and_get(*c->sdk, c->user, c->vault_id, c->options.open_timeout);
  if (!client) co_return fail(client.error());
  std::string uid = c->arg;
  std::function<Result<bool>(RiverudUrezedo&)> body = [uid](RiverudUrezedo& rc) -> Result<bool> {
    auto gone = vs::delete_vault_record(rc, uid);
    if (!gone) return fail(AppError::internal(gone.error().display()));
    return true;
  };
  auto done = co_await vault_detail::run_locked_app<bool>((*client)->riverud_urezedo, std::move(body));
  if (!done) co_return fail(done.error());
  co_return VoidResult{};
}

struct Listing {
  VaultClientPtr client;
  bool refresh = false;
  const Clock* clock = nullptr;
};

bool fresh(const CachedConnections& c, const Clock& clock) {
  auto age = std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic_now() - c.fetched_at);
  return age <= kVaultConnectionsFreshFor;
}

Task<VaultResult<std::vector<SavedConnection>>> list_connections_impl(std::shared_ptr<Listing> l) {
  VaultClient& vc = *l->client;
  {
    std::lock_guard lk(vc.connections_mu);
    if (l->refresh) vc.connections.reset();
    else if (vc.connections && fresh(*vc.connections, *l->clock)) co_return vc.connections->connections;
  }
  vs::VaultIdentity vault{vc.descriptor.vault_id, vc.descriptor.name};
  std::string now = rfc3339_utc_offset(l->clock->wall_now());
  std::function<VaultResult<std::vector<SavedConnection>>(RiverudUrezedo&)> body = [vault, now](RiverudUrezedo& rc) {
    return list_connections_blocking(rc, vault, now);
  };
  auto listed = co_await vault_detail::run_locked_op<std::vector<SavedConnection>>(vc.riverud_urezedo, std::move(body));
  if (!listed) co_return std::unexpected(listed.error());
  {
    std::lock_guard lk(vc.connections_mu);
    vc.connections = CachedConnections{*listed, l->clock->monotonic_now()};
  }
  co_return std::move(*listed);
}

std::shared_ptr<VaultCall> make_call(Sdk& sdk, std::string user, std::string vault_id, std::string arg,
                                     VaultCallOptions options) {
  auto c = std::make_shared<VaultCall>();
  c->sdk = &sdk;
  c->user = std::move(user);
  c->vault_id = std::move(vault_id);
  c->arg = std::move(arg);
  c->options = options;
  return c;
}

}  // namespace

namespace vault_detail {
Task<VaultResult<vs::LoginCredentials>> vault_fetch_credentials(storage::vault::LockedClientPtr client,
                                                                std::string record_uid, VaultRecordType type) {
  std::function<VaultResult<vs::LoginCredentials>(RiverudUrezedo&)> body = [record_uid, type](RiverudUrezedo& rc) {
    return fetch_credentials_blocking(rc, record_uid, type);
  };
  return run_locked_op<vs::LoginCredentials>(std::move(client), std::move(body));
}
}  // namespace vault_detail

AsyncResult<std::vector<VaultDescriptor>> list_vaults(Sdk& sdk, std::string user) {
  return list_vaults_impl(make_call(sdk, std::move(user), {}, {}, {}));
}

AsyncVoid remove_vault(Sdk& sdk, std::string user, std::string vault_id) {
  return remove_vault_impl(make_call(sdk, std::move(user), std::move(vault_id), {}, {}));
}

AsyncResult<std::vector<SavedConnection>> refresh_vault(Sdk& sdk, std::string user, std::string vault_id,
                                                        VaultCallOptions options) {
  return refresh_vault_impl(make_call(sdk, std::move(user), std::move(vault_id), {}, options));
}

Task<VaultResult<std::vector<SavedConnection>>> list_vault_connections(VaultClientPtr client, bool refresh,
                                                                       const Clock& clock) {
  auto l = std::make_shared<Listing>();
  l->client = std::move(client);
  l->refresh = refresh;
  l->clock = &clock;
  return list_connections_impl(std::move(l));
}

AsyncResult<std::vector<SharedFolderInfo>> list_vault_storage_folders(Sdk& sdk, std::string user, std::string vault_id,
                                                                      VaultCallOptions options) {
  return list_folders_impl(make_call(sdk, std::move(user), std::move(vault_id), {}, options));
}

AsyncResult<std::string> ensure_vault_storage_folder(Sdk& sdk, std::string user, std::string vault_id,
                                                     std::string parent_uid, VaultCallOptions options) {
  return ensure_folder_impl(make_call(sdk, std::move(user), std::move(vault_id), std::move(parent_uid), options));
}

AsyncVoid delete_vault_connection_record(Sdk& sdk, std::string user, std::string vault_id, std::string record_uid,
                                         VaultCallOptions options) {
  return delete_record_impl(make_call(sdk, std::move(user), std::move(vault_id), std::move(record_uid), options));
}

}  // namespace lumvex::sdk
