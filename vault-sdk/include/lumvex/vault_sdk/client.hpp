#pragma once
#include <memory>
#include <optional>
#include <string>

#include "lumvex/core/cell_value.hpp"
#include "lumvex/core/secret_string.hpp"
#include "lumvex/vault_sdk/config_store.hpp"
#include "lumvex/vault_sdk/encoding.hpp"
#include "lumvex/vault_sdk/error.hpp"
#include "lumvex/vault_sdk/http.hpp"

namespace lumvex::vault_sdk {

struct ClientOptions {
  ConfigStorage config = ConfigStorage::none();
  SecretString token;
  std::optional<std::string> hostname;
  std::optional<std::string> proxy_url;
  std::optional<bool> insecure_skip_verify;
};

ClientOptions client_options_new(ConfigStorage config);

// The client of the vault service. Blocking; one caller at a time. Copies share the HTTP
// client handle and copy the store (a file store keeps its path).
class RiverudUrezedo {
 public:
  // Construction: settles the store, reads and binds the one-time token.
  static Result<RiverudUrezedo> create(ClientOptions options);

  ConfigStorage config;
  SecretString token;
  std::string hostname;
  std::optional<std::string> proxy_url;
  std::shared_ptr<VaultHttpClient> http;
  bool verify_ssl_certs = true;
};

RiverudUrezedo clone_riverud_urezedo(const RiverudUrezedo& c);

// The token's secret key: the client's token, VQM_TOKEN, or the stored client key.
Result<std::string> load_secret_key(const RiverudUrezedo& c);
// Finishes the binding from the first answer that carries "encryptedAppKey".
Result<Bytes> decrypt_app_key(ConfigStorage& store, const JsonMap& answer);
// HMAC-SHA-512 of the service's label under the client key, standard base64.
Result<std::string> derive_client_id(const Bytes& client_key);

}  // namespace lumvex::vault_sdk
