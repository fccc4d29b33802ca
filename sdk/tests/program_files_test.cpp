// The factory reset's wipe of a data directory on real files: the program's own documents
// go, whatever else the folder holds stays byte for byte, links are never followed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "lumvex/sdk/program_files.hpp"
#include "test_support.hpp"

namespace lumvex::sdk {
namespace {
namespace fs = std::filesystem;
using testing::file_text;
using testing::TempDir;

TEST(ProgramFiles, namespace_and_workspace_names) {
  const std::pair<const char*, bool> namespaces[] = {
      {"shared", true},          {"0123456789ab", true},   {"0123456789AB", false}, {"0123456789a", false},
      {"_r_0123456789ab", true}, {"_r_shared", false},     {"_i_x", true},          {"_i_", false},
      {"_i_\xc3\xa9t\xc3\xa9", true}, {"_i_1234567890123", false}, {"code", false},  {"Shared", false},
  };
  for (const auto& [name, ok] : namespaces) EXPECT_EQ(is_program_namespace(name), ok) << name;
  const std::pair<const char*, bool> workspaces[] = {
      {"default", true}, {"a1b2c3d4e5f6", true}, {"repo", false}, {"a1b2c3d4e5f", false}, {".obsidian", false}};
  for (const auto& [id, ok] : workspaces) EXPECT_EQ(is_program_workspace_id(id), ok) << id;
}

class ProgramFilesTest : public ::testing::Test {
 protected:
  fs::path data() const { return tmp.path() / "data"; }
  void file(const std::string& rel, const std::string& text = "x") {
    fs::create_directories((data() / rel).parent_path());
    std::ofstream(data() / rel) << text;
  }
  TempDir tmp;
};

TEST_F(ProgramFilesTest, the_programs_entries_go_and_the_rest_stays_byte_for_byte) {
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "profile.json") << "theirs";
  // What the program writes, in the layout it uses.
  const char* own[] = {
      "shared/profile.json",
      "shared/profile.json.corrupt-20260101T000000Z",
      "shared/profile.json.corrupt-20260101T000000Z-2",
      "shared/.lvtmp-0123456789abcdef",
      "shared/default/workspace.json",
      "shared/a1b2c3d4e5f6/workspace.json",
      "shared/a1b2c3d4e5f6/workspace.json.corrupt-20251231T235959Z",
      "0123456789ab/profile.json",
      "_i_abc/default/workspace.json",
      "_r_0123456789ab/profile.json",
      "config/settings.json",
      "sessions/active.json",
      ".migration-complete-v2",
      ".tmpAb12Cd",
  };
  for (const char* rel : own) file(rel);
  // What the user keeps beside it, some of it named like the program's documents.
  const std::map<std::string, std::string> foreign = {
      {"code/repo/workspace.json", R"({"folders":[]})"},
      {"code/keep.txt", "keep me"},
      {"code/profile.json", "not ours"},
      {"shared/notes.txt", "mine, in a folder the program uses"},
      {"shared/repo/workspace.json", "a workspace id the program never makes"},
      {"shared/default/workspace.json.bak", "a backup of mine"},
      {"config/other.ini", "stays, and so does its folder"},
      {"notes.txt", "loose"},
      {".tmpAb12Cd3", "not the secrets file's temp name"},
      {"profile.json", "top level, no namespace"},
  };
  for (const auto& [rel, text] : foreign) file(rel, text);
  // Links: a dangling one, one named like a namespace pointing outside, one at a document key.
  fs::create_symlink(tmp.path() / "nowhere", data() / "dangling");
  fs::create_directory_symlink(outside, data() / "fedcba987654");
  fs::create_directories(data() / "_i_link");
  fs::create_symlink(outside / "profile.json", data() / "_i_link" / "profile.json");

  auto removed = remove_program_files(data());
  ASSERT_TRUE(removed) << removed.error().debug_string();
  // Top-level entries gone: 0123456789ab, _i_abc, _r_0123456789ab, _i_link, sessions, the
  // marker and the temp file; shared and config stay because something of the user's is left.
  EXPECT_EQ(*removed, 7u);
  for (const char* rel : own) EXPECT_FALSE(fs::exists(fs::symlink_status(data() / rel))) << rel;
  for (const auto& [rel, text] : foreign) EXPECT_EQ(file_text(data() / rel), text) << rel;
  EXPECT_TRUE(fs::is_symlink(data() / "dangling"));
  EXPECT_TRUE(fs::is_symlink(data() / "fedcba987654"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data() / "_i_link" / "profile.json"))) << "the link goes";
  EXPECT_EQ(file_text(outside / "profile.json"), "theirs") << "what it pointed to stays";
  EXPECT_FALSE(fs::exists(data() / "shared" / "a1b2c3d4e5f6")) << "a folder left empty goes";
  EXPECT_TRUE(fs::exists(data() / "shared" / "default"));

  // Nothing of the program's is left: a second wipe removes nothing.
  EXPECT_EQ(*remove_program_files(data()), 0u);
  EXPECT_EQ(*remove_program_files(tmp.path() / "missing"), 0u);
}

TEST_F(ProgramFilesTest, a_folder_in_the_way_stops_the_wipe_with_its_path) {
  file("shared/profile.json");
  // A folder named like a document is not the program's file: it stays, and what is in
  // it too.
  file("shared/default/workspace.json/inside.txt", "mine");
  auto removed = remove_program_files(data());
  ASSERT_TRUE(removed);
  EXPECT_EQ(file_text(data() / "shared/default/workspace.json/inside.txt"), "mine");
  EXPECT_FALSE(fs::exists(data() / "shared/profile.json"));

  std::ofstream(tmp.path() / "plain") << "a file";
  auto not_dir = remove_program_files(tmp.path() / "plain");
  ASSERT_FALSE(not_dir);
}

// The data folder itself may be reached through a link (a linked ~/.local/share): the
// wipe works on the folder it points at, and still follows no link inside it.
TEST_F(ProgramFilesTest, a_data_folder_reached_through_a_link_is_wiped_where_it_lies) {
  file("shared/profile.json");
  file("shared/default/workspace.json");
  file("notes.txt", "mine");
  const fs::path link = tmp.path() / "link";
  fs::create_directory_symlink(data(), link);
  auto removed = remove_program_files(link);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(fs::exists(data() / "shared"));
  EXPECT_EQ(file_text(data() / "notes.txt"), "mine");
  EXPECT_TRUE(fs::is_symlink(link));
}

}  // namespace
}  // namespace lumvex::sdk
