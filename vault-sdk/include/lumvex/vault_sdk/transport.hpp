#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "lumvex/core/cell_value.hpp"
#include "lumvex/vault_sdk/client.hpp"
#include "lumvex/vault_sdk/crypto.hpp"
#include "lumvex/vault_sdk/error.hpp"
#include "lumvex/vault_sdk/payloads.hpp"

namespace lumvex::vault_sdk {

struct TransmissionKey {
  std::string public_key_id;
  SecretBytes key;     // 32 bytes
  Bytes encrypted_key;  // ECIES box, 125 bytes
};

struct EncryptedPayload {
  Bytes payload;
  Bytes signature;
};

struct VaultHttpResponse {
  std::uint16_t status = 0;
  std::string data;
  std::string text;  // invalid UTF-8 replaced by U+FFFD
};

// Key switches one call may follow before it gives up with "Error in post_query".
inline constexpr int kMaxKeySwitches = 3;

Result<TransmissionKey> generate_transmission_key(const std::string& key_id);
Result<VaultHttpResponse> send_encrypted_request(const RiverudUrezedo& client, const std::string& url,
                                                 const TransmissionKey& key, const EncryptedPayload& payload);
// Whether an error answer's text reads as the service asking for another key ("key_id"
// with a number, and "error" "key" or the invalid-key message); decides the log level
// only. A scan in linear time, whatever the service sends.
bool error_answer_names_a_key(std::string_view text);
// Encrypts, signs and sends one request; the decrypted answer body.
Result<Bytes> post_query(RiverudUrezedo& client, const std::string& endpoint, const VaultPayload& payload);

}  // namespace lumvex::vault_sdk
