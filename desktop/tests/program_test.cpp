// The window program itself, started as a child process against a real Secret Service
// (gnome-keyring in a private D-Bus session) and a real data directory. Legacy entries are
// planted with secret-tool, an independent client, so the attributes the program looks up
// are checked too. Run by the CTest `desktop.program` under dbus-run-session and xvfb-run.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "lumvex/core/encoding.hpp"
#include "lumvex/core/records/stored.hpp"
#include "lumvex/core/secrets_vault.hpp"
#include "lumvex/auth/credential_store.hpp"
#include "lumvex/auth/master_key_keychain.hpp"

extern char** environ;

using namespace lumvex;
using namespace lumvex::auth;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSchema = "com.lumvexdb.desktop.Credential";

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<char*> c_argv(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// Runs a command with `input` on its standard input; its exit status, or -1.
int run_command(std::vector<std::string> args, std::string_view input = {}) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto argv = c_argv(args);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[0]);
  if (rc == 0 && !input.empty()) (void)!::write(pipe_fds[1], input.data(), input.size());
  ::close(pipe_fds[1]);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Writes an entry the way the program's credential store does: its schema name plus the
// service and account attributes.
void plant_entry(std::string_view account, std::string_view secret) {
  int rc = run_command({"secret-tool", "store", "--label=LumvexDB legacy", "xdg:schema", kSchema, "service",
                        std::string(kAppIdentifier), "account", std::string(account)},
                       secret);
  ASSERT_EQ(rc, 0) << "secret-tool store " << account;
}

std::optional<std::string> entry(std::string_view account) {
  auto r = make_secret_service_store()->lookup(kAppIdentifier, account);
  if (!r) {
    ADD_FAILURE() << "lookup " << account << ": " << r.error();
    return std::nullopt;
  }
  if (!*r) return std::nullopt;
  return (*r)->str();
}

std::string key_text(const std::array<std::uint8_t, 32>& raw) {
  return base64_encode(raw.data(), raw.size(), Base64Alphabet::Standard, Base64Padding::Unpadded);
}

// The secrets file opened with the master key the keychain holds now.
std::shared_ptr<SecretStore> open_secrets(const fs::path& path) {
  auto text = entry(kMasterKeyAccount);
  if (!text) return nullptr;
  auto bytes = base64_decode(*text, Base64Alphabet::Standard, Base64Padding::Unpadded);
  if (!bytes || bytes->size() != 32) return nullptr;
  std::array<std::uint8_t, 32> raw{};
  std::copy(bytes->begin(), bytes->end(), raw.begin());
  auto vault = lockable_vault_new();
  if (!unlock_secrets_vault(vault, path, MasterKey(raw))) return nullptr;
  return lockable_vault_handle(vault);
}

std::string secret(const std::shared_ptr<SecretStore>& store, std::string_view name) {
  auto r = store->get_secret(name);
  if (!r || !*r) return "<none>";
  return (*r)->str();
}

// One launch of the program, its standard output and error collected in a file.
class Launch {
 public:
  Launch(const std::string& bin, const std::map<std::string, std::string>& env, fs::path out) : out_(std::move(out)) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      if (!env.contains(std::string(kv.substr(0, kv.find('='))))) env_text.emplace_back(kv);
    }
    for (const auto& [k, v] : env) env_text.push_back(std::string(k).append("=").append(v));
    std::vector<std::string> args{bin};
    auto argv = c_argv(args);
    auto envp = c_argv(env_text);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Launch() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  std::string output() const { return file_text(out_); }

  // Polls the output for a line part while the program runs.
  bool wait_for(std::string_view text, std::chrono::seconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (output().find(text) != std::string::npos) return true;
      if (pid_ <= 0 || exited()) return output().find(text) != std::string::npos;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Asks the running instance to quit through its exported actions (the menu's Quit,
  // which closes the window), then waits for the process: its exit status, or nothing
  // when it is still running after the limit (the serve loop's 10 s grace plus the flush).
  std::optional<int> quit(std::chrono::seconds limit = 15s) {
    run_command({"gdbus", "call", "--session", "--dest", "com.lumvexdb.desktop", "--object-path",
                 "/com/lumvexdb/desktop", "--method", "org.gtk.Actions.Activate", "quit", "[]", "{}"});
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (exited()) return status_;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

 private:
  bool exited() {
    if (status_ || pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  fs::path out_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class DesktopProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("LUMVEX_DESKTOP_BIN");
    if (!bin || !std::getenv("DISPLAY") || !std::getenv("LUMVEX_KEYRING_TESTS"))
      GTEST_SKIP() << "needs LUMVEX_DESKTOP_BIN, a display and the keyring session (CTest desktop.program)";
    bin_ = bin;
    root_ = fs::temp_directory_path() / ("lumvex-program-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(data());
    clear_entries();
  }
  void TearDown() override {
    if (bin_.empty()) return;
    clear_entries();
    fs::remove_all(root_);
  }

  static void clear_entries() {
    run_command({"secret-tool", "clear", "service", std::string(kAppIdentifier)});
  }

  fs::path data() const { return root_ / "data"; }
  fs::path marker() const { return data() / ".migration-complete-v2"; }
  fs::path secrets_file() const { return data() / "secrets.enc"; }

  std::unique_ptr<Launch> launch() {
    std::map<std::string, std::string> env{
        {"LUMVEXDB_DATA_DIR", data().string()},
        {"LUMVEXDB_STORAGE", "filesystem"},
        {"LUMVEXDB_SESSION_FILE", (root_ / "sessions.json").string()},
        {"XDG_STATE_HOME", (root_ / "state").string()},
        {"XDG_CONFIG_HOME", (root_ / "config").string()},
        {"LUMVEXDB_LOG", "info"},
        {"NO_COLOR", "1"},
        {"AWS_EC2_METADATA_DISABLED", "true"},
    };
    ++launches_;
    auto l = std::make_unique<Launch>(bin_, env, root_ / ("run" + std::to_string(launches_) + ".log"));
    EXPECT_TRUE(l->wait_for("LumvexDB desktop server ready")) << l->output();
    return l;
  }

  // Waits for the last start-up line, closes the program and checks that it ended cleanly.
  static void close_after(Launch& l, std::string_view last_line) {
    EXPECT_TRUE(l.wait_for(last_line)) << l.output();
    auto status = l.quit();
    ASSERT_TRUE(status.has_value()) << "still running after the quit\n" << l.output();
    EXPECT_EQ(*status, 0) << l.output();
    EXPECT_NE(l.output().find("LumvexDB shutdown complete"), std::string::npos) << l.output();
  }

  static std::size_t count(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  void write_profile(const Profile& p) { write_file(data() / "shared" / "profile.json", write_profile_json(p, true)); }

  static Profile profile_with(std::initializer_list<const char*> ids, std::optional<std::string> ai_provider) {
    Profile p;
    for (const char* id : ids) {
      SavedConnection c;
      c.id = id;
      c.name = std::string("conn ") + id;
      c.database_type = "postgres";
      c.host = "127.0.0.1";
      c.has_password = true;
      p.saved_connections.push_back(c);
    }
    if (ai_provider) {
      p.ai.provider = ai_provider;
      p.ai.has_api_key = true;
    }
    return p;
  }

  std::string bin_;
  fs::path root_;
  int launches_ = 0;
};

}  // namespace

TEST_F(DesktopProgram, copies_legacy_entries_once_and_keeps_newer_secrets) {
  write_profile(profile_with({"c1", "c2"}, "openai"));
  plant_entry("user:shared:conn:c1:password", "pw-c1-legacy");
  plant_entry("conn:c2:password", "pw-c2-legacy");  // only under the older unscoped name
  plant_entry("ai:openai:api-key", "sk-legacy");

  {
    auto first = launch();
    close_after(*first, "Legacy keychain migration finished");
    std::string out = first->output();
    EXPECT_NE(out.find("First-launch master key initialized"), std::string::npos) << out;
    EXPECT_NE(out.find("Legacy keychain migration finished migrated=3 skipped=0 errors=0"), std::string::npos) << out;
  }
  EXPECT_EQ(file_text(marker()), "v2\n");
  auto store = open_secrets(secrets_file());
  ASSERT_TRUE(store);
  EXPECT_EQ(secret(store, "user:shared:conn:c1:password"), "pw-c1-legacy");
  EXPECT_EQ(secret(store, "user:shared:conn:c2:password"), "pw-c2-legacy");
  EXPECT_EQ(secret(store, "ai:openai:api-key"), "sk-legacy");
  EXPECT_EQ(entry("conn:c2:password"), "pw-c2-legacy");  // legacy entries are only read

  // The user changes a password in the app; the legacy entry changes too, to an older value.
  ASSERT_TRUE(store->set_secret("user:shared:conn:c1:password", "pw-c1-new"));
  plant_entry("user:shared:conn:c1:password", "pw-c1-stale");
  std::string sealed = file_text(secrets_file());

  {
    auto second = launch();
    close_after(*second, "Secrets vault unlocked from keychain");
    EXPECT_EQ(count(second->output(), "Legacy keychain migration"), 0u) << second->output();
  }
  EXPECT_EQ(file_text(secrets_file()), sealed);

  // Without the marker the copy runs again but keeps what the secret store already holds.
  fs::remove(marker());
  {
    auto third = launch();
    close_after(*third, "Legacy keychain migration finished");
    EXPECT_NE(third->output().find("Legacy keychain migration finished migrated=0 skipped=3 errors=0"),
              std::string::npos)
        << third->output();
  }
  EXPECT_EQ(file_text(marker()), "v2\n");
  EXPECT_EQ(file_text(secrets_file()), sealed);
  store = open_secrets(secrets_file());
  ASSERT_TRUE(store);
  EXPECT_EQ(secret(store, "user:shared:conn:c1:password"), "pw-c1-new");
}

TEST_F(DesktopProgram, secrets_file_without_its_key_stays_locked_until_the_key_returns) {
  std::array<std::uint8_t, 32> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(7 * i + 3);
  {
    auto vault = lockable_vault_new();
    ASSERT_TRUE(unlock_secrets_vault(vault, secrets_file(), MasterKey(raw)));
    ASSERT_TRUE(lockable_vault_handle(vault)->set_secret("user:shared:conn:c1:password", "pw-kept"));
  }
  std::string sealed = file_text(secrets_file());
  write_profile(profile_with({"c1"}, std::nullopt));
  plant_entry("user:shared:conn:c1:password", "pw-legacy");

  {
    auto locked = launch();
    close_after(*locked, "No master key in the keychain but a secrets file exists");
    std::string out = locked->output();
    EXPECT_EQ(count(out, "First-launch master key"), 0u) << out;
    EXPECT_EQ(count(out, "Legacy keychain migration"), 0u) << out;  // skipped while locked
  }
  EXPECT_EQ(entry(kMasterKeyAccount), std::nullopt);  // no new key was made
  EXPECT_EQ(file_text(secrets_file()), sealed);
  EXPECT_FALSE(fs::exists(marker()));

  plant_entry(kMasterKeyAccount, key_text(raw));
  {
    auto unlocked = launch();
    close_after(*unlocked, "Legacy keychain migration finished");
    std::string out = unlocked->output();
    EXPECT_NE(out.find("Secrets vault unlocked from keychain"), std::string::npos) << out;
    // The stored password was read from the file, so the legacy one is not copied over it.
    EXPECT_NE(out.find("Legacy keychain migration finished migrated=0 skipped=1 errors=0"), std::string::npos)
        << out;
  }
  EXPECT_EQ(file_text(marker()), "v2\n");
  EXPECT_EQ(entry(kMasterKeyAccount), key_text(raw));
  auto store = open_secrets(secrets_file());
  ASSERT_TRUE(store);
  EXPECT_EQ(secret(store, "user:shared:conn:c1:password"), "pw-kept");
}

TEST_F(DesktopProgram, legacy_settings_document_supplies_only_settings_and_is_never_written) {
  // A legacy document in the profile's form: the repository takes only settings from it
  // (a namespace without a profile of its own), so the migration finds no entries to copy.
  Profile legacy = profile_with({"c1"}, "openai");
  legacy.settings.theme = "light";
  std::string legacy_text = write_profile_json(legacy, true);
  write_file(data() / "config" / "settings.json", legacy_text);
  plant_entry("user:shared:conn:c1:password", "pw-c1");
  plant_entry("ai:openai:api-key", "sk");

  {
    auto l = launch();
    close_after(*l, "Legacy keychain migration finished");
    EXPECT_NE(l->output().find("Legacy keychain migration finished migrated=0 skipped=0 errors=0"), std::string::npos)
        << l->output();
  }
  EXPECT_EQ(file_text(marker()), "v2\n");
  // Loading changed nothing, so the shutdown flush wrote no profile and left the legacy file alone.
  EXPECT_FALSE(fs::exists(data() / "shared" / "profile.json"));
  EXPECT_EQ(file_text(data() / "config" / "settings.json"), legacy_text);
}
