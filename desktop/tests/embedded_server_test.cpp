// The program's seam exists only in builds with the server module.
#if __has_include("embedded_server.hpp")
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "embedded_server.hpp"
#include "lumvex/auth/consent.hpp"
#include "lumvex/auth/credential_store.hpp"
#include "lumvex/auth/master_key_keychain.hpp"
#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/sdk/ai.hpp"
#include "lumvex/desktop/oracle_discovery.hpp"
#include "lumvex/core/records/stored.hpp"
#include "lumvex/core/secrets_vault.hpp"

using namespace lumvex;
using namespace lumvex::desktop;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A client whose connection stays busy: it announces a body, waits until the server has
// read the head (its 100 Continue) and never sends the body.
class StalledClient {
 public:
  // A route that takes a body, with the window's launch cookie, so the server waits for it.
  StalledClient(std::uint16_t port, const std::string& launch_url) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) return;
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::string head = "POST /api/connect HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nCookie: lumvexdb_launch=" + launch_url.substr(launch_url.find("launch=") + 7) +
                       "\r\nContent-Type: application/json\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n";
    if (::send(fd_, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) return;
    std::string got;
    char buf[1024];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
    waiting_for_body_ = got.starts_with("HTTP/1.1 100");
  }
  ~StalledClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  StalledClient(const StalledClient&) = delete;
  StalledClient& operator=(const StalledClient&) = delete;
  bool waiting_for_body() const { return waiting_for_body_; }

 private:
  int fd_;
  bool waiting_for_body_ = false;
};

// One request on a connection of its own; the whole reply as text.
std::string http_call(std::uint16_t port, const std::string& method, const std::string& path, const std::string& cookie,
                      const std::string& body = {}) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nCookie: " + cookie + "\r\nConnection: close\r\n";
    if (!body.empty())
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    if (::send(fd, req.data(), req.size(), 0) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t n = 0;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

class EmbeddedServerTest : public ::testing::Test {
 protected:
  EmbeddedServerTest()
      : dir_(fs::temp_directory_path() / ("lumvex-embedded-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        data_env_("LUMVEXDB_DATA_DIR", (dir_ / "data").string()),
        storage_env_("LUMVEXDB_STORAGE", "filesystem"),
        session_env_("LUMVEXDB_SESSION_FILE", (dir_ / "sessions.json").string()) {}

  void SetUp() override {
    fs::create_directories(dir_ / "data");
    old_filter_ = log::current_filter();
    // The repository reports each document it writes at debug level.
    ASSERT_TRUE(log::set_filter("info,lumvexdb_sdk::storage_repo=debug"));
    log::add_sink(sink_);
  }
  void TearDown() override {
    log::remove_sink(sink_);
    log::set_filter(old_filter_);
    fs::remove_all(dir_);
  }

  EmbeddedServer start(std::chrono::milliseconds grace, std::function<bool()> oracle_client_present = {}) {
    EmbeddedServerOptions options;
    options.wiring.oracle_client_present = std::move(oracle_client_present);
    options.log_dir = dir_ / "logs";
    options.log_filter = "info";
    options.wiring.vault = vault_;
    options.wiring.secret_store = lockable_vault_handle(vault_);
    options.wiring.secrets_path = dir_ / "data" / "secrets.enc";
    options.serve.shutdown_grace = grace;
    auto started = block_on_server_start(runtime_, std::move(options));
    if (!started) ADD_FAILURE() << "start failed: " << started.error();
    return std::move(*started);
  }

  static Profile sample_profile() {
    Profile p;
    p.settings.theme = "dark";
    p.settings.page_size = 200;
    SavedConnection c;
    c.id = "c1";
    c.name = "Orders";
    c.database_type = "postgres";
    c.host = "127.0.0.1";
    c.port = 5432;
    p.saved_connections.push_back(c);
    return p;
  }

  // Index of the first captured record whose message contains the text, or -1.
  long record_index(std::string_view text) const {
    auto records = sink_->records();
    for (std::size_t i = 0; i < records.size(); ++i)
      if (records[i].message.find(text) != std::string::npos) return static_cast<long>(i);
    return -1;
  }

  fs::path dir_;
  ScopedEnv data_env_;
  ScopedEnv storage_env_;
  ScopedEnv session_env_;
  std::string old_filter_;
  std::shared_ptr<log::CaptureSink> sink_ = std::make_shared<log::CaptureSink>();
  LockableVaultPtr vault_ = lockable_vault_new();
  AsyncRuntime runtime_{2};
};

}  // namespace

TEST_F(EmbeddedServerTest, stop_writes_the_profile_saved_before_it) {
  EmbeddedServer server = start(10'000ms);
  ASSERT_NE(server.handle.local_port, 0);
  ASSERT_TRUE(server.wiring.sdk->storage);
  Profile saved = sample_profile();
  server.wiring.sdk->storage->save_profile("shared", saved);

  shutdown_local_server(std::move(server.handle));

  fs::path stored = dir_ / "data" / "shared" / "profile.json";
  ASSERT_TRUE(fs::exists(stored));
  auto back = read_profile_json(file_text(stored));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, saved);
  // Written by the shutdown flush, not by a background tick that happened to come first.
  long shutting_down = record_index("Shutting down");
  long flushed = record_index("Flushed profile to storage");
  ASSERT_GE(shutting_down, 0);
  EXPECT_GT(flushed, shutting_down);
  EXPECT_GT(record_index("LumvexDB shutdown complete"), flushed);
}

TEST_F(EmbeddedServerTest, stalled_connection_holds_the_stop_only_for_the_grace_period) {
  EmbeddedServer server = start(400ms);
  StalledClient client(server.handle.local_port, server.handle.launch_url);
  ASSERT_TRUE(client.waiting_for_body());
  Profile saved = sample_profile();
  server.wiring.sdk->storage->save_profile("shared", saved);

  auto begin = std::chrono::steady_clock::now();
  shutdown_local_server(std::move(server.handle));
  auto took = std::chrono::steady_clock::now() - begin;

  // The stop waits for the connection up to the bound, then closes it and still flushes.
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(sink_->contains("still open after the grace period"));
  auto back = read_profile_json(file_text(dir_ / "data" / "shared" / "profile.json"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, saved);
}

TEST_F(EmbeddedServerTest, profile_loaded_from_the_legacy_settings_is_not_written_back) {
  fs::create_directories(dir_ / "data" / "config");
  {
    std::ofstream legacy(dir_ / "data" / "config" / "settings.json", std::ios::binary);
    legacy << R"({"theme":"light","page_size":75})";
  }
  EmbeddedServer server = start(10'000ms);
  auto task = server.wiring.sdk->storage->load_profile("shared");
  auto loaded = runtime_.block_on(std::move(task));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->settings.theme, "light");
  EXPECT_EQ(loaded->settings.page_size, 75u);

  shutdown_local_server(std::move(server.handle));

  // Reading changes nothing, so the stop has nothing to write; the legacy file stays as it was.
  EXPECT_FALSE(fs::exists(dir_ / "data" / "shared" / "profile.json"));
  EXPECT_EQ(file_text(dir_ / "data" / "config" / "settings.json"), R"({"theme":"light","page_size":75})");
}

// AI settings saved in the page are the program's provider after a restart as soon as the
// start-up opens the secrets, before the page asks anything.
TEST_F(EmbeddedServerTest, stored_ai_settings_are_active_once_the_secrets_open) {
  auto keychain = std::make_shared<auth::MasterKeyKeychain>(std::make_shared<auth::MemoryCredentialStore>(),
                                                            auth::make_platform_consent_verifier());
  const VaultUnlockContext secrets{keychain, vault_, dir_ / "data" / "secrets.enc"};
  // The window's cookies with those of a session on a SQLite file, as the page has them.
  const auto session = [&](const EmbeddedServer& s) {
    const std::string& url = s.handle.launch_url;
    const std::string launch = "lumvexdb_launch=" + url.substr(url.find("launch=") + 7);
    const std::string connected =
        http_call(s.handle.local_port, "POST", "/api/connect", launch,
                  R"({"type":"sqlite","host":")" + (dir_ / "s.db").string() + R"(","create_if_missing":true})");
    const auto answer = parse_json(connected.substr(std::min(connected.size(), connected.find("\r\n\r\n") + 4)));
    const JsonValue* data = answer ? answer->find("data") : nullptr;
    const JsonValue* token = data ? data->find("token") : nullptr;
    EXPECT_TRUE(token && token->is_string()) << connected;
    return launch + "; lumvexdb_session=" + (token && token->is_string() ? token->as_string() : std::string());
  };
  {
    EmbeddedServer first = start(10'000ms);
    open_secrets_at_startup(runtime_, secrets, &first.wiring);
    const std::string saved =
        http_call(first.handle.local_port, "POST", "/api/settings/ai", session(first),
                  R"({"provider":"openai-generic","model":"m","base_url":"http://127.0.0.1:9/v1","api_key":"k"})");
    ASSERT_TRUE(saved.starts_with("HTTP/1.1 200")) << saved;
    shutdown_local_server(std::move(first.handle));
  }
  lockable_vault_lock(vault_);

  EmbeddedServer server = start(10'000ms);
  ASSERT_FALSE(sdk::ai_registry(*server.wiring.sdk));
  open_secrets_at_startup(runtime_, secrets, &server.wiring);
  EXPECT_FALSE(lockable_vault_is_locked(vault_));
  const auto registry = sdk::ai_registry(*server.wiring.sdk);
  ASSERT_TRUE(registry) << "no provider before the first request";
  EXPECT_TRUE(sink_->contains("Stored AI settings activated"));
  const std::string reply = http_call(server.handle.local_port, "GET", "/api/ai/providers", session(server));
  EXPECT_TRUE(reply.ends_with(
      R"({"data":{"enabled":true,"providers":[{"provider_type":"openai","display_name":"OpenAI-compatible","models":["m"]}]}})"))
      << reply;
  EXPECT_EQ(sdk::ai_registry(*server.wiring.sdk), registry) << "the route answered with the start-up's provider";
  shutdown_local_server(std::move(server.handle));
}

// The window program's Oracle client search decides what the status route answers.
TEST_F(EmbeddedServerTest, oracle_client_status_follows_the_discovery) {
  const fs::path with_library = dir_ / "oracle" / "instantclient_21";
  const fs::path without_library = dir_ / "oracle" / "empty";
  fs::create_directories(with_library);
  fs::create_directories(without_library);
  for (const auto& d : {dir_, dir_ / "oracle", with_library, without_library})
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  std::ofstream(dir_ / "stub.c") << "int lumvex_stub(void) { return 7; }\n";
  const std::string cmd = "cc -shared -fPIC -o " + (with_library / kOracleClientLibrary).string() + " " +
                          (dir_ / "stub.c").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "cannot build the stub library";
  fs::permissions(with_library / kOracleClientLibrary, fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
  ScopedEnv library_path("LD_LIBRARY_PATH", std::getenv("LD_LIBRARY_PATH") ? std::getenv("LD_LIBRARY_PATH") : "");

  struct Case {
    fs::path folder;
    std::string body;
  };
  const std::vector<Case> cases = {
      {with_library, R"({"data":{"found":true}})"},
      {without_library, R"({"data":{"found":false}})"},
  };
  for (const auto& c : cases) {
    const OracleDiscovery found = discover_oracle_client({c.folder});
    EmbeddedServer server = start(10'000ms, [present = found.preloaded] { return present; });
    const std::string& url = server.handle.launch_url;
    const std::string reply = http_call(server.handle.local_port, "GET", "/api/oracle/client-status",
                                        "lumvexdb_launch=" + url.substr(url.find("launch=") + 7));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    EXPECT_TRUE(reply.ends_with(c.body)) << c.folder << "\n" << reply;
    shutdown_local_server(std::move(server.handle));
  }
}

#endif
