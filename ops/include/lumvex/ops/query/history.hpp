#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/encoding.hpp"

namespace lumvex::ops {

struct QueryHistoryEntry {
  std::string sql;
  std::chrono::system_clock::time_point executed_at;
  std::uint64_t duration_ms = 0;
  bool success = true;
  std::optional<std::uint64_t> row_count;
  bool operator==(const QueryHistoryEntry&) const = default;
};

// A session's statements, oldest first, at most max_entries of them. Not locked itself:
// SharedQueryHistory pairs it with the session's mutex.
struct QueryHistory {
  std::vector<QueryHistoryEntry> entries;
  std::size_t max_entries = 250;
};

struct SharedQueryHistory {
  std::mutex mutex;
  QueryHistory history;
};

inline constexpr std::size_t kSessionHistoryEntries = 250;

QueryHistory query_history_new(std::size_t max_entries);
std::shared_ptr<SharedQueryHistory> shared_query_history_new(std::size_t max_entries = kSessionHistoryEntries);

// The caller holds the history's mutex. The same SQL as the newest entry refreshes it in place.
void record_query_history(QueryHistory& history, std::string_view sql, std::uint64_t duration_ms, bool success,
                          std::optional<std::uint64_t> row_count, const Clock& clock = SystemClock::instance());

inline constexpr std::size_t kHistoryListLimit = 50;

// Newest first, at most 50; taken under the history's mutex.
std::vector<QueryHistoryEntry> list_query_history(SharedQueryHistory& shared);
void clear_query_history(SharedQueryHistory& shared);

}  // namespace lumvex::ops
