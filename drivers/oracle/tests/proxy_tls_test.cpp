#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "freed_memory/freed_memory.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/oracle/proxy_tls.hpp"

using namespace lumvex;
using namespace lumvex::oracle;
namespace fs = std::filesystem;

namespace {

// The text a Connection error carries, without its display prefix.
inline std::string conn_text(const lumvex::AppError& e) {
  const auto* c = e.get_if<lumvex::errors::Connection>();
  return c ? c->message : "(not a Connection error: " + e.message() + ")";
}

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/orafac-tls.XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, ec);
    fs::remove_all(path, ec);
  }
  fs::path path;
};

struct Env {
  Env(const char* name, std::optional<std::string> value) : name(name) {
    if (const char* old = std::getenv(name)) prev = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~Env() {
    if (prev) ::setenv(name, prev->c_str(), 1);
    else ::unsetenv(name);
  }
  const char* name;
  std::optional<std::string> prev;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), f)) out.append(buf.data(), n);
  ::pclose(f);
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

OracleAdvancedOptions verify(std::optional<ProxyTlsVerify> v, std::optional<std::string> path = std::nullopt) {
  OracleAdvancedOptions o;
  o.proxy_tls_verify = v;
  o.proxy_tls_ca_path = std::move(path);
  return o;
}

TEST(OracleProxyTls, ModeTable) {
  TempDir tmp;
  Env data("LUMVEXDB_DATA_DIR", tmp.path.string());
  Env ca("LUMVEXDB_ORACLE_PROXY_TLS_CA", std::nullopt);
  using V = ProxyTlsVerify;
  auto none = configure_proxy_tls(false, nullptr, false).value();
  EXPECT_FALSE(none.ca_cert_path);
  EXPECT_FALSE(none.proxy_mode);
  auto ss_opts = verify(V::SelfSigned);
  EXPECT_FALSE(configure_proxy_tls(false, &ss_opts, false).value().ca_cert_path);  // no proxy: nothing made
  EXPECT_FALSE(fs::exists(tmp.path / "oracle-proxy-tls"));

  auto roots = verify(V::None);
  auto r = configure_proxy_tls(true, &roots, false).value();
  EXPECT_FALSE(r.ca_cert_path);
  EXPECT_TRUE(r.verify_server_cert);
  EXPECT_FALSE(r.allow_accept_any);

  auto file = verify(V::CaFile, "/etc/ssl/certs/ca-certificates.crt");
  auto f = configure_proxy_tls(true, &file, false).value();
  EXPECT_EQ(f.ca_cert_path, "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_TRUE(f.ca_file_as_roots);
  EXPECT_TRUE(f.verify_server_cert);

  for (auto bad : {verify(V::CaFile), verify(V::CaFile, "")}) {
    auto e = configure_proxy_tls(true, &bad, false);
    ASSERT_FALSE(e);
    EXPECT_EQ(conn_text(e.error()), "Oracle proxy TLS verify mode is 'ca-file' but no certificate path was provided");
  }
  // The gateway never opens a file a request names.
  auto refused = configure_proxy_tls(true, &file, true);
  ASSERT_FALSE(refused);
  EXPECT_NE(conn_text(refused.error()).find("LUMVEXDB_ORACLE_PROXY_TLS_CA"), std::string::npos);

  auto s = configure_proxy_tls(true, &ss_opts, false).value();
  EXPECT_EQ(s.ca_cert_path, (tmp.path / "oracle-proxy-tls" / "proxy-cert.pem").string());
  EXPECT_FALSE(s.ca_file_as_roots);  // pinned
  EXPECT_TRUE(s.verify_server_cert);

  auto absent = verify(std::nullopt);
  EXPECT_FALSE(configure_proxy_tls(true, &absent, false).value().ca_cert_path);
  Env set("LUMVEXDB_ORACLE_PROXY_TLS_CA", "/env/ca.pem");
  for (const OracleAdvancedOptions* o : std::initializer_list<const OracleAdvancedOptions*>{&absent, nullptr}) {
    auto e = configure_proxy_tls(true, o, false).value();
    EXPECT_EQ(e.ca_cert_path, "/env/ca.pem");
    EXPECT_TRUE(e.ca_file_as_roots);
  }
  auto server_env = verify(V::CaFile);
  EXPECT_EQ(configure_proxy_tls(true, &server_env, true).value().ca_cert_path, "/env/ca.pem");
}

TEST(OracleProxyTls, DirectoryNeverTheSharedTemp) {
  Env data("LUMVEXDB_DATA_DIR", "");
  Env run("XDG_RUNTIME_DIR", "/run/user/test");
  EXPECT_EQ(proxy_tls_dir(), fs::path("/run/user/test/lumvexdb/oracle-proxy-tls"));
  Env run2("XDG_RUNTIME_DIR", std::nullopt);
  Env state("XDG_STATE_HOME", std::nullopt);
  Env home("HOME", "/home/someone");
  EXPECT_EQ(proxy_tls_dir(), fs::path("/home/someone/.local/state/lumvexdb/oracle-proxy-tls"));
  Env data2("LUMVEXDB_DATA_DIR", "/data");
  EXPECT_EQ(proxy_tls_dir(), fs::path("/data/oracle-proxy-tls"));
}

TEST(OracleProxyTls, GeneratedPairIsPrivateAndReadableByOpenssl) {
  TempDir tmp;
  fs::path dir = tmp.path / "oracle-proxy-tls";
  auto c = ensure_proxy_tls_cert(dir);
  ASSERT_TRUE(c) << conn_text(c.error());
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(c->cert_path), 0600u);
  EXPECT_EQ(mode_of(c->key_path), 0600u);
  EXPECT_EQ(slurp(c->cert_path), c->cert_pem);
  std::string text = sh("openssl x509 -noout -text -in " + c->cert_path.string() + " 2>&1");
  EXPECT_NE(text.find("IP Address:127.0.0.1, DNS:localhost, DNS:lumvexdb-oracle-proxy"), std::string::npos) << text;
  EXPECT_NE(text.find("Not Before: Jan  1 00:00:00 1975 GMT"), std::string::npos) << text;
  EXPECT_NE(text.find("Not After : Jan  1 00:00:00 4096 GMT"), std::string::npos) << text;
  EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(text.find("prime256v1"), std::string::npos);
  EXPECT_TRUE(slurp(c->key_path).starts_with("-----BEGIN PRIVATE KEY-----"));
  std::string key = sh("openssl pkey -noout -text -in " + c->key_path.string() + " 2>&1");
  EXPECT_NE(key.find("prime256v1"), std::string::npos) << key;
  // The key belongs to the certificate.
  EXPECT_EQ(sh("openssl x509 -noout -pubkey -in " + c->cert_path.string()),
            sh("openssl pkey -pubout -in " + c->key_path.string()));
}

// The generated key's text goes to its file and nowhere else: no buffer that held it returns
// to the heap uncleansed.
TEST(OracleProxyTls, GeneratedKeyTextIsCleansedBeforeItsMemoryIsFreed) {
  if (!lumvex::testing::freed_memory_watch_available()) GTEST_SKIP() << "the sanitizer owns operator delete";
  TempDir tmp;
  lumvex::testing::FreedSecretWatch watch("PRIVATE KEY-----");
  auto c = ensure_proxy_tls_cert(tmp.path / "oracle-proxy-tls");
  ASSERT_TRUE(c) << conn_text(c.error());
  EXPECT_FALSE(watch.found()) << "the key's PEM text was freed uncleansed";
}

TEST(OracleProxyTls, ReuseAndRegeneration) {
  TempDir tmp;
  fs::path dir = tmp.path / "p";
  auto first = ensure_proxy_tls_cert(dir).value();
  std::string cert = slurp(first.cert_path), key = slurp(first.key_path);
  auto again = ensure_proxy_tls_cert(dir).value();
  EXPECT_EQ(slurp(again.cert_path), cert);
  EXPECT_EQ(slurp(again.key_path), key);
  fs::remove(first.key_path);
  auto fresh = ensure_proxy_tls_cert(dir).value();
  EXPECT_NE(slurp(fresh.cert_path), cert);
  EXPECT_NE(slurp(fresh.key_path), key);
  // A file others may read is not trusted as ours: replaced, not reused.
  cert = slurp(fresh.cert_path);
  fs::permissions(fresh.key_path, fs::perms::group_read, fs::perm_options::add);
  auto replaced = ensure_proxy_tls_cert(dir).value();
  EXPECT_NE(slurp(replaced.cert_path), cert);
  EXPECT_EQ(mode_of(replaced.key_path), 0600u);
  // A planted link is replaced, its target left alone.
  fs::path target = tmp.path / "elsewhere.pem";
  { std::ofstream(target) << "not ours"; }
  fs::remove(replaced.cert_path);
  fs::create_symlink(target, replaced.cert_path);
  auto relinked = ensure_proxy_tls_cert(dir).value();
  EXPECT_EQ(slurp(target), "not ours");
  EXPECT_FALSE(fs::is_symlink(relinked.cert_path));
}

TEST(OracleProxyTls, HostileDirectoryRefused) {
  TempDir tmp;
  fs::path open_dir = tmp.path / "open";
  fs::create_directory(open_dir);
  fs::permissions(open_dir, fs::perms::all);
  EXPECT_FALSE(ensure_proxy_tls_cert(open_dir));
  fs::path real = tmp.path / "real";
  fs::create_directory(real);
  fs::permissions(real, fs::perms::owner_all);
  fs::create_directory_symlink(real, tmp.path / "link");
  EXPECT_FALSE(ensure_proxy_tls_cert(tmp.path / "link"));
  EXPECT_FALSE(ensure_proxy_tls_cert({}));
}

TEST(OracleProxyTls, ConcurrentFirstCallsLeaveOnePair) {
  TempDir tmp;
  fs::path dir = tmp.path / "race";
  std::vector<std::string> pems(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto c = ensure_proxy_tls_cert(dir);
      if (c) pems[i] = c->cert_pem;
    });
  for (auto& t : threads) t.join();
  for (const auto& p : pems) EXPECT_EQ(p, pems[0]);
  EXPECT_EQ(slurp(dir / "proxy-cert.pem"), pems[0]);
  EXPECT_EQ(sh("openssl x509 -noout -pubkey -in " + (dir / "proxy-cert.pem").string()),
            sh("openssl pkey -pubout -in " + (dir / "proxy-key.pem").string()));
  std::size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir)) entries += e.path().filename() != ".lock";
  EXPECT_EQ(entries, 2u);
}

}  // namespace
