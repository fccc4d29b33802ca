#include "lumvex/vault_sdk/files.hpp"

#include <fmt/format.h>

#include "lumvex/core/log.hpp"
#include "lumvex/vault_sdk/crypto.hpp"
#include "lumvex/vault_sdk/records.hpp"

namespace lumvex::vault_sdk {
namespace {
using K = VaultSdkError::Kind;
constexpr std::string_view kFilesLog = "lumvex_vault_sdk::records";
}  // namespace

Result<VaultFile> file_from_json(JsonMap file_object, const Bytes& record_key) {
  VaultFile f;
  if (const std::string* u = map_string(file_object, "url")) f.url = *u;
  if (const std::string* u = map_string(file_object, "thumbnailUrl")) f.thumbnail_url = *u;
  f.file_object = std::move(file_object);
  f.record_key = record_key;
  auto meta = file_metadata(f);
  if (!meta) return std::unexpected(meta.error());
  if (const std::string* u = map_string(f.file_object, "fileUid")) f.uid = *u;
  if (const std::string* s = map_string(*meta, "type")) f.type = *s;
  if (const std::string* s = map_string(*meta, "title")) f.title = *s;
  if (const std::string* s = map_string(*meta, "name")) f.name = *s;
  if (const JsonValue* v = map_get(*meta, "size")) f.size = json_number_to_i64(*v).value_or(0);
  if (const JsonValue* v = map_get(*meta, "lastModified")) f.last_modified = json_number_to_i64(*v).value_or(0);
  return f;
}

Result<Bytes> file_decrypt_key(const VaultFile& f) {
  const JsonValue* k = map_get(f.file_object, "fileKey");
  if (!k) return fail(K::KeyNotFoundError, "fileKey not found in metadata");
  if (!k->is_string()) return fail(K::DecodeError, "fileKey is not a string");
  auto enc = base64_to_bytes(k->as_string());
  if (!enc) return std::unexpected(enc.error());
  auto key = decrypt_aes_gcm(*enc, f.record_key);
  if (!key) {
    log::error(kFilesLog, "Error decrypting file key: {}, error: {}", k->as_string(), key.error().display());
    return fail(K::CryptoError, "Failed to decrypt file key: " + key.error().display());
  }
  return key;
}

Result<JsonMap> file_metadata(VaultFile& f) {
  if (!f.metadata.empty()) return f.metadata;
  const std::string* data = map_string(f.file_object, "data");
  if (!data) return fail(K::KeyNotFoundError, "Missing 'data' field in metadata");
  auto key = file_decrypt_key(f);
  if (!key) return std::unexpected(key.error());
  SecretBytes guard(std::move(*key));
  auto enc = base64_to_bytes(*data);
  if (!enc) return std::unexpected(enc.error());
  auto plain = decrypt_aes_gcm(*enc, guard.bytes());
  if (!plain) return fail(K::CryptoError, "Failed to decrypt metadata: " + plain.error().display());
  auto text = bytes_to_string(*plain);
  if (!text) return std::unexpected(text.error());
  f.metadata = parse_json_to_map(*text).value_or(JsonMap{});
  return f.metadata;
}

std::string file_url(const VaultFile& f) {
  if (f.url) return *f.url;
  if (const std::string* u = map_string(f.file_object, "url")) return *u;
  return {};
}

Result<std::shared_ptr<VaultHttpClient>> file_http_client(const VaultFile& f) {
  if (f.http) return f.http;
  auto c = build_http_client(f.verify_certificates, f.proxy_url, K::FileError);
  if (!c) return std::unexpected(c.error());
  return c;
}

Result<Bytes> file_get_data(VaultFile& f) {
  if (!f.content.empty()) return f.content;
  auto key = file_decrypt_key(f);
  if (!key) return std::unexpected(key.error());
  SecretBytes guard(std::move(*key));
  std::string url = file_url(f);
  auto client = file_http_client(f);
  if (!client) return std::unexpected(client.error());
  // The URL comes from the service's answer: HTTPS only and no redirects, so it cannot
  // lead to local files or internal plain-HTTP hosts.
  auto req = base_request(**client, "GET", url);
  auto reply = http::blocking_perform(req);
  if (reply.outcome == http::BlockingReply::Outcome::TooLarge)
    return fail(K::IOError, "Failed to read response body: " + reply.error);
  if (reply.outcome != http::BlockingReply::Outcome::Reply) {
    if (reply.status > 0) return fail(K::IOError, "Failed to read response body: " + reply.error);
    return fail(K::FileError, "Failed to fetch file: " + reply.error);
  }
  if (reply.status < 200 || reply.status > 299) {
    std::string_view phrase = http::blocking_reason_phrase(reply.status);
    return fail(K::HTTPError, fmt::format("HTTP request failed with status: {} {}", reply.status,
                                          phrase.empty() ? "<unknown status code>" : phrase));
  }
  auto plain = decrypt_aes_gcm(reinterpret_cast<const std::uint8_t*>(reply.body.data()), reply.body.size(), guard.bytes());
  if (!plain) return fail(K::CryptoError, "Failed to decrypt file: " + plain.error().display());
  f.content = std::move(*plain);
  return f.content;
}

}  // namespace lumvex::vault_sdk
