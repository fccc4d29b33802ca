// The lock routes of the wired program over a real socket: a stand-in master-key store and
// a real secrets.enc written with a known key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>

#include "lumvex/auth/consent.hpp"
#include "lumvex/auth/credential_store.hpp"
#include "lumvex/auth/master_key_keychain.hpp"
#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/key_store.hpp"
#include "lumvex/sdk/storage_repo.hpp"
#include "lumvex/core/secrets_vault.hpp"
#include "test_server.hpp"
#include "wiring.hpp"

namespace lumvex::app {
namespace {

namespace fs = std::filesystem;
namespace st = lumvex::server::testing;

// Implements MasterKeyStore from fields the test sets: read_master_key returns the set error or
// the set key, and the other methods always succeed. A test chooses how each unlock attempt ends
// by changing error and key between calls.
class ScriptedKeyStore final : public MasterKeyStore {
 public:
  Task<KeyResult<MasterKey>> read_master_key(std::string prompt) override {
    // The prompt is recorded before the error check, so failed attempts also appear in prompts; an
    // empty prompts vector shows a route never asked for the key.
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

// Every one of the 32 bytes is set to fill. key_of(7) is the key SetUp writes secrets.enc with, so
// key_of(8) is a different key and must fail to open the file.
MasterKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b{};
  b.fill(fill);
  return MasterKey(b);
}

// Runs the wired program's lock and factory-reset routes against a local server on a temp
// directory. SetUp writes secrets.enc with key_of(7), start() wires the app around this fixture's
// vault, key store and keychain, and call() sends HTTP requests with the launch cookie. Tests then
// steer ScriptedKeyStore and read back the vault state, the files and the credential entries.
class LockRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/lumvex-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("LUMVEXDB_STORAGE", "memory", 1);
    // The work guard keeps io_.run() from returning while no work is queued, so the thread stays
    // alive for the co_spawn calls made later by start() and the tests.
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
    SecretsMap secrets;
    secrets.emplace("conn:1:password", SecretString(std::string("hunter2")));
    secrets_path = dir_ / "secrets.enc";
    // The vault file holds one secret under key_of(7); tests that need it elsewhere move it and
    // update secrets_path before start().
    ASSERT_TRUE(write_vault_file(secrets_path, secrets, key_of(7)));
  }
  void TearDown() override {
    // Only a started server is shut down; a test that already stopped it clears started_ so this
    // does not run twice.
    if (started_) {
      handle_.shutdown.send();
      handle_.server_task.wait();
    }
    // The io thread is released, stopped and joined, and blocking jobs are drained, before the
    // directory is removed, so no server work is still touching those files.
    work_.reset();
    io_.stop();
    thread_.join();
    st::wait_for_blocking_jobs_or_abort();
    ::unsetenv("LUMVEXDB_STORAGE");
    fs::remove_all(dir_);
  }
  // desktop=true means standalone mode with the launch secret that call() sends as a cookie; false
  // sets server_mode. with_secrets_path=false leaves options.secrets_path unset, and reset_dirs
  // are extra paths a factory reset wipes. Background tasks are off, so nothing flushes unless a
  // test asks.
  void start(bool desktop, bool with_secrets_path = true, std::vector<fs::path> reset_dirs = {}) {
    WiringOptions options{.server_mode = !desktop};
    options.vault = vault;
    options.master_key_store = keys;
    options.keychain = keychain;
    options.reset_dirs = std::move(reset_dirs);
    if (with_secrets_path) options.secrets_path = secrets_path;
    config_.standalone = desktop;
    if (desktop) config_.launch_secret = SecretString(std::string("launch-test"));
    config_.background_tasks = false;
    config_.serve.shutdown_grace = std::chrono::milliseconds(300);
    auto wired = wire_application(io_.get_executor(), options, config_);
    ASSERT_TRUE(wired.has_value());
    sdk = wired->sdk;
    // use_future plus get() blocks the test thread until the server has started on the io thread;
    // the returned handle gives the port and the shutdown used later.
    auto started = boost::asio::co_spawn(io_, server::start_local_server(config_), boost::asio::use_future).get();
    ASSERT_TRUE(started.has_value());
    handle_ = std::move(*started);
    started_ = true;
  }
  st::Reply call(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
                 std::optional<std::string> session = std::nullopt) {
    st::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    // Every request carries the launch cookie matching the secret start() sets in desktop mode; a
    // session token is appended as a second cookie.
    std::string cookie = "lumvexdb_launch=launch-test";
    if (session) cookie += "; lumvexdb_session=" + *session;
    r.headers = {{"Cookie", cookie}};
    const bool sends = r.method == "POST" || r.method == "PUT";
    if (sends) r.headers.emplace_back("Content-Type", "application/json");
    // POST and PUT without a body send "{}"; other methods send an empty body.
    r.body = body ? *body : sends ? "{}" : "";
    return st::send(handle_.local_port, std::move(r));
  }
  std::optional<std::string> secret(const std::string& name) {
    auto got = lockable_vault_handle(vault)->get_secret(name);
    // A failed lookup and a missing secret both give nullopt, which is what a locked vault is
    // expected to yield.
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
  // These are created before start() and handed to the wiring, so the routes use the very objects
  // the tests inspect and steer; keychain stays null unless a test sets it.
  LockableVaultPtr vault = lockable_vault_new();
  std::shared_ptr<ScriptedKeyStore> keys = std::make_shared<ScriptedKeyStore>();
  std::shared_ptr<KeychainStore> keychain;
};

TEST_F(LockRoutes, UnlockOpensTheSecretsFileOnlyWithTheRightKey) {
  start(true);
  auto status = call("GET", "/api/lock");
  // The vault starts locked even though the secrets file exists: nothing is decrypted before an
  // unlock.
  EXPECT_EQ(status.body, R"({"data":{"locked":true,"has_biometric":true,"idle_timeout_minutes":10}})");

  struct Case {
    std::string name;
    std::optional<MasterKeyError> error;
    std::uint8_t key;
    unsigned http;
    std::string body_part;
  };
  // Key 7 is the right key, so the first three cases fail on the store's error alone. The "wrong
  // key" case gets a key and fails later, when opening the file, with 500 and not 401.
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
    // No failing attempt may leave the vault half open.
    EXPECT_TRUE(lockable_vault_is_locked(vault)) << c.name;
  }
  keys->error.reset();
  keys->key = key_of(7);
  auto opened = call("POST", "/api/lock/unlock");
  EXPECT_EQ(opened.body, R"({"data":{"unlocked":true}})");
  EXPECT_EQ(keys->prompts.back(), "Unlock LumvexDB");
  EXPECT_FALSE(lockable_vault_is_locked(vault));
  EXPECT_EQ(secret("conn:1:password"), "hunter2");
  // Offset 9 is just past {"data":{ (nine characters), so "locked" must be the first field and be
  // false.
  EXPECT_EQ(call("GET", "/api/lock").body.find(R"("locked":false)"), 9u);

  // Locking an already locked vault gives the same reply.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(call("POST", "/api/lock").body, R"({"data":{"locked":true}})");
  EXPECT_TRUE(lockable_vault_is_locked(vault));
  EXPECT_EQ(secret("conn:1:password"), std::nullopt);
}

TEST_F(LockRoutes, UnlockWithoutASecretsFileDoesNotClaimSuccess) {
  start(true, false);
  keys->key = key_of(7);
  // With no secrets_path the unlock fails with 500 before asking for the key, so no prompt is
  // recorded.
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
  // The data folder mixes program documents (secrets.enc, shared/profile.json) with the user's
  // notes.txt and a directory link that points outside it.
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
  // The data-dir variable is unset right after start(); the test relies on the directory having
  // been read during start(). Storage stays filesystem until TearDown.
  start(true, true, {dir_ / "webview"});
  ::unsetenv("LUMVEXDB_DATA_DIR");
  ASSERT_TRUE(sdk->storage);
  // A document changed in memory and not yet flushed when the reset comes.
  Profile changed;
  changed.settings.idle_timeout_minutes = 42;
  sdk->storage->save_profile("shared", changed);

  auto r = call("POST", "/api/reset/factory");
  // files_removed is 1 for the profile that was already on disk, and extra_paths_wiped is 1 for
  // the webview directory passed as a reset dir.
  EXPECT_EQ(r.body,
            R"({"data":{"master_key_deleted":true,"secrets_file_deleted":true,"files_removed":1,)"
            R"("legacy_keychain_entries_deleted":0,"extra_paths_wiped":1,"errors":[]}})");
  EXPECT_TRUE(lockable_vault_is_locked(vault));
  EXPECT_FALSE(fs::exists(data / "secrets.enc"));
  EXPECT_FALSE(fs::exists(data / "shared"));
  EXPECT_FALSE(fs::exists(dir_ / "webview"));
  EXPECT_TRUE(fs::exists(data / "notes.txt"));
  // The link itself is kept and its target is not followed, so keep.txt outside survives.
  EXPECT_TRUE(fs::is_symlink(data / "linked"));
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "keep.txt"));

  // The profile changed in memory before the reset must not be written back by a later flush, even
  // though the flush reports success.
  auto flushed = boost::asio::co_spawn(io_, sdk->storage->flush_dirty(), boost::asio::use_future).get();
  EXPECT_TRUE(flushed);
  EXPECT_FALSE(fs::exists(data / "shared" / "profile.json"));

  auto again = call("POST", "/api/reset/factory");
  // A second reset finds no documents (files_removed 0) but still reports the key, the secrets
  // file and the webview path.
  EXPECT_EQ(again.body,
            R"({"data":{"master_key_deleted":true,"secrets_file_deleted":true,"files_removed":0,)"
            R"("legacy_keychain_entries_deleted":0,"extra_paths_wiped":1,"errors":[]}})");
}

// Every file below dir (links as links), with its text; what a reset must leave alone.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // symlink_status keeps links from being followed, so a dangling link is recorded by its target
  // text without error. Directories themselves are not entries, so only files and links are
  // compared.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), dir).generic_string();
    if (fs::is_symlink(it->symlink_status())) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (fs::is_regular_file(it->symlink_status())) {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

// A data folder that is also the user's: a foreign tree (some of it named like the
// program's documents) and links survive byte for byte; the documents waiting for a flush
// never come back, by the background flush or the quit's; the legacy credential-store
// entries go.
TEST_F(LockRoutes, FactoryResetKeepsForeignFilesAndLetsNothingComeBack) {
  const fs::path home = dir_ / "home";
  // code/profile.json shares a name with the program's documents, but it sits in a user folder and
  // must survive.
  const std::map<std::string, std::string> foreign = {
      {"code/repo/workspace.json", R"({"folders":[{"path":"."}]})"},
      {"code/keep.txt", "important"},
      {"code/profile.json", "someone else's"},
  };
  for (const auto& [rel, text] : foreign) {
    fs::create_directories((home / rel).parent_path());
    std::ofstream(home / rel) << text;
  }
  fs::create_symlink(dir_ / "nowhere", home / "dangling");
  fs::create_symlink(dir_ / "nowhere-either", home / "code" / "dangling");
  // The snapshot is taken before secrets.enc moves in, so after the reset deletes it the tree must
  // equal this snapshot exactly.
  const auto before = tree_of(home);
  fs::rename(secrets_path, home / "secrets.enc");
  secrets_path = home / "secrets.enc";

  auto credentials = std::make_shared<auth::MemoryCredentialStore>();
  const std::string service(auth::kAppIdentifier);
  // The first five names refer to the connections, vault and AI provider added to the profile
  // below; "unrelated" refers to none of them.
  for (const char* name : {"user:shared:conn:c1:password", "conn:c1:password", "conn:c2:password",
                           "user:shared:lumvex-vault:v1:config", "ai:openai:api-key", "unrelated"})
    ASSERT_TRUE(credentials->store(service, name, "old secret"));
  // Set before start() so the wiring receives a keychain built over this in-memory credential
  // store.
  keychain = std::make_shared<auth::MasterKeyKeychain>(credentials, auth::make_platform_consent_verifier());

  ::setenv("LUMVEXDB_STORAGE", "filesystem", 1);
  ::setenv("LUMVEXDB_DATA_DIR", home.c_str(), 1);
  start(true, true, {dir_ / "webview"});
  ::unsetenv("LUMVEXDB_DATA_DIR");
  keys->key = key_of(7);
  // The session and the routes below need an unlocked vault.
  ASSERT_EQ(call("POST", "/api/lock/unlock").status, 200u);
  // A session, and documents changed through the routes and not yet flushed: nothing of
  // the namespace is on disk yet.
  auto opened = call("POST", "/api/connect",
                     R"({"type":"sqlite","create_if_missing":true,"host":")" + (dir_ / "s.db").string() + R"("})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  // The token is passed as the session cookie for the scratchpad routes.
  const std::string token = parse_json(opened.body)->find("data")->find("token")->as_string();
  auto pad = call("PUT", "/api/scratchpads/p1", R"({"title":"unsaved","cells":[]})", token);
  ASSERT_EQ(pad.status, 200u) << pad.body;
  // Adds connections c1 and c2, vault v1 and the openai provider with an API key, matching the
  // credential names stored above.
  auto profile = boost::asio::co_spawn(io_, sdk->storage->update_profile("shared", [](Profile& p) {
    for (const char* id : {"c1", "c2"}) {
      SavedConnection c;
      c.id = id;
      c.name = id;
      c.database_type = "sqlite";
      p.saved_connections.push_back(c);
    }
    p.vault_descriptors.push_back(VaultDescriptor{"v1", "Team", std::nullopt, std::nullopt, "t"});
    p.ai.provider = "openai";
    p.ai.has_api_key = true;
  }), boost::asio::use_future).get();
  ASSERT_TRUE(profile);

  auto r = call("POST", "/api/reset/factory");
  // files_removed is 0 because none of the changed documents had been flushed to disk.
  EXPECT_EQ(r.body,
            R"({"data":{"master_key_deleted":true,"secrets_file_deleted":true,"files_removed":0,)"
            R"("legacy_keychain_entries_deleted":6,"extra_paths_wiped":1,"errors":[]}})");
  EXPECT_EQ(credentials->size(), 1u) << "only the entry the reset does not name is left";
  // value() of the lookup result is true when the entry still exists.
  EXPECT_TRUE(credentials->lookup(service, "unrelated").value());

  // A save after the reset is refused (the reset locked the store, and the repository is
  // closed behind the lock), and the flushes write nothing.
  auto late = call("PUT", "/api/scratchpads/p2", R"({"title":"late","cells":[]})", token);
  EXPECT_NE(late.status, 200u) << late.body;
  auto flushed = boost::asio::co_spawn(io_, sdk->storage->flush_dirty(), boost::asio::use_future).get();
  EXPECT_TRUE(flushed);
  handle_.shutdown.send();  // the graceful stop the quit route takes flushes once more
  handle_.server_task.wait();
  // The server is already stopped, so TearDown must not send shutdown again.
  started_ = false;
  // Every foreign file and link must match the snapshot byte for byte, and nothing may have been
  // added.
  EXPECT_EQ(tree_of(home), before);
}

// Without a secrets file (a headless run with no key store) the documents still go.
TEST_F(LockRoutes, FactoryResetWithoutASecretsFileStillRemovesTheDocuments) {
  const fs::path data = dir_ / "plain";
  fs::create_directories(data / "shared");
  std::ofstream(data / "shared" / "profile.json") << R"({"settings":{"idle_timeout_minutes":3}})";
  ::setenv("LUMVEXDB_STORAGE", "filesystem", 1);
  ::setenv("LUMVEXDB_DATA_DIR", data.c_str(), 1);
  // with_secrets_path=false: wiring gets no secrets file.
  start(true, false);
  ::unsetenv("LUMVEXDB_DATA_DIR");
  auto r = call("POST", "/api/reset/factory");
  EXPECT_EQ(r.status, 200u) << r.body;
  // The preexisting shared/profile.json counts as the one file removed, and the missing secrets
  // file is not reported as an error.
  EXPECT_NE(r.body.find(R"("files_removed":1)"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("errors":[])"), std::string::npos) << r.body;
  EXPECT_FALSE(fs::exists(data / "shared"));
}

TEST_F(LockRoutes, ServerModeHasNoReset) {
  start(false);
  auto r = call("POST", "/api/reset/factory");
  EXPECT_EQ(r.status, 404u);
  EXPECT_NE(r.body.find("Not found: /api/reset/factory"), std::string::npos) << r.body;
  // The route does not exist, so the secrets file is left in place.
  EXPECT_TRUE(fs::exists(secrets_path));
}

}  // namespace
}  // namespace lumvex::app
