#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>

#include "base64_fault.hpp"
#include "lumvex/auth/auth_mode.hpp"
#include "lumvex/core/encoding.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/core/secret_string.hpp"

namespace lumvex::auth {
namespace {

constexpr std::string_view kAuthModeTarget = "lumvexdb_auth::auth_mode";
constexpr std::string_view kReconnect = "Invalid connection, please try to reconnect";
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;

// A byte buffer that holds secret material and is zeroed when it goes.
struct WipedBytes {
  Bytes bytes;
  WipedBytes() = default;
  explicit WipedBytes(Bytes b) : bytes(std::move(b)) {}
  WipedBytes(WipedBytes&& o) noexcept : bytes(std::move(o.bytes)) {}
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  WipedBytes& operator=(WipedBytes&&) = delete;
  ~WipedBytes() { secure_zero(bytes.data(), bytes.capacity()); }
};

void log_decode_failure(std::string_view message, std::string error) {
  if (log::enabled(log::Level::Debug, kAuthModeTarget)) {
    log::emit(log::Level::Debug, kAuthModeTarget, message, {{"error", std::move(error)}});
  }
}

Result<CredentialPayload> read_payload(const Bytes& bytes) {
  auto payload =
      read_credential_payload_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!payload) return fail(AppError::auth(fmt::format("Invalid credentials JSON: {}", payload.error())));
  return std::move(*payload);
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};

// AES-256-GCM open: nonce | ciphertext | tag. OpenSSL checks the tag in constant time in
// EVP_DecryptFinal_ex; the plaintext is only handed out once that succeeded.
Result<WipedBytes> open_sealed(const Bytes& key, const Bytes& blob) {
  const std::string_view tampered = "Decryption failed \u2014 invalid key or tampered data";
  const std::size_t ct_len = blob.size() - kNonceLen - kTagLen;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(AppError::internal("cipher context unavailable"));
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), blob.data()) != 1) {
    return fail(AppError::auth(std::string(tampered)));
  }
  WipedBytes out(Bytes(ct_len + 16));
  int len = 0;
  int total = 0;
  if (ct_len > 0) {
    if (EVP_DecryptUpdate(ctx.get(), out.bytes.data(), &len, blob.data() + kNonceLen, static_cast<int>(ct_len)) != 1) {
      return fail(AppError::auth(std::string(tampered)));
    }
    total = len;
  }
  Bytes tag(blob.end() - static_cast<std::ptrdiff_t>(kTagLen), blob.end());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.bytes.data() + total, &len) != 1) {
    return fail(AppError::auth(std::string(tampered)));
  }
  total += len;
  out.bytes.resize(static_cast<std::size_t>(total));
  return out;
}

bool is_gzip(const Bytes& b) { return b.size() >= 2 && b[0] == 0x1F && b[1] == 0x8B; }

// One gzip member, header and CRC-32/length trailer checked by zlib.
std::expected<WipedBytes, std::string> gunzip(const Bytes& in) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::unexpected(std::string("inflate initialisation failed"));
  zs.next_in = const_cast<Bytef*>(in.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  zs.avail_in = static_cast<uInt>(in.size());
  WipedBytes out;
  std::array<Bytef, 16384> chunk{};
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = chunk.data();
    zs.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string why = zs.msg != nullptr ? zs.msg : (rc == Z_BUF_ERROR ? "unexpected end of gzip stream" : zError(rc));
      inflateEnd(&zs);
      secure_zero(chunk.data(), chunk.size());
      return std::unexpected(std::move(why));
    }
    const std::size_t produced = chunk.size() - zs.avail_out;
    if (out.bytes.size() + produced > out.bytes.capacity()) {
      // Grow by hand so that no copy of the plaintext is left behind unwiped.
      Bytes bigger;
      bigger.reserve(std::max<std::size_t>(out.bytes.capacity() * 2, out.bytes.size() + produced));
      bigger.assign(out.bytes.begin(), out.bytes.end());
      secure_zero(out.bytes.data(), out.bytes.capacity());
      out.bytes.swap(bigger);
    }
    out.bytes.insert(out.bytes.end(), chunk.data(), chunk.data() + produced);
  }
  const bool trailing = zs.avail_in != 0;
  inflateEnd(&zs);
  secure_zero(chunk.data(), chunk.size());
  if (trailing) return std::unexpected(std::string("trailing data after gzip member"));
  return out;
}

Result<CredentialPayload> decode_plain(std::string_view credentials) {
  auto decoded = base64_decode(credentials, Base64Alphabet::Standard, Base64Padding::Padded);
  if (!decoded) {
    log_decode_failure("url-login: standard base64 decode failed (Plain mode)",
                       detail::describe_base64_fault(credentials, Base64Alphabet::Standard, Base64Padding::Padded));
    return fail(AppError::auth(std::string(kReconnect)));
  }
  WipedBytes json(std::move(*decoded));
  return read_payload(json.bytes);
}

Result<CredentialPayload> decode_symmetric(const AuthMode::Symmetric& mode, std::string_view credentials) {
  auto key_bytes = decode_symmetric_key(mode.key.view());
  if (!key_bytes) return fail(std::move(key_bytes.error()));
  WipedBytes key(std::move(*key_bytes));

  auto blob = base64_decode(credentials, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
  if (!blob) {
    log_decode_failure("url-login: url-safe base64 decode failed (Symmetric mode)",
                       detail::describe_base64_fault(credentials, Base64Alphabet::UrlSafe, Base64Padding::Unpadded));
    return fail(AppError::auth(std::string(kReconnect)));
  }
  if (blob->size() < kNonceLen + kTagLen) return fail(AppError::auth("Encrypted data too short"));
  auto plain = open_sealed(key.bytes, *blob);
  if (!plain) return fail(std::move(plain.error()));
  if (is_gzip(plain->bytes)) {
    auto inflated = gunzip(plain->bytes);
    if (!inflated) return fail(AppError::auth(fmt::format("Failed to decompress credentials: {}", inflated.error())));
    return read_payload(inflated->bytes);
  }
  return read_payload(plain->bytes);
}

}  // namespace

Result<Bytes> decode_symmetric_key(std::string_view key_text) {
  auto key = base64_decode(key_text, Base64Alphabet::Standard, Base64Padding::Padded);
  if (!key) {
    return fail(AppError::auth(fmt::format(
        "Invalid key encoding: {}",
        detail::describe_base64_fault(key_text, Base64Alphabet::Standard, Base64Padding::Padded))));
  }
  if (key->size() != 32) {
    const auto n = key->size();
    secure_zero(key->data(), key->capacity());
    return fail(AppError::auth(fmt::format("AES key must be 32 bytes, got {}", n)));
  }
  return std::move(*key);
}

Result<CredentialPayload> decode_url_login_credentials(const AuthMode& mode, std::string_view credentials) {
  if (std::holds_alternative<AuthMode::Plain>(mode.v)) return decode_plain(credentials);
  if (const auto* sym = std::get_if<AuthMode::Symmetric>(&mode.v)) return decode_symmetric(*sym, credentials);
  return fail(AppError::auth("Handoff mode uses token exchange, not URL credentials"));
}

}  // namespace lumvex::auth
