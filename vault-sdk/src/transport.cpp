#include "lumvex/vault_sdk/transport.hpp"

#include <charconv>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/vault_sdk/encoding.hpp"
#include "lumvex/vault_sdk/service.hpp"

namespace lumvex::vault_sdk {
namespace {

using K = VaultSdkError::Kind;
constexpr std::string_view kTransportLog = "lumvex_vault_sdk::transport";

std::unexpected<VaultSdkError> wrap(K k, const VaultSdkError& e) { return fail(k, e.display()); }

// A key id from "key_id": a text as is, a non-negative integer as its decimal text.
std::optional<std::string> key_id_of(const JsonValue* v) {
  if (!v) return std::nullopt;
  if (v->is_string()) return v->as_string();
  if (!v->is_number()) return std::nullopt;
  const std::string& t = v->number();
  if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return std::to_string(n);
}

std::string text_member(const JsonValue& obj, std::string_view name, bool& present) {
  const JsonValue* v = obj.is_object() ? obj.find(name) : nullptr;
  present = v != nullptr;
  return v && v->is_string() ? v->as_string() : std::string();
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && is_blank(s[i])) ++i;
  return i;
}

// True when some `quoted` name is followed by blanks, a colon, blanks and a value `value`
// accepts where it starts. The stretch scanned after one name holds no other name, so the
// whole scan is linear in the text.
template <class F>
bool any_member(std::string_view text, std::string_view quoted, F value) {
  for (std::size_t at = text.find(quoted); at != std::string_view::npos; at = text.find(quoted, at + 1)) {
    std::size_t i = skip_blanks(text, at + quoted.size());
    if (i >= text.size() || text[i] != ':') continue;
    if (value(text, skip_blanks(text, i + 1))) return true;
  }
  return false;
}

}  // namespace

bool error_answer_names_a_key(std::string_view text) {
  auto digits_then_end = [](std::string_view s, std::size_t i) {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
    i = skip_blanks(s, i);
    return i < s.size() && (s[i] == ',' || s[i] == '}');
  };
  auto text_is = [](std::string_view want) {
    return [want](std::string_view s, std::size_t i) { return s.substr(i).starts_with(want); };
  };
  return any_member(text, "\"key_id\"", digits_then_end) &&
         (any_member(text, "\"error\"", text_is("\"key\"")) ||
          any_member(text, "\"message\"", text_is("\"invalid key id\"")));
}

namespace {

struct ErrorOutcome {
  bool switch_key = false;
  std::string key_id;
  std::optional<VaultSdkError> error;
};

ErrorOutcome handle_error_answer(RiverudUrezedo& client, const VaultHttpResponse& resp) {
  ErrorOutcome out;
  std::string log_text = "Error: status  (http error code: " + std::to_string(resp.status) + ", raw: " + resp.text + ")";
  if (error_answer_names_a_key(resp.text)) log::warn(kTransportLog, "{}", log_text);
  else log::error(kTransportLog, "{}", log_text);

  auto parsed = parse_json(resp.text);
  if (!parsed) {
    out.error = VaultSdkError(K::DeserializationError, "Invalid JSON response: " + resp.text);
    return out;
  }
  JsonValue obj = parsed->is_object() ? std::move(*parsed) : JsonValue::object();
  bool has_rc = false, has_err = false;
  std::string code = text_member(obj, "result_code", has_rc);
  if (!has_rc) code = text_member(obj, "error", has_err);

  if (code == "key") {
    auto id = key_id_of(obj.find("key_id"));
    if (!id) {
      out.error = VaultSdkError(K::HTTPError, "Server returned key error but no key_id was provided");
      return out;
    }
    log::info(kTransportLog, "Server has requested we use public key {}", *id);
    if (id->empty()) {
      out.error = VaultSdkError(K::HTTPError, "The public key is blank from the server");
      return out;
    }
    if (!server_public_key_for_id(*id)) {
      out.error = VaultSdkError(K::HTTPError, "The public key at " + *id + " does not exist in the SDK");
      return out;
    }
    out.switch_key = true;
    out.key_id = *id;
    return out;
  }
  if (code == "invalid_client_version") {
    auto cid = config_storage_get(client.config, ConfigKey::ClientId);
    std::string id = cid && *cid ? **cid : "unknown";
    log::error(kTransportLog, "Client version {} was not registered in the backend", id);
    bool present = false;
    std::string info = text_member(obj, "additional_info", present);
    out.error = VaultSdkError(K::HTTPError, info.empty() ? resp.text : info);
    return out;
  }
  const JsonValue* msg = obj.find("message");
  out.error = VaultSdkError(K::HTTPError, "Error: " + code + ", message=" + (msg && msg->is_string() ? msg->as_string() : "N/A"));
  return out;
}

}  // namespace

Result<TransmissionKey> generate_transmission_key(const std::string& key_id) {
  TransmissionKey tk;
  tk.public_key_id = key_id;
  tk.key = SecretBytes(generate_random_bytes(32));
  auto pub = server_public_key_for_id(key_id);
  if (!pub) return fail(K::SecretManagerCreationError, "Public key not found for key id: " + key_id);
  auto point = url_safe_base64_to_bytes(*pub);
  if (!point) return std::unexpected(point.error());
  auto box = public_encrypt(tk.key.bytes(), *point);
  if (!box) return std::unexpected(box.error());
  tk.encrypted_key = std::move(*box);
  return tk;
}

Result<VaultHttpResponse> send_encrypted_request(const RiverudUrezedo& client, const std::string& url,
                                                 const TransmissionKey& key, const EncryptedPayload& payload) {
  if (!client.http) return fail(K::SecretManagerCreationError, "HTTP client not initialized");
  auto req = base_request(*client.http, "POST", url);
  req.headers = {
      "Content-Type: application/octet-stream",
      "Content-Length: " + std::to_string(payload.payload.size()),
      "Authorization: Signature " + bytes_to_base64(payload.signature),
      "TransmissionKey: " + bytes_to_base64(key.encrypted_key),
      "PublicKeyId: " + key.public_key_id,
      "Accept-Encoding: gzip, deflate",
  };
  req.accept_encoding = "gzip, deflate";
  req.body = payload.payload.data();
  req.body_size = payload.payload.size();
  auto reply = http::blocking_perform(req);
  if (reply.outcome != http::BlockingReply::Outcome::Reply) return fail(K::HTTPError, reply.error);
  VaultHttpResponse resp;
  resp.status = static_cast<std::uint16_t>(reply.status);
  resp.text = bytes_to_string_lossy(reply.body);
  resp.data = std::move(reply.body);
  return resp;
}

Result<Bytes> post_query(RiverudUrezedo& client, const std::string& endpoint, const VaultPayload& payload) {
  std::string host = resolve_server_hostname(client.hostname, client.config);
  std::string url = "https://" + host + "/api/rest/sm/v1/" + endpoint;
  int switches = 0;
  for (;;) {
    auto kid = config_storage_get(client.config, ConfigKey::ServerPublicKeyId);
    if (!kid) return wrap(K::StorageError, kid.error());
    if (!*kid) return fail(K::StorageError, "Error finding public key id in storage");
    auto tk = generate_transmission_key(**kid);
    if (!tk) return wrap(K::SecretManagerCreationError, tk.error());
    if (auto k = check_payload_kind(payload); !k) return std::unexpected(k.error());
    auto json = payload_to_json(payload);
    if (!json) return wrap(K::SerializationError, json.error());
    log::debug(kTransportLog, "Payload JSON before encryption: {}", *json);
    EncryptedPayload ep;
    auto body = encrypt_aes_gcm(reinterpret_cast<const std::uint8_t*>(json->data()), json->size(), tk->key.bytes());
    secure_zero(json->data(), json->size());
    if (!body) return wrap(K::CryptoError, body.error());
    ep.payload = std::move(*body);
    Bytes signed_bytes = tk->encrypted_key;
    signed_bytes.insert(signed_bytes.end(), ep.payload.begin(), ep.payload.end());
    auto pk_text = config_storage_get(client.config, ConfigKey::PrivateKey);
    if (!pk_text || !*pk_text) return fail(K::StorageError, "Private key not found");
    SecretString pk_guard(std::move(**pk_text));
    auto key = private_key_from_der(pk_guard.view());
    if (!key) return wrap(K::CryptoError, key.error());
    auto sig = sign_request(signed_bytes, *key);
    if (!sig) return wrap(K::CryptoError, sig.error());
    // A self-check that does not verify ends the call: never send a bad signature.
    auto verified = verify_signature(signed_bytes, *sig, public_key_to_sec1(*key));
    if (!verified) return std::unexpected(verified.error());
    log::info(kTransportLog, "signature has been verified");
    ep.signature = std::move(*sig);

    auto resp = send_encrypted_request(client, url, *tk, ep);
    if (!resp) return wrap(K::SecretManagerCreationError, resp.error());
    if (resp->status == 200) {
      log::info(kTransportLog, "Successfully Made API call to {}", endpoint);
      if (resp->data.empty()) return Bytes{};
      return decrypt_aes_gcm(reinterpret_cast<const std::uint8_t*>(resp->data.data()), resp->data.size(), tk->key.bytes());
    }
    auto outcome = handle_error_answer(client, *resp);
    if (outcome.error) return std::unexpected(*outcome.error);
    // A service that names a key again and again must not keep the call looping.
    if (switches >= kMaxKeySwitches) return fail(K::SecretManagerCreationError, "Error in post_query");
    ++switches;
    if (auto r = config_storage_set(client.config, ConfigKey::ServerPublicKeyId, outcome.key_id); !r)
      return wrap(K::StorageError, r.error());
    log::info(kTransportLog, "Updated to use public key {}", outcome.key_id);
  }
}

}  // namespace lumvex::vault_sdk
