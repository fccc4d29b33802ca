#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fake_vault.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/storage/memory.hpp"
#include "lumvex/storage/vault/client.hpp"
#include "lumvex/storage/vault/throttle.hpp"
#include "lumvex/storage/vqm.hpp"
#include "lumvex/vault_sdk/operations.hpp"
#include "storage_contract.hpp"
#include "test_support.hpp"

namespace lumvex::storage {
namespace {

using testing::internal_message;
using testing::bytes;
using testing::run;
using testing::text;
using vault::VaultOpError;
using vault_sdk::testing::FakeVault;

constexpr const char* kFolder = "SF-vqm-storage-0000001";  // 22 characters: a uid
constexpr const char* kThrottled =
    R"([{"status": 429, "body": "{\"result_code\":\"throttled\",\"message\":\"Try later\"}"}])";

class Logs {
 public:
  Logs() { log::add_sink(sink_); }
  ~Logs() { log::remove_sink(sink_); }
  std::vector<std::string> at(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& r : sink_->records())
      if (r.level == level && r.target.starts_with("lumvexdb_storage")) out.push_back(r.message);
    return out;
  }
  std::vector<log::Record> records() const { return sink_->records(); }

 private:
  std::shared_ptr<log::CaptureSink> sink_ = std::make_shared<log::CaptureSink>();
};


// Counts back-off waits instead of sleeping.
class FakeSleep {
 public:
  FakeSleep() {
    old_ = vault::set_throttle_sleep([this](std::chrono::milliseconds d) {
      waits_++;
      last_ = d;
    });
  }
  ~FakeSleep() { vault::set_throttle_sleep(std::move(old_)); }
  int waits() const { return waits_; }
  std::chrono::milliseconds last() const { return last_; }

 private:
  vault::BackOffSleep old_;
  std::atomic<int> waits_{0};
  std::chrono::milliseconds last_{0};
};

TEST(VaultKeyMapping, keys_to_records_and_back) {
  struct Case {
    const char* key;
    const char* title;
    const char* attachment;
    const char* listed;  // the key list gives back
  };
  const Case cases[] = {
      {"ns/profile.json", "lumvexdb:ns", "profile.json", "ns/profile.json"},
      {"ns/w1/workspace.json", "lumvexdb:ns", "workspace-w1.json", "ns/w1/workspace.json"},
      {"sessions/active.json", "lumvexdb:_system", "sessions.json", "sessions/active.json"},
      {"sessions/other.json", "lumvexdb:_system", "sessions.json", "sessions/active.json"},
      {"/profile.json", "lumvexdb:", "profile.json", "/profile.json"},
      {"plain", "lumvexdb:_system", "plain", "_system/plain"},
      {"ns/a/b/c", "lumvexdb:ns", "a-b-c", "ns/a-b-c"},
      {"ns/x.json", "lumvexdb:ns", "x.json", "ns/x.json"},
      {"ns//workspace.json", "lumvexdb:ns", "workspace-.json", "ns//workspace.json"},
  };
  for (const auto& c : cases) {
    auto at = storage_record_title(c.key);
    EXPECT_EQ(at, (VaultLocation{c.title, c.attachment})) << c.key;
    EXPECT_EQ(storage_key_from_record_title(at.title, at.attachment), c.listed) << c.key;
  }
  // A title without the prefix is taken whole as the namespace.
  EXPECT_EQ(storage_key_from_record_title("other", "profile.json"), "other/profile.json");
}

TEST(VaultFolderChoice, configured_uid_name_or_first_candidate) {
  const std::string uid22 = "AAAAAAAAAAAAAAAAAAAAAA";
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    std::optional<std::string> configured;
    std::string chosen;  // empty: fails with `error`
    std::string error;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"uid used by no record", {"F2", "F1"}, uid22, uid22, "",
       {"VQM: configured folder not found in existing records — vault may be empty or folder changed"}},
      {"uid in an empty vault", {}, uid22, uid22, "", {}},
      {"uid in use", {uid22}, uid22, uid22, "", {}},
      {"19 bytes is a name", {"F2", "F1"}, std::string(19, 'n'), "F1", "",
       {"VQM: folder name '" + std::string(19, 'n') + "' — using first available"}},
      {"name without folders", {}, std::string("Mine"), "", "No folders", {"VQM: folder name 'Mine' — using first available"}},
      {"nothing configured, none found", {}, std::nullopt, "", "VQM: no shared folders", {}},
      {"nothing configured, one found twice", {"F1", "F1"}, std::nullopt, "F1", "", {}},
      {"nothing configured, two found", {"Fb", "Fa", "Fb"}, std::nullopt, "Fa", "", {"VQM: 2 folders, using Fa"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logs logs;
    auto r = choose_storage_folder(c.candidates, c.configured);
    if (c.chosen.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(internal_message(r.error()), c.error);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.chosen);
    }
    EXPECT_EQ(logs.at(log::Level::Warn), c.warnings);
  }
}

TEST(VaultThrottle, classification_and_single_retry) {
  for (const char* t : {"Error: throttled", "THROTTLED", "ThRoTtLeD now"}) EXPECT_TRUE(vault::is_throttled_error(t)) << t;
  for (const char* t : {"throttle", "", "thrott led"}) EXPECT_FALSE(vault::is_throttled_error(t)) << t;

  using K = vault_sdk::VaultSdkError::Kind;
  const vault_sdk::VaultSdkError throttled(K::CustomError, "throttled");
  const vault_sdk::VaultSdkError other(K::CustomError, "denied");
  struct Case {
    const char* name;
    std::vector<vault_sdk::Result<int>> answers;
    int calls, waits, warns;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"success", {1}, 1, 0, 0, true},
      {"throttled once", {std::unexpected(throttled), 2}, 2, 1, 1, true},
      {"throttled twice", {std::unexpected(throttled), std::unexpected(throttled), 3}, 2, 1, 1, false},
      {"other error", {std::unexpected(other), 4}, 1, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSleep sleep;
    Logs logs;
    int calls = 0;
    auto r = vault::retry_on_throttle([&] { return c.answers[calls++]; });
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(sleep.waits(), c.waits);
    if (c.waits) {
      EXPECT_EQ(sleep.last(), std::chrono::seconds(10));
    }
    EXPECT_EQ(logs.at(log::Level::Warn).size(), static_cast<std::size_t>(c.warns));
    EXPECT_EQ(r.has_value(), c.ok);
  }
}

TEST(VaultWorker, value_panic_and_time_out) {
  auto ok = run(vault::run_vault_operation<int>([] { return vault::VaultResult<int>(7); }));
  EXPECT_EQ(ok, vault::VaultResult<int>(7));

  auto err = run(vault::run_vault_operation<int>(
      [] { return vault::VaultResult<int>(std::unexpected(VaultOpError{VaultOpError::Kind::BindFailed, {}, {}})); }));
  EXPECT_EQ(err.error().kind, VaultOpError::Kind::BindFailed);

  auto t0 = std::chrono::steady_clock::now();
  auto panic = run(vault::run_vault_operation<int>([]() -> vault::VaultResult<int> { throw std::runtime_error("boom"); },
                                                   std::chrono::seconds(30)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "a panic answers at once";
  EXPECT_EQ(panic.error().display(), "internal: VQM worker thread panicked");

  Logs logs;
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto slow = run(vault::run_vault_operation<int>(
      [release, finished] {
        while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        *finished = true;
        return vault::VaultResult<int>(1);
      },
      std::chrono::milliseconds(50)));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, VaultOpError::Kind::Timeout);
  EXPECT_TRUE(slow.error().display().starts_with("Lumvex Vault did not respond in time"));
  EXPECT_EQ(logs.at(log::Level::Warn),
            std::vector<std::string>{"Lumvex Vault: operation timed out — SDK may still be retrying in the background"});
  *release = true;  // the abandoned thread ends on its own, its result dropped
  for (int i = 0; i < 2000 && !*finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(*finished);
}

TEST(VaultWorker, default_limit_is_thirty_seconds) { EXPECT_EQ(vault::kVaultWorkerTimeout, std::chrono::seconds(30)); }

class VaultBackend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& fake = FakeVault::get();
    ASSERT_TRUE(fake.running());
    fake.seed(std::string(R"({"shared": [{"uid": ")") + kFolder + R"(", "name": "Storage"}],
                "records": [{"uid": "vqm-seed-rec", "folder": ")" + kFolder +
              R"(", "data": {"title": "unrelated", "type": "login"}}]})");
    auto bound = vault::bind_vault_token(SecretString(fake.token()));
    ASSERT_TRUE(bound) << bound.error().display();
    config_ = new std::string(bound->config.view());
  }
  void SetUp() override {
    fake_ = &FakeVault::get();
    fake_->reset();
  }
  std::shared_ptr<VaultStorage> open() {
    auto s = open_vault_storage(*config_, std::string(kFolder));
    EXPECT_TRUE(s) << internal_message(s.error());
    fake_->reset();
    return *s;
  }
  std::vector<std::string> endpoints() {
    std::vector<std::string> out;
    auto t = fake_->transcript();
    for (const auto& e : t.as_array()) out.push_back(e.find("endpoint")->as_string());
    return out;
  }
  // The files of the storage record titled "lumvexdb:<ns>" whose name is given.
  int attachments_named(const std::string& ns, const std::string& name) {
    auto st = fake_->state();
    int n = 0;
    for (const auto& m : st.find("records")->as_object()) {
      const JsonValue& r = m.value;
      if (r.find("data")->find("title")->as_string() != "lumvexdb:" + ns) continue;
      for (const auto& f : r.find("files")->as_array()) {
        const auto* file = st.find("files")->find(f.as_string());
        if (file && file->find("content_hex")->is_string() && file->find("meta")->find("name")->as_string() == name) n++;
      }
    }
    return n;
  }
  // The records whose title is given.
  int records_titled(const std::string& title) {
    auto st = fake_->state();
    int n = 0;
    for (const auto& m : st.find("records")->as_object())
      if (m.value.find("data")->find("title")->as_string() == title) n++;
    return n;
  }
  static std::string* config_;
  FakeVault* fake_ = nullptr;
};
std::string* VaultBackend::config_ = nullptr;

TEST_F(VaultBackend, start_up_reports_the_folder) {
  Logs logs;
  auto s = open_vault_storage(*config_, std::string(kFolder));
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->backend_name(), "vqm");
  EXPECT_EQ((*s)->description(), std::string("folder:") + kFolder);
  EXPECT_FALSE((*s)->is_lumvex_drive());
  EXPECT_EQ(logs.at(log::Level::Info), std::vector<std::string>{"VQM storage ready"});

  auto bad = open_vault_storage("not a configuration", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(internal_message(bad.error()).starts_with("VQM config: ")) << internal_message(bad.error());
}

TEST_F(VaultBackend, built_from_the_storage_settings) {
  StorageConfig cfg;
  cfg.kind = StorageKind::Vault;
  cfg.vault_config = *config_;
  cfg.vault_folder = kFolder;
  auto b = create_storage_backend(cfg);
  ASSERT_TRUE(b) << internal_message(b.error());
  EXPECT_EQ((*b)->backend_name(), "vqm");
  EXPECT_EQ((*b)->description(), std::string("folder:") + kFolder);
}

TEST_F(VaultBackend, vault_without_folders_starts_and_refuses_record_creation) {
  Logs logs;
  fake_->script(R"([{"endpoint": "get_secret", "status": 200, "json": {"records": [], "folders": []}}])");
  auto s = open_vault_storage(*config_, std::string(kFolder));
  ASSERT_TRUE(s) << internal_message(s.error());
  EXPECT_TRUE((*s)->is_lumvex_drive());
  auto warns = logs.at(log::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].starts_with("VQM storage: this vault uses Nested Shared Subfolders")) << warns[0];
  auto w = run((*s)->write("drive-ns/profile.json", bytes("x")));
  ASSERT_FALSE(w);
  EXPECT_TRUE(internal_message(w.error()).starts_with("VQM storage is not yet supported for Nested Shared Subfolders"));
}

TEST_F(VaultBackend, meets_the_storage_contract) {
  auto s = open();
  testing::check_storage_contract(*s, "contract-vqm");
  MemoryStorage mem;
  testing::check_storage_contract(mem, "contract-mem");
}

TEST_F(VaultBackend, documents_of_every_kind_round_trip_and_list_back) {
  auto s = open();
  const std::vector<std::string> keys = {"rt/profile.json", "rt/w1/workspace.json", "sessions/active.json", "rtplain"};
  for (const auto& k : keys) ASSERT_TRUE(run(s->write(k, bytes("doc:" + k)))) << k;
  for (const auto& k : keys) EXPECT_EQ(text(**run(s->read(k))), "doc:" + k) << k;
  auto listed = *run(s->list(""));
  for (const char* k : {"rt/profile.json", "rt/w1/workspace.json", "sessions/active.json", "_system/rtplain"})
    EXPECT_NE(std::find(listed.begin(), listed.end(), k), listed.end()) << k;
  EXPECT_EQ(*run(s->list("rt/")), (std::vector<std::string>{"rt/profile.json", "rt/w1/workspace.json"}));
  // Records without the storage prefix are never listed.
  for (const auto& k : listed) EXPECT_FALSE(k.starts_with("unrelated")) << k;
}

TEST_F(VaultBackend, replacing_write_uploads_before_unlinking) {
  auto s = open();
  ASSERT_TRUE(run(s->write("rep/profile.json", bytes("one"))));
  fake_->reset();
  ASSERT_TRUE(run(s->write("rep/profile.json", bytes("two"))));
  EXPECT_EQ(endpoints(), (std::vector<std::string>{"get_secret", "get_secret", "add_file", "get_secret", "update_secret"}));
  EXPECT_EQ(attachments_named("rep", "profile.json"), 1);
  EXPECT_EQ(text(**run(s->read("rep/profile.json"))), "two");

  // A refused upload leaves the earlier version readable.
  fake_->flags(R"({"upload_status": 403})");
  auto failed = run(s->write("rep/profile.json", bytes("three")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(internal_message(failed.error()), "VQM upload: Failed to upload file");
  fake_->reset();
  EXPECT_EQ(text(**run(s->read("rep/profile.json"))), "two");

}

TEST_F(VaultBackend, failed_unlink_is_logged_newest_wins_and_next_write_tidies) {
  auto s = open();
  ASSERT_TRUE(run(s->write("dup/profile.json", bytes("old"))));
  Logs logs;
  fake_->script(R"([{"endpoint": "update_secret", "status": 400, "body": "{\"result_code\":\"x\"}"}])");
  ASSERT_TRUE(run(s->write("dup/profile.json", bytes("newer")))) << "the new version is stored";
  EXPECT_EQ(logs.at(log::Level::Warn), std::vector<std::string>{"VQM: removing older attachments failed"});
  EXPECT_EQ(attachments_named("dup", "profile.json"), 2);
  EXPECT_EQ(text(**run(s->read("dup/profile.json"))), "newer");
  ASSERT_TRUE(run(s->write("dup/profile.json", bytes("latest"))));
  EXPECT_EQ(attachments_named("dup", "profile.json"), 1);
  EXPECT_EQ(text(**run(s->read("dup/profile.json"))), "latest");
}

// Faults between two writes of one document, injected at the fake service. However the
// second write ends, it never leaves a second record or a copy without content that a
// read would prefer, and the next good write is what the read answers.
TEST_F(VaultBackend, write_faults_never_shadow_or_hide_a_save) {
  auto s = open();
  const std::string bad_gateway =
      R"([{"endpoint": "get_secret", "status": 502, "body": "<html>bad gateway</html>", "content_type": "text/html"}])";
  const std::string unlink_refused =
      R"([{"endpoint": "update_secret", "status": 400, "body": "{\"result_code\":\"x\"}"}])";
  struct Case {
    const char* name;
    std::string flags;
    std::string script;
    bool second_write_ok;
  };
  const std::vector<Case> cases = {
      {"the record lookup answers 502", "{}", bad_gateway, false},
      {"the upload fails after the file is registered", R"({"list_contentless_files": true, "upload_status": 500})", "[]",
       false},
      {"the service lists files newest first and the old copy stays", R"({"files_reversed": true})", unlink_refused, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string ns = "fault" + std::to_string(i);
    const std::string key = ns + "/profile.json";
    fake_->reset();
    fake_->flags(c.flags.find("files_reversed") != std::string::npos ? c.flags : "{}");
    ASSERT_TRUE(run(s->write(key, bytes("old"))));
    fake_->flags(c.flags);
    fake_->script(c.script);
    auto second = run(s->write(key, bytes("new")));
    EXPECT_EQ(second.has_value(), c.second_write_ok) << (second ? "" : internal_message(second.error()));
    fake_->flags(R"({"upload_status": 0})");  // what the service lists stays as the case set it
    auto read = run(s->read(key));
    ASSERT_TRUE(read && *read) << (read ? "absent" : internal_message(read.error()));
    EXPECT_EQ(text(**read), c.second_write_ok ? "new" : "old");
    ASSERT_TRUE(run(s->write(key, bytes("newest"))));
    EXPECT_EQ(text(**run(s->read(key))), "newest");
    EXPECT_EQ(records_titled("lumvexdb:" + ns), 1);
    EXPECT_EQ(attachments_named(ns, "profile.json"), 1);
  }
}

// A delete that did not happen is reported as a failure.
TEST_F(VaultBackend, delete_faults_are_reported) {
  auto s = open();
  struct Case {
    const char* name;
    const char* script;
    bool ok;
  };
  const Case cases[] = {
      {"the record lookup answers 502",
       R"([{"endpoint": "get_secret", "status": 502, "body": "bad gateway", "content_type": "text/plain"}])", false},
      {"the unlink is refused", R"([{"endpoint": "update_secret", "status": 400, "body": "{\"result_code\":\"x\"}"}])",
       false},
      {"the service answers", "[]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    ASSERT_TRUE(run(s->write("gone/profile.json", bytes("here"))));
    fake_->script(c.script);
    auto d = run(s->delete_key("gone/profile.json"));
    EXPECT_EQ(d.has_value(), c.ok);
    fake_->reset();
    EXPECT_EQ(run(s->read("gone/profile.json"))->has_value(), !c.ok);
  }
}

TEST_F(VaultBackend, reads_of_missing_records_and_attachments_are_absent) {
  auto s = open();
  EXPECT_FALSE(*run(s->read("nobody-here/profile.json")));
  ASSERT_TRUE(run(s->write("half/profile.json", bytes("p"))));
  EXPECT_FALSE(*run(s->read("half/w1/workspace.json")));
  ASSERT_TRUE(run(s->delete_key("nobody-here/profile.json")));
}

TEST_F(VaultBackend, throttled_read_succeeds_after_one_back_off) {
  auto s = open();
  ASSERT_TRUE(run(s->write("thr/profile.json", bytes("t"))));
  FakeSleep sleep;
  Logs logs;
  fake_->script(kThrottled);
  auto got = run(s->read("thr/profile.json"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(text(**got), "t");
  EXPECT_EQ(sleep.waits(), 1);
  EXPECT_EQ(logs.at(log::Level::Warn), std::vector<std::string>{"VQM throttled; backing off 10 s before retry"});
}

TEST_F(VaultBackend, record_creation_failures) {
  auto s = open();
  // Nested shared subfolders: nothing is created.
  VaultStorage nested(std::make_shared<vault::LockedClient>(*vault::open_riverud_urezedo(SecretString(*config_))),
                      kFolder, s->known_folders(), true);
  fake_->reset();
  auto refused = run(nested.write("nested-ns/profile.json", bytes("x")));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(internal_message(refused.error()).starts_with("VQM storage is not yet supported for Nested Shared Subfolders"));
  EXPECT_NE(internal_message(refused.error()).find("(Record 'lumvexdb:nested-ns' not found"), std::string::npos);
  EXPECT_EQ(endpoints(), std::vector<std::string>{"get_secret"});

  struct Case {
    const char* body;
    const char* prefix;
  };
  const Case cases[] = {
      {R"({\"result_code\":\"bad\",\"message\":\"Lumvex Drive folders are not supported\"})",
       "VQM storage cannot create records in a Nested Shared Subfolder."},
      {R"({\"result_code\":\"access_denied\",\"message\":\"no\"})", "VQM create record: "},
  };
  for (const auto& c : cases) {
    fake_->reset();
    // The lookup passes, the create is refused.
    fake_->script(std::string("[{\"status\": 200, \"json\": {\"records\": [], \"folders\": []}}, {\"status\": 403, \"body\": \"") +
                  c.body + "\"}]");
    auto r = run(s->write("create-fail/profile.json", bytes("x")));
    ASSERT_FALSE(r) << c.prefix;
    EXPECT_TRUE(internal_message(r.error()).starts_with(c.prefix)) << internal_message(r.error());
  }
}

TEST_F(VaultBackend, failing_fetches_name_their_step) {
  auto s = open();
  const std::string refused = R"({"endpoint": "get_secret", "status": 400, "body": "{\"result_code\":\"x\"}"})";
  const std::string empty = R"({"endpoint": "get_secret", "status": 200, "json": {"records": [], "folders": []}})";
  const std::string sdk_text = "Error sending or receiving data from lumvex servers. Exact message includes : Error: x, message=N/A";

  fake_->script("[" + refused + "]");
  EXPECT_EQ(internal_message(run(s->read("f/profile.json")).error()), "VQM read: " + sdk_text);
  fake_->script("[" + refused + "]");
  EXPECT_EQ(internal_message(run(s->list("")).error()), "VQM list: " + sdk_text);
  // The lookup finds nothing, the record is created, then its fetch is refused.
  fake_->script("[" + empty + "," + refused + "]");
  EXPECT_EQ(internal_message(run(s->write("fetchfail/profile.json", bytes("x"))).error()), "VQM fetch for write: " + sdk_text);
}

TEST_F(VaultBackend, delete_removes_every_same_name_attachment_and_keeps_the_record) {
  auto s = open();
  ASSERT_TRUE(run(s->write("del/profile.json", bytes("a"))));
  ASSERT_TRUE(run(s->write("del/w1/workspace.json", bytes("w"))));
  ASSERT_TRUE(run(s->delete_key("del/profile.json")));
  EXPECT_FALSE(*run(s->read("del/profile.json")));
  EXPECT_EQ(text(**run(s->read("del/w1/workspace.json"))), "w");
  EXPECT_EQ(*run(s->list("del/")), std::vector<std::string>{"del/w1/workspace.json"});
}

TEST_F(VaultBackend, token_and_configuration_binding) {
  auto bound = vault::bind_vault_token(SecretString(*config_));
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->config.view(), *config_) << "a stored configuration re-encodes unchanged";
  EXPECT_TRUE(bound->client_id && bound->client_id->size() == 88);
  EXPECT_TRUE(endpoints().empty()) << "no records fetched for a stored configuration";

  auto fresh = vault::bind_vault_token(SecretString(fake_->token()));
  ASSERT_TRUE(fresh);
  auto sent = endpoints();
  EXPECT_FALSE(sent.empty());
  for (const auto& e : sent) EXPECT_EQ(e, "get_secret") << "a token bind only fetches";
  EXPECT_TRUE(vault::open_riverud_urezedo(fresh->config));

  // A configuration without its private key is not bound.
  auto store = *vault_sdk::in_memory_storage_new(*config_);
  auto map = store.memory();
  map.erase(vault_sdk::ConfigKey::PrivateKey);
  SecretString partial(vault_sdk::config_map_to_json(map));
  EXPECT_EQ(vault::open_riverud_urezedo(partial).error().kind, VaultOpError::Kind::BindFailed);

  Logs logs;
  fake_->script(R"([{"status": 403, "body": "{\"result_code\":\"access_denied\",\"message\":\"used\"}"}])");
  auto refused = vault::bind_vault_token(SecretString(fake_->token()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, VaultOpError::Kind::BindFailed);
  EXPECT_EQ(logs.at(log::Level::Warn), std::vector<std::string>{"Lumvex Vault: one-time-token bind failed"});
}

}  // namespace
}  // namespace lumvex::storage
