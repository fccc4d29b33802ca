#pragma once
#include <string>
#include <string_view>

#include "lumvex/core/app_error.hpp"

namespace lumvex {

// A SQLite file may not be a network share, climb out with "..", or lie under a sensitive
// system folder, neither as typed nor where its folder and its links really lead. A link that
// cannot be followed to its end is refused. Errors are Connection errors. Touches the file
// system (reads links and folders), so it runs where blocking is allowed.
VoidResult check_sqlite_path(std::string_view path);

// How many links in a row the check follows before it gives up.
inline constexpr int kSqlitePathMaxLinks = 40;

// A database file opened by this process before SQLite is given its name, so that what is
// checked is what was opened: the folder is opened first and checked where it really is,
// the last part is opened inside it without following a link (links are followed by hand,
// each folder checked the same way), and the file itself is checked by its real path.
class OpenedSqliteFile {
 public:
  OpenedSqliteFile() = default;
  OpenedSqliteFile(int fd, std::string real_path, bool writable, bool created) noexcept
      : fd_(fd), real_path_(std::move(real_path)), writable_(writable), created_(created) {}
  OpenedSqliteFile(OpenedSqliteFile&& o) noexcept;
  OpenedSqliteFile& operator=(OpenedSqliteFile&& o) noexcept;
  OpenedSqliteFile(const OpenedSqliteFile&) = delete;
  OpenedSqliteFile& operator=(const OpenedSqliteFile&) = delete;
  ~OpenedSqliteFile();

  int fd() const noexcept { return fd_; }
  // Where the file really is: the name to hand to SQLite.
  const std::string& real_path() const noexcept { return real_path_; }
  bool writable() const noexcept { return writable_; }
  bool created() const noexcept { return created_; }
  // Whether `path` names this very file now (device and inode).
  bool is_file_at(const std::string& path) const;

 private:
  int fd_ = -1;
  std::string real_path_;
  bool writable_ = false;
  bool created_ = false;
};

// Opens the SQLite file at `path` as above. A missing file is DatabaseNotFound (the path as
// given) unless `create`, which makes it (empty, in the checked folder, never through a
// link's last part). A refused place is a Connection error and nothing is created there.
// Blocking.
Result<OpenedSqliteFile> open_checked_sqlite_file(std::string_view path, bool create);

// Whether a name means a private in-memory database rather than a file.
bool is_sqlite_memory_name(std::string_view path) noexcept;

}  // namespace lumvex
