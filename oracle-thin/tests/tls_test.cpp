#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "freed_memory/freed_memory.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/oracle_thin/transport/tls.hpp"

using namespace lumvex::oracle_thin;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The test PKI, made on first use by the openssl command line and removed at exit.
struct Pki {
  fs::path dir;
  bool ok = false;
  Pki() {
    // The server side writes alerts to clients that already gave up.
    std::signal(SIGPIPE, SIG_IGN);
    dir = fs::temp_directory_path() / ("lumvex-oracle-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string cmd =
        "sh '" + std::string(LUMVEX_SOURCE_DIR) + "/oracle-thin/tests/tls/make_pki.sh' '" + dir.string() + "'";
    if (std::system(cmd.c_str()) != 0) return;
    // The leaf with one byte changed, for the pinned refusal.
    auto certs = load_pem_certificates((dir / "leaf.pem").string());
    if (!certs) return;
    Bytes der = certs->front();
    der[der.size() - 5] ^= 0x01;
    std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
    b64.resize(std::size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(), int(der.size()))));
    std::ofstream out(dir / "leaf_changed.pem");
    out << "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64) out << b64.substr(i, 64) << "\n";
    out << "-----END CERTIFICATE-----\n";
    ok = true;
  }
  ~Pki() { fs::remove_all(dir); }
};

const Pki& the_pki() {
  static const Pki p;
  return p;
}

std::string pki(const char* name) { return (the_pki().dir / name).string(); }

// An in-process OpenSSL server for one handshake.
class TlsServer {
 public:
  TlsServer(const std::string& cert, const std::string& key, std::optional<std::string> client_ca = std::nullopt)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    if (client_ca) {
      SSL_CTX_load_verify_locations(ctx_, client_ca->c_str(), nullptr);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    thread_ = std::thread([this] {
      asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, s.native_handle());
      ok_ = SSL_accept(ssl) == 1;
      if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) sni_ = sni;
      X509* peer = SSL_get1_peer_certificate(ssl);
      client_cert_ = peer != nullptr;
      X509_free(peer);
      if (ok_) SSL_shutdown(ssl);
      SSL_free(ssl);
    });
  }
  ~TlsServer() {
    if (thread_.joinable()) thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void wait() { thread_.join(); }
  bool ok() const { return ok_; }
  const std::string& sni() const { return sni_; }
  bool client_cert() const { return client_cert_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
  std::atomic<bool> ok_{false};
  std::string sni_;
  bool client_cert_ = false;
};

// Handshake through asio's ssl::stream over the built configuration.
bool handshake(const TlsConfig& cfg, std::uint16_t port, const std::string& name) {
  asio::io_context io;
  asio::ssl::context ctx(cfg.native_handle_new_ref());
  asio::ssl::stream<asio::ip::tcp::socket> s(io, ctx);
  s.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  if (!prepare_tls_session(cfg, s.native_handle(), name)) return false;
  boost::system::error_code ec;
  s.handshake(asio::ssl::stream_base::client, ec);
  ERR_clear_error();
  return !ec;
}

ThinTlsSettings with_ca(const char* ca) {
  ThinTlsSettings t;
  t.ca_cert_path = pki(ca);
  return t;
}

}  // namespace

TEST(TlsVerify, standard_verification_cases) {
  ASSERT_TRUE(the_pki().ok);
  struct Case {
    const char* what;
    std::optional<const char*> ca;
    const char* name;
    bool ok;
    const char* sni;
  } cases[] = {
      {"built-in roots refuse a self-signed leaf", std::nullopt, "db.test", false, nullptr},
      {"its own file as CA accepts it", "leaf.pem", "db.test", true, "db.test"},
      {"wrong name", "leaf.pem", "wrong.test", false, nullptr},
      {"IP SAN without SNI", "leaf.pem", "127.0.0.1", true, ""},
  };
  EXPECT_GT(builtin_root_count(), 100u);
  for (const auto& c : cases) {
    ThinTlsSettings t;
    if (c.ca) t.ca_cert_path = pki(*c.ca);
    auto cfg = build_tls_config(t);
    ASSERT_TRUE(cfg) << cfg.error().text();
    TlsServer server(pki("leaf.pem"), pki("leaf.key"));
    EXPECT_EQ(handshake(*cfg, server.port(), c.name), c.ok) << c.what;
    server.wait();
    if (c.sni) {
      EXPECT_EQ(server.sni(), c.sni) << c.what;
    }
  }
  auto cfg = build_tls_config(with_ca("leaf.pem"));
  EXPECT_EQ(prepare_tls_session(*cfg, nullptr, "bad name()").error().text(),
            "internal error: Invalid server name for TLS: bad name()");
}

TEST(TlsVerify, pinned_and_accept_any_in_proxy_mode) {
  ASSERT_TRUE(the_pki().ok);
  auto capture = std::make_shared<lumvex::log::CaptureSink>();
  lumvex::log::add_sink(capture);
  struct Case {
    const char* pin;  // nullptr: accept any
    bool ok;
  } cases[] = {{"expired.pem", true}, {"leaf_changed.pem", false}, {nullptr, true}};
  for (const auto& c : cases) {
    ThinTlsSettings t;
    t.proxy_mode = true;
    if (c.pin) {
      t.ca_cert_path = pki(c.pin);
    } else {
      t.verify_server_cert = false;
      t.allow_accept_any = true;
    }
    auto cfg = build_tls_config(t);
    ASSERT_TRUE(cfg) << cfg.error().text();
    const char* cert = c.pin && std::string(c.pin) == "leaf_changed.pem" ? "leaf.pem" : "expired.pem";
    const char* key = std::string(cert) == "leaf.pem" ? "leaf.key" : "expired.key";
    TlsServer server(pki(cert), pki(key));
    EXPECT_EQ(handshake(*cfg, server.port(), "db.test"), c.ok) << (c.pin ? c.pin : "accept-any");
    server.wait();
  }
  const auto records = capture->records();
  const bool warned = std::any_of(records.begin(), records.end(), [](const auto& r) {
    return r.level == lumvex::log::Level::Warn &&
           std::any_of(r.fields.begin(), r.fields.end(), [](const auto& f) { return f.value == "db.test"; });
  });
  EXPECT_TRUE(warned);
  lumvex::log::remove_sink(capture);
  ThinTlsSettings no_opt_in;
  no_opt_in.proxy_mode = true;
  no_opt_in.verify_server_cert = false;
  EXPECT_FALSE(build_tls_config(no_opt_in));
}

TEST(TlsClientAuth, pem_files_and_pbes2_wallets) {
  ASSERT_TRUE(the_pki().ok);
  struct Case {
    const char* what;
    const char* wallet;  // nullptr: PEM files
  } cases[] = {{"PEM files", nullptr}, {"wallet PBES2 SHA-256", "w_1sha256"}, {"wallet scrypt", "w_2scrypt"}};
  for (const auto& c : cases) {
    auto t = with_ca("leaf.pem");
    if (c.wallet) {
      t.wallet_path = pki(c.wallet);
      t.wallet_password = lumvex::SecretString("wallet-pw");
    } else {
      t.client_cert_path = pki("client.pem");
      t.client_key_path = pki("client.key");
    }
    auto cfg = build_tls_config(t);
    ASSERT_TRUE(cfg) << c.what << ": " << cfg.error().text();
    EXPECT_TRUE(cfg->has_client_certificate());
    TlsServer server(pki("leaf.pem"), pki("leaf.key"), pki("client.pem"));
    EXPECT_TRUE(handshake(*cfg, server.port(), "db.test")) << c.what;
    server.wait();
    EXPECT_TRUE(server.client_cert()) << c.what;
  }
}

TEST(TlsClientAuth, wallet_and_key_failures_are_reported) {
  ASSERT_TRUE(the_pki().ok);
  struct Case {
    const char* what;
    const char* wallet;
    std::optional<const char*> password;
    bool with_ca;
    std::string text;  // a part of the error text
  } cases[] = {
      {"SHA-1 PRF", "w_3sha1prf", "wallet-pw", true, "unsupported scheme: hmacWithSHA1"},
      {"PBES1", "w_4pbes1", "wallet-pw", true, "unsupported scheme"},
      {"wrong password", "w_1sha256", "not-it", true, "Failed to decrypt the wallet key"},
      {"no password", "w_2scrypt", std::nullopt, true, "no wallet password is set"},
      {"auto-login only", "w_5sso", std::nullopt, false,
       "feature not supported: Auto-login wallet (cwallet.sso) parsing not yet implemented"},
      {"empty folder", "w_none", std::nullopt, false, "internal error: No wallet file found in "},
  };
  fs::create_directories(the_pki().dir / "w_none");
  for (const auto& c : cases) {
    ThinTlsSettings t = c.with_ca ? with_ca("leaf.pem") : ThinTlsSettings{};
    t.wallet_path = pki(c.wallet);
    if (c.password) t.wallet_password = lumvex::SecretString(*c.password);
    auto cfg = build_tls_config(t);
    ASSERT_FALSE(cfg) << c.what;
    EXPECT_NE(cfg.error().text().find(c.text), std::string::npos) << c.what << ": " << cfg.error().text();
    EXPECT_EQ(cfg.error().text().find("wallet-pw"), std::string::npos);
  }
  EXPECT_EQ(build_tls_config(with_ca("leaf.key")).error().text(),
            "internal error: No certificates found in " + pki("leaf.key"));
  auto t = with_ca("leaf.pem");
  t.client_cert_path = pki("client.pem");
  t.client_key_path = pki("encrypted_only.key");
  EXPECT_EQ(build_tls_config(t).error().text(), "internal error: No private key found in " + pki("encrypted_only.key"));
}

// The client key passes through our own buffers (its file text, its DER) on the way into the
// TLS library; none of them may go back to the heap with the key still in it.
TEST(TlsClientAuth, key_text_and_der_are_cleansed_before_they_are_freed) {
  ASSERT_TRUE(the_pki().ok);
  if (!lumvex::testing::freed_memory_watch_available()) GTEST_SKIP() << "the sanitizer owns operator delete";
  std::ifstream in(pki("client.key"));
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto first_line = pem.find('\n') + 1;
  const std::string b64_line = pem.substr(first_line, pem.find('\n', first_line) - first_line);
  ASSERT_GE(b64_line.size(), 40u);
  std::string b64_body;
  for (std::size_t at = first_line; at < pem.size() && pem.compare(at, 5, "-----") != 0;) {
    const auto end = pem.find('\n', at);
    b64_body += pem.substr(at, end - at);
    at = end + 1;
  }
  std::string der(b64_body.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                                reinterpret_cast<const unsigned char*>(b64_body.data()), int(b64_body.size()));
  ASSERT_GT(n, 64);
  der.resize(std::size_t(n) - std::count(b64_body.end() - 2, b64_body.end(), '='));
  for (const std::string& needle : {b64_line, der}) {
    auto t = with_ca("leaf.pem");
    t.client_cert_path = pki("client.pem");
    t.client_key_path = pki("client.key");
    lumvex::testing::FreedSecretWatch watch(needle);
    auto cfg = build_tls_config(t);
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_FALSE(watch.found()) << (needle == der ? "the key's DER" : "the key file's text") << " was freed uncleansed";
  }
}
