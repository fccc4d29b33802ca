#include "lumvex/storage/vault_storage/folder.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "lumvex/core/log.hpp"
#include "lumvex/storage/vault/throttle.hpp"
#include "lumvex/vault_sdk/operations.hpp"

namespace lumvex::storage::vault_storage {
namespace {

constexpr std::string_view kFolderLog = "lumvexdb_storage::vault_storage::folder";
using vault_sdk::RiverudUrezedo;

std::unexpected<FolderError> other(std::string m) { return std::unexpected(FolderError{FolderError::Kind::Other, std::move(m)}); }

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Each try works on a fresh copy of the client's state.
vault_sdk::Result<std::vector<vault_sdk::VaultFolder>> fetch_folders(const RiverudUrezedo& c) {
  return vault::retry_on_throttle([&] {
    auto copy = vault_sdk::clone_riverud_urezedo(c);
    return vault_sdk::get_folders(copy);
  });
}

}  // namespace

FolderResult<std::vector<vault_sdk::VaultFolder>> discover_folders_from_secrets(RiverudUrezedo& client) {
  auto got = vault::retry_on_throttle([&] {
    auto copy = vault_sdk::clone_riverud_urezedo(client);
    return vault_sdk::get_secrets_full_response(copy, {});
  });
  if (!got) return other("get_secrets_full_response: " + got.error().display());
  std::vector<vault_sdk::VaultFolder> out;
  std::set<std::string> seen;
  for (const auto& f : got->folders)
    if (!f.folder_uid.empty() && !f.folder_key.empty() && seen.insert(f.folder_uid).second)
      out.push_back({f.folder_key, f.folder_uid, {}, {}});
  for (const auto& r : got->records)
    if (!r.folder_uid.empty() && !seen.contains(r.folder_uid) && r.folder_key && !r.folder_key->empty()) {
      seen.insert(r.folder_uid);
      out.push_back({*r.folder_key, r.folder_uid, {}, {}});
    }
  log::emit(log::Level::Debug, kFolderLog, "VQM secrets-path folder fallback result", {{"count", std::to_string(out.size())}});
  return out;
}

FolderResult<std::vector<SharedFolderInfo>> list_storage_folders(RiverudUrezedo& client) {
  auto folders = fetch_folders(client);
  if (!folders) return other("get_folders: " + folders.error().display());
  std::set<std::string> uids;
  for (const auto& f : *folders) uids.insert(f.folder_uid);
  std::vector<SharedFolderInfo> out;
  for (const auto& f : *folders)
    if (f.parent_uid.empty() || !uids.contains(f.parent_uid)) out.push_back({f.folder_uid, f.name, false});
  log::emit(log::Level::Debug, kFolderLog, "VQM get_folders top-level result", {{"count", std::to_string(out.size())}});
  if (!out.empty()) return out;
  log::debug(kFolderLog, "get_folders() returned no folders; falling back to secrets-path folder discovery");
  auto found = discover_folders_from_secrets(client);
  if (!found) return std::unexpected(found.error());
  for (const auto& f : *found)
    out.push_back({f.folder_uid, "Folder " + f.folder_uid.substr(0, std::min<std::size_t>(8, f.folder_uid.size())) + "\u2026", true});
  return out;
}

FolderResult<std::string> ensure_storage_folder(RiverudUrezedo& client, const std::string& parent_uid) {
  if (parent_uid.empty()) return std::unexpected(FolderError{FolderError::Kind::NoSharedFolder, {}});
  auto folders = fetch_folders(client);
  if (!folders) return other("get_folders: " + folders.error().display());
  if (folders->empty()) {
    log::debug(kFolderLog, "get_folders() empty in ensure_storage_folder; using secrets-path fallback");
    auto found = discover_folders_from_secrets(client);
    if (!found) return std::unexpected(found.error());
    if (found->empty()) return std::unexpected(FolderError{FolderError::Kind::NoSharedFolder, {}});
    if (std::any_of(found->begin(), found->end(), [&](const auto& f) { return f.folder_uid == parent_uid; })) {
      log::emit(log::Level::Warn, kFolderLog, "ensure_storage_folder: Lumvex Drive vault detected; rejecting storage setup",
                {{"folder_uid", parent_uid}});
      return std::unexpected(FolderError{FolderError::Kind::NestedSharedSubfolder, {}});
    }
    return other(fmt::format("Parent folder '{}' is not accessible to this VQM application", parent_uid));
  }
  for (const auto& f : *folders)
    if (f.name == kStorageFolderName && f.parent_uid == parent_uid) return f.folder_uid;
  auto listed = [&](const std::string& uid) {
    return std::any_of(folders->begin(), folders->end(), [&](const auto& f) { return f.folder_uid == uid; });
  };
  auto parent = std::find_if(folders->begin(), folders->end(), [&](const auto& f) { return f.folder_uid == parent_uid; });
  if (parent == folders->end() || (!parent->parent_uid.empty() && listed(parent->parent_uid)))
    return other(fmt::format("Parent folder '{}' is not a top-level shared folder accessible to this VQM application",
                             parent_uid));
  vault_sdk::CreateOptions opts{parent_uid, std::nullopt};
  auto made = vault_sdk::create_folder(client, opts, kStorageFolderName, *folders);
  if (made) return *made;
  std::string text = made.error().display();
  std::string low = ascii_lower(text);
  if (low.find("not supported in create_folder") != std::string::npos || low.find("lumvex drive") != std::string::npos) {
    log::debug(kFolderLog, "create_folder unsupported on old-path; using parent folder directly");
    return parent_uid;
  }
  if (low.find("access_denied") != std::string::npos || low.find("not editable") != std::string::npos)
    return std::unexpected(FolderError{FolderError::Kind::AccessDenied, text});
  return other("create_folder: " + text);
}

}  // namespace lumvex::storage::vault_storage
