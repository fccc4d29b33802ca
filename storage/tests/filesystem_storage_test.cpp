#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <set>

#include "lumvex/core/log.hpp"
#include "lumvex/storage/filesystem.hpp"
#include "test_support.hpp"

namespace lumvex::storage {
namespace {
namespace fs = std::filesystem;
using testing::internal_message;
using testing::bytes;
using testing::run;
using testing::TempDir;


std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class FilesystemStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FilesystemStorage::create(tmp.path() / "data");
    ASSERT_TRUE(s) << internal_message(s.error());
    store = *s;
  }
  fs::path root() const { return tmp.path() / "data"; }

  TempDir tmp;
  std::shared_ptr<FilesystemStorage> store;
};

TEST_F(FilesystemStorageTest, writes_documents_privately_below_the_root) {
  EXPECT_EQ(run(store->read("ns/profile.json")).value(), std::nullopt);
  ASSERT_TRUE(run(store->write("ns/profile.json", bytes("{\"a\":1}"))));
  EXPECT_EQ(file_text(root() / "ns" / "profile.json"), "{\"a\":1}");
  EXPECT_EQ(mode_of(root() / "ns" / "profile.json"), 0600u);
  EXPECT_EQ(mode_of(root() / "ns"), 0700u);
  EXPECT_EQ(run(store->read("ns/profile.json")).value(), bytes("{\"a\":1}"));
  EXPECT_EQ(store->backend_name(), "filesystem");
  EXPECT_EQ(store->description(), root().string());

  ASSERT_TRUE(run(store->write("empty", Bytes{})));
  EXPECT_TRUE(run(store->exists("empty")).value());
  EXPECT_FALSE(run(store->exists("missing")).value());
}

TEST_F(FilesystemStorageTest, replace_swaps_the_file_instead_of_rewriting_it) {
  ASSERT_TRUE(run(store->write("ns/doc.json", bytes("old"))));
  // A hard link keeps the old inode: an in-place rewrite would change it too.
  fs::create_hard_link(root() / "ns" / "doc.json", tmp.path() / "old-inode");
  ASSERT_TRUE(run(store->write("ns/doc.json", bytes("new document"))));
  EXPECT_EQ(file_text(tmp.path() / "old-inode"), "old");
  EXPECT_EQ(file_text(root() / "ns" / "doc.json"), "new document");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(root() / "ns")) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"doc.json"});
}

TEST_F(FilesystemStorageTest, failed_write_leaves_the_old_document_whole) {
  ASSERT_TRUE(run(store->write("ns/doc.json", bytes("the old document"))));
  // A file size limit makes the write fail part-way, as a full disk would.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  small.rlim_cur = 4;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = store->write_blocking("ns/doc.json", bytes("a much longer new document"));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r);
  EXPECT_TRUE(internal_message(r.error()).starts_with("Failed to write " + (root() / "ns" / "doc.json").string() + ": "))
      << internal_message(r.error());
  EXPECT_EQ(file_text(root() / "ns" / "doc.json"), "the old document");
  EXPECT_EQ(run(store->list("ns")).value(), std::vector<std::string>{"ns/doc.json"});
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root() / "ns")) ++entries;
  EXPECT_EQ(entries, 1u) << "the temp file was left behind";
}

TEST_F(FilesystemStorageTest, refuses_keys_that_could_leave_the_root) {
  const std::string nul_key("a\0b", 3);
  for (const std::string& key : std::vector<std::string>{"../outside.json", "/etc/passwd", "a/../../outside.json", "..",
                                                         "./x", "a//b", "a/", "", nul_key}) {
    SCOPED_TRACE(key);
    auto w = run(store->write(key, bytes("x")));
    ASSERT_FALSE(w);
    EXPECT_TRUE(internal_message(w.error()).starts_with("Refused storage key")) << internal_message(w.error());
    EXPECT_FALSE(run(store->read(key)));
    EXPECT_FALSE(run(store->delete_key(key)));
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "outside.json"));
  EXPECT_FALSE(fs::exists(root() / "outside.json"));
}

TEST_F(FilesystemStorageTest, dots_inside_names_are_kept_so_keys_never_collide) {
  ASSERT_TRUE(run(store->write("a..b", bytes("dots"))));
  ASSERT_TRUE(run(store->write("ab", bytes("plain"))));
  ASSERT_TRUE(run(store->write("ns/...", bytes("three"))));
  EXPECT_EQ(run(store->read("a..b")).value(), bytes("dots"));
  EXPECT_EQ(run(store->read("ab")).value(), bytes("plain"));
  EXPECT_EQ(run(store->read("ns/...")).value(), bytes("three"));
}

TEST_F(FilesystemStorageTest, lists_files_below_a_directory_prefix) {
  ASSERT_TRUE(run(store->write("ns/a.json", bytes("1"))));
  ASSERT_TRUE(run(store->write("ns/x/b.json", bytes("2"))));
  ASSERT_TRUE(run(store->write("nsx/c.json", bytes("3"))));
  auto keys = run(store->list("ns")).value();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), (std::set<std::string>{"ns/a.json", "ns/x/b.json"}));
  keys = run(store->list("ns/")).value();
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_EQ(run(store->list("")).value().size(), 3u);
  EXPECT_TRUE(run(store->list("ns/a.json")).value().empty());  // a file, not a directory
  EXPECT_TRUE(run(store->list("n")).value().empty());          // part of a name
  EXPECT_TRUE(run(store->list("missing")).value().empty());
  EXPECT_FALSE(run(store->list("../")));
}

TEST_F(FilesystemStorageTest, listing_survives_symlink_loops) {
  ASSERT_TRUE(run(store->write("ns/a.json", bytes("1"))));
  fs::create_directory_symlink("..", root() / "ns" / "loop");
  fs::create_directory_symlink(root(), root() / "ns" / "root-link");
  auto keys = run(store->list("")).value();
  EXPECT_EQ(keys, std::vector<std::string>{"ns/a.json"});
}

TEST_F(FilesystemStorageTest, delete_prefix_removes_exactly_the_named_directory) {
  ASSERT_TRUE(run(store->write("_i_ab/profile.json", bytes("1"))));
  ASSERT_TRUE(run(store->write("_i_ab/x/workspace.json", bytes("2"))));
  ASSERT_TRUE(run(store->write("_i_abc/profile.json", bytes("3"))));
  ASSERT_TRUE(run(store->delete_prefix("_i_ab/")));
  EXPECT_FALSE(fs::exists(root() / "_i_ab"));
  EXPECT_EQ(run(store->read("_i_abc/profile.json")).value(), bytes("3"));
  ASSERT_TRUE(run(store->delete_prefix("_i_abc")));
  EXPECT_FALSE(fs::exists(root() / "_i_abc"));
  ASSERT_TRUE(run(store->delete_prefix("missing")));

  ASSERT_TRUE(run(store->write("single.json", bytes("4"))));
  ASSERT_TRUE(run(store->delete_prefix("single.json")));
  EXPECT_FALSE(fs::exists(root() / "single.json"));
}

TEST_F(FilesystemStorageTest, delete_prefix_never_removes_the_data_directory) {
  ASSERT_TRUE(run(store->write("ns/profile.json", bytes("1"))));
  for (const char* prefix : {"", "/"}) {
    auto r = run(store->delete_prefix(prefix));
    ASSERT_FALSE(r) << prefix;
    EXPECT_EQ(internal_message(r.error()), "Refused to delete the whole storage directory " + root().string());
  }
  EXPECT_FALSE(run(store->delete_prefix("../data")));
  EXPECT_EQ(run(store->read("ns/profile.json")).value(), bytes("1"));
}

TEST_F(FilesystemStorageTest, delete_of_a_missing_key_succeeds) {
  ASSERT_TRUE(run(store->delete_key("ns/never.json")));
  ASSERT_TRUE(run(store->write("ns/k", bytes("1"))));
  ASSERT_TRUE(run(store->delete_key("ns/k")));
  EXPECT_EQ(run(store->read("ns/k")).value(), std::nullopt);
  auto dir = run(store->delete_key("ns"));  // a directory is no document
  ASSERT_FALSE(dir);
  EXPECT_TRUE(internal_message(dir.error()).starts_with("Failed to delete " + (root() / "ns").string() + ": "));
}

TEST_F(FilesystemStorageTest, a_file_where_a_directory_belongs_is_an_error) {
  ASSERT_TRUE(run(store->write("ns", bytes("I am a file"))));
  const std::string path = (root() / "ns" / "profile.json").string();
  auto r = run(store->read("ns/profile.json"));
  ASSERT_FALSE(r);
  EXPECT_EQ(internal_message(r.error()), "Failed to read " + path + ": Not a directory");
  auto w = run(store->write("ns/profile.json", bytes("x")));
  ASSERT_FALSE(w);
  EXPECT_EQ(internal_message(w.error()), "Failed to write " + path + ": Not a directory");
  auto d = run(store->delete_key("ns/profile.json"));
  ASSERT_FALSE(d);
  EXPECT_EQ(internal_message(d.error()), "Failed to delete " + path + ": Not a directory");
  auto deeper = run(store->write("ns/sub/profile.json", bytes("x")));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(internal_message(deeper.error()),
            "Failed to create dir " + (root() / "ns" / "sub").string() + ": Not a directory");
  EXPECT_TRUE(run(store->list("ns/sub")).value().empty());
  EXPECT_EQ(run(store->read("ns")).value(), bytes("I am a file"));
}

TEST_F(FilesystemStorageTest, write_recreates_a_removed_root) {
  fs::remove_all(root());
  ASSERT_TRUE(run(store->write("top.json", bytes("1"))));
  EXPECT_EQ(file_text(root() / "top.json"), "1");
}

TEST(FilesystemStorageCreate, fails_when_the_root_cannot_be_made_and_logs_success_otherwise) {
  TempDir tmp;
  std::ofstream(tmp.path() / "file") << "x";
  auto bad = FilesystemStorage::create(tmp.path() / "file" / "data");
  ASSERT_FALSE(bad);
  EXPECT_EQ(internal_message(bad.error()),
            "Failed to create storage directory " + (tmp.path() / "file" / "data").string() + ": Not a directory");

  auto sink = std::make_shared<log::CaptureSink>();
  log::add_sink(sink);
  auto good = FilesystemStorage::create(tmp.path() / "a" / "b");
  log::remove_sink(sink);
  ASSERT_TRUE(good);
  EXPECT_TRUE(fs::is_directory(tmp.path() / "a" / "b"));
  EXPECT_TRUE(sink->contains("Filesystem storage initialized"));
}

}  // namespace
}  // namespace lumvex::storage
