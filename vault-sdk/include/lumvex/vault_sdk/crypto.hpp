#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumvex/core/cell_value.hpp"
#include "lumvex/vault_sdk/error.hpp"

namespace lumvex::vault_sdk {

// A buffer of key material, zeroed when released.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(Bytes b) : b_(std::move(b)) {}
  SecretBytes(const SecretBytes& o) : b_(o.b_) {}
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) {}
  SecretBytes& operator=(const SecretBytes& o);
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes() { wipe(); }
  const Bytes& bytes() const noexcept { return b_; }
  Bytes& bytes() noexcept { return b_; }
  std::size_t size() const noexcept { return b_.size(); }
  bool empty() const noexcept { return b_.empty(); }
  void wipe() noexcept;

 private:
  Bytes b_;
};

// A P-256 private scalar with its public point.
class SigningKey {
 public:
  SigningKey(const std::array<std::uint8_t, 32>& scalar, const std::array<std::uint8_t, 65>& pub);
  SigningKey(const SigningKey&) = default;
  SigningKey& operator=(const SigningKey&) = default;
  ~SigningKey();
  const std::array<std::uint8_t, 32>& scalar() const noexcept { return scalar_; }
  // Uncompressed SEC1 point: 0x04, X, Y.
  const std::array<std::uint8_t, 65>& public_point() const noexcept { return pub_; }

 private:
  std::array<std::uint8_t, 32> scalar_;
  std::array<std::uint8_t, 65> pub_;
};

Result<Bytes> encrypt_aes_gcm(const Bytes& data, const Bytes& key);
Result<Bytes> encrypt_aes_gcm(const std::uint8_t* data, std::size_t n, const Bytes& key);
Result<Bytes> decrypt_aes_gcm(const Bytes& box, const Bytes& key);
Result<Bytes> decrypt_aes_gcm(const std::uint8_t* box, std::size_t n, const Bytes& key);
Result<std::string> decrypt_aes_gcm_to_text(const Bytes& value, const Bytes& key);

Result<Bytes> encrypt_aes_cbc(const Bytes& data, const Bytes& key, const std::optional<Bytes>& iv = std::nullopt);
Result<Bytes> decrypt_aes_cbc(const Bytes& box, const Bytes& key);
Bytes pkcs7_pad(const Bytes& data, std::size_t block);
Result<Bytes> pkcs7_unpad(const Bytes& data);
Result<std::string> unpad_and_decode_text(const Bytes& data);

// ECIES to a P-256 key: ephemeral point (65 bytes), then the GCM box under
// SHA-256(ECDH x || extra).
Result<Bytes> public_encrypt(const Bytes& message, const Bytes& recipient_sec1,
                             const std::optional<Bytes>& extra = std::nullopt);

// ECDSA P-256 over SHA-256 of the data with the RFC 6979 nonce; DER signature.
Result<Bytes> sign_request(const Bytes& data, const SigningKey& key);
// The same over a digest already computed.
Result<Bytes> sign_digest_rfc6979(const std::array<std::uint8_t, 32>& digest, const SigningKey& key);
// The RFC 6979 nonce k for P-256 and HMAC-SHA-256 (big-endian, 32 bytes).
std::array<std::uint8_t, 32> rfc6979_nonce(const std::array<std::uint8_t, 32>& scalar,
                                           const std::array<std::uint8_t, 32>& digest);
// True when valid; every fault, a mismatch included, is an error.
Result<bool> verify_signature(const Bytes& data, const Bytes& der_signature, const Bytes& public_sec1);

Result<SigningKey> generate_signing_key();
Result<Bytes> generate_private_key_der();
Bytes private_key_to_der(const SigningKey& key);
Result<SigningKey> private_key_from_der(std::string_view base64_text);
Result<Bytes> extract_public_key_bytes(std::string_view base64_text);
Bytes public_key_to_sec1(const SigningKey& key);

// HMAC-SHA-512 of the message under the key.
Result<Bytes> hmac_sha512(const Bytes& key, std::string_view message);
std::array<std::uint8_t, 32> sha256(const std::uint8_t* data, std::size_t n);

}  // namespace lumvex::vault_sdk
