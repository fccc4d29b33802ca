/*
 * Tests of StorageRepository, the cache between callers and a StorageBackend. Profiles are kept at
 * "<ns>/profile.json" and workspaces at "<ns>/<id>/workspace.json". Saves and updates change the
 * cached copy and mark it dirty only when it differs from what storage holds, and flush_dirty
 * writes the dirty documents. Test backends wrap MemoryStorage to count writes, or to hold one
 * write at a gate so races between a flush and a save, update or wipe can be staged on one
 * context. Filesystem cases cover unreadable documents, failing namespaces, closing, concurrency
 * and the background flush task.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <set>

#include <boost/asio/post.hpp>

#include "lumvex/core/records/stored.hpp"
#include "lumvex/sdk/storage_repo.hpp"
#include "lumvex/storage/filesystem.hpp"
#include "lumvex/storage/memory.hpp"
#include "test_support.hpp"

namespace lumvex::sdk {
namespace {
namespace fs = std::filesystem;
using testing::bytes;
using testing::file_text;
using testing::LogCapture;
using testing::run;
using testing::TempDir;

std::string detail(const AppError& e) {
  const auto* i = e.get_if<errors::Internal>();
  // The size and copy-aside messages are compared against the Internal error's bare message. Any
  // other error kind falls back to its debug string, so a mismatch shows what actually came back.
  return i ? i->message : e.debug_string();
}

// A memory back-end under another name that counts its writes.
class CountingBackend final : public StorageBackend {
 public:
  // The name is what the repository reads to choose its flush interval, so this backend can pose
  // as any kind.
  explicit CountingBackend(std::string name = "memory") : name_(std::move(name)) {}
  AsyncResult<std::optional<Bytes>> read(std::string_view key) override { return inner_.read(key); }
  AsyncVoid write(std::string_view key, const Bytes& value) override {
    // Atomic because flush writes may run on threads other than the test's.
    ++writes;
    return inner_.write(key, value);
  }
  AsyncVoid delete_key(std::string_view key) override { return inner_.delete_key(key); }
  AsyncResult<std::vector<std::string>> list(std::string_view prefix) override { return inner_.list(prefix); }
  std::string_view backend_name() const override { return name_; }
  std::string description() const override { return "counting"; }

  std::atomic<int> writes{0};

 private:
  std::string name_;
  storage::MemoryStorage inner_;
};

// Declared here because the closed-repository test uses it before its definition further down.
Workspace full_workspace();

// A minimal saved connection; the name derived from the id keeps entries distinguishable in
// printed profiles.
SavedConnection saved(std::string id) {
  SavedConnection c;
  c.id = std::move(id);
  c.name = "conn " + c.id;
  c.database_type = "postgres";
  c.host = "127.0.0.1";
  return c;
}

TEST(StorageRepository, flush_interval_follows_the_backend_name) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"filesystem", 5}, {"s3", 30}, {"vqm", 60}, {"memory", 10}, {"Filesystem", 10}, {"S3", 10}, {"other", 10}};
  for (const auto& [name, secs] : cases) {
    StorageRepository repo(std::make_shared<CountingBackend>(name));
    EXPECT_EQ(repo.flush_interval(), std::chrono::seconds(secs)) << name;
  }
}

TEST(StorageRepository, empty_storage_gives_a_clean_default_profile) {
  auto backend = std::make_shared<CountingBackend>();
  StorageRepository repo(backend);
  auto p = run(repo.load_profile("ns"));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, Profile{});
  EXPECT_TRUE(p->ai.autonomous_default);
  // Reading a document that does not exist yields defaults without marking anything dirty.
  EXPECT_FALSE(repo.is_profile_dirty("ns"));
  auto w = run(repo.load_workspace("ns", "default"));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, workspace_default());
  ASSERT_TRUE(run(repo.flush_dirty()));
  // Nothing was dirty, so the flush wrote nothing at all.
  EXPECT_EQ(backend->writes, 0);
}

TEST(StorageRepository, legacy_settings_fill_a_namespace_without_a_profile) {
  auto backend = std::make_shared<CountingBackend>();
  // A top-level settings file, as older layouts kept it, with no profile in the namespace.
  ASSERT_TRUE(run(backend->write("config/settings.json", bytes(R"({"theme":"dark"})"))));
  StorageRepository repo(backend);
  auto p = run(repo.load_profile("ns"));
  ASSERT_TRUE(p);
  Profile expected;
  expected.settings.theme = "dark";
  // A namespace without its own profile takes its settings from the top-level file.
  EXPECT_EQ(*p, expected);
  EXPECT_EQ(run(repo.load_settings("ns")).value().theme, "dark");
  ASSERT_TRUE(run(repo.flush_dirty()));
  // The migration lives only in the cache: the flush writes no profile, and the top-level file
  // keeps its bytes.
  EXPECT_EQ(backend->writes, 1);  // only the set-up write
  EXPECT_EQ(run(backend->read("config/settings.json")).value(), bytes(R"({"theme":"dark"})"));
}

TEST(StorageRepository, saves_are_dirty_only_when_content_differs_from_storage) {
  StorageRepository repo(std::make_shared<CountingBackend>());
  Profile loaded = run(repo.load_profile("ns")).value();
  // Saving exactly what was loaded is not a change.
  repo.save_profile("ns", loaded);
  EXPECT_FALSE(repo.is_profile_dirty("ns"));
  Profile changed = loaded;
  changed.settings.page_size = 77;
  repo.save_profile("ns", changed);
  EXPECT_TRUE(repo.is_profile_dirty("ns"));
  // Saving the stored content again clears the mark, so dirtiness is measured against storage, not
  // against the previous save.
  repo.save_profile("ns", loaded);
  EXPECT_FALSE(repo.is_profile_dirty("ns"));
  // The profile loaded from empty storage hashes like a default profile, and a changed page size
  // gives another hash.
  EXPECT_EQ(profile_content_hash(loaded), profile_content_hash(Profile{}));
  EXPECT_NE(profile_content_hash(loaded), profile_content_hash(changed));
}

TEST(StorageRepository, flush_writes_pretty_json_once_and_only_when_dirty) {
  auto backend = std::make_shared<CountingBackend>();
  StorageRepository repo(backend);
  Profile p;
  p.saved_connections.push_back(saved("a"));
  repo.save_profile("ns", p);
  Workspace ws = workspace_default();
  ws.query_editor = "select 1";
  ASSERT_TRUE(repo.save_workspace("ns", "w1", ws));
  // The filter raises the storage_repo target to debug, so the per-document flush messages checked
  // at the end are captured.
  LogCapture logs("info,lumvexdb_sdk::storage_repo=debug");
  ASSERT_TRUE(run(repo.flush_dirty()));
  // One write for the profile and one for the workspace. The profile bytes are the pretty form of
  // write_profile_json.
  EXPECT_EQ(backend->writes, 2);
  EXPECT_EQ(run(backend->read("ns/profile.json")).value(), bytes(write_profile_json(p, true)));
  auto stored_ws = read_workspace_json(testing::text(*run(backend->read("ns/w1/workspace.json")).value()));
  ASSERT_TRUE(stored_ws);
  // The workspace was saved once with a change, so the written version is 1.
  EXPECT_EQ(stored_ws->version, 1u);
  EXPECT_EQ(stored_ws->query_editor, "select 1");
  EXPECT_FALSE(repo.is_profile_dirty("ns"));
  EXPECT_FALSE(repo.is_workspace_dirty("ns", "w1"));
  ASSERT_TRUE(run(repo.flush_dirty()));
  // Nothing became dirty again, so the second flush adds no write.
  EXPECT_EQ(backend->writes, 2);
  EXPECT_TRUE(logs.contains("Flushed profile to storage"));
  EXPECT_TRUE(logs.contains("Flushed workspace to storage"));
}

TEST(StorageRepository, workspace_saves_raise_the_version_and_respect_the_size_cap) {
  StorageRepository repo(std::make_shared<CountingBackend>());
  Workspace clean = run(repo.load_workspace("ns", "w")).value();
  ASSERT_TRUE(repo.save_workspace("ns", "w", clean));
  // Saving unchanged content leaves the version where it was.
  EXPECT_EQ(run(repo.load_workspace("ns", "w")).value().version, clean.version);
  EXPECT_FALSE(repo.is_workspace_dirty("ns", "w"));

  Workspace ws = clean;
  ws.query_editor = "";
  // base is the compact size with an empty editor. Each plain 'a' adds exactly one byte, so the
  // filled document is exactly kMaxWorkspaceBytes long.
  const std::size_t base = write_workspace_json(ws).size();
  ws.query_editor = std::string(kMaxWorkspaceBytes - base, 'a');
  ASSERT_EQ(write_workspace_json(ws).size(), kMaxWorkspaceBytes);
  // Exactly at the cap is allowed, and the change raises the version by one.
  ASSERT_TRUE(repo.save_workspace("ns", "w", ws));
  EXPECT_EQ(run(repo.load_workspace("ns", "w")).value().version, clean.version + 1);

  // One byte past the cap: 10485761 against 10485760 in the message below.
  ws.query_editor->push_back('a');
  auto r = repo.save_workspace("ns", "w", ws);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "INTERNAL_ERROR");
  EXPECT_EQ(detail(r.error()),
            "Workspace exceeds maximum size (10485761 bytes > 10485760 bytes). Remove some scratchpads.");
  // The refused save left the cached workspace at its previous, at-cap content.
  EXPECT_EQ(run(repo.load_workspace("ns", "w")).value().query_editor->size(), kMaxWorkspaceBytes - base);
}

TEST(StorageRepository, a_save_back_to_the_stored_content_replaces_a_pending_change) {
  auto backend = std::make_shared<CountingBackend>();
  StorageRepository repo(backend);
  const Workspace stored = run(repo.load_workspace("ns", "w")).value();
  Workspace changed = stored;
  changed.query_editor = "select 2";
  ASSERT_TRUE(repo.save_workspace("ns", "w", changed));
  // The second save must replace the pending change, not be dropped as equal to what storage holds
  // while the first change stays queued.
  ASSERT_TRUE(repo.save_workspace("ns", "w", stored));  // the user takes the change back before a flush
  EXPECT_EQ(run(repo.load_workspace("ns", "w")).value().query_editor, stored.query_editor);
  ASSERT_TRUE(run(repo.flush_dirty()));
  auto bytes = run(backend->read("ns/w/workspace.json")).value();
  ASSERT_TRUE(bytes);
  auto written = read_workspace_json(testing::text(*bytes));
  ASSERT_TRUE(written);
  // Whatever the flush wrote carries the stored editor text, not the withdrawn change.
  EXPECT_EQ(written->query_editor, stored.query_editor);
}

TEST(StorageRepository, eviction_leaves_namespaces_that_merely_share_a_prefix) {
  StorageRepository repo(std::make_shared<CountingBackend>());
  Profile p;
  p.settings.theme = "dark";
  // "a" is a prefix of "ab". Eviction of "a" must leave "ab" alone, including its workspace key
  // below it.
  for (const char* ns : {"a", "ab"}) {
    repo.save_profile(ns, p);
    ASSERT_TRUE(repo.save_workspace(ns, "w", workspace_default()));
  }
  repo.evict_namespace_cache("a");
  EXPECT_FALSE(repo.is_profile_dirty("a"));
  EXPECT_FALSE(repo.is_workspace_dirty("a", "w"));
  EXPECT_TRUE(repo.is_profile_dirty("ab"));
  EXPECT_TRUE(repo.is_workspace_dirty("ab", "w"));
  // The evicted changes were never flushed, so a reload finds nothing and returns defaults.
  EXPECT_EQ(run(repo.load_profile("a")).value(), Profile{});
}

class FilesystemRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed wall-clock start gives the kept-aside copies predictable names.
    clock.jump_wall(std::chrono::hours(0));
    backend = storage::FilesystemStorage::create(tmp.path() / "data").value();
    // The repository reads wall time from the same manual clock, which the tests move forward.
    repo = std::make_shared<StorageRepository>(backend, clock);
  }
  fs::path root() const { return tmp.path() / "data"; }
  // A file where the namespace directory belongs: every access below it fails with ENOTDIR.
  void break_namespace(const std::string& ns) { std::ofstream(root() / ns) << "in the way"; }
  // Removes the blocking file so the namespace can be created as a directory again.
  void mend_namespace(const std::string& ns) { fs::remove(root() / ns); }

  TempDir tmp;
  ManualClock clock;
  std::shared_ptr<storage::FilesystemStorage> backend;
  StorageRepositoryPtr repo;
};

std::string field(const log::Record& r, std::string_view name) {
  for (const auto& f : r.fields) {
    if (f.name == name) return f.value;
  }
  // A marker no real field value would equal, so a missing field fails the comparison.
  return "<absent>";
}

// Copies of unreadable documents kept in folder, by file name.
std::vector<std::string> copies_in(const fs::path& folder, std::string_view stem) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with(std::string(stem) + ".corrupt-")) out.push_back(e.path().filename());
  }
  // Directory iteration order is unspecified; sorting makes the result comparable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(FilesystemRepoTest, unreadable_profile_is_kept_aside_once_and_replaced_by_the_next_save) {
  const std::string corrupt = "{\"settings\": {\"theme\": \"dark\"},,, not json";
  fs::create_directories(root() / "ns");
  std::ofstream(root() / "ns" / "profile.json") << corrupt;
  // The copy's name is the document's key with ".corrupt-" and the clock's stamp appended.
  const std::string copy_key = "ns/profile.json.corrupt-20260101T000000Z";

  // Two starts that only read: one copy, the document itself untouched.
  for (int start = 0; start < 2; ++start) {
    if (start == 1) clock.jump_wall(std::chrono::hours(1));  // a second copy would get another name
    LogCapture logs;
    // A new repository for each start, so nothing cached from the previous one helps.
    StorageRepository fresh(backend, clock);
    // The unreadable profile reads as a default profile instead of an error.
    ASSERT_EQ(run(fresh.load_profile("ns")).value(), Profile{});
    ASSERT_TRUE(run(fresh.flush_dirty()));
    // The document is reported together with the copy made of it.
    EXPECT_EQ(fresh.unreadable_documents(), (std::vector<UnreadableDocument>{{"ns/profile.json", copy_key}}));
    auto warnings = logs.at(log::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u) << start;
    EXPECT_EQ(warnings[0].target, "lumvexdb_sdk::storage_repo");
    EXPECT_EQ(field(warnings[0], "key"), "ns/profile.json") << start;
    EXPECT_EQ(field(warnings[0], "kept_as"), copy_key) << start;
    // Still one copy after the clock moved: the second start did not copy the same bytes again but
    // reused the existing copy's name.
    EXPECT_EQ(copies_in(root() / "ns", "profile.json"), std::vector<std::string>{"profile.json.corrupt-20260101T000000Z"});
    // Reading never rewrites the unreadable document itself.
    EXPECT_EQ(file_text(root() / "ns" / "profile.json"), corrupt);
  }

  // A start that saves writes the new document over the unreadable one.
  {
    StorageRepository saving(backend, clock);
    // The change adds to a default profile, since the stored one could not be read, and the flush
    // writes it over the unreadable file.
    ASSERT_TRUE(run(saving.update_profile("ns", [](Profile& p) { p.saved_connections.push_back(saved("new")); })));
    ASSERT_TRUE(run(saving.flush_dirty()));
  }
  LogCapture logs;
  StorageRepository restarted(backend, clock);
  auto p = run(restarted.load_profile("ns"));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->saved_connections.size(), 1u);
  EXPECT_EQ(p->saved_connections[0].id, "new");
  // The document is readable again, so nothing is reported and no warning is logged.
  EXPECT_TRUE(restarted.unreadable_documents().empty());
  EXPECT_TRUE(logs.at(log::Level::Warn).empty());
  // The copy made earlier stays, with the unreadable bytes it preserved.
  EXPECT_EQ(copies_in(root() / "ns", "profile.json"), std::vector<std::string>{"profile.json.corrupt-20260101T000000Z"});
  EXPECT_EQ(file_text(root() / "ns" / "profile.json.corrupt-20260101T000000Z"), corrupt);
}

TEST_F(FilesystemRepoTest, unreadable_workspace_gets_its_own_copy_and_a_changed_one_another) {
  fs::create_directories(root() / "ns" / "w");
  std::ofstream(root() / "ns" / "w" / "workspace.json") << "[1,";
  ASSERT_EQ(run(repo->load_workspace("ns", "w")).value(), workspace_default());
  Workspace ws = workspace_default();
  ws.query_editor = "select 1";
  ASSERT_TRUE(repo->save_workspace("ns", "w", ws));
  ASSERT_TRUE(run(repo->flush_dirty()));
  // The save replaced the unreadable workspace with a readable one.
  EXPECT_EQ(read_workspace_json(file_text(root() / "ns" / "w" / "workspace.json")).value().query_editor, "select 1");

  // Other unreadable bytes under the same stamp are kept under a name of their own.
  std::ofstream(root() / "ns" / "w" / "workspace.json") << "[2,";
  StorageRepository again(backend, clock);
  // The clock has not moved, so the new copy's stamp clashes with the first and "-2" is appended.
  ASSERT_EQ(run(again.load_workspace("ns", "w")).value(), workspace_default());
  EXPECT_EQ(copies_in(root() / "ns" / "w", "workspace.json"),
            (std::vector<std::string>{"workspace.json.corrupt-20260101T000000Z",
                                      "workspace.json.corrupt-20260101T000000Z-2"}));
  EXPECT_EQ(file_text(root() / "ns" / "w" / "workspace.json.corrupt-20260101T000000Z"), "[1,");
  EXPECT_EQ(file_text(root() / "ns" / "w" / "workspace.json.corrupt-20260101T000000Z-2"), "[2,");
  // Only the copy made by this repository is reported; the earlier copy belongs to the other
  // instance.
  EXPECT_EQ(again.unreadable_documents(),
            (std::vector<UnreadableDocument>{{"ns/w/workspace.json", "ns/w/workspace.json.corrupt-20260101T000000Z-2"}}));
}

// A change over an unreadable document is kept only once the document's bytes are copied
// aside; while the copy cannot be made the change is refused, not answered and dropped.
TEST_F(FilesystemRepoTest, a_change_over_an_unreadable_document_waits_for_its_copy) {
  const std::string corrupt = "not json at all";
  struct Case {
    const char* name;
    fs::path file;  // below the root
    std::function<AsyncVoid()> change;
    std::function<bool()> dirty;
    std::function<bool()> changed_in_cache;
  };
  const std::vector<Case> cases = {
      {"profile", fs::path("ns") / "profile.json",
       [this]() -> AsyncVoid {
         std::function<void(Profile&)> add = [](Profile& p) { p.saved_connections.push_back(saved("new")); };
         auto r = co_await repo->update_profile("ns", std::move(add));
         if (!r) co_return fail(r.error());
         co_return VoidResult{};
       },
       [this] { return repo->is_profile_dirty("ns"); },
       [this] { return !run(repo->load_profile("ns"))->saved_connections.empty(); }},
      {"workspace", fs::path("ns") / "w" / "workspace.json",
       [this]() -> AsyncVoid {
         std::function<void(Workspace&)> edit = [](Workspace& w) { w.query_editor = "select 2"; };
         co_return co_await repo->update_workspace_member("ns", "w", WorkspaceMember::QueryEditor, std::move(edit));
       },
       [this] { return repo->is_workspace_dirty("ns", "w"); },
       [this] { return run(repo->load_workspace("ns", "w"))->query_editor.has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty root and a new repository, so the first case's copies cannot
    // affect the second.
    fs::remove_all(root());
    repo = std::make_shared<StorageRepository>(backend, clock);
    fs::create_directories((root() / c.file).parent_path());
    // The bytes that must survive every step of this case.
    std::ofstream(root() / c.file) << corrupt;
    // A folder where the copy would go makes the copy's write fail.
    const auto blocker = root() / (c.file.string() + ".corrupt-20260101T000000Z");
    fs::create_directories(blocker);
    // Keys use forward slashes whatever the platform's path separator.
    const std::string key = c.file.generic_string();

    // The change is refused because the copy cannot be written into a path occupied by a
    // directory.
    auto refused = run(c.change());
    ASSERT_FALSE(refused);
    EXPECT_NE(detail(refused.error()).find("could not be kept aside"), std::string::npos) << detail(refused.error());
    // Nothing of the refused change reached the cache or the dirty set.
    EXPECT_FALSE(c.dirty());
    EXPECT_FALSE(c.changed_in_cache());
    // The document is reported as unreadable with no copy, since none could be made.
    EXPECT_EQ(repo->unreadable_documents(), (std::vector<UnreadableDocument>{{key, std::nullopt}}));
    ASSERT_TRUE(run(repo->flush_dirty()));
    // The flush has nothing to write, so the unreadable file is untouched.
    EXPECT_EQ(file_text(root() / c.file), corrupt);

    fs::remove(blocker);
    // With the path free, the same change now succeeds.
    ASSERT_TRUE(run(c.change()));
    // The copy is written during the change itself, before any flush.
    EXPECT_EQ(file_text(blocker), corrupt) << "copied by the save";
    ASSERT_TRUE(run(repo->flush_dirty()));
    EXPECT_NE(file_text(root() / c.file), corrupt);
    // The report now names the copy that was made.
    EXPECT_EQ(repo->unreadable_documents(),
              (std::vector<UnreadableDocument>{{key, key + ".corrupt-20260101T000000Z"}}));
  }
}

// A factory reset closes the repository: what waited for a flush is gone, and nothing is
// written or accepted afterwards.
TEST_F(FilesystemRepoTest, a_closed_repository_drops_pending_documents_and_keeps_nothing_after) {
  ASSERT_TRUE(run(repo->update_profile("shared", [](Profile& p) { p.settings.theme = "dark"; })));
  ASSERT_TRUE(run(repo->update_workspace_member("shared", "default", WorkspaceMember::Scratchpads,
                                                [](Workspace& w) { w.scratchpads.push_back(Scratchpad{"p", "t", {}, "a", "b"}); })));
  ASSERT_TRUE(repo->is_workspace_dirty("shared", "default"));
  // After closing, pending changes are discarded and every later change below is refused.
  ASSERT_TRUE(run(repo->discard_and_close()));
  EXPECT_TRUE(repo->closed());
  EXPECT_FALSE(repo->is_profile_dirty("shared"));
  EXPECT_FALSE(repo->is_workspace_dirty("shared", "default"));

  auto profile = run(repo->update_profile("shared", [](Profile& p) { p.settings.theme = "light"; }));
  ASSERT_FALSE(profile);
  // Refusals carry a "Storage was reset" message.
  EXPECT_TRUE(detail(profile.error()).starts_with("Storage was reset")) << detail(profile.error());
  EXPECT_FALSE(run(repo->update_workspace("shared", "default", [](Workspace& w) { w.query_editor = "x"; })));
  EXPECT_FALSE(run(repo->update_workspace_member("shared", "default", WorkspaceMember::QueryEditor,
                                                 [](Workspace& w) { w.query_editor = "x"; })));
  // The synchronous save is refused too.
  EXPECT_FALSE(repo->save_workspace("shared", "default", full_workspace()));
  ASSERT_TRUE(run(repo->flush_dirty()));
  // The root is still empty: the discarded documents were never written, not even their namespace
  // directory.
  EXPECT_TRUE(fs::is_empty(root())) << "nothing reached the disk";
}

TEST_F(FilesystemRepoTest, a_failed_load_caches_nothing) {
  // A file in place of the namespace directory makes the read fail with something other than "not
  // found".
  break_namespace("ns");
  auto p = run(repo->load_profile("ns"));
  ASSERT_FALSE(p);
  // A read failure is reported as an error, not treated as an absent document to be defaulted.
  EXPECT_TRUE(detail(p.error()).starts_with("Failed to read ")) << detail(p.error());
  mend_namespace("ns");
  fs::create_directories(root() / "ns");
  Profile stored;
  stored.settings.theme = "dark";
  std::ofstream(root() / "ns" / "profile.json") << write_profile_json(stored, true);
  // After mending, the repository reads from disk and finds the stored profile, so the failed load
  // cached nothing.
  EXPECT_EQ(run(repo->load_profile("ns")).value(), stored);
}

TEST_F(FilesystemRepoTest, a_failing_document_does_not_hold_back_the_others) {
  Profile p;
  p.settings.theme = "dark";
  repo->save_profile("bad", p);
  repo->save_profile("good", p);
  ASSERT_TRUE(repo->save_workspace("good", "w", workspace_default()));
  break_namespace("bad");
  auto r = run(repo->flush_dirty());
  ASSERT_FALSE(r);
  // The flush still reports the failure, using the system's ENOTDIR text.
  EXPECT_TRUE(detail(r.error()).find("Not a directory") != std::string::npos) << detail(r.error());
  EXPECT_TRUE(fs::exists(root() / "good" / "profile.json"));
  // The other namespace's documents were written despite the failure.
  EXPECT_TRUE(fs::exists(root() / "good" / "w" / "workspace.json"));
  // The failed profile stays dirty, so a later flush retries it.
  EXPECT_TRUE(repo->is_profile_dirty("bad"));

  mend_namespace("bad");
  ASSERT_TRUE(run(repo->flush_dirty()));
  // With the namespace mended, the retried flush succeeds and clears the mark.
  EXPECT_FALSE(repo->is_profile_dirty("bad"));
  EXPECT_EQ(read_profile_json(file_text(root() / "bad" / "profile.json")).value(), p);
}

TEST_F(FilesystemRepoTest, concurrent_updates_of_one_namespace_all_survive) {
  // Four threads run the 50 updates at once against one namespace.
  auto& pool = *new boost::asio::thread_pool(4);  // outlives the blocking pool's last hold on it
  std::vector<std::future<Result<Profile>>> done;
  for (int i = 0; i < 50; ++i) {
    done.push_back(boost::asio::co_spawn(
        pool,
        repo->update_profile("ns", [i](Profile& p) { p.saved_connections.push_back(saved(std::to_string(i))); }),
        boost::asio::use_future));
  }
  for (auto& f : done) ASSERT_TRUE(f.get());
  pool.join();
  ASSERT_TRUE(run(repo->flush_dirty()));
  auto stored = read_profile_json(file_text(root() / "ns" / "profile.json"));
  ASSERT_TRUE(stored);
  std::set<std::string> ids;
  for (const auto& c : stored->saved_connections) ids.insert(c.id);
  // Fifty distinct ids: every update saw the one before it, and none was lost to another update's
  // overwrite.
  EXPECT_EQ(ids.size(), 50u);
}

TEST_F(FilesystemRepoTest, background_task_warns_once_per_failing_tick_and_recovers) {
  Profile p;
  p.settings.theme = "dark";
  repo->save_profile("ns", p);
  break_namespace("ns");
  int ticks = 0;
  // The ticker is awaited before each flush, and false ends the task. Ticks 1 and 2 flush into the
  // broken namespace and each warns once. Tick 3 mends it, so its flush succeeds. Tick 4 returns
  // false, giving exactly two warnings.
  FlushTicker ticker = [&ticks, this]() -> Task<bool> {
    ++ticks;
    if (ticks == 3) mend_namespace("ns");
    co_return ticks <= 3;
  };
  LogCapture logs;
  run(background_flush_task(repo, ticker));
  auto warnings = logs.at(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].message.starts_with("Background flush failed: Internal error: Failed to write "))
      << warnings[0].message;
  EXPECT_FALSE(repo->is_profile_dirty("ns"));
  // The profile from before the failures was written once the namespace was mended.
  EXPECT_EQ(read_profile_json(file_text(root() / "ns" / "profile.json")).value(), p);
}

TEST_F(FilesystemRepoTest, interval_ticker_flushes_at_once_on_start) {
  Profile p;
  p.settings.theme = "dark";
  repo->save_profile("ns", p);
  // A context of its own, kept to the end of the process: the task's timer stays pending.
  auto& ctx = *new boost::asio::io_context();
  // The interval is an hour, so only a flush at start can clean the profile within the deadline
  // below.
  boost::asio::co_spawn(ctx, background_flush_task(repo, interval_ticker(std::chrono::hours(1))),
                        boost::asio::detached);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Runs one handler at a time until the profile is clean or ten seconds pass; the task's pending
  // timer means run() would never return on its own.
  while (repo->is_profile_dirty("ns") && std::chrono::steady_clock::now() < deadline) {
    ctx.run_one_for(std::chrono::milliseconds(20));
  }
  // Stops the context so the task's hour-long wait is never run.
  ctx.stop();
  EXPECT_FALSE(repo->is_profile_dirty("ns"));
  EXPECT_TRUE(fs::exists(root() / "ns" / "profile.json"));
}

TEST_F(FilesystemRepoTest, incognito_wipe_removes_exactly_its_namespace) {
  Profile p;
  p.settings.theme = "dark";
  // "_i_ab" is a prefix of "_i_abc"; the wipe of the first must leave the second intact.
  for (const char* ns : {"_i_ab", "_i_abc"}) {
    repo->save_profile(ns, p);
    ASSERT_TRUE(repo->save_workspace(ns, "w", workspace_default()));
  }
  ASSERT_TRUE(run(repo->flush_dirty()));
  // A change that was never flushed must not come back after the wipe.
  p.settings.theme = "light";
  repo->save_profile("_i_ab", p);

  LogCapture logs;
  run(wipe_incognito_namespace(repo, "_i_ab"));
  // The flush after the wipe must not write the unflushed change back.
  ASSERT_TRUE(run(repo->flush_dirty()));
  EXPECT_FALSE(fs::exists(root() / "_i_ab"));
  EXPECT_TRUE(fs::exists(root() / "_i_abc" / "profile.json"));
  EXPECT_TRUE(fs::exists(root() / "_i_abc" / "w" / "workspace.json"));
  EXPECT_TRUE(logs.contains("Wiped incognito namespace on session end"));

  run(wipe_incognito_namespace(repo, "shared"));
  // Neither "shared" nor the bare "_i" counts as incognito. Each refusal logs one warning and
  // removes nothing.
  run(wipe_incognito_namespace(repo, "_i"));
  EXPECT_EQ(logs.at(log::Level::Warn).size(), 2u);
  EXPECT_TRUE(logs.contains("wipe_incognito_namespace called with non-incognito prefix; refusing"));
  run(wipe_incognito_namespace(nullptr, "_i_zz"));  // no storage: nothing to do
}

// Memory storage whose write of one key waits until the test opens the gate.
class GatedBackend final : public StorageBackend {
 public:
  GatedBackend(std::string gated_key, std::shared_future<void> gate) : gated_key_(std::move(gated_key)), gate_(std::move(gate)) {}
  AsyncResult<std::optional<Bytes>> read(std::string_view key) override { return inner_.read(key); }
  AsyncVoid write(std::string_view key_view, const Bytes& value) override {
    // Copies the key first: the view's referent is not guaranteed to outlive the coroutine's
    // suspension.
    std::string key(key_view);
    if (key == gated_key_) {
      reached = true;
      // The gate is waited on through run_blocking, so the blocking wait ties up a pool thread
      // while the test's context keeps running the other coroutines.
      const std::shared_future<void>* gate = &gate_;
      auto wait_for_gate = [gate] { gate->wait(); };
      co_await run_blocking(std::move(wait_for_gate));
    }
    // Recorded after the gate opens, so events list writes and deletes in the order they
    // completed.
    events.push_back("write " + key);
    co_return co_await inner_.write(key, value);
  }
  AsyncVoid delete_key(std::string_view key_view) override {
    std::string key(key_view);
    events.push_back("delete " + key);
    co_return co_await inner_.delete_key(key);
  }
  AsyncResult<std::vector<std::string>> list(std::string_view prefix) override { return inner_.list(prefix); }
  std::string_view backend_name() const override { return "memory"; }
  std::string description() const override { return "gated"; }

  std::vector<std::string> events;
  storage::MemoryStorage inner_;
  // The gated write has begun and waits for the gate.
  std::atomic<bool> reached{false};

 private:
  std::string gated_key_;
  std::shared_future<void> gate_;
};

// Lets the flush reach its write and the wipe reach the flush lock, then opens the gate.
Task<void> open_gate_later(std::promise<void>* gate) {
  // Each post yields one turn to the context. Five turns let the flush reach its gated write and
  // the wipe reach the flush lock before the gate opens.
  for (int i = 0; i < 5; ++i) co_await boost::asio::post(boost::asio::use_awaitable);
  gate->set_value();
}

TEST(StorageRepository, wipe_waits_for_a_flush_under_way_so_nothing_comes_back) {
  std::promise<void> open;
  // Only the profile write of the namespace being wiped is held.
  auto backend = std::make_shared<GatedBackend>("_i_ab/profile.json", open.get_future().share());
  auto repo = std::make_shared<StorageRepository>(backend);
  Profile p;
  p.settings.theme = "dark";
  repo->save_profile("_i_ab", p);

  auto& ctx = testing::test_context();
  ctx.restart();
  // The flush, the wipe and the gate opener share one context. The flush starts first and stops at
  // the gated write.
  auto flushed = boost::asio::co_spawn(ctx, repo->flush_dirty(), boost::asio::use_future);
  boost::asio::co_spawn(ctx, wipe_incognito_namespace(repo, "_i_ab"), boost::asio::detached);
  boost::asio::co_spawn(ctx, open_gate_later(&open), boost::asio::detached);
  ctx.run();
  EXPECT_TRUE(flushed.get());
  // The write completed before either delete: the wipe waited for the flush and then removed the
  // document and the namespace prefix.
  EXPECT_EQ(backend->events, (std::vector<std::string>{"write _i_ab/profile.json", "delete _i_ab/profile.json",
                                                       "delete _i_ab"}));
  // Nothing is left in storage once the wipe has run after the flush.
  EXPECT_EQ(run(backend->inner_.list("")).value(), std::vector<std::string>{});
}

// A workspace with every member set, strings that need escaping included.
Workspace full_workspace() {
  Workspace w = workspace_default();
  // A version of two digits, so the version's text affects the document size.
  w.version = 99;
  w.scratchpads.push_back(Scratchpad{"p1", "pad \"one\"", {ScratchpadCell{"c", CellType::Sql, "select\n1", {}, 7}}, "t0", "t1"});
  w.graph["public"] = GraphState{{{"a", NodePosition{1.5, -2}}}, Viewport{0, 0, 2}};
  w.query_editor = "select '\u00e9' -- \t";
  w.ui_state = ui_state_default();
  w.query_tabs = std::vector<QueryTab>{QueryTab{"1", "a", "b", "/x.sql"}};
  w.ai = JsonValue::object();
  return w;
}

TEST(WorkspacePrint, counts_the_compact_text_and_tells_changed_members_apart) {
  struct Case {
    std::string name;
    std::function<void(Workspace&)> change;
  };
  const std::vector<Case> cases = {
      {"default", [](Workspace&) {}},
      {"version of ten digits", [](Workspace& w) { w.version = 1234567890; }},
      {"largest version", [](Workspace& w) { w.version = UINT64_MAX; }},
      {"schema version", [](Workspace& w) { w.schema_version = 12; }},
      {"empty editor text", [](Workspace& w) { w.query_editor = ""; }},
      {"no optional member", [](Workspace& w) {
         w.query_editor.reset();
         w.ui_state.reset();
         w.query_tabs.reset();
         w.ai.reset();
       }},
      {"empty lists", [](Workspace& w) {
         w.scratchpads.clear();
         w.graph.clear();
         w.query_tabs = std::vector<QueryTab>{};
       }},
      {"control characters", [](Workspace& w) { w.query_editor = std::string("\x01\x1f\"\\", 4); }},
  };
  // The changed workspaces below are compared against this print of the unchanged document.
  const WorkspacePrint base = workspace_print(full_workspace());
  for (const auto& c : cases) {
    Workspace w = full_workspace();
    c.change(w);
    const WorkspacePrint p = workspace_print(w);
    // compact_size must equal the compact JSON length exactly. The cases vary digit counts, up to
    // UINT64_MAX's 20, and strings whose escapes are longer than their bytes.
    EXPECT_EQ(p.compact_size(), write_workspace_json(w).size()) << c.name;
    // Prints compare equal exactly when the JSON texts do, so an unchanged document prints equal
    // and any change prints differently.
    EXPECT_EQ(p == base, write_workspace_json(w) == write_workspace_json(full_workspace())) << c.name;
    // The members are indexed by enum value, from 0 to kWorkspaceMemberCount - 1, and each must
    // match its own member print.
    for (std::size_t i = 0; i < kWorkspaceMemberCount; ++i)
      EXPECT_EQ(workspace_member_print(w, static_cast<WorkspaceMember>(i)), p.members[i]) << c.name;
  }
}

// A member update costs the member only, yet what the flush writes is the whole document
// exactly as the full writer gives it.
TEST(StorageRepository, member_updates_keep_the_other_members_and_flush_the_whole_document) {
  auto backend = std::make_shared<CountingBackend>();
  StorageRepository repo(backend);
  const Workspace start = full_workspace();
  ASSERT_TRUE(repo.save_workspace("ns", "w", start));
  // Flushed once, so storage holds the whole document before the member update.
  ASSERT_TRUE(run(repo.flush_dirty()));
  const std::uint64_t v = run(repo.load_workspace("ns", "w")).value().version;

  ASSERT_TRUE(run(repo.update_workspace_member("ns", "w", WorkspaceMember::QueryEditor, [](Workspace& w) {
    EXPECT_EQ(w.query_editor, full_workspace().query_editor);  // the member's current value
    // The callback receives a workspace holding only the named member; the others are left empty.
    EXPECT_TRUE(w.scratchpads.empty());                          // and only that member
    w.query_editor = "select 2";
    // Only the named member is copied back, so clearing scratchpads here is ignored.
    w.scratchpads.clear();  // a change outside the member is not taken back
  })));
  Workspace expected = start;
  // A member update raises the version by one, like a full save.
  expected.version = v + 1;
  expected.query_editor = "select 2";
  Workspace seen;
  ASSERT_TRUE(run(repo.visit_workspace("ns", "w", [&seen](const Workspace& w) { seen = w; })));
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(repo.is_workspace_dirty("ns", "w"));
  ASSERT_TRUE(run(repo.flush_dirty()));
  // The flush writes the whole document as the full pretty writer gives it, not a patch.
  EXPECT_EQ(testing::text(*run(backend->read("ns/w/workspace.json")).value()), write_workspace_json(expected, true));
  EXPECT_FALSE(repo.is_workspace_dirty("ns", "w"));

  // Back to what storage holds: nothing changes and nothing is marked.
  ASSERT_TRUE(run(repo.update_workspace_member("ns", "w", WorkspaceMember::QueryEditor,
                                               [](Workspace& w) { w.query_editor = "select 2"; })));
  // Setting the member to the text storage already holds neither raises the version nor marks the
  // workspace.
  EXPECT_EQ(run(repo.load_workspace("ns", "w")).value().version, v + 1);
  EXPECT_FALSE(repo.is_workspace_dirty("ns", "w"));
}

TEST(StorageRepository, member_updates_respect_the_size_cap_and_change_nothing_past_it) {
  StorageRepository repo(std::make_shared<CountingBackend>());
  Workspace ws = full_workspace();
  // Saved without flushing; the reloaded copy carries the repository's version.
  ASSERT_TRUE(repo.save_workspace("ns", "w", ws));
  ws = run(repo.load_workspace("ns", "w")).value();
  struct Case {
    WorkspaceMember member;
    std::function<void(Workspace&, std::size_t)> grow;  // grows the member's text by n bytes
  };
  const std::vector<Case> cases = {
      {WorkspaceMember::QueryEditor, [](Workspace& w, std::size_t n) { w.query_editor->append(n, 'e'); }},
      {WorkspaceMember::Scratchpads, [](Workspace& w, std::size_t n) { w.scratchpads[0].title.append(n, 's'); }},
      {WorkspaceMember::QueryTabs, [](Workspace& w, std::size_t n) { (*w.query_tabs)[0].content.append(n, 't'); }},
  };
  for (const auto& c : cases) {
    const Workspace before = run(repo.load_workspace("ns", "w")).value();
    // room is how many bytes the compact document can still grow before reaching the cap.
    const std::size_t room = kMaxWorkspaceBytes - write_workspace_json(before).size();
    // One byte past the room: the document would be 10485761 bytes, as the message states.
    auto over = repo.update_workspace_member("ns", "w", c.member, [&](Workspace& w) { c.grow(w, room + 1); });
    auto refused = run(std::move(over));
    ASSERT_FALSE(refused);
    EXPECT_EQ(detail(refused.error()), "Workspace exceeds maximum size (10485761 bytes > 10485760 bytes). Remove "
                                       "some scratchpads.");
    // The refused update changed nothing, not even the version.
    EXPECT_EQ(run(repo.load_workspace("ns", "w")).value(), before);
    // Exactly the cap passes; the next case starts from the shrunk member again.
    ASSERT_TRUE(run(repo.update_workspace_member("ns", "w", c.member, [&](Workspace& w) { c.grow(w, room); })));
    Workspace at_cap = run(repo.load_workspace("ns", "w")).value();
    // The update raised the version by one; taking it back measures the document with the version
    // text for which room was computed.
    at_cap.version -= 1;
    EXPECT_EQ(write_workspace_json(at_cap).size(), kMaxWorkspaceBytes);
    // Restores the smaller workspace so the next case has the same room to grow into.
    ASSERT_TRUE(repo.save_workspace("ns", "w", ws));
  }
}

// Yields until the flush has reached the gated write.
Task<void> until_gate_reached(const GatedBackend* backend) {
  while (!backend->reached) co_await boost::asio::post(boost::asio::use_awaitable);
}

// Lets the flush reach its write, changes the editor text, then opens the gate.
AsyncVoid update_editor_then_open(std::shared_ptr<StorageRepository> repo, const GatedBackend* backend,
                                  std::promise<void>* gate) {
  co_await until_gate_reached(backend);
  std::function<void(Workspace&)> change = [](Workspace& w) { w.query_editor = "select during flush"; };
  // Runs while the flush waits at its write, so this change arrives after the flush took its
  // snapshot.
  auto updating = repo->update_workspace_member("ns", "w", WorkspaceMember::QueryEditor, std::move(change));
  auto updated = co_await std::move(updating);
  // The gate opens only after the update has been acknowledged.
  gate->set_value();
  co_return updated;
}

// A save acknowledged while the flush writes the older content stays marked, and the next
// flush writes it: no acknowledged save is lost.
TEST(StorageRepository, a_member_update_during_a_flush_is_written_by_the_next_one) {
  std::promise<void> open;
  auto backend = std::make_shared<GatedBackend>("ns/w/workspace.json", open.get_future().share());
  auto repo = std::make_shared<StorageRepository>(backend);
  ASSERT_TRUE(repo->save_workspace("ns", "w", full_workspace()));

  auto& ctx = testing::test_context();
  ctx.restart();
  auto flushed = boost::asio::co_spawn(ctx, repo->flush_dirty(), boost::asio::use_future);
  auto updated = boost::asio::co_spawn(ctx, update_editor_then_open(repo, backend.get(), &open), boost::asio::use_future);
  ctx.run();
  ASSERT_TRUE(flushed.get());
  ASSERT_TRUE(updated.get());
  auto stored = read_workspace_json(testing::text(*run(backend->inner_.read("ns/w/workspace.json")).value()));
  ASSERT_TRUE(stored);
  // The first flush wrote the content from before the update.
  EXPECT_EQ(stored->query_editor, full_workspace().query_editor);
  // The acknowledged update is still marked, because it came after what that flush wrote.
  EXPECT_TRUE(repo->is_workspace_dirty("ns", "w"));
  ASSERT_TRUE(run(repo->flush_dirty()));
  stored = read_workspace_json(testing::text(*run(backend->inner_.read("ns/w/workspace.json")).value()));
  ASSERT_TRUE(stored);
  // The second flush writes the update and clears the mark.
  EXPECT_EQ(stored->query_editor, "select during flush");
  EXPECT_FALSE(repo->is_workspace_dirty("ns", "w"));
}

// Takes the profile back to what storage held before the flush began, then opens the gate.
AsyncVoid restore_profile_then_open(std::shared_ptr<StorageRepository> repo, const GatedBackend* backend,
                                    Profile stored, std::promise<void>* gate) {
  co_await until_gate_reached(backend);
  // The save-back happens while the flush is held at its write of the changed content.
  repo->save_profile("ns", std::move(stored));
  gate->set_value();
  co_return VoidResult{};
}

// The flush writes the newer content while the user returns to the older one: storage now
// holds what the user undid, so the returned content must still be written.
TEST(StorageRepository, a_profile_save_back_to_the_old_content_during_a_flush_is_written_by_the_next_one) {
  std::promise<void> open;
  auto backend = std::make_shared<GatedBackend>("ns/profile.json", open.get_future().share());
  auto repo = std::make_shared<StorageRepository>(backend);
  const Profile stored = run(repo->load_profile("ns")).value();
  Profile changed = stored;
  changed.saved_connections.push_back(saved("a"));
  repo->save_profile("ns", changed);

  auto& ctx = testing::test_context();
  ctx.restart();
  auto flushed = boost::asio::co_spawn(ctx, repo->flush_dirty(), boost::asio::use_future);
  auto restored =
      boost::asio::co_spawn(ctx, restore_profile_then_open(repo, backend.get(), stored, &open), boost::asio::use_future);
  ctx.run();
  ASSERT_TRUE(flushed.get());
  ASSERT_TRUE(restored.get());
  // The first flush wrote the changed profile, which storage now holds.
  EXPECT_EQ(run(backend->inner_.read("ns/profile.json")).value(), bytes(write_profile_json(changed, true)));
  // The cache equals what storage held before the flush began, but storage now holds the change.
  // The mark must therefore stay so that the undo is written.
  EXPECT_TRUE(repo->is_profile_dirty("ns"));
  ASSERT_TRUE(run(repo->flush_dirty()));
  EXPECT_EQ(run(backend->inner_.read("ns/profile.json")).value(), bytes(write_profile_json(stored, true)));
  EXPECT_FALSE(repo->is_profile_dirty("ns"));
}

// Keeps every blocking-pool thread busy until released; work posted meanwhile queues.
class BlockingPoolHold {
 public:
  BlockingPoolHold() {
    auto gate = release_.get_future().share();
    // More holds than the pool has threads; the extra ones run at once after the release.
    for (int i = 0; i < 256; ++i) boost::asio::post(blocking_executor(), [gate] { gate.wait(); });
  }
  // Releasing in the destructor keeps a failed assertion inside the scope from leaving the pool
  // blocked for later tests.
  ~BlockingPoolHold() { release(); }
  void release() {
    // set_value may be called only once on a promise, hence the guard when release() was already
    // called.
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

// Printing a large document is CPU work: while the blocking pool is busy the flush waits
// for it, and the I/O thread runs everything else it has without writing a byte.
TEST(StorageRepository, a_flush_prints_its_documents_on_the_blocking_pool) {
  auto backend = std::make_shared<CountingBackend>();
  StorageRepository repo(backend);
  Profile p;
  p.saved_connections.push_back(saved("a"));
  repo.save_profile("ns", p);
  ASSERT_TRUE(repo.save_workspace("ns", "w", full_workspace()));

  auto& ctx = testing::test_context();
  ctx.restart();
  std::future<VoidResult> flushed;
  {
    BlockingPoolHold hold;
    flushed = boost::asio::co_spawn(ctx, repo.flush_dirty(), boost::asio::use_future);
    // poll runs only the handlers that are ready. The flush cannot finish printing while the pool
    // is held, so nothing is written yet.
    ctx.poll();
    EXPECT_EQ(backend->writes, 0);
    // Both documents are still marked while their printing waits.
    EXPECT_TRUE(repo.is_profile_dirty("ns"));
    EXPECT_TRUE(repo.is_workspace_dirty("ns", "w"));
  }
  // Once the hold is released, the queued printing runs and the context is driven until the flush
  // completes.
  while (flushed.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (ctx.stopped()) ctx.restart();
    ctx.run_one_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(flushed.get());
  // One write for each document.
  EXPECT_EQ(backend->writes, 2);
  EXPECT_EQ(run(backend->read("ns/profile.json")).value(), bytes(write_profile_json(p, true)));
  EXPECT_FALSE(repo.is_workspace_dirty("ns", "w"));
}

// Texts made from a profile follow every way the profile can change.
TEST(StorageRepository, profile_texts_are_kept_until_the_profile_changes) {
  StorageRepository repo(std::make_shared<CountingBackend>());
  int made = 0;
  // Counts how often the text is made, so a cached answer can be told from a recomputed one.
  auto names = [&made](const Profile& p) {
    ++made;
    std::string out;
    for (const auto& c : p.saved_connections) out += c.id + ";";
    return out;
  };
  auto text_now = [&] { return *run(repo.profile_text("ns", "names", names)).value(); };
  Profile p;
  p.saved_connections.push_back(saved("a"));
  repo.save_profile("ns", p);
  EXPECT_EQ(text_now(), "a;");
  EXPECT_EQ(text_now(), "a;");
  // The second request was served from the cache.
  EXPECT_EQ(made, 1);

  struct Case {
    std::string name;
    std::function<void()> write;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"update", [&] { ASSERT_TRUE(run(repo.update_profile("ns", [](Profile& q) { q.saved_connections.push_back(saved("b")); }))); }, "a;b;"},
      {"save", [&] { repo.save_profile("ns", p); }, "a;"},
      {"update of another member", [&] { ASSERT_TRUE(run(repo.update_profile("ns", [](Profile& q) { q.settings.theme = "dark"; }))); }, "a;"},
      {"eviction", [&] { repo.evict_namespace_cache("ns"); }, ""},  // never flushed: storage has none
  };
  for (const auto& c : cases) {
    const int before = made;
    c.write();
    EXPECT_EQ(text_now(), c.expected) << c.name;
    // Each way of changing the profile forces exactly one recomputation, and the next request hits
    // the cache again.
    EXPECT_EQ(made, before + 1) << c.name;
    EXPECT_EQ(text_now(), c.expected) << c.name;
    EXPECT_EQ(made, before + 1) << c.name;
  }
  // Other namespaces and other names are their own.
  EXPECT_EQ(*run(repo.profile_text("other", "names", names)).value(), "");
  EXPECT_EQ(*run(repo.profile_text("ns", "count", [](const Profile& q) { return std::to_string(q.saved_connections.size()); })).value(), "0");
}

TEST(SessionDocuments, namespace_and_workspace_id_come_from_the_metadata) {
  auto meta = [](JsonValue ns, JsonValue hash) {
    JsonValue m = JsonValue::object();
    m.set("storage_namespace", std::move(ns));
    m.set("conn_hash", std::move(hash));
    return m;
  };
  EXPECT_EQ(storage_namespace_of(meta(JsonValue::string("u1"), JsonValue::string("abc"))), "u1");
  EXPECT_EQ(workspace_id_of(meta(JsonValue::string("u1"), JsonValue::string("abc"))), "abc");
  // An empty string namespace is kept as written.
  EXPECT_EQ(storage_namespace_of(meta(JsonValue::string(""), JsonValue::null())), "");
  // A member of another type falls back to "shared" and "default".
  EXPECT_EQ(storage_namespace_of(meta(JsonValue::integer(3), JsonValue::integer(3))), "shared");
  EXPECT_EQ(workspace_id_of(meta(JsonValue::integer(3), JsonValue::integer(3))), "default");
  // Missing members, or metadata that is not an object at all, give the same fallbacks.
  EXPECT_EQ(storage_namespace_of(JsonValue::object()), "shared");
  EXPECT_EQ(workspace_id_of(JsonValue::array()), "default");
}

// A profile is capped as a workspace is: a change past the cap is refused and leaves the
// cached document as it was; a change that shrinks it back is taken.
TEST(StorageRepository, a_profile_past_its_size_cap_is_refused_and_unchanged) {
  auto backend = std::make_shared<CountingBackend>();
  StorageRepository repo(backend);
  // 4 << 20 bytes, a 4 MiB name for each saved connection.
  const std::string name(4 << 20, 'n');
  std::size_t kept = 0;
  std::optional<AppError> refused;
  // Adds connections until one update is refused or four have been tried.
  for (int i = 0; i < 4 && !refused; ++i) {
    auto r = run(repo.update_profile("ns", [&](Profile& p) {
      SavedConnection c = saved(std::to_string(i));
      c.name = name;
      p.saved_connections.push_back(std::move(c));
    }));
    if (r) kept = r->saved_connections.size();
    else refused = r.error();
  }
  ASSERT_TRUE(refused) << "three 4 MiB names pass the 10 MiB cap";
  EXPECT_TRUE(detail(*refused).starts_with("Profile exceeds maximum size (")) << detail(*refused);
  // Two names, about 8 MiB, fit; the third would take the profile to about 12 MiB, past the cap.
  EXPECT_EQ(kept, 2u);
  // The refused update left the cached profile with the two connections it had, still within
  // kMaxProfileBytes.
  EXPECT_EQ(run(repo.load_profile("ns"))->saved_connections.size(), kept);
  EXPECT_LE(write_profile_json(*run(repo.load_profile("ns"))).size(), kMaxProfileBytes);
  // A change that brings the profile back under the cap is accepted.
  auto shrunk = run(repo.update_profile("ns", [](Profile& p) { p.saved_connections.resize(1); }));
  ASSERT_TRUE(shrunk);
  EXPECT_EQ(shrunk->saved_connections.size(), 1u);
}

// A large document is copied, changed and printed on the blocking pool: while the pool is
// busy the change waits there, and the I/O thread stays free for everything else.
TEST(StorageRepository, large_documents_change_off_the_io_thread) {
  auto backend = std::make_shared<CountingBackend>();
  StorageRepository repo(backend);
  // A text of kInlineDocumentBytes makes both documents large enough to take the blocking-pool
  // path.
  const std::string big(kInlineDocumentBytes, 'b');
  ASSERT_TRUE(run(repo.update_profile("ns", [&](Profile& p) {
    SavedConnection c = saved("big");
    c.name = big;
    p.saved_connections.push_back(std::move(c));
  })));
  ASSERT_TRUE(run(repo.update_workspace_member("ns", "w", WorkspaceMember::QueryEditor,
                                               [&](Workspace& w) { w.query_editor = big; })));
  struct Case {
    const char* name;
    std::function<AsyncVoid()> op;
  };
  const std::vector<Case> cases = {
      {"profile change",
       [&]() -> AsyncVoid {
         std::function<void(Profile&)> f = [](Profile& p) { p.settings.theme = "dark"; };
         auto r = co_await repo.update_profile("ns", std::move(f));
         if (!r) co_return fail(r.error());
         co_return VoidResult{};
       }},
      {"profile copy",
       [&]() -> AsyncVoid {
         auto r = co_await repo.load_profile("ns");
         if (!r) co_return fail(r.error());
         co_return VoidResult{};
       }},
      {"workspace change",
       [&]() -> AsyncVoid {
         std::function<void(Workspace&)> f = [&](Workspace& w) { w.query_editor = big; };
         auto r = co_await repo.update_workspace("ns", "w", std::move(f));
         if (!r) co_return fail(r.error());
         co_return VoidResult{};
       }},
      {"workspace member change",
       [&]() -> AsyncVoid {
         std::function<void(Workspace&)> f = [](Workspace& w) { w.query_editor = "small"; };
         co_return co_await repo.update_workspace_member("ns", "w", WorkspaceMember::QueryEditor, std::move(f));
       }},
  };
  auto& ctx = testing::test_context();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctx.restart();
    std::future<VoidResult> done;
    {
      BlockingPoolHold hold;
      done = boost::asio::co_spawn(ctx, c.op(), boost::asio::use_future);
      // poll runs only ready handlers; with the pool held, the operation's work waits there and
      // cannot finish.
      ctx.poll();
      // Not ready while the pool is held: the operation waits on the blocking pool, not on the
      // context thread.
      EXPECT_NE(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    }
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (ctx.stopped()) ctx.restart();
      ctx.run_one_for(std::chrono::milliseconds(100));
    }
    // Once released, each operation completes successfully.
    EXPECT_TRUE(done.get());
  }
}

}  // namespace
}  // namespace lumvex::sdk
