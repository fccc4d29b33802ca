#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/vault_sdk/config_store.hpp"
#include "lumvex/vault_sdk/error.hpp"

namespace lumvex::vault_sdk {

// The vault service's own values (region hosts, its public keys, the client-id label),
// read from the JSON file named by LUMVEXDB_VAULT_SERVICE_FILE. "connect_to" and
// "ca_file" exist for tests that reach a loopback fake.
struct ServiceConfig {
  std::vector<std::pair<std::string, std::string>> regions;      // code -> host
  std::vector<std::pair<std::string, std::string>> public_keys;  // id -> URL-safe base64 point
  std::string client_id_label;                                   // 32 ASCII bytes
  std::vector<std::string> connect_to;
  std::string ca_file;
};

// The current service configuration: empty tables when the variable is unset; an error
// when the file cannot be read or is malformed.
Result<ServiceConfig> load_service_config();
Result<ServiceConfig> parse_service_config(std::string_view json);

std::optional<std::string> region_hostname(std::string_view code);
std::optional<std::string> server_public_key_for_id(std::string_view id);
inline constexpr std::string_view kDefaultKeyId = "10";

// The host of the vault service for this client (never fails).
std::string resolve_server_hostname(std::string_view client_hostname, const ConfigStorage& store);

}  // namespace lumvex::vault_sdk
