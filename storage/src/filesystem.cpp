#include "lumvex/storage/filesystem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "lumvex/core/log.hpp"
#include "key_text.hpp"

namespace lumvex::storage {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFilesystemLog = "lumvexdb_storage::filesystem";
// Files being written carry this name until they are renamed into place; listings skip them.
constexpr std::string_view kTempPrefix = ".lvtmp-";

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

AppError fs_error(std::string_view what, const fs::path& p, int err) {
  return AppError::internal(fmt::format("{} {}: {}", what, p.string(), os_text(err)));
}

// Why a key or prefix is no safe relative path, or empty when it is one.
std::string_view unsafe_reason(std::string_view key) {
  if (key.find('\0') != std::string_view::npos) return "it contains a NUL byte";
  if (key.starts_with('/')) return "it is an absolute path";
  std::size_t start = 0;
  while (true) {
    std::size_t end = key.find('/', start);
    std::string_view part = key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty()) return "it has an empty path component";
    if (part == "." || part == "..") return "it has a '.' or '..' path component";
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

AppError refused(std::string_view key, std::string_view reason) {
  return AppError::internal(fmt::format("Refused storage key {}: {}", quoted_key(key), reason));
}

// mkdir -p with 0700 for every directory it creates.
int make_dirs(const fs::path& dir) {
  if (dir.empty()) return 0;
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return 0;
  if (errno != ENOENT) return errno;
  fs::path parent = dir.parent_path();
  if (parent == dir) return ENOENT;
  if (int e = make_dirs(parent)) return e;
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return 0;
  return errno;
}

std::string temp_name() {
  static thread_local std::mt19937_64 rng{static_cast<std::uint64_t>(std::random_device{}())};
  return fmt::format("{}{:016x}", kTempPrefix, rng());
}

int write_all(int fd, const Bytes& value) {
  const std::uint8_t* p = value.data();
  std::size_t left = value.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Temp file, fsync, rename, fsync of the directory: a crash leaves the old or the new
// document whole, never a torn one.
int replace_file(const fs::path& path, const Bytes& value) {
  fs::path dir = path.parent_path();
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
    tmp = dir / temp_name();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;
  int err = write_all(fd, value);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return err;
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

// Depth-first walk that never enters a symbolic link to a directory, so link loops end.
int walk(const fs::path& dir, const std::string& rel, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return ec.value();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return ec.value();
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    if (name.starts_with(kTempPrefix)) continue;
    std::string key = rel.empty() ? name : rel + "/" + name;
    fs::file_status ls = it->symlink_status(ec);
    if (ec) return ec.value();
    if (fs::is_symlink(ls)) {
      std::error_code tec;
      if (fs::is_directory(fs::status(p, tec))) continue;
      out.push_back(std::move(key));
    } else if (fs::is_directory(ls)) {
      if (int e = walk(p, key, out)) return e;
    } else {
      out.push_back(std::move(key));
    }
  }
  return ec ? ec.value() : 0;
}

AppError background_failure(std::string_view verb, std::string_view key) {
  return AppError::internal(fmt::format("Failed to {} {}: background task failed", verb, quoted_key(key)));
}

}  // namespace

Result<std::shared_ptr<FilesystemStorage>> FilesystemStorage::create(fs::path root) {
  if (int e = make_dirs(root)) {
    return fail(AppError::internal(fmt::format("Failed to create storage directory {}: {}", root.string(), os_text(e))));
  }
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    return fail(AppError::internal(
        fmt::format("Failed to create storage directory {}: {}", root.string(), os_text(ENOTDIR))));
  }
  log::emit(log::Level::Info, kFilesystemLog, "Filesystem storage initialized", {{"path", root.string()}});
  return std::make_shared<FilesystemStorage>(std::move(root));
}

Result<fs::path> FilesystemStorage::key_path(std::string_view key) const {
  if (key.empty()) return fail(refused(key, "it is empty"));
  if (auto why = unsafe_reason(key); !why.empty()) return fail(refused(key, why));
  return root_ / fs::path(std::string(key));
}

Result<fs::path> FilesystemStorage::prefix_path(std::string_view prefix) const {
  if (prefix.empty()) return root_;
  std::string_view p = prefix;
  if (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  if (auto why = unsafe_reason(p); !why.empty()) return fail(refused(prefix, why));
  return root_ / fs::path(std::string(p));
}

Result<std::optional<Bytes>> FilesystemStorage::read_blocking(std::string_view key) const {
  auto path = key_path(key);
  if (!path) return fail(path.error());
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Bytes>{};
    return fail(fs_error("Failed to read", *path, errno));
  }
  Bytes out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::array<std::uint8_t, 65536> buf{};
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(fs_error("Failed to read", *path, e));
    }
    if (n == 0) break;
    out.insert(out.end(), buf.data(), buf.data() + n);
  }
  ::close(fd);
  return std::optional<Bytes>(std::move(out));
}

VoidResult FilesystemStorage::write_blocking(std::string_view key, const Bytes& value) const {
  auto path = key_path(key);
  if (!path) return fail(path.error());
  fs::path parent = path->parent_path();
  if (int e = make_dirs(parent)) return fail(fs_error("Failed to create dir", parent, e));
  if (int e = replace_file(*path, value)) return fail(fs_error("Failed to write", *path, e));
  return {};
}

VoidResult FilesystemStorage::delete_blocking(std::string_view key) const {
  auto path = key_path(key);
  if (!path) return fail(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return fail(fs_error("Failed to delete", *path, errno));
  return {};
}

Result<std::vector<std::string>> FilesystemStorage::list_blocking(std::string_view prefix) const {
  auto path = prefix_path(prefix);
  if (!path) return fail(path.error());
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(*path, ec)) return out;
  std::string rel = path->lexically_relative(root_).generic_string();
  if (rel == ".") rel.clear();
  if (int e = walk(*path, rel, out)) return fail(fs_error("Failed to list", *path, e));
  return out;
}

VoidResult FilesystemStorage::delete_prefix_blocking(std::string_view prefix) const {
  if (prefix.empty() || prefix == "/") {
    return fail(AppError::internal(
        fmt::format("Refused to delete the whole storage directory {}", root_.string())));
  }
  auto path = prefix_path(prefix);
  if (!path) return fail(path.error());
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return fail(fs_error("Failed to remove dir tree", *path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return fail(fs_error("Failed to delete file", *path, errno));
    return {};
  }
  std::error_code ec;
  fs::remove_all(*path, ec);
  if (ec) return fail(fs_error("Failed to remove dir tree", *path, ec.value()));
  return {};
}

AsyncResult<std::optional<Bytes>> FilesystemStorage::read(std::string_view key) {
  std::string k(key);
  try {
    co_return co_await run_blocking([this, &k] { return read_blocking(k); });
  } catch (...) {
    // The worker failed before it could answer.
  }
  co_return fail(background_failure("read", k));
}

AsyncVoid FilesystemStorage::write(std::string_view key, const Bytes& value) {
  std::string k(key);
  try {
    co_return co_await run_blocking([this, &k, &value] { return write_blocking(k, value); });
  } catch (...) {
    // The worker failed before it could answer.
  }
  co_return fail(background_failure("write", k));
}

AsyncVoid FilesystemStorage::delete_key(std::string_view key) {
  std::string k(key);
  try {
    co_return co_await run_blocking([this, &k] { return delete_blocking(k); });
  } catch (...) {
    // The worker failed before it could answer.
  }
  co_return fail(background_failure("delete", k));
}

AsyncResult<std::vector<std::string>> FilesystemStorage::list(std::string_view prefix) {
  std::string p(prefix);
  try {
    co_return co_await run_blocking([this, &p] { return list_blocking(p); });
  } catch (...) {
    // The worker failed before it could answer.
  }
  co_return fail(background_failure("list", p));
}

AsyncVoid FilesystemStorage::delete_prefix(std::string_view prefix) {
  std::string p(prefix);
  try {
    co_return co_await run_blocking([this, &p] { return delete_prefix_blocking(p); });
  } catch (...) {
    // The worker failed before it could answer.
  }
  co_return fail(background_failure("remove dir tree", p));
}

}  // namespace lumvex::storage
