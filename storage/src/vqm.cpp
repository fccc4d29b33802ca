#include "lumvex/storage/vqm.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lumvex/core/log.hpp"
#include "lumvex/storage/vault/throttle.hpp"
#include "lumvex/vault_sdk/operations.hpp"

namespace lumvex::storage {
namespace {

constexpr std::string_view kVqmLog = "lumvexdb_storage::vqm";
constexpr std::string_view kTitlePrefix = "lumvexdb:";
constexpr std::string_view kMime = "application/octet-stream";
using vault::retry_on_throttle;
using vault_sdk::RiverudUrezedo;
using vault_sdk::VaultRecord;

std::unexpected<AppError> internal(std::string m) { return std::unexpected(AppError::internal(std::move(m))); }

std::vector<std::string> split_key(std::string_view key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto slash = key.find('/', start);
    parts.emplace_back(key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

vault_sdk::Result<std::optional<VaultRecord>> fetch_one(RiverudUrezedo& c, const std::string& uid) {
  auto got = retry_on_throttle([&] { return vault_sdk::get_secrets(c, {uid}); });
  if (!got) return std::unexpected(got.error());
  for (auto& r : *got)
    if (r.uid == uid) return std::optional<VaultRecord>(std::move(r));
  return std::optional<VaultRecord>();
}

std::vector<std::string> attachment_uids(const VaultRecord& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& f : r.files)
    if (f.name == name) out.push_back(f.uid);
  return out;
}

// The uids of the record's fileRef fields, in their order: an upload appends its file there,
// so a later place is a newer copy whatever order the service lists the files in.
std::vector<std::string> file_ref_order(const VaultRecord& r) {
  std::vector<std::string> out;
  const JsonValue* fields = vault_sdk::map_get(r.record_dict, "fields");
  if (!fields || !fields->is_array()) return out;
  for (const auto& f : fields->as_array()) {
    if (!vault_sdk::is_file_ref_field(f)) continue;
    if (const JsonValue* v = f.find("value"); v && v->is_array())
      for (const auto& e : v->as_array())
        if (e.is_string()) out.push_back(e.as_string());
  }
  return out;
}

// The newest attachment of that name: the one latest in fileRef order, else (for files the
// fileRef fields do not name) the last one listed.
vault_sdk::VaultFile* newest_attachment(VaultRecord& r, std::string_view name) {
  const auto order = file_ref_order(r);
  vault_sdk::VaultFile* best = nullptr;
  std::ptrdiff_t best_at = -1;
  for (auto& f : r.files) {
    if (f.name != name) continue;
    auto it = std::find(order.begin(), order.end(), f.uid);
    std::ptrdiff_t at = it == order.end() ? -1 : it - order.begin();
    if (!best || at >= best_at) {
      best = &f;
      best_at = at;
    }
  }
  return best;
}

// Every file the record links: those listed and those its fileRef fields name.
std::vector<std::string> linked_files(const VaultRecord& r) {
  std::vector<std::string> out = file_ref_order(r);
  for (const auto& f : r.files)
    if (std::find(out.begin(), out.end(), f.uid) == out.end()) out.push_back(f.uid);
  return out;
}

template <class F>
auto locked(vault::LockedClient& lc, F&& fn) {
  // A lock a panicking holder left behind is taken over as it is.
  std::lock_guard lk(lc.mu);
  return fn(lc.client);
}

}  // namespace

VaultLocation storage_record_title(std::string_view key) {
  auto parts = split_key(key);
  std::string sys = std::string(kTitlePrefix) + "_system";
  if (parts.size() == 1) return {sys, std::string(key)};
  std::string title = std::string(kTitlePrefix) + parts[0];
  if (parts.size() == 2 && parts[0] == "sessions") return {sys, "sessions.json"};
  if (parts.size() == 2 && parts[1] == "profile.json") return {title, "profile.json"};
  if (parts.size() == 3 && parts[2] == "workspace.json") return {title, "workspace-" + parts[1] + ".json"};
  std::string rest;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (i > 1) rest += '-';
    rest += parts[i];
  }
  return {title, rest};
}

std::string storage_key_from_record_title(std::string_view title, std::string_view attachment) {
  std::string_view ns = title;
  if (title.starts_with(kTitlePrefix)) ns.remove_prefix(kTitlePrefix.size());
  if (ns == "_system" && attachment == "sessions.json") return "sessions/active.json";
  if (attachment == "profile.json") return std::string(ns) + "/profile.json";
  if (attachment.size() >= 15 && attachment.starts_with("workspace-") && attachment.ends_with(".json"))
    return fmt::format("{}/{}/workspace.json", ns, attachment.substr(10, attachment.size() - 15));
  return fmt::format("{}/{}", ns, attachment);
}

Result<std::vector<std::string>> vault_list_blocking(std::string_view prefix, vault::LockedClient& client) {
  return locked(client, [&](RiverudUrezedo& c) -> Result<std::vector<std::string>> {
    auto all = retry_on_throttle([&] { return vault_sdk::get_secrets(c, {}); });
    if (!all) return internal("VQM list: " + all.error().display());
    std::vector<std::string> keys;
    for (const auto& r : *all) {
      if (!r.title.starts_with(kTitlePrefix)) continue;
      for (const auto& f : r.files) {
        auto key = storage_key_from_record_title(r.title, f.name);
        if (key.starts_with(prefix)) keys.push_back(std::move(key));
      }
    }
    return keys;
  });
}

Result<std::optional<Bytes>> vault_read_blocking(const VaultLocation& at, vault::LockedClient& client) {
  return locked(client, [&](RiverudUrezedo& c) -> Result<std::optional<Bytes>> {
    auto found = retry_on_throttle([&] { return vault_sdk::find_secret_by_title(c, at.title); });
    if (!found) return internal("VQM read: " + found.error().display());
    if (!*found) return std::optional<Bytes>();
    auto rec = fetch_one(c, (*found)->uid);
    if (!rec) return internal("VQM get_secrets: " + rec.error().display());
    if (!*rec) return std::optional<Bytes>();
    // A replacing write uploads before it unlinks: two copies may stand for a while.
    vault_sdk::VaultFile* file = newest_attachment(**rec, at.attachment);
    if (!file) return std::optional<Bytes>();
    auto data = vault_sdk::file_get_data(*file);
    if (!data) {
      std::string text = data.error().display();
      if (text.find("builder error") != std::string::npos || text.find("Failed to build HTTP client") != std::string::npos) {
        log::error(kVqmLog,
                   "VQM file download failed due to a known SDK bug (VQM-886). An SDK release that reuses its HTTP "
                   "client for file downloads is needed.");
        return internal(
            "VQM file download failed: SDK needs update (VQM-886). File downloads of the current vault SDK fail "
            "inside asynchronous runtimes; the next SDK release fixes this.");
      }
      return internal("VQM file download: " + text);
    }
    return std::optional<Bytes>(std::move(*data));
  });
}

namespace {

// A failed content upload may have registered and linked its file already: such a file
// has no content and would be the newest copy, so it is unlinked before the failure is
// answered. Only what the upload added is touched.
void unlink_failed_upload(RiverudUrezedo& c, const std::string& uid, const std::vector<std::string>& before,
                          const VaultLocation& at) {
  auto again = fetch_one(c, uid);
  if (!again || !*again) {
    log::emit(log::Level::Warn, kVqmLog, "VQM: re-fetch after a failed upload failed; a file without content may stay linked",
              {{"record", at.title}, {"error", again ? "record not returned" : again.error().display()}});
    return;
  }
  std::vector<std::string> added;
  for (auto& u : linked_files(**again))
    if (std::find(before.begin(), before.end(), u) == before.end()) added.push_back(std::move(u));
  if (added.empty()) return;
  vault_sdk::UpdateOptions opts{vault_sdk::UpdateTransactionType::None, added};
  auto unlinked = vault_sdk::update_secret_with_options(c, std::move(**again), std::move(opts));
  if (!unlinked)
    log::emit(log::Level::Warn, kVqmLog, "VQM: unlinking the file of a failed upload failed",
              {{"record", at.title}, {"file", at.attachment}, {"error", unlinked.error().display()}});
}

}  // namespace

VoidResult vault_write_attachment_blocking(const VaultLocation& at, const std::string& folder_uid,
                                           const std::vector<vault_sdk::VaultFolder>& folders, const Bytes& bytes,
                                           vault::LockedClient& client, bool nested) {
  return locked(client, [&](RiverudUrezedo& c) -> VoidResult {
    std::string uid;
    auto found = retry_on_throttle([&] { return vault_sdk::find_secret_by_title(c, at.title); });
    // Not knowing whether the record exists, a new one would stand beside it and hide the
    // write: the caller keeps the document and tries again.
    if (!found) return internal("VQM lookup for write: " + found.error().display());
    if (*found) uid = (*found)->uid;
    if (uid.empty()) {
      if (nested)
        return internal(fmt::format(
            "VQM storage is not yet supported for Nested Shared Subfolders. Please switch to a Classic Shared Folder: "
            "in your Lumvex vault, create a Classic Shared Folder, share it with this VQM application, then update "
            "the VQM storage settings in LumvexDB. (Record '{}' not found and cannot be created in a Nested Shared "
            "Subfolder.)",
            at.title));
      auto created = retry_on_throttle([&] {
        vault_sdk::RecordCreate rc{"login", at.title, std::nullopt, std::nullopt, std::nullopt};
        return vault_sdk::create_secret_in_folder(c, folder_uid, rc, folders);
      });
      if (!created) {
        std::string text = created.error().display();
        if (text.find("Lumvex Drive folders are not supported") != std::string::npos)
          return internal(fmt::format(
              "VQM storage cannot create records in a Nested Shared Subfolder. Please use a Classic Shared Folder: "
              "in your Lumvex vault, create a Classic Shared Folder and share it with this VQM application. (Error: "
              "{})",
              text));
        return internal("VQM create record: " + text);
      }
      uid = *created;
    }
    auto rec = fetch_one(c, uid);
    if (!rec) return internal("VQM fetch for write: " + rec.error().display());
    if (!*rec) return internal(fmt::format("VQM fetch for write: record {} was not returned", uid));
    // Upload first: a failure here leaves the earlier version in place.
    const std::vector<std::string> before = linked_files(**rec);
    auto up = vault_sdk::upload_file(c, **rec, vault_sdk::FileUpload{at.attachment, bytes, at.attachment, std::string(kMime)});
    if (!up) {
      unlink_failed_upload(c, uid, before, at);
      return internal("VQM upload: " + up.error().display());
    }
    log::emit(log::Level::Debug, kVqmLog, "VQM: wrote attachment", {{"record", at.title}, {"file", at.attachment}});
    // The new version is stored; dropping older ones is tidy-up that the next write retries.
    auto again = fetch_one(c, uid);
    if (!again || !*again) {
      log::emit(log::Level::Warn, kVqmLog, "VQM: re-fetch after upload failed; older attachments kept",
                {{"record", at.title}, {"error", again ? "record not returned" : again.error().display()}});
      return {};
    }
    std::vector<std::string> older;
    for (auto& u : attachment_uids(**again, at.attachment))
      if (u != *up) older.push_back(std::move(u));
    if (older.empty()) return {};
    vault_sdk::UpdateOptions opts{vault_sdk::UpdateTransactionType::None, older};
    auto unlinked = vault_sdk::update_secret_with_options(c, std::move(**again), std::move(opts));
    if (!unlinked)
      log::emit(log::Level::Warn, kVqmLog, "VQM: removing older attachments failed",
                {{"record", at.title}, {"file", at.attachment}, {"error", unlinked.error().display()}});
    return {};
  });
}

VoidResult vault_delete_attachment_blocking(const VaultLocation& at, vault::LockedClient& client) {
  return locked(client, [&](RiverudUrezedo& c) -> VoidResult {
    auto found = retry_on_throttle([&] { return vault_sdk::find_secret_by_title(c, at.title); });
    // A delete that did not happen is reported, so the caller does not take it as done.
    if (!found) return internal("VQM lookup for delete: " + found.error().display());
    if (!*found) return {};
    auto rec = fetch_one(c, (*found)->uid);
    if (!rec) return internal("VQM fetch for delete: " + rec.error().display());
    if (!*rec) return {};
    auto uids = attachment_uids(**rec, at.attachment);
    if (uids.empty()) return {};
    vault_sdk::UpdateOptions opts{vault_sdk::UpdateTransactionType::None, std::move(uids)};
    auto r = vault_sdk::update_secret_with_options(c, std::move(**rec), std::move(opts));
    if (!r) return internal("VQM delete: " + r.error().display());
    log::emit(log::Level::Debug, kVqmLog, "VQM: deleted attachment", {{"record", at.title}, {"file", at.attachment}});
    return {};
  });
}

VaultStorage::VaultStorage(vault::LockedClientPtr client, std::string folder_uid,
                           std::vector<vault_sdk::VaultFolder> known_folders, bool is_lumvex_drive)
    : client_(std::move(client)),
      folder_uid_(std::move(folder_uid)),
      known_folders_(std::move(known_folders)),
      is_lumvex_drive_(is_lumvex_drive) {}

namespace {
// A worker that threw becomes the operation's "join" failure.
template <class T, class F>
Task<Result<T>> on_pool(std::string what, F fn) {
  auto job = [fn = std::move(fn), what = std::move(what)]() mutable -> Result<T> {
    try {
      return fn();
    } catch (const std::exception& e) {
      return internal(fmt::format("VQM {} join: {}", what, e.what()));
    } catch (...) {
      return internal(fmt::format("VQM {} join: worker failed", what));
    }
  };
  return run_blocking(std::move(job));
}
}  // namespace

AsyncResult<std::optional<Bytes>> VaultStorage::read(std::string_view key) {
  auto at = storage_record_title(key);
  auto client = client_;
  return on_pool<std::optional<Bytes>>("read", [at, client] { return vault_read_blocking(at, *client); });
}

AsyncVoid VaultStorage::write(std::string_view key, const Bytes& value) {
  auto at = storage_record_title(key);
  auto client = client_;
  return on_pool<void>("write", [at, client, folder = folder_uid_, folders = known_folders_, bytes = value,
                                 nested = is_lumvex_drive_] {
    return vault_write_attachment_blocking(at, folder, folders, bytes, *client, nested);
  });
}

AsyncVoid VaultStorage::delete_key(std::string_view key) {
  auto at = storage_record_title(key);
  auto client = client_;
  return on_pool<void>("delete", [at, client] { return vault_delete_attachment_blocking(at, *client); });
}

AsyncResult<std::vector<std::string>> VaultStorage::list(std::string_view prefix) {
  auto client = client_;
  return on_pool<std::vector<std::string>>("list", [p = std::string(prefix), client] {
    return vault_list_blocking(p, *client);
  });
}

Result<std::string> choose_storage_folder(std::vector<std::string> candidates, const std::optional<std::string>& folder) {
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  std::string chosen;
  if (folder && folder->size() >= 20) {
    chosen = *folder;
    if (!candidates.empty() && std::find(candidates.begin(), candidates.end(), chosen) == candidates.end())
      log::emit(log::Level::Warn, kVqmLog,
                "VQM: configured folder not found in existing records — vault may be empty or folder changed",
                {{"folder_uid", chosen}});
  } else if (folder) {
    log::warn(kVqmLog, "VQM: folder name '{}' — using first available", *folder);
    if (candidates.empty()) return internal("No folders");
    chosen = candidates.front();
  } else if (candidates.empty()) {
    return internal("VQM: no shared folders");
  } else if (candidates.size() == 1) {
    chosen = candidates.front();
    log::info(kVqmLog, "VQM: using only folder {}", chosen);
  } else {
    chosen = candidates.front();
    log::warn(kVqmLog, "VQM: {} folders, using {}", candidates.size(), chosen);
  }

  return chosen;
}

Result<std::shared_ptr<VaultStorage>> open_vault_storage(const std::string& config_text,
                                                         const std::optional<std::string>& folder) {
  auto store = vault_sdk::in_memory_storage_new(config_text);
  if (!store) return internal("VQM config: " + store.error().display());
  auto made = RiverudUrezedo::create(vault_sdk::client_options_new(std::move(*store)));
  if (!made) return internal("VQM init: " + made.error().display());
  auto fetched = retry_on_throttle([&] { return vault_sdk::get_secrets_full_response(*made, {}); });
  if (!fetched) return internal("VQM init: " + fetched.error().display());

  std::vector<std::string> candidates;
  for (const auto& r : fetched->records)
    if (!r.folder_uid.empty()) candidates.push_back(r.folder_uid);

  auto picked = choose_storage_folder(std::move(candidates), folder);
  if (!picked) return std::unexpected(picked.error());
  std::string chosen = std::move(*picked);

  std::vector<vault_sdk::VaultFolder> known;
  auto has = [&](const std::string& uid) {
    return std::any_of(known.begin(), known.end(), [&](const auto& f) { return f.folder_uid == uid; });
  };
  for (const auto& f : fetched->folders)
    if (!f.folder_key.empty() && !f.folder_uid.empty() && !has(f.folder_uid))
      known.push_back(vault_sdk::VaultFolder{f.folder_key, f.folder_uid, {}, {}});
  for (const auto& r : fetched->records)
    if (!r.folder_uid.empty() && !has(r.folder_uid) && r.folder_key && !r.folder_key->empty())
      known.push_back(vault_sdk::VaultFolder{*r.folder_key, r.folder_uid, {}, {}});

  bool drive = fetched->folders.empty();
  if (drive)
    log::emit(log::Level::Warn, kVqmLog,
              "VQM storage: this vault uses Nested Shared Subfolders (no Classic Shared Folders found). VQM record "
              "creation is not yet supported for this folder type. To use VQM storage, switch to a Classic Shared "
              "Folder in your Lumvex vault and re-share it with this VQM application.",
              {{"folder_uid", chosen}});
  log::emit(log::Level::Info, kVqmLog, "VQM storage ready",
            {{"folder_uid", chosen},
             {"records", std::to_string(fetched->records.size())},
             {"lumvex_folders", std::to_string(known.size())},
             {"is_lumvex_drive", drive ? "true" : "false"}});
  return std::make_shared<VaultStorage>(std::make_shared<vault::LockedClient>(std::move(*made)), chosen,
                                        std::move(known), drive);
}

}  // namespace lumvex::storage
