#include "lumvex/core/sqlite_path.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "lumvex/core/ascii.hpp"

namespace lumvex {
namespace {

bool ascii_letter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

constexpr std::array<std::string_view, 21> kSystemDirs = {
    "/etc/",          "/proc/",           "/sys/",          "/dev/",           "/boot/",
    "/root/",         "/var/log/",        "/var/lib/",      "/var/spool/",     "/var/db/",
    "/usr/",          "/lib/",            "/lib64/",        "/bin/",           "/sbin/",
    "/private/etc/",  "/private/var/log/", "/private/var/lib/", "/private/var/spool/", "/private/var/db/",
    "/private/usr/"};

constexpr std::array<std::string_view, 9> kWindowsDirs = {
    "/windows/system32/config/", "/windows/system32/drivers/etc/", "/windows/repair/",
    "/programdata/",             "/program files/",                "/program files (x86)/",
    "/system volume information/", "/recovery/",                   "/$recycle.bin/"};

VoidResult validate_sqlite_path_text(std::string_view path) {
  if (path.empty() || path == ":memory:" || path == "main" || path == "localhost") return {};
  if (path.size() > 2 && ((path[0] == '\\' && path[1] == '\\') || (path[0] == '/' && path[1] == '/')) &&
      path[2] != '/' && path[2] != '\\')
    return fail(AppError::connection(
        "SQLite path must not be a UNC / network share \u2014 opening one would leak SMB credentials"));

  std::string p(path);
  for (auto& c : p)
    if (c == '\\') c = '/';

  std::optional<char> drive;
  bool absolute = false;
  std::string_view rest = p;
  if (p.size() >= 2 && ascii_letter(p[0]) && p[1] == ':') {
    drive = ascii_lower(p[0]);
    rest.remove_prefix(2);
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  } else {
    absolute = !p.empty() && p[0] == '/';
  }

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
  for (auto& c : joined) c = ascii_lower(c);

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

VoidResult check_sqlite_path(std::string_view path) {
  if (auto typed = validate_sqlite_path_text(path); !typed) return typed;
  if (path.empty() || path == ":memory:" || path == "main" || path == "localhost") return {};
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path given{std::string(path)};
  fs::path parent = given.has_parent_path() ? given.parent_path() : fs::path(".");
  fs::path real_parent = fs::canonical(parent, ec);
  if (ec) return {};  // no such folder: the open fails later and creates nothing
  fs::path resolved = real_parent / given.filename();
  // A link is followed by hand: a dangling one names the file SQLite would create.
  for (int hops = 0; fs::is_symlink(resolved, ec); ++hops) {
    const auto unresolved = AppError::connection("SQLite path is a symbolic link that cannot be resolved");
    if (hops == kSqlitePathMaxLinks) return fail(unresolved);
    fs::path target = fs::read_symlink(resolved, ec);
    if (ec || target.empty()) return fail(unresolved);
    if (target.is_relative()) target = resolved.parent_path() / target;
    fs::path folder = fs::canonical(target.has_parent_path() ? target.parent_path() : fs::path("."), ec);
    if (ec) return fail(unresolved);
    resolved = folder / target.filename();
  }
  return validate_sqlite_path_text(resolved.string());
}

}  // namespace lumvex
