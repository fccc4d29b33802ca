// What the saved-connection and settings routes keep, over the real server: a re-save
// without a password keeps the stored one, a connect changes nothing stored, a delete
// answers what it did, and refused values and oversized profiles change nothing.
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "routes/route_support.hpp"
#include "settings_http_fixture.hpp"

namespace lumvex::server::routes::settings_testing {
namespace {

// The element of the data array whose id string equals id; null when data is not an array or no
// entry matches.
const JsonValue* entry_of(const SettingsReply& r, const std::string& id) {
  const JsonValue* d = r.data();
  if (!d || !d->is_array()) return nullptr;
  for (const auto& e : d->as_array())
    if (const JsonValue* i = e.find("id"); i && i->is_string() && i->as_string() == id) return &e;
  return nullptr;
}

// Strings come back unquoted and other values as written JSON, so a boolean reads "true" or
// "false". "<absent>" keeps a missing member apart from an empty string.
std::string member_text(const JsonValue* v, std::string_view name) {
  const JsonValue* m = v ? v->find(name) : nullptr;
  if (!m) return "<absent>";
  return m->is_string() ? m->as_string() : write_json(*m);
}

// Passes everything on but fails every removal.
class FailingRemovalStore final : public SecretStore {
 public:
  // get_secret and set_secret go to the inner store unchanged; only removal is made to fail.
  explicit FailingRemovalStore(std::shared_ptr<SecretStore> inner) : inner_(std::move(inner)) {}
  Result<std::optional<SecretString>> get_secret(std::string_view key) override { return inner_->get_secret(key); }
  VoidResult set_secret(std::string_view key, std::string_view value) override { return inner_->set_secret(key, value); }
  VoidResult remove_secret(std::string_view) override {
    return fail(AppError::internal("secrets vault save: disk full"));
  }

 private:
  std::shared_ptr<SecretStore> inner_;
};

// extra is spliced in before the closing brace, so it must start with a comma. database is empty
// because SQLite uses the host path.
std::string sqlite_body(const std::string& file, const std::string& extra = "") {
  return R"({"name":"kept","database_type":"sqlite","host":")" + file + R"(","database":"")" + extra + "}";
}

TEST_F(SettingsHttp, a_resave_without_a_password_keeps_it_across_a_restart) {
  start({.storage = "filesystem"});
  auto token = connect();
  const std::string file = (dir_ / "dbs" / "kept.db").string();
  auto saved = call("POST", "/api/connections/saved", sqlite_body(file, R"(,"password":"pw-kept-1")"), token);
  ASSERT_EQ(saved.status, 200u) << saved.body;
  const std::string id = member_text(saved.data(), "id");
  // The secret store keeps the connection's password under this key, built from the saved id.
  const std::string key = "user:shared:conn:" + id + ":password";

  struct Case {
    const char* name;
    std::string extra;  // beside the id
    bool has_password;
  };
  // The cases run in order on the same entry: two re-saves without a password keep it, then an
  // empty password removes it.
  const std::vector<Case> cases = {
      {"by id, no password", "", true},
      {"by id, a new name and no password", R"(,"name":"renamed")", true},
      {"by id, an empty password removes it", R"(,"password":"")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = sqlite_body(file, R"(,"id":")" + id + "\"" + c.extra);
    // A case that brings its own name cuts the default `"name":"kept",` (14 characters) out of the
    // body, so the body carries one name.
    if (c.extra.find("\"name\"") != std::string::npos) body.replace(body.find("\"name\":\"kept\","), 14, "");
    auto again = call("POST", "/api/connections/saved", body, token);
    ASSERT_EQ(again.status, 200u) << again.body;
    EXPECT_EQ(member_text(again.data(), "id"), id);
    // Stopped and started again: the stored document is read anew.
    flush();
    start({.storage = "filesystem"});
    token = connect();
    auto listed = call("GET", "/api/connections/saved", {}, token);
    // The listing's flag and the secret store below must agree after the restart.
    EXPECT_EQ(member_text(entry_of(listed, id), "has_password"), c.has_password ? "true" : "false") << listed.body;
    auto secret = wiring_->sdk->secret_store->get_secret(key);
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->has_value(), c.has_password);
    if (c.has_password) {
      // Still the password from the first save, through each re-save.
      EXPECT_EQ((*secret)->view(), "pw-kept-1");
    }
  }
}

TEST_F(SettingsHttp, a_connect_changes_nothing_stored) {
  start({.storage = "filesystem"});
  auto token = connect();
  const std::string file = (dir_ / "dbs" / "stamp.db").string();
  std::filesystem::create_directories(dir_ / "dbs");
  // The temporary stream creates an empty file and closes it at the end of the statement.
  std::ofstream{file};  // a saved connection opens a file that exists
  auto saved = call("POST", "/api/connections/saved", sqlite_body(file), token);
  ASSERT_EQ(saved.status, 200u) << saved.body;
  const std::string id = member_text(saved.data(), "id");
  // Written out first, so any change left waiting afterwards could only come from a connect.
  flush();
  auto before = call("GET", "/api/connections/saved-public");
  // Both connect routes in turn; each one answers a new token, which the next request uses.
  for (const char* route : {"/api/connections/saved-public/", "/api/connections/saved/"}) {
    SCOPED_TRACE(route);
    auto opened = call("POST", std::string(route) + id + "/connect", {}, token);
    ASSERT_EQ(opened.status, 200u) << opened.body;
    token = member_text(opened.data(), "token");
    // The public listing's text is unchanged by the connect, byte for byte.
    EXPECT_EQ(call("GET", "/api/connections/saved-public").body, before.body);
    EXPECT_FALSE(wiring_->sdk->storage->is_profile_dirty("shared")) << "nothing waits to be written";
  }
}

TEST_F(SettingsHttp, a_delete_answers_what_it_did) {
  struct Case {
    const char* name;
    bool failing_removal;
    bool locked;
    unsigned status;
    bool entry_left;
  };
  // The failing removal last: the log is the whole test's.
  const Case cases[] = {
      {"everything goes", false, false, 200, false},
      {"the secrets are locked", false, true, 423, true},
      {"the password removal fails after the entry went", true, false, 200, false},
  };
  // Each case starts its own server and saves its own entry; the log is kept across cases, hence
  // the order noted above.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsStart o;
    if (c.failing_removal)
      o.wrap_secrets = [](std::shared_ptr<SecretStore> inner) -> std::shared_ptr<SecretStore> {
        return std::make_shared<FailingRemovalStore>(std::move(inner));
      };
    start(o);
    const auto token = connect();
    const std::string file = (dir_ / "dbs" / "del.db").string();
    auto saved = call("POST", "/api/connections/saved", sqlite_body(file, R"(,"password":"pw-del")"), token);
    ASSERT_EQ(saved.status, 200u) << saved.body;
    const std::string id = member_text(saved.data(), "id");
    // Locked secrets refuse the delete with 423, and the entry stays listed.
    if (c.locked) lock();
    auto deleted = call("DELETE", "/api/connections/saved/" + id, {}, token);
    EXPECT_EQ(deleted.status, c.status) << deleted.body;
    if (c.locked) unlock();
    auto listed = call("GET", "/api/connections/saved", {}, token);
    EXPECT_EQ(entry_of(listed, id) != nullptr, c.entry_left) << listed.body;
    // Only the failing removal may log this warning, and it still answers 200 with the entry gone.
    const bool warned = log_text().find("saved connection delete: password removal failed") != std::string::npos;
    EXPECT_EQ(warned, c.failing_removal);
    // Start the next case from an empty profile.
    if (c.entry_left) {
      // Removes the entry the locked case left, now that the secrets are unlocked again.
      ASSERT_EQ(call("DELETE", "/api/connections/saved/" + id, {}, token).status, 200u);
    }
  }
}

// The unsigned settings take digits only: a sign, even on zero, is refused and changes nothing.
TEST_F(SettingsHttp, signed_zero_is_not_an_unsigned_setting) {
  start();
  const auto token = connect();
  // A value other than the default, so an unwanted reset by a refused body would show in the
  // comparison.
  ASSERT_EQ(call("POST", "/api/settings", R"({"page_size":77})", token).status, 200u);
  const auto before = call("GET", "/api/settings", {}, token).body;
  for (const char* body : {R"({"page_size":-0})", R"({"query_timeout":-0})", R"({"idle_timeout_minutes":-0})",
                           R"({"default_select_limit":-0})"}) {
    auto r = call("POST", "/api/settings", body, token);
    // Each signed zero is refused with 500, and the settings text below stays as it was.
    EXPECT_EQ(r.status, 500u) << body << " " << r.body;
    EXPECT_EQ(call("GET", "/api/settings", {}, token).body, before) << body;
  }
}

// A profile is capped like a workspace: the save that would pass the cap is refused and the
// entries saved before it stay.
TEST_F(SettingsHttp, a_save_past_the_profile_cap_is_refused) {
  start();
  const auto token = connect();
  // One million characters per name, so each save adds about 1 MB to the profile.
  const std::string name(1000000, 'n');
  unsigned refused_at = 0;
  // Stops at the first refused save or after twelve tries; refused_at stays 0 while every save
  // passes.
  for (unsigned i = 0; i < 12 && !refused_at; ++i) {
    const std::string file = (dir_ / "dbs" / ("cap" + std::to_string(i) + ".db")).string();
    auto r = call("POST", "/api/connections/saved",
                  R"({"name":")" + name + R"(","database_type":"sqlite","host":")" + file + R"(","database":""})", token);
    if (r.status != 200u) refused_at = i;
  }
  ASSERT_EQ(refused_at, 10u) << "the eleventh 1 MB name passes the 10 MiB cap";
  auto listed = call("GET", "/api/connections/saved", {}, token);
  // The ten saves before the refused one are all still listed.
  EXPECT_EQ(listed.data()->as_array().size(), 10u);
}

}  // namespace
}  // namespace lumvex::server::routes::settings_testing
