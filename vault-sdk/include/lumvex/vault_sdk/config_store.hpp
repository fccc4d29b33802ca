#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lumvex/core/secret_string.hpp"
#include "lumvex/vault_sdk/error.hpp"

namespace lumvex::vault_sdk {

enum class ConfigKey : std::uint8_t {
  Url,
  ClientId,
  ClientKey,
  AppKey,
  OwnerPublicKey,
  PrivateKey,
  ServerPublicKeyId,
  BindingToken,
  BindingKey,
  Hostname,
};

std::string_view config_key_json_name(ConfigKey k) noexcept;    // "clientId"
std::string_view config_key_debug_name(ConfigKey k) noexcept;   // "KeyClientId"
std::optional<ConfigKey> config_key_from_json_name(std::string_view name) noexcept;

// The stored values hold keys, so they live in wiping strings.
using ConfigMap = std::map<ConfigKey, SecretString>;

// The key/value store of the client configuration: a JSON file, a map in memory, or none.
class ConfigStorage {
 public:
  enum class Kind : std::uint8_t { File, InMemory, None };

  static ConfigStorage file(std::string path);
  static ConfigStorage in_memory(ConfigMap values = {});
  static ConfigStorage none();

  Kind kind() const noexcept { return kind_; }
  const std::string& path() const noexcept { return path_; }
  // The in-memory map (empty for the other kinds).
  const ConfigMap& memory() const noexcept { return mem_; }

 private:
  friend Result<std::optional<std::string>> config_storage_get(const ConfigStorage&, ConfigKey);
  friend Result<ConfigMap> config_storage_set(ConfigStorage&, ConfigKey, std::string);
  friend Result<ConfigMap> config_storage_delete(ConfigStorage&, ConfigKey);
  Kind kind_ = Kind::None;
  std::string path_;
  ConfigMap mem_;
};

Result<std::optional<std::string>> config_storage_get(const ConfigStorage& store, ConfigKey key);
Result<ConfigMap> config_storage_set(ConfigStorage& store, ConfigKey key, std::string value);
Result<ConfigMap> config_storage_delete(ConfigStorage& store, ConfigKey key);
// File: the same path; in memory: an independent copy of the map.
ConfigStorage clone_config_storage(const ConfigStorage& store);

// The path given, else VQM_CONFIG_FILE, else "client-config.json".
std::string file_store_path(const std::optional<std::string>& path = std::nullopt);
ConfigStorage new_file_storage(const std::optional<std::string>& path = std::nullopt);
// An in-memory store from a configuration text: base64 of the JSON, or the JSON itself.
Result<ConfigStorage> in_memory_storage_new(const std::optional<std::string>& text = std::nullopt);

// The configuration JSON: two-space indented, "{}" when empty.
std::string config_map_to_json(const ConfigMap& m);
Result<ConfigMap> config_map_from_json(std::string_view text);

}  // namespace lumvex::vault_sdk
