/*
 * Runs an OpenSSL session over two memory BIOs, so the caller carries the ciphertext itself: it
 * feeds received records, calls handshake until it returns Done, and after each step drains
 * take_output and sends what it gets. After the handshake, write encrypts into that same output
 * buffer and read drains plaintext from the records fed so far. Client sessions share one cached
 * SSL_CTX per trust set-up, built from a given CA file or from system_trust_locations. A server
 * session owns a fresh context loaded with the PEM certificate and key it is given. Failures are
 * kept as text in error_, taken from the OpenSSL error queue, which is cleared before each
 * operation so that old entries do not end up in new messages.
 */
#include "tds/tls.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace lumvex::mssql::tds {

namespace {

// Drains every queued OpenSSL error and joins them with "; ". When the queue was empty it returns
// the fallback text instead. Draining also leaves the queue empty for the next operation.
std::string openssl_error(std::string_view fallback) {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

bool is_ip_literal(const std::string& h) {
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// One context per trust set-up: loading a bundle costs milliseconds per connect otherwise.
std::expected<SSL_CTX*, std::string> client_ctx(bool trust_all, const std::optional<std::string>& ca_file) {
  // Cached contexts are kept for the life of the process and shared by every client session built
  // on them. Impl::owned_ctx stays null for clients, so no session frees a shared context.
  static std::mutex m;
  static std::map<std::string, SSL_CTX*> cache;
  TrustLocations loc;
  if (!trust_all) loc = ca_file ? TrustLocations{*ca_file, std::nullopt} : system_trust_locations();
  // Trust-all set-ups share the key "*". Any other set-up is keyed by its file and directory
  // joined by a newline, for example "/etc/ssl/certs/ca-certificates.crt\n/etc/ssl/certs". The
  // locations are resolved before the lock is taken, and each call reads the environment again.
  std::string key = trust_all ? std::string("*") : loc.file.value_or("") + "\n" + loc.dir.value_or("");
  // The lock is held while a context is built, so two threads with the same key never build it
  // twice.
  std::lock_guard g(m);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return std::unexpected(openssl_error("cannot create TLS context"));
  if (trust_all) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (loc.file || loc.dir) {
      // A missing or unreadable location leaves the store empty: verification then fails.
      SSL_CTX_load_verify_locations(ctx, loc.file ? loc.file->c_str() : nullptr, loc.dir ? loc.dir->c_str() : nullptr);
    } else {
      SSL_CTX_set_default_verify_paths(ctx);  // no bundle anywhere: OpenSSL's own defaults
    }
    // Drops any errors the loading step left behind, so they cannot later show up as the text of
    // an unrelated handshake failure.
    ERR_clear_error();
  }
  cache.emplace(key, ctx);
  return ctx;
}

}  // namespace

// A non-empty SSL_CERT_FILE or SSL_CERT_DIR takes effect alone, and the conventional paths are
// then not probed at all. Otherwise the first bundle file and the first certificate directory that
// exist are used, and either may stay unset.
TrustLocations system_trust_locations() {
  TrustLocations t;
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) t.file = f;
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) t.dir = d;
  if (t.file || t.dir) return t;
  // Passing ec makes the filesystem checks non-throwing, so a path that cannot be checked counts
  // as absent.
  std::error_code ec;
  for (const char* f : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                        "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem", "/etc/ssl/cert.pem"}) {
    if (std::filesystem::is_regular_file(f, ec)) {
      t.file = f;
      break;
    }
  }
  for (const char* d : {"/etc/ssl/certs", "/etc/pki/tls/certs"}) {
    if (std::filesystem::is_directory(d, ec)) {
      t.dir = d;
      break;
    }
  }
  return t;
}

struct TlsPipe::Impl {
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // records fed to OpenSSL
  BIO* out = nullptr;  // records OpenSSL produced
  SSL_CTX* owned_ctx = nullptr;
  ~Impl() {
    if (ssl) SSL_free(ssl);  // frees both BIOs
    if (owned_ctx) SSL_CTX_free(owned_ctx);
  }
};

TlsPipe::~TlsPipe() = default;

// Host checking is set up only when trust_all is false. An IP literal is matched against the
// certificate's IP entries and sends no SNI; a name is sent as SNI and matched as a host name.
std::expected<std::unique_ptr<TlsPipe>, std::string> TlsPipe::client(const TlsClientOptions& o) {
  auto ctx = client_ctx(o.trust_all, o.ca_file);
  if (!ctx) return std::unexpected(ctx.error());
  std::unique_ptr<TlsPipe> t(new TlsPipe);
  t->p_ = std::make_unique<Impl>();
  auto& p = *t->p_;
  p.ssl = SSL_new(*ctx);
  p.in = BIO_new(BIO_s_mem());
  p.out = BIO_new(BIO_s_mem());
  if (!p.ssl || !p.in || !p.out) return std::unexpected(openssl_error("cannot create TLS session"));
  // Returning -1 makes an empty input BIO read as "retry later" rather than end of file, so
  // OpenSSL reports WANT_READ until more records are fed.
  BIO_set_mem_eof_return(p.in, -1);
  // From here the SSL object owns both BIOs, which is why ~Impl frees only ssl.
  SSL_set_bio(p.ssl, p.in, p.out);
  SSL_set_connect_state(p.ssl);
  if (!o.trust_all) {
    X509_VERIFY_PARAM* vp = SSL_get0_param(p.ssl);
    if (is_ip_literal(o.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(vp, o.host.c_str());
    } else {
      SSL_set_tlsext_host_name(p.ssl, o.host.c_str());
      X509_VERIFY_PARAM_set1_host(vp, o.host.c_str(), 0);
    }
  }
  return t;
}

std::expected<std::unique_ptr<TlsPipe>, std::string> TlsPipe::server(const std::string& cert_pem,
                                                                      const std::string& key_pem, bool allow_tls13) {
  std::unique_ptr<TlsPipe> t(new TlsPipe);
  t->p_ = std::make_unique<Impl>();
  auto& p = *t->p_;
  p.owned_ctx = SSL_CTX_new(TLS_server_method());
  if (!p.owned_ctx) return std::unexpected(openssl_error("cannot create TLS context"));
  // Records after the handshake travel raw; no tickets may trail it inside packets.
  SSL_CTX_set_num_tickets(p.owned_ctx, 0);
  // Without this cap the server may negotiate up to the newest version that OpenSSL supports.
  if (!allow_tls13) SSL_CTX_set_max_proto_version(p.owned_ctx, TLS1_2_VERSION);
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  // SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey keep references of their own, so the local
  // copies are freed right below whether or not loading succeeded.
  bool ok = cert && key && SSL_CTX_use_certificate(p.owned_ctx, cert) == 1 &&
            SSL_CTX_use_PrivateKey(p.owned_ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return std::unexpected(openssl_error("bad certificate or key"));
  p.ssl = SSL_new(p.owned_ctx);
  p.in = BIO_new(BIO_s_mem());
  p.out = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(p.in, -1);
  SSL_set_bio(p.ssl, p.in, p.out);
  SSL_set_accept_state(p.ssl);
  return t;
}

// WantIo means the caller must take_output, send it, feed whatever arrives and call again. On
// failure a certificate-verification result is reported in preference to the generic error queue.
TlsPipe::Step TlsPipe::handshake() {
  ERR_clear_error();
  int r = SSL_do_handshake(p_->ssl);
  if (r == 1) return Step::Done;
  int e = SSL_get_error(p_->ssl, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return Step::WantIo;
  long vr = SSL_get_verify_result(p_->ssl);
  if (vr != X509_V_OK) {
    error_ = std::string("certificate verify failed: ") + X509_verify_cert_error_string(vr);
    ERR_clear_error();
  } else {
    error_ = openssl_error("TLS handshake failed");
  }
  return Step::Failed;
}

// An empty span is skipped, so no zero-length write reaches the BIO.
void TlsPipe::feed(std::span<const std::uint8_t> c) {
  if (!c.empty()) BIO_write(p_->in, c.data(), static_cast<int>(c.size()));
}

// Reads everything pending in one go; an empty result means there is nothing to send yet.
Bytes TlsPipe::take_output() {
  Bytes out;
  std::size_t n = BIO_ctrl_pending(p_->out);
  if (n == 0) return out;
  out.resize(n);
  int r = BIO_read(p_->out, out.data(), static_cast<int>(n));
  out.resize(r > 0 ? static_cast<std::size_t>(r) : 0);
  return out;
}

// Splits the plaintext into slices of at most 16384 bytes, the largest record payload, and loops
// until all of it is taken. With a memory BIO the ciphertext only piles up in the output until
// take_output is called.
bool TlsPipe::write(std::span<const std::uint8_t> plain) {
  std::size_t at = 0;
  while (at < plain.size()) {
    ERR_clear_error();
    int r = SSL_write(p_->ssl, plain.data() + at, static_cast<int>(std::min<std::size_t>(plain.size() - at, 16384)));
    if (r <= 0) {
      error_ = openssl_error("TLS write failed");
      return false;
    }
    at += static_cast<std::size_t>(r);
  }
  return true;
}

// Keeps reading until OpenSSL needs more input, so one call can append the plaintext of several
// fed records.
bool TlsPipe::read(Bytes& plain) {
  std::uint8_t buf[16384];
  for (;;) {
    ERR_clear_error();
    int r = SSL_read(p_->ssl, buf, sizeof buf);
    if (r > 0) {
      plain.insert(plain.end(), buf, buf + r);
      continue;
    }
    int e = SSL_get_error(p_->ssl, r);
    // Running out of fed records is the normal end of a read, not an error.
    if (e == SSL_ERROR_WANT_READ) return true;
    error_ = e == SSL_ERROR_ZERO_RETURN ? std::string("peer closed connection with close_notify")
                                        : openssl_error("TLS read failed");
    return false;
  }
}

// Reflects the negotiated version only once the handshake has got far enough to choose one.
bool TlsPipe::is_tls13() const { return SSL_version(p_->ssl) == TLS1_3_VERSION; }

std::string TlsPipe::server_name() const {
  const char* n = SSL_get_servername(p_->ssl, TLSEXT_NAMETYPE_host_name);
  return n ? n : "";
}

}  // namespace lumvex::mssql::tds
