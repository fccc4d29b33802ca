/*
 * Tests the legacy keychain migration against an in-memory legacy credential store and a secrets
 * vault file in a per-test temporary directory. The fixture's MigrationInputs callbacks read
 * fixture state when they are called, so each test fills `profile` and the legacy entries before
 * it runs the migration. Two entry points are covered. migrate_legacy_keychain returns counts or
 * an error. run_legacy_migration logs the outcome, which the CaptureSink records, and writes the
 * marker file only when no errors were collected.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lumvex/core/log.hpp"
#include "lumvex/auth/credential_store.hpp"
#include "lumvex/auth/master_key_keychain.hpp"
#include "lumvex/desktop/migration.hpp"
#include "support.hpp"

using namespace lumvex;
using namespace lumvex::desktop;
using namespace lumvex::auth;
namespace fs = std::filesystem;

namespace {

class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and separate tests from sharing a
    // directory.
    dir = fs::temp_directory_path() / ("lumvex-migrate-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    vault = lockable_vault_new();
    std::array<std::uint8_t, 32> k{};
    // A fatal assertion here stops SetUp, and gtest then does not run the test body.
    ASSERT_TRUE(unlock_secrets_vault(vault, dir / "secrets.enc", MasterKey(k)));
    secrets = lockable_vault_handle(vault);
    legacy = std::make_shared<MemoryCredentialStore>();
    keychain = std::make_shared<MasterKeyKeychain>(legacy, make_platform_consent_verifier());
    log::add_sink(sink);
  }
  void TearDown() override {
    log::remove_sink(sink);
    fs::remove_all(dir);
  }
  MigrationInputs inputs() {
    MigrationInputs in;
    in.keychain = keychain;
    in.secret_store = secrets;
    // Lock state is read on each call, so a vault locked after inputs() is built is still seen as
    // locked.
    in.vault_locked = [this] { return lockable_vault_is_locked(vault); };
    // The coroutine returns the fixture's profile as it stands when the task runs.
    in.load_profile = [this]() -> AsyncResult<Profile> { co_return profile; };
    return in;
  }
  void legacy_entry(const std::string& name, const std::string& value) {
    // Legacy entries live under the application's service name, as the migration reads them.
    ASSERT_TRUE(legacy->store(kAppIdentifier, name, value));
  }
  fs::path dir;
  LockableVaultPtr vault;
  std::shared_ptr<SecretStore> secrets;
  std::shared_ptr<MemoryCredentialStore> legacy;
  std::shared_ptr<MasterKeyKeychain> keychain;
  Profile profile;
  // Attached in SetUp and detached in TearDown so log lines from one test are not seen by another.
  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
};

SavedConnection conn(std::string id) {
  SavedConnection c;
  c.id = std::move(id);
  return c;
}

}  // namespace

TEST_F(MigrationTest, fresh_install_writes_the_marker) {
  run_task(run_legacy_migration(inputs(), dir / ".migration-complete-v2"));
  std::ifstream in(dir / ".migration-complete-v2");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "v2\n");
  EXPECT_TRUE(sink->contains("Legacy keychain migration finished"));
}

// Traced: a is found under its scoped name, b only under the unscoped name and is written to the
// scoped one, and the vault config and AI key are copied too, giving 4 migrated; c has no entry,
// giving 1 skipped.
TEST_F(MigrationTest, copies_scoped_unscoped_vault_and_ai_entries) {
  profile.saved_connections = {conn("a"), conn("b"), conn("c")};
  profile.vault_descriptors = {VaultDescriptor{"v1", "Vault", {}, {}, "t"}};
  profile.ai.has_api_key = true;
  profile.ai.provider = "openai";
  legacy_entry("user:shared:conn:a:password", "pa");
  legacy_entry("conn:b:password", "pb");  // only the unscoped name
  legacy_entry("user:shared:lumvex-vault:v1:config", "{cfg}");
  legacy_entry("ai:openai:api-key", "sk");
  auto r = run_task(migrate_legacy_keychain(inputs()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->migrated, 4u);
  EXPECT_EQ(r->skipped, 1u);  // c has no password anywhere
  EXPECT_TRUE(r->errors.empty());
  EXPECT_EQ(secrets->get_secret("user:shared:conn:b:password")->value().str(), "pb");
  EXPECT_EQ(secrets->get_secret("ai:openai:api-key")->value().str(), "sk");
  EXPECT_EQ(legacy->size(), 4u);  // the legacy entries are only read
}

// A value already in the secret store wins over the legacy one, so nothing is counted as migrated.
TEST_F(MigrationTest, rerun_never_overwrites_a_newer_secret) {
  profile.saved_connections = {conn("a")};
  legacy_entry("user:shared:conn:a:password", "old");
  ASSERT_TRUE(secrets->set_secret("user:shared:conn:a:password", "new"));
  auto r = run_task(migrate_legacy_keychain(inputs()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->migrated, 0u);
  EXPECT_EQ(secrets->get_secret("user:shared:conn:a:password")->value().str(), "new");
}

TEST_F(MigrationTest, failures_are_collected_and_block_the_marker) {
  profile.saved_connections = {conn("a")};
  profile.ai.has_api_key = true;
  profile.ai.provider = "anthropic";
  // Every legacy read fails, so both the connection and the AI lookups add errors, and those
  // errors keep the marker from being written.
  legacy->fail_with("no bus");
  run_task(run_legacy_migration(inputs(), dir / ".migration-complete-v2"));
  EXPECT_FALSE(fs::exists(dir / ".migration-complete-v2"));
  EXPECT_TRUE(sink->contains("migration error: saved_connection_password read failed: Internal error"));
  EXPECT_TRUE(sink->contains("migration error: ai_api_key read failed: Internal error"));
}

// A locked vault makes the migration fail with Locked before anything is copied; the wrapper logs
// that message and writes no marker.
TEST_F(MigrationTest, locked_vault_and_profile_failures_end_early) {
  lockable_vault_lock(vault);
  auto r = run_task(migrate_legacy_keychain(inputs()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError(errors::Locked{}));
  run_task(run_legacy_migration(inputs(), dir / ".migration-complete-v2"));
  EXPECT_TRUE(sink->contains("Legacy keychain migration failed: App is locked."));
  EXPECT_FALSE(fs::exists(dir / ".migration-complete-v2"));
}
