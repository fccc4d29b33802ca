// P-256: ECIES, ECDSA with the RFC 6979 nonce, PKCS#8. OpenSSL 3.0 has no deterministic
// ECDSA, so the nonce is derived here and handed to ECDSA_do_sign_ex, which (like the
// EC_KEY calls around it) is deprecated; the warnings are silenced for this file only.
#define OPENSSL_SUPPRESS_DEPRECATED
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "lumvex/core/secret_string.hpp"
#include "lumvex/vault_sdk/crypto.hpp"
#include "lumvex/vault_sdk/encoding.hpp"

namespace lumvex::vault_sdk {
namespace {

using K = VaultSdkError::Kind;

struct BnFree { void operator()(BIGNUM* b) const { BN_clear_free(b); } };
struct PointFree { void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); } };
struct KeyFree { void operator()(EC_KEY* k) const { EC_KEY_free(k); } };
struct SigFree { void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); } };
struct BnCtxFree { void operator()(BN_CTX* c) const { BN_CTX_free(c); } };
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct P8Free { void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); } };
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Key = std::unique_ptr<EC_KEY, KeyFree>;
using Sig = std::unique_ptr<ECDSA_SIG, SigFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using P8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free>;

const EC_GROUP* group() {
  static const EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return g;
}
const BIGNUM* order() { return EC_GROUP_get0_order(group()); }

// The group order n of P-256, the bound of every private scalar.
const BigUint& p256_order() {
  static const BigUint n = [] {
    static constexpr std::uint8_t kOrder[32] = {
        0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
    return *bytes_to_int(kOrder);
  }();
  return n;
}

std::string lib_error(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Bn bn_from(const std::uint8_t* p, std::size_t n) { return Bn(BN_bin2bn(p, static_cast<int>(n), nullptr)); }

bool valid_scalar(const BIGNUM* k) { return !BN_is_zero(k) && !BN_is_negative(k) && BN_cmp(k, order()) < 0; }

bool point_bytes(const EC_POINT* p, std::uint8_t out[65], BN_CTX* ctx) {
  return EC_POINT_point2oct(group(), p, POINT_CONVERSION_UNCOMPRESSED, out, 65, ctx) == 65;
}

// s * G as an uncompressed point.
bool public_from_scalar(const BIGNUM* s, std::uint8_t out[65], BN_CTX* ctx) {
  Point p(EC_POINT_new(group()));
  return p && EC_POINT_mul(group(), p.get(), s, nullptr, nullptr, ctx) == 1 && point_bytes(p.get(), out, ctx);
}

Point parse_point(const Bytes& sec1, BN_CTX* ctx) {
  Point p(EC_POINT_new(group()));
  if (!p || sec1.empty() || EC_POINT_oct2point(group(), p.get(), sec1.data(), sec1.size(), ctx) != 1 ||
      EC_POINT_is_at_infinity(group(), p.get()) || EC_POINT_is_on_curve(group(), p.get(), ctx) != 1) {
    return nullptr;
  }
  return p;
}

Key ec_key_from(const SigningKey& key) {
  Key k(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  Bn d = bn_from(key.scalar().data(), 32);
  if (!k || !d || EC_KEY_set_private_key(k.get(), d.get()) != 1 ||
      EC_KEY_oct2key(k.get(), key.public_point().data(), 65, nullptr) != 1) {
    return nullptr;
  }
  return k;
}

const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// The nonce derivation makes a dozen HMACs per signature: one context per thread, and a
// digest fetched once, keep that cheap.
void hmac256(const Bytes& key, const Bytes& msg, std::uint8_t out[32]) {
  thread_local std::unique_ptr<HMAC_CTX, void (*)(HMAC_CTX*)> ctx(HMAC_CTX_new(), HMAC_CTX_free);
  unsigned int len = 0;
  HMAC_Init_ex(ctx.get(), key.data(), static_cast<int>(key.size()), sha256_md(), nullptr);
  HMAC_Update(ctx.get(), msg.data(), msg.size());
  HMAC_Final(ctx.get(), out, &len);
}

// Montgomery form of the group order, for the constant-time inversion of k.
const BN_MONT_CTX* order_mont() {
  static BN_MONT_CTX* m = [] {
    BN_MONT_CTX* c = BN_MONT_CTX_new();
    BnCtx ctx(BN_CTX_new());
    BN_MONT_CTX_set(c, order(), ctx.get());
    return c;
  }();
  return m;
}

// A signing key object per thread; only its private scalar changes between signatures.
EC_KEY* thread_signing_key() {
  thread_local Key k(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  return k.get();
}

}  // namespace

SigningKey::SigningKey(const std::array<std::uint8_t, 32>& scalar, const std::array<std::uint8_t, 65>& pub)
    : scalar_(scalar), pub_(pub) {}
SigningKey::~SigningKey() { secure_zero(scalar_.data(), scalar_.size()); }

Bytes public_key_to_sec1(const SigningKey& key) { return bytes_to_vec(key.public_point()); }

std::array<std::uint8_t, 32> rfc6979_nonce(const std::array<std::uint8_t, 32>& scalar,
                                           const std::array<std::uint8_t, 32>& digest) {
  // bits2octets(h1): the digest reduced mod n (qlen equals hlen for P-256 and SHA-256).
  std::array<std::uint8_t, 32> h1{};
  {
    Bn h = bn_from(digest.data(), 32);
    if (BN_cmp(h.get(), order()) >= 0) BN_sub(h.get(), h.get(), order());
    BN_bn2binpad(h.get(), h1.data(), 32);
  }
  Bytes v(32, 0x01), k(32, 0x00), msg;
  auto step = [&](std::uint8_t sep) {
    msg.assign(v.begin(), v.end());
    msg.push_back(sep);
    msg.insert(msg.end(), scalar.begin(), scalar.end());
    msg.insert(msg.end(), h1.begin(), h1.end());
    hmac256(k, msg, k.data());
    hmac256(k, v, v.data());
  };
  step(0x00);
  step(0x01);
  std::array<std::uint8_t, 32> out{};
  for (;;) {
    hmac256(k, v, v.data());
    Bn cand = bn_from(v.data(), 32);
    if (valid_scalar(cand.get())) {
      std::memcpy(out.data(), v.data(), 32);
      break;
    }
    msg.assign(v.begin(), v.end());
    msg.push_back(0x00);
    hmac256(k, msg, k.data());
    hmac256(k, v, v.data());
  }
  secure_zero(k.data(), k.size());
  secure_zero(v.data(), v.size());
  if (!msg.empty()) secure_zero(msg.data(), msg.size());
  return out;
}

Result<Bytes> sign_digest_rfc6979(const std::array<std::uint8_t, 32>& digest, const SigningKey& key) {
  BnCtx ctx(BN_CTX_new());
  auto kb = rfc6979_nonce(key.scalar(), digest);
  Bn k = bn_from(kb.data(), 32);
  secure_zero(kb.data(), kb.size());
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  Point kg(EC_POINT_new(group()));
  Bn x(BN_new()), r(BN_new()), kinv(BN_new()), nm2(BN_dup(order()));
  EC_KEY* eck = thread_signing_key();
  Bn d = bn_from(key.scalar().data(), 32);
  if (!ctx || !k || !kg || !x || !r || !kinv || !nm2 || !eck || !d || EC_KEY_set_private_key(eck, d.get()) != 1 ||
      EC_POINT_mul(group(), kg.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(group(), kg.get(), x.get(), nullptr, ctx.get()) != 1 ||
      BN_nnmod(r.get(), x.get(), order(), ctx.get()) != 1 || BN_sub_word(nm2.get(), 2) != 1) {
    return fail(K::CryptoError, "Signing failed: " + lib_error("P-256 arithmetic"));
  }
  // k^-1 by Fermat (k^(n-2) mod n), constant time in k.
  bool ok = BN_mod_exp_mont_consttime(kinv.get(), k.get(), nm2.get(), order(), ctx.get(),
                                      const_cast<BN_MONT_CTX*>(order_mont())) == 1;
  if (!ok) return fail(K::CryptoError, "Signing failed: " + lib_error("inversion"));
  Sig sig(ECDSA_do_sign_ex(digest.data(), 32, kinv.get(), r.get(), eck));
  // Do not leave the scalar in the per-thread key (the old value is cleared when replaced).
  EC_KEY_set_private_key(eck, BN_value_one());
  if (!sig) return fail(K::CryptoError, "Signing failed: " + lib_error("ECDSA"));
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return fail(K::CryptoError, "Signing failed: " + lib_error("DER"));
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

Result<Bytes> sign_request(const Bytes& data, const SigningKey& key) {
  return sign_digest_rfc6979(sha256(data.data(), data.size()), key);
}

Result<bool> verify_signature(const Bytes& data, const Bytes& der_signature, const Bytes& public_sec1) {
  BnCtx ctx(BN_CTX_new());
  Key eck(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  Point p = parse_point(public_sec1, ctx.get());
  if (!eck || !p || EC_KEY_set_public_key(eck.get(), p.get()) != 1) {
    return fail(K::CryptoError, "Failed to load public key from sec1 bytes: " + lib_error("signature error"));
  }
  const unsigned char* q = der_signature.data();
  Sig sig(d2i_ECDSA_SIG(nullptr, &q, static_cast<long>(der_signature.size())));
  auto bad_sig = [] {
    return fail(K::CryptoError, "Failed to parse signature from der while verification: " + lib_error("signature error"));
  };
  if (!sig || q != der_signature.data() + der_signature.size()) return bad_sig();
  // Only the canonical encoding of two in-range integers is accepted.
  unsigned char* re = nullptr;
  int relen = i2d_ECDSA_SIG(sig.get(), &re);
  bool canonical = relen == static_cast<int>(der_signature.size()) && std::memcmp(re, der_signature.data(), relen) == 0;
  OPENSSL_free(re);
  const BIGNUM *r = nullptr, *s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  if (!canonical || !valid_scalar(r) || !valid_scalar(s)) return bad_sig();
  auto digest = sha256(data.data(), data.size());
  int rc = ECDSA_do_verify(digest.data(), 32, sig.get(), eck.get());
  if (rc != 1) return fail(K::CryptoError, "Failed to verify signature: " + lib_error("signature error"));
  return true;
}

Result<SigningKey> generate_signing_key() {
  BnCtx ctx(BN_CTX_new());
  std::array<std::uint8_t, 32> d{};
  std::array<std::uint8_t, 65> pub{};
  // Out-of-range draws (about 2^-32) are drawn again rather than failing the caller.
  for (;;) {
    fill_random(d.data(), d.size());
    auto n = bytes_to_int(d);
    const bool in_range = n && !n->is_zero() && *n < p256_order();
    if (n) n->wipe();
    if (!in_range) continue;
    Bn bn = bn_from(d.data(), 32);
    if (!bn) return fail(K::CryptoError, "Failed to create SigningKey from bytes: " + lib_error("allocation"));
    if (!public_from_scalar(bn.get(), pub.data(), ctx.get()))
      return fail(K::CryptoError, "Failed to create SigningKey from bytes: " + lib_error("P-256"));
    break;
  }
  SigningKey key(d, pub);
  secure_zero(d.data(), d.size());
  return key;
}

Bytes private_key_to_der(const SigningKey& key) {
  Key eck = ec_key_from(key);
  Pkey pk(EVP_PKEY_new());
  if (!eck || !pk || EVP_PKEY_assign_EC_KEY(pk.get(), eck.get()) != 1) return {};
  [[maybe_unused]] EC_KEY* owned_by_pkey = eck.release();
  P8 p8(EVP_PKEY2PKCS8(pk.get()));
  if (!p8) return {};
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  if (len <= 0) return {};
  Bytes out(der, der + len);
  OPENSSL_clear_free(der, static_cast<std::size_t>(len));
  return out;
}

Result<Bytes> generate_private_key_der() {
  auto key = generate_signing_key();
  if (!key) return std::unexpected(key.error());
  Bytes der = private_key_to_der(*key);
  if (der.empty()) return fail(K::CryptoError, "Failed to serialize to DER: " + lib_error("encoder"));
  return der;
}

namespace {
Result<SigningKey> key_from_der_bytes(const Bytes& der, std::string_view prefix) {
  const unsigned char* p = der.data();
  P8 p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!p8 || p != der.data() + der.size()) return fail(K::CryptoError, std::string(prefix) + lib_error("ASN.1 DER error"));
  // Read the PrivateKeyInfo by hand: the generic decoder costs more than the whole request.
  const unsigned char* inner = nullptr;
  int inner_len = 0;
  const X509_ALGOR* alg = nullptr;
  const ASN1_OBJECT* alg_oid = nullptr;
  int param_type = 0;
  const void* param = nullptr;
  if (PKCS8_pkey_get0(nullptr, &inner, &inner_len, &alg, p8.get()) != 1)
    return fail(K::CryptoError, std::string(prefix) + lib_error("ASN.1 DER error"));
  X509_ALGOR_get0(&alg_oid, &param_type, &param, alg);
  if (OBJ_obj2nid(alg_oid) != NID_X9_62_id_ecPublicKey || param_type != V_ASN1_OBJECT ||
      OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(param)) != NID_X9_62_prime256v1)
    return fail(K::CryptoError, std::string(prefix) + "unknown/unsupported algorithm OID");
  Key eck(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  EC_KEY* raw = eck.get();
  const unsigned char* q = inner;
  if (!raw || !d2i_ECPrivateKey(&raw, &q, inner_len) || q != inner + inner_len)
    return fail(K::CryptoError, std::string(prefix) + lib_error("ASN.1 DER error"));
  const BIGNUM* d = EC_KEY_get0_private_key(eck.get());
  std::array<std::uint8_t, 32> scalar{};
  std::array<std::uint8_t, 65> pub{};
  BnCtx ctx(BN_CTX_new());
  if (!d || !valid_scalar(d) || BN_bn2binpad(d, scalar.data(), 32) != 32 || !public_from_scalar(d, pub.data(), ctx.get()))
    return fail(K::CryptoError, std::string(prefix) + "invalid private scalar");
  SigningKey key(scalar, pub);
  secure_zero(scalar.data(), scalar.size());
  return key;
}
}  // namespace

Result<SigningKey> private_key_from_der(std::string_view base64_text) {
  auto der = base64_to_bytes(base64_text);
  if (!der) return std::unexpected(der.error());
  SecretBytes guard(std::move(*der));
  return key_from_der_bytes(guard.bytes(), "Failed to convert DER to SecretKey: ");
}

Result<Bytes> extract_public_key_bytes(std::string_view base64_text) {
  auto der = base64_to_bytes(base64_text);
  if (!der) return std::unexpected(der.error());
  SecretBytes guard(std::move(*der));
  auto key = key_from_der_bytes(guard.bytes(), "Failed to load private key: ");
  if (!key) return std::unexpected(key.error());
  return public_key_to_sec1(*key);
}

Result<Bytes> public_encrypt(const Bytes& message, const Bytes& recipient_sec1, const std::optional<Bytes>& extra) {
  BnCtx ctx(BN_CTX_new());
  Point recipient = parse_point(recipient_sec1, ctx.get());
  if (!recipient) {
    ERR_clear_error();
    return fail(K::CryptoError, "Invalid server public key!");
  }
  std::array<std::uint8_t, 32> e{};
  Bn eb;
  for (;;) {
    fill_random(e.data(), e.size());
    eb = bn_from(e.data(), 32);
    if (eb && valid_scalar(eb.get())) break;
  }
  secure_zero(e.data(), e.size());
  BN_set_flags(eb.get(), BN_FLG_CONSTTIME);
  Bytes out(65);
  Point shared(EC_POINT_new(group()));
  Bn x(BN_new());
  Bytes secret(32);
  if (!public_from_scalar(eb.get(), out.data(), ctx.get()) || !shared ||
      EC_POINT_mul(group(), shared.get(), nullptr, recipient.get(), eb.get(), ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(group(), shared.get(), x.get(), nullptr, ctx.get()) != 1 ||
      BN_bn2binpad(x.get(), secret.data(), 32) != 32) {
    return fail(K::CryptoError, "Invalid server public key!");
  }
  if (extra) secret.insert(secret.end(), extra->begin(), extra->end());
  auto digest = sha256(secret.data(), secret.size());
  SecretBytes aes_key(bytes_to_vec(digest));
  secure_zero(digest.data(), digest.size());
  secure_zero(secret.data(), secret.size());
  auto box = encrypt_aes_gcm(message, aes_key.bytes());
  if (!box) return fail(K::CryptoError, "AES encryption failed: " + box.error().display());
  out.insert(out.end(), box->begin(), box->end());
  return out;
}

}  // namespace lumvex::vault_sdk
