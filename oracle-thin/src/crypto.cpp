/*
 * Wraps OpenSSL for the logon's key work: SHA-1, SHA-512 and MD5 digests, PBKDF2 with
 * HMAC-SHA-512, AES-192/256 in CBC mode, and upper-case hex encoding and decoding. The derive_*
 * functions chain these primitives into the password, speedy and combo keys, and hold each
 * intermediate that carries key material in SecretBytes, whose wipe() cleanses the buffer.
 * Encryption runs with padding on and decryption with padding off. Failures come back as
 * ThinResult errors: wrong key or ciphertext sizes as protocol errors, library failures as
 * internal errors, and short session key parts as authentication failures.
 */
#include "lumvex/oracle_thin/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>

namespace lumvex::oracle_thin {

// Wipes the old bytes before copying, so the previous secret does not outlive the assignment;
// self-assignment is skipped because wiping first would destroy the source.
SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
  if (this != &o) {
    wipe();
    b_ = o.b_;
  }
  return *this;
}

// Wipes both ends: the old contents here, then whatever the moved-from vector still holds.
SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    wipe();
    b_ = std::move(o.b_);
    o.wipe();
  }
  return *this;
}

void SecretBytes::wipe() noexcept {
  // The whole capacity is cleansed, not just the size, so bytes left from an earlier and longer
  // content are erased too.
  if (b_.capacity()) OPENSSL_cleanse(b_.data(), b_.capacity());
  b_.clear();
}

RandomSource system_random_source() {
  return [](std::span<std::uint8_t> out) {
    // RAND_bytes fails only when the generator cannot be seeded; nothing safe is left then.
    if (RAND_bytes(out.data(), int(out.size())) != 1) std::abort();
  };
}

namespace {

ThinError crypto_failure(std::string_view what) {
  return ThinError::internal(fmt::format("{} failed in the crypto library", what));
}

// OpenSSL takes every length as an int.
bool fits_int(std::size_t n) { return n <= std::size_t(std::numeric_limits<int>::max()); }

ThinResult<Bytes> digest(const EVP_MD* md, ByteView data, std::string_view name) {
  // The buffer is sized from the digest's declared length, then trimmed to the count the library
  // reports: 20 bytes for SHA-1, 64 for SHA-512, 16 for MD5.
  Bytes out(std::size_t(EVP_MD_get_size(md)));
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) return std::unexpected(crypto_failure(name));
  out.resize(n);
  return out;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

ThinResult<void> check_key(ByteView key, std::size_t want) {
  // The message derives the bit size from the byte count: want 24 with a 16-byte key gives
  // "AES-192 key must be 24 bytes, got 16".
  if (key.size() != want)
    return std::unexpected(
        ThinError::protocol(fmt::format("AES-{} key must be {} bytes, got {}", want * 8, want, key.size())));
  return {};
}

// A failed step leaves nothing half-made behind: the buffer is cleansed before it goes.
ThinResult<Bytes> cbc(const EVP_CIPHER* cipher, bool encrypt, ByteView key, ByteView in) {
  static const std::uint8_t kZeroIv[16] = {};
  // The extra 16 bytes cover encryption padding, which adds 1 to 16 bytes: a 20-byte input ends at
  // 32 bytes, a 32-byte input at 48.
  if (!fits_int(in.size() + 16)) return std::unexpected(ThinError::protocol("AES input too long"));
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  SecretBytes out{Bytes(in.size() + 16)};
  std::uint8_t* o = out.data();
  int n1 = 0, n2 = 0;
  // Padding is on only for encryption; decryption runs with it off, so nothing is checked or
  // stripped and the output is as long as the ciphertext.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), kZeroIv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), o, &n1, in.data(), int(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1)
    return std::unexpected(crypto_failure(encrypt ? "AES encryption" : "AES decryption"));
  // Only the n1 + n2 bytes actually produced are copied out.
  return Bytes(out.data(), out.data() + n1 + n2);
}

ThinResult<SecretBytes> decrypt(const EVP_CIPHER* c, std::size_t klen, ByteView key, ByteView ct) {
  if (auto r = check_key(key, klen); !r) return std::unexpected(r.error());
  // With padding off the library cannot finish a partial block, so the length is checked here
  // first to give a clear protocol error.
  if (ct.empty() || ct.size() % 16 != 0)
    return std::unexpected(
        ThinError::protocol(fmt::format("Ciphertext length must be a multiple of 16 bytes, got {}", ct.size())));
  auto out = cbc(c, false, key, ct);
  if (!out) return std::unexpected(out.error());
  return SecretBytes(std::move(*out));
}

ThinResult<Bytes> encrypt(const EVP_CIPHER* c, std::size_t klen, ByteView key, ByteView pt) {
  if (auto r = check_key(key, klen); !r) return std::unexpected(r.error());
  return cbc(c, true, key, pt);
}

Bytes joined(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

ThinResult<SecretBytes> pbkdf2_hmac_sha512(ByteView password, ByteView salt, std::uint32_t iterations,
                                           std::size_t out_len) {
  // Zero iterations are refused, as is any count or length above INT_MAX, since OpenSSL takes each
  // as an int.
  if (iterations == 0 || iterations > std::uint32_t(std::numeric_limits<int>::max()) || !fits_int(password.size()) ||
      !fits_int(salt.size()) || !fits_int(out_len))
    return std::unexpected(ThinError::internal(fmt::format("PBKDF2 cannot run {} iterations", iterations)));
  SecretBytes out{Bytes(out_len)};
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), int(password.size()), salt.data(),
                        int(salt.size()), int(iterations), EVP_sha512(), int(out_len), out.data()) != 1)
    return std::unexpected(crypto_failure("PBKDF2"));
  return out;
}

ThinResult<Bytes> sha1(ByteView d) { return digest(EVP_sha1(), d, "SHA-1"); }
ThinResult<Bytes> sha512(ByteView d) { return digest(EVP_sha512(), d, "SHA-512"); }
ThinResult<Bytes> md5(ByteView d) { return digest(EVP_md5(), d, "MD5"); }

ThinResult<SecretBytes> derive_speedy_pbkdf2(ByteView password, ByteView vfr, std::uint32_t count) {
  static constexpr char kSuffix[] = "AUTH_PBKDF2_SPEEDY_KEY";
  // The salt is vfr followed by the suffix's 22 characters; sizeof - 1 leaves out the terminating
  // NUL. The result is 64 bytes.
  const Bytes salt = joined(vfr, ByteView(reinterpret_cast<const std::uint8_t*>(kSuffix), sizeof(kSuffix) - 1));
  return pbkdf2_hmac_sha512(password, salt, count, 64);
}

ThinResult<SecretBytes> derive_password_key_11g(ByteView password, ByteView vfr) {
  SecretBytes in(joined(password, vfr));
  auto key = sha1(in.view());
  if (!key) return std::unexpected(key.error());
  // SHA-1 yields 20 bytes; four zero bytes are appended to reach the 24 bytes an AES-192 key
  // needs.
  key->resize(24, 0);
  return SecretBytes(std::move(*key));
}

ThinResult<SecretBytes> password_key_from_speedy(const SecretBytes& speedy, ByteView vfr) {
  SecretBytes in(joined(speedy.view(), vfr));
  auto h = sha512(in.view());
  if (!h) return std::unexpected(h.error());
  // The full 64-byte SHA-512 is held as SecretBytes; only its first 32 bytes become the AES-256
  // key.
  SecretBytes whole(std::move(*h));
  return SecretBytes(Bytes(whole.data(), whole.data() + 32));
}

ThinResult<SecretBytes> derive_password_key_12c(ByteView password, ByteView vfr, std::uint32_t count) {
  auto speedy = derive_speedy_pbkdf2(password, vfr, count);
  if (!speedy) return std::unexpected(speedy.error());
  return password_key_from_speedy(*speedy, vfr);
}

ThinResult<SecretBytes> derive_combo_key_11g(ByteView server, ByteView client) {
  // 40 bytes is the least that the XOR over offsets 16 to 39 below can read.
  if (server.size() < 40 || client.size() < 40)
    return std::unexpected(ThinError::authentication_failed("Session key parts too short"));
  std::uint8_t x[24];
  for (std::size_t i = 0; i < 24; ++i) x[i] = server[16 + i] ^ client[16 + i];
  // The 24 XOR bytes are hashed in two pieces, bytes 0 to 15 and 16 to 23. The key is all 16 bytes
  // of the first digest plus the first 8 of the second, 24 bytes in all.
  auto a = md5(ByteView(x, 16));
  auto b = md5(ByteView(x + 16, 8));
  // x is cleansed before the results are checked, so neither error path leaves it behind.
  OPENSSL_cleanse(x, sizeof x);
  if (!a || !b) return std::unexpected(!a ? a.error() : b.error());
  SecretBytes first(std::move(*a)), second(std::move(*b));
  Bytes key(first.view().begin(), first.view().end());
  key.insert(key.end(), second.view().begin(), second.view().begin() + 8);
  return SecretBytes(std::move(key));
}

ThinResult<SecretBytes> derive_combo_key_12c(ByteView server, ByteView client, ByteView salt, std::uint32_t count) {
  if (server.size() < 32 || client.size() < 32)
    return std::unexpected(ThinError::authentication_failed("Session key parts too short"));
  // The PBKDF2 password is 128 upper-case hex characters: the client's first 32 bytes, then the
  // server's. It yields a 32-byte AES-256 key.
  std::string t = hex_upper(client.first(32)) + hex_upper(server.first(32));
  auto key = pbkdf2_hmac_sha512(as_bytes(t), salt, count, 32);
  OPENSSL_cleanse(t.data(), t.size());
  return key;
}

ThinResult<SecretBytes> aes_cbc_decrypt_192(ByteView k, ByteView c) { return decrypt(EVP_aes_192_cbc(), 24, k, c); }
ThinResult<SecretBytes> aes_cbc_decrypt_256(ByteView k, ByteView c) { return decrypt(EVP_aes_256_cbc(), 32, k, c); }
ThinResult<Bytes> aes_cbc_encrypt_192(ByteView k, ByteView p) { return encrypt(EVP_aes_192_cbc(), 24, k, p); }
ThinResult<Bytes> aes_cbc_encrypt_256(ByteView k, ByteView p) { return encrypt(EVP_aes_256_cbc(), 32, k, p); }

// The high nibble comes first: {0x3A, 0x05} gives "3A05".
std::string hex_upper(ByteView b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s(b.size() * 2, '0');
  for (std::size_t i = 0; i < b.size(); ++i) {
    s[2 * i] = kDigits[b[i] >> 4];
    s[2 * i + 1] = kDigits[b[i] & 15];
  }
  return s;
}

std::expected<Bytes, std::string> hex_decode(std::string_view t) {
  // Either case is accepted. "abc" fails with odd length 3, and "0g" fails with invalid character
  // at index 1.
  if (t.size() % 2) return std::unexpected(fmt::format("odd length {}", t.size()));
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(t.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int h = val(t[2 * i]), l = val(t[2 * i + 1]);
    if (h < 0 || l < 0) return std::unexpected(fmt::format("invalid character at index {}", h < 0 ? 2 * i : 2 * i + 1));
    out[i] = std::uint8_t(h << 4 | l);
  }
  return out;
}

}  // namespace lumvex::oracle_thin
