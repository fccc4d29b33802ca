#include "lumvex/sdk/storage_repo.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lumvex/core/log.hpp"
#include "lumvex/core/records/stored.hpp"

namespace lumvex::sdk {
namespace {

constexpr std::string_view kTarget = "lumvexdb_sdk::storage_repo";

std::chrono::seconds interval_for(std::string_view backend) {
  if (backend == "filesystem") return std::chrono::seconds(5);
  if (backend == "s3") return std::chrono::seconds(30);
  if (backend == "vqm") return std::chrono::seconds(60);
  return std::chrono::seconds(10);
}

std::string_view as_text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string error_detail(const AppError& e) {
  if (const auto* i = e.get_if<errors::Internal>()) return i->message;
  return e.message();
}

// "20260101T000000Z": a time stamp that is safe in every back-end's keys.
std::string key_stamp(std::chrono::system_clock::time_point t) {
  std::string s = format_rfc3339_utc(t, 0);
  std::erase_if(s, [](char c) { return c == '-' || c == ':'; });
  return s;
}

}  // namespace

std::string profile_document_key(std::string_view ns) { return std::string(ns) + "/profile.json"; }

std::string workspace_document_key(std::string_view ns, std::string_view workspace_id) {
  return std::string(ns) + "/" + std::string(workspace_id) + "/workspace.json";
}

StorageRepository::StorageRepository(StoragePtr storage, const Clock& clock)
    : storage_(std::move(storage)), clock_(clock), flush_interval_(interval_for(storage_->backend_name())) {
  log::emit(log::Level::Info, kTarget, "StorageRepository flush interval",
            {{"backend", std::string(storage_->backend_name())},
             {"flush_interval_secs", std::to_string(flush_interval_.count())}});
}

Task<void> StorageRepository::keep_unreadable(std::string key, const Bytes& bytes, const std::string& error) {
  std::string kept = key + ".corrupt-" + key_stamp(clock_.wall_now());
  auto w = co_await storage_->write(kept, bytes);
  std::vector<log::Field> fields{{"key", key}, {"error", error}};
  if (w) {
    fields.push_back({"kept_as", kept});
  } else {
    fields.push_back({"copy_error", error_detail(w.error())});
  }
  log::emit(log::Level::Error, kTarget,
            "Stored document could not be read; serving defaults and leaving the stored document untouched",
            std::move(fields));
  std::lock_guard lk(unreadable_mu_);
  if (std::find(unreadable_.begin(), unreadable_.end(), key) == unreadable_.end()) unreadable_.push_back(key);
}

AsyncResult<Profile> StorageRepository::load_profile(std::string_view ns_view) {
  std::string ns(ns_view);
  {
    std::shared_lock lk(profiles_mu_);
    if (auto it = profiles_.find(ns); it != profiles_.end()) co_return it->second.doc;
  }
  std::string key = profile_document_key(ns);
  auto stored = co_await storage_->read(key);
  if (!stored) co_return fail(stored.error());
  Profile profile;
  bool unreadable = false;
  if (*stored) {
    auto parsed = read_profile_json(as_text(**stored));
    if (parsed) {
      profile = std::move(*parsed);
    } else {
      unreadable = true;
      co_await keep_unreadable(key, **stored, parsed.error().message());
    }
  } else {
    auto legacy = co_await storage_->read(kLegacySettingsKey);
    if (!legacy) co_return fail(legacy.error());
    if (*legacy) {
      if (auto settings = read_profile_settings_json(as_text(**legacy))) profile.settings = std::move(*settings);
    }
  }
  std::uint64_t h = profile_content_hash(profile);
  std::unique_lock lk(profiles_mu_);
  // A save that landed while storage was read wins over the loaded content.
  auto [it, inserted] = profiles_.try_emplace(ns, CachedProfile{std::move(profile), h, false, unreadable});
  if (!inserted && unreadable) it->second.protected_key = true;
  co_return it->second.doc;
}

AsyncResult<ProfileSettings> StorageRepository::load_settings(std::string_view ns) {
  auto p = co_await load_profile(ns);
  if (!p) co_return fail(p.error());
  co_return std::move(p->settings);
}

AsyncResult<Workspace> StorageRepository::load_workspace(std::string_view ns, std::string_view workspace_id) {
  std::string cache_key = std::string(ns) + "/" + std::string(workspace_id);
  {
    std::shared_lock lk(workspaces_mu_);
    if (auto it = workspaces_.find(cache_key); it != workspaces_.end()) co_return it->second.doc;
  }
  std::string key = cache_key + "/workspace.json";
  auto stored = co_await storage_->read(key);
  if (!stored) co_return fail(stored.error());
  Workspace ws = workspace_default();
  bool unreadable = false;
  if (*stored) {
    auto parsed = read_workspace_json(as_text(**stored));
    if (parsed) {
      ws = std::move(*parsed);
    } else {
      unreadable = true;
      co_await keep_unreadable(key, **stored, parsed.error().message());
    }
  }
  std::uint64_t h = workspace_content_hash(ws);
  std::unique_lock lk(workspaces_mu_);
  auto [it, inserted] = workspaces_.try_emplace(cache_key, CachedWorkspace{std::move(ws), h, false, unreadable});
  if (!inserted && unreadable) it->second.protected_key = true;
  co_return it->second.doc;
}

void StorageRepository::save_profile(std::string_view ns, Profile profile) {
  std::uint64_t h = profile_content_hash(profile);
  std::unique_lock lk(profiles_mu_);
  auto it = profiles_.find(std::string(ns));
  if (it == profiles_.end()) {
    profiles_.emplace(std::string(ns), CachedProfile{std::move(profile), 0, true, false});
    return;
  }
  it->second.dirty = it->second.persisted_hash != h;
  it->second.doc = std::move(profile);
}

VoidResult StorageRepository::store_workspace_locked(const std::string& cache_key, Workspace ws) {
  std::size_t size = write_workspace_json(ws).size();
  if (size > kMaxWorkspaceBytes) {
    return fail(AppError::internal(fmt::format(
        "Workspace exceeds maximum size ({} bytes > {} bytes). Remove some scratchpads.", size, kMaxWorkspaceBytes)));
  }
  std::uint64_t h = workspace_content_hash(ws);
  auto it = workspaces_.find(cache_key);
  std::uint64_t persisted = it == workspaces_.end() ? 0 : it->second.persisted_hash;
  if (h == persisted) return {};  // storage already holds this content
  ws.version += 1;
  if (it == workspaces_.end()) {
    workspaces_.emplace(cache_key, CachedWorkspace{std::move(ws), 0, true, false});
  } else {
    it->second.doc = std::move(ws);
    it->second.dirty = true;
  }
  return {};
}

VoidResult StorageRepository::save_workspace(std::string_view ns, std::string_view workspace_id, Workspace workspace) {
  std::string cache_key = std::string(ns) + "/" + std::string(workspace_id);
  std::unique_lock lk(workspaces_mu_);
  return store_workspace_locked(cache_key, std::move(workspace));
}

AsyncResult<Profile> StorageRepository::update_profile(std::string_view ns_view,
                                                       std::function<void(Profile&)> fn) {
  std::string ns(ns_view);
  auto loaded = co_await load_profile(ns);
  if (!loaded) co_return fail(loaded.error());
  std::unique_lock lk(profiles_mu_);
  auto it = profiles_.find(ns);
  if (it == profiles_.end()) {
    // Evicted since the load: start again from the loaded copy.
    it = profiles_.emplace(ns, CachedProfile{*loaded, profile_content_hash(*loaded), false, false}).first;
  }
  fn(it->second.doc);
  it->second.dirty = it->second.persisted_hash != profile_content_hash(it->second.doc);
  co_return it->second.doc;
}

AsyncResult<Workspace> StorageRepository::update_workspace(std::string_view ns, std::string_view workspace_id,
                                                           std::function<void(Workspace&)> fn) {
  auto loaded = co_await load_workspace(ns, workspace_id);
  if (!loaded) co_return fail(loaded.error());
  std::string cache_key = std::string(ns) + "/" + std::string(workspace_id);
  std::unique_lock lk(workspaces_mu_);
  auto it = workspaces_.find(cache_key);
  Workspace copy = it == workspaces_.end() ? *loaded : it->second.doc;
  fn(copy);
  auto stored = store_workspace_locked(cache_key, std::move(copy));
  if (!stored) co_return fail(stored.error());
  it = workspaces_.find(cache_key);
  if (it == workspaces_.end()) co_return *loaded;
  co_return it->second.doc;
}

void StorageRepository::evict_namespace_cache(std::string_view ns) {
  {
    std::unique_lock lk(profiles_mu_);
    profiles_.erase(std::string(ns));
  }
  std::string prefix = std::string(ns) + "/";
  std::unique_lock lk(workspaces_mu_);
  std::erase_if(workspaces_, [&prefix](const auto& kv) { return kv.first.starts_with(prefix); });
}

AsyncVoid StorageRepository::wipe_namespace(std::string_view ns_view) {
  std::string ns(ns_view);
  auto guard = co_await flush_lock_.lock();
  if (!guard) co_return fail(AppError::internal("namespace wipe cancelled"));
  evict_namespace_cache(ns);
  auto r = co_await storage_->delete_prefix(ns + "/");
  if (!r) co_return r;
  co_return co_await storage_->delete_key(ns);
}

std::vector<std::string> StorageRepository::unreadable_documents() const {
  std::lock_guard lk(unreadable_mu_);
  return unreadable_;
}

bool StorageRepository::is_profile_dirty(std::string_view ns) const {
  std::shared_lock lk(profiles_mu_);
  auto it = profiles_.find(std::string(ns));
  return it != profiles_.end() && it->second.dirty;
}

bool StorageRepository::is_workspace_dirty(std::string_view ns, std::string_view workspace_id) const {
  std::shared_lock lk(workspaces_mu_);
  auto it = workspaces_.find(std::string(ns) + "/" + std::string(workspace_id));
  return it != workspaces_.end() && it->second.dirty;
}

AsyncVoid StorageRepository::flush_profiles(std::optional<AppError>& first) {
  std::vector<std::string> dirty;
  {
    std::shared_lock lk(profiles_mu_);
    for (const auto& [ns, e] : profiles_) {
      if (e.dirty && !e.protected_key) dirty.push_back(ns);
    }
  }
  for (const auto& ns : dirty) {
    std::string bytes;
    std::uint64_t h = 0;
    {
      std::shared_lock lk(profiles_mu_);
      auto it = profiles_.find(ns);
      if (it == profiles_.end() || !it->second.dirty) continue;
      h = profile_content_hash(it->second.doc);
      bytes = write_profile_json(it->second.doc, true);
    }
    std::string key = profile_document_key(ns);
    auto w = co_await storage_->write(key, as_bytes(bytes));
    if (!w) {
      // The others still get their chance; this one stays dirty for the next tick.
      if (!first) first = w.error();
      continue;
    }
    {
      std::unique_lock lk(profiles_mu_);
      auto it = profiles_.find(ns);
      if (it != profiles_.end() && profile_content_hash(it->second.doc) == h) {
        it->second.dirty = false;
        it->second.persisted_hash = h;
      }
    }
    log::emit(log::Level::Debug, kTarget, "Flushed profile to storage", {{"key", key}});
  }
  co_return VoidResult{};
}

AsyncVoid StorageRepository::flush_workspaces(std::optional<AppError>& first) {
  std::vector<std::string> dirty;
  {
    std::shared_lock lk(workspaces_mu_);
    for (const auto& [k, e] : workspaces_) {
      if (e.dirty && !e.protected_key) dirty.push_back(k);
    }
  }
  for (const auto& cache_key : dirty) {
    std::string bytes;
    std::uint64_t h = 0;
    {
      std::shared_lock lk(workspaces_mu_);
      auto it = workspaces_.find(cache_key);
      if (it == workspaces_.end() || !it->second.dirty) continue;
      h = workspace_content_hash(it->second.doc);
      bytes = write_workspace_json(it->second.doc, true);
    }
    std::string key = cache_key + "/workspace.json";
    auto w = co_await storage_->write(key, as_bytes(bytes));
    if (!w) {
      if (!first) first = w.error();
      continue;
    }
    {
      std::unique_lock lk(workspaces_mu_);
      auto it = workspaces_.find(cache_key);
      if (it != workspaces_.end() && workspace_content_hash(it->second.doc) == h) {
        it->second.dirty = false;
        it->second.persisted_hash = h;
      }
    }
    log::emit(log::Level::Debug, kTarget, "Flushed workspace to storage", {{"key", key}});
  }
  co_return VoidResult{};
}

AsyncVoid StorageRepository::flush_dirty() {
  auto guard = co_await flush_lock_.lock();
  if (!guard) co_return fail(AppError::internal("flush cancelled"));
  std::optional<AppError> first;
  co_await flush_profiles(first);
  co_await flush_workspaces(first);
  if (first) co_return fail(std::move(*first));
  co_return VoidResult{};
}

std::string storage_namespace_of(const JsonValue& metadata) {
  const JsonValue* v = metadata.find("storage_namespace");
  return v && v->is_string() ? v->as_string() : std::string("shared");
}

std::string workspace_id_of(const JsonValue& metadata) {
  const JsonValue* v = metadata.find("conn_hash");
  return v && v->is_string() ? v->as_string() : std::string("default");
}

}  // namespace lumvex::sdk
