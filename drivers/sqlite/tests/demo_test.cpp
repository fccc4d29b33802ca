/*
 * Rebuilds the demo database through rebuild_demo_database and checks the resulting file with the
 * sqlite3 command-line shell rather than the driver. The tests cover row counts, foreign key
 * integrity and the owner-only directory. They also check that a second rebuild gives an identical
 * dump and removes stale journal files, that three concurrent rebuilds on one io_context all
 * succeed, and that a world-writable directory is refused. A last test inspects the seed script
 * text itself and the default path.
 */
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <utility>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "sqlite_test_support.hpp"

namespace lumvex::sqlite {
namespace {
using testing::SqliteTest;

// Listed in name order to match the shell query's ORDER BY 1 output line by line.
constexpr std::pair<const char*, int> kRowCounts[] = {
    {"Album", 347},   {"Artist", 275},        {"Customer", 59},      {"Employee", 8},
    {"Genre", 25},    {"Invoice", 412},       {"InvoiceLine", 2240}, {"MediaType", 5},
    {"Playlist", 18}, {"PlaylistTrack", 8715}, {"Track", 3503},
};

// Output of the sqlite3 command-line shell, so the file is checked by an independent reader.
std::string shell(const std::string& db, const std::string& command) {
  // Both arguments are wrapped in single quotes, so the commands in these tests use double quotes
  // for their own strings and identifiers. stderr is folded in so shell errors appear in the
  // compared text.
  std::string cmd = "sqlite3 -batch '" + db + "' '" + command + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // This message then fails whatever comparison the caller makes.
  if (!p) return "popen failed";
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class SqliteDemo : public SqliteTest {
 protected:
  VoidResult rebuild(const std::filesystem::path& path) {
    SqliteDriverFactory factory;
    return run(rebuild_demo_database(path, factory));
  }
};

TEST_F(SqliteDemo, seeded_file_holds_the_eleven_tables_with_their_row_counts) {
  auto path = dir.path() / "lumvexdb" / "demo" / "chinook.db";
  ASSERT_TRUE(rebuild(path));
  std::string expected;
  std::string query;
  for (const auto& [table, count] : kRowCounts) {
    expected += fmt::format("{}|{}\n", table, count);
    if (!query.empty()) query += " UNION ALL ";
    query += fmt::format("SELECT \"{0}\", count(*) FROM \"{0}\"", table);
  }
  EXPECT_EQ(shell(path.string(), query + " ORDER BY 1"), expected);
  EXPECT_EQ(shell(path.string(), "SELECT count(*) FROM sqlite_master WHERE type = \"table\""), "11\n");
  // An empty reply means no row breaks a foreign key.
  EXPECT_EQ(shell(path.string(), "PRAGMA foreign_key_check"), "");
  struct stat st{};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  // The directory holding the file must be readable, writable and searchable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SqliteDemo, seeding_twice_gives_identical_content) {
  auto path = dir.path() / "demo" / "chinook.db";
  ASSERT_TRUE(rebuild(path));
  // .dump gives the full content as SQL, so equal dumps mean equal content.
  auto first = shell(path.string(), ".dump");
  {
    auto d = open(path.string());
    // Emptying a table makes the second rebuild prove that it restores the rows rather than
    // keeping the old file.
    exec_ok(*d, "DELETE FROM \"PlaylistTrack\"");
    ASSERT_TRUE(run(d->close()));
  }
  // Leftovers of a crashed session must not be replayed into the new file.
  std::ofstream(path.string() + "-journal") << "stale";
  std::ofstream(path.string() + "-wal") << "stale";
  ASSERT_TRUE(rebuild(path));
  EXPECT_EQ(shell(path.string(), ".dump"), first);
  // Guards against passing by comparing two nearly empty dumps.
  EXPECT_GT(first.size(), 400000u);
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-journal"));
}

TEST_F(SqliteDemo, concurrent_rebuilds_do_not_interleave) {
  auto path = dir.path() / "demo" / "chinook.db";
  SqliteDriverFactory factory;
  int done = 0;
  std::vector<VoidResult> results;
  for (int i = 0; i < 3; ++i) {
    // Three rebuilds of the same path run on one io_context. The handler collects each result and
    // counts completions.
    boost::asio::co_spawn(io, rebuild_demo_database(path, factory), [&](std::exception_ptr, VoidResult r) {
      results.push_back(std::move(r));
      ++done;
    });
  }
  io.restart();
  while (done < 3) io.run_one();
  for (const auto& r : results) EXPECT_TRUE(r) << (r ? "" : r.error().message());
  // A full Track count after all three rebuilds shows the file ends with the complete table.
  EXPECT_EQ(shell(path.string(), "SELECT count(*) FROM \"Track\""), "3503\n");
}

TEST_F(SqliteDemo, refuses_a_directory_that_others_can_write) {
  auto shared = dir.path() / "shared";
  std::filesystem::create_directory(shared);
  ::chmod(shared.c_str(), 0777);
  auto r = rebuild(shared / "chinook.db");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<errors::Internal>());
  EXPECT_FALSE(std::filesystem::exists(shared / "chinook.db"));
}

TEST(SqliteDemoScript, is_invented_data_with_awkward_values) {
  std::string script(demo_script());
  EXPECT_NE(script.find("LumvexDB demo database"), std::string::npos);
  EXPECT_NE(script.find("Side A; Side"), std::string::npos);  // a ';' inside a quoted value
  EXPECT_NE(script.find("''"), std::string::npos);            // an apostrophe
  EXPECT_NE(script.find("\xC3\xB6"), std::string::npos);      // a non-ASCII letter
  // Captures the domain of each address that ends right before a closing quote.
  std::regex email(R"(@([A-Za-z0-9.-]+)')");
  int emails = 0;
  for (auto it = std::sregex_iterator(script.begin(), script.end(), email); it != std::sregex_iterator(); ++it) {
    ++emails;
    EXPECT_TRUE((*it)[1].str().ends_with("example.com")) << (*it)[0];
  }
  // One address per Customer and Employee row, matching the counts in kRowCounts.
  EXPECT_EQ(emails, 59 + 8);
  auto path = demo_database_path();
  EXPECT_EQ(path.filename(), "chinook.db");
  EXPECT_EQ(path.parent_path().filename(), "demo");
}

}  // namespace
}  // namespace lumvex::sqlite
