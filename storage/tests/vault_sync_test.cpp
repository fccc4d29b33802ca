#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "fake_vault.hpp"
#include "freed_memory/freed_memory.hpp"
#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/storage/vault/client.hpp"
#include "lumvex/storage/vault/throttle.hpp"
#include "lumvex/storage/vault_storage/sync.hpp"
#include "lumvex/vault_sdk/encoding.hpp"
#include "lumvex/vault_sdk/folders.hpp"
#include "lumvex/vault_sdk/operations.hpp"

namespace lumvex::storage::vault_storage {
namespace {

using vault_sdk::testing::FakeVault;

JsonValue sync_json(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : JsonValue();
}

// What a record written for c reads back as: the record's JSON data as the service keeps it.
JsonValue written_data(const SavedConnection& c, const std::optional<SecretString>& pw, VaultRecordType t) {
  auto dict = vault_sdk::record_create_to_dict(connection_to_vault_record(c, pw, t));
  EXPECT_TRUE(dict);
  return JsonValue::object(*dict);
}

SavedConnection sync_conn(std::string id, std::string name = "Orders") {
  SavedConnection c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.database_type = "postgres";
  c.host = "db.internal";
  c.port = 5432;
  c.database = "orders";
  c.username = "app";
  return c;
}

TEST(VaultRecordMapping, written_records_read_back_per_kind) {
  SavedConnection c = sync_conn("c1");
  c.ssl_mode = SslMode::Require;
  c.hosts = std::vector<HostEntry>{{"a", 1}, {"b", std::nullopt}};
  const std::optional<SecretString> pw(SecretString("s3cret"));

  JsonValue pam = written_data(c, pw, VaultRecordType::PamDatabase);
  EXPECT_EQ(pam.find("type")->as_string(), "pamDatabase");
  auto p = parse_pam_database_record(pam);
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->host, "db.internal");
  EXPECT_EQ(p->port, 5432);
  EXPECT_EQ(p->database, "orders");
  EXPECT_EQ(p->database_type, DatabaseType::Postgres);
  EXPECT_FALSE(p->user_record_uid);
  auto own = record_login_value(pam);  // a pamDatabase record of ours keeps its own login
  ASSERT_TRUE(own);
  EXPECT_EQ(own->login, "app");
  EXPECT_EQ(own->password.view(), "s3cret");

  JsonValue creds = written_data(c, pw, VaultRecordType::DatabaseCredentials);
  auto d = parse_database_credentials_record(creds);
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->host, "db.internal");
  EXPECT_EQ(d->port, 5432);
  EXPECT_EQ(d->database, "orders") << "falls back to the custom field this program writes";
  EXPECT_EQ(d->login, "app");
  ASSERT_TRUE(d->password);
  EXPECT_EQ(d->password->view(), "s3cret");

  EXPECT_EQ(find_custom_field(creds, "LUMVEXDB_LOCAL_ID"), "c1");
  EXPECT_EQ(find_custom_field(creds, "lumvexdb_ssl_mode"), "require");
  EXPECT_EQ(find_custom_field(creds, "lumvexdb_hosts_json"), R"([{"host":"a","port":1},{"host":"b"}])");

  // No port, no database, no password.
  SavedConnection bare = sync_conn("c2");
  bare.port.reset();
  bare.database.clear();
  JsonValue b = written_data(bare, std::nullopt, VaultRecordType::PamDatabase);
  EXPECT_FALSE(find_custom_field(b, "lumvexdb_database"));
  auto bp = parse_pam_database_record(b);
  ASSERT_TRUE(bp);
  EXPECT_FALSE(bp->port);
  EXPECT_EQ(bp->database, "");
  EXPECT_EQ(record_login_value(b)->password.view(), "");
  EXPECT_EQ(write_json(*find_record_field(b, "pamSettings")),
            R"({"connection":{"protocol":"postgres","port":"","database":""}})");
}

TEST(VaultRecordMapping, ports_types_and_field_lookup) {
  struct PortCase {
    const char* json;
    std::optional<std::uint16_t> port;
  };
  for (const auto& c : std::vector<PortCase>{{R"("0080")", 80},   {R"(" 5432 ")", 5432}, {R"("+1")", 1},
                                             {R"("70000")", {}},  {R"("54.3")", {}},     {"5432", 5432},
                                             {"5432.0", {}},      {"5e3", {}},           {"-1", {}},
                                             {R"("-1")", {}},     {R"("+")", {}},        {"true", {}}}) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(port_from_json_value(sync_json(c.json)), c.port);
  }
  EXPECT_EQ(parse_database_type_alias("  PostgreSQL "), DatabaseType::Postgres);
  EXPECT_EQ(parse_database_type_alias("Microsoft SQL Server"), DatabaseType::Mssql);
  EXPECT_EQ(parse_database_type_alias("amazon redshift"), DatabaseType::Redshift);
  EXPECT_FALSE(parse_database_type_alias(""));
  EXPECT_FALSE(parse_database_type_alias("db2"));

  // An empty value in "fields" falls through to "custom".
  JsonValue data = sync_json(R"({"fields":[{"type":"pamHostname","value":[]}],
      "custom":[{"label":"pamHostname","value":[{"hostName":"h","port":"1"}]}]})");
  EXPECT_EQ(find_record_field(data, "PAMHOSTNAME")->find("hostName")->as_string(), "h");

  struct Bad {
    const char* json;
    const char* error;
  };
  for (const auto& b : std::vector<Bad>{
           {R"({"fields":[]})", "missing required field: pamHostname"},
           {R"({"fields":[{"type":"pamHostname","value":[{"port":"1"}]}]})",
            "malformed field value: pamHostname.hostName missing"},
           {R"({"fields":[{"type":"pamHostname","value":[{"hostName":"h"}]},{"type":"pamSettings","value":["x"]}]})",
            "malformed field value: pamSettings.connection missing"},
           {R"({"fields":[{"type":"pamHostname","value":[{"hostName":"h"}]},
                {"type":"pamSettings","value":[{"connection":{"protocol":" "}}]}]})",
            "missing required field: pamSettings.connection.protocol"}}) {
    auto r = parse_pam_database_record(sync_json(b.json));
    ASSERT_FALSE(r) << b.json;
    EXPECT_EQ(r.error().display(), b.error);
  }
  auto blank_type = parse_database_credentials_record(
      sync_json(R"({"fields":[{"type":"host","value":[{"hostName":"h"}]},{"label":"type","value":[" "]}]})"));
  ASSERT_FALSE(blank_type);
  EXPECT_EQ(blank_type.error().display(), "missing required field: type");
}

TEST(VaultRecordMapping, linked_user_choice) {
  auto link = [](const char* uid, std::string data) {
    JsonValue l = JsonValue::object();
    l.set("recordUid", JsonValue::string(uid));
    l.set("data", JsonValue::string(vault_sdk::bytes_to_base64(reinterpret_cast<const std::uint8_t*>(data.data()),
                                                               data.size())));
    return l;
  };
  std::vector<JsonValue> links = {JsonValue::object(), link("not-json", "plain"), link("bad-utf8", "{\"a\":\"\xff\"}"),
                                  link("admin", R"({"is_admin":true})"), link("admin2", R"({"is_admin":true})"),
                                  link("launch", R"({"is_launch_credential":true})")};
  EXPECT_EQ(collect_linked_user_records(links), "launch");
  links.pop_back();
  EXPECT_EQ(collect_linked_user_records(links), "admin");
  EXPECT_FALSE(collect_linked_user_records({}));
}

TEST(VaultConnectionEntries, entries_carry_no_secret_and_note_credentials) {
  vault_sdk::VaultRecord r;
  r.uid = "REC1";
  r.title = "Prod";
  const VaultIdentity v{"v-1", "Team"};
  PamDatabaseFields pam{"h", 5432, "db", DatabaseType::Postgres, std::string("USER1")};
  auto e = pam_record_to_saved_connection(v, r, pam, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(e.id, "vault:v-1:REC1");
  EXPECT_EQ(e.username, "");
  EXPECT_TRUE(e.has_password);
  ASSERT_TRUE(e.vault);
  EXPECT_EQ(e.vault->record_type, VaultRecordType::PamDatabase);
  EXPECT_TRUE(e.vault->has_credentials);
  EXPECT_EQ(e.created_at, e.updated_at);
  EXPECT_EQ(e.source, ConnectionSource::Vault);
  pam.user_record_uid.reset();
  EXPECT_FALSE(pam_record_to_saved_connection(v, r, pam, "t").has_password);

  DatabaseCredentialsFields creds{"h", std::nullopt, "", DatabaseType::Mysql, "bob", std::nullopt};
  auto c = credentials_record_to_saved_connection(v, r, creds, "t");
  EXPECT_EQ(c.username, "bob");
  EXPECT_FALSE(c.has_password);
  EXPECT_EQ(c.database_type, "mysql");
}

TEST(VaultRecordMatching, folder_type_and_local_id) {
  vault_sdk::VaultRecord r;
  r.folder_uid = "OTHER";
  r.inner_folder_uid = "SF";
  r.type = "pamDatabase";
  r.record_dict = sync_json(R"({"custom":[{"label":"LUMVEXDB_LOCAL_ID","value":["c1"]}]})").as_object();
  EXPECT_TRUE(record_matches_local_id(r, "SF", "c1"));
  EXPECT_FALSE(record_matches_local_id(r, "SF", "C1"));
  EXPECT_FALSE(record_matches_local_id(r, "OTHER2", "c1"));
  r.record_dict = sync_json(R"({"custom":[{"label":"lumvexdb_local_id","value":[""]}]})").as_object();
  EXPECT_FALSE(record_matches_local_id(r, "SF", ""));

  r.type = "login";
  r.record_dict = sync_json(R"({"custom":[{"label":"lumvexdb_preferences","value":["true"]},
      {"label":"lumvexdb_settings_json","value":["{}"]},{"label":"lumvexdb_ui_json","value":["{}"]}]})")
                      .as_object();
  EXPECT_FALSE(record_is_preferences_record(r, "SF")) << "lacks lumvexdb_ai_json";
}

// Pushes against the fake, each test in a shared folder of its own.
class VaultPush : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = &FakeVault::get();
    ASSERT_TRUE(fake_->running());
    static int n = 0;
    folder_ = "SF-sync-" + std::to_string(++n) + "-0000000000";
    fake_->seed(R"({"shared": [{"uid": ")" + folder_ + R"(", "name": "Sync"}]})");
    auto bound = vault::bind_vault_token(SecretString(fake_->token()));
    ASSERT_TRUE(bound) << bound.error().display();
    client_.emplace(std::move(bound->client));
    fake_->reset();
  }
  std::expected<SyncRunResult, SyncError> push(const Profile& p, const PasswordMap& pw = {},
                                               VaultRecordType t = VaultRecordType::DatabaseCredentials) {
    SyncProgressView view{&total_, &completed_, &running_, &cancelled_};
    return push_profile_to_vault(*client_, folder_, p, pw, t, view);
  }
  // The records of this test's folder, decrypted by the fake.
  std::vector<JsonValue> folder_records() {
    std::vector<JsonValue> out;
    auto st = fake_->state();
    for (const auto& m : st.find("records")->as_object()) {
      const JsonValue* f = m.value.find("folder");
      if (f && f->is_string() && f->as_string() == folder_) out.push_back(*m.value.find("data"));
    }
    return out;
  }
  int requests(std::string_view endpoint) {
    int n = 0;
    auto t = fake_->transcript();
    EXPECT_TRUE(t.is_array()) << write_json(t).substr(0, 300);
    if (!t.is_array()) return -1;
    for (const auto& e : t.as_array())
      if (e.find("endpoint")->as_string() == endpoint) n++;
    return n;
  }
  FakeVault* fake_ = nullptr;
  std::string folder_;
  std::optional<vault_sdk::RiverudUrezedo> client_;
  std::atomic<std::uint64_t> total_{0}, completed_{0};
  std::atomic<bool> running_{false}, cancelled_{false};
};

TEST_F(VaultPush, first_push_creates_then_nothing_changes_then_type_change_replaces) {
  Profile p;
  p.saved_connections = {sync_conn("local-a", "A"), sync_conn("local-b", "B")};
  p.saved_connections[1].record_type_override = VaultRecordType::PamDatabase;
  SavedConnection from_vault = sync_conn("vault:x:y", "V");
  from_vault.source = ConnectionSource::Vault;
  p.saved_connections.push_back(from_vault);
  PasswordMap pw;
  pw["local-a"] = SecretString("pa");

  auto first = push(p, pw);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->report, (SyncReport{3, 0, 0, {}}));
  EXPECT_EQ(first->record_uids.size(), 2u);
  EXPECT_FALSE(first->record_uids.contains("vault:x:y"));
  EXPECT_EQ(total_, 3u) << "local connections plus the preferences record";
  EXPECT_EQ(completed_, total_);
  EXPECT_FALSE(running_);
  EXPECT_EQ(requests("get_secret"), 1) << "one fetch serves the whole run";
  EXPECT_EQ(fake_->transcript().as_array().size(), 4u) << "and each create is one request";

  auto records = folder_records();
  ASSERT_EQ(records.size(), 3u);
  int kinds = 0;
  for (const auto& r : records) {
    const auto& type = r.find("type")->as_string();
    if (type == "databaseCredentials") {
      kinds |= 1;
      EXPECT_EQ(r.find("title")->as_string(), "A");
      EXPECT_EQ(record_login_value(r)->password.view(), "pa");
    } else if (type == "pamDatabase") {
      kinds |= 2;
      EXPECT_EQ(find_custom_field(r, "lumvexdb_local_id"), "local-b");
    } else if (type == "login") {
      kinds |= 4;
      EXPECT_EQ(r.find("title")->as_string(), "LumvexDB Preferences");
      EXPECT_EQ(find_custom_field(r, "lumvexdb_ui_json"),
                R"({"current_schema":null,"selected_table":null,"sidebar_open":true,"active_tab":"data"})");
    }
  }
  EXPECT_EQ(kinds, 7);

  fake_->reset();
  auto second = push(p, pw);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->report, (SyncReport{0, 0, 0, {}}));
  EXPECT_EQ(second->record_uids, first->record_uids);
  EXPECT_EQ(requests("get_secret") + requests("update_secret") + requests("create_secret"), 1)
      << "an unchanged push is one request";

  p.saved_connections[1].record_type_override = VaultRecordType::DatabaseCredentials;
  p.ui.sidebar_open = false;
  auto third = push(p, pw);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->report, (SyncReport{0, 2, 1, {}}));
  EXPECT_NE(third->record_uids["local-b"], first->record_uids["local-b"]);
  EXPECT_EQ(third->record_uids["local-a"], first->record_uids["local-a"]);
  EXPECT_EQ(folder_records().size(), 3u);
}

TEST_F(VaultPush, rewrites_changes_and_removes_duplicates) {
  Profile p;
  p.saved_connections = {sync_conn("dup")};
  ASSERT_TRUE(push(p));
  // A second record of the same connection and a second preferences record appear.
  auto rec = connection_to_vault_record(p.saved_connections[0], std::nullopt, VaultRecordType::DatabaseCredentials);
  ASSERT_TRUE(vault_sdk::create_secret(*client_, folder_, rec));
  auto prefs = build_preferences_record(p);
  ASSERT_TRUE(prefs);
  ASSERT_TRUE(vault_sdk::create_secret(*client_, folder_, *prefs));
  ASSERT_EQ(folder_records().size(), 4u);

  p.saved_connections[0].host = "db2.internal";
  auto r = push(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->report, (SyncReport{0, 1, 2, {}}));
  auto records = folder_records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& d : records)
    if (d.find("type")->as_string() == "databaseCredentials") {
      EXPECT_EQ(find_record_field(d, "host")->find("hostName")->as_string(), "db2.internal");
    }
}

TEST_F(VaultPush, failed_upserts_are_report_lines_and_cancel_stops_between_connections) {
  Profile p;
  p.saved_connections = {sync_conn("ok-1", "One"), sync_conn("bad", "   "), sync_conn("ok-2", "Two")};
  auto r = push(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->report.pushed, 3u);
  ASSERT_EQ(r->report.errors.size(), 1u);
  EXPECT_TRUE(r->report.errors[0].starts_with("upsert     (bad): VQM error: create_secret: ")) << r->report.errors[0];
  EXPECT_EQ(completed_, 4u);

  cancelled_ = true;  // asked for before the run starts: kept, so nothing is written
  auto early = push(p);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, SyncError::Kind::Cancelled);
  EXPECT_TRUE(early.error().record_uids.empty());
  EXPECT_FALSE(running_);
  cancelled_ = false;  // the caller clears it when it claims the next push
  auto again = std::expected<SyncRunResult, SyncError>{};
  {
    // Cancelled while the run is under way: the flag is seen at the next connection.
    std::atomic<bool>* flag = &cancelled_;
    auto old = vault::set_throttle_sleep([flag](std::chrono::milliseconds) { flag->store(true); });
    fake_->script(R"([{"endpoint": "get_secret", "status": 403,
        "body": "{\"result_code\":\"throttled\",\"message\":\"slow down\"}"}])");
    again = push(p);
    vault::set_throttle_sleep(std::move(old));
  }
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "sync cancelled by user");
  EXPECT_FALSE(running_);
}

TEST_F(VaultPush, failed_fetch_fails_every_upsert_but_not_the_run) {
  Profile p;
  p.saved_connections = {sync_conn("f-1")};
  fake_->script(R"([{"endpoint": "get_secret", "status": 500, "body": "{\"result_code\":\"error\",\"message\":\"down\"}"}])");
  auto r = push(p);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->report.errors.size(), 2u);
  EXPECT_TRUE(r->report.errors[0].starts_with("upsert Orders (f-1): VQM error: get_secrets_with_options: "));
  EXPECT_TRUE(r->report.errors[1].starts_with("preferences upsert: VQM error: get_secrets_with_options: "));
  EXPECT_TRUE(r->record_uids.empty());
}

// The password leaves the push only encrypted: every buffer that held it in the clear is
// zeroed before it is freed, whether the push creates the record, rewrites it with a new
// password, finds it unchanged or replaces it for a type change.
TEST_F(VaultPush, no_freed_block_holds_the_pushed_password) {
  if (!lumvex::testing::freed_memory_watch_available()) GTEST_SKIP() << "the sanitizer owns operator delete";
  Profile p;
  p.saved_connections = {sync_conn("pw-1", "Kept")};
  struct Step {
    const char* name;
    std::string password;
    std::optional<VaultRecordType> type;
    SyncReport report;
  };
  const std::string first = "a-first-password-long-enough-for-the-heap";
  const std::string second = "a-second-password-long-enough-for-the-heap";
  const Step steps[] = {
      {"the first push creates the record", first, std::nullopt, {2, 0, 0, {}}},
      {"a new password rewrites it", second, std::nullopt, {0, 1, 0, {}}},
      {"the same password leaves it", second, std::nullopt, {0, 0, 0, {}}},
      {"a type change replaces it", second, VaultRecordType::PamDatabase, {0, 1, 1, {}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    p.saved_connections[0].record_type_override = step.type;
    PasswordMap pw;
    pw["pw-1"] = SecretString(step.password);
    {
      lumvex::testing::FreedSecretWatch watch(step.password);
      auto r = push(p, pw);
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->report, step.report);
      EXPECT_FALSE(watch.found()) << "a copy of the password was freed without being zeroed";
    }
    // And the vault got it.
    std::optional<std::string> stored;
    for (const auto& d : folder_records())
      if (auto login = record_login_value(d); login && find_custom_field(d, "lumvexdb_local_id") == "pw-1")
        stored = std::string(login->password.view());
    EXPECT_EQ(stored, step.password);
  }
}

// A type change makes the new record before the old one goes: when the create fails, the
// old record (the one the entry's vqm_record_uid names) is still there.
TEST_F(VaultPush, type_change_creates_before_it_deletes) {
  Profile p;
  p.saved_connections = {sync_conn("kind-a", "Kind")};
  auto first = push(p);
  ASSERT_TRUE(first) << first.error().display();
  const std::string old_uid = first->record_uids.at("kind-a");
  fake_->reset();

  struct Case {
    const char* name;
    const char* script;
    bool replaced;  // the entry's record is the new one afterwards
  };
  const Case cases[] = {
      {"the create is refused", R"([{"endpoint": "create_secret", "status": 403, "body": "{\"result_code\":\"no\"}"}])",
       false},
      {"the delete is refused", R"([{"endpoint": "delete_secret", "status": 403, "body": "{\"result_code\":\"no\"}"}])",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    // The record stays a databaseCredentials one until a change succeeds.
    p.saved_connections[0].record_type_override = VaultRecordType::PamDatabase;
    fake_->script(c.script);
    auto r = push(p);
    ASSERT_TRUE(r);
    const auto state = fake_->state();
    const auto* records = state.find("records");
    if (c.replaced) {
      EXPECT_TRUE(r->report.errors.empty());
      ASSERT_TRUE(r->record_uids.contains("kind-a"));
      EXPECT_NE(r->record_uids.at("kind-a"), old_uid);
      EXPECT_TRUE(records->find(r->record_uids.at("kind-a")));
      EXPECT_TRUE(records->find(old_uid)) << "the old record stays beside the new one";
    } else {
      ASSERT_EQ(r->report.errors.size(), 1u);
      EXPECT_NE(r->report.errors[0].find("create_secret (type change): "), std::string::npos) << r->report.errors[0];
      EXPECT_FALSE(r->record_uids.contains("kind-a"));
      EXPECT_TRUE(records->find(old_uid)) << "the record the entry names still exists";
    }
  }
}

}  // namespace
}  // namespace lumvex::storage::vault_storage
