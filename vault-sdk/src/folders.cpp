#include "lumvex/vault_sdk/folders.hpp"

#include "lumvex/core/ascii.hpp"

#include <array>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/core/secret_string.hpp"
#include "lumvex/vault_sdk/crypto.hpp"

namespace lumvex::vault_sdk {
namespace {

using K = VaultSdkError::Kind;
constexpr std::string_view kFoldersLog = "lumvex_vault_sdk::records";

// "birthDate" stands twice, as the service lists it.
constexpr std::array<std::string_view, 45> kAllowedTypes = {
    "accountNumber", "address", "addressRef", "appFiller", "bankAccount", "birthDate", "cardRef", "checkbox",
    "databaseType", "date", "directoryType", "dropdown", "email", "birthDate", "expirationDate", "fileRef",
    "host", "isSSIDHidden", "keyPair", "licenseNumber", "login", "multiline", "name", "note",
    "oneTimeCode", "otp", "pamHostname", "pamRemoteBrowserSettings", "pamResources", "pamSettings", "passkey",
    "password", "paymentCard", "phone", "pinCode", "rbiUrl", "recordRef", "schedule", "script", "secret",
    "securityQuestion", "text", "trafficEncryptionSeed", "url", "wifiEncryption"};


std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

}  // namespace

Result<VaultFolder> folder_from_json(const JsonMap& object, const Bytes& folder_key) {
  VaultFolder f;
  f.folder_key = folder_key;
  if (const std::string* u = map_string(object, "folderUid")) f.folder_uid = *u;
  if (const std::string* p = map_string(object, "parent")) f.parent_uid = *p;
  const std::string* data = map_string(object, "data");
  if (!data) return f;
  auto bytes = url_safe_str_to_bytes(*data);
  if (!bytes) {
    if (bytes.error().display().find("Invalid padding") == std::string::npos) return std::unexpected(bytes.error());
    bytes = url_safe_str_to_bytes_trim(*data);
    if (!bytes) return std::unexpected(bytes.error());
  }
  auto plain = decrypt_aes_cbc(*bytes, folder_key);
  if (!plain) return f;
  auto unpadded = pkcs7_unpad(*plain);
  if (!unpadded) return std::unexpected(unpadded.error());
  std::string_view text(reinterpret_cast<const char*>(unpadded->data()), unpadded->size());
  auto v = parse_json(text);
  const JsonValue* name = v && v->is_object() ? v->find("name") : nullptr;
  if (!name || !name->is_string()) {
    log::error(kFoldersLog, "Error parsing folder name from decrypted data");
    return f;
  }
  f.name = name->as_string();
  return f;
}

std::optional<SharedFolder> shared_folder_from_json(JsonMap object, const Bytes& app_key) {
  SharedFolder f;
  f.folder_object = object;
  const std::string* uid = map_string(object, "folderUid");
  if (!uid) {
    log::error(kFoldersLog, "Not a folder");
    return std::nullopt;
  }
  f.folder_uid = trim_ascii(*uid);
  const std::string* key = map_string(object, "folderKey");
  if (!key) return f;
  auto enc = base64_to_bytes(*key);
  Result<Bytes> dec = enc ? decrypt_aes_gcm(*enc, app_key) : Result<Bytes>(std::unexpected(enc.error()));
  if (!dec) {
    log::error(kFoldersLog, "Error decrypting folder key: {} - Folder UID: {}", dec.error().debug(), f.folder_uid);
    return f;
  }
  f.folder_key = std::move(*dec);
  if (const JsonValue* recs = map_get(object, "records"); recs && recs->is_array()) {
    for (const auto& r : recs->as_array()) {
      if (!r.is_object()) {
        log::error(kFoldersLog, "Folder records JSON is in incorrect format");
        continue;
      }
      f.records.push_back(r.as_object());
    }
  }
  return f;
}

std::vector<VaultRecord> shared_folder_records(const SharedFolder& f) {
  std::vector<VaultRecord> out;
  for (const auto& obj : f.records) {
    auto r = record_from_json(obj, f.folder_key, f.folder_uid);
    if (!r) {
      log::error(kFoldersLog, "Error parsing folder record: {}", r.error().display());
      continue;
    }
    out.push_back(std::move(*r));
  }
  return out;
}

void wipe_record_create(RecordCreate& r) noexcept {
  if (r.fields)
    for (auto& f : *r.fields) wipe_field(f);
  if (r.custom)
    for (auto& f : *r.custom) wipe_field(f);
}

Result<void> record_create_validate(const RecordCreate& r) {
  if (trim_ascii(r.title).empty()) return fail(K::RecordDataError, "Record title should not be empty.");
  if (r.notes && trim_ascii(*r.notes).empty()) return fail(K::RecordDataError, "Record notes should not be empty.");
  if (!r.fields) return {};
  std::vector<std::string> refused, empty;
  for (const auto& f : *r.fields) {
    bool allowed = false;
    for (auto t : kAllowedTypes) allowed = allowed || t == f.type;
    if (!allowed) refused.push_back(f.type);
    if (!f.value.is_array()) return fail(K::RecordDataError, "Field value is not Array");
    if (f.value.as_array().empty()) empty.push_back(f.type);
  }
  if (!refused.empty()) {
    std::vector<std::string> all(kAllowedTypes.begin(), kAllowedTypes.end());
    return fail(K::RecordDataError,
                "Following field types are not allowed: [" + join(refused) + "]. Allowed field types are: [" + join(all) + "]");
  }
  if (!empty.empty())
    return fail(K::RecordDataError, "Fields with the following types should have non-empty list values: [" + join(empty) + "]");
  return {};
}

Result<JsonMap> record_create_to_dict(const RecordCreate& r) {
  if (auto v = record_create_validate(r); !v) return std::unexpected(v.error());
  // Every container is sized before it is filled: one that grew would free the values it
  // moved out of, a password among them.
  JsonMap m;
  m.reserve(5);
  map_set(m, "type", JsonValue::string(r.type));
  map_set(m, "title", JsonValue::string(r.title));
  if (r.notes) map_set(m, "notes", JsonValue::string(*r.notes));
  auto list = [](const std::vector<VaultField>& fs) {
    JsonValue::Array a;
    a.reserve(fs.size());
    for (const auto& f : fs) a.push_back(vault_field_to_json(f));
    return JsonValue::array(std::move(a));
  };
  if (r.fields) map_set(m, "fields", list(*r.fields));
  if (r.custom) map_set(m, "custom", list(*r.custom));
  return m;
}

Result<SecretBytes> record_create_to_json(const RecordCreate& r) {
  auto m = record_create_to_dict(r);
  if (!m) return std::unexpected(m.error());
  struct WipeMap {
    JsonMap& m;
    ~WipeMap() {
      for (auto& member : m) member.value.wipe();
    }
  } wipe_map{*m};
  const SecretString text(dict_to_compact_json(*m));
  return SecretBytes(Bytes(text.view().begin(), text.view().end()));
}

Result<AppData> app_data_from_json(std::string_view text) {
  auto v = parse_json(text);
  if (!v) return std::unexpected(vault_sdk_error_from_json(v.error()));
  if (!v->is_object()) return fail(K::DeserializationError, "invalid type: expected struct AppData");
  AppData a;
  bool seen_title = false, seen_type = false;
  for (const auto& m : v->as_object()) {
    bool is_title = m.name == "title", is_type = m.name == "app_type";
    if (!is_title && !is_type) continue;
    bool& seen = is_title ? seen_title : seen_type;
    if (seen) return fail(K::DeserializationError, "duplicate field `" + m.name + "`");
    seen = true;
    if (m.value.is_null()) continue;
    if (!m.value.is_string()) return fail(K::DeserializationError, "invalid type for `" + m.name + "`, expected a string");
    (is_title ? a.title : a.app_type) = m.value.as_string();
  }
  return a;
}

}  // namespace lumvex::vault_sdk
