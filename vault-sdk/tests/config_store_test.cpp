/*
 * Tests the JSON-file, in-memory and empty config stores through the free functions
 * config_storage_get, config_storage_set and config_storage_delete, plus clone_config_storage and
 * file_store_path. The file tests share a fixture that gives each test its own temporary directory
 * and reads, writes and stats the config file directly, bypassing the store. Those tests check
 * file contents, mode bits and inode numbers. The in-memory tests check which initial texts parse
 * and the exact error displays for those that don't.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_vault.hpp"
#include "lumvex/core/encoding.hpp"
#include "lumvex/vault_sdk/config_store.hpp"

namespace lumvex::vault_sdk {
namespace {

using K = VaultSdkError::Kind;
namespace fs = std::filesystem;

// Each test gets a fresh directory, and path_ sits two levels below it in directories that don't
// exist yet, so the first store call must create them.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template has to be a writable array,
    // not a string literal.
    char tmpl[] = "/tmp/vault-config.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/nested/dir/client-config.json";
  }
  // remove_all also removes the nested directories and any files the store created.
  void TearDown() override { fs::remove_all(dir_); }
  // Returns the whole file; if the file can't be opened, the stream fails and the result is an
  // empty string.
  std::string read() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Plants arbitrary content with truncation, so later store calls see exactly this text.
  void write(const std::string& s) const {
    std::ofstream out(path_, std::ios::trunc);
    out << s;
  }
  // st is zero-initialised, so if stat fails the mode and inode read back as zero.
  struct stat info() const {
    struct stat st {};
    ::stat(path_.c_str(), &st);
    return st;
  }
  std::string dir_, path_;
};

// A get on a missing file succeeds with no value, and leaves behind a file holding "{}" with
// owner-only read/write permission.
TEST_F(ConfigFile, get_on_missing_file_creates_it_with_braces) {
  auto store = ConfigStorage::file(path_);
  auto v = config_storage_get(store, ConfigKey::Hostname);
  // The outer result is the operation's success, and the inner optional is the key's value, which
  // is empty here.
  ASSERT_TRUE(v);
  EXPECT_FALSE(*v);
  EXPECT_EQ(read(), "{}");
  EXPECT_EQ(info().st_mode & 0777, 0600u);
}

// Each write serialises the whole map with two-space indentation and puts a new file in place of
// the old, which the inode change and the leftover-file scan detect.
TEST_F(ConfigFile, writes_replace_the_file_whole_with_0600) {
  auto store = ConfigStorage::file(path_);
  ASSERT_TRUE(config_storage_set(store, ConfigKey::Hostname, "EU"));
  EXPECT_EQ(read(), "{\n  \"hostname\": \"EU\"\n}");
  auto before = info();
  // A quote and a backslash must survive JSON escaping on write and unescaping on read.
  ASSERT_TRUE(config_storage_set(store, ConfigKey::ClientId, "a\"b\\c"));
  auto after = info();
  EXPECT_NE(before.st_ino, after.st_ino) << "rewritten in place";
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_EQ(**config_storage_get(store, ConfigKey::ClientId), "a\"b\\c");
  ASSERT_TRUE(config_storage_delete(store, ConfigKey::ClientId));
  ASSERT_TRUE(config_storage_delete(store, ConfigKey::Hostname));
  EXPECT_EQ(read(), "{}");
  auto again = info();
  // Deleting a key that is already gone still succeeds and still produces a fresh inode.
  ASSERT_TRUE(config_storage_delete(store, ConfigKey::Hostname));
  EXPECT_NE(info().st_ino, again.st_ino) << "deleting an absent key rewrites too";
  // Only the config file may remain in the directory; any other entry is a stray temporary.
  for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path()))
    EXPECT_EQ(e.path().filename(), "client-config.json") << "temp file left behind";
}

// Once the file holds text that doesn't parse into the known keys, get, set and delete all fail,
// and the file keeps its bad content.
TEST_F(ConfigFile, unreadable_file_fails_every_operation_and_is_kept) {
  auto store = ConfigStorage::file(path_);
  // This first get creates the parent directories and the file, so that write() can open path_.
  ASSERT_TRUE(config_storage_get(store, ConfigKey::Url));
  struct Case {
    const char* content;
    const char* inner;  // part of the message
  };
  const Case cases[] = {
      {"{\"hostname\": 5}", "Expected string value for key: hostname"},
      {"{\"foo\": \"x\"}", "Invalid key in JSON: foo"},
      {"{\"hostname\": \"x\"", "EOF"},
      {"", "EOF"},
  };
  for (const auto& c : cases) {
    write(c.content);
    auto g = config_storage_get(store, ConfigKey::Hostname);
    ASSERT_FALSE(g) << c.content;
    EXPECT_EQ(g.error().kind(), K::StorageError);
    const std::string& t = g.error().text();
    // The get error nests the parse failure under a fixed chain of prefixes, and the specific
    // cause from the case table appears further in.
    EXPECT_TRUE(t.starts_with("Failed to Read storage: Storage Error: Failed to parse JSON: Storage Error: Failed to parse JSON: "))
        << t;
    EXPECT_NE(t.find(c.inner), std::string::npos) << t;
    auto s = config_storage_set(store, ConfigKey::Hostname, "EU");
    ASSERT_FALSE(s);
    // A failed set reports through its own prefix, which differs from get's prefix.
    EXPECT_TRUE(s.error().text().starts_with("Failed to read storage: ")) << s.error().text();
    EXPECT_FALSE(config_storage_delete(store, ConfigKey::Hostname));
    EXPECT_EQ(read(), c.content) << "never overwritten";
  }
}

// Putting a directory where the file should be makes the read fail, and the OS error is carried
// under "Failed to read file: ".
TEST_F(ConfigFile, unopenable_path_nests_the_os_error) {
  // The first get creates the file and its parents, so the remove and create_directory that follow
  // have something to act on.
  ASSERT_TRUE(config_storage_get(ConfigStorage::file(path_), ConfigKey::Hostname));
  fs::remove(path_);
  fs::create_directory(path_);  // a directory where the file should be
  auto g = config_storage_get(ConfigStorage::file(path_), ConfigKey::Hostname);
  ASSERT_FALSE(g);
  EXPECT_NE(g.error().text().find("Failed to read file: "), std::string::npos) << g.error().text();
}

// in_memory_storage_new accepts no text, empty text, or a JSON object given raw or as standard
// base64 with or without padding. A non-object, a non-string value or an unknown key fails with a
// serialization error.
TEST(ConfigStore, in_memory_texts) {
  std::string json = "{\"hostname\":\"EU\"}";
  struct Case {
    std::optional<std::string> text;
    const char* error;  // display; nullptr when it parses
    std::optional<std::string> hostname;
  };
  const Case cases[] = {
      {std::nullopt, nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
      {"{}", nullptr, std::nullopt},
      {json, nullptr, "EU"},
      {base64_encode(json), nullptr, "EU"},
      {base64_encode(json, Base64Alphabet::Standard, Base64Padding::Unpadded), nullptr, "EU"},
      {"[1]", "JSON serialization/deserialization failed: Expected JSON object", std::nullopt},
      {"{\"hostname\": 1}", "JSON serialization/deserialization failed: Expected string value for key: hostname", std::nullopt},
      {"{\"foo\": \"x\"}", "JSON serialization/deserialization failed: Invalid key in JSON: foo", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = in_memory_storage_new(c.text);
    if (c.error) {
      ASSERT_FALSE(s) << *c.text;
      EXPECT_EQ(s.error().display(), c.error);
      continue;
    }
    // For the accepted inputs, the hostname is read back: "EU" for the JSON forms and nothing for
    // the empty ones.
    ASSERT_TRUE(s) << c.text.value_or("(none)") << ": " << s.error().display();
    EXPECT_EQ(*config_storage_get(*s, ConfigKey::Hostname), c.hostname);
  }
  // Base64 that decodes to bytes that aren't UTF-8 fails at string conversion, before any JSON
  // parsing.
  auto bad_utf8 = in_memory_storage_new(base64_encode(std::string("\xff\xfe")));
  ASSERT_FALSE(bad_utf8);
  EXPECT_TRUE(bad_utf8.error().display().starts_with(
      "String Conversion Error: Failed to convert decoded bytes to string: "));
}

// The none store reads as empty, refuses set with a storage error, and reports delete as a
// failure. A clone of an in-memory store is independent of the original.
TEST(ConfigStore, none_and_copies) {
  auto none = ConfigStorage::none();
  EXPECT_FALSE(*config_storage_get(none, ConfigKey::Hostname));
  EXPECT_EQ(config_storage_set(none, ConfigKey::Hostname, "x").error().display(),
            "Storage Error: No storage available when None is type here");
  EXPECT_FALSE(config_storage_delete(none, ConfigKey::Hostname));
  auto mem = ConfigStorage::in_memory();
  ASSERT_TRUE(config_storage_set(mem, ConfigKey::Hostname, "old"));
  auto copy = clone_config_storage(mem);
  ASSERT_TRUE(config_storage_set(copy, ConfigKey::Hostname, "new"));
  EXPECT_EQ(**config_storage_get(mem, ConfigKey::Hostname), "old");
  EXPECT_EQ(**config_storage_get(copy, ConfigKey::Hostname), "new");
}

// An explicit path wins; otherwise VQM_CONFIG_FILE is used when set, and "client-config.json" when
// it is not.
TEST(ConfigStore, file_path_choice) {
  {
    testing::ScopedEnv env("VQM_CONFIG_FILE", nullptr);
    EXPECT_EQ(file_store_path(), "client-config.json");
    EXPECT_EQ(file_store_path("given.json"), "given.json");
  }
  testing::ScopedEnv env("VQM_CONFIG_FILE", "/x/from-env.json");
  EXPECT_EQ(file_store_path(), "/x/from-env.json");
}

}  // namespace
}  // namespace lumvex::vault_sdk
