#include <gtest/gtest.h>

#include "lumvex/core/log.hpp"

using namespace lumvex;

TEST(Log, filter_picks_the_longest_matching_target) {
  ASSERT_TRUE(log::set_filter("warn,lumvexdb_server=debug,lumvexdb_server::routes::ws=error"));
  EXPECT_TRUE(log::enabled(log::Level::Warn, "other"));
  EXPECT_FALSE(log::enabled(log::Level::Info, "other"));
  EXPECT_TRUE(log::enabled(log::Level::Debug, "lumvexdb_server::routes"));
  EXPECT_FALSE(log::enabled(log::Level::Warn, "lumvexdb_server::routes::ws"));
  // A prefix matches whole path segments only.
  EXPECT_FALSE(log::enabled(log::Level::Debug, "lumvexdb_server_extra"));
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
  EXPECT_EQ(log::format_body(recs[0]), " INFO lumvexdb_server::lib: listening port=8080 path=\"a b\"");
}
