/*
 * Carries out the vault operations: fetching and decrypting records, listing folders, creating
 * records and folders, updating, deleting and uploading files. Each operation builds a payload
 * from ConfigStorage (client id, app key, owner public key), sends it through post_query and reads
 * the JSON answer. The application key is the root of decryption: shared folder keys open with it,
 * and subfolder keys open with their shared folder's key. create_secret_in_folder and
 * create_folder reuse a folder list from get_folders when the caller passes none. The fetch path
 * wipes and repeats a fetch whose answer carried a freshly wrapped app key.
 */
#include "lumvex/vault_sdk/operations.hpp"

#include <charconv>
#include <set>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/core/secret_string.hpp"
#include "lumvex/vault_sdk/crypto.hpp"
#include "lumvex/vault_sdk/transport.hpp"

namespace lumvex::vault_sdk {
namespace {

using K = VaultSdkError::Kind;
constexpr std::string_view kOperationsLog = "lumvex_vault_sdk::operations";
// Appended to the missing-client-id and missing-owner-key errors raised while creating a secret or
// uploading a file.
constexpr std::string_view kOldClient = " Looks like application was created using out date client (Corvane or Tarvick)";

// A body that is not valid text fails. A body that is text but not a JSON object becomes an empty
// map, so callers then report missing keys instead of a parse error. For example,
// fetch_and_decrypt_secrets then fails with "Missing 'records' or 'folders'".
Result<JsonMap> answer_map(const Bytes& body) {
  auto text = bytes_to_string(body);
  if (!text) return std::unexpected(text.error());
  return parse_json_to_map(*text).value_or(JsonMap{});
}

// The stored application key, decoded ("" when absent).
Result<SecretBytes> stored_app_key(const ConfigStorage& config) {
  auto app = config_storage_get(config, ConfigKey::AppKey);
  if (!app) return std::unexpected(app.error());
  // A storage read failure or a base64 error is passed through; an absent key is not itself an
  // error here.
  auto bytes = base64_to_bytes(app->value_or(""));
  if (!bytes) return std::unexpected(bytes.error());
  return SecretBytes(std::move(*bytes));
}

// Each file of the record takes the client's certificate check and HTTP client. The proxy is
// copied only when the client has one, so a file's own proxy setting otherwise stays.
void give_client_settings(const RiverudUrezedo& c, VaultRecord& r) {
  for (auto& f : r.files) {
    if (c.proxy_url) f.proxy_url = c.proxy_url;
    f.verify_certificates = c.verify_ssl_certs;
    f.http = c.http;
  }
}

// Keeps a storage failure, which is passed through, apart from an absent id. The absent id fails
// with the caller's own kind and text.
Result<std::string> required_client_id(const ConfigStorage& config, std::string_view missing_text, K missing_kind) {
  auto cid = config_storage_get(config, ConfigKey::ClientId);
  if (!cid) return std::unexpected(cid.error());
  if (!*cid) return fail(missing_kind, std::string(missing_text));
  return **cid;
}

}  // namespace

// Both a storage error and an absent id end as StorageError "Client ID not found", so the storage
// error's detail is lost here.
Result<GetPayload> prepare_get_payload(const ConfigStorage& config, const std::optional<QueryOptions>& options) {
  GetPayload p;
  p.client_version = client_version();
  auto cid = config_storage_get(config, ConfigKey::ClientId);
  if (!cid || !*cid) return fail(K::StorageError, "Client ID not found");
  p.client_id = **cid;
  auto app = config_storage_get(config, ConfigKey::AppKey);
  if (!app) return std::unexpected(app.error());
  // The public key is derived from the stored private key and sent only while no non-empty app key
  // is stored.
  if (!*app || (*app)->empty()) {
    auto pk = config_storage_get(config, ConfigKey::PrivateKey);
    if (!pk) return std::unexpected(pk.error());
    if (!*pk || (*pk)->empty()) return fail(K::StorageError, "Could not find private key when retrieving error");
    SecretString guard(std::move(**pk));
    auto pub = extract_public_key_bytes(guard.view());
    if (!pub) return std::unexpected(pub.error());
    if (!pub->empty()) p.public_key = bytes_to_base64(*pub);
  }
  if (options) {
    // Empty filter lists become nullopt before set_optional_field, so an empty uid list asks for
    // no filter at all.
    auto opt = [](const std::vector<std::string>& v) {
      return v.empty() ? std::nullopt : std::optional<std::vector<std::string>>(v);
    };
    set_optional_field(p, "records_filter", opt(options->records_filter));
    set_optional_field(p, "folders_filter", opt(options->folders_filter));
    p.request_links = options->request_links;
  }
  return p;
}

// Requests get_secret and chooses the app key. It then decodes records and shared folders,
// decrypts appData and reads expiresOn. The payload is built from a clone of the client's config,
// so building it leaves c.config untouched.
Result<VaultFetchResult> fetch_and_decrypt_secrets(RiverudUrezedo& c, const QueryOptions& options) {
  auto payload = prepare_get_payload(clone_config_storage(c.config), options);
  if (!payload) return std::unexpected(payload.error());
  auto body = post_query(c, "get_secret", *payload);
  if (!body) return std::unexpected(body.error());
  auto m = answer_map(*body);
  if (!m) return std::unexpected(m.error());
  VaultFetchResult out;
  SecretBytes app_key;
  // An answer with a string encryptedAppKey is a fresh binding: the key is unwrapped from the
  // answer and just_bound tells the caller to fetch again. Otherwise the stored key is used.
  if (!m->empty() && map_string(*m, "encryptedAppKey")) {
    auto k = decrypt_app_key(c.config, *m);
    if (!k) return std::unexpected(k.error());
    app_key = SecretBytes(std::move(*k));
    out.just_bound = true;
  } else {
    auto k = stored_app_key(c.config);
    if (!k) return std::unexpected(k.error());
    app_key = std::move(*k);
  }
  const JsonValue* records = map_get(*m, "records");
  const JsonValue* folders = map_get(*m, "folders");
  // Both lists must be present, though either may be a non-array, which is then skipped.
  if (!records || !folders) return fail(K::DeserializationError, "Missing 'records' or 'folders' in response");
  const JsonValue* warnings = map_get(*m, "warnings");
  // Warnings as an array are logged one by one, and a single non-string element fails the whole
  // fetch. A warnings string is kept for the result further down.
  if (warnings && warnings->is_array()) {
    for (const auto& w : warnings->as_array()) {
      if (!w.is_string()) return fail(K::DeserializationError, "Warning in response is not a string");
      log::warn(kOperationsLog, "Warning shown while fetching secrets: `{}`", w.as_string());
    }
  } else {
    log::info(kOperationsLog, "No warnings found when pulling secrets");
  }
  // A record that fails to decode is skipped without a log line; a non-object element is decoded
  // from an empty map.
  if (records->is_array()) {
    for (const auto& r : records->as_array()) {
      auto rec = record_from_json(r.is_object() ? r.as_object() : JsonMap{}, app_key.bytes(), std::nullopt);
      if (!rec) continue;
      give_client_settings(c, *rec);
      out.records.push_back(std::move(*rec));
    }
  }
  // Records inside each shared folder join the same records list as the individual ones, and the
  // folder itself is kept in folders.
  if (folders->is_array()) {
    for (const auto& f : folders->as_array()) {
      auto folder = shared_folder_from_json(f.is_object() ? f.as_object() : JsonMap{}, app_key.bytes());
      if (!folder) continue;
      for (auto& rec : shared_folder_records(*folder)) {
        give_client_settings(c, rec);
        out.records.push_back(std::move(rec));
      }
      out.folders.push_back(std::move(*folder));
    }
  }
  // out.records already includes shared-folder records here, so this count and the total mix both
  // kinds.
  log::debug(kOperationsLog, "Individual records: {}", out.records.size());
  log::debug(kOperationsLog, "Shared folders: {}", out.folders.size());
  log::debug(kOperationsLog, "total count: {}", out.records.size() + out.folders.size());
  if (const JsonValue* app_data = map_get(*m, "appData")) {
    if (!app_data->is_string()) return fail(K::DeserializationError, "appData is not a string");
    auto enc = url_safe_str_to_bytes(app_data->as_string());
    if (!enc) return std::unexpected(enc.error());
    // appData is opened with the key read from storage, not the one chosen above. A decrypt
    // failure fails the fetch, while an unparsable plaintext is only logged and leaves app_data
    // unset.
    auto key = stored_app_key(c.config);
    if (!key) return std::unexpected(key.error());
    auto plain = decrypt_aes_gcm(*enc, key->bytes());
    if (!plain) return std::unexpected(plain.error());
    std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
    auto ad = app_data_from_json(text);
    if (ad) out.app_data = std::move(*ad);
    else log::error(kOperationsLog, "Error parsing app data: {}", VaultSdkError(K::DeserializationError, ad.error().text()).display());
  }
  // The number's text must parse completely as a signed 64-bit integer. For example, "12.5" parses
  // 12 but stops at '.', so p is not at the end and the fetch fails. A string value fails at once.
  if (const JsonValue* exp = map_get(*m, "expiresOn")) {
    std::int64_t n = 0;
    const std::string* t = exp->is_number() ? &exp->number() : nullptr;
    auto [p, ec] = t ? std::from_chars(t->data(), t->data() + t->size(), n) : std::from_chars_result{nullptr, std::errc::invalid_argument};
    if (!t || ec != std::errc() || p != t->data() + t->size())
      return fail(K::DeserializationError, "expiresOn is not a 64-bit integer");
    out.expires_on = n;
  }
  // Only the string form of warnings is kept; the array form was already logged above.
  if (warnings) {
    if (warnings->is_string()) out.warnings = warnings->as_string();
    else log::info(kOperationsLog, "No warnings");
  }
  return out;
}

// After a fresh binding, the first answer's records are wiped and the whole fetch is repeated
// once. The second result replaces the first even if it failed, and it is not repeated again if
// just_bound is still set. The kept warning text is logged once, for the final result.
Result<VaultFetchResult> fetch_secrets_with_options(RiverudUrezedo& c, const QueryOptions& options) {
  auto first = fetch_and_decrypt_secrets(c, options);
  if (!first) return first;
  Result<VaultFetchResult> result = std::move(first);
  if (result->just_bound) {
    // The first answer's records hold their passwords in the clear: zeroed before they go.
    for (auto& r : result->records) wipe_record(r);
    result = fetch_and_decrypt_secrets(c, options);
  }
  if (result && result->warnings) log::warn(kOperationsLog, "{}", *result->warnings);
  return result;
}

Result<std::vector<VaultRecord>> get_secrets_with_options(RiverudUrezedo& c, const QueryOptions& options) {
  auto r = fetch_secrets_with_options(c, options);
  if (!r) return std::unexpected(r.error());
  // File references in each record are merged only on this path; the full-response variants return
  // records untouched.
  for (auto& rec : r->records) record_consolidate_file_refs(rec);
  return std::move(r->records);
}

Result<std::vector<VaultRecord>> get_secrets(RiverudUrezedo& c, const std::vector<std::string>& uids) {
  QueryOptions o;
  // An empty uid list leaves the filter out of the payload, so the whole vault is fetched.
  o.records_filter = uids;
  return get_secrets_with_options(c, o);
}

Result<VaultFetchResult> get_secrets_full_response(RiverudUrezedo& c, const std::vector<std::string>& uids) {
  QueryOptions o;
  o.records_filter = uids;
  return fetch_secrets_with_options(c, o);
}

Result<std::optional<VaultRecord>> find_secret_by_title(RiverudUrezedo& c, const std::string& title) {
  // Fetches every record and returns the first whose title matches exactly; an empty optional
  // means none matched.
  auto all = get_secrets(c, {});
  if (!all) return std::unexpected(all.error());
  for (auto& r : *all)
    if (r.title == title) return std::optional<VaultRecord>(std::move(r));
  return std::optional<VaultRecord>();
}

namespace {

// A listed key or data text: padded standard base64 as the service once wrote it, or the
// URL-safe unpadded form the client itself sends.
Result<Bytes> listing_bytes(const std::string& text) {
  auto padded = base64_to_bytes(text);
  if (padded) return padded;
  auto url_safe = url_safe_str_to_bytes_lenient(text);
  if (url_safe) return url_safe;
  // When both forms fail, the standard base64 error is the one reported.
  return std::unexpected(padded.error());
}

}  // namespace

// Builds folders in answer order. A folder with no parent has its key opened with the app key by
// AES-GCM. Any other folder's key is opened by AES-CBC with the key of the top folder in its
// parent chain. Only folders already built are searched for that key, so a top folder must come
// before its descendants.
Result<std::vector<VaultFolder>> read_folder_listing(const JsonMap& answer, const Bytes& app_key) {
  const JsonValue* folders = map_get(answer, "folders");
  if (!folders) return fail(K::DeserializationError, "Missing 'folders' in response");
  std::vector<VaultFolder> out;
  // A non-array "folders" is an empty listing, not an error, but any non-object entry fails the
  // whole listing.
  if (!folders->is_array()) return out;
  const auto& list = folders->as_array();
  for (const auto& el : list) {
    if (!el.is_object()) return fail(K::DeserializationError, "Folder entry in response is not an object");
    const JsonMap& f = el.as_object();
    const JsonValue* fk = map_get(f, "folderKey");
    if (fk && !fk->is_string()) return fail(K::DeserializationError, "folderKey is not a string");
    // An absent folderKey is decoded from empty text.
    auto enc = listing_bytes(fk ? fk->as_string() : std::string());
    if (!enc) return std::unexpected(enc.error());
    const std::string* parent = map_string(f, "parent");
    Result<Bytes> key = Bytes{};
    if (!parent || parent->empty()) {
      key = decrypt_aes_gcm(*enc, app_key);
    } else {
      // Up the parent chain to the shared folder; a chain that comes back is refused.
      std::string current = *parent;
      std::set<std::string> visited;
      for (;;) {
        // For example, an entry whose parent is A, where A's parent is B and B's parent is A,
        // inserts A, then B, then meets A again and fails.
        if (!visited.insert(current).second)
          return fail(K::RecordDataError, "Folder parent chain loops back to folder '" + current + "'");
        const JsonMap* hit = nullptr;
        for (const auto& cand : list) {
          if (!cand.is_object()) continue;
          const std::string* uid = map_string(cand.as_object(), "folderUid");
          if (uid && *uid == current) {
            hit = &cand.as_object();
            break;
          }
        }
        // The walk stops at a parent missing from the list or at a folder without a parent;
        // current then names that folder.
        if (!hit) break;
        const std::string* up = map_string(*hit, "parent");
        if (!up || up->empty()) break;
        current = *up;
      }
      Bytes top_key;
      // If no built folder matches, top_key stays empty and the CBC decrypt runs with it.
      for (const auto& built : out)
        if (built.folder_uid == current) {
          top_key = built.folder_key;
          break;
        }
      key = decrypt_aes_cbc(*enc, top_key);
    }
    if (!key) return std::unexpected(key.error());
    // A key opened from a CBC box still carries its padding block.
    if (key->size() != 32) {
      // For example, a 32-byte key padded to 48 bytes ends in sixteen 16-valued bytes and unpads
      // back to 32.
      auto unpadded = pkcs7_unpad(*key);
      if (!unpadded) return std::unexpected(unpadded.error());
      key = std::move(*unpadded);
    }
    // The name is read from either base64 form, and an unreadable one leaves it empty.
    auto entry = folder_from_json(f, *key);
    if (!entry) return std::unexpected(entry.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

Result<std::vector<VaultFolder>> get_folders(RiverudUrezedo& c) {
  auto payload = prepare_get_payload(clone_config_storage(c.config), std::nullopt);
  if (!payload) return std::unexpected(payload.error());
  auto body = post_query(c, "get_folders", *payload);
  if (!body) return std::unexpected(body.error());
  auto m = answer_map(*body);
  if (!m) return std::unexpected(m.error());
  // With no app key stored, the key is unwrapped from this answer. That result is discarded and
  // the key is then read back from storage for the listing.
  auto app = config_storage_get(c.config, ConfigKey::AppKey);
  if (!app) return std::unexpected(app.error());
  if (!*app) {
    auto k = decrypt_app_key(c.config, *m);
    if (!k) return std::unexpected(k.error());
  }
  auto app_key = stored_app_key(c.config);
  if (!app_key) return std::unexpected(app_key.error());
  return read_folder_listing(*m, app_key->bytes());
}

// A fresh 32-byte record key and uid are made. The record JSON is sealed with AES-GCM under the
// record key. The record key is wrapped twice: for the owner's public key and under the folder
// key. The client id is checked only after this work.
Result<CreatePayload> prepare_create_payload(const ConfigStorage& config, const CreateOptions& options,
                                             const Bytes& record_json, const Bytes& folder_key) {
  auto owner_text = config_storage_get(config, ConfigKey::OwnerPublicKey);
  if (!owner_text) return std::unexpected(owner_text.error());
  if (!*owner_text) return fail(K::StorageError, "Unable to create secret - owner public key is missing.");
  auto owner = url_safe_str_to_bytes_lenient(**owner_text);
  if (!owner) return std::unexpected(owner.error());
  if (folder_key.empty()) return fail(K::StorageError, "Unable to create secret - folder key is missing.");
  SecretBytes record_key(generate_random_bytes(32));
  std::string uid = generate_uid();
  auto data = encrypt_aes_gcm(record_json, record_key.bytes());
  if (!data) return std::unexpected(data.error());
  auto rk = public_encrypt(record_key.bytes(), *owner);
  if (!rk) return std::unexpected(rk.error());
  auto fk = encrypt_aes_gcm(record_key.bytes(), folder_key);
  if (!fk) return std::unexpected(fk.error());
  CreatePayload p;
  p.client_version = client_version();
  // A missing client id fails as CustomError with the out-of-date-client hint.
  auto cid = required_client_id(config, "Unable to create secret - client id is missing." + std::string(kOldClient),
                                K::CustomError);
  if (!cid) return std::unexpected(cid.error());
  p.client_id = *cid;
  p.record_uid = uid;
  p.record_key = bytes_to_base64(*rk);
  p.folder_uid = options.folder_uid;
  p.folder_key = bytes_to_base64(*fk);
  p.data = bytes_to_base64(*data);
  p.sub_folder_uid = options.subfolder_uid;
  return p;
}

Result<std::string> create_secret_in_folder(RiverudUrezedo& c, const std::string& folder_uid, const RecordCreate& record,
                                            std::vector<VaultFolder> folders) {
  // The record's text may hold a password: its buffer is zeroed however the create ends.
  auto json = record_create_to_json(record);
  if (!json) return std::unexpected(json.error());
  // Passing a non-empty folder list skips a get_folders request; an empty list always fetches.
  if (folders.empty()) {
    auto fetched = get_folders(c);
    if (!fetched) return std::unexpected(fetched.error());
    folders = std::move(*fetched);
  }
  auto not_found = [&] {
    return fail(K::SecretManagerCreationError,
                "Could not find a shared folder in the ancestry of folder uid '" + folder_uid + "'.");
  };
  std::string current = folder_uid;
  std::set<std::string> visited;
  const VaultFolder* shared = nullptr;
  // Walks from the named folder to the first ancestor without a parent. For example, C with parent
  // B and B with parent S gives shared S and subfolder C. An unknown uid at any step fails with
  // not_found, and a revisited uid fails as a loop.
  for (;;) {
    if (!visited.insert(current).second)
      return fail(K::RecordDataError, "Folder parent chain loops back to folder '" + current + "'");
    const VaultFolder* hit = nullptr;
    for (const auto& f : folders)
      if (f.folder_uid == current) {
        hit = &f;
        break;
      }
    if (!hit) return not_found();
    if (hit->parent_uid.empty()) {
      shared = hit;
      break;
    }
    current = hit->parent_uid;
  }
  if (shared->folder_key.empty())
    return fail(K::SecretManagerCreationError, "Shared folder key for '" + shared->folder_uid + "' is empty.");
  CreateOptions opts;
  opts.folder_uid = shared->folder_uid;
  // At any depth the record goes into the folder the caller named.
  if (folder_uid != shared->folder_uid) opts.subfolder_uid = folder_uid;
  auto payload = prepare_create_payload(c.config, opts, json->bytes(), shared->folder_key);
  if (!payload) return std::unexpected(payload.error());
  // The uid is generated locally and returned once create_secret succeeds; the answer's body is
  // not read.
  std::string uid = payload->record_uid;
  auto sent = post_query(c, "create_secret", *payload);
  if (!sent) return std::unexpected(sent.error());
  return uid;
}

Result<std::string> create_secret(RiverudUrezedo& c, const std::string& folder_uid, const RecordCreate& record) {
  return create_secret_in_folder(c, folder_uid, record, {});
}

// The named folder_uid must be in the list with a non-empty key. Its key wraps the new folder's
// key directly, with no ancestry walk. subfolder_uid becomes the parent, and an unset one is sent
// as empty text.
Result<std::string> create_folder(RiverudUrezedo& c, const CreateOptions& options, const std::string& name,
                                  std::vector<VaultFolder> folders) {
  if (folders.empty()) {
    auto fetched = get_folders(c);
    if (!fetched) return std::unexpected(fetched.error());
    folders = std::move(*fetched);
  }
  const VaultFolder* found = nullptr;
  for (const auto& f : folders)
    if (f.folder_uid == options.folder_uid) {
      found = &f;
      break;
    }
  if (options.folder_uid.empty() || !found || found->folder_key.empty())
    return fail(K::RecordDataError, "unable to create folder-  folder key for " + options.folder_uid + " not found");
  CreateFolderPayload p;
  p.client_version = client_version();
  auto cid = required_client_id(c.config, "Client ID not found", K::StorageError);
  if (!cid) return std::unexpected(cid.error());
  p.client_id = *cid;
  p.shared_folder_uid = options.folder_uid;
  p.parent_uid = options.subfolder_uid.value_or("");
  p.folder_uid = generate_uid();
  SecretBytes folder_key(generate_random_bytes(32));
  // The new 32-byte key is sealed with AES-CBC under the named folder's key, and the name JSON
  // under the new key. Both are sent URL-safe, a form that listing_bytes accepts when reading them
  // back.
  auto sk = encrypt_aes_cbc(folder_key.bytes(), found->folder_key);
  if (!sk) return std::unexpected(sk.error());
  p.shared_folder_key = bytes_to_url_safe_str(*sk);
  JsonMap data;
  map_set(data, "name", JsonValue::string(name));
  std::string text = dict_to_json(data);
  auto enc = encrypt_aes_cbc(Bytes(text.begin(), text.end()), folder_key.bytes());
  if (!enc) return std::unexpected(enc.error());
  p.data = bytes_to_url_safe_str(*enc);
  std::string uid = p.folder_uid;
  auto sent = post_query(c, "create_folder", p);
  if (!sent) return std::unexpected(sent.error());
  return uid;
}

// The client id is checked before any work. The revision defaults to 0 when the record has none,
// and the data is sealed with AES-GCM under the record's own key.
Result<UpdatePayload> prepare_update_payload(const ConfigStorage& config, const VaultRecord& record,
                                             const std::optional<UpdateOptions>& options) {
  UpdatePayload p;
  p.record_uid = record.uid;
  p.revision = record.revision.value_or(0);
  auto cid = required_client_id(config, "client id not found in config", K::CustomError);
  if (!cid) return std::unexpected(cid.error());
  JsonMap dict = record.record_dict;
  // The destructor wipes every top-level value of the copied dictionary on each return path,
  // including failures.
  struct Wipe {
    JsonMap& m;
    ~Wipe() {
      for (auto& member : m) member.value.wipe();
    }
  } wipe_dict{dict};
  JsonValue* fields = map_get(dict, "fields");
  if (fields && fields->is_array()) {
    auto& list = fields->as_array();
    std::optional<std::size_t> first;
    JsonValue collected = JsonValue::array();
    // All fileRef values are gathered in order into one field at the first fileRef's position. For
    // example, [text, fileRef[a], login, fileRef[b,c]] becomes [text, fileRef[a,b,c], login]. If
    // no values were gathered, the fileRef fields are simply removed.
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!is_file_ref_field(list[i])) continue;
      if (!first) first = i;
      if (const JsonValue* v = list[i].find("value"); v && v->is_array())
        for (const auto& e : v->as_array()) collected.as_array().push_back(e);
    }
    remove_file_ref_fields(list);
    if (!collected.as_array().empty()) {
      JsonValue f = JsonValue::object();
      f.set("type", JsonValue::string("fileRef"));
      f.set("value", std::move(collected));
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(*first), std::move(f));
      log::debug(kOperationsLog, "Consolidated multiple fileRef fields into one");
    }
  }
  UpdateTransactionType type = options ? options->transaction_type : UpdateTransactionType::None;
  std::vector<std::string> links = options ? options->links_to_remove : std::vector<std::string>{};
  // Listed links are removed from each fileRef value, and then any fileRef field left empty is
  // dropped.
  if (!links.empty() && fields && fields->is_array()) {
    for (auto& f : fields->as_array()) {
      if (!is_file_ref_field(f)) continue;
      for (auto& m : f.as_object())
        if (m.name == "value" && m.value.is_array()) remove_listed_links(m.value.as_array(), links);
    }
    remove_empty_file_ref_fields(fields->as_array());
  }
  const SecretString json(dict_to_compact_json(dict));
  auto enc = encrypt_aes_gcm(reinterpret_cast<const std::uint8_t*>(json.view().data()), json.size(), record.record_key);
  if (!enc) return std::unexpected(enc.error());
  p.client_version = client_version();
  p.client_id = *cid;
  p.data = bytes_to_url_safe_str(*enc);
  // The type is sent unless it is None, or it is General with links to remove; any other type is
  // sent even alongside links.
  if (type != UpdateTransactionType::None && !(type == UpdateTransactionType::General && !links.empty()))
    p.transaction_type = type;
  if (!links.empty()) set_links_to_remove(p, links);
  return p;
}

Result<void> update_secret_with_transaction(RiverudUrezedo& c, VaultRecord record,
                                            std::optional<UpdateTransactionType> type) {
  log::info(kOperationsLog, "updating record: {}", record.title);
  std::optional<UpdateOptions> opts;
  if (type) opts = UpdateOptions{*type, {}};
  auto p = prepare_update_payload(c.config, record, opts);
  // The caller's record copy is wiped as soon as the payload exists, before the payload's own
  // result is checked, so a failed build wipes it too.
  wipe_record(record);
  if (!p) return std::unexpected(p.error());
  auto sent = post_query(c, "update_secret", *p);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

Result<void> update_secret(RiverudUrezedo& c, VaultRecord record) {
  return update_secret_with_transaction(c, std::move(record), std::nullopt);
}

Result<void> update_secret_with_options(RiverudUrezedo& c, VaultRecord record, UpdateOptions options) {
  log::info(kOperationsLog, "updating record with options: {}", record.title);
  auto p = prepare_update_payload(c.config, record, options);
  wipe_record(record);
  if (!p) return std::unexpected(p.error());
  auto sent = post_query(c, "update_secret", *p);
  if (!sent) return std::unexpected(sent.error());
  // The answer body is only logged; any answer that post_query accepts counts as success.
  if (!sent->empty())
    log::debug(kOperationsLog, "API Response: {}",
               bytes_to_string_lossy(std::string_view(reinterpret_cast<const char*>(sent->data()), sent->size())));
  else log::debug(kOperationsLog, "API Response is empty (success)");
  return {};
}

Result<std::string> delete_secret(RiverudUrezedo& c, const std::vector<std::string>& uids) {
  DeletePayload p;
  p.client_version = client_version();
  auto cid = config_storage_get(c.config, ConfigKey::ClientId);
  if (!cid) return std::unexpected(cid.error());
  // Unlike the other operations, an absent client id is sent as empty text rather than failing.
  p.client_id = cid->value_or("");
  p.record_uids = uids;
  auto body = post_query(c, "delete_secret", p);
  if (!body) return std::unexpected(body.error());
  auto text = bytes_to_string(*body);
  if (!text) return std::unexpected(text.error());
  auto m = parse_json_to_map(*text);
  if (!m) return fail(K::DeserializationError, "Failed to parse response");
  const JsonValue* records = map_get(*m, "records");
  if (!records) return fail(K::DeserializationError, "Missing 'records' in response");
  if (!records->is_array()) return fail(K::DeserializationError, "Failed to parse response: invalid type: expected a sequence");
  // Every element is checked to be an object before any is read, so one bad entry fails the whole
  // answer.
  for (const auto& r : records->as_array())
    if (!r.is_object()) return fail(K::DeserializationError, "Failed to parse response: invalid type: expected a map");
  std::string out;
  for (const auto& r : records->as_array()) {
    const JsonValue* uid = r.find("recordUid");
    const JsonValue* code = r.find("responseCode");
    // responseCode is compared in its written JSON form, so only the string "ok" matches. Returned
    // uids are written as JSON too; two successes give "\"u1\", \"u2\"". A failure with a uid is
    // logged, and an entry without a uid is skipped.
    if (code && write_json(*code) == "\"ok\"") {
      if (uid) {
        if (!out.empty()) out += ", ";
        out += write_json(*uid);
      }
    } else if (uid) {
      log::error(kOperationsLog, "Failed to delete secret: {}", write_json(*uid));
    }
  }
  return out;
}

Result<std::string> upload_file(RiverudUrezedo& c, VaultRecord owner, FileUpload file) {
  log::info(kOperationsLog, "uploading file: {} to record with UID: {}", file.name, owner.uid);
  log::debug(kOperationsLog, "preparing upload payload. owner_record.uid=[{}], fine name: {}, file_size: {}", owner.uid, file.name,
             file.data.size());
  // "fileSize" is a signed 32-bit number: refuse before any work rather than send a wrong size.
  if (file.data.size() > kMaxEncryptedFileSize - 28)
    return fail(K::FileError, "File too large to upload: " + std::to_string(file.data.size()) +
                                  " bytes; the encrypted content may be at most 2147483647 bytes");
  // A missing owner public key stops the upload before any key is generated.
  auto owner_text = config_storage_get(c.config, ConfigKey::OwnerPublicKey);
  if (!owner_text) return std::unexpected(owner_text.error());
  if (!*owner_text) return fail(K::CustomError, "Unable to upload file - owner key is missing." + std::string(kOldClient));
  auto owner_key = url_safe_str_to_bytes_lenient(**owner_text);
  if (!owner_key) return std::unexpected(owner_key.error());
  JsonMap meta;
  map_set(meta, "name", JsonValue::string(file.name));
  map_set(meta, "size", JsonValue::unsigned_integer(file.data.size()));
  map_set(meta, "type", JsonValue::string(file.mime_type));
  map_set(meta, "title", JsonValue::string(file.title));
  std::string meta_json = dict_to_json(meta);
  // One fresh file key seals the metadata and the content. It is also wrapped for the owner's
  // public key and, as the link key, under the owner record's key. The plain file bytes are zeroed
  // once the content is sealed.
  SecretBytes file_key(generate_random_bytes(32));
  std::string file_uid = bytes_to_url_safe_str(generate_random_bytes(16));
  auto enc_meta = encrypt_aes_gcm(Bytes(meta_json.begin(), meta_json.end()), file_key.bytes());
  if (!enc_meta) return std::unexpected(enc_meta.error());
  auto enc_key = public_encrypt(file_key.bytes(), *owner_key);
  if (!enc_key) return std::unexpected(enc_key.error());
  auto link_key = encrypt_aes_gcm(file_key.bytes(), owner.record_key);
  if (!link_key) return std::unexpected(link_key.error());
  auto content = encrypt_aes_gcm(file.data, file_key.bytes());
  if (!content) return std::unexpected(content.error());
  secure_zero(file.data.data(), file.data.size());

  // The new file uid is appended to the first fileRef field, or a new fileRef field holding only
  // it is inserted.
  if (record_has_field_of_type(owner, "fields", "fileRef")) {
    log::debug(kOperationsLog, "FileRef field exists - appending to first fileRef field");
    auto field = record_get_standard_field(owner, "fileRef");
    if (!field) return std::unexpected(field.error());
    JsonValue& f = **field;
    if (!f.is_object()) return fail(K::RecordDataError, "FileRef field is not an object");
    JsonValue* value = nullptr;
    for (auto& m : f.as_object())
      if (m.name == "value") value = &m.value;
    if (!value) return fail(K::RecordDataError, "FileRef field has no value key");
    if (!value->is_array()) return fail(K::RecordDataError, "FileRef value is not an array");
    log::debug(kOperationsLog, "FileRef field before append: {} UIDs", value->as_array().size());
    value->as_array().push_back(JsonValue::string(file_uid));
    log::debug(kOperationsLog, "FileRef field after append: {} UIDs", value->as_array().size());
  } else {
    JsonValue f = JsonValue::object();
    f.set("type", JsonValue::string("fileRef"));
    JsonValue v = JsonValue::array();
    v.as_array().push_back(JsonValue::string(file_uid));
    f.set("value", std::move(v));
    if (auto r = record_insert_field(owner, "fields", std::move(f)); !r) return std::unexpected(r.error());
  }
  // The updated owner record is sealed under its record key and sent with add_file; its plain JSON
  // is zeroed right after sealing.
  std::string owner_json = dict_to_json(owner.record_dict);
  auto enc_owner = encrypt_aes_gcm(reinterpret_cast<const std::uint8_t*>(owner_json.data()), owner_json.size(), owner.record_key);
  secure_zero(owner_json.data(), owner_json.size());
  if (!enc_owner) return std::unexpected(enc_owner.error());
  auto cid = required_client_id(c.config, "Unable to upload file - client id is missing." + std::string(kOldClient),
                                K::CustomError);
  if (!cid) return std::unexpected(cid.error());
  FileUploadPayload p;
  p.client_version = client_version();
  p.client_id = *cid;
  p.file_record_uid = file_uid;
  p.file_record_key = bytes_to_base64(*enc_key);
  p.file_record_data = bytes_to_url_safe_str(*enc_meta);
  p.owner_record_uid = owner.uid;
  p.owner_record_data = bytes_to_url_safe_str(*enc_owner);
  p.link_key = bytes_to_base64(*link_key);
  // The size sent is the encrypted length; the check at the top keeps it within a signed 32-bit
  // value.
  p.file_size = static_cast<std::int32_t>(content->size());
  log::debug(kOperationsLog, "posting prepare data");
  auto body = post_query(c, "add_file", p);
  if (!body) return std::unexpected(body.error());
  auto text = bytes_to_string(*body);
  if (!text) return std::unexpected(text.error());
  auto m = parse_json_to_map(*text);
  if (!m) return fail(K::DeserializationError, "Failed to parse response");
  const std::string* url = map_string(*m, "url");
  if (!url) return fail(K::CustomError, "upload url not found in response");
  const std::string* params_text = map_string(*m, "parameters");
  if (!params_text) return fail(K::CustomError, "parameters not found in response");
  // "parameters" is itself a JSON text inside the answer, so it is parsed a second time.
  auto params = parse_json_to_map(*params_text);
  if (!params) return fail(K::DeserializationError, "Failed to parse response");
  log::debug(kOperationsLog, "uploading file to url: {}", *url);
  auto up = upload_file_to_url(c, *url, *params, *content);
  if (!up) return std::unexpected(up.error());
  // upload_file_to_url reports any HTTP status as a reply, so a non-2xx status fails here as
  // "Failed to upload file".
  const JsonValue* ok = map_get(*up, "isOk");
  if (!ok || !ok->is_bool()) return fail(K::DeserializationError, "Failed to parse response from upload file functionality");
  if (!ok->as_bool()) return fail(K::CustomError, "Failed to upload file");
  return file_uid;
}

// Sends the service's text parameters and then the encrypted content as a multipart form to the
// given location. It returns a map with isOk, statusCode and the body read leniently.
Result<JsonMap> upload_file_to_url(const RiverudUrezedo& c, const std::string& url, const JsonMap& parameters,
                                   const Bytes& encrypted) {
  std::vector<http::FormPart> form;
  for (const auto& m : parameters) {
    // Form fields are texts; anything else in the service's answer is not sent.
    if (!m.value.is_string()) {
      log::warn(kOperationsLog, "upload parameter {} is not a text and is left out", m.name);
      continue;
    }
    form.push_back(http::FormPart{m.name, m.value.as_string(), false});
  }
  // The file part goes last and is the only part marked true.
  form.push_back(http::FormPart{"file", std::string(encrypted.begin(), encrypted.end()), true});
  if (!c.http) return fail(K::SecretManagerCreationError, "HTTP client not initialized");
  // The location comes from the answer: HTTPS only, no redirects.
  auto req = base_request(*c.http, "POST", url);
  req.form = std::move(form);
  auto reply = http::blocking_perform(req);
  // An oversized reply body is a CustomError, and any other transport failure is an HTTPError;
  // every reply with a status is returned.
  if (reply.outcome == http::BlockingReply::Outcome::TooLarge)
    return fail(K::CustomError, "Error extracting text from upload file response : " + reply.error);
  if (reply.outcome != http::BlockingReply::Outcome::Reply) return fail(K::HTTPError, reply.error);
  JsonMap out;
  // isOk covers 200 through 299, so 204 counts as success and 403 does not.
  map_set(out, "isOk", JsonValue::boolean(reply.status >= 200 && reply.status <= 299));
  map_set(out, "statusCode", JsonValue::integer(reply.status));
  map_set(out, "data", JsonValue::string(bytes_to_string_lossy(reply.body)));
  return out;
}

}  // namespace lumvex::vault_sdk
