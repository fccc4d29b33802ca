/*
 * Rebuilds a demo SQLite database in a per-user directory under the system temp directory and
 * seeds it from a script linked into the program. rebuild_demo_database first takes a process-wide
 * async mutex. On the blocking pool it then checks or creates the private directories, takes an
 * exclusive flock on a lock file beside the database, and deletes the old database with its side
 * files. Finally it opens the file through the driver factory with creation allowed, runs the
 * script and closes the driver. The DirLock lives in the coroutine frame, so other processes wait
 * until seeding and closing are over.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "lumvex/core/async/mutex.hpp"
#include "lumvex/sqlite/sqlite_driver.hpp"

namespace lumvex::sqlite {

namespace detail {
extern const char kDemoScript[];
extern const std::size_t kDemoScriptSize;
}  // namespace detail

std::string_view demo_script() { return {detail::kDemoScript, detail::kDemoScriptSize}; }

std::filesystem::path demo_database_path() {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  // When the temp directory cannot be found, /tmp is used instead.
  if (ec) tmp = "/tmp";
  // For uid 1000 this gives <tmp>/lumvexdb-1000/demo/chinook.db, so each user has a separate
  // directory.
  return tmp / fmt::format("lumvexdb-{}", ::getuid()) / "demo" / "chinook.db";
}

namespace {

std::string os_error(int err) { return std::system_category().message(err); }

// Creates each missing directory 0700 and refuses one that another user owns or that
// others can write, since the database is rebuilt there.
Result<void> make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path at;
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  // For an absolute path the first part is "/", whose mkdir fails with EEXIST. An existing level
  // is accepted here because ownership is checked below.
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(AppError::internal("create demo dir: " + os_error(errno)));
  }
  // Below the temp directory every level up to it must be ours; elsewhere only the last.
  bool under_tmp = dir.string().starts_with(tmp.string() + "/");
  // Walks upward from the deepest directory. lstat means a symlinked level fails S_ISDIR, and mode
  // bits 022 are group or other write.
  for (auto p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return fail(AppError::internal("create demo dir: " + os_error(errno)));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 022) != 0)
      return fail(AppError::internal(fmt::format("create demo dir: {} is not a private directory", p.string())));
    // For /tmp/lumvexdb-1000/demo the walk checks demo, then lumvexdb-1000, whose parent is tmp,
    // and stops, so the shared temp directory itself is never tested.
    if (!under_tmp || p.parent_path() == tmp || p == p.root_path()) break;
  }
  return {};
}

Result<void> remove_old_files(const std::filesystem::path& path) {
  // Also removes the journal, WAL and shared-memory files SQLite keeps beside the database, so
  // none left from an earlier file meets the new one.
  for (std::string_view suffix : {"", "-journal", "-wal", "-shm"}) {
    std::string name = path.string() + std::string(suffix);
    if (::unlink(name.c_str()) != 0 && errno != ENOENT)
      return fail(AppError::internal("rm prior demo db: " + os_error(errno)));
  }
  return {};
}

// Serialises rebuilds within this process before they reach the file lock.
async::AsyncMutex& rebuild_mutex() {
  static async::AsyncMutex m;
  return m;
}

// An advisory lock on a file beside the database, held while this process rebuilds it.
class DirLock {
 public:
  explicit DirLock(int fd) : fd_(fd) {}
  DirLock(DirLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  DirLock& operator=(DirLock&&) = delete;
  ~DirLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  int fd_;
};

Result<DirLock> lock_dir(const std::filesystem::path& dir) {
  auto name = dir / ".rebuild.lock";
  // O_NOFOLLOW refuses a symlink at the lock name.
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(AppError::internal("create demo dir: " + os_error(errno)));
  // Blocks until other holders let go, retrying when a signal interrupts the wait.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      // Saved before close can overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(AppError::internal("create demo dir: " + os_error(err)));
    }
  }
  return DirLock(fd);
}

}  // namespace

AsyncVoid rebuild_demo_database(const std::filesystem::path& path, const SqliteDriverFactory& factory) {
  auto guard = co_await rebuild_mutex().lock();
  if (!guard) co_return fail(AppError::internal("demo rebuild cancelled"));
  std::filesystem::path db_path = path;
  auto dir = db_path.parent_path();
  // The lambda captures locals by reference, which is sound because it has finished before the
  // co_await returns.
  auto prepared = co_await run_blocking([&dir, &db_path]() -> Result<DirLock> {
    if (!dir.empty()) {
      if (auto r = make_private_dirs(dir); !r) return fail(std::move(r.error()));
    }
    // An empty parent means a bare file name in the working directory: no directory checks, and
    // the lock goes in ".".
    auto lock = lock_dir(dir.empty() ? std::filesystem::path(".") : dir);
    if (!lock) return lock;
    // Deletion happens only under the lock, so another process's rebuild never loses its files
    // while seeding.
    if (auto r = remove_old_files(db_path); !r) return fail(std::move(r.error()));
    return lock;
  });
  if (!prepared) co_return fail(std::move(prepared.error()));

  ConnectRequest request;
  request.type = DatabaseType::Sqlite;
  // The path travels as the host, which resolve_sqlite_path returns unless it is empty, ":memory:"
  // or "localhost".
  request.host = db_path.string();
  request.ssl_mode = SslMode::Disable;
  request.create_if_missing = true;
  auto driver = co_await factory.create_driver(request);
  if (!driver) co_return fail(std::move(driver.error()));
  auto seeded = co_await (*driver)->seed_from_sql(demo_script());
  // The driver is closed even when seeding failed; a seeding error is reported ahead of a close
  // error.
  auto closed = co_await (*driver)->close();
  if (!seeded) co_return fail(std::move(seeded.error()));
  if (!closed) co_return fail(std::move(closed.error()));
  co_return VoidResult{};
}

}  // namespace lumvex::sqlite
