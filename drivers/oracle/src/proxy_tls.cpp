#include "lumvex/oracle/proxy_tls.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "lumvex/core/log.hpp"
#include "lumvex/core/secret_string.hpp"

namespace lumvex::oracle {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kProxyTlsLog = "lumvexdb_driver_oracle::factory";
constexpr const char* kCaEnv = "LUMVEXDB_ORACLE_PROXY_TLS_CA";

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

AppError io_error(std::string_view step, int err) {
  return AppError::connection(fmt::format("proxy TLS cert: {}: {}", step, std::strerror(err)));
}

std::string openssl_error() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Ours and closed to everyone else; a link is never followed.
bool private_entry(const fs::path& p, bool want_dir) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return false;
  if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  return st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

std::expected<void, AppError> ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(io_error("create dir", errno));
  if (!private_entry(dir, true))
    return std::unexpected(AppError::connection(
        fmt::format("proxy TLS cert: create dir: {} is not a private directory of this user", dir.string())));
  return {};
}

std::expected<std::string, int> read_private(const fs::path& p) {
  Fd f{::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(errno);
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// A temporary file of ours, then rename: readers never see half a file, and a link planted
// at the final name is replaced, not followed.
std::expected<void, AppError> write_atomic(const fs::path& p, std::string_view data, std::string_view step) {
  fs::path tmp = p;
  tmp += fmt::format(".tmp.{}", ::getpid());
  ::unlink(tmp.c_str());
  {
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (f.fd < 0) return std::unexpected(io_error(step, errno));
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(f.fd, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(io_error(step, e));
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(f.fd) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return std::unexpected(io_error(step, e));
    }
  }
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(io_error(step, e));
  }
  return {};
}

struct Pair {
  std::string cert_pem;
  SecretString key_pem;  // cleansed when released
};

std::string_view bio_view(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string_view(data, static_cast<std::size_t>(n));
}

std::expected<Pair, std::string> generate_pair() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return std::unexpected(openssl_error());
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!x) return std::unexpected(openssl_error());
  X509_set_version(x.get(), X509_VERSION_3);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return std::unexpected(openssl_error());
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get()))) return std::unexpected(openssl_error());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("lumvexdb-oracle-proxy"),
                             -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  // UTCTime for 1975, GeneralizedTime for 4096, as certificates require.
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(x.get()), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), "40960101000000Z") != 1)
    return std::unexpected(openssl_error());
  X509_set_pubkey(x.get(), key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> san(
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost,DNS:lumvexdb-oracle-proxy"),
      X509_EXTENSION_free);
  if (!san || X509_add_ext(x.get(), san.get(), -1) != 1) return std::unexpected(openssl_error());
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return std::unexpected(openssl_error());
  // The key's text goes through a buffer that is cleansed when freed.
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new(BIO_s_mem()), BIO_free), kb(BIO_new(BIO_s_secmem()), BIO_free);
  if (!cb || !kb || PEM_write_bio_X509(cb.get(), x.get()) != 1 ||
      PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::unexpected(openssl_error());
  return Pair{std::string(bio_view(cb.get())), SecretString(bio_view(kb.get()))};
}

std::mutex first_call_mutex;

}  // namespace

fs::path proxy_tls_dir() {
  constexpr const char* kSub = "oracle-proxy-tls";
  if (auto d = env_text("LUMVEXDB_DATA_DIR")) return fs::path(*d) / kSub;
  if (auto d = env_text("XDG_RUNTIME_DIR")) return fs::path(*d) / "lumvexdb" / kSub;
  if (auto d = env_text("XDG_STATE_HOME")) return fs::path(*d) / "lumvexdb" / kSub;
  if (auto d = env_text("HOME")) return fs::path(*d) / ".local" / "state" / "lumvexdb" / kSub;
  return {};
}

std::expected<ProxyCert, AppError> ensure_proxy_tls_cert(const fs::path& dir) {
  if (dir.empty())
    return std::unexpected(AppError::connection("proxy TLS cert: create dir: no private data directory is known"));
  if (auto ok = ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
  ProxyCert out{dir / "proxy-cert.pem", dir / "proxy-key.pem", {}};

  // Threads of this process, then other processes: one pair, never a key of another cert.
  std::lock_guard guard(first_call_mutex);
  fs::path lock_path = dir / ".lock";
  Fd lock{::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (lock.fd < 0) return std::unexpected(io_error("lock", errno));
  while (::flock(lock.fd, LOCK_EX) != 0)
    if (errno != EINTR) return std::unexpected(io_error("lock", errno));

  if (private_entry(out.cert_path, false) && private_entry(out.key_path, false)) {
    auto text = read_private(out.cert_path);
    if (!text) return std::unexpected(io_error("read existing cert", text.error()));
    out.cert_pem = std::move(*text);
    return out;
  }
  auto pair = generate_pair();
  if (!pair) return std::unexpected(AppError::connection(fmt::format("proxy TLS cert: generate: {}", pair.error())));
  if (auto w = write_atomic(out.key_path, pair->key_pem.view(), "write key"); !w) return std::unexpected(w.error());
  if (auto w = write_atomic(out.cert_path, pair->cert_pem, "write cert"); !w) return std::unexpected(w.error());
  out.cert_pem = std::move(pair->cert_pem);
  return out;
}

std::expected<oracle_thin::ThinTlsSettings, AppError> configure_proxy_tls(bool use_proxy_auth,
                                                                           const OracleAdvancedOptions* options,
                                                                           bool server_mode) {
  oracle_thin::ThinTlsSettings s;
  if (!use_proxy_auth) return s;
  s.proxy_mode = true;
  s.verify_server_cert = true;
  std::optional<ProxyTlsVerify> verify = options ? options->proxy_tls_verify : std::nullopt;
  if (!verify) {
    if (auto ca = env_text(kCaEnv)) {
      s.ca_cert_path = *ca;
      s.ca_file_as_roots = true;
    }
    return s;
  }
  switch (*verify) {
    case ProxyTlsVerify::None: return s;
    case ProxyTlsVerify::CaFile: {
      const bool has_path = options->proxy_tls_ca_path && !options->proxy_tls_ca_path->empty();
      if (server_mode) {
        // A request naming a file would make the server read any local file.
        if (has_path)
          return std::unexpected(AppError::connection(
              "proxy_tls_ca_path is not accepted by the server; set LUMVEXDB_ORACLE_PROXY_TLS_CA instead"));
        if (auto ca = env_text(kCaEnv)) {
          s.ca_cert_path = *ca;
          s.ca_file_as_roots = true;
          return s;
        }
      } else if (has_path) {
        s.ca_cert_path = *options->proxy_tls_ca_path;
        s.ca_file_as_roots = true;
        return s;
      }
      return std::unexpected(
          AppError::connection("Oracle proxy TLS verify mode is 'ca-file' but no certificate path was provided"));
    }
    case ProxyTlsVerify::SelfSigned: {
      auto cert = ensure_proxy_tls_cert(proxy_tls_dir());
      if (!cert) return std::unexpected(cert.error());
      log::emit(log::Level::Info, kProxyTlsLog,
                "Oracle proxy self-signed TLS cert ready \u2014 point LUMVEXDB_PROXY_TLS_CERT / LUMVEXDB_PROXY_TLS_KEY "
                "at these",
                {{"cert", cert->cert_path.string()}, {"key", cert->key_path.string()}});
      s.ca_cert_path = cert->cert_path.string();
      s.ca_file_as_roots = false;  // pinned
      return s;
    }
  }
  return s;
}

}  // namespace lumvex::oracle
