/*
 * Lists, saves and reconnects saved connections for one storage namespace, merging local profile
 * entries with entries read from attached vaults. Each public entry point packs its arguments into
 * a shared Call and passes it to a coroutine, which keeps that state alive across suspension. A
 * listing puts local entries first, followed by vault entries that no local entry mirrors. A save
 * upserts inside the repository's update and keeps the password in the secret store under a
 * namespace-scoped key. A reconnect picks the local or the vault path from the shape of the id,
 * revalidates the entry's targets, gathers a password and connects. Secret-store calls go through
 * run_blocking.
 */
#include "lumvex/sdk/saved_connections.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "lumvex/core/ascii.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/core/records/stored.hpp"
#include "lumvex/sdk/saved_connection_check.hpp"
#include "lumvex/sdk/storage_repo.hpp"
#include "lumvex/sdk/utils.hpp"
#include "lumvex/sdk/vault/registry.hpp"
#include "lumvex/sdk/vault/storage_sync.hpp"
#include "error_detail.hpp"
#include "vault/tasks.hpp"

namespace lumvex::sdk {
namespace {

constexpr std::string_view kSavedConnectionsLog = "lumvexdb_sdk";

AppError no_storage() { return AppError::internal("Storage not configured"); }

// State for one operation, held by shared_ptr so that nested coroutines and lambdas can use it.
// Only the fields an operation needs are set: conn for saves, and conn_id and user_id for
// reconnects.
struct Call {
  Sdk* sdk = nullptr;
  std::string ns;
  std::string conn_id;
  std::optional<std::string> user_id;
  std::optional<SecretString> password;
  SavedConnection conn;
  VaultCallOptions options;
};

// Each helper captures the store and key by value, so the closure passed to run_blocking owns its
// inputs.
AsyncResult<std::optional<SecretString>> read_secret(std::shared_ptr<SecretStore> store, std::string key) {
  auto read = [store, key] { return store->get_secret(key); };
  co_return co_await run_blocking(std::move(read));
}
AsyncVoid write_secret(std::shared_ptr<SecretStore> store, std::string key, SecretString value) {
  auto write = [store, key, value] { return store->set_secret(key, value.view()); };
  co_return co_await run_blocking(std::move(write));
}
AsyncVoid remove_secret(std::shared_ptr<SecretStore> store, std::string key) {
  auto remove = [store, key] { return store->remove_secret(key); };
  co_return co_await run_blocking(std::move(remove));
}

// ---- listing ---------------------------------------------------------------------------

// Each attached vault's entries that no local entry mirrors through `vqm_record_uid`; a
// vault that fails is skipped with a warning.
Task<void> each_vault_entry(std::shared_ptr<Call> c, std::vector<VaultDescriptor> vaults,
                            std::unordered_set<std::string> mirrored, std::function<void(SavedConnection&)> take) {
  Sdk& sdk = *c->sdk;
  for (const auto& d : vaults) {
    // Rehydrates the client for this namespace and vault when needed, bounded by open_timeout. A
    // failure skips only this vault.
    auto ensured = co_await ensure_vault_client(sdk, c->ns, d.vault_id, c->options.open_timeout);
    if (!ensured) {
      log::emit(log::Level::Warn, kSavedConnectionsLog, "vault: could not rehydrate from keychain; skipping in list",
                {{"vault_id", d.vault_id}, {"error", ensured.error().message()}});
      continue;
    }
    auto client = get_vault_client(sdk, c->ns, d.vault_id);
    // A client can still be missing after a successful ensure, and that vault is then skipped
    // without a log.
    if (!client) continue;
    auto listed = co_await list_vault_connections(client, false, c->options.clock_or_system());
    if (!listed) {
      log::emit(log::Level::Warn, "lumvexdb_sdk::vault", "vault list_connections failed; returning empty list for this vault",
                {{"vault_id", client->descriptor.vault_id}, {"error", listed.error().display()}});
      continue;
    }
    // Entries without vault info are always kept. Vault entries are dropped when a local entry
    // mirrors their record uid, so a mirrored record appears only once.
    for (auto& e : *listed)
      if (!e.vault || !mirrored.contains(e.vault->record_uid)) take(e);
  }
}

// The vault descriptors and mirrored record uids of a profile; nothing without vaults.
void vault_part(const Profile& p, std::vector<VaultDescriptor>& vaults, std::unordered_set<std::string>& mirrored) {
  // Leaves both outputs untouched when no vaults are attached.
  if (p.vault_descriptors.empty()) return;
  vaults = p.vault_descriptors;
  for (const auto& s : p.saved_connections)
    if (s.vqm_record_uid) mirrored.insert(*s.vqm_record_uid);
}

AsyncResult<std::vector<SavedConnection>> list_impl(std::shared_ptr<Call> c) {
  Sdk& sdk = *c->sdk;
  if (!sdk.storage) co_return fail(no_storage());
  auto profile = co_await sdk.storage->load_profile(c->ns);
  if (!profile) co_return fail(profile.error());
  std::vector<VaultDescriptor> vaults;
  std::unordered_set<std::string> mirrored;
  vault_part(*profile, vaults, mirrored);
  // Local entries come first, in stored order, and take appends vault entries after them.
  std::vector<SavedConnection> out = std::move(profile->saved_connections);
  // out outlives take because each_vault_entry is awaited before the return.
  std::function<void(SavedConnection&)> take = [&out](SavedConnection& e) { out.push_back(std::move(e)); };
  co_await each_vault_entry(c, std::move(vaults), std::move(mirrored), std::move(take));
  co_return out;
}

// Name passed to profile_text together with local_listing_text.
constexpr std::string_view kLocalListingText = "saved_connections.local_listing";

// The local entries as array elements, comma-separated, without the brackets.
std::string local_listing_text(const Profile& p) {
  std::string out;
  // 256 bytes per entry is only a starting capacity, and the writer grows the string as needed.
  out.reserve(p.saved_connections.size() * 256);
  for (const auto& c : p.saved_connections) {
    if (!out.empty()) out += ',';
    JsonWriter w(out);
    write_saved_connection_value(w, c);
  }
  return out;
}

// Produces the same listing as list_impl, but as JSON text. The local part comes ready-made from
// profile_text, and visit_profile only collects vault descriptors and mirrored uids.
AsyncResult<std::string> list_json_impl(std::shared_ptr<Call> c) {
  Sdk& sdk = *c->sdk;
  if (!sdk.storage) co_return fail(no_storage());
  std::function<std::string(const Profile&)> make = &local_listing_text;
  auto making = sdk.storage->profile_text(c->ns, std::string(kLocalListingText), std::move(make));
  auto local = co_await std::move(making);
  if (!local) co_return fail(local.error());
  std::vector<VaultDescriptor> vaults;
  std::unordered_set<std::string> mirrored;
  std::function<void(const Profile&)> read = [&vaults, &mirrored](const Profile& p) { vault_part(p, vaults, mirrored); };
  auto visiting = sdk.storage->visit_profile(c->ns, std::move(read));
  auto visited = co_await std::move(visiting);
  if (!visited) co_return fail(visited.error());

  std::string out;
  // The two extra bytes are for the brackets.
  out.reserve((*local)->size() + 2);
  out += '[';
  out += **local;
  // first decides whether a comma is needed. E.g. local '{a}' then vault b gives '[{a},{b}]',
  // while no local entries and vault b gives '[{b}]'.
  bool first = (*local)->empty();
  std::function<void(SavedConnection&)> take = [&out, &first](SavedConnection& e) {
    if (!first) out += ',';
    first = false;
    JsonWriter w(out);
    write_saved_connection_value(w, e);
  };
  co_await each_vault_entry(c, std::move(vaults), std::move(mirrored), std::move(take));
  out += ']';
  co_return out;
}

// ---- saving ----------------------------------------------------------------------------

bool is_aad(const SavedConnection& c) {
  // Only an MSSQL entry in AAD-token mode counts. An entry without advanced options is not AAD.
  const auto* m = c.advanced_options ? c.advanced_options->mssql() : nullptr;
  return m && m->auth_mode == MssqlAuthMode::AadToken;
}

AsyncResult<std::string> save_impl(std::shared_ptr<Call> c) {
  Sdk& sdk = *c->sdk;
  if (!sdk.storage) co_return fail(no_storage());
  SavedConnection& conn = c->conn;
  // Advanced options are converted to their storage form first, and conn, the Call's own copy, is
  // what the later steps upsert.
  if (conn.advanced_options) conn.advanced_options = advanced_options_for_storage(*conn.advanced_options);
  auto profile = co_await sdk.storage->load_profile(c->ns);
  if (!profile) co_return fail(profile.error());

  auto same_id = [&](const SavedConnection& s) { return s.id == conn.id; };
  // Identity matching runs only for an id not yet stored. An incoming entry with a fresh id but
  // the identity of a local entry takes that entry's id and name, and also its has_password flag
  // when no password came. Saving the same target twice therefore updates one entry.
  if (std::none_of(profile->saved_connections.begin(), profile->saved_connections.end(), same_id)) {
    for (const auto& s : profile->saved_connections) {
      if (s.source != ConnectionSource::Local || !same_connection_identity(s, conn)) continue;
      log::emit(log::Level::Info, kSavedConnectionsLog, "Save matches an existing connection's identity — updating it instead of duplicating",
                {{"existing_id", s.id}, {"incoming_id", conn.id}});
      conn.id = s.id;
      conn.name = s.name;
      if (!c->password) conn.has_password = s.has_password;
      break;
    }
  }

  // The key is computed after any id swap, so the secret belongs to the surviving entry.
  const std::string key = saved_connection_password_key(c->ns, conn.id);
  const auto& password = c->password;
  // Password cases, in order. AAD mode clears any stored secret and ignores a failure to do so. No
  // password leaves the secret untouched. A non-empty password without a secret store is an error.
  // A non-empty password is written, and an empty one removes the stored secret.
  if (is_aad(conn)) {
    if (password && !password->view().empty())
      log::emit(log::Level::Info, kSavedConnectionsLog, "Azure AD connection saved without the token (memory-only by design)",
                {{"conn_id", conn.id}});
    if (sdk.secret_store) (void)co_await remove_secret(sdk.secret_store, key);
    conn.has_password = false;
  } else if (!password) {
  } else if (!sdk.secret_store) {
    // An empty password without a secret store falls through and leaves has_password as given.
    if (!password->view().empty())
      co_return fail(AppError::internal(
          "Secret store not available — cannot store password. Use environment variables in server mode."));
  } else if (!password->view().empty()) {
    auto written = co_await write_secret(sdk.secret_store, key, *password);
    if (!written) co_return fail(written.error());
    conn.has_password = true;
  } else {
    auto removed = co_await remove_secret(sdk.secret_store, key);
    if (!removed) co_return fail(removed.error());
    conn.has_password = false;
  }

  // The upsert runs inside the repository's update, so concurrent saves all stay.
  auto stored = std::make_shared<SavedConnection>(conn);
  // Without a password the stored one stays, and so does the entry's word that it exists.
  const bool keeps_password = !password && !is_aad(conn);
  // For an existing id, created_at and vqm_record_uid are kept from the stored entry; otherwise
  // the entry is appended.
  std::function<void(Profile&)> upsert = [stored, keeps_password](Profile& p) {
    for (auto& s : p.saved_connections)
      if (s.id == stored->id) {
        SavedConnection next = *stored;
        next.created_at = s.created_at;
        next.vqm_record_uid = s.vqm_record_uid;
        if (keeps_password) next.has_password = s.has_password;
        s = std::move(next);
        return;
      }
    p.saved_connections.push_back(*stored);
  };
  auto updated = co_await sdk.storage->update_profile(c->ns, std::move(upsert));
  if (!updated) co_return fail(updated.error());
  // Without a storage vault there is nothing to push. The returned id is conn's final id, which
  // may be the matched entry's id.
  if (!updated->storage_vault_id) co_return conn.id;

  // A failed push is only logged, because the save has already reached local storage.
  auto synced = co_await push_after_save(sdk, c->ns, c->options);
  if (!synced)
    log::emit(log::Level::Warn, kSavedConnectionsLog, "vault_storage auto-sync after save failed; local save succeeded",
              {{"error", error_detail(synced.error())}, {"conn_id", conn.id}});
  co_return conn.id;
}

// ---- connecting ------------------------------------------------------------------------

ConnectRequest request_from(const SavedConnection& e, DatabaseType type) {
  // ssl_mode defaults to Prefer when the entry has none. hosts are copied only for Postgres, which
  // is why connect_local warns when other types have them.
  ConnectRequest r;
  r.type = type;
  r.host = e.host;
  r.port = e.port;
  r.database = e.database;
  r.ssl_mode = e.ssl_mode.value_or(SslMode::Prefer);
  if (type == DatabaseType::Postgres) r.hosts = e.hosts;
  r.advanced_options = e.advanced_options;
  return r;
}

AsyncResult<std::string> connect_local(std::shared_ptr<Call> c) {
  Sdk& sdk = *c->sdk;
  if (!sdk.storage) co_return fail(no_storage());
  auto profile = co_await sdk.storage->load_profile(c->ns);
  if (!profile) co_return fail(profile.error());
  const SavedConnection* found = nullptr;
  for (const auto& s : profile->saved_connections)
    if (s.id == c->conn_id) {
      found = &s;
      break;
    }
  if (!found) co_return fail(AppError::internal(fmt::format("Saved connection '{}' not found", c->conn_id)));
  SavedConnection entry = *found;
  // Runs for every type. For SQLite, host is checked as a path here, and the database field is
  // checked as a file path just below.
  if (auto ok = validate_saved_connection(entry.database_type, entry.host, entry.advanced_options); !ok)
    co_return fail(ok.error());
  if (auto t = parse_database_type(entry.database_type); t && *t == DatabaseType::Sqlite)
    if (auto ok = validate_saved_connection_target(entry.database); !ok) co_return fail(ok.error());

  // Password precedence is the explicit override, then the namespace-scoped secret, then the older
  // unscoped 'conn:<id>:password' key. When has_password is false or there is no store, the
  // password stays empty.
  SecretString password;
  if (c->password) {
    password = *c->password;
  } else if (entry.has_password && sdk.secret_store) {
    auto scoped = co_await read_secret(sdk.secret_store, saved_connection_password_key(c->ns, c->conn_id));
    if (!scoped) co_return fail(scoped.error());
    if (*scoped) {
      password = std::move(**scoped);
    } else {
      // On a hit, the value is copied to the scoped key while the unscoped key is kept. A failed
      // copy is only logged and the connect goes on.
      auto legacy = co_await read_secret(sdk.secret_store, fmt::format("conn:{}:password", c->conn_id));
      if (!legacy) co_return fail(legacy.error());
      if (*legacy) {
        password = std::move(**legacy);
        auto copied = co_await write_secret(sdk.secret_store, saved_connection_password_key(c->ns, c->conn_id), password);
        if (copied)
          log::emit(log::Level::Info, kSavedConnectionsLog,
                    "Copied legacy unscoped saved-connection password to user-scoped keychain key (legacy slot left in "
                    "place so co-located users can still migrate)",
                    {{"conn_id", c->conn_id}});
        else
          log::emit(log::Level::Warn, kSavedConnectionsLog,
                    "Saved-connection migration: failed to write user-scoped keychain entry; reconnect will retry the "
                    "legacy fallback next time",
                    {{"conn_id", c->conn_id}, {"error", copied.error().message()}});
      }
    }
  }
  auto type = parse_database_type(entry.database_type);
  if (!type) co_return fail(AppError::internal(type.error()));
  ConnectRequest req = request_from(entry, *type);
  req.username = entry.username;
  req.password = std::move(password);
  if (entry.hosts && *type != DatabaseType::Postgres)
    log::emit(log::Level::Warn, kSavedConnectionsLog,
              "Saved connection has hosts set for a non-Postgres driver; ignoring at reconnect (data should never have "
              "been written; check the SavedConnection editor)",
              {{"conn_id", c->conn_id}, {"database_type", entry.database_type}});
  // Only the user id is passed; the other two context fields stay empty.
  ConnectContext ctx{c->user_id, std::nullopt, std::nullopt};
  // A connect changes nothing stored: the entry (and its updated_at) stays as saved.
  auto token = co_await connect_with_context(sdk, std::move(req), std::move(ctx));
  if (!token) co_return fail(token.error());
  co_return std::move(*token);
}

AsyncResult<std::string> connect_vault(std::shared_ptr<Call> c, std::string vault_id, std::string record_uid) {
  Sdk& sdk = *c->sdk;
  // Unlike listing, a failure to open, list or find the vault is an error here.
  auto ensured = co_await ensure_vault_client(sdk, c->ns, vault_id, c->options.open_timeout);
  if (!ensured) co_return fail(ensured.error());
  auto client = get_vault_client(sdk, c->ns, vault_id);
  if (!client) co_return fail(AppError::internal(fmt::format("Lumvex Vault '{}' not attached", vault_id)));
  auto listed = co_await list_vault_connections(client, false, c->options.clock_or_system());
  if (!listed) co_return fail(vault_error_message(to_operation_error(listed.error())));
  const SavedConnection* found = nullptr;
  // The record is found by listing the whole vault and matching record_uid.
  for (const auto& e : *listed)
    if (e.vault && e.vault->record_uid == record_uid) {
      found = &e;
      break;
    }
  if (!found)
    co_return fail(AppError::internal(fmt::format("Vault record '{}' not found in vault '{}'", record_uid, vault_id)));
  SavedConnection entry = *found;
  if (auto ok = validate_saved_connection(entry.database_type, entry.host, entry.advanced_options); !ok)
    co_return fail(ok.error());
  // A vault record may come from a folder someone else shares: its file target is checked too.
  if (auto t = parse_database_type(entry.database_type); t && *t == DatabaseType::Sqlite)
    if (auto ok = validate_saved_connection_target(entry.database); !ok) co_return fail(ok.error());

  std::string login;
  SecretString password;
  // Stored credentials supply both the login and the password. Without them the login is empty,
  // and a caller override replaces only the password.
  if (entry.vault->has_credentials) {
    auto creds = co_await vault_detail::vault_fetch_credentials(client->riverud_urezedo, record_uid,
                                                                entry.vault->record_type);
    if (!creds) co_return fail(vault_error_message(to_operation_error(creds.error())));
    login = std::move(creds->login);
    password = std::move(creds->password);
  }
  if (c->password) password = *c->password;
  auto type = parse_database_type(entry.database_type);
  if (!type) co_return fail(AppError::internal(type.error()));
  ConnectRequest req = request_from(entry, *type);
  req.username = std::move(login);
  req.password = std::move(password);
  ConnectContext ctx{c->user_id, std::nullopt, std::nullopt};
  auto token = co_await connect_with_context(sdk, std::move(req), std::move(ctx));
  if (!token) {
    // A MissingDatabase error is rebuilt with the entry name, vault name and record type added.
    if (const auto* m = token.error().get_if<errors::MissingDatabase>())
      co_return fail(errors::MissingDatabase{m->db_type, entry.name, entry.vault->vault_name, entry.vault->record_type});
    co_return fail(token.error());
  }
  co_return std::move(*token);
}

AsyncResult<std::string> resolve_impl(std::shared_ptr<Call> c) {
  // Ids that split_vault_connection_id accepts take the vault path; every other id is looked up
  // locally.
  if (auto split = split_vault_connection_id(c->conn_id)) {
    std::string vault_id(split->first);
    std::string record_uid(split->second);
    co_return co_await connect_vault(c, std::move(vault_id), std::move(record_uid));
  }
  co_return co_await connect_local(c);
}

AsyncResult<AISettings> ai_impl(Sdk* sdk, std::string ns) {
  if (!sdk->storage) co_return fail(no_storage());
  auto profile = co_await sdk->storage->load_profile(ns);
  if (!profile) co_return fail(profile.error());
  co_return std::move(profile->ai);
}

// Only ns and options are set here, and callers fill the operation-specific fields before starting
// the coroutine.
std::shared_ptr<Call> new_call(Sdk& sdk, std::string ns, VaultCallOptions options) {
  auto c = std::make_shared<Call>();
  c->sdk = &sdk;
  c->ns = std::move(ns);
  c->options = options;
  return c;
}

}  // namespace

AsyncResult<std::vector<SavedConnection>> list_saved_connections(Sdk& sdk, std::string ns, VaultCallOptions options) {
  return list_impl(new_call(sdk, std::move(ns), options));
}

AsyncResult<std::string> list_saved_connections_json(Sdk& sdk, std::string ns, VaultCallOptions options) {
  return list_json_impl(new_call(sdk, std::move(ns), options));
}

AsyncResult<std::string> save_connection(Sdk& sdk, std::string ns, SavedConnection conn,
                                         std::optional<SecretString> password, VaultCallOptions options) {
  auto c = new_call(sdk, std::move(ns), options);
  c->conn = std::move(conn);
  c->password = std::move(password);
  return save_impl(std::move(c));
}

AsyncResult<std::string> resolve_saved_connection(Sdk& sdk, std::string ns, std::string conn_id,
                                                  std::optional<std::string> user_id,
                                                  std::optional<SecretString> password_override,
                                                  VaultCallOptions options) {
  auto c = new_call(sdk, std::move(ns), options);
  c->conn_id = std::move(conn_id);
  c->user_id = std::move(user_id);
  c->password = std::move(password_override);
  return resolve_impl(std::move(c));
}

AsyncResult<AISettings> load_ai_settings(Sdk& sdk, std::string ns) { return ai_impl(&sdk, std::move(ns)); }

}  // namespace lumvex::sdk
