#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumvex/core/encoding.hpp"
#include "lumvex/oracle_thin/statement.hpp"

namespace lumvex::oracle_thin {

// Per-connection cache of executed statements by exact SQL text; touched only under the
// connection's lock. Hands out copies, never keeps DDL, evicts the least recently used idle entry.
class StatementCache {
 public:
  explicit StatementCache(std::size_t max_size, const Clock& clock = SystemClock::instance());

  std::optional<ThinStatement> get(const std::string& sql);
  // Each gives the server cursor it let go of (0: none), which the caller must close.
  std::uint16_t put(std::string sql, ThinStatement statement);
  void release(const std::string& sql);
  std::uint16_t mark_cursor_closed(const std::string& sql);

  std::size_t size() const noexcept { return entries_.size(); }
  std::size_t max_size() const noexcept { return max_; }
  // For tests: the stored statement, without touching its state.
  const ThinStatement* peek(const std::string& sql) const;
  bool in_use(const std::string& sql) const;

 private:
  struct Entry {
    std::string sql;
    ThinStatement statement;
    std::chrono::steady_clock::time_point last_used;
    bool in_use = false;
  };
  void remove_at(std::size_t i);

  std::size_t max_;
  const Clock* clock_;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace lumvex::oracle_thin
