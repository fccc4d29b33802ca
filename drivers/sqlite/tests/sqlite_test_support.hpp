/*
 * Shared support for the SQLite driver suites: it drives coroutine Tasks to completion, makes
 * temporary directories and opens raw sqlite3 handles. SqliteTest owns one io context and one
 * TempDir per test and opens drivers through SqliteDriverFactory. Every driver call then goes
 * through `run`, which blocks on that context until the task ends and rethrows any exception it
 * ended with. RawDb sets up fixtures and reads results beside the driver, on the same file.
 */
#pragma once
#include <sqlite3.h>
#include <stdlib.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lumvex/core/async/test_context.hpp"
#include "lumvex/core/driver.hpp"
#include "lumvex/sqlite/sqlite_driver.hpp"

namespace lumvex::sqlite::testing {

// Drives one task to its end on a local io_context.
template <class T>
T run_task(boost::asio::io_context& io, Task<T> task) {
  // The completion handler fills this; it is optional so that T need not be default-constructible.
  std::optional<T> out;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out.emplace(std::move(v));
    done = true;
  });
  // restart clears the stopped state left when an earlier run ran out of work; without it run_one
  // would return at once on a reused context and the loop would spin.
  io.restart();
  while (!done) io.run_one();
  // An exception escaping the task is rethrown in the caller, so a test fails at the call that
  // raised it.
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Same loop for tasks with no value.
inline void run_task(boost::asio::io_context& io, Task<void> task) {
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.restart();
  while (!done) io.run_one();
  if (failure) std::rethrow_exception(failure);
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, which is why it gets the string's writable
    // buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "lumvex-sqlite-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Owner permissions are restored first so remove_all can descend into folders a test left
    // unreadable. The error_code overloads keep the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A plain handle on a database file, to set up fixtures and check results beside the driver.
class RawDb {
 public:
  // sqlite3_open creates the file when it is missing.
  explicit RawDb(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  // Runs one or more statements. On failure the current test fails with SQLite's message and the
  // SQL, but ASSERT_EQ returns only from exec, not from the caller.
  void exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    ASSERT_EQ(rc, SQLITE_OK) << msg << "\n" << sql;
  }
  // The first column of every row, as text ("NULL" for NULL), joined by "|".
  std::string column(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    // A prepare failure is returned as text, so an EXPECT_EQ against the expected rows shows the
    // error.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "error: " + std::string(sqlite3_errmsg(db_));
    bool first = true;
    // Stepping stops at the first non-row result, so an error partway through just ends the list.
    while (sqlite3_step(st) == SQLITE_ROW) {
      if (!first) out += "|";
      first = false;
      const auto* t = sqlite3_column_text(st, 0);
      out += t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    sqlite3_finalize(st);
    return out;
  }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class SqliteTest : public ::testing::Test {
 protected:
  // Failure becomes a test failure and yields nullptr; callers ASSERT on the pointer.
  DriverPtr open(const std::string& path, SqliteFactoryOptions options = {}) {
    auto r = try_open(path, options);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : nullptr;
  }
  // Test files are made on first open unless `create` is false.
  Result<DriverPtr> try_open(const std::string& host, SqliteFactoryOptions options = {}, std::string database = {},
                             bool create = true) {
    ConnectRequest req;
    req.type = DatabaseType::Sqlite;
    req.host = host;
    req.database = std::move(database);
    req.create_if_missing = create;
    SqliteDriverFactory factory(options);
    // Each open builds a new factory with the given options and runs its create task on the
    // fixture's context.
    return run_task(io, factory.create_driver(req));
  }
  template <class T>
  T run(Task<T> t) {
    return run_task(io, std::move(t));
  }
  // Runs a statement text with a row limit in MayStop mode. It fails the test on error and returns
  // an empty StatementResult in that case.
  StatementResult exec_ok(DatabaseDriver& d, std::string_view sql, std::uint32_t limit = 10000) {
    auto r = run(d.execute_with_limit(sql, limit, LimitMode::MayStop));
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
    return r ? *r : StatementResult{};
  }

  lumvex::TestContext io;
  TempDir dir;
};

}  // namespace lumvex::sqlite::testing
