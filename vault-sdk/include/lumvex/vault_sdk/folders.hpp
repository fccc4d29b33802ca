#pragma once
#include <optional>
#include <string>
#include <vector>

#include "lumvex/core/cell_value.hpp"
#include "lumvex/vault_sdk/crypto.hpp"
#include "lumvex/vault_sdk/encoding.hpp"
#include "lumvex/vault_sdk/error.hpp"
#include "lumvex/vault_sdk/records.hpp"

namespace lumvex::vault_sdk {

// One folder of a folder listing.
struct VaultFolder {
  Bytes folder_key;
  std::string folder_uid;
  std::string parent_uid;
  std::string name;
};

// One shared folder of a fetch answer.
struct SharedFolder {
  Bytes folder_key;
  std::string folder_uid;
  std::string parent_uid;
  std::string name;
  std::vector<JsonMap> records;
  JsonMap folder_object;
};

struct AppData {
  std::optional<std::string> title;
  std::optional<std::string> app_type;
};

// A new record.
struct RecordCreate {
  std::string type;
  std::string title;
  std::optional<std::string> notes;
  std::optional<std::vector<VaultField>> fields;
  std::optional<std::vector<VaultField>> custom;
};

// A listed folder: its name decrypted from "data" under the given key.
Result<VaultFolder> folder_from_json(const JsonMap& object, const Bytes& folder_key);
std::optional<SharedFolder> shared_folder_from_json(JsonMap object, const Bytes& app_key);
std::vector<VaultRecord> shared_folder_records(const SharedFolder& f);

// Zeroes the texts of a new record (its fields may hold a password) before release.
void wipe_record_create(RecordCreate& r) noexcept;

Result<void> record_create_validate(const RecordCreate& r);
// The record's JSON object; it holds copies of the field values (a password among them),
// which the caller wipes (JsonValue::wipe) before it lets the map go.
Result<JsonMap> record_create_to_dict(const RecordCreate& r);
// The record's JSON text, in a buffer zeroed when it goes; nothing made on the way keeps
// the field values.
Result<SecretBytes> record_create_to_json(const RecordCreate& r);

Result<AppData> app_data_from_json(std::string_view text);

}  // namespace lumvex::vault_sdk
