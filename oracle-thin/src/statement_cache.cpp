#include "lumvex/oracle_thin/statement_cache.hpp"

#include "lumvex/core/log.hpp"
#include "lumvex/core/sql_secrets.hpp"

namespace lumvex::oracle_thin {
namespace {

constexpr std::string_view kStatementCacheLog = "orelink::statement_cache";

// SQL may carry secrets (IDENTIFIED BY ...): the events carry the masked text and its length.
void trace(std::string_view message, const std::string& sql, std::optional<std::uint16_t> cursor = std::nullopt) {
  if (!log::enabled(log::Level::Trace, kStatementCacheLog)) return;
  std::vector<log::Field> f{{"sql", mask_sql_secrets(sql, DatabaseType::Oracle)},
                            {"sql_length", std::to_string(sql.size())}};
  if (cursor) f.push_back({"cursor_id", std::to_string(*cursor)});
  log::emit(log::Level::Trace, kStatementCacheLog, message, std::move(f));
}

}  // namespace

StatementCache::StatementCache(std::size_t max_size, const Clock& clock) : max_(max_size), clock_(&clock) {
  entries_.reserve(max_size);
  index_.reserve(max_size);
}

std::optional<ThinStatement> StatementCache::get(const std::string& sql) {
  if (max_ == 0) return std::nullopt;
  auto it = index_.find(sql);
  if (it == index_.end()) {
    trace("Statement cache miss", sql);
    return std::nullopt;
  }
  Entry& e = entries_[it->second];
  e.last_used = clock_->monotonic_now();
  if (e.in_use) {
    trace("Statement cache hit but in use, returning fresh", sql);
    return std::nullopt;
  }
  e.in_use = true;
  trace("Statement cache hit", sql, e.statement.cursor_id);
  ThinStatement copy = e.statement;
  copy.requires_full_execute = false;
  copy.requires_define = false;
  return copy;
}

std::uint16_t StatementCache::put(std::string sql, ThinStatement statement) {
  if (max_ == 0) return statement.cursor_id;
  if (statement.kind == StatementKind::Ddl) {
    trace("Not caching DDL statement", sql);
    return statement.cursor_id;
  }
  if (statement.cursor_id == 0) {
    trace("Not caching statement without cursor_id", sql);
    return 0;
  }
  std::uint16_t dropped = 0;
  const auto now = clock_->monotonic_now();
  if (auto it = index_.find(sql); it != index_.end()) {
    Entry& e = entries_[it->second];
    if (e.statement.cursor_id != statement.cursor_id) dropped = e.statement.cursor_id;
    e.statement = std::move(statement);
    e.in_use = false;
    e.last_used = now;
    trace("Updated existing cache entry", sql);
    return dropped;
  }
  if (entries_.size() >= max_) {
    std::optional<std::size_t> victim;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].in_use) continue;
      if (!victim || entries_[i].last_used < entries_[*victim].last_used) victim = i;
    }
    if (victim) {
      trace("Evicted LRU statement from cache", entries_[*victim].sql, entries_[*victim].statement.cursor_id);
      dropped = entries_[*victim].statement.cursor_id;
      remove_at(*victim);
    } else {
      log::emit(log::Level::Warn, kStatementCacheLog, "Statement cache full and all statements in use");
    }
  }
  trace("Adding statement to cache", sql, statement.cursor_id);
  index_.emplace(sql, entries_.size());
  entries_.push_back({std::move(sql), std::move(statement), now, false});
  return dropped;
}

void StatementCache::release(const std::string& sql) {
  auto it = index_.find(sql);
  if (it == index_.end()) return;
  entries_[it->second].in_use = false;
  trace("Statement returned to cache", sql);
}

std::uint16_t StatementCache::mark_cursor_closed(const std::string& sql) {
  auto it = index_.find(sql);
  if (it == index_.end()) return 0;
  ThinStatement& s = entries_[it->second].statement;
  const std::uint16_t dropped = s.cursor_id;
  if (dropped == 0) return 0;
  s.cursor_id = 0;
  s.executed = false;
  trace("Cursor closed, reset cursor_id to 0", sql);
  return dropped;
}

const ThinStatement* StatementCache::peek(const std::string& sql) const {
  auto it = index_.find(sql);
  return it == index_.end() ? nullptr : &entries_[it->second].statement;
}

bool StatementCache::in_use(const std::string& sql) const {
  auto it = index_.find(sql);
  return it != index_.end() && entries_[it->second].in_use;
}

void StatementCache::remove_at(std::size_t i) {
  index_.erase(entries_[i].sql);
  const std::size_t last = entries_.size() - 1;
  if (i != last) {
    entries_[i] = std::move(entries_[last]);
    index_[entries_[i].sql] = i;
  }
  entries_.pop_back();
}

}  // namespace lumvex::oracle_thin
