#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "lumvex/oracle_thin/bytes.hpp"
#include "lumvex/oracle_thin/error.hpp"

namespace lumvex::oracle_thin {

// Key material: cleansed when released or replaced.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(Bytes b) : b_(std::move(b)) {}
  SecretBytes(const SecretBytes& o) : b_(o.b_) {}
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.wipe(); }
  SecretBytes& operator=(const SecretBytes& o);
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes() { wipe(); }
  ByteView view() const noexcept { return b_; }
  std::size_t size() const noexcept { return b_.size(); }
  bool empty() const noexcept { return b_.empty(); }
  const std::uint8_t* data() const noexcept { return b_.data(); }
  std::uint8_t* data() noexcept { return b_.data(); }
  void wipe() noexcept;

 private:
  Bytes b_;
};

// Fills the span with random bytes; tests inject a fixed source.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;
RandomSource system_random_source();

// Every step reports a failure of the crypto library instead of handing out a key it did not make.
ThinResult<SecretBytes> pbkdf2_hmac_sha512(ByteView password, ByteView salt, std::uint32_t iterations,
                                           std::size_t out_len);
ThinResult<Bytes> sha1(ByteView data);
ThinResult<Bytes> sha512(ByteView data);
ThinResult<Bytes> md5(ByteView data);

ThinResult<SecretBytes> derive_speedy_pbkdf2(ByteView password, ByteView verifier_data, std::uint32_t count);
ThinResult<SecretBytes> derive_password_key_11g(ByteView password, ByteView verifier_data);
// The 12c password key: the first 32 bytes of SHA-512(speedy key || verifier data).
ThinResult<SecretBytes> password_key_from_speedy(const SecretBytes& speedy, ByteView verifier_data);
ThinResult<SecretBytes> derive_password_key_12c(ByteView password, ByteView verifier_data, std::uint32_t count);
ThinResult<SecretBytes> derive_combo_key_11g(ByteView server_part, ByteView client_part);
ThinResult<SecretBytes> derive_combo_key_12c(ByteView server_part, ByteView client_part, ByteView salt,
                                             std::uint32_t count);

// CBC with a zero IV. Decryption keeps any padding; encryption adds PKCS#7.
ThinResult<SecretBytes> aes_cbc_decrypt_192(ByteView key, ByteView ciphertext);
ThinResult<SecretBytes> aes_cbc_decrypt_256(ByteView key, ByteView ciphertext);
ThinResult<Bytes> aes_cbc_encrypt_192(ByteView key, ByteView plaintext);
ThinResult<Bytes> aes_cbc_encrypt_256(ByteView key, ByteView plaintext);

std::string hex_upper(ByteView b);
// Accepts both letter cases; the error text describes the fault.
std::expected<Bytes, std::string> hex_decode(std::string_view text);

inline ByteView as_bytes(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace lumvex::oracle_thin
