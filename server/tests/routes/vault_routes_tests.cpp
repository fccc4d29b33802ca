// Vault and storage-vault routes through the real vault client against the fake vault service.
#include "fake_vault.hpp"
#include "settings_http_fixture.hpp"

namespace lumvex::server::routes::settings_testing {
namespace {

using vault_sdk::testing::FakeVault;

// Renders a member as text: strings as their raw value, other JSON through write_json (an empty
// array gives "[]"), and "<absent>" when the object is null or the member is missing, which later
// tests use as a sentinel.
std::string member_text(const JsonValue* v, std::string_view name) {
  const JsonValue* m = v ? v->find(name) : nullptr;
  if (!m) return "<absent>";
  return m->is_string() ? m->as_string() : write_json(*m);
}

class VaultHttp : public SettingsHttp {
 protected:
  // The fake vault is a process-wide singleton shared by every test, so a test that needs a clean
  // state must reset it.
  void SetUp() override {
    SettingsHttp::SetUp();
    fake_ = &FakeVault::get();
    ASSERT_TRUE(fake_->running());
  }
  FakeVault* fake_ = nullptr;
};

TEST_F(VaultHttp, attach_list_refresh_bind_push_and_detach) {
  start();
  const auto token = connect();
  const std::string folder = "SF-routes-000000000";
  // Seeds one shared folder holding one databaseCredentials record; its planted password is later
  // checked to appear in no response or log.
  fake_->seed(R"({"shared": [{"uid": ")" + folder + R"(", "name": "Conns"}], "records": [
    {"uid": "routes-creds", "folder": ")" + folder + R"(", "data": {"type": "databaseCredentials",
      "title": "Creds", "fields": [{"type": "text", "label": "type", "value": ["PostgreSQL"]},
      {"type": "host", "value": [{"hostName": "db.example", "port": "5432"}]},
      {"type": "login", "value": ["u"]}, {"type": "password", "value": ["vault-pw-planted"]}],
      "custom": [{"type": "text", "label": "lumvexdb_database", "value": ["app"]}]}}]})");

  // Body checks come before any vault work; the token is examined first.
  struct Refusal {
    std::string body;
  };
  // Every body is refused with the same generic 500: a blank token, a blank name, a missing name,
  // or trailing data after the JSON object.
  for (const auto& c : std::vector<Refusal>{{R"({"name":"Prod","token":"   "})"},
                                            {R"({"name":" ","token":""})"},
                                            {R"({"name":" ","token":"US:x"})"},
                                            {R"({"token":"US:x"})"},
                                            {R"({"name":"a","token":"US:x"} [])"}}) {
    auto r = call("POST", "/api/lumvex-vault-public", c.body);
    EXPECT_EQ(r.status, 500u) << c.body;
    EXPECT_EQ(r.message(), "Internal error") << c.body;
  }
  // None of the refused attaches left a vault behind.
  EXPECT_EQ(call("GET", "/api/lumvex-vault-public").body, R"({"data":[]})");

  // Locked: an attach would spend the one-time token; it is refused first.
  const std::string one_time = fake_->token();
  lock();
  EXPECT_EQ(call("POST", "/api/lumvex-vault-public", R"({"name":"Team","token":")" + one_time + R"("})").status, 423u);
  unlock();
  // The padded token still attaches, so the token is trimmed, while the name is stored untrimmed
  // as " Team ".
  auto attached = call("POST", "/api/lumvex-vault-public", R"({"name":" Team ","token":"  )" + one_time + R"(  "})");
  ASSERT_EQ(attached.status, 200u) << attached.body;
  const std::string vault_id = member_text(attached.data(), "vault_id");
  EXPECT_EQ(vault_id.size(), 36u);
  EXPECT_EQ(member_text(attached.data(), "name"), " Team ");
  auto listed = call("GET", "/api/lumvex-vault", {}, token);  // a session without namespace lands in "shared"
  ASSERT_EQ(listed.data()->as_array().size(), 1u) << listed.body;
  EXPECT_EQ(member_text(&listed.data()->as_array()[0], "vault_id"), vault_id);

  // A refresh lists the vault's records by title and never echoes the record's password.
  auto refreshed = call("POST", "/api/lumvex-vault-public/" + vault_id + "/refresh");
  ASSERT_EQ(refreshed.status, 200u) << refreshed.body;
  ASSERT_EQ(refreshed.data()->as_array().size(), 1u) << refreshed.body;
  EXPECT_EQ(member_text(&refreshed.data()->as_array()[0], "name"), "Creds");
  EXPECT_EQ(refreshed.body.find("vault-pw-planted"), std::string::npos);
  // An id that was never attached gives 500.
  EXPECT_EQ(call("POST", "/api/lumvex-vault-public/never-attached/refresh").status, 500u);

  auto folders = call("GET", "/api/storage/vault/folders?vault_id=" + vault_id);
  ASSERT_EQ(folders.status, 200u) << folders.body;
  EXPECT_NE(folders.body.find(folder), std::string::npos) << folders.body;
  // The folders listing needs vault_id; without it the route answers 400.
  EXPECT_EQ(call("GET", "/api/storage/vault/folders").status, 400u);

  // Bind the storage folder and push one local connection and the preferences.
  std::filesystem::create_directories(dir_ / "dbs");
  // The dbs directory is created first so the SQLite host path exists.
  auto saved = call("POST", "/api/connections/saved",
                    R"({"name":"local","database_type":"sqlite","host":")" + (dir_ / "dbs" / "l.db").string() +
                        R"(","database":""})",
                    token);
  ASSERT_EQ(saved.status, 200u) << saved.body;
  // Binding the folder pushes at once, so its answer carries a sync report; the progress then
  // reads total 2, one saved connection plus the preferences.
  auto bound = call("POST", "/api/storage/vault",
                    R"({"vault_id":")" + vault_id + R"(","parent_folder_uid":")" + folder + R"("})");
  ASSERT_EQ(bound.status, 200u) << bound.body;
  EXPECT_EQ(member_text(bound.data(), "vault_name"), " Team ");
  EXPECT_EQ(member_text(bound.data(), "record_type_default"), "database_credentials");
  const JsonValue* report = bound.data()->find("last_sync_report");
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(member_text(report, "errors"), "[]");
  EXPECT_EQ(call("GET", "/api/storage/sync/progress").body, R"({"data":{"total":2,"completed":2,"in_progress":false}})");
  auto summary = call("GET", "/api/storage/vault");
  // last_sync_report appears only in the bind answer, not in the stored summary.
  EXPECT_EQ(summary.data()->find("last_sync_report"), nullptr);
  EXPECT_EQ(member_text(summary.data(), "vault_id"), vault_id);

  // A second push of unchanged data changes nothing.
  auto again = call("POST", "/api/storage/sync");
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(again.body, R"({"data":{"pushed":0,"updated":0,"deleted":0,"errors":[]}})");

  auto detached = call("DELETE", "/api/lumvex-vault-public/" + vault_id);
  EXPECT_EQ(detached.body, R"({"data":{"deleted":true}})");
  EXPECT_EQ(call("GET", "/api/lumvex-vault-public").body, R"({"data":[]})");
  // After detaching, refresh fails the same way as for an id that was never attached.
  EXPECT_EQ(call("POST", "/api/lumvex-vault-public/" + vault_id + "/refresh").status, 500u);
  // Neither the planted password nor the one-time token reached the log.
  EXPECT_EQ(log_text().find("vault-pw-planted"), std::string::npos);
  EXPECT_EQ(log_text().find(one_time), std::string::npos);
}

// A saved connection's vault record holds its password too: a delete that leaves the record
// in the vault still answers the delete, and one warning of the SDK's says what stayed.
TEST_F(VaultHttp, a_delete_that_leaves_the_vault_record_says_so) {
  start();
  const auto token = connect();
  // Clears state left in the shared fake by the earlier test.
  fake_->reset();
  const std::string folder = "SF-delete-0000000000";
  fake_->seed(R"({"shared": [{"uid": ")" + folder + R"(", "name": "Conns"}]})");
  auto attached = call("POST", "/api/lumvex-vault-public", R"({"name":"Team","token":")" + fake_->token() + R"("})");
  ASSERT_EQ(attached.status, 200u) << attached.body;
  const std::string vault_id = member_text(attached.data(), "vault_id");
  auto bound = call("POST", "/api/storage/vault",
                    R"({"vault_id":")" + vault_id + R"(","parent_folder_uid":")" + folder + R"("})");
  ASSERT_EQ(bound.status, 200u) << bound.body;

  struct Case {
    const char* name;
    std::string script;  // the service's answer to the record's deletion
    bool detach;         // the vault is detached first, so no client can be opened
    std::string warning;
  };
  // The detached vault last: nothing after it can reach the service.
  const std::vector<Case> cases = {
      {"the service deletes the record", "[]", false, ""},
      {"the service refuses the delete",
       R"([{"endpoint": "delete_secret", "status": 403, "body": "{\"result_code\":\"access_denied\"}"}])", false,
       "vault_storage delete: vault record delete failed; the record stays"},
      {"the vault is no longer attached", "[]", true, "vault_storage delete: ensure_vault_client failed"},
  };
  // Each case saves its own connection, del0, del1 or del2, with its own database file, so record
  // ids never collide between cases.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Saved while the folder is bound, the connection is pushed and its entry names its record.
    auto saved = call("POST", "/api/connections/saved",
                      R"({"name":"del)" + std::to_string(i) + R"(","database_type":"sqlite","host":")" +
                          (dir_ / "dbs" / ("del" + std::to_string(i) + ".db")).string() + R"(","database":""})",
                      token);
    ASSERT_EQ(saved.status, 200u) << saved.body;
    const std::string id = member_text(saved.data(), "id");
    std::string record_uid = "<absent>";
    auto listed = call("GET", "/api/connections/saved", {}, token);
    for (const auto& e : listed.data()->as_array())
      if (member_text(&e, "id") == id) record_uid = member_text(&e, "vqm_record_uid");
    ASSERT_NE(record_uid, "<absent>") << listed.body;
    ASSERT_TRUE(fake_->state().find("records")->find(record_uid)) << "the push made the record " << record_uid;
    if (c.detach) {
      ASSERT_EQ(call("DELETE", "/api/lumvex-vault-public/" + vault_id).status, 200u);
    }
    // Clears the sink so only the delete's warnings are counted, and sets the fake's answer for
    // this case.
    sink_->clear();
    fake_->script(c.script);

    auto deleted = call("DELETE", "/api/connections/saved/" + id, {}, token);
    // The delete answers deleted:true in every case, whatever happened in the vault.
    EXPECT_EQ(deleted.body, R"({"data":{"deleted":true}})");
    for (const auto& e : call("GET", "/api/connections/saved", {}, token).data()->as_array())
      EXPECT_NE(member_text(&e, "id"), id);
    // The record stays in the vault exactly when a warning is expected.
    EXPECT_EQ(fake_->state().find("records")->find(record_uid) != nullptr, !c.warning.empty());
    std::vector<std::string> warnings;
    for (const auto& r : sink_->records()) {
      // Only Warn records whose message starts with "vault_storage delete" are kept; each must
      // come from lumvexdb_sdk and carry a conn_id field equal to the deleted id.
      if (r.level != log::Level::Warn || !r.message.starts_with("vault_storage delete")) continue;
      EXPECT_EQ(r.target, "lumvexdb_sdk") << r.message;
      bool names_it = false;
      for (const auto& f : r.fields) names_it = names_it || (f.name == "conn_id" && f.value == id);
      EXPECT_TRUE(names_it) << r.message;
      warnings.push_back(r.message);
    }
    // Expects either no warning or exactly the one the case names.
    EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
}

}  // namespace
}  // namespace lumvex::server::routes::settings_testing
