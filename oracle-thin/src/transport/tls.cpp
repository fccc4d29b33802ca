#include "lumvex/oracle_thin/transport/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "lumvex/core/log.hpp"
#include "lumvex/oracle_thin/crypto.hpp"

namespace lumvex::oracle_thin {
namespace detail {
extern const char* const kBuiltinRoots[];
extern const std::size_t kBuiltinRootCount;
}  // namespace detail

namespace {

std::string ssl_error_text() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

ThinError internal(std::string m) { return ThinError::internal(std::move(m)); }

bool exists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Every PEM section of a file in order: label and DER bytes. Malformed sections end the walk
// with `malformed` set, so callers decide how strict to be.
struct PemSection {
  std::string label;
  SecretBytes der;  // a key's, too: cleansed when released
};

std::vector<PemSection> read_pem_sections(BIO* bio, bool* malformed) {
  std::vector<PemSection> out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      const unsigned long e = ERR_peek_last_error();
      if (malformed) *malformed = e && ERR_GET_REASON(e) != PEM_R_NO_START_LINE;
      ERR_clear_error();
      break;
    }
    out.push_back({name, SecretBytes(Bytes(data, data + len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_cleanse(data, std::size_t(len));
    OPENSSL_free(data);
  }
  return out;
}

// Read straight into one buffer of the file's size: key files leave no copies in stream
// buffers, and callers cleanse the one they get.
std::optional<std::string> read_file(const std::string& path, std::string* err) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = std::strerror(errno);
    return std::nullopt;
  }
  struct stat st{};
  std::string out;
  bool ok = ::fstat(fd, &st) == 0;
  if (ok) out.resize(std::size_t(st.st_size));
  std::size_t done = 0;
  while (ok && done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += std::size_t(n);
  }
  if (!ok) *err = std::strerror(errno);
  ::close(fd);
  if (!ok) return std::nullopt;
  out.resize(done);
  return out;
}

X509* parse_cert(ByteView der) {
  const unsigned char* p = der.data();
  return d2i_X509(nullptr, &p, long(der.size()));
}

bool is_plain_key_label(const std::string& l) {
  return l == "RSA PRIVATE KEY" || l == "PRIVATE KEY" || l == "EC PRIVATE KEY";
}

Pkey decode_plain_key(const PemSection& s) {
  const unsigned char* p = s.der.data();
  if (s.label == "RSA PRIVATE KEY") return Pkey(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(s.der.size())));
  if (s.label == "EC PRIVATE KEY") return Pkey(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, long(s.der.size())));
  return Pkey(d2i_AutoPrivateKey(nullptr, &p, long(s.der.size())));
}

// The first plain private-key section of a file; malformed sections are faults.
ThinResult<Pkey> first_plain_key(const std::string& text, const std::string& path, const char* parse_text) {
  Bio bio(BIO_new_mem_buf(text.data(), int(text.size())));
  bool malformed = false;
  auto sections = read_pem_sections(bio.get(), &malformed);
  for (const auto& s : sections) {
    if (!is_plain_key_label(s.label)) continue;
    Pkey k = decode_plain_key(s);
    if (!k) return std::unexpected(internal(fmt::format(fmt::runtime(parse_text), path, ssl_error_text())));
    return k;
  }
  if (malformed) return std::unexpected(internal(fmt::format(fmt::runtime(parse_text), path, "malformed PEM section")));
  return Pkey();
}

// Only PBES2 with an HMAC-SHA-2 PRF or scrypt, and AES-CBC: OpenSSL would also take PBES1
// and the SHA-1 PRF without a word.
ThinResult<void> check_pbes2(const X509_SIG* sig, const std::string& path) {
  const X509_ALGOR* alg = nullptr;
  X509_SIG_get0(sig, &alg, nullptr);
  auto refuse = [&](std::string why) {
    return std::unexpected(internal(fmt::format("Wallet key in {} uses an unsupported scheme: {}", path, why)));
  };
  const ASN1_OBJECT* oid = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&oid, &ptype, &pval, alg);
  if (OBJ_obj2nid(oid) != NID_pbes2) return refuse(OBJ_nid2sn(OBJ_obj2nid(oid)));
  if (ptype != V_ASN1_SEQUENCE) return refuse("malformed parameters");
  std::unique_ptr<PBE2PARAM, decltype(&PBE2PARAM_free)> p2(
      static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter)), PBE2PARAM_free);
  if (!p2) return refuse("malformed parameters");
  const int kdf = OBJ_obj2nid(p2->keyfunc->algorithm);
  if (kdf == NID_id_pbkdf2) {
    std::unique_ptr<PBKDF2PARAM, decltype(&PBKDF2PARAM_free)> kp(
        static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), p2->keyfunc->parameter)),
        PBKDF2PARAM_free);
    if (!kp) return refuse("malformed key derivation parameters");
    const int prf = kp->prf ? OBJ_obj2nid(kp->prf->algorithm) : NID_hmacWithSHA1;
    if (prf != NID_hmacWithSHA224 && prf != NID_hmacWithSHA256 && prf != NID_hmacWithSHA384 &&
        prf != NID_hmacWithSHA512)
      return refuse(OBJ_nid2sn(prf));
  } else if (kdf != NID_id_scrypt) {
    return refuse(OBJ_nid2sn(kdf));
  }
  const int enc = OBJ_obj2nid(p2->encryption->algorithm);
  if (enc != NID_aes_128_cbc && enc != NID_aes_192_cbc && enc != NID_aes_256_cbc) return refuse(OBJ_nid2sn(enc));
  return {};
}

// The wallet's private key, if it holds one; a key that is there but cannot be used is a fault.
ThinResult<Pkey> load_wallet_key(const std::string& dir, const std::optional<SecretString>& password) {
  const std::string path = dir + "/ewallet.pem";
  if (!exists(path)) return Pkey();
  std::string err;
  auto text = read_file(path, &err);
  if (!text) return std::unexpected(internal(fmt::format("Failed to open key file {}: {}", path, err)));
  static constexpr std::string_view kBegin = "-----BEGIN ENCRYPTED PRIVATE KEY-----";
  if (text->find(kBegin) == std::string::npos) {
    auto k = first_plain_key(*text, path, "Failed to parse key file {}: {}");
    OPENSSL_cleanse(text->data(), text->size());
    return k;
  }
  Bio bio(BIO_new_mem_buf(text->data(), int(text->size())));
  auto sections = read_pem_sections(bio.get(), nullptr);
  OPENSSL_cleanse(text->data(), text->size());
  const PemSection* enc = nullptr;
  for (const auto& s : sections)
    if (s.label == "ENCRYPTED PRIVATE KEY") {
      enc = &s;
      break;
    }
  if (!enc) return std::unexpected(internal(fmt::format("Failed to parse key file {}: malformed PEM section", path)));
  if (!password)
    return std::unexpected(internal(fmt::format("Wallet key in {} is encrypted and no wallet password is set", path)));
  const unsigned char* p = enc->der.data();
  std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> sig(d2i_X509_SIG(nullptr, &p, long(enc->der.size())),
                                                          X509_SIG_free);
  if (!sig) return std::unexpected(internal(fmt::format("Failed to parse key file {}: {}", path, ssl_error_text())));
  if (auto r = check_pbes2(sig.get(), path); !r) return std::unexpected(r.error());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      PKCS8_decrypt(sig.get(), password->c_str(), int(password->size())), PKCS8_PRIV_KEY_INFO_free);
  if (!info) {
    ERR_clear_error();
    return std::unexpected(internal(fmt::format("Failed to decrypt the wallet key in {}", path)));
  }
  Pkey k(EVP_PKCS82PKEY(info.get()));
  if (!k) return std::unexpected(internal(fmt::format("Failed to decode the wallet key in {}", path)));
  return k;
}

int pinned_index() {
  static const int idx = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<Bytes*>(ptr);
      });
  return idx;
}

int verify_pinned(X509_STORE_CTX* store, void* arg) {
  const auto* pinned = static_cast<const Bytes*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char* der = nullptr;
  const int n = leaf ? i2d_X509(leaf, &der) : -1;
  const bool same = n > 0 && std::size_t(n) == pinned->size() && std::memcmp(der, pinned->data(), pinned->size()) == 0;
  OPENSSL_free(der);
  if (!same) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    ERR_raise_data(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED,
                   "proxy TLS: server certificate does not match the pinned certificate");
  }
  return same ? 1 : 0;
}

int accept_any(X509_STORE_CTX*, void*) { return 1; }

ThinResult<void> use_chain(SSL_CTX* ctx, const std::vector<Bytes>& chain, EVP_PKEY* key, const char* text) {
  auto fail = [&] { return std::unexpected(internal(fmt::format(fmt::runtime(text), ssl_error_text()))); };
  std::unique_ptr<X509, X509Free> leaf(parse_cert(chain.front()));
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return fail();
  SSL_CTX_clear_chain_certs(ctx);
  for (std::size_t i = 1; i < chain.size(); ++i) {
    X509* c = parse_cert(chain[i]);
    if (!c || SSL_CTX_add0_chain_cert(ctx, c) != 1) {
      X509_free(c);
      return fail();
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, key) != 1 || SSL_CTX_check_private_key(ctx) != 1) return fail();
  return {};
}

}  // namespace

struct TlsConfig::Impl {
  SSL_CTX* ctx = nullptr;
  TlsVerifyMode mode = TlsVerifyMode::Standard;
  bool client_cert = false;
  ~Impl() { SSL_CTX_free(ctx); }
};

TlsConfig::TlsConfig() : impl(std::make_unique<Impl>()) {}
TlsConfig::~TlsConfig() = default;
TlsConfig::TlsConfig(TlsConfig&&) noexcept = default;
TlsConfig& TlsConfig::operator=(TlsConfig&&) noexcept = default;
TlsVerifyMode TlsConfig::verify_mode() const noexcept { return impl->mode; }
bool TlsConfig::has_client_certificate() const noexcept { return impl->client_cert; }
ssl_ctx_st* TlsConfig::native_handle_new_ref() const {
  SSL_CTX_up_ref(impl->ctx);
  return impl->ctx;
}

std::size_t builtin_root_count() { return detail::kBuiltinRootCount; }

ThinResult<std::vector<Bytes>> load_pem_certificates(const std::string& path) {
  std::string err;
  auto text = read_file(path, &err);
  if (!text) return std::unexpected(internal(fmt::format("Failed to open cert file {}: {}", path, err)));
  Bio bio(BIO_new_mem_buf(text->data(), int(text->size())));
  std::vector<Bytes> out;
  // Walk section by section so that one malformed section is skipped, not fatal.
  for (auto& s : read_pem_sections(bio.get(), nullptr))
    if (s.label == "CERTIFICATE") out.emplace_back(s.der.view().begin(), s.der.view().end());
  OPENSSL_cleanse(text->data(), text->size());
  if (out.empty()) return std::unexpected(internal(fmt::format("No certificates found in {}", path)));
  return out;
}

ThinResult<std::vector<Bytes>> find_wallet_file(const std::string& dir) {
  if (exists(dir + "/ewallet.pem")) return load_pem_certificates(dir + "/ewallet.pem");
  if (exists(dir + "/cwallet.sso"))
    return std::unexpected(
        ThinError::feature_not_supported("Auto-login wallet (cwallet.sso) parsing not yet implemented"));
  return std::unexpected(internal(fmt::format("No wallet file found in {}", dir)));
}

ThinResult<TlsConfig> build_tls_config(const ThinTlsSettings& s) {
  TlsConfig cfg;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return std::unexpected(internal(ssl_error_text()));
  cfg.impl->ctx = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

  if (s.proxy_mode) {
    if (!s.verify_server_cert) {
      if (!s.allow_accept_any)
        return std::unexpected(internal("Accepting any server certificate needs an explicit opt-in"));
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      SSL_CTX_set_cert_verify_callback(ctx, accept_any, nullptr);
      cfg.impl->mode = TlsVerifyMode::AcceptAny;
      return cfg;
    }
    if (s.ca_cert_path && !s.ca_file_as_roots) {
      auto certs = load_pem_certificates(*s.ca_cert_path);
      if (!certs) return std::unexpected(certs.error());
      auto* pinned = new Bytes(std::move(certs->front()));
      SSL_CTX_set_ex_data(ctx, pinned_index(), pinned);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      SSL_CTX_set_cert_verify_callback(ctx, verify_pinned, pinned);
      cfg.impl->mode = TlsVerifyMode::Pinned;
      return cfg;
    }
  }

  X509_STORE* store = X509_STORE_new();
  SSL_CTX_set_cert_store(ctx, store);
  auto add_all = [&](const std::vector<Bytes>& certs, const char* text) -> ThinResult<void> {
    for (const auto& der : certs) {
      std::unique_ptr<X509, X509Free> x(parse_cert(der));
      if (!x || X509_STORE_add_cert(store, x.get()) != 1)
        return std::unexpected(internal(fmt::format(fmt::runtime(text), ssl_error_text())));
    }
    return {};
  };
  if (s.ca_cert_path) {
    auto certs = load_pem_certificates(*s.ca_cert_path);
    if (!certs) return std::unexpected(certs.error());
    if (auto r = add_all(*certs, "Failed to add CA cert: {}"); !r) return std::unexpected(r.error());
  } else if (s.wallet_path) {
    auto certs = find_wallet_file(*s.wallet_path);
    if (!certs) return std::unexpected(certs.error());
    if (auto r = add_all(*certs, "Failed to add wallet cert: {}"); !r) return std::unexpected(r.error());
  } else {
    for (std::size_t i = 0; i < detail::kBuiltinRootCount; ++i) {
      Bio bio(BIO_new_mem_buf(detail::kBuiltinRoots[i], -1));
      std::unique_ptr<X509, X509Free> x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      if (x) X509_STORE_add_cert(store, x.get());
    }
    ERR_clear_error();
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  if (s.client_cert_path && s.client_key_path) {
    auto chain = load_pem_certificates(*s.client_cert_path);
    if (!chain) return std::unexpected(chain.error());
    std::string err;
    auto text = read_file(*s.client_key_path, &err);
    if (!text) return std::unexpected(internal(fmt::format("Failed to open key file {}: {}", *s.client_key_path, err)));
    auto key = first_plain_key(*text, *s.client_key_path, "Failed to parse key file {}: {}");
    OPENSSL_cleanse(text->data(), text->size());
    if (!key) return std::unexpected(key.error());
    if (!*key) return std::unexpected(internal(fmt::format("No private key found in {}", *s.client_key_path)));
    if (auto r = use_chain(ctx, *chain, key->get(), "Failed to configure client auth: {}"); !r)
      return std::unexpected(r.error());
    cfg.impl->client_cert = true;
  } else if (s.wallet_path) {
    // Unlike a trust-only wallet, a wallet key that is there but unusable fails the attempt.
    auto certs = find_wallet_file(*s.wallet_path);
    if (!certs) return std::unexpected(certs.error());
    auto key = load_wallet_key(*s.wallet_path, s.wallet_password);
    if (!key) return std::unexpected(key.error());
    if (*key && !certs->empty()) {
      if (auto r = use_chain(ctx, *certs, key->get(), "Failed to configure wallet client auth: {}"); !r)
        return std::unexpected(r.error());
      cfg.impl->client_cert = true;
    }
  }
  return cfg;
}

ThinResult<void> prepare_tls_session(const TlsConfig& cfg, ssl_st* ssl, std::string_view name) {
  const std::string host(name);
  in6_addr a6{};
  in_addr a4{};
  const bool is_ip = inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
  if (!is_ip) {
    const bool dns = !host.empty() && host.size() <= 253 &&
                     host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") ==
                         std::string::npos;
    if (!dns) return std::unexpected(internal(fmt::format("Invalid server name for TLS: {}", host)));
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  switch (cfg.verify_mode()) {
    case TlsVerifyMode::AcceptAny:
      lumvex::log::emit(lumvex::log::Level::Warn, "orelink::connection",
                        "TLS server certificate is not verified (accept-any)", {{"host", host}});
      return {};
    case TlsVerifyMode::Pinned: return {};
    case TlsVerifyMode::Standard: break;
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
      return std::unexpected(internal(fmt::format("Invalid server name for TLS: {}", host)));
  } else if (SSL_set1_host(ssl, host.c_str()) != 1) {
    return std::unexpected(internal(fmt::format("Invalid server name for TLS: {}", host)));
  }
  return {};
}

}  // namespace lumvex::oracle_thin
