#include "connection.hpp"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "lumvex/core/sqlite_path.hpp"

namespace lumvex::sqlite {

namespace {
bool g_uris_off = false;
}  // namespace

void configure_sqlite_library() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    // Debian's build enables URI names by default (ATTACH included): a name that begins
    // with "file:" must stay a plain file name. This fails when another part of the
    // process initialised SQLite first; open() then guards names itself.
    g_uris_off = sqlite3_config(SQLITE_CONFIG_URI, 0) == SQLITE_OK;
    sqlite3_initialize();
  });
}

namespace {
// Before main, so that nothing else in the process can initialise SQLite first.
[[maybe_unused]] const bool g_configured_at_start = (configure_sqlite_library(), true);

// ATTACH, and VACUUM INTO (which SQLite reports as an ATTACH of its target), may reach only
// the files a connection may be opened on. SQLite gives no name for an ATTACH whose file is
// an expression rather than a literal, so those cannot be checked and are refused.
int guard_attach(void* server_mode, int action, const char* name, const char*, const char*, const char*) {
  if (action != SQLITE_ATTACH) return SQLITE_OK;
  // The gateway deployment attaches nothing (and so makes no file for it).
  if (!name || server_mode != nullptr) return SQLITE_DENY;
  const std::string_view file(name);
  // Where URIs could not be switched off, 'file:...' would be read as one.
  if (!g_uris_off && file.starts_with("file:")) return SQLITE_DENY;
  if (file.empty() || file == ":memory:") return SQLITE_OK;
  // SQLite may not create files here (the connection was opened without that flag): the
  // file is opened, or made, by the same check as the session's own file.
  return open_checked_sqlite_file(file, true) ? SQLITE_OK : SQLITE_DENY;
}
}  // namespace

SqlClientError database_error(sqlite3* db, int rc) {
  SqlClientError e;
  e.kind = SqlClientError::Kind::Database;
  e.server = SqlClientError::Server::Sqlite;
  e.server_message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (e.server_message.empty()) e.server_message = sqlite3_errstr(rc);
  e.full_text = fmt::format("error returned from database: (code: {}) {}", rc, e.server_message);
  return e;
}

SqlClientError client_error(std::string text) {
  SqlClientError e;
  e.kind = SqlClientError::Kind::Other;
  e.server = SqlClientError::Server::Sqlite;
  e.full_text = std::move(text);
  return e;
}

SqlClientError pool_error(const async::PoolError& p) {
  if (p.kind == async::PoolError::Kind::Connect) {
    if (const auto* inner = std::any_cast<SqlClientError>(&p.detail)) return *inner;
  }
  SqlClientError e = client_error(p.message);
  if (p.kind == async::PoolError::Kind::TimedOut) e.kind = SqlClientError::Kind::PoolTimedOut;
  if (p.kind == async::PoolError::Kind::Closed) e.kind = SqlClientError::Kind::PoolClosed;
  return e;
}

StatementLease& StatementLease::operator=(StatementLease&& o) noexcept {
  if (this != &o) {
    release();
    stmt_ = std::exchange(o.stmt_, nullptr);
    owned_ = o.owned_;
  }
  return *this;
}

void StatementLease::release() noexcept {
  if (!stmt_) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    // Ends the statement so it holds no read lock while it sits in the cache.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  stmt_ = nullptr;
}

SqliteConnection::SqliteConnection(sqlite3* db) : db_(db) {
  sqlite3_progress_handler(db_, kProgressPeriod, &SqliteConnection::progress_callback, this);
}

SqliteConnection::~SqliteConnection() { close_now(); }

bool is_missing_file_error(const SqlClientError& e) noexcept {
  return e.kind == SqlClientError::Kind::Io && e.io_kind == IoFailureKind::NotFound;
}

SqlResult<std::unique_ptr<SqliteConnection>> SqliteConnection::open(const std::string& path,
                                                                    const OpenOptions& options) {
  configure_sqlite_library();
  if (path.find('\0') != std::string::npos) return std::unexpected(client_error("path contains a NUL character"));
  const bool memory = path == ":memory:";
  // The file is opened (or made) and checked here first; SQLite then opens it by its real
  // path and may never create it, so a link swapped meanwhile cannot make a file elsewhere.
  std::optional<OpenedSqliteFile> file;
  if (!memory) {
    auto opened = open_checked_sqlite_file(path, options.create && !options.read_only);
    if (!opened) {
      const auto* refusal = opened.error().get_if<errors::Connection>();
      SqlClientError e = client_error(refusal ? refusal->message : opened.error().message());
      if (opened.error().is<errors::DatabaseNotFound>()) {
        e.kind = SqlClientError::Kind::Io;
        e.io_kind = IoFailureKind::NotFound;
        e.io_text = e.full_text;
      } else {
        e.kind = SqlClientError::Kind::Configuration;
      }
      return std::unexpected(std::move(e));
    }
    file.emplace(std::move(*opened));
  }
  const std::string name = memory ? path : file->real_path();
  sqlite3* db = nullptr;
  // A reading connection still opens the file for writing where it may: a WAL database
  // needs its shared-memory file; query_only below keeps it from changing anything.
  const bool read_only = file && !file->writable();
  int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    auto err = database_error(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  if (file) {
    const char* opened = sqlite3_db_filename(db, "main");
    if (!opened || !file->is_file_at(opened)) {
      sqlite3_close_v2(db);
      return std::unexpected(client_error("the SQLite file changed while it was being opened"));
    }
  }
  if (options.read_only) sqlite3_exec(db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
  sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  // A quoted name that matches no column must fail, not turn into a string.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  static int server_mode_marker = 0;
  sqlite3_set_authorizer(db, guard_attach, options.server_mode ? &server_mode_marker : nullptr);
  if (options.server_mode) {
    // ATTACH and VACUUM INTO would reach any file the server can open.
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  }
  return std::unique_ptr<SqliteConnection>(new SqliteConnection(db));
}

int SqliteConnection::progress_callback(void* self) {
  auto& flag = *static_cast<SqliteConnection*>(self)->active_flag_;
  if (flag.load() && flag.exchange(false)) return 1;
  return 0;
}

// A file connection does not drop as a network one does: it holds until it is closed, and a
// statement would find out nothing more. Checked on every lease, so it must not cost a trip
// to the blocking pool and a statement.
Task<bool> SqliteConnection::ping() { co_return db_ != nullptr; }

Task<void> SqliteConnection::close() {
  auto* self = this;
  auto shut = [self] {
    self->close_now();
    return true;
  };
  co_await run_blocking(std::move(shut));
}

void SqliteConnection::close_now() noexcept {
  if (!db_) return;
  cache_.clear();
  for (auto& [text, stmt] : lru_) sqlite3_finalize(stmt);
  lru_.clear();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

namespace {
bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}
}  // namespace

SqlResult<StatementLease> SqliteConnection::prepare(std::string_view sql, std::string_view* tail) {
  if (!db_) return std::unexpected(client_error("connection is closed"));
  if (auto it = cache_.find(sql); it != cache_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    *tail = {};
    return StatementLease(it->second->second, false);
  }
  sqlite3_stmt* stmt = nullptr;
  const char* rest = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &rest);
  if (rc != SQLITE_OK) return std::unexpected(database_error(db_, rc));
  std::string_view remainder = sql.substr(static_cast<std::size_t>(rest - sql.data()));
  if (!stmt) {
    *tail = {};
    return StatementLease();
  }
  if (!blank(remainder)) {
    *tail = remainder;
    return StatementLease(stmt, true);
  }
  *tail = {};
  if (lru_.size() >= kCacheCapacity) {
    auto& last = lru_.back();
    cache_.erase(last.first);
    sqlite3_finalize(last.second);
    lru_.pop_back();
  }
  lru_.emplace_front(std::string(sql), stmt);
  cache_.emplace(lru_.front().first, lru_.begin());
  return StatementLease(stmt, false);
}

SqlResult<StatementLease> SqliteConnection::prepare_uncached(std::string_view sql, std::string_view* tail) {
  if (!db_) return std::unexpected(client_error("connection is closed"));
  sqlite3_stmt* stmt = nullptr;
  const char* rest = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &rest);
  if (rc != SQLITE_OK) return std::unexpected(database_error(db_, rc));
  *tail = sql.substr(static_cast<std::size_t>(rest - sql.data()));
  return StatementLease(stmt, true);
}

std::string quote_ident(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace lumvex::sqlite
