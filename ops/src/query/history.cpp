#include "lumvex/ops/query/history.hpp"

#include <algorithm>

namespace lumvex::ops {

QueryHistory query_history_new(std::size_t max_entries) {
  QueryHistory h;
  h.max_entries = max_entries;
  h.entries.reserve(max_entries);
  return h;
}

std::shared_ptr<SharedQueryHistory> shared_query_history_new(std::size_t max_entries) {
  auto shared = std::make_shared<SharedQueryHistory>();
  shared->history = query_history_new(max_entries);
  return shared;
}

void record_query_history(QueryHistory& history, std::string_view sql, std::uint64_t duration_ms, bool success,
                          std::optional<std::uint64_t> row_count, const Clock& clock) {
  auto& entries = history.entries;
  if (!entries.empty() && entries.back().sql == sql) {
    auto& newest = entries.back();
    newest.duration_ms = duration_ms;
    newest.success = success;
    newest.row_count = row_count;
    newest.executed_at = clock.wall_now();
    return;
  }
  if (history.max_entries == 0) return;
  while (entries.size() >= history.max_entries) entries.erase(entries.begin());
  entries.push_back(QueryHistoryEntry{std::string(sql), clock.wall_now(), duration_ms, success, row_count});
}

std::vector<QueryHistoryEntry> list_query_history(SharedQueryHistory& shared) {
  std::vector<QueryHistoryEntry> out;
  std::lock_guard lock(shared.mutex);
  const auto& entries = shared.history.entries;
  out.reserve(std::min(entries.size(), kHistoryListLimit));
  for (auto it = entries.rbegin(); it != entries.rend() && out.size() < kHistoryListLimit; ++it) out.push_back(*it);
  return out;
}

void clear_query_history(SharedQueryHistory& shared) {
  std::lock_guard lock(shared.mutex);
  shared.history.entries.clear();
}

}  // namespace lumvex::ops
