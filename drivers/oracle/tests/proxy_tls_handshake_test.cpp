#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/err.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "lumvex/oracle/proxy_tls.hpp"
#include "lumvex/oracle_thin/transport/tls.hpp"

using namespace lumvex;
using namespace lumvex::oracle;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// `openssl s_server` with a certificate and key, until the test ends.
struct SServer {
  SServer(const fs::path& cert, const fs::path& key) : port(free_port()) {
    pid = ::fork();
    if (pid == 0) {
      std::string accept = "127.0.0.1:" + std::to_string(port);
      ::freopen("/dev/null", "w", stdout);
      ::freopen("/dev/null", "w", stderr);
      ::execlp("openssl", "openssl", "s_server", "-quiet", "-accept", accept.c_str(), "-cert", cert.c_str(), "-key",
               key.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once it accepts; a bare connection does not stop it serving the next.
    for (int i = 0; i < 300; ++i) {
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~SServer() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  std::uint16_t port;
  pid_t pid = -1;
};

bool handshake(const oracle_thin::ThinTlsSettings& settings, std::uint16_t port, const std::string& name) {
  auto cfg = oracle_thin::build_tls_config(settings);
  if (!cfg) return false;
  asio::io_context io;
  asio::ssl::context ctx(cfg->native_handle_new_ref());
  asio::ssl::stream<asio::ip::tcp::socket> s(io, ctx);
  boost::system::error_code ec;
  s.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec || !oracle_thin::prepare_tls_session(*cfg, s.native_handle(), name)) return false;
  s.handshake(asio::ssl::stream_base::client, ec);
  ERR_clear_error();
  return !ec;
}

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/orafac-hs.XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

TEST(OracleProxyTlsHandshake, PinnedSelfSignedAndCaFile) {
  TempDir tmp;
  ::setenv("LUMVEXDB_DATA_DIR", tmp.path.c_str(), 1);
  OracleAdvancedOptions self;
  self.proxy_tls_verify = ProxyTlsVerify::SelfSigned;
  auto pinned = configure_proxy_tls(true, &self, false);
  ::unsetenv("LUMVEXDB_DATA_DIR");
  ASSERT_TRUE(pinned);
  fs::path dir = tmp.path / "oracle-proxy-tls";
  {
    SServer server(dir / "proxy-cert.pem", dir / "proxy-key.pem");
    EXPECT_TRUE(handshake(*pinned, server.port, "localhost"));
  }

  // A CA and a leaf it issued: "ca-file" takes the CA as roots, the pin would refuse the leaf.
  const std::string d = tmp.path.string();
  ASSERT_EQ(sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=test-ca "
               "-keyout " + d + "/ca.key -out " + d + "/ca.pem"), 0);
  ASSERT_EQ(sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -keyout " + d +
               "/leaf.key -out " + d + "/leaf.csr"), 0);
  ASSERT_EQ(sh("printf 'subjectAltName=DNS:localhost,IP:127.0.0.1' > " + d + "/ext.cnf && openssl x509 -req -in " + d +
               "/leaf.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -days 2 -extfile " + d +
               "/ext.cnf -out " + d + "/leaf.pem"), 0);
  OracleAdvancedOptions ca;
  ca.proxy_tls_verify = ProxyTlsVerify::CaFile;
  ca.proxy_tls_ca_path = d + "/ca.pem";
  auto by_ca = configure_proxy_tls(true, &ca, false);
  ASSERT_TRUE(by_ca);
  {
    SServer server(tmp.path / "leaf.pem", tmp.path / "leaf.key");
    EXPECT_TRUE(handshake(*by_ca, server.port, "localhost"));
  }
  {
    SServer server(tmp.path / "leaf.pem", tmp.path / "leaf.key");
    EXPECT_FALSE(handshake(*pinned, server.port, "localhost"));
  }
}

}  // namespace
