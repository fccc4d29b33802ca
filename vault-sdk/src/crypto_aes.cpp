// AES-256-GCM and AES-256-CBC boxes, PKCS#7, digests.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <memory>

#include "lumvex/core/secret_string.hpp"
#include "lumvex/vault_sdk/crypto.hpp"
#include "lumvex/vault_sdk/encoding.hpp"

namespace lumvex::vault_sdk {
namespace {

using K = VaultSdkError::Kind;
constexpr std::size_t kNonce = 12, kTag = 16, kBlock = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Fetched once: an implicit fetch on every init costs more than sealing a small record.
const EVP_CIPHER* gcm_cipher() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}
const EVP_CIPHER* cbc_cipher() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return c;
}
// One context per thread, re-keyed for each box.
EVP_CIPHER_CTX* thread_ctx() {
  thread_local Ctx ctx(EVP_CIPHER_CTX_new());
  return ctx.get();
}

// The GCM context of this thread, keyed for `key` and ready for a new nonce. A box under
// the key used just before (a request and its answer, a file's parts) skips the key setup.
struct GcmState {
  Ctx ctx{EVP_CIPHER_CTX_new()};
  std::uint8_t key[32] = {};
  bool keyed = false;
  bool encrypting = false;
  ~GcmState() { secure_zero(key, sizeof key); }
};

EVP_CIPHER_CTX* gcm_ctx(const Bytes& key, const std::uint8_t* nonce, bool encrypt) {
  thread_local GcmState st;
  if (!st.ctx) return nullptr;
  bool same = st.keyed && st.encrypting == encrypt && std::memcmp(st.key, key.data(), 32) == 0;
  int rc = encrypt ? EVP_EncryptInit_ex2(st.ctx.get(), same ? nullptr : gcm_cipher(), same ? nullptr : key.data(), nonce, nullptr)
                   : EVP_DecryptInit_ex2(st.ctx.get(), same ? nullptr : gcm_cipher(), same ? nullptr : key.data(), nonce, nullptr);
  if (rc != 1) {
    st.keyed = false;
    return nullptr;
  }
  if (!same) {
    std::memcpy(st.key, key.data(), 32);
    st.keyed = true;
    st.encrypting = encrypt;
  }
  return st.ctx.get();
}

}  // namespace

SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
  if (this != &o) {
    wipe();
    b_ = o.b_;
  }
  return *this;
}
SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    wipe();
    b_ = std::move(o.b_);
  }
  return *this;
}
void SecretBytes::wipe() noexcept {
  if (!b_.empty()) secure_zero(b_.data(), b_.size());
  b_.clear();
}

Result<Bytes> encrypt_aes_gcm(const Bytes& data, const Bytes& key) { return encrypt_aes_gcm(data.data(), data.size(), key); }

Result<Bytes> encrypt_aes_gcm(const std::uint8_t* data, std::size_t n, const Bytes& key) {
  if (key.size() != 32) return fail(K::CryptoError, "Invalid key size");
  Bytes out(kNonce + n + kTag);
  fill_random(out.data(), kNonce);
  EVP_CIPHER_CTX* ctx = gcm_ctx(key, out.data(), true);
  int len = 0;
  if (!ctx ||
      (n > 0 && EVP_EncryptUpdate(ctx, out.data() + kNonce, &len, data, static_cast<int>(n)) != 1) ||
      EVP_EncryptFinal_ex(ctx, out.data() + kNonce + n, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, out.data() + kNonce + n) != 1) {
    return fail(K::CryptoError, "Encryption failed");
  }
  return out;
}

Result<Bytes> decrypt_aes_gcm(const Bytes& box, const Bytes& key) { return decrypt_aes_gcm(box.data(), box.size(), key); }

Result<Bytes> decrypt_aes_gcm(const std::uint8_t* box, std::size_t n, const Bytes& key) {
  if (key.size() != 32) return fail(K::CryptoError, "Invalid key size");
  if (n < kNonce) return fail(K::CryptoError, "Data too short to contain nonce");
  if (n < kNonce + kTag) return fail(K::CryptoError, "GCM authentication failed");
  std::size_t clen = n - kNonce - kTag;
  Bytes out(clen);
  EVP_CIPHER_CTX* ctx = gcm_ctx(key, box, false);
  int len = 0;
  bool ok = ctx &&
            (clen == 0 || EVP_DecryptUpdate(ctx, out.data(), &len, box + kNonce, static_cast<int>(clen)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, const_cast<std::uint8_t*>(box + kNonce + clen)) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + clen, &len) == 1;
  if (!ok) {
    if (!out.empty()) secure_zero(out.data(), out.size());
    return fail(K::CryptoError, "GCM authentication failed");
  }
  return out;
}

Result<std::string> decrypt_aes_gcm_to_text(const Bytes& value, const Bytes& key) {
  Bytes box;
  auto as_text = bytes_to_string(value);
  if (as_text) {
    auto d = url_safe_base64_to_bytes(*as_text);
    if (!d) return fail(K::CryptoError, "Base64 decode error: " + d.error().text());
    box = std::move(*d);
  } else {
    box = value;
  }
  auto plain = decrypt_aes_gcm(box, key);
  if (!plain) return fail(K::CryptoError, "AES decryption error: " + plain.error().display());
  // The opened bytes are a record's data in the clear: zeroed once the text is made.
  const SecretBytes opened(std::move(*plain));
  auto text = bytes_to_string(opened.bytes());
  if (!text) return fail(K::CryptoError, "UTF-8 conversion error: " + text.error().text());
  return text;
}

Bytes pkcs7_pad(const Bytes& data, std::size_t block) {
  std::size_t n = block - data.size() % block;
  Bytes out = data;
  out.insert(out.end(), n, static_cast<std::uint8_t>(n));
  return out;
}

Result<Bytes> pkcs7_unpad(const Bytes& data) {
  if (data.empty()) return fail(K::CryptoError, "Data is empty");
  std::size_t n = data.back();
  if (n > data.size()) return fail(K::CryptoError, "Invalid padding bytes");
  for (std::size_t i = data.size() - n; i < data.size(); ++i)
    if (data[i] != n) return fail(K::CryptoError, "Invalid padding bytes");
  return Bytes(data.begin(), data.end() - static_cast<std::ptrdiff_t>(n));
}

Result<std::string> unpad_and_decode_text(const Bytes& data) {
  auto u = pkcs7_unpad(data);
  if (!u) return std::unexpected(u.error());
  return bytes_to_string(*u);
}

Result<Bytes> encrypt_aes_cbc(const Bytes& data, const Bytes& key, const std::optional<Bytes>& iv) {
  if (key.size() != 32) return fail(K::CryptoError, "Invalid key size");
  if (iv && iv->size() != kBlock) return fail(K::CryptoError, "Invalid IV size");
  Bytes padded = pkcs7_pad(data, kBlock);
  Bytes out(kBlock + padded.size());
  if (iv) std::copy(iv->begin(), iv->end(), out.begin());
  else fill_random(out.data(), kBlock);
  EVP_CIPHER_CTX* ctx = thread_ctx();
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex2(ctx, cbc_cipher(), key.data(), out.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
      EVP_EncryptUpdate(ctx, out.data() + kBlock, &len, padded.data(), static_cast<int>(padded.size())) != 1) {
    secure_zero(padded.data(), padded.size());
    return fail(K::CryptoError, "Encryption failed");
  }
  secure_zero(padded.data(), padded.size());
  return out;
}

Result<Bytes> decrypt_aes_cbc(const Bytes& box, const Bytes& key) {
  if (key.size() != 32) return fail(K::CryptoError, "Invalid key size");
  if (box.size() < kBlock) return fail(K::CryptoError, "Data too short to contain IV");
  if (box.size() % kBlock != 0) return fail(K::CryptoError, "Data is probably not encoded");
  std::size_t clen = box.size() - kBlock;
  Bytes out(clen);
  if (clen == 0) return out;
  EVP_CIPHER_CTX* ctx = thread_ctx();
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex2(ctx, cbc_cipher(), key.data(), box.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
      EVP_DecryptUpdate(ctx, out.data(), &len, box.data() + kBlock, static_cast<int>(clen)) != 1) {
    return fail(K::CryptoError, "Decryption failed");
  }
  return out;
}

std::array<std::uint8_t, 32> sha256(const std::uint8_t* data, std::size_t n) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data, n, out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

Result<Bytes> hmac_sha512(const Bytes& key, std::string_view message) {
  Bytes out(64);
  unsigned int len = 0;
  if (!HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
            message.size(), out.data(), &len)) {
    return fail(K::CryptoError, "HMAC failed");
  }
  return out;
}

}  // namespace lumvex::vault_sdk
