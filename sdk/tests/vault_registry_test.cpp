/*
 * Integration tests for the vault registry and the saved-connection flow: attaching, listing,
 * refreshing and removing vaults; merging local and vault entries; syncing the storage vault;
 * saving connections; and resolving them into sessions. The fixture builds an SDK with whichever
 * SQL drivers were compiled in, in-memory storage, and a lock-guarded secret store whose writes
 * and removals can be refused. A manual clock reaches the calls through the call options. Records
 * are seeded into the shared fake vault under test-specific uids. The fake's request transcript
 * counts calls, and a capture sink collects warnings. Database connects run only when the matching
 * driver is built and, for PostgreSQL, a service is configured in the environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "fake_vault.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/core/records/responses.hpp"
#include "lumvex/core/records/stored.hpp"
#include "lumvex/sdk/saved_connections.hpp"
#include "lumvex/sdk/storage_repo.hpp"
#include "lumvex/sdk/vault/attach.hpp"
#include "lumvex/sdk/vault/registry.hpp"
#include "lumvex/sdk/vault/storage_sync.hpp"
#include "lumvex/storage/memory.hpp"
#include "test_support.hpp"
#if LUMVEX_SDK_HAVE_POSTGRES
#include "lumvex/postgres/postgres_driver.hpp"
#endif
#if LUMVEX_SDK_HAVE_SQLITE
#include <filesystem>
#include <fstream>

#include "lumvex/sqlite/sqlite_driver.hpp"
#endif

namespace lumvex::sdk {
namespace {

using vault_sdk::testing::FakeVault;

// An in-memory secret store whose removals can be made to fail.
class RegSecretStore final : public SecretStore {
 public:
  // Every method holds mu for its whole body, so the map and flags are seen consistently when
  // saves run concurrently.
  Result<std::optional<SecretString>> get_secret(std::string_view key) override {
    std::lock_guard lk(mu);
    auto it = map.find(std::string(key));
    if (it == map.end()) return std::optional<SecretString>{};
    return std::optional<SecretString>(SecretString(it->second));
  }
  VoidResult set_secret(std::string_view key, std::string_view value) override {
    std::lock_guard lk(mu);
    // The failure flag is checked under the lock before any change, so a refused write leaves the
    // map as it was.
    if (fail_writes) return fail(AppError::internal("keychain write refused"));
    map[std::string(key)] = std::string(value);
    return {};
  }
  VoidResult remove_secret(std::string_view key) override {
    std::lock_guard lk(mu);
    // A refused removal comes back as an error. The removal test expects remove_vault to go on
    // anyway and only warn.
    if (fail_removes) return fail(AppError::internal("keychain busy"));
    map.erase(std::string(key));
    return {};
  }
  std::mutex mu;
  std::map<std::string, std::string> map;
  bool fail_removes = false;
  bool fail_writes = false;
};

std::string reg_internal_text(const AppError& e) {
  const auto* i = e.get_if<errors::Internal>();
  return i ? i->message : e.debug_string();
}

// Unlike LogCapture, this leaves the log filter as it is and hands back only the warnings.
class RegLogs {
 public:
  RegLogs() { log::add_sink(sink_); }
  ~RegLogs() { log::remove_sink(sink_); }
  std::vector<log::Record> warns() const {
    std::vector<log::Record> out;
    for (auto& r : sink_->records())
      if (r.level == log::Level::Warn) out.push_back(r);
    return out;
  }

 private:
  std::shared_ptr<log::CaptureSink> sink_ = std::make_shared<log::CaptureSink>();
};

// Returns the value of the first field with that name, or an empty string when there is none, so a
// missing field never equals a real id.
std::string field_of(const log::Record& r, std::string_view name) {
  for (const auto& f : r.fields)
    if (f.name == name) return f.value;
  return {};
}

// Counts transcript entries whose endpoint matches. It returns -1 when the transcript is not an
// array, which fails any count a test expects.
int fake_requests(FakeVault& fake, std::string_view endpoint) {
  auto t = fake.transcript();
  if (!t.is_array()) return -1;
  int n = 0;
  for (const auto& e : t.as_array())
    if (e.find("endpoint")->as_string() == endpoint) n++;
  return n;
}

// A complete postgres entry with fixed creation and update times, used wherever a test needs a
// local saved connection.
SavedConnection reg_local(std::string id, std::string name) {
  SavedConnection c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.database_type = "postgres";
  c.host = "db.example";
  c.port = 5432;
  c.database = "app";
  c.username = "u";
  c.created_at = c.updated_at = "2026-01-01T00:00:00+00:00";
  return c;
}

class VaultRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = &FakeVault::get();
    ASSERT_TRUE(fake_->running());
    secrets_ = std::make_shared<RegSecretStore>();
    DriverRegistry reg;
#if LUMVEX_SDK_HAVE_POSTGRES
    reg.register_driver(std::make_unique<postgres::PostgresDriverFactory>());
#endif
#if LUMVEX_SDK_HAVE_SQLITE
    reg.register_driver(std::make_unique<sqlite::SqliteDriverFactory>());
#endif
    sdk_ = sdk_builder_new()
               .with_drivers(std::move(reg))
               .with_storage(std::make_shared<storage::MemoryStorage>())
               .with_secret_store(secrets_)
               .build(testing::test_context().get_executor());
    opts_.clock = &clock_;
  }
  // A failed attach records a non-fatal failure and returns an empty descriptor, so the calling
  // test goes on with an empty vault id.
  VaultDescriptor attach(const std::string& ns = "alice") {
    auto d = testing::run(add_vault(*sdk_, ns, "Team", SecretString(fake_->token())));
    EXPECT_TRUE(d) << d.error().debug_string();
    return d ? *d : VaultDescriptor{};
  }
  // Records with uids unique to the test, in a shared folder of their own.
  std::string seed_records(const std::string& tag, const std::string& pg_user = "u", const std::string& pg_pw = "p") {
    // The PostgreSQL location comes from the environment, with local defaults, so the seeded
    // records can reach a real service when one is configured.
    const char* host = std::getenv("LUMVEX_TEST_PG_HOST");
    const char* port = std::getenv("LUMVEX_TEST_PG_PORT");
    const char* db = std::getenv("LUMVEX_TEST_PG_DATABASE");
    std::string h = host ? host : "127.0.0.1", p = port ? port : "5432", d = db ? db : "postgres";
    // The tag makes the folder and record uids unique, so tests sharing the fake vault see only
    // their own records. Four records are seeded: a credentials record, a pamDatabase record whose
    // user is the login record, that login record, and a pamDatabase record with no fields.
    std::string folder = "SF-reg-" + tag + "-000000000";
    fake_->seed(R"({"shared": [{"uid": ")" + folder + R"(", "name": "Conns"}], "records": [
      {"uid": ")" + tag + R"(-creds", "folder": ")" + folder + R"(", "data": {"type": "databaseCredentials",
        "title": "Creds )" + tag + R"(", "fields": [{"type": "text", "label": "type", "value": ["PostgreSQL"]},
        {"type": "host", "value": [{"hostName": ")" + h + R"(", "port": ")" + p + R"("}]},
        {"type": "login", "value": [")" + pg_user + R"("]}, {"type": "password", "value": [")" + pg_pw + R"("]}],
        "custom": [{"type": "text", "label": "lumvexdb_database", "value": [")" + d + R"("]}]}},
      {"uid": ")" + tag + R"(-pam", "folder": ")" + folder + R"(", "data": {"type": "pamDatabase", "title": "Pam )" + tag + R"(",
        "fields": [{"type": "pamHostname", "value": [{"hostName": ")" + h + R"(", "port": ")" + p + R"("}]},
        {"type": "pamSettings", "value": [{"connection": {"protocol": "postgres", "database": ")" + d +
                R"(", "userRecords": [")" + tag + R"(-user"]}}]}]}},
      {"uid": ")" + tag + R"(-user", "folder": ")" + folder + R"(", "data": {"type": "login", "title": "DB user",
        "fields": [{"type": "login", "value": [")" + pg_user + R"("]}, {"type": "password", "value": [")" + pg_pw + R"("]}]}},
      {"uid": ")" + tag + R"(-broken", "folder": ")" + folder + R"(", "data": {"type": "pamDatabase", "title": "Broken",
        "fields": []}}]})");
    return folder;
  }
  // The returned pointer points into list, so it is valid only while that vector lives. It is null
  // when no id matches.
  static const SavedConnection* by_id(const std::vector<SavedConnection>& list, const std::string& id) {
    for (const auto& c : list)
      if (c.id == id) return &c;
    return nullptr;
  }
  FakeVault* fake_ = nullptr;
  std::shared_ptr<RegSecretStore> secrets_;
  SdkPtr sdk_;
  ManualClock clock_;
  VaultCallOptions opts_;
};

TEST_F(VaultRegistry, attach_list_refresh_and_cache_freshness) {
  // A namespace with no profile lists no vaults rather than failing.
  EXPECT_TRUE(testing::run(list_vaults(*sdk_, "nobody"))->empty());
  seed_records("rf");
  auto d = attach();
  auto listed = testing::run(list_vaults(*sdk_, "alice"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].vault_id, d.vault_id);

  RegLogs logs;
  // Clearing the fake's transcript makes the request counts below start from the refresh.
  fake_->reset();
  auto fresh = testing::run(refresh_vault(*sdk_, "alice", d.vault_id, opts_));
  ASSERT_TRUE(fresh) << fresh.error().debug_string();
  // Vault entries get ids of the form "vault:" followed by the vault id, a colon and the record
  // uid.
  const auto* creds = by_id(*fresh, "vault:" + d.vault_id + ":rf-creds");
  const auto* pam = by_id(*fresh, "vault:" + d.vault_id + ":rf-pam");
  ASSERT_TRUE(creds && pam);
  EXPECT_EQ(creds->database_type, "postgres");
  EXPECT_TRUE(creds->has_password);
  EXPECT_FALSE(creds->database.empty()) << "read from the custom field";
  EXPECT_TRUE(pam->has_password);
  EXPECT_EQ(pam->vault->vault_name, "Team");
  EXPECT_FALSE(by_id(*fresh, "vault:" + d.vault_id + ":rf-user")) << "login records are not connections";
  // The field-less pamDatabase record must be skipped with a parse-error warning naming its uid,
  // rather than failing the whole refresh.
  bool warned = false;
  for (const auto& w : logs.warns())
    if (field_of(w, "uid") == "rf-broken") warned = w.message == "vault: skipped pamDatabase record (parse error)";
  EXPECT_TRUE(warned);

  auto client = get_vault_client(*sdk_, "alice", d.vault_id);
  ASSERT_TRUE(client);
  // The refresh fetched once. Listings inside the freshness window reuse that result.
  EXPECT_EQ(fake_requests(*fake_, "get_secret"), 1);
  // At 59.999 s the cache is still fresh. One more millisecond brings the age to 60 s, and the
  // next listing fetches again, so the window ends at exactly 60 s.
  clock_.advance(std::chrono::seconds(59) + std::chrono::milliseconds(999));
  ASSERT_TRUE(testing::run(list_vault_connections(client, false, clock_)));
  EXPECT_EQ(fake_requests(*fake_, "get_secret"), 1) << "fresh for 59 whole seconds";
  clock_.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(testing::run(list_vault_connections(client, false, clock_)));
  EXPECT_EQ(fake_requests(*fake_, "get_secret"), 2);
  // refresh_vault fetches whatever the cache holds.
  ASSERT_TRUE(testing::run(refresh_vault(*sdk_, "alice", d.vault_id, opts_)));
  EXPECT_EQ(fake_requests(*fake_, "get_secret"), 3) << "a refresh always asks";
}

TEST_F(VaultRegistry, remove_drops_configuration_descriptor_and_client) {
  auto d = attach();
  // A second vault confirms that removal touches only the chosen one.
  auto keep = attach();
  const auto key = vault_config_secret_key("alice", d.vault_id);
  ASSERT_TRUE(secrets_->map.contains(key));
  // The vault being removed is also the storage vault, to check that removal leaves that choice
  // alone.
  ASSERT_TRUE(testing::run(sdk_->storage->update_profile("alice", [&](Profile& p) { p.storage_vault_id = d.vault_id; })));

  ASSERT_TRUE(testing::run(remove_vault(*sdk_, "alice", d.vault_id)));
  EXPECT_FALSE(secrets_->map.contains(key));
  EXPECT_FALSE(get_vault_client(*sdk_, "alice", d.vault_id));
  EXPECT_TRUE(get_vault_client(*sdk_, "alice", keep.vault_id));
  auto profile = *testing::run(sdk_->storage->load_profile("alice"));
  ASSERT_EQ(profile.vault_descriptors.size(), 1u);
  EXPECT_EQ(profile.vault_descriptors[0].vault_id, keep.vault_id);
  EXPECT_EQ(profile.storage_vault_id, d.vault_id) << "the storage choice is left alone";
  // Removing a vault that is not attached still succeeds.
  EXPECT_TRUE(testing::run(remove_vault(*sdk_, "alice", "not-attached")));

  RegLogs logs;
  // With keychain removals refused, removal still succeeds and drops the descriptor, logging
  // exactly one warning naming the vault.
  secrets_->fail_removes = true;
  ASSERT_TRUE(testing::run(remove_vault(*sdk_, "alice", keep.vault_id)));
  auto warns = logs.warns();
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(field_of(warns[0], "vault_id"), keep.vault_id);
  EXPECT_TRUE(testing::run(sdk_->storage->load_profile("alice"))->vault_descriptors.empty());
}

TEST_F(VaultRegistry, listing_merges_local_and_vault_entries_and_skips_a_failing_vault) {
  seed_records("ls");
  auto first = attach();
  auto broken = attach();
  auto third = attach();
  // With both its configuration and its cached client gone, this vault cannot be reopened, so
  // listing must skip it.
  secrets_->map.erase(vault_config_secret_key("alice", broken.vault_id));
  remove_vault_client(*sdk_, "alice", broken.vault_id);
  SavedConnection mirror = reg_local("local-1", "Mine");
  // A local entry whose vqm_record_uid matches a vault record hides that record in every vault
  // that holds it, not just one.
  mirror.vqm_record_uid = "ls-creds";
  ASSERT_TRUE(testing::run(sdk_->storage->update_profile("alice", [&](Profile& p) {
    p.saved_connections = {mirror, reg_local("local-2", "Other")};
  })));

  RegLogs logs;
  auto all = testing::run(list_saved_connections(*sdk_, "alice", opts_));
  ASSERT_TRUE(all) << all.error().debug_string();
  // Local entries come first, in profile order, followed by the vault entries.
  ASSERT_GE(all->size(), 4u);
  EXPECT_EQ((*all)[0].id, "local-1");
  EXPECT_EQ((*all)[1].id, "local-2");
  EXPECT_FALSE(by_id(*all, "vault:" + first.vault_id + ":ls-creds")) << "mirrored by a local entry";
  EXPECT_FALSE(by_id(*all, "vault:" + third.vault_id + ":ls-creds"));
  EXPECT_TRUE(by_id(*all, "vault:" + first.vault_id + ":ls-pam"));
  EXPECT_TRUE(by_id(*all, "vault:" + third.vault_id + ":ls-pam"));
  for (const auto& c : *all) EXPECT_NE(c.vault ? c.vault->vault_id : "", broken.vault_id);
  // The skipped vault produces exactly one rehydrate warning, and that warning names it.
  int rehydrate = 0;
  for (const auto& w : logs.warns())
    if (w.message == "vault: could not rehydrate from keychain; skipping in list") {
      rehydrate++;
      EXPECT_EQ(field_of(w, "vault_id"), broken.vault_id);
    }
  EXPECT_EQ(rehydrate, 1);

  // Both remaining vaults are cached: a second listing asks nothing.
  fake_->reset();
  ASSERT_TRUE(testing::run(list_saved_connections(*sdk_, "alice", opts_)));
  EXPECT_EQ(fake_requests(*fake_, "get_secret"), 0);

  // The listing as text holds the same entries in the same form and order.
  JsonValue::Array values;
  for (const auto& c : *all) values.push_back(saved_connection_to_value(c).value());
  auto text = testing::run(list_saved_connections_json(*sdk_, "alice", opts_));
  ASSERT_TRUE(text) << text.error().debug_string();
  EXPECT_EQ(*text, write_json(JsonValue::array(std::move(values))));
}

TEST_F(VaultRegistry, summary_and_sync_record_uids_in_the_profile) {
  // With no storage vault configured, the summary succeeds and holds an empty optional.
  auto none = testing::run(storage_vault_summary(*sdk_, "alice"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  Profile empty;
  // Sync checks for a storage vault id first and a folder uid second, and fails on the first one
  // missing.
  EXPECT_EQ(reg_internal_text(testing::run(sync_storage_vault(*sdk_, "alice", empty)).error()),
            "Storage vault not configured");
  empty.storage_vault_id = "v";
  EXPECT_EQ(reg_internal_text(testing::run(sync_storage_vault(*sdk_, "alice", empty)).error()),
            "Storage folder UID missing — re-run set_storage_vault");

  const std::string folder = "SF-reg-sync-0000000000";
  // Seeds only the shared folder that the profile then names as its storage folder.
  fake_->seed(R"({"shared": [{"uid": ")" + folder + R"(", "name": "Store"}]})");
  auto d = attach();
  SavedConnection over = reg_local("over", "Override");
  over.record_type_override = VaultRecordType::PamDatabase;
  SavedConnection pw = reg_local("with-pw", "Secret");
  pw.has_password = true;
  // The password sits under the user-scoped key, and sync carries it into the record.
  secrets_->map[saved_connection_password_key("alice", "with-pw")] = "hunter2";
  auto profile = testing::run(sdk_->storage->update_profile("alice", [&](Profile& p) {
    p.saved_connections = {pw, over};
    p.storage_vault_id = d.vault_id;
    p.storage_folder_uid = folder;
  }));
  ASSERT_TRUE(profile);
  auto summary = testing::run(storage_vault_summary(*sdk_, "alice"));
  ASSERT_TRUE(summary && *summary);
  // With no record type chosen, the summary reports DatabaseCredentials.
  EXPECT_EQ(**summary, (StorageVaultSummary{d.vault_id, "Team", folder, VaultRecordType::DatabaseCredentials, {}}));

  auto first = testing::run(sync_storage_vault(*sdk_, "alice", *profile, opts_));
  ASSERT_TRUE(first) << first.error().debug_string();
  // Two saved connections give 3 in the report's first count. The progress snapshot ends with both
  // counters at 3.
  EXPECT_EQ(*first, (SyncReport{3, 0, 0, {}}));
  EXPECT_EQ(storage_sync_progress(*sdk_), (ProgressSnapshot{3, 3, false}));
  auto after = *testing::run(sdk_->storage->load_profile("alice"));
  // Sync writes each connection's record uid back into the stored profile, and the later syncs
  // read that profile.
  ASSERT_TRUE(after.saved_connections[0].vqm_record_uid && after.saved_connections[1].vqm_record_uid);
  auto st = fake_->state();
  const auto* rec = st.find("records")->find(*after.saved_connections[0].vqm_record_uid);
  ASSERT_TRUE(rec);
  EXPECT_NE(write_json(*rec->find("data")).find("hunter2"), std::string::npos) << "the password travels in the record";

  // A second sync over the updated profile reports no changes.
  auto second = testing::run(sync_storage_vault(*sdk_, "alice", after, opts_));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (SyncReport{0, 0, 0, {}}));

  // Switching one entry's record type override gives 1 in the report's second and third counts and
  // nothing in the first.
  after.saved_connections[1].record_type_override = VaultRecordType::DatabaseCredentials;
  auto third = testing::run(sync_storage_vault(*sdk_, "alice", after, opts_));
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, (SyncReport{0, 1, 1, {}}));

}

TEST_F(VaultRegistry, saves_deduplicate_keep_passwords_and_never_lose_each_other) {
  SavedConnection a = reg_local("a", "Main");
  // Saving with a password stores it under the user-scoped key and returns the entry's own id.
  auto id = testing::run(save_connection(*sdk_, "bob", a, SecretString("pw1")));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "a");
  EXPECT_EQ(secrets_->map[saved_connection_password_key("bob", "a")], "pw1");

  // This entry differs from the first only in id, name and the letter case of its host. The save
  // matches it to the first: it returns that id and keeps a single entry with the original name
  // and password flag.
  SavedConnection same = reg_local("b", "Copy");
  same.host = "DB.EXAMPLE";
  auto dedup = testing::run(save_connection(*sdk_, "bob", same, std::nullopt));
  ASSERT_TRUE(dedup);
  EXPECT_EQ(*dedup, "a");
  auto p = *testing::run(sdk_->storage->load_profile("bob"));
  ASSERT_EQ(p.saved_connections.size(), 1u);
  EXPECT_EQ(p.saved_connections[0].name, "Main");
  EXPECT_TRUE(p.saved_connections[0].has_password) << "kept without a new password";

  // An empty password removes the stored secret and clears has_password.
  ASSERT_TRUE(testing::run(save_connection(*sdk_, "bob", reg_local("a", "Main"), SecretString(""))));
  EXPECT_FALSE(secrets_->map.contains(saved_connection_password_key("bob", "a")));
  EXPECT_FALSE(testing::run(sdk_->storage->load_profile("bob"))->saved_connections[0].has_password);

  // For an mssql entry using AAD token authentication, the given secret is not stored as a
  // password.
  SavedConnection aad = reg_local("aad", "Azure");
  aad.database_type = "mssql";
  aad.advanced_options = AdvancedOptions{MssqlAdvancedOptions{.auth_mode = MssqlAuthMode::AadToken}};
  ASSERT_TRUE(testing::run(save_connection(*sdk_, "bob", aad, SecretString("token"))));
  EXPECT_FALSE(secrets_->map.contains(saved_connection_password_key("bob", "aad")));

  // An SDK without a secret store refuses to save a password.
  auto server = sdk_builder_new().with_storage(std::make_shared<storage::MemoryStorage>()).build(
      testing::test_context().get_executor());
  EXPECT_EQ(reg_internal_text(testing::run(save_connection(*server, "bob", a, SecretString("x"))).error()),
            "Secret store not available — cannot store password. Use environment variables in server mode.");

  // Twenty saves at once in one namespace: every one is kept.
  auto& ctx = testing::test_context();
  std::vector<std::future<Result<std::string>>> futures;
  for (int i = 0; i < 20; ++i) {
    SavedConnection c = reg_local("many-" + std::to_string(i), "N" + std::to_string(i));
    // Distinct ports keep the twenty entries from matching each other as duplicates.
    c.port = static_cast<std::uint16_t>(6000 + i);
    futures.push_back(boost::asio::co_spawn(ctx, save_connection(*sdk_, "crowd", c, SecretString("p")),
                                            boost::asio::use_future));
  }
  // All saves are spawned before the context runs, so they interleave. The loop runs the context
  // one handler at a time until each finishes, restarting it whenever it runs out of work.
  ctx.restart();
  for (auto& f : futures) {
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (ctx.stopped()) ctx.restart();
      ctx.run_one_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(f.get());
  }
  // The profile must hold all twenty, so no save overwrote another's update.
  EXPECT_EQ(testing::run(sdk_->storage->load_profile("crowd"))->saved_connections.size(), 20u);
}

TEST_F(VaultRegistry, save_with_a_storage_vault_pushes_and_a_failed_push_only_warns) {
  // The profile names a storage vault that is not attached, so the push that follows the save must
  // fail.
  ASSERT_TRUE(testing::run(sdk_->storage->update_profile("carol", [](Profile& p) {
    p.storage_vault_id = "gone";
    p.storage_folder_uid = "SF";
  })));
  RegLogs logs;
  auto id = testing::run(save_connection(*sdk_, "carol", reg_local("c1", "One"), std::nullopt));
  ASSERT_TRUE(id);
  auto warns = logs.warns();
  ASSERT_EQ(warns.size(), 1u);
  // The local save still returns its id, and exactly one warning names the connection.
  EXPECT_EQ(warns[0].message, "vault_storage auto-sync after save failed; local save succeeded");
  EXPECT_EQ(field_of(warns[0], "conn_id"), "c1");
}

TEST_F(VaultRegistry, resolve_refuses_unknown_entries) {
  // An id with the vault prefix but no second colon is reported as not found.
  auto r = testing::run(resolve_saved_connection(*sdk_, "dave", "vault:nocolon", std::nullopt, std::nullopt, opts_));
  EXPECT_EQ(reg_internal_text(r.error()), "Saved connection 'vault:nocolon' not found");
  auto d = attach("dave");
  auto missing = testing::run(
      resolve_saved_connection(*sdk_, "dave", "vault:" + d.vault_id + ":no:such", std::nullopt, std::nullopt, opts_));
  // The record part is everything after the vault id, colons included.
  EXPECT_EQ(reg_internal_text(missing.error()), "Vault record 'no:such' not found in vault '" + d.vault_id + "'");
  SavedConnection bad = reg_local("sq", "File");
  bad.database_type = "sqlite";
  // Resolving this sqlite entry, whose relative path contains "..", fails.
  bad.database = "../../etc/passwd";
  bad.host = "";
  ASSERT_TRUE(testing::run(sdk_->storage->update_profile("dave", [&](Profile& p) { p.saved_connections = {bad}; })));
  EXPECT_FALSE(testing::run(resolve_saved_connection(*sdk_, "dave", "sq", std::nullopt, std::nullopt, opts_)));
}

#if LUMVEX_SDK_HAVE_SQLITE
TEST_F(VaultRegistry, local_connect_copies_a_legacy_password_and_stamps_the_entry) {
  // The process id keeps the file name apart from other test processes running at the same time.
  auto file = std::filesystem::temp_directory_path() / ("lumvex-reg-" + std::to_string(::getpid()) + ".db");
  std::ofstream{file};  // a saved connection opens its file; it does not make one
  SavedConnection c = reg_local("lite", "Lite");
  c.database_type = "sqlite";
  c.host = file.string();
  c.database = file.string();
  c.port.reset();
  c.has_password = true;
  ASSERT_TRUE(testing::run(sdk_->storage->update_profile("fay", [&](Profile& p) { p.saved_connections = {c}; })));
  // The password exists only under the key without a namespace, so resolving must copy it to the
  // user-scoped key.
  secrets_->map["conn:lite:password"] = "old-secret";

  auto token = testing::run(resolve_saved_connection(*sdk_, "fay", "lite", std::nullopt, std::nullopt, opts_));
  ASSERT_TRUE(token) << token.error().debug_string();
  EXPECT_EQ(secrets_->map[saved_connection_password_key("fay", "lite")], "old-secret");
  EXPECT_TRUE(secrets_->map.contains("conn:lite:password")) << "the legacy slot stays for other namespaces";
  // After the copy, the entry's updated_at still reads its original time.
  EXPECT_EQ(testing::run(sdk_->storage->load_profile("fay"))->saved_connections[0].updated_at,
            "2026-01-01T00:00:00+00:00");
  testing::run(disconnect_session(*sdk_, *token));

  // A failed copy only warns, and the connect goes on with the legacy password.
  secrets_->map.erase(saved_connection_password_key("fay", "lite"));
  // With the user-scoped key gone and writes refused, the copy fails. Resolving must still succeed
  // and log a migration warning.
  secrets_->fail_writes = true;
  RegLogs logs;
  auto again = testing::run(resolve_saved_connection(*sdk_, "fay", "lite", std::nullopt, std::nullopt, opts_));
  ASSERT_TRUE(again);
  bool warned = false;
  for (const auto& w : logs.warns()) warned |= w.message.starts_with("Saved-connection migration:");
  EXPECT_TRUE(warned);
  testing::run(disconnect_session(*sdk_, *again));
  std::filesystem::remove(file);
}
#endif

#if LUMVEX_SDK_HAVE_POSTGRES
TEST_F(VaultRegistry, vault_entries_connect_to_postgres_with_fetched_credentials) {
  const char* user = std::getenv("LUMVEX_TEST_PG_USER");
  const char* pw = std::getenv("LUMVEX_TEST_PG_PASSWORD");
  // Skipped unless a PostgreSQL user, password and port are all set in the environment.
  if (!user || !pw || !std::getenv("LUMVEX_TEST_PG_PORT")) GTEST_SKIP() << "no PostgreSQL service";
  seed_records("pg", user, pw);
  auto d = attach("erin");
  // Both record kinds must yield a session whose driver can reach the database.
  for (const char* uid : {"pg-creds", "pg-pam"}) {
    SCOPED_TRACE(uid);
    auto token = testing::run(resolve_saved_connection(*sdk_, "erin", "vault:" + d.vault_id + ":" + uid, std::nullopt,
                                                       std::nullopt, opts_));
    ASSERT_TRUE(token) << token.error().debug_string();
    auto driver = get_session_driver(*sdk_, *token);
    ASSERT_TRUE(driver);
    EXPECT_TRUE(testing::run((*driver)->test_connection()));
    testing::run(disconnect_session(*sdk_, *token));
  }
  // A wrong override shows the fetched password was the one used.
  auto refused = testing::run(resolve_saved_connection(*sdk_, "erin", "vault:" + d.vault_id + ":pg-creds",
                                                       std::nullopt, SecretString("wrong"), opts_));
  EXPECT_FALSE(refused);
}
#endif

TEST(AiSettingsAndAllowList, settings_need_storage_and_empty_entries_match_nothing) {
  auto bare = sdk_builder_new().build(testing::test_context().get_executor());
  // Loading settings needs storage. With storage, the stored model comes back.
  EXPECT_EQ(reg_internal_text(testing::run(load_ai_settings(*bare, "x")).error()), "Storage not configured");
  auto with = sdk_builder_new().with_storage(std::make_shared<storage::MemoryStorage>()).build(
      testing::test_context().get_executor());
  ASSERT_TRUE(testing::run(with->storage->update_profile("x", [](Profile& p) { p.ai.model = "m1"; })));
  EXPECT_EQ(testing::run(load_ai_settings(*with, "x"))->model, "m1");

  // The empty entry, which a trailing comma leaves, matches no host.
  const std::array<std::string_view, 2> trailing_comma = {"api.openai.com", ""};
  EXPECT_TRUE(host_in_allow_list("api.openai.com", trailing_comma));
  // A subdomain of a listed host matches. Matching is case-sensitive, needs a dot before the
  // listed name, and does not match a name with a trailing dot.
  EXPECT_TRUE(host_in_allow_list("eu.api.openai.com", trailing_comma));
  EXPECT_FALSE(host_in_allow_list("attacker.example.", trailing_comma));
  EXPECT_FALSE(host_in_allow_list("API.openai.com", trailing_comma));
  EXPECT_FALSE(host_in_allow_list("xapi.openai.com", trailing_comma));
  // An empty list matches nothing.
  EXPECT_FALSE(host_in_allow_list("api.openai.com", std::span<const std::string_view>{}));
}

}  // namespace
}  // namespace lumvex::sdk
