/*
 * Unit tests for the SDK's standalone helpers: keychain key formats, splitting vault connection
 * ids, clamping query timeouts, migrating legacy keychain entries, turning vault failures into
 * user texts, building vault descriptors from a manual clock, the demo database path, and clearing
 * a directory. A map-backed secret store whose reads and writes can be made to fail drives the
 * migration test. The shared test support supplies log capture and a temp directory that removes
 * itself. Each test builds its own state, so the tests need no particular order.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "lumvex/sdk/utils.hpp"
#include "test_support.hpp"

namespace lumvex::sdk {
namespace {

// An in-memory secret store whose reads or writes can be made to fail.
class MapSecretStore final : public SecretStore {
 public:
  // Reads fail before the lookup when fail_reads is set. A missing key is a success holding an
  // empty optional, which the migration counts as not present rather than as an error.
  Result<std::optional<SecretString>> get_secret(std::string_view key) override {
    if (fail_reads) return fail(AppError::internal("keychain unavailable"));
    auto it = map.find(std::string(key));
    if (it == map.end()) return std::optional<SecretString>{};
    return std::optional<SecretString>(SecretString(it->second));
  }
  // A refused write returns before touching the map, so a test can check that nothing was copied.
  VoidResult set_secret(std::string_view key, std::string_view value) override {
    if (fail_writes) return fail(AppError::auth("vault is locked"));
    map[std::string(key)] = std::string(value);
    return {};
  }
  // Removal has no failure switch, and erasing a key that is not there is not an error.
  VoidResult remove_secret(std::string_view key) override {
    map.erase(std::string(key));
    return {};
  }
  std::map<std::string, std::string> map;
  bool fail_reads = false;
  bool fail_writes = false;
};

TEST(SdkUtils, secret_keys_have_their_fixed_forms) {
  EXPECT_EQ(saved_connection_password_key("alice", "c1"), "user:alice:conn:c1:password");
  EXPECT_EQ(vault_config_secret_key("a:b", "v1"), "user:a:b:lumvex-vault:v1:config");
}

// The prefix must be exactly lowercase "vault:" and the rest must hold a colon. Only the first
// colon after the prefix splits, so "vault:a:b:c" gives vault id "a" and record "b:c". An empty
// vault id before the colon is still accepted.
TEST(SdkUtils, split_vault_connection_id_cases) {
  using P = std::optional<std::pair<std::string_view, std::string_view>>;
  EXPECT_EQ(split_vault_connection_id("vault:"), P{});
  EXPECT_EQ(split_vault_connection_id("vault:abc"), P{});
  EXPECT_EQ(split_vault_connection_id("Vault:a:b"), P{});
  EXPECT_EQ(split_vault_connection_id("vault::x"), (P{{"", "x"}}));
  EXPECT_EQ(split_vault_connection_id("vault:a:b:c"), (P{{"a", "b:c"}}));
}

TEST(SdkUtils, query_timeout_is_clamped) {
  // Each pair is input then expected result. Values below 5 rise to 5, values above 3600 fall to
  // 3600, including the largest 32-bit value, and the bounds pass through unchanged.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 5}, {5, 5}, {6, 6}, {3600, 3600}, {4294967295u, 3600}};
  for (auto [in, out] : cases) EXPECT_EQ(clamp_query_timeout_secs(in), out) << in;
}

TEST(SdkUtils, migration_copies_counts_and_reports_failures) {
  MapSecretStore src, dst;
  MigrationTally tally;
  src.map["k1"] = "s3cret";
  testing::LogCapture logs;
  // The copy leaves the source entry in place. The log must name the action without ever showing
  // the secret value.
  migrate_legacy_keychain_entry(src, dst, "k1", "password", tally);
  EXPECT_EQ(dst.map["k1"], "s3cret");
  EXPECT_EQ(src.map.count("k1"), 1u);
  EXPECT_EQ(tally.copied, 1u);
  EXPECT_TRUE(logs.contains("migration: copied legacy keychain entry"));
  EXPECT_FALSE(logs.contains("s3cret"));

  // A key absent from the source counts as not present and writes nothing to the destination.
  migrate_legacy_keychain_entry(src, dst, "absent", "password", tally);
  EXPECT_EQ(tally.not_present, 1u);
  EXPECT_EQ(dst.map.count("absent"), 0u);

  // With writes refused, copied stays at 1 and an error labelled with the entry's kind is added.
  // Refusing reads then adds a second error after it, so errors keep their call order.
  dst.fail_writes = true;
  migrate_legacy_keychain_entry(src, dst, "k1", "ai key", tally);
  EXPECT_EQ(tally.copied, 1u);
  src.fail_reads = true;
  migrate_legacy_keychain_entry(src, dst, "k1", "vault config", tally);
  EXPECT_EQ(tally.errors, (std::vector<std::string>{"ai key write failed: " + AppError::auth("vault is locked").message(),
                                                    "vault config read failed: " + AppError::internal("keychain unavailable").message()}));
}

TEST(SdkUtils, vault_failures_map_to_user_texts) {
  using K = VaultOperationError::Kind;
  // Each kind maps to a fixed text. Failed puts its detail after a prefix, and RecordNotFound
  // drops its detail. Both folder refusals, Refused and NoSharedFolder, become the access-denied
  // error rather than an internal one.
  EXPECT_EQ(vault_error_message({K::Timeout, ""}),
            AppError::internal(
                "Lumvex Vault did not respond in time. Check the token's data center is reachable and try again."));
  EXPECT_EQ(vault_error_message({K::Failed, "boom"}), AppError::internal("Lumvex Vault: boom"));
  EXPECT_EQ(vault_error_message({K::RecordNotFound, "uid"}), AppError::internal("Vault record not found"));
  using F = VaultFolderError::Kind;
  EXPECT_EQ(vault_folder_error_message({F::Refused, "no access"}), AppError(errors::VaultAccessDenied{"no access"}));
  EXPECT_EQ(vault_folder_error_message({F::Other, "x"}), AppError::internal("Lumvex Vault folder: x"));
  EXPECT_EQ(vault_folder_error_message({F::NoSharedFolder, ""}).code(), "VAULT_ACCESS_DENIED");
}

TEST(SdkUtils, vault_descriptor_has_a_v4_id_and_an_offset_time) {
  ManualClock clock;  // starts on a whole second
  auto d = new_vault_descriptor("Laptop", std::string("host1"), std::nullopt, clock);
  // A fresh id is UUID-shaped: 36 characters with the version digit 4 at index 14. Two descriptors
  // made in turn never share an id.
  ASSERT_EQ(d.vault_id.size(), 36u);
  EXPECT_EQ(d.vault_id[14], '4');
  EXPECT_EQ(d.created_at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(d.name, "Laptop");
  EXPECT_EQ(d.hostname, "host1");
  EXPECT_NE(new_vault_descriptor("x", {}, {}, clock).vault_id, d.vault_id);
  // The fraction appears only when non-zero, with just the digits it needs: 250 ms prints three
  // digits, and adding 1 µs prints six.
  clock.advance(std::chrono::milliseconds(250));
  EXPECT_EQ(new_vault_descriptor("x", {}, {}, clock).created_at, "2026-01-01T00:00:00.250+00:00");
  clock.advance(std::chrono::microseconds(1));
  EXPECT_EQ(new_vault_descriptor("x", {}, {}, clock).created_at, "2026-01-01T00:00:00.250001+00:00");
}

TEST(SdkUtils, demo_database_lives_under_the_temp_dir) {
  EXPECT_EQ(demo_database_path(), std::filesystem::temp_directory_path() / "lumvexdb" / "demo" / "chinook.db");
}

TEST(SdkUtils, clear_directory_contents_removes_links_as_entries_and_keeps_their_targets) {
  namespace fs = std::filesystem;
  testing::TempDir tmp;
  // A directory that does not exist counts as zero entries removed, not as an error.
  EXPECT_EQ(clear_directory_contents(tmp.path() / "missing").value(), 0u);
  const auto outside = tmp.path() / "outside";
  fs::create_directories(outside / "dir");
  std::ofstream(outside / "file") << "k";
  std::ofstream(outside / "dir" / "keep") << "k";

  using Make = void (*)(const fs::path& dir, const fs::path& outside);
  // Every case fills the same target, which each clear empties again. The count covers only
  // top-level names: a nested folder counts once, and a link counts as one entry whatever it
  // points to.
  const struct Case {
    const char* name;
    Make make;
    std::uint64_t entries;
  } cases[] = {
      {"files and nested folders",
       [](const fs::path& d, const fs::path&) {
         fs::create_directories(d / "sub" / "deeper");
         std::ofstream(d / "a") << "1";
         std::ofstream(d / "sub" / "deeper" / "c") << "3";
       },
       2},
      {"dangling link before a file",
       [](const fs::path& d, const fs::path& o) {
         // The link's target does not exist, so the link must be removed as an entry without being
         // resolved.
         fs::create_symlink(o / "gone", d / "0-dangling");
         std::ofstream(d / "1-file") << "1";
       },
       2},
      {"link to a folder outside",
       [](const fs::path& d, const fs::path& o) { fs::create_directory_symlink(o / "dir", d / "link"); }, 1},
      {"link to a file outside",
       [](const fs::path& d, const fs::path& o) { fs::create_symlink(o / "file", d / "link"); }, 1},
      {"link to itself",
       [](const fs::path& d, const fs::path&) { fs::create_symlink(d / "loop", d / "loop"); }, 1},
      {"every kind together",
       [](const fs::path& d, const fs::path& o) {
         fs::create_symlink(o / "gone", d / "dangling");
         fs::create_directory_symlink(o / "dir", d / "dirlink");
         fs::create_symlink(o / "file", d / "filelink");
         fs::create_directories(d / "sub");
         std::ofstream(d / "sub" / "x") << "x";
         std::ofstream(d / "f") << "f";
       },
       5},
  };
  for (const auto& c : cases) {
    const auto dir = tmp.path() / "target";
    fs::create_directories(dir);
    c.make(dir, outside);
    auto removed = clear_directory_contents(dir);
    ASSERT_TRUE(removed) << c.name << ": " << removed.error().message();
    EXPECT_EQ(*removed, c.entries) << c.name;
    // The target must survive empty, and the files outside must still exist, which shows that
    // links were removed rather than followed.
    EXPECT_TRUE(fs::is_directory(dir)) << c.name;
    EXPECT_TRUE(fs::is_empty(dir)) << c.name;
    EXPECT_TRUE(fs::exists(outside / "file")) << c.name;
    EXPECT_TRUE(fs::exists(outside / "dir" / "keep")) << c.name;
  }

  // A file where the directory should be is an error, not "nothing to do".
  std::ofstream(tmp.path() / "file") << "x";
  EXPECT_FALSE(clear_directory_contents(tmp.path() / "file"));
}

}  // namespace
}  // namespace lumvex::sdk
