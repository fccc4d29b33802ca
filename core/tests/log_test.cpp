/*
 * Checks the process-wide logger: parsing and applying filter directives, which directive decides
 * for a given target, and what capture and daily file sinks receive. The filter and the sink list
 * are shared by every test, so each test that changes the filter sets it back to "info", and each
 * sink added is removed before the test ends. A record below the level chosen for its target is
 * not delivered to any sink.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lumvex/core/log.hpp"

using namespace lumvex;

TEST(Log, filter_picks_the_longest_matching_target) {
  // The bare "warn" covers targets no directive names; each "target=level" applies to that target
  // and the paths below it.
  ASSERT_TRUE(log::set_filter("warn,lumvexdb_server=debug,lumvexdb_server::routes::ws=error"));
  EXPECT_TRUE(log::enabled(log::Level::Warn, "other"));
  EXPECT_FALSE(log::enabled(log::Level::Info, "other"));
  // Only the lumvexdb_server directive matches this target, so debug is on even though the ::ws
  // entry is stricter.
  EXPECT_TRUE(log::enabled(log::Level::Debug, "lumvexdb_server::routes"));
  // Both directives match here; the longer one (error) wins, so Warn is off.
  EXPECT_FALSE(log::enabled(log::Level::Warn, "lumvexdb_server::routes::ws"));
  // A prefix matches whole path segments only.
  EXPECT_FALSE(log::enabled(log::Level::Debug, "lumvexdb_server_extra"));
  // An unknown level name refuses the whole string and leaves the earlier filter in force, as the
  // next check shows.
  EXPECT_FALSE(log::set_filter("loud"));
  EXPECT_EQ(log::current_filter(), "warn,lumvexdb_server=debug,lumvexdb_server::routes::ws=error");
  ASSERT_TRUE(log::set_filter("info"));
}

TEST(Log, capture_sink_records_fields) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::add_sink(sink);
  log::set_filter("info");
  log::emit(log::Level::Info, "lumvexdb_server::lib", "listening", {{"port", "8080"}, {"path", "a b"}});
  log::debug("lumvexdb_server::lib", "hidden {}", 1);
  log::remove_sink(sink);
  auto recs = sink->records();
  ASSERT_EQ(recs.size(), 1u);
  // The body starts with a blank and the upper-case level; a value holding a blank is quoted, the
  // others are written bare.
  EXPECT_EQ(log::format_body(recs[0]), " INFO lumvexdb_server::lib: listening port=8080 path=\"a b\"");
}

TEST(Log, daily_file_sink_names_files_by_utc_date_and_drops_the_target) {
  namespace fs = std::filesystem;
  auto dir = fs::temp_directory_path() / ("lumvex-log-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  using namespace std::chrono;
  sys_seconds t = sys_days{year{2026} / 3 / 7} + hours(23) + minutes(59) + seconds(59);
  auto now = t;
  // The clock reads now by reference, so changing now between emits carries the sink across UTC
  // midnight without waiting.
  auto sink = log::make_daily_file_sink(dir.string(), "lumvexdb", "log", [&] { return time_point_cast<system_clock::duration>(now); });
  log::add_sink(sink);
  log::set_filter("info");
  log::emit(log::Level::Info, "lumvexdb_desktop", "before midnight");
  // Two seconds past the first instant falls on the next UTC day, so this record must land in a
  // new file.
  now = t + seconds(2);
  log::emit(log::Level::Warn, "lumvexdb_desktop", "after midnight");
  log::remove_sink(sink);
  auto read = [&](const char* name) {
    std::ifstream in(dir / name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  std::string first = read("lumvexdb.2026-03-07.log");
  std::string second = read("lumvexdb.2026-03-08.log");
  EXPECT_NE(first.find(" INFO before midnight"), std::string::npos) << first;
  EXPECT_NE(second.find(" WARN after midnight"), std::string::npos) << second;
  // File lines carry neither the target nor any escape byte, unlike the body a capture sink gets.
  EXPECT_EQ(first.find("lumvexdb_desktop"), std::string::npos);
  EXPECT_EQ(first.find('\x1b'), std::string::npos);
  fs::remove_all(dir);
}

TEST(Log, off_and_bad_directives) {
  EXPECT_TRUE(log::check_filter("off"));
  EXPECT_TRUE(log::check_filter("warn,lumvexdb_server=trace"));
  // An empty target before "=" and an unknown level name are both refused.
  EXPECT_FALSE(log::check_filter("warn,=debug"));
  EXPECT_FALSE(log::check_filter("lumvexdb_server=loud"));
  ASSERT_TRUE(log::set_filter("off"));
  EXPECT_FALSE(log::enabled(log::Level::Error, "x"));
  ASSERT_TRUE(log::set_filter("info"));
}
