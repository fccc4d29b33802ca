#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/cell_value.hpp"
#include "lumvex/vault_sdk/encoding.hpp"
#include "lumvex/vault_sdk/error.hpp"
#include "lumvex/vault_sdk/files.hpp"

namespace lumvex::vault_sdk {

// A typed field of a new record.
struct VaultField {
  std::string type;
  std::string label;
  JsonValue value = JsonValue::array();
  bool required = false;
  bool privacy_screen = false;
};
JsonValue vault_field_to_json(const VaultField& f);

// One decrypted record.
struct VaultRecord {
  std::string uid;
  Bytes record_key;
  std::string title;
  std::string type;
  std::string raw_json;
  JsonMap record_dict;
  std::optional<std::int64_t> revision;
  bool is_editable = false;
  std::string folder_uid;
  std::optional<Bytes> folder_key;
  std::optional<std::string> inner_folder_uid;
  std::vector<VaultFile> files;
  std::vector<JsonValue> links;
  std::optional<std::string> password;
};

// Zeroes what a record holds in the clear (key, data, texts) before it is released.
void wipe_record(VaultRecord& r) noexcept;
void wipe_field(VaultField& f) noexcept;

Result<VaultRecord> record_from_json(JsonMap object, const Bytes& key, const std::optional<std::string>& folder_uid);

// The first field of "fields" (or "custom") whose label equals the key or whose type
// equals it ignoring ASCII case.
Result<JsonValue*> record_get_standard_field(VaultRecord& r, std::string_view key);
Result<JsonValue*> record_get_custom_field(VaultRecord& r, std::string_view key);
bool record_has_field_of_type(const VaultRecord& r, std::string_view section, std::string_view type);
Result<void> record_insert_field(VaultRecord& r, std::string_view section, JsonValue field);
Result<void> record_set_custom_field_value(VaultRecord& r, std::string_view key, JsonValue value);
Result<void> record_update(VaultRecord& r);
void record_consolidate_file_refs(VaultRecord& r);

// File-reference edits of a field list, in place.
bool is_file_ref_field(const JsonValue& v);
void remove_file_ref_fields(JsonValue::Array& fields);
void remove_listed_links(JsonValue::Array& values, const std::vector<std::string>& links);
void remove_empty_file_ref_fields(JsonValue::Array& fields);

}  // namespace lumvex::vault_sdk
