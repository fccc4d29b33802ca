/*
 * Tests discover_oracle_client. It walks the candidate folders in order and takes the first one
 * holding a file named exactly kOracleClientLibrary that dir_contains_file accepts. It then tries
 * to pre-load that library and prepends the folder to LD_LIBRARY_PATH. The fixture builds folders
 * under a per-process temporary root. TearDown restores LD_LIBRARY_PATH because the tests change
 * the process environment.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lumvex/desktop/oracle_discovery.hpp"

using namespace lumvex::desktop;
namespace fs = std::filesystem;

namespace {

class OracleDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("lumvex-oci-" + std::to_string(::getpid()));
    // The root is named only by process id, so leftovers from an earlier run are cleared first.
    fs::remove_all(root);
    fs::create_directories(root);
    // The root has no group or other write bit, so the refusal test depends only on the bits it
    // adds.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const char* old = std::getenv("LD_LIBRARY_PATH");
    saved_ld = old ? std::optional<std::string>(old) : std::nullopt;
  }
  void TearDown() override {
    if (saved_ld) ::setenv("LD_LIBRARY_PATH", saved_ld->c_str(), 1);
    else ::unsetenv("LD_LIBRARY_PATH");
    fs::remove_all(root);
  }
  fs::path folder(const std::string& name, const std::string& file = "") {
    fs::path d = root / name;
    fs::create_directories(d);
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // Plain text under the library's name, so a pre-load of it fails.
    if (!file.empty()) std::ofstream(d / file) << "not a library";
    return d;
  }
  // A real shared object, so the pre-load can succeed.
  fs::path folder_with_library(const std::string& name) {
    fs::path d = folder(name);
    fs::path src = root / "stub.c";
    std::ofstream(src) << "int lumvex_stub(void) { return 7; }\n";
    // Needs a C compiler named cc on PATH; a build failure is recorded but the folder is still
    // returned.
    std::string cmd = "cc -shared -fPIC -o " + (d / kOracleClientLibrary).string() + " " + src.string();
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot build the stub library";
    fs::permissions(d / kOracleClientLibrary, fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
    return d;
  }
  fs::path root;
  std::optional<std::string> saved_ld;
};

}  // namespace

// The empty path, the empty folder and the .bak file are passed over. good beats later by order.
// Its absolute path goes in front of the old value with a colon.
TEST_F(OracleDiscoveryTest, first_folder_holding_the_exact_library_wins) {
  fs::path empty = folder("empty");
  fs::path backup = folder("backup", std::string(kOracleClientLibrary) + ".bak");
  fs::path good = folder_with_library("client");
  fs::path later = folder_with_library("later");
  ::setenv("LD_LIBRARY_PATH", "/usr/local/lib", 1);
  auto r = discover_oracle_client({fs::path(), empty, backup, good, later});
  ASSERT_TRUE(r.folder);
  EXPECT_EQ(*r.folder, good);
  EXPECT_TRUE(r.preloaded);
  EXPECT_EQ(std::string(std::getenv("LD_LIBRARY_PATH")), fs::absolute(good).string() + ":/usr/local/lib");
}

// An others-writable folder or a group-writable library is refused; with nothing found,
// LD_LIBRARY_PATH stays unset.
TEST_F(OracleDiscoveryTest, folders_others_can_write_are_refused) {
  fs::path open = folder_with_library("world-writable");
  fs::permissions(open, fs::perms::others_write, fs::perm_options::add);
  EXPECT_FALSE(dir_contains_file(open, kOracleClientLibrary));
  fs::path shared_file = folder_with_library("shared-file");
  fs::permissions(shared_file / kOracleClientLibrary, fs::perms::group_write, fs::perm_options::add);
  EXPECT_FALSE(dir_contains_file(shared_file, kOracleClientLibrary));
  ::unsetenv("LD_LIBRARY_PATH");
  auto r = discover_oracle_client({open, shared_file});
  EXPECT_FALSE(r.folder);
  EXPECT_EQ(std::getenv("LD_LIBRARY_PATH"), nullptr);
}

// The folder is still chosen when the pre-load fails. With no earlier value, the variable holds
// just the folder, with no trailing colon.
TEST_F(OracleDiscoveryTest, an_unloadable_library_still_sets_the_path) {
  fs::path bad = folder("bad", kOracleClientLibrary);
  ::unsetenv("LD_LIBRARY_PATH");
  auto r = discover_oracle_client({bad});
  ASSERT_TRUE(r.folder);
  EXPECT_FALSE(r.preloaded);
  EXPECT_EQ(std::string(std::getenv("LD_LIBRARY_PATH")), fs::absolute(bad).string());
}
