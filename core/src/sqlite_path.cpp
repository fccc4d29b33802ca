/*
 * Decides whether a string may name an SQLite database file, and opens the file so that the check
 * holds for the file actually opened. A text check normalises the path (separators, drive letter,
 * '.', empty parts, case) and refuses '..', network shares and anything under a list of system
 * folders. check_sqlite_path reruns that check after resolving the folder and following links by
 * hand. open_checked_sqlite_file reruns it on the kernel's own name for the opened folder and for
 * the opened file. The resulting descriptor and real path go to an OpenedSqliteFile, which owns
 * and closes the descriptor.
 */
#include "lumvex/core/sqlite_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "lumvex/core/ascii.hpp"

namespace lumvex {
namespace {

// ASCII only, so a drive letter is matched without locale rules.
bool ascii_letter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Compared as prefixes of the normalised path, which is lower-cased and always ends in '/'. The
// trailing slash on each entry keeps '/etcetera/x/' from matching '/etc/', while '/etc' itself,
// normalised to '/etc/', does match.
constexpr std::array<std::string_view, 21> kSystemDirs = {
    "/etc/",          "/proc/",           "/sys/",          "/dev/",           "/boot/",
    "/root/",         "/var/log/",        "/var/lib/",      "/var/spool/",     "/var/db/",
    "/usr/",          "/lib/",            "/lib64/",        "/bin/",           "/sbin/",
    "/private/etc/",  "/private/var/log/", "/private/var/lib/", "/private/var/spool/", "/private/var/db/",
    "/private/usr/"};

// Tried behind every drive letter a to z: 'D:\Program Files\x.db' normalises to 'd:/program
// files/x.db/', which starts with 'd:' + '/program files/'.
constexpr std::array<std::string_view, 9> kWindowsDirs = {
    "/windows/system32/config/", "/windows/system32/drivers/etc/", "/windows/repair/",
    "/programdata/",             "/program files/",                "/program files (x86)/",
    "/system volume information/", "/recovery/",                   "/$recycle.bin/"};

// Pure text check with no disk access: an empty success allows the path and a connection error
// refuses it.
VoidResult validate_sqlite_path_text(std::string_view path) {
  // The empty string and these three names are taken as in-memory databases and allowed as they
  // are.
  if (path.empty() || path == ":memory:" || path == "main" || path == "localhost") return {};
  // Two leading slashes of either kind followed by a non-slash count as a share, so '\\host\share'
  // is refused. '///etc' falls through and is judged as '/etc'.
  if (path.size() > 2 && ((path[0] == '\\' && path[1] == '\\') || (path[0] == '/' && path[1] == '/')) &&
      path[2] != '/' && path[2] != '\\')
    return fail(AppError::connection(
        "SQLite path must not be a UNC / network share \u2014 opening one would leak SMB credentials"));

  // Windows separators become '/', so the rest of the check splits on one character only.
  std::string p(path);
  for (auto& c : p)
    if (c == '\\') c = '/';

  std::optional<char> drive;
  bool absolute = false;
  std::string_view rest = p;
  // With a drive prefix, the letter is kept lower-cased and one slash after it is dropped, so
  // 'C:x' and 'C:/x' both normalise to 'c:/x/'.
  if (p.size() >= 2 && ascii_letter(p[0]) && p[1] == ':') {
    drive = ascii_lower(p[0]);
    rest.remove_prefix(2);
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  } else {
    absolute = !p.empty() && p[0] == '/';
  }

  // Splits on '/' and drops empty and '.' parts, so '//' and '/./' collapse. Any '..' is refused
  // outright rather than resolved.
  std::string joined;
  while (true) {
    auto slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (piece == "..") return fail(AppError::connection("SQLite path must not contain '..' segments"));
    if (!piece.empty() && piece != ".") {
      if (!joined.empty()) joined += '/';
      joined += piece;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Case is folded for every path, so '/ETC/x' is refused just like '/etc/x'.
  for (auto& c : joined) c = ascii_lower(c);

  // A trailing '/' is always added so that a folder matches its own entry: '/var/lib' gives
  // '/var/lib/'. A relative result never starts with '/' or a drive, so it matches no entry.
  std::string normal;
  if (drive) {
    normal = std::string(1, *drive) + ":/" + joined + "/";
  } else if (absolute) {
    normal = "/" + joined + "/";
  } else {
    normal = joined + "/";
  }

  for (auto dir : kSystemDirs)
    if (normal.starts_with(dir))
      return fail(AppError::connection("SQLite path is not permitted under a sensitive system directory"));
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    for (auto dir : kWindowsDirs) {
      std::string prefix = std::string(1, letter) + ":" + std::string(dir);
      if (normal.starts_with(prefix))
        return fail(
            AppError::connection("SQLite path is not permitted under a sensitive Windows system directory"));
    }
  }
  return {};
}

}  // namespace

// The same four names the text check lets through without looking further.
bool is_sqlite_memory_name(std::string_view path) noexcept {
  return path.empty() || path == ":memory:" || path == "main" || path == "localhost";
}

// Resolves the folder and any chain of links the way opening would meet them, then reruns the text
// check on where the path really leads. The first text check refuses a bad path before the disk is
// touched.
VoidResult check_sqlite_path(std::string_view path) {
  if (auto typed = validate_sqlite_path_text(path); !typed) return typed;
  if (is_sqlite_memory_name(path)) return {};
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path given{std::string(path)};
  // A bare file name is looked up in the current folder.
  fs::path parent = given.has_parent_path() ? given.parent_path() : fs::path(".");
  fs::path real_parent = fs::canonical(parent, ec);
  if (ec) return {};  // no such folder: the open fails later and creates nothing
  // Only the folder is canonicalised, because the last part may not exist yet, and if it is a link
  // its target may dangle.
  fs::path resolved = real_parent / given.filename();
  // A link is followed by hand: a dangling one names the file SQLite would create.
  for (int hops = 0; fs::is_symlink(resolved, ec); ++hops) {
    const auto unresolved = AppError::connection("SQLite path is a symbolic link that cannot be resolved");
    // At most kSqlitePathMaxLinks links are followed; one more is refused, which also ends a loop
    // of links.
    if (hops == kSqlitePathMaxLinks) return fail(unresolved);
    fs::path target = fs::read_symlink(resolved, ec);
    if (ec || target.empty()) return fail(unresolved);
    // A relative target is relative to the link's own folder, not to the process's current folder.
    if (target.is_relative()) target = resolved.parent_path() / target;
    // The target's folder must exist; its last part may still be missing.
    fs::path folder = fs::canonical(target.has_parent_path() ? target.parent_path() : fs::path("."), ec);
    if (ec) return fail(unresolved);
    resolved = folder / target.filename();
  }
  // A path that is not a link, or whose is_symlink call reports an error, ends the loop and is
  // judged as it stands.
  return validate_sqlite_path_text(resolved.string());
}

namespace {

// Move-only owner of one descriptor, with -1 meaning none. It closes the descriptor on reset,
// reassignment and destruction, and release hands it out without closing it.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Where an open descriptor really leads, as the kernel names it.
std::optional<std::string> real_path_of(int fd) {
  // Reads the /proc/self/fd link; where that link cannot be read, readlink fails and nullopt is
  // returned.
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string out(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
  // n equal to the buffer size may mean the name was cut short, so it is treated as a failure,
  // like n <= 0.
  if (n <= 0 || static_cast<std::size_t>(n) >= out.size()) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  // A file unlinked after it was opened: its name no longer leads to it.
  if (out.ends_with(" (deleted)")) return std::nullopt;
  return out;
}

AppError unresolvable_link() { return AppError::connection("SQLite path is a symbolic link that cannot be resolved"); }

std::string os_error_text(int err) { return std::strerror(err); }

}  // namespace

OpenedSqliteFile::OpenedSqliteFile(OpenedSqliteFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), real_path_(std::move(o.real_path_)), writable_(o.writable_), created_(o.created_) {}

// Closes the descriptor held before taking the other's, and leaves the other at -1 so that only
// one object ever closes it.
OpenedSqliteFile& OpenedSqliteFile::operator=(OpenedSqliteFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    real_path_ = std::move(o.real_path_);
    writable_ = o.writable_;
    created_ = o.created_;
  }
  return *this;
}

OpenedSqliteFile::~OpenedSqliteFile() {
  if (fd_ >= 0) ::close(fd_);
}

// True only when the held descriptor and the file that path now names are the same inode on the
// same device. stat follows links at path, and an empty descriptor or any failed call gives false.
bool OpenedSqliteFile::is_file_at(const std::string& path) const {
  struct stat mine {};
  struct stat there {};
  if (fd_ < 0 || ::fstat(fd_, &mine) != 0 || ::stat(path.c_str(), &there) != 0) return false;
  return mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

// Opens the file one folder at a time, or makes it when create is set. Each pass opens the folder,
// checks its real name, then opens the last part without following it; a link there restarts the
// loop on its target.
Result<OpenedSqliteFile> open_checked_sqlite_file(std::string_view path, bool create) {
  if (auto typed = validate_sqlite_path_text(path); !typed) return fail(std::move(typed.error()));
  // A NUL would cut the path short once it is passed to open, so it is refused.
  if (path.find('\0') != std::string_view::npos) return fail(AppError::connection("SQLite path contains a NUL character"));
  std::string current(path);
  for (int hops = 0;; ++hops) {
    // hops counts passes after the first, whether from links followed or from EEXIST retries; more
    // than kSqlitePathMaxLinks fails.
    if (hops > kSqlitePathMaxLinks) return fail(unresolvable_link());
    const auto slash = current.rfind('/');
    // 'db' splits into '.' and 'db', '/db' into '/' and 'db', and 'a/b/db' into 'a/b' and 'db'. A
    // trailing slash leaves an empty name, which is refused next.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : current.substr(0, slash);
    const std::string name = slash == std::string::npos ? current : current.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return fail(AppError::connection("SQLite path names a folder, not a file"));
    // The folder is opened first and checked where it really is: a link swapped after
    // this point no longer changes which folder the file is looked up in.
    Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
      // On a later pass the folder came from a link target, so any failure is reported as an
      // unresolvable link.
      if (hops > 0) return fail(unresolvable_link());
      const int err = errno;
      // Only the file itself is ever made, never its folder.
      if ((err == ENOENT || err == ENOTDIR) && !create) return fail(errors::DatabaseNotFound{std::string(path)});
      return fail(AppError::connection("the folder of the SQLite file cannot be opened: " + os_error_text(err)));
    }
    const auto real_folder = real_path_of(dir.get());
    if (!real_folder) return fail(AppError::connection("SQLite path cannot be resolved"));
    // Checks the folder the kernel reports, so a link anywhere above the file cannot lead into a
    // refused folder. The root is passed as '/' rather than '//'.
    if (auto ok = validate_sqlite_path_text(*real_folder == "/" ? "/" : *real_folder + "/"); !ok)
      return fail(std::move(ok.error()));

    // The last part is never followed: a link is read here and its target checked anew.
    constexpr int kOpen = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // Read-write is tried first. A permission or read-only-filesystem failure falls back to
    // read-only and records that here.
    bool writable = true;
    bool created = false;
    // O_NONBLOCK keeps an open of a FIFO from waiting, and O_NOCTTY keeps a terminal from becoming
    // the controlling one. Anything that is not regular is refused after fstat.
    Fd file(::openat(dir.get(), name.c_str(), O_RDWR | kOpen));
    if (file.get() < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
      writable = false;
      file = Fd(::openat(dir.get(), name.c_str(), O_RDONLY | kOpen));
    }
    // ELOOP here means the last part is a link, which O_NOFOLLOW refused to open.
    if (file.get() < 0 && errno == ELOOP) {
      std::string target(4096, '\0');
      const ssize_t n = ::readlinkat(dir.get(), name.c_str(), target.data(), target.size());
      if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return fail(unresolvable_link());
      target.resize(static_cast<std::size_t>(n));
      // A relative target is joined to the folder's real name: target 'x.db' in real folder '/srv'
      // gives '/srv/x.db', and in '/' gives '/x.db'.
      current = target.front() == '/' ? target : (*real_folder == "/" ? std::string() : *real_folder) + "/" + target;
      // The new path is text-checked before the next pass opens anything.
      if (auto ok = validate_sqlite_path_text(current); !ok) return fail(std::move(ok.error()));
      continue;
    }
    if (file.get() < 0 && errno == ENOENT) {
      if (!create) return fail(errors::DatabaseNotFound{std::string(path)});
      // Made inside the folder already checked; EXCL so a file or link put there meanwhile is not opened blind.
      file = Fd(::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | kOpen, 0644));
      // Something appeared under the name since the first open, so the loop starts over on the
      // same path and counts a hop.
      if (file.get() < 0 && errno == EEXIST) continue;
      writable = true;
      // created tells the caller the file is new, and lets a refused new file be removed again
      // below.
      created = file.get() >= 0;
    }
    if (file.get() < 0) return fail(AppError::connection("SQLite file cannot be opened: " + os_error_text(errno)));
    struct stat st {};
    // Only regular files are accepted: folders, FIFOs and devices that did open are refused, and
    // file closes their descriptor.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return fail(AppError::connection("SQLite path is not a regular file"));
    }
    const auto real = real_path_of(file.get());
    if (!real) return fail(AppError::connection("SQLite path cannot be resolved"));
    // The kernel's name for the opened file gets the final text check. A file made on this call is
    // unlinked if refused; one that already existed is left alone.
    if (auto ok = validate_sqlite_path_text(*real); !ok) {
      if (created) ::unlinkat(dir.get(), name.c_str(), 0);
      return fail(std::move(ok.error()));
    }
    // release passes ownership, so file's destructor does not close the descriptor.
    return OpenedSqliteFile(file.release(), *real, writable, created);
  }
}

}  // namespace lumvex
