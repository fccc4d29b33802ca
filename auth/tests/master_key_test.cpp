/*
 * Tests for the master-key keychain and the startup unlock flow. Each Fixture joins an in-memory
 * credential store and a scripted consent verifier into one MasterKeyKeychain, and every async
 * call is run to completion with run_sync. Results are compared by their exact error text, so any
 * change to message wording in the keychain or the unlock flow breaks these tests.
 * StartupUnlockTest adds a temporary directory for the encrypted secrets file and a capturing log
 * sink, and uses the Fixture's keychain as the vault's master key store. The last test uses a real
 * Secret Service session and runs only when LUMVEX_KEYRING_TESTS is set.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "lumvex/core/encoding.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/auth/master_key_keychain.hpp"
#include "lumvex/auth/startup_unlock.hpp"
#include "test_support.hpp"

using namespace lumvex;
using namespace lumvex::auth;
using lumvex::auth::testing::run_sync;
namespace fs = std::filesystem;

namespace {

// The store and the verifier are shared pointers also held by the keychain, so a test can plant
// entries or script prompt outcomes behind the keychain's back.
struct Fixture {
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<ScriptedConsentVerifier> consent = std::make_shared<ScriptedConsentVerifier>();
  std::shared_ptr<MasterKeyKeychain> keychain = std::make_shared<MasterKeyKeychain>(store, consent);
  // Writes raw text under the master key's account with no encoding step, which lets tests plant
  // malformed entries; an ASSERT failure here returns only from this helper, not from the calling
  // test.
  void put_key_text(std::string text) { ASSERT_TRUE(store->store(kAppIdentifier, kMasterKeyAccount, text)); }
};

// Collapses a result to "ok" or its error message, so success and every failure can be compared as
// one string.
std::string key_error(const KeyResult<MasterKey>& r) { return r ? "ok" : r.error().message(); }

}  // namespace

// A 32-byte key encodes to 43 characters of unpadded base64 (32 × 4 / 3 = 42.67, rounded up), so
// the length check proves both size and format. requests() is 1 after one read, which shows that
// initialising the key prompts nobody.
TEST(MasterKey, first_key_is_43_chars_of_unpadded_base64_and_reads_back) {
  Fixture f;
  EXPECT_FALSE(*run_sync(f.keychain->master_key_exists()));
  auto created = run_sync(f.keychain->initialize_master_key());
  ASSERT_TRUE(created);
  auto text = f.store->lookup(kAppIdentifier, kMasterKeyAccount);
  // The lookup result has two layers, one for a store failure and one for a missing entry, and
  // both must be set.
  ASSERT_TRUE(text && *text);
  EXPECT_EQ((*text)->size(), 43u);
  EXPECT_TRUE(*run_sync(f.keychain->master_key_exists()));
  auto read = run_sync(f.keychain->read_master_key("Unlock LumvexDB"));
  ASSERT_TRUE(read);
  EXPECT_TRUE(std::equal(read->data(), read->data() + 32, created->data()));
  EXPECT_EQ(f.consent->requests(), 1u);
}

// The two entries fail for different reasons. 32 bytes with padding give 44 characters ending in
// "=", refused as not unpadded. 31 bytes unpadded give 42 characters that decode cleanly but fail
// the 32-byte length check.
TEST(MasterKey, malformed_and_wrong_length_entries) {
  Fixture f;
  f.put_key_text(base64_encode(std::string(32, 'k'), Base64Alphabet::Standard, Base64Padding::Padded));  // 44, "="
  EXPECT_EQ(key_error(run_sync(f.keychain->read_master_key("p"))),
            "Keychain error: malformed key entry: not unpadded standard base64");
  f.put_key_text(base64_encode(std::string(31, 'k'), Base64Alphabet::Standard, Base64Padding::Unpadded));
  EXPECT_EQ(key_error(run_sync(f.keychain->read_master_key("p"))), "Keychain error: master key is 31 bytes, expected 32");
}

// Each case gets a fresh fixture with an initialised key and one scripted outcome.
// DeviceNotPresent still yields the key, like Verified. Canceled and RetriesExhausted share the
// cancel message, NotConfiguredForUser during a request is reported with its numeric status 2, and
// a failure string from the verifier is wrapped with the request label.
TEST(MasterKey, consent_results_map_to_errors) {
  struct Case {
    std::expected<ConsentResult, std::string> result;
    std::string want;
  } cases[] = {
      {ConsentResult::Verified, "ok"},
      {ConsentResult::DeviceNotPresent, "ok"},
      {ConsentResult::Canceled, "User cancelled the unlock prompt"},
      {ConsentResult::RetriesExhausted, "User cancelled the unlock prompt"},
      {ConsentResult::NotConfiguredForUser,
       "Keychain error: Windows Hello returned unexpected status: UserConsentVerificationResult(2)"},
      {std::unexpected(std::string("bus gone")), "Keychain error: UserConsentVerifier request: bus gone"},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(run_sync(f.keychain->initialize_master_key()));
    // The scripted outcome for the single read that follows.
    f.consent->results.push_back(c.result);
    EXPECT_EQ(key_error(run_sync(f.keychain->read_master_key("p"))), c.want);
  }
}

// With availability set to NotConfiguredForUser, reads go straight to the store: requests() stays
// 0 and a fall-back line is logged. A read before any key exists gives the setup message rather
// than a store error. Deleting twice succeeds both times, and loading an absent per-connection
// entry yields an empty optional, not an error.
TEST(MasterKey, no_prompt_when_consent_is_unavailable_and_missing_entries_are_not_errors) {
  Fixture f;
  auto sink = std::make_shared<log::CaptureSink>();
  log::add_sink(sink);
  f.consent->availability = ConsentAvailability::NotConfiguredForUser;
  EXPECT_EQ(key_error(run_sync(f.keychain->read_master_key("p"))), "Master key not initialised \u2014 run setup first");
  ASSERT_TRUE(run_sync(f.keychain->initialize_master_key()));
  EXPECT_TRUE(run_sync(f.keychain->read_master_key("p")));
  EXPECT_EQ(f.consent->requests(), 0u);
  log::remove_sink(sink);
  EXPECT_TRUE(sink->contains("falling back to plain keyring read"));
  EXPECT_TRUE(run_sync(f.keychain->delete_master_key()));
  EXPECT_TRUE(run_sync(f.keychain->delete_master_key()));
  EXPECT_FALSE(*run_sync(f.keychain->master_key_exists()));
  EXPECT_FALSE(f.keychain->load("conn:1:password")->has_value());
}

// On a failing store, each operation prefixes the store's message with its own label ("keyring
// exists", "keyring write"), while load reports it as an internal AppError with no such label.
TEST(MasterKey, store_failures_carry_their_layer) {
  Fixture f;
  f.store->fail_with("dbus: no reply");
  EXPECT_EQ(run_sync(f.keychain->master_key_exists()).error().message(), "Keychain error: keyring exists: dbus: no reply");
  EXPECT_EQ(key_error(run_sync(f.keychain->initialize_master_key())), "Keychain error: keyring write: dbus: no reply");
  EXPECT_EQ(f.keychain->load("x").error(), AppError::internal("Keychain error: dbus: no reply"));
}

// The handle is set through a free function rather than through the fixture, and the prompt's
// owner must be the first value, 0x1234, even after a second call.
TEST(MasterKey, prompt_is_parented_to_the_main_window_once_known) {
  Fixture f;
  ASSERT_TRUE(run_sync(f.keychain->initialize_master_key()));
  set_main_window_handle(0x1234);
  set_main_window_handle(0x9999);  // the first value wins
  ASSERT_TRUE(run_sync(f.keychain->read_master_key("p")));
  EXPECT_EQ(f.consent->last_owner(), 0x1234u);
}

// The lock state is asked for every few seconds; the fall-back past the missing consent
// prompt is logged once, not on every ask.
TEST(MasterKey, the_consent_fall_back_is_logged_once) {
  // This test uses the platform consent verifier, not the scripted one, and expects it to report
  // unavailable. Counting matching records, rather than calling contains(), is what tells one log
  // line apart from five.
  auto sink = std::make_shared<log::CaptureSink>();
  log::add_sink(sink);
  auto keychain = std::make_shared<MasterKeyKeychain>(std::make_shared<MemoryCredentialStore>(),
                                                      make_platform_consent_verifier());
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(keychain->hello_available());
  log::remove_sink(sink);
  std::size_t lines = 0;
  for (const auto& r : sink->records())
    if (r.message.find("falling back to plain keyring read") != std::string::npos) ++lines;
  EXPECT_EQ(lines, 1u);
}

// Holds the shared state for the startup tests. SetUp points the unlock context at the fixture's
// keychain, a fresh vault and secrets.enc in a private directory. TearDown detaches the sink and
// deletes the directory, so no secrets file carries over to another test.
class StartupUnlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id plus the test name keeps the directory distinct between tests and between
    // concurrent test processes.
    dir = fs::temp_directory_path() / ("lumvex-unlock-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    ctx.master_key_store = f.keychain;
    ctx.vault = lockable_vault_new();
    ctx.secrets_path = dir / "secrets.enc";
    log::add_sink(sink);
  }
  void TearDown() override {
    log::remove_sink(sink);
    fs::remove_all(dir);
  }
  Fixture f;
  VaultUnlockContext ctx;
  fs::path dir;
  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
};

// The first launch finds no key, creates one and opens the vault, and the set_secret call writes
// the file. Copying the context with a new vault stands for the next launch: it has the same
// keychain and path, and it must read "v" back with the stored key.
TEST_F(StartupUnlockTest, first_launch_creates_the_key_and_the_next_launch_unlocks_with_it) {
  run_sync(unlock_vault_at_startup(ctx));
  EXPECT_TRUE(sink->contains("First-launch master key initialized"));
  EXPECT_FALSE(lockable_vault_is_locked(ctx.vault));
  ASSERT_TRUE(lockable_vault_handle(ctx.vault)->set_secret("k", "v"));

  VaultUnlockContext next = ctx;
  next.vault = lockable_vault_new();
  run_sync(unlock_vault_at_startup(next));
  EXPECT_TRUE(sink->contains("Secrets vault unlocked from keychain"));
  EXPECT_EQ(lockable_vault_handle(next.vault)->get_secret("k")->value().str(), "v");
}

// The key exists, but consent is cancelled. The vault stays locked and the store still holds
// exactly one entry, which shows no replacement key was written; the logged text embeds the
// error's debug form.
TEST_F(StartupUnlockTest, cancelled_prompt_leaves_the_vault_locked_and_creates_no_key) {
  ASSERT_TRUE(run_sync(f.keychain->initialize_master_key()));
  f.consent->results.push_back(ConsentResult::Canceled);
  run_sync(unlock_vault_at_startup(ctx));
  EXPECT_TRUE(lockable_vault_is_locked(ctx.vault));
  EXPECT_TRUE(sink->contains("Master key exists but unlock failed: Auth { message: \"unlock cancelled\" }. App opens "
                             "in a locked state \u2014 the user can retry on the lock screen."));
  EXPECT_EQ(f.store->size(), 1u);
}

// The secrets file outlives its key here. Startup must refuse to create a fresh key, because a new
// key could never open the file; once the old text is restored, the same context unlocks and reads
// the original secret.
TEST_F(StartupUnlockTest, secrets_file_without_a_key_is_never_orphaned_by_a_new_key) {
  // Write a file with a key that then disappears from the credential store.
  {
    ASSERT_TRUE(run_sync(f.keychain->initialize_master_key()));
    run_sync(unlock_vault_at_startup(ctx));
    ASSERT_TRUE(lockable_vault_handle(ctx.vault)->set_secret("pg:1", "pw"));
  }
  // The key text is copied out before deletion so it can be put back later.
  auto saved = f.store->lookup(kAppIdentifier, kMasterKeyAccount);
  ASSERT_TRUE(saved && *saved);
  std::string key_text((*saved)->str());
  ASSERT_TRUE(run_sync(f.keychain->delete_master_key()));

  VaultUnlockContext again = ctx;
  again.vault = lockable_vault_new();
  run_sync(unlock_vault_at_startup(again));
  EXPECT_TRUE(lockable_vault_is_locked(again.vault));
  EXPECT_EQ(f.store->size(), 0u);  // no new key was made
  EXPECT_TRUE(sink->contains("not creating a new key"));

  // Once the entry comes back, the file opens with its contents.
  f.put_key_text(key_text);
  // The `again` context is reused; its vault is still locked from the previous attempt.
  run_sync(unlock_vault_at_startup(again));
  EXPECT_EQ(lockable_vault_handle(again.vault)->get_secret("pg:1")->value().str(), "pw");
}

// The logged error nests three texts: the unlock step's label, the keychain's layer label and the
// store's message. A failed existence check also leaves the vault locked.
TEST_F(StartupUnlockTest, failing_existence_check_is_logged_with_the_nested_texts) {
  f.store->fail_with("no bus");
  run_sync(unlock_vault_at_startup(ctx));
  EXPECT_TRUE(sink->contains("master_key_exists check failed: Internal { message: \"master key exists check: Keychain "
                             "error: keyring exists: no bus\" }"));
  EXPECT_TRUE(lockable_vault_is_locked(ctx.vault));
}

// Runs only inside tests/with_keyring.sh (a private D-Bus session with gnome-keyring).
TEST(SecretService, stores_reads_and_deletes_the_master_key) {
  // A separate app identifier keeps these entries apart from the default one. The test runs the
  // whole lifecycle on the real store: create, read, malformed entry, per-connection store, load
  // and delete, and finally deleting the master key.
  if (!std::getenv("LUMVEX_KEYRING_TESTS")) GTEST_SKIP() << "needs a Secret Service session (ctest auth.secret_service)";
  auto store = make_secret_service_store();
  auto keychain = std::make_shared<MasterKeyKeychain>(store, make_platform_consent_verifier(), "com.lumvexdb.test");
  EXPECT_FALSE(*run_sync(keychain->master_key_exists()));
  auto created = run_sync(keychain->initialize_master_key());
  ASSERT_TRUE(created) << created.error().message();
  auto read = run_sync(keychain->read_master_key("Unlock LumvexDB"));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(std::equal(read->data(), read->data() + 32, created->data()));
  auto text = store->lookup("com.lumvexdb.test", kMasterKeyAccount);
  ASSERT_TRUE(text && *text);
  EXPECT_EQ((*text)->size(), 43u);
  // Plants non-base64 text through the real store to check that the same format error comes back.
  ASSERT_TRUE(store->store("com.lumvexdb.test", kMasterKeyAccount, "not base64!"));
  EXPECT_EQ(run_sync(keychain->read_master_key("p")).error().message(),
            "Keychain error: malformed key entry: not unpadded standard base64");
  ASSERT_TRUE(keychain->store("conn:1:password", "secret"));
  EXPECT_EQ(keychain->load("conn:1:password")->value().str(), "secret");
  ASSERT_TRUE(keychain->delete_key("conn:1:password"));
  EXPECT_FALSE(keychain->load("conn:1:password")->has_value());
  ASSERT_TRUE(run_sync(keychain->delete_master_key()));
  EXPECT_FALSE(*run_sync(keychain->master_key_exists()));
}
