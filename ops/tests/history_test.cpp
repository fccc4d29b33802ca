/*
 * Tests the query history list. Recording the same SQL text as the newest entry updates that entry
 * in place with the later call's values. Text is compared exactly, so a change of case counts as
 * new. A history made with capacity 250 drops its oldest entries. The shared history lists its
 * newest fifty first and can be cleared and then reused.
 */
#include "lumvex/ops/query/history.hpp"

#include <gtest/gtest.h>

namespace lumvex::ops {
namespace {

using namespace std::chrono_literals;

TEST(QueryHistory, same_sql_twice_refreshes_the_newest_entry) {
  ManualClock clock;
  QueryHistory h = query_history_new(250);
  record_query_history(h, "SELECT 1", 5, true, 1, clock);
  clock.advance(10s);
  record_query_history(h, "SELECT 1", 9, false, std::nullopt, clock);
  ASSERT_EQ(h.entries.size(), 1U);
  // The single entry now carries the second call's clock time and values.
  EXPECT_EQ(h.entries[0], (QueryHistoryEntry{"SELECT 1", clock.wall_now(), 9, false, std::nullopt}));
  record_query_history(h, "select 1", 1, true, 1, clock);
  // Only the newest entry is compared: with "select 1" in between, repeating "SELECT 1" adds a
  // third entry.
  record_query_history(h, "SELECT 1", 1, true, 1, clock);
  EXPECT_EQ(h.entries.size(), 3U);
}

TEST(QueryHistory, drops_the_oldest_beyond_capacity) {
  QueryHistory h = query_history_new(250);
  // 251 records into a capacity of 250 leave "SELECT 1" through "SELECT 250".
  for (int i = 0; i < 251; ++i) record_query_history(h, "SELECT " + std::to_string(i), 1, true, 1);
  ASSERT_EQ(h.entries.size(), 250U);
  EXPECT_EQ(h.entries.front().sql, "SELECT 1");
  EXPECT_EQ(h.entries.back().sql, "SELECT 250");
}

TEST(QueryHistory, lists_newest_fifty_first_and_clears) {
  auto shared = shared_query_history_new();
  for (int i = 0; i < 250; ++i) record_query_history(shared->history, "Q" + std::to_string(i), 1, true, 1);
  // Of 250 entries only the newest 50 are listed, from Q249 down to Q200.
  const auto list = list_query_history(*shared);
  ASSERT_EQ(list.size(), 50U);
  EXPECT_EQ(list.front().sql, "Q249");
  EXPECT_EQ(list.back().sql, "Q200");
  clear_query_history(*shared);
  EXPECT_TRUE(list_query_history(*shared).empty());
  record_query_history(shared->history, "A", 1, true, 1);
  EXPECT_EQ(list_query_history(*shared).size(), 1U);
}

}  // namespace
}  // namespace lumvex::ops
