#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lumvex/core/cell_value.hpp"
#include "lumvex/vault_sdk/encoding.hpp"
#include "lumvex/vault_sdk/error.hpp"
#include "lumvex/vault_sdk/http.hpp"

namespace lumvex::vault_sdk {

// One attachment of a fetched record.
struct VaultFile {
  std::string uid;
  std::string name;
  std::string title;
  std::string type;
  std::int64_t size = 0;
  std::int64_t last_modified = 0;
  std::optional<std::string> url;
  std::optional<std::string> thumbnail_url;
  JsonMap file_object;
  Bytes record_key;
  JsonMap metadata;  // cached; empty until first decrypted
  Bytes content;     // cached; empty until first downloaded
  std::optional<std::string> proxy_url;
  std::shared_ptr<VaultHttpClient> http;
  bool verify_certificates = true;
};

Result<VaultFile> file_from_json(JsonMap file_object, const Bytes& record_key);
Result<Bytes> file_decrypt_key(const VaultFile& f);
Result<JsonMap> file_metadata(VaultFile& f);
std::string file_url(const VaultFile& f);
Result<std::shared_ptr<VaultHttpClient>> file_http_client(const VaultFile& f);
// Downloads (HTTPS only, no redirects, capped) and decrypts the content, once.
Result<Bytes> file_get_data(VaultFile& f);

// Numbers as doubles, truncated toward zero and saturated to 64 bits; none when not finite.
std::optional<std::int64_t> json_number_to_i64(const JsonValue& v);

}  // namespace lumvex::vault_sdk
