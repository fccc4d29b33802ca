// Saved connections, workspace state and local storage routes over the real server.
#include <filesystem>
#include <fstream>
#include <cmath>
#include <functional>
#include <future>
#include <mutex>

#include "routes/route_support.hpp"
#include "settings_http_fixture.hpp"

namespace lumvex::server::routes::settings_testing {
namespace {

// The first element of the data array, or null when data is missing, not an array or empty.
const JsonValue* first_saved(const SettingsReply& r) {
  const JsonValue* d = r.data();
  return d && d->is_array() && !d->as_array().empty() ? &d->as_array()[0] : nullptr;
}

// Strings unquoted, other values as written JSON, and "<absent>" for a missing member.
std::string text_member(const JsonValue* v, std::string_view name) {
  const JsonValue* m = v ? v->find(name) : nullptr;
  if (!m) return "<absent>";
  return m->is_string() ? m->as_string() : write_json(*m);
}

TEST_F(SettingsHttp, save_validation_answers_exact_status_code_and_message) {
  start();
  const auto token = connect();
  struct Case {
    std::string body;
    unsigned status;
    std::string code, message;
  };
  // Fields shared by the PostgreSQL cases, which add their own host and extras.
  const std::string pg = R"("name":"n","database_type":"postgres","database":"d")";
  // The cases are: a missing name, and a type with a trailing space, answering a generic 500; a
  // driver that does not match the type, an empty hosts list, a hosts list on SQLite and a JDBC
  // URL as host, all 502 with exact messages; an empty host with a password, where only the code
  // is checked; and a name of 1 MiB plus one character, answering 500.
  const std::vector<Case> cases = {
      {R"({"database_type":"postgres","host":"h","database":"d"})", 500, "INTERNAL_ERROR", "Internal error"},
      {R"({"name":"n","database_type":"postgres ","host":"h","database":"d"})", 500, "INTERNAL_ERROR",
       "Internal error"},
      {"{" + pg + R"(,"host":"db.example","advanced_options":{"driver":"mysql"}})", 502, "CONNECTION_FAILED",
       "Connection failed: advanced_options.driver does not match connection type Postgres"},
      {R"({"name":"n","database_type":"redshift","host":"h","database":"d","advanced_options":{"driver":"postgres"}})",
       502, "CONNECTION_FAILED", "Connection failed: advanced_options.driver does not match connection type Redshift"},
      {"{" + pg + R"(,"host":"db.example","hosts":[]})", 502, "CONNECTION_FAILED",
       "Connection failed: Saved connection hosts list cannot be empty"},
      {R"({"name":"n","database_type":"sqlite","host":"/tmp/x.db","database":"","hosts":[]})", 502,
       "CONNECTION_FAILED", "Connection failed: SQLite saved connections cannot carry a hosts list"},
      {"{" + pg + R"(,"host":"jdbc:postgresql://h/d"})", 502, "CONNECTION_FAILED",
       "Connection failed: Saved connection host is invalid: Connection failed: JDBC URLs are not supported. Enter "
       "hosts as 'h1:5432,h2:5432'."},
      {"{" + pg + R"(,"host":"","password":"pw-planted-777"})", 502, "CONNECTION_FAILED", ""},
      {std::string(R"({"name":")") + std::string(1048577, 'x') + "\"}", 500, "INTERNAL_ERROR", "Internal error"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/connections/saved", c.body, token);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 120) << " " << r.body;
    EXPECT_EQ(r.code(), c.code) << c.body.substr(0, 120);
    // An empty message means only the status and code are checked.
    if (!c.message.empty()) {
      EXPECT_EQ(r.message(), c.message) << c.body.substr(0, 120);
    }
  }
  auto listed = call("GET", "/api/connections/saved", {}, token);
  // Not one of the refused bodies was stored.
  EXPECT_EQ(listed.body, R"({"data":[]})");
  // The planted password from the empty-host case reached no log line.
  EXPECT_EQ(log_text().find("pw-planted-777"), std::string::npos);
}

TEST_F(SettingsHttp, saved_connections_store_dedupe_connect_and_delete) {
  start({.storage = "filesystem"});
  const auto token = connect();
  std::filesystem::create_directories(dir_ / "dbs");
  const std::string file = (dir_ / "dbs" / "saved.db").string();
  std::filesystem::create_directories(dir_ / "dbs");
  std::ofstream{file};  // a saved connection opens its file; it does not make one
  const std::string body = R"({"name":"first","database_type":"sqlite","host":")" + file +
                           R"(","database":"","password":"pw-planted-123"})";
  auto saved = call("POST", "/api/connections/saved", body, token);
  ASSERT_EQ(saved.status, 200u) << saved.body;
  const std::string id = text_member(saved.data(), "id");
  EXPECT_EQ(id.size(), 36u);
  // The same identity saved again without id lands on the first entry, keeping its name.
  auto again = call("POST", "/api/connections/saved",
                    R"({"name":"second","database_type":"sqlite","host":")" + file + R"(","database":""})", token);
  ASSERT_EQ(again.status, 200u);
  EXPECT_EQ(text_member(again.data(), "id"), id);
  auto listed = call("GET", "/api/connections/saved", {}, token);
  ASSERT_EQ(listed.data()->as_array().size(), 1u) << listed.body;
  // The second save matched the first by identity and kept the name "first" rather than taking
  // "second".
  EXPECT_EQ(text_member(first_saved(listed), "name"), "first");
  // The second save carried no password, and the one from the first save stayed.
  EXPECT_EQ(text_member(first_saved(listed), "has_password"), "true");
  // The listing says whether a password exists but never carries its text.
  EXPECT_EQ(listed.body.find("pw-planted-123"), std::string::npos);
  auto shared = call("GET", "/api/connections/saved-public");
  // The public listing, asked with no token, gives the same text as the session's listing.
  EXPECT_EQ(shared.body, listed.body);
  // A listing already answered follows the next save and delete.
  const std::string other_file = (dir_ / "dbs" / "other.db").string();
  auto other = call("POST", "/api/connections/saved",
                    R"({"name":"other","database_type":"sqlite","host":")" + other_file + R"(","database":""})", token);
  ASSERT_EQ(other.status, 200u) << other.body;
  EXPECT_EQ(call("GET", "/api/connections/saved", {}, token).data()->as_array().size(), 2u);
  ASSERT_EQ(call("DELETE", "/api/connections/saved/" + text_member(other.data(), "id"), {}, token).status, 200u);
  // After the other entry is saved and deleted, the listing is back to the text it had before.
  EXPECT_EQ(call("GET", "/api/connections/saved", {}, token).body, listed.body);

  // The public connect answers the token in the body and as the cookie; the old session ends.
  auto opened = call("POST", "/api/connections/saved-public/" + id + "/connect", {}, token);
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string fresh = text_member(opened.data(), "token");
  ASSERT_TRUE(opened.set_cookie);
  // The cookie lasts a year (31536000 seconds), is HttpOnly and SameSite=Strict, and covers every
  // path.
  EXPECT_EQ(*opened.set_cookie, "lumvexdb_session=" + fresh + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=31536000");
  // The token from before the public connect no longer opens a session.
  EXPECT_EQ(call("GET", "/api/connections/saved", {}, token).status, 401u);
  // The private connect answers a token and no cookie.
  auto private_open = call("POST", "/api/connections/saved/" + id + "/connect", {}, fresh);
  ASSERT_EQ(private_open.status, 200u) << private_open.body;
  EXPECT_FALSE(private_open.set_cookie);
  const std::string third = text_member(private_open.data(), "token");
  auto missing = call("POST", "/api/connections/saved/no-such-id/connect", {}, third);
  // An unknown id is answered as a 500.
  EXPECT_EQ(missing.status, 500u);

  // From the session: its parameters, under the default name, deduplicated onto the entry.
  auto from_session = call("POST", "/api/connections/saved/from-session", "{}", third);
  ASSERT_EQ(from_session.status, 200u) << from_session.body;
  // The session was opened from this entry's file, so saving it from the session lands on the same
  // id.
  EXPECT_EQ(text_member(from_session.data(), "id"), id);

  // Locked: the public connect is refused first, as is the delete's password removal.
  lock();
  // Sent with no token; while locked the answer is 423 with code LOCKED.
  auto refused = call("POST", "/api/connections/saved-public/" + id + "/connect");
  EXPECT_EQ(refused.status, 423u);
  EXPECT_EQ(refused.code(), "LOCKED");
  unlock();

  auto deleted = call("DELETE", "/api/connections/saved/" + id, {}, third);
  ASSERT_EQ(deleted.status, 200u) << deleted.body;
  // The delete answers what it did in a fixed body.
  EXPECT_EQ(deleted.body, R"({"data":{"deleted":true}})");
  EXPECT_EQ(call("GET", "/api/connections/saved", {}, third).body, R"({"data":[]})");
  auto secret = wiring_->sdk->secret_store->get_secret("user:shared:conn:" + id + ":password");
  ASSERT_TRUE(secret);
  // The password left the secret store along with the entry.
  EXPECT_FALSE(secret->has_value());
  EXPECT_EQ(log_text().find("pw-planted-123"), std::string::npos);
}

// Calls `on_remove` (on the blocking pool) before each removal it passes on.
class RemovalWatchingStore final : public SecretStore {
 public:
  RemovalWatchingStore(std::shared_ptr<SecretStore> inner, std::function<void(std::string_view)> on_remove)
      : inner_(std::move(inner)), on_remove_(std::move(on_remove)) {}
  Result<std::optional<SecretString>> get_secret(std::string_view key) override { return inner_->get_secret(key); }
  VoidResult set_secret(std::string_view key, std::string_view value) override { return inner_->set_secret(key, value); }
  // on_remove runs before the removal is passed on, so the callback sees the state just before the
  // secret goes.
  VoidResult remove_secret(std::string_view key) override {
    on_remove_(key);
    return inner_->remove_secret(key);
  }

 private:
  std::shared_ptr<SecretStore> inner_;
  std::function<void(std::string_view)> on_remove_;
};

// The entry leaves the profile before its password leaves the secret store: a profile
// update that failed would otherwise leave an entry whose password is gone for good.
TEST_F(SettingsHttp, deleting_a_saved_connection_drops_the_entry_before_its_password) {
  // The callback may run on another thread, so seen is guarded by seen_mu.
  std::mutex seen_mu;
  std::vector<std::pair<std::string, bool>> seen;  // key, profile already changed
  SettingsStart o;
  // The wrapper is built while start() runs; the callback captures this so it can read wiring_
  // when a removal happens later.
  o.wrap_secrets = [this, &seen_mu, &seen](std::shared_ptr<SecretStore> inner) -> std::shared_ptr<SecretStore> {
    auto watch = [this, &seen_mu, &seen](std::string_view key) {
      // Dirty here means the profile already holds a change not yet written; after the flush
      // below, only the delete can cause one.
      const bool changed = wiring_->sdk->storage->is_profile_dirty("shared");
      std::lock_guard lk(seen_mu);
      seen.emplace_back(std::string(key), changed);
    };
    return std::make_shared<RemovalWatchingStore>(std::move(inner), std::move(watch));
  };
  start(o);
  const auto token = connect();
  const std::string file = (dir_ / "dbs" / "pw.db").string();
  auto saved = call("POST", "/api/connections/saved",
                    R"({"name":"pw","database_type":"sqlite","host":")" + file + R"(","database":"","password":"pw-1"})",
                    token);
  ASSERT_EQ(saved.status, 200u) << saved.body;
  const std::string id = text_member(saved.data(), "id");
  const std::string key = "user:shared:conn:" + id + ":password";
  flush();  // storage holds the entry: only the delete can change the profile now
  ASSERT_FALSE(wiring_->sdk->storage->is_profile_dirty("shared"));

  auto deleted = call("DELETE", "/api/connections/saved/" + id, {}, token);
  ASSERT_EQ(deleted.status, 200u) << deleted.body;
  // Held while reading seen, in case a callback is still running.
  std::lock_guard lk(seen_mu);
  // Exactly one removal, for this entry's password key.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, key);
  EXPECT_TRUE(seen[0].second) << "the password was removed while the profile still held its entry";
  auto secret = wiring_->sdk->secret_store->get_secret(key);
  ASSERT_TRUE(secret);
  EXPECT_FALSE(secret->has_value());
}

TEST_F(SettingsHttp, server_mode_desktop_only_routes_answer_not_found_and_state_routes_work) {
  start({.desktop = false});
  const auto token = connect();
  ASSERT_FALSE(token.empty());
  struct Case {
    std::string method, target, message;
  };
  // Each desktop-only route must answer 404 naming a route in its message. Some give the pattern
  // with {id} or {vault_id}; saved-public/abc/connect names only the saved-public prefix.
  const std::vector<Case> cases = {
      {"GET", "/api/connections/saved", "/api/connections/saved"},
      {"POST", "/api/connections/saved", "/api/connections/saved"},
      {"DELETE", "/api/connections/saved/abc", "/api/connections/saved"},
      {"GET", "/api/connections/saved-public", "/api/connections/saved-public"},
      {"POST", "/api/connections/saved/abc/connect", "/api/connections/saved/{id}/connect"},
      {"POST", "/api/connections/saved-public/abc/connect", "/api/connections/saved-public"},
      {"POST", "/api/connections/saved/from-session", "/api/connections/saved/from-session"},
      {"POST", "/api/ai/reload", "/api/ai/reload"},
      {"GET", "/api/storage/vault", "/api/storage/vault"},
      {"POST", "/api/storage/vault", "/api/storage/vault"},
      {"DELETE", "/api/storage/vault", "/api/storage/vault"},
      {"GET", "/api/storage/vault/folders?vault_id=v", "/api/storage/vault/folders"},
      {"PATCH", "/api/storage/vault/record-type", "/api/storage/vault/record-type"},
      {"POST", "/api/storage/sync", "/api/storage/sync"},
      {"POST", "/api/storage/sync/cancel", "/api/storage/sync/cancel"},
      {"GET", "/api/storage/sync/progress", "/api/storage/sync/progress"},
      {"DELETE", "/api/storage/local", "/api/storage/local"},
      {"GET", "/api/lumvex-vault", "/api/lumvex-vault"},
      {"POST", "/api/lumvex-vault", "/api/lumvex-vault"},
      {"GET", "/api/lumvex-vault-public", "/api/lumvex-vault-public"},
      {"POST", "/api/lumvex-vault-public", "/api/lumvex-vault-public"},
      {"DELETE", "/api/lumvex-vault/abc", "/api/lumvex-vault/{vault_id}"},
      {"DELETE", "/api/lumvex-vault-public/abc", "/api/lumvex-vault-public/{vault_id}"},
      {"POST", "/api/lumvex-vault/abc/refresh", "/api/lumvex-vault/{vault_id}/refresh"},
      {"POST", "/api/lumvex-vault-public/abc/refresh", "/api/lumvex-vault-public/{vault_id}/refresh"},
  };
  for (const auto& c : cases) {
    // POST and PATCH send an empty JSON object; the other methods send no body.
    auto r = call(c.method, c.target, c.method == "POST" || c.method == "PATCH" ? "{}" : "", token);
    EXPECT_EQ(r.status, 404u) << c.method << " " << c.target << " " << r.body;
    EXPECT_EQ(r.message(), "Not found: " + c.message) << c.method << " " << c.target;
  }
  // The AI settings DELETE leaves the gateway's registry in place.
  auto registry = std::make_shared<ops::ProviderRegistry>();
  wiring_->sdk->ai_registry_slot->set(registry);
  EXPECT_EQ(call("DELETE", "/api/settings/ai", {}, token).status, 200u);
  // The same registry object is still in the slot after the delete.
  EXPECT_EQ(wiring_->sdk->ai_registry_slot->get(), registry);

  auto ui = call("POST", "/api/state/ui", R"({"current_schema":"main"})", token);
  EXPECT_EQ(ui.status, 200u) << ui.body;
  // The posted schema appears, with defaults for the fields the post left out.
  EXPECT_EQ(call("GET", "/api/state/ui", {}, token).body,
            R"({"data":{"current_schema":"main","selected_table":null,"sidebar_open":true,"active_tab":"data"}})");
}

TEST_F(SettingsHttp, workspace_state_routes_read_back_what_was_posted) {
  start();
  const auto token = connect();
  struct Case {
    std::string method, target, body;
    unsigned status;
    std::string answer;  // the exact answer body; empty: not checked
  };
  // The cases run in order on one workspace, and each GET reads what the posts before it left. A
  // selected_table without table, a graph body with trailing text, a tab without title and null
  // editor content are each refused with 500, leaving the earlier value. Graph entries are kept
  // per schema name with case counted, so Public is its own entry. Numbers come back as floats: 2
  // reads as 2.0. An empty tab list and empty editor content both read back as null.
  const std::vector<Case> cases = {
      {"GET", "/api/state/ui", "", 200,
       R"({"data":{"current_schema":null,"selected_table":null,"sidebar_open":true,"active_tab":"data"}})"},
      {"POST", "/api/state/ui", R"({"current_schema":"s","selected_table":{"schema":"s","table":"t"},"sidebar_open":false})",
       200, R"({"data":{"saved":true}})"},
      {"POST", "/api/state/ui", R"({"selected_table":{"schema":"s"}})", 500, ""},
      {"GET", "/api/state/ui", "", 200,
       R"({"data":{"current_schema":"s","selected_table":{"schema":"s","table":"t"},"sidebar_open":false,"active_tab":"data"}})"},
      {"POST", "/api/state/ui", R"({})", 200, ""},  // a whole replacement, not a merge
      {"GET", "/api/state/ui", "", 200,
       R"({"data":{"current_schema":null,"selected_table":null,"sidebar_open":true,"active_tab":"data"}})"},
      {"GET", "/api/state/graph/public", "", 200, R"({"data":{}})"},
      {"POST", "/api/state/graph/public", R"({"node_positions":{"a":{"x":1.5,"y":2}},"viewport":{"x":0,"y":0,"zoom":2}})",
       200, ""},
      {"POST", "/api/state/graph/Public", R"({"node_positions":{}})", 200, ""},
      {"POST", "/api/state/graph/public", R"({"node_positions":{}} x)", 500, ""},
      {"GET", "/api/state/graph/public", "", 200,
       R"({"data":{"node_positions":{"a":{"x":1.5,"y":2.0}},"viewport":{"x":0.0,"y":0.0,"zoom":2.0}}})"},
      {"GET", "/api/state/query-tabs", "", 200, R"({"data":{"tabs":null}})"},
      {"POST", "/api/state/query-tabs", R"({"tabs":[{"id":"1","title":"a","content":"select 1","filePath":"/x.sql"},{"id":"2","title":"b","content":""}]})",
       200, ""},
      {"POST", "/api/state/query-tabs", R"({"tabs":[{"id":"3","content":""}]})", 500, ""},
      {"GET", "/api/state/query-tabs", "", 200,
       R"({"data":{"tabs":[{"id":"1","title":"a","content":"select 1","filePath":"/x.sql"},{"id":"2","title":"b","content":""}]}})"},
      {"POST", "/api/state/query-tabs", R"({"tabs":[]})", 200, ""},
      {"GET", "/api/state/query-tabs", "", 200, R"({"data":{"tabs":null}})"},
      {"POST", "/api/state/query-editor", R"({"content":"select 42"})", 200, ""},
      {"POST", "/api/state/query-editor", R"({"content":null})", 500, ""},
      {"GET", "/api/state/query-editor", "", 200, R"({"data":{"content":"select 42"}})"},
      {"POST", "/api/state/query-editor", R"({"content":""})", 200, ""},
      {"GET", "/api/state/query-editor", "", 200, R"({"data":{"content":null}})"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body, token);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << " " << r.body;
    // An empty answer means only the status is checked.
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.method << " " << c.target;
    }
  }
  // The graph state of the other schema name stayed its own entry.
  EXPECT_EQ(call("GET", "/api/state/graph/Public", {}, token).body, R"({"data":{"node_positions":{},"viewport":null}})");
}

// Tab, editor and graph saves racing on one workspace each keep their latest value.
TEST_F(SettingsHttp, interleaved_state_saves_keep_every_latest_value) {
  start();
  const auto token = connect();
  // Each round fires three saves at once, one for each kind of state.
  constexpr int kRounds = 34;
  std::vector<std::future<unsigned>> sent;
  for (int i = 0; i < kRounds; ++i) {
    const auto n = std::to_string(i);
    // std::launch::async gives each call its own thread; token and n are copied into the lambda so
    // each thread keeps its round's values.
    sent.push_back(std::async(std::launch::async, [this, token, n] {
      return call("POST", "/api/state/query-tabs", R"({"tabs":[{"id":"t)" + n + R"(","title":"x","content":""}]})", token)
          .status;
    }));
    sent.push_back(std::async(std::launch::async, [this, token, n] {
      return call("POST", "/api/state/query-editor", R"({"content":"select )" + n + R"("})", token).status;
    }));
    sent.push_back(std::async(std::launch::async, [this, token, n] {
      return call("POST", "/api/state/graph/s" + n, R"({"node_positions":{}})", token).status;
    }));
    // All three saves finish before the reads, so the latest tab and editor values are this
    // round's, e.g. "select 7" in round 7.
    for (auto& f : sent) EXPECT_EQ(f.get(), 200u);
    sent.clear();
    EXPECT_EQ(call("GET", "/api/state/query-editor", {}, token).body, R"({"data":{"content":"select )" + n + R"("}})");
    EXPECT_EQ(call("GET", "/api/state/query-tabs", {}, token).body,
              R"({"data":{"tabs":[{"id":"t)" + n + R"(","title":"x","content":""}]}})");
  }
  // Every round's graph entry, s0 through s33, survived the racing saves as its own entry.
  for (int i = 0; i < kRounds; ++i)
    EXPECT_EQ(call("GET", "/api/state/graph/s" + std::to_string(i), {}, token).body, R"({"data":{"node_positions":{},"viewport":null}})");
}

TEST_F(SettingsHttp, local_storage_reset_needs_the_secrets_and_keeps_vaults_and_binding) {
  start();
  const auto token = connect();
  std::filesystem::create_directories(dir_ / "dbs");
  std::vector<std::string> ids;
  for (auto name : {"a.db", "b.db"}) {
    auto r = call("POST", "/api/connections/saved",
                  R"({"name":"n","database_type":"sqlite","host":")" + (dir_ / "dbs" / name).string() +
                      R"(","database":"","password":"pw"})",
                  token);
    ASSERT_EQ(r.status, 200u) << r.body;
    ids.push_back(text_member(r.data(), "id"));
  }
  ASSERT_EQ(call("POST", "/api/settings", R"({"theme":"dark"})", token).status, 200u);
  // Writes a vault binding and one vault descriptor straight into the profile through storage, not
  // through a route.
  auto bind = [](Profile& p) {
    p.storage_vault_id = "vault-1";
    p.storage_folder_uid = "folder-1";
    p.vault_descriptors.push_back(VaultDescriptor{"vault-1", "Team", std::nullopt, std::nullopt, "2026-01-01T00:00:00+00:00"});
  };
  // Runs the profile update on the fixture's io_ and blocks on the future until it finishes.
  auto bound = boost::asio::co_spawn(io_, wiring_->sdk->storage->update_profile("shared", bind), boost::asio::use_future).get();
  ASSERT_TRUE(bound);

  // While the secrets are locked, the reset is refused with 423; the count after unlocking shows
  // both entries stayed.
  lock();
  auto refused = call("DELETE", "/api/storage/local");
  EXPECT_EQ(refused.status, 423u);
  unlock();
  EXPECT_EQ(call("GET", "/api/connections/saved-public").data()->as_array().size(), 2u);

  // Sent with no token; the reset answers a fixed body.
  auto reset = call("DELETE", "/api/storage/local");
  ASSERT_EQ(reset.status, 200u) << reset.body;
  EXPECT_EQ(reset.body, R"({"data":{"deleted":true}})");
  EXPECT_EQ(call("GET", "/api/connections/saved-public").body, R"({"data":[]})");
  // The theme saved as "dark" is back to its default, "system".
  EXPECT_EQ(text_member(call("GET", "/api/settings-public").data(), "theme"), "system");
  for (const auto& id : ids) {
    auto left = wiring_->sdk->secret_store->get_secret("user:shared:conn:" + id + ":password");
    ASSERT_TRUE(left);
    // The reset also removed each entry's stored password.
    EXPECT_FALSE(left->has_value()) << id;
  }
  // The binding and the vault list written above survived the reset.
  EXPECT_EQ(call("GET", "/api/storage/vault").body,
            R"({"data":{"vault_id":"vault-1","vault_name":"Team","folder_uid":"folder-1","record_type_default":"database_credentials"}})");
  auto vaults = call("GET", "/api/lumvex-vault-public");
  EXPECT_EQ(vaults.body,
            R"({"data":[{"vault_id":"vault-1","name":"Team","created_at":"2026-01-01T00:00:00+00:00"}]})");

  // The record type changes only with a binding; the binding goes with DELETE.
  auto patched = call("PATCH", "/api/storage/vault/record-type", R"({"record_type_default":"pam_database"})");
  EXPECT_EQ(patched.body,
            R"({"data":{"vault_id":"vault-1","vault_name":"Team","folder_uid":"folder-1","record_type_default":"pam_database"}})");
  // The record type must be an exact, case-matching value; the uppercase form is refused with 500.
  EXPECT_EQ(call("PATCH", "/api/storage/vault/record-type", R"({"record_type_default":"PAM_DATABASE"})").status, 500u);
  EXPECT_EQ(call("DELETE", "/api/storage/vault").body, R"({"data":{"cleared":true}})");
  EXPECT_EQ(call("GET", "/api/storage/vault").body, R"({"data":null})");
  // With the binding gone, the record type can no longer be changed.
  EXPECT_EQ(call("PATCH", "/api/storage/vault/record-type", R"({"record_type_default":"pam_database"})").status, 500u);

  EXPECT_EQ(call("GET", "/api/storage/sync/progress").body,
            R"({"data":{"total":0,"completed":0,"in_progress":false}})");
  EXPECT_EQ(call("POST", "/api/storage/sync/cancel").status, 401u);  // not public
  EXPECT_EQ(call("POST", "/api/storage/sync/cancel", {}, token).body, R"({"data":{"cancelled":true}})");
  auto unbound = call("POST", "/api/storage/sync");
  // With the binding cleared, a sync is refused with 500.
  EXPECT_EQ(unbound.status, 500u);
}

// A saved PostgreSQL connection reconnects with its stored password; a wrong one is refused.
TEST_F(SettingsHttp, saved_postgres_connection_connects_with_its_stored_password) {
  const char* port = std::getenv("LUMVEX_TEST_PG_PORT");
  if (!port) GTEST_SKIP() << "LUMVEX_TEST_PG_PORT is unset; no PostgreSQL test server";
  const std::string host = std::getenv("LUMVEX_TEST_PG_HOST") ? std::getenv("LUMVEX_TEST_PG_HOST") : "127.0.0.1";
  const std::string user = std::getenv("LUMVEX_TEST_PG_USER"), password = std::getenv("LUMVEX_TEST_PG_PASSWORD");
  const std::string database = std::getenv("LUMVEX_TEST_PG_DATABASE") ? std::getenv("LUMVEX_TEST_PG_DATABASE") : "postgres";
  start();
  const auto token = connect();
  // Builds the same connection identity each time, so a second save replaces the first entry's
  // password.
  auto save = [&](const std::string& pw, const std::string& name) {
    return call("POST", "/api/connections/saved",
                R"({"name":")" + name + R"(","database_type":"postgres","host":")" + host + R"(","port":)" + port +
                    R"(,"database":")" + database + R"(","username":")" + user + R"(","ssl_mode":"disable","password":")" +
                    pw + R"("})",
                token);
  };
  auto saved = save(password, "pg");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  const std::string id = text_member(saved.data(), "id");
  // The public connect needs no token and answers the new session both in the body and in the
  // cookie.
  auto opened = call("POST", "/api/connections/saved-public/" + id + "/connect");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const std::string fresh = text_member(opened.data(), "token");
  ASSERT_TRUE(opened.set_cookie);
  // Only the part before the first ';' is compared, leaving the cookie attributes aside.
  EXPECT_EQ(opened.set_cookie->substr(0, opened.set_cookie->find(';')), "lumvexdb_session=" + fresh);
  // The new session runs a query on the server.
  auto rows = call("POST", "/api/query", R"({"sql":"SELECT 1 AS one"})", fresh);
  EXPECT_EQ(rows.status, 200u) << rows.body;

  // The same identity re-saved with a wrong password: the connect is refused as a login failure.
  ASSERT_EQ(save("definitely-wrong", "pg").status, 200u);
  auto refused = call("POST", "/api/connections/saved-public/" + id + "/connect");
  // The stored wrong password is refused with 401 and INVALID_CREDENTIALS, not a generic failure.
  EXPECT_EQ(refused.status, 401u) << refused.body;
  EXPECT_EQ(refused.code(), "INVALID_CREDENTIALS");
  // The real password never reached the log.
  EXPECT_EQ(log_text().find(password), std::string::npos);
}

// Row keys: integers, then finite floats (an underflow is zero), and only an overflow as text.
TEST(RowKeyCellValues, numbers_strings_and_compound_values) {
  struct Case {
    std::string json;
    CellValue cell;
  };
  // -0 becomes integer 0, and the largest 64-bit integer stays an integer while one more becomes a
  // real. 1.0 stays a real. Underflows become zero and keep their sign, while overflows keep their
  // exact text, such as "1e400". A quoted "42" stays text, and arrays and objects are written back
  // compactly with member order kept.
  const std::vector<Case> cases = {
      {"5", CellValue::integer(5)},
      {"-0", CellValue::integer(0)},
      {"9223372036854775807", CellValue::integer(9223372036854775807LL)},
      {"9223372036854775808", CellValue::real(9223372036854775808.0)},
      {"1.5", CellValue::real(1.5)},
      {"1.0", CellValue::real(1.0)},
      {"1e2", CellValue::real(100.0)},
      {"1e-400", CellValue::real(0.0)},
      {"-1e-400", CellValue::real(-0.0)},
      {"0.000001e-320", CellValue::real(0.0)},
      {"1e400", CellValue::text("1e400")},
      {"-1.5E+400", CellValue::text("-1.5E+400")},
      {"123e-400", CellValue::real(0.0)},
      {R"("42")", CellValue::text("42")},
      {"true", CellValue::boolean(true)},
      {"null", CellValue::null()},
      {"[1, 2]", CellValue::text("[1,2]")},
      {R"({"b":1, "a":[true]})", CellValue::text(R"({"b":1,"a":[true]})")},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.json);
    ASSERT_TRUE(parsed) << c.json;
    EXPECT_EQ(json_to_cell_value(*parsed), c.cell) << c.json;
  }
  // -0.0 and 0.0 compare equal as doubles, so the sign of the negative underflow is checked
  // separately with signbit.
  EXPECT_TRUE(std::signbit(std::get<double>(json_to_cell_value(parse_json("-1e-400").value()).v)));
}

}  // namespace
}  // namespace lumvex::server::routes::settings_testing
