// The lock routes of the wired program over a real socket: a stand-in master-key store and
// a real secrets.enc written with a known key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>

#include "lumvex/core/key_store.hpp"
#include "lumvex/sdk/storage_repo.hpp"
#include "lumvex/core/secrets_vault.hpp"
#include "test_server.hpp"
#include "wiring.hpp"

namespace lumvex::app {
namespace {

namespace fs = std::filesystem;
namespace st = lumvex::server::testing;

class ScriptedKeyStore final : public MasterKeyStore {
 public:
  Task<KeyResult<MasterKey>> read_master_key(std::string prompt) override {
    prompts.push_back(std::move(prompt));
    if (error) co_return std::unexpected(*error);
    co_return key;
  }
  Task<KeyResult<MasterKey>> initialize_master_key() override { co_return key; }
  Task<KeyResult<bool>> master_key_exists() override { co_return true; }
  Task<KeyResult<void>> delete_master_key() override { co_return KeyResult<void>{}; }
  bool hello_available() override { return true; }

  MasterKey key;
  std::optional<MasterKeyError> error;
  std::vector<std::string> prompts;
};

MasterKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b{};
  b.fill(fill);
  return MasterKey(b);
}

class LockRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumvex-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("LUMVEXDB_STORAGE", "memory", 1);
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
    SecretsMap secrets;
    secrets.emplace("conn:1:password", SecretString(std::string("hunter2")));
    secrets_path = dir_ / "secrets.enc";
    ASSERT_TRUE(write_vault_file(secrets_path, secrets, key_of(7)));
  }
  void TearDown() override {
    if (started_) {
      handle_.shutdown.send();
      handle_.server_task.wait();
    }
    work_.reset();
    io_.stop();
    thread_.join();
    ::unsetenv("LUMVEXDB_STORAGE");
    fs::remove_all(dir_);
  }
  void start(bool desktop, bool with_secrets_path = true, std::vector<fs::path> reset_dirs = {}) {
    WiringOptions options{.server_mode = !desktop};
    options.vault = vault;
    options.master_key_store = keys;
    options.reset_dirs = std::move(reset_dirs);
    if (with_secrets_path) options.secrets_path = secrets_path;
    config_.standalone = desktop;
    if (desktop) config_.launch_secret = SecretString(std::string("launch-test"));
    config_.background_tasks = false;
    config_.serve.shutdown_grace = std::chrono::milliseconds(300);
    auto wired = wire_application(io_.get_executor(), options, config_);
    ASSERT_TRUE(wired.has_value());
    sdk = wired->sdk;
    auto started = boost::asio::co_spawn(io_, server::start_local_server(config_), boost::asio::use_future).get();
    ASSERT_TRUE(started.has_value());
    handle_ = std::move(*started);
    started_ = true;
  }
  st::Reply call(std::string method, std::string target) {
    st::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = {{"Cookie", "lumvexdb_launch=launch-test"}};
    if (r.method == "POST") r.headers.emplace_back("Content-Type", "application/json");
    r.body = r.method == "POST" ? "{}" : "";
    return st::send(handle_.local_port, std::move(r));
  }
  std::optional<std::string> secret(const std::string& name) {
    auto got = lockable_vault_handle(vault)->get_secret(name);
    if (!got || !*got) return std::nullopt;
    return std::string((*got)->view());
  }

  fs::path dir_;
  fs::path secrets_path;
  sdk::SdkPtr sdk;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  server::LocalServerConfig config_;
  server::ServerHandle handle_;
  bool started_ = false;
  LockableVaultPtr vault = lockable_vault_new();
  std::shared_ptr<ScriptedKeyStore> keys = std::make_shared<ScriptedKeyStore>();
};

TEST_F(LockRoutes, UnlockOpensTheSecretsFileOnlyWithTheRightKey) {
  start(true);
  auto status = call("GET", "/api/lock");
  EXPECT_EQ(status.body, R"({"data":{"locked":true,"has_biometric":true,"idle_timeout_minutes":10}})");

  struct Case {
    std::string name;
    std::optional<MasterKeyError> error;
    std::uint8_t key;
    unsigned http;
    std::string body_part;
  };
  const Case failures[] = {
      {"cancelled", MasterKeyError{MasterKeyError::Kind::Cancelled, ""}, 7, 401, "Authentication failed: unlock cancelled"},
      {"no key stored", MasterKeyError{MasterKeyError::Kind::NotInitialised, ""}, 7, 500, "Internal error"},
      {"keychain failure", MasterKeyError{MasterKeyError::Kind::Keychain, "boom"}, 7, 500, "Internal error"},
      {"wrong key", std::nullopt, 8, 500, "Internal error"},
  };
  for (const auto& c : failures) {
    keys->error = c.error;
    keys->key = key_of(c.key);
    auto r = call("POST", "/api/lock/unlock");
    EXPECT_EQ(r.status, c.http) << c.name << r.body;
    EXPECT_NE(r.body.find(c.body_part), std::string::npos) << c.name << r.body;
    EXPECT_TRUE(lockable_vault_is_locked(vault)) << c.name;
  }
  keys->error.reset();
  keys->key = key_of(7);
  auto opened = call("POST", "/api/lock/unlock");
  EXPECT_EQ(opened.body, R"({"data":{"unlocked":true}})");
  EXPECT_EQ(keys->prompts.back(), "Unlock LumvexDB");
  EXPECT_FALSE(lockable_vault_is_locked(vault));
  EXPECT_EQ(secret("conn:1:password"), "hunter2");
  EXPECT_EQ(call("GET", "/api/lock").body.find(R"("locked":false)"), 9u);

  for (int i = 0; i < 2; ++i) EXPECT_EQ(call("POST", "/api/lock").body, R"({"data":{"locked":true}})");
  EXPECT_TRUE(lockable_vault_is_locked(vault));
  EXPECT_EQ(secret("conn:1:password"), std::nullopt);
}

TEST_F(LockRoutes, UnlockWithoutASecretsFileDoesNotClaimSuccess) {
  start(true, false);
  keys->key = key_of(7);
  auto r = call("POST", "/api/lock/unlock");
  EXPECT_EQ(r.status, 500u) << r.body;
  EXPECT_TRUE(keys->prompts.empty());
  EXPECT_TRUE(lockable_vault_is_locked(vault));
}

TEST_F(LockRoutes, ServerModeHidesTheRoutes) {
  start(false);
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/api/lock"}, {"POST", "/api/lock"}, {"POST", "/api/lock/unlock"}};
  for (const auto& [method, path] : routes) {
    auto r = call(method, path);
    EXPECT_EQ(r.status, 404u) << path;
    EXPECT_NE(r.body.find("Not found: " + path), std::string::npos) << r.body;
  }
  EXPECT_TRUE(keys->prompts.empty());
}

// The data directory may be a folder the user keeps other things in: the reset removes the
// program's documents (and never writes them back), not the user's files or link targets.
TEST_F(LockRoutes, FactoryResetRemovesOnlyTheProgramsOwnEntries) {
  const fs::path data = dir_ / "data";
  fs::create_directories(data / "shared");
  fs::create_directories(dir_ / "outside");
  fs::create_directories(dir_ / "webview" / "cache");
  fs::rename(secrets_path, data / "secrets.enc");
  secrets_path = data / "secrets.enc";
  std::ofstream(data / "shared" / "profile.json") << R"({"settings":{"idle_timeout_minutes":3}})";
  std::ofstream(data / "notes.txt") << "mine";
  std::ofstream(dir_ / "outside" / "keep.txt") << "mine too";
  fs::create_directory_symlink(dir_ / "outside", data / "linked");
  ::setenv("LUMVEXDB_STORAGE", "filesystem", 1);
  ::setenv("LUMVEXDB_DATA_DIR", data.c_str(), 1);
  start(true, true, {dir_ / "webview"});
  ::unsetenv("LUMVEXDB_DATA_DIR");
  ASSERT_TRUE(sdk->storage);
  // A document changed in memory and not yet flushed when the reset comes.
  Profile changed;
  changed.settings.idle_timeout_minutes = 42;
  sdk->storage->save_profile("shared", changed);

  auto r = call("POST", "/api/reset/factory");
  EXPECT_EQ(r.body,
            R"({"data":{"master_key_deleted":true,"secrets_file_deleted":true,"files_removed":1,)"
            R"("legacy_keychain_entries_deleted":0,"extra_paths_wiped":1,"errors":[]}})");
  EXPECT_TRUE(lockable_vault_is_locked(vault));
  EXPECT_FALSE(fs::exists(data / "secrets.enc"));
  EXPECT_FALSE(fs::exists(data / "shared"));
  EXPECT_FALSE(fs::exists(dir_ / "webview"));
  EXPECT_TRUE(fs::exists(data / "notes.txt"));
  EXPECT_TRUE(fs::is_symlink(data / "linked"));
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "keep.txt"));

  auto flushed = boost::asio::co_spawn(io_, sdk->storage->flush_dirty(), boost::asio::use_future).get();
  EXPECT_TRUE(flushed);
  EXPECT_FALSE(fs::exists(data / "shared" / "profile.json"));

  auto again = call("POST", "/api/reset/factory");
  EXPECT_EQ(again.body,
            R"({"data":{"master_key_deleted":true,"secrets_file_deleted":true,"files_removed":0,)"
            R"("legacy_keychain_entries_deleted":0,"extra_paths_wiped":1,"errors":[]}})");
}

// Without a secrets file (a headless run with no key store) the documents still go.
TEST_F(LockRoutes, FactoryResetWithoutASecretsFileStillRemovesTheDocuments) {
  const fs::path data = dir_ / "plain";
  fs::create_directories(data / "shared");
  std::ofstream(data / "shared" / "profile.json") << R"({"settings":{"idle_timeout_minutes":3}})";
  ::setenv("LUMVEXDB_STORAGE", "filesystem", 1);
  ::setenv("LUMVEXDB_DATA_DIR", data.c_str(), 1);
  start(true, false);
  ::unsetenv("LUMVEXDB_DATA_DIR");
  auto r = call("POST", "/api/reset/factory");
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_NE(r.body.find(R"("files_removed":1)"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("errors":[])"), std::string::npos) << r.body;
  EXPECT_FALSE(fs::exists(data / "shared"));
}

TEST_F(LockRoutes, ServerModeHasNoReset) {
  start(false);
  auto r = call("POST", "/api/reset/factory");
  EXPECT_EQ(r.status, 404u);
  EXPECT_NE(r.body.find("Not found: /api/reset/factory"), std::string::npos) << r.body;
  EXPECT_TRUE(fs::exists(secrets_path));
}

}  // namespace
}  // namespace lumvex::app
