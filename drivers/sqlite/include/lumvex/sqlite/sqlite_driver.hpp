#pragma once
#include <chrono>
#include <filesystem>
#include <string_view>

#include "lumvex/core/driver.hpp"
#include "lumvex/core/encoding.hpp"

namespace lumvex::sqlite {

struct SqliteFactoryOptions {
  // The gateway deployment: ATTACH and VACUUM INTO cannot reach the server's files.
  bool server_mode = false;
  // How long a statement waits for a database another connection has locked.
  std::chrono::milliseconds busy_timeout{5000};
  // Decides when the pooled connection has been idle or alive too long; the system clock
  // when null. Must outlive every driver made with these options.
  const Clock* clock = nullptr;
  // The JSON size of the rows one statement's result keeps.
  std::size_t result_byte_limit = kResultByteLimit;
};

// Opens a database file (or a private in-memory database) as a one-connection pool.
class SqliteDriverFactory final : public DriverFactory {
 public:
  explicit SqliteDriverFactory(SqliteFactoryOptions options = {}) : options_(options) {}
  DatabaseType database_type() const override { return DatabaseType::Sqlite; }
  std::string_view display_name() const override { return "SQLite"; }
  std::optional<std::uint16_t> default_port() const override { return std::nullopt; }
  AsyncResult<DriverPtr> create_driver(const ConnectRequest& request) const override;

 private:
  SqliteFactoryOptions options_;
};

// The file a request opens: host, else database, else ":memory:".
std::string resolve_sqlite_path(const ConnectRequest& request);

// The built-in demo script: an invented music store (11 tables), run by seed_from_sql.
std::string_view demo_script();

// <temp>/lumvexdb-<uid>/demo/chinook.db: a directory of the current user only.
std::filesystem::path demo_database_path();

// Builds the demo database afresh at `path`: creates the parent directories (0700),
// removes the old file with its -journal/-wal/-shm companions, seeds it from the demo
// script and closes it. Rebuilds in this process run one at a time, and a lock file
// keeps other processes out meanwhile.
AsyncVoid rebuild_demo_database(const std::filesystem::path& path, const SqliteDriverFactory& factory);

}  // namespace lumvex::sqlite
