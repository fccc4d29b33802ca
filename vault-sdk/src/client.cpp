#include "lumvex/vault_sdk/client.hpp"

#include "lumvex/core/ascii.hpp"

#include <cstdlib>

#include "lumvex/core/log.hpp"
#include "lumvex/vault_sdk/crypto.hpp"
#include "lumvex/vault_sdk/service.hpp"

namespace lumvex::vault_sdk {
namespace {

using K = VaultSdkError::Kind;
constexpr std::string_view kClientLog = "lumvex_vault_sdk::client";

std::unexpected<VaultSdkError> smc(std::string_view prefix, const VaultSdkError& e) {
  return fail(K::SecretManagerCreationError, std::string(prefix) + e.display());
}


std::vector<std::string> split_colon(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto p = s.find(':', start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool is_region_code(std::string_view s) {
  return s == "US" || s == "EU" || s == "AU" || s == "GOV" || s == "JP" || s == "CA";
}

}  // namespace

ClientOptions client_options_new(ConfigStorage config) {
  ClientOptions o;
  o.config = std::move(config);
  return o;
}

RiverudUrezedo clone_riverud_urezedo(const RiverudUrezedo& c) { return c; }

Result<std::string> derive_client_id(const Bytes& client_key) {
  auto svc = load_service_config();
  if (!svc) return std::unexpected(svc.error());
  if (svc->client_id_label.empty())
    return fail(K::ConfigurationError,
                "the vault service's client-id label is not configured (set LUMVEXDB_VAULT_SERVICE_FILE)");
  auto mac = hmac_sha512(client_key, svc->client_id_label);
  if (!mac) return std::unexpected(mac.error());
  return bytes_to_base64(*mac);
}

Result<RiverudUrezedo> RiverudUrezedo::create(ClientOptions options) {
  RiverudUrezedo c;
  c.config = std::move(options.config);
  c.proxy_url = options.proxy_url;
  bool has_store = c.config.kind() != ConfigStorage::Kind::None;
  if (!has_store) {
    if (const char* env = std::getenv("VQM_CONFIG")) {
      auto s = in_memory_storage_new(std::string(env));
      if (!s) return smc("Error creating InMemoryKeyValueStorage: ", s.error());
      c.config = std::move(*s);
      has_store = true;
    }
  } else if (!options.token.empty()) {
    std::string t(trim_ascii(options.token.view()));
    auto parts = split_colon(t);
    if (parts.size() == 1) {
      if (!options.hostname || options.hostname->empty())
        return fail(K::SecretManagerCreationError, "The hostname must be present in the token or provided as a parameter");
      c.token = options.token;
      c.hostname = *options.hostname;
    } else {
      std::string code = upper(parts[0]);
      auto host = is_region_code(code) ? region_hostname(code) : std::nullopt;
      c.hostname = host ? *host : parts[0];
      c.token = SecretString(parts[1]);
    }
    for (auto& p : parts) secure_zero(p.data(), p.size());
    secure_zero(t.data(), t.size());
  }
  c.verify_ssl_certs = !(options.insecure_skip_verify && *options.insecure_skip_verify);
  if (const char* env = std::getenv("VQM_SKIP_VERIFY")) {
    std::string_view v(env);
    if (v == "true") c.verify_ssl_certs = false;
    else if (v == "false") c.verify_ssl_certs = true;
    else
      return fail(K::SecretManagerCreationError,
                  "Error parsing VQM_SKIP_VERIFY to a boolean value: provided string was not `true` or `false`");
  }
  if (!has_store && c.config.kind() == ConfigStorage::Kind::None) c.config = new_file_storage();
  if (!c.token.empty()) {
    if (auto r = config_storage_set(c.config, ConfigKey::ClientKey, c.token.str()); !r)
      return smc("Error setting client key in config: ", r.error());
  }
  if (!c.hostname.empty()) {
    if (auto r = config_storage_set(c.config, ConfigKey::Hostname, c.hostname); !r)
      return smc("Error setting hostname in config: ", r.error());
  }
  log::info(kClientLog, "Initializing RiverudUrezedo and values are set");

  auto kid = config_storage_get(c.config, ConfigKey::ServerPublicKeyId);
  if (!kid) return smc("Failed to retrieve the server public key id from config: ", kid.error());
  bool reset = false;
  if (!*kid) {
    log::debug(kClientLog, "Setting public key id to the default: {}", kDefaultKeyId);
    reset = true;
  } else if (!server_public_key_for_id(**kid)) {
    log::debug(kClientLog, "Public key id {} does not exists, set to default : {}", **kid, kDefaultKeyId);
    reset = true;
  }
  if (reset) {
    if (auto r = config_storage_set(c.config, ConfigKey::ServerPublicKeyId, std::string(kDefaultKeyId)); !r)
      return smc("Error setting server public key id in config: ", r.error());
  }
  if (!c.verify_ssl_certs)
    log::debug(kClientLog,
               "WARNING: Running without SSL cert verification. Execute 'RiverudUrezedo(..., verify_ssl_certs=True)' or "
               "'VQM_SKIP_VERIFY=FALSE' to enable verification.");

  auto cid = config_storage_get(c.config, ConfigKey::ClientId);
  if (!cid) return smc("Error getting client id from config: ", cid.error());
  bool has_cid = *cid && !(*cid)->empty();
  enum class Path : std::uint8_t { Bound, Bind } path = Path::Bind;
  if (has_cid && !c.token.empty()) {
    auto key = url_safe_base64_to_bytes(c.token.view());
    if (!key) return smc("Error parsing client key to bytes: ", key.error());
    SecretBytes guard(std::move(*key));
    auto derived = derive_client_id(guard.bytes());
    if (!derived) return std::unexpected(derived.error());
    if (*derived != **cid)
      return fail(K::SecretManagerCreationError,
                  "The provided token does not match the client id and is initiated with a different token - client ID: " +
                      **cid);
    auto app = config_storage_get(c.config, ConfigKey::AppKey);
    if (!app) return smc("Error getting app key from config: ", app.error());
    if (*app) {
      log::warn(kClientLog, "the storage is already initiated with the same token");
      path = Path::Bound;
    } else {
      log::warn(kClientLog, "the storage is already initiated but not bound");
    }
  } else if (has_cid) {
    path = Path::Bound;
  }

  if (path == Path::Bound) {
    log::debug(kClientLog, "Already bound to the token");
    auto ck = config_storage_get(c.config, ConfigKey::ClientKey);
    if (!ck) return smc("Error getting client key from config: ", ck.error());
  } else {
    auto secret = load_secret_key(c);
    if (!secret) return smc("Error loading secret key: ", secret.error());
    SecretString secret_guard(std::move(*secret));
    if (secret_guard.empty())
      return fail(K::SecretManagerCreationError, "Failed to load existing secret key and cannot locate One time password");
    auto key = url_safe_base64_to_bytes(secret_guard.view());
    if (!key) return smc("Error parsing existing secret key to bytes: ", key.error());
    SecretBytes key_guard(std::move(*key));
    auto derived = derive_client_id(key_guard.bytes());
    if (!derived) {
      if (derived.error().kind() == K::ConfigurationError) return std::unexpected(derived.error());
      return smc("Error creating HMAC: ", derived.error());
    }
    if (auto r = config_storage_delete(c.config, ConfigKey::ClientId); !r) return smc("Error deleting client id: ", r.error());
    if (auto r = config_storage_delete(c.config, ConfigKey::PrivateKey); !r)
      return smc("Error deleting private key: ", r.error());
    auto again = config_storage_get(c.config, ConfigKey::ClientId);
    if (!again) return smc("Error getting client id from config: ", again.error());
    if (!*again) {
      if (auto r = config_storage_delete(c.config, ConfigKey::AppKey); !r) return smc("Error deleting app key: ", r.error());
    }
    if (auto r = config_storage_set(c.config, ConfigKey::ClientId, *derived); !r)
      return smc("Error setting client id in config: ", r.error());
    auto pk = config_storage_get(c.config, ConfigKey::PrivateKey);
    if (!pk) return smc("Error getting private key from config: ", pk.error());
    if (!*pk || (*pk)->empty()) {
      auto der = generate_private_key_der();
      if (!der) return std::unexpected(der.error());
      SecretBytes der_guard(std::move(*der));
      if (auto r = config_storage_set(c.config, ConfigKey::PrivateKey, bytes_to_base64(der_guard.bytes())); !r)
        return smc("Error setting private key: ", r.error());
    }
  }

  auto http = build_http_client(c.verify_ssl_certs, c.proxy_url, K::ConfigurationError);
  if (!http) return std::unexpected(http.error());
  c.http = std::move(*http);
  return c;
}

Result<std::string> load_secret_key(const RiverudUrezedo& c) {
  if (!c.token.empty()) {
    log::info(kClientLog, "Secret key found in RiverudUrezedo token");
    return c.token.str();
  }
  if (const char* env = std::getenv("VQM_TOKEN"); env && *env) {
    std::string t(trim_ascii(env));
    auto parts = split_colon(t);
    std::string key = parts.size() >= 2 ? parts[1] : std::string(env);
    log::info(kClientLog, "Secret key found in environment variable");
    if (!key.empty()) return key;
  }
  auto stored = config_storage_get(c.config, ConfigKey::ClientKey);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    log::info(kClientLog, "Secret key found in configuration file");
    return **stored;
  }
  return std::string();
}

Result<Bytes> decrypt_app_key(ConfigStorage& store, const JsonMap& answer) {
  const std::string* enc_text = map_string(answer, "encryptedAppKey");
  auto enc = url_safe_str_to_bytes(enc_text ? *enc_text : std::string());
  if (!enc) return std::unexpected(enc.error());
  auto ck = config_storage_get(store, ConfigKey::ClientKey);
  if (!ck) return std::unexpected(ck.error());
  if (!*ck) return fail(K::KeyNotFoundError, "clientKey is missing from the configuration");
  auto client_key = url_safe_str_to_bytes(**ck);
  if (!client_key) return std::unexpected(client_key.error());
  SecretBytes ck_guard(std::move(*client_key));
  auto app = decrypt_aes_gcm(*enc, ck_guard.bytes());
  if (!app) return std::unexpected(app.error());
  if (auto r = config_storage_set(store, ConfigKey::AppKey, bytes_to_base64(*app)); !r) return std::unexpected(r.error());
  if (auto r = config_storage_delete(store, ConfigKey::ClientKey); !r) return std::unexpected(r.error());
  if (const JsonValue* owner = map_get(answer, "appOwnerPublicKey")) {
    if (!owner->is_string()) return fail(K::DeserializationError, "appOwnerPublicKey is not a string");
    auto bytes = url_safe_str_to_bytes_lenient(owner->as_string());
    if (!bytes) return std::unexpected(bytes.error());
    if (auto r = config_storage_set(store, ConfigKey::OwnerPublicKey, bytes_to_base64(*bytes)); !r)
      return std::unexpected(r.error());
  }
  return app;
}

}  // namespace lumvex::vault_sdk
