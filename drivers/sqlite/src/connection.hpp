#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <sqlite3.h>

#include "lumvex/core/async/pool.hpp"
#include "lumvex/core/error_classify.hpp"

namespace lumvex::sqlite {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

template <class T>
using SqlResult = std::expected<T, SqlClientError>;

// Turns off URI file names process-wide before SQLite is first used.
void configure_sqlite_library() noexcept;

// An error that SQLite reported on this handle.
SqlClientError database_error(sqlite3* db, int rc);
// An error of this layer itself (not SQLite's own message).
SqlClientError client_error(std::string text);
SqlClientError pool_error(const async::PoolError& e);

struct OpenOptions {
  std::chrono::milliseconds busy_timeout{5000};
  bool server_mode = false;
  // Make the file when it is missing; otherwise a missing file is refused.
  bool create = false;
  // A connection that only reads (table browsing beside the session's statements).
  bool read_only = false;
};

// The error a missing database file gives (SqlClientError of kind Io, NotFound).
bool is_missing_file_error(const SqlClientError& e) noexcept;

// A prepared statement from the connection's cache; reset when the lease ends.
class StatementLease {
 public:
  StatementLease() = default;
  StatementLease(sqlite3_stmt* stmt, bool owned) : stmt_(stmt), owned_(owned) {}
  StatementLease(StatementLease&& o) noexcept
      : stmt_(std::exchange(o.stmt_, nullptr)), owned_(o.owned_) {}
  StatementLease& operator=(StatementLease&& o) noexcept;
  StatementLease(const StatementLease&) = delete;
  StatementLease& operator=(const StatementLease&) = delete;
  ~StatementLease() { release(); }

  sqlite3_stmt* get() const noexcept { return stmt_; }
  explicit operator bool() const noexcept { return stmt_ != nullptr; }
  void release() noexcept;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool owned_ = false;  // not cached: finalised instead of reset
};

class SqliteConnection final : public async::PoolConnection {
 public:
  // Opens the database file (see open_checked_sqlite_file: what is opened is what was
  // checked), or a private in-memory database; blocking.
  static SqlResult<std::unique_ptr<SqliteConnection>> open(const std::string& path, const OpenOptions& options);
  ~SqliteConnection() override;

  Task<bool> ping() override;
  bool reusable() const override { return db_ != nullptr; }
  Task<void> close() override;

  sqlite3* handle() const noexcept { return db_; }

  // The progress handler watches this flag for the next statements. A pinned statement
  // arms its own flag (cleared when the call began, so a cancel that came while it waited
  // for the connection still counts); everything else runs under a fresh private flag.
  void arm_cancel(const CancelFlag& flag) { active_flag_ = flag ? flag : own_flag_; }
  void disarm_cancel() {
    own_flag_->store(false);
    active_flag_ = own_flag_;
  }

  // Prepares the first statement of `sql`; `tail` receives the rest. A text that is one
  // statement goes through the cache. A null lease with no error: nothing to run.
  SqlResult<StatementLease> prepare(std::string_view sql, std::string_view* tail);
  // Prepares without caching (scripts, one-off texts).
  SqlResult<StatementLease> prepare_uncached(std::string_view sql, std::string_view* tail);

  static constexpr int kProgressPeriod = 1000;
  static constexpr std::size_t kCacheCapacity = 64;

 private:
  explicit SqliteConnection(sqlite3* db);
  static int progress_callback(void* self);
  void close_now() noexcept;

  sqlite3* db_ = nullptr;
  CancelFlag own_flag_ = std::make_shared<std::atomic<bool>>(false);
  CancelFlag active_flag_ = own_flag_;
  // Most recently used first.
  std::list<std::pair<std::string, sqlite3_stmt*>> lru_;
  std::unordered_map<std::string_view, std::list<std::pair<std::string, sqlite3_stmt*>>::iterator> cache_;
};

// Between double quotes, inner double quotes doubled.
std::string quote_ident(std::string_view name);

}  // namespace lumvex::sqlite
