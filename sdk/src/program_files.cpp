#include "lumvex/sdk/program_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace lumvex::sdk {
namespace fs = std::filesystem;

namespace {

bool lower_hex(std::string_view s, std::size_t n) noexcept {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool digits(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::size_t code_points(std::string_view s) noexcept {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// "<base>.corrupt-20260101T000000Z", maybe with "-<n>": a copy of an unreadable document.
bool kept_copy_of(std::string_view name, std::string_view base) noexcept {
  const std::string stem = std::string(base) + ".corrupt-";
  if (!name.starts_with(stem)) return false;
  std::string_view stamp = name.substr(stem.size());
  if (stamp.size() < 16 || !digits(stamp.substr(0, 8)) || stamp[8] != 'T' || !digits(stamp.substr(9, 6)) ||
      stamp[15] != 'Z')
    return false;
  std::string_view rest = stamp.substr(16);
  return rest.empty() || (rest.front() == '-' && digits(rest.substr(1)));
}

// A document write the storage never finished renaming into place.
bool unfinished_write(std::string_view name) noexcept {
  return name.starts_with(".lvtmp-") && lower_hex(name.substr(7), 16);
}

// An unfinished write of the secrets file: ".tmp" and six letters or digits.
bool unfinished_secrets_write(std::string_view name) noexcept {
  if (name.size() != 10 || !name.starts_with(".tmp")) return false;
  for (char c : name.substr(4))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

enum class Entry { Missing, Directory, Other };

// Entries inside the data folder are never followed; the folder itself may be a link (a
// linked ~/.local/share, say), and then what it points at is the folder.
Entry entry_kind(const fs::path& p, int& err, bool follow = false) {
  struct stat st {};
  err = 0;
  if ((follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) {
    if (errno == ENOENT) return Entry::Missing;
    err = errno;
    return Entry::Other;
  }
  return S_ISDIR(st.st_mode) ? Entry::Directory : Entry::Other;
}

class Wipe {
 public:
  // A file or link: removed; a directory of that name is not the program's.
  VoidResult remove_file(const fs::path& p) {
    int err = 0;
    const Entry kind = entry_kind(p, err);
    if (err) return failed(p, err);
    if (kind != Entry::Other) return {};
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return failed(p, errno);
    return {};
  }
  // Only an empty folder goes: what is left in it is not the program's.
  VoidResult remove_if_empty(const fs::path& p) {
    if (::rmdir(p.c_str()) == 0 || errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST) return {};
    return failed(p, errno);
  }

  VoidResult namespace_folder(const fs::path& dir) {
    std::vector<fs::path> workspaces;
    auto listed = list(dir);
    if (!listed) return fail(listed.error());
    for (const auto& [name, is_dir] : *listed) {
      const fs::path p = dir / name;
      if (is_dir) {
        if (is_program_workspace_id(name)) workspaces.push_back(p);
        continue;
      }
      if (name == "profile.json" || kept_copy_of(name, "profile.json") || unfinished_write(name))
        if (auto r = remove_file(p); !r) return r;
    }
    for (const auto& ws : workspaces) {
      auto inner = list(ws);
      if (!inner) return fail(inner.error());
      for (const auto& [name, is_dir] : *inner) {
        if (is_dir) continue;
        if (name == "workspace.json" || kept_copy_of(name, "workspace.json") || unfinished_write(name))
          if (auto r = remove_file(ws / name); !r) return r;
      }
      if (auto r = remove_if_empty(ws); !r) return r;
    }
    return remove_if_empty(dir);
  }

  // A folder holding one fixed document of older releases.
  VoidResult legacy_folder(const fs::path& dir, std::string_view document) {
    if (auto r = remove_file(dir / document); !r) return r;
    return remove_if_empty(dir);
  }

  Result<std::vector<std::pair<std::string, bool>>> list(const fs::path& dir) {
    std::vector<std::pair<std::string, bool>> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(error_text(dir, ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(error_text(dir, ec.message()));
      // symlink_status: a link to a folder is a link, never a folder to walk into.
      const auto st = it->symlink_status(ec);
      if (ec) return fail(error_text(it->path(), ec.message()));
      out.emplace_back(it->path().filename().string(), fs::is_directory(st));
    }
    return out;
  }

 private:
  static AppError error_text(const fs::path& p, const std::string& why) {
    return AppError::internal(fmt::format("{}: {}", p.string(), why));
  }
  static std::unexpected<AppError> failed(const fs::path& p, int err) {
    return fail(error_text(p, std::error_code(err, std::generic_category()).message()));
  }
};

}  // namespace

bool is_program_namespace(std::string_view name) noexcept {
  if (name == "shared" || lower_hex(name, 12)) return true;
  if (name.starts_with("_r_")) return lower_hex(name.substr(3), 12);
  if (name.starts_with("_i_")) {
    const std::size_t n = code_points(name.substr(3));
    return n >= 1 && n <= 12;
  }
  return false;
}

bool is_program_workspace_id(std::string_view id) noexcept { return id == "default" || lower_hex(id, 12); }

Result<std::uint64_t> remove_program_files(const fs::path& dir) {
  int err = 0;
  const Entry kind = entry_kind(dir, err, true);
  if (kind == Entry::Missing) return std::uint64_t{0};
  if (err) return fail(AppError::internal(std::error_code(err, std::generic_category()).message()));
  if (kind != Entry::Directory) return fail(AppError::internal(std::error_code(ENOTDIR, std::generic_category()).message()));
  Wipe wipe;
  auto before = wipe.list(dir);
  if (!before) return fail(before.error());
  for (const auto& [name, is_dir] : *before) {
    const fs::path p = dir / name;
    VoidResult r;
    if (is_dir) {
      if (is_program_namespace(name)) r = wipe.namespace_folder(p);
      else if (name == "config") r = wipe.legacy_folder(p, "settings.json");
      else if (name == "sessions") r = wipe.legacy_folder(p, "active.json");
    } else if (name == kMigrationMarkerName || unfinished_secrets_write(name) || unfinished_write(name)) {
      r = wipe.remove_file(p);
    }
    if (!r) return fail(r.error());
  }
  auto after = wipe.list(dir);
  if (!after) return fail(after.error());
  std::set<std::string> left;
  for (const auto& [name, is_dir] : *after) left.insert(name);
  std::uint64_t removed = 0;
  for (const auto& [name, is_dir] : *before) removed += left.contains(name) ? 0 : 1;
  return removed;
}

}  // namespace lumvex::sdk
