#include "lumvex/sdk/storage_repo.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lumvex/core/log.hpp"
#include "lumvex/core/records/stored.hpp"
#include "error_detail.hpp"

namespace lumvex::sdk {
namespace {

constexpr std::string_view kStorageRepoLog = "lumvexdb_sdk::storage_repo";

std::chrono::seconds interval_for(std::string_view backend) {
  if (backend == "filesystem") return std::chrono::seconds(5);
  if (backend == "s3") return std::chrono::seconds(30);
  if (backend == "vqm") return std::chrono::seconds(60);
  return std::chrono::seconds(10);
}

std::string_view as_text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }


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
  log::emit(log::Level::Info, kStorageRepoLog, "StorageRepository flush interval",
            {{"backend", std::string(storage_->backend_name())},
             {"flush_interval_secs", std::to_string(flush_interval_.count())}});
}

AsyncResult<std::string> StorageRepository::copy_aside(const std::string& key, const Bytes& bytes) {
  const std::string stem = key + ".corrupt-";
  // Back-ends list by folder, so list the key's folder and match the stem here.
  const std::string folder = key.substr(0, key.rfind('/') + 1);
  auto listed = co_await storage_->list(folder);
  if (!listed) co_return fail(listed.error());
  std::vector<std::string> copies;
  for (auto& k : *listed) {
    if (k.starts_with(stem)) copies.push_back(std::move(k));
  }
  std::sort(copies.begin(), copies.end());
  // Each start meets the same unreadable bytes until a save replaces them: keep one copy.
  for (const auto& k : copies) {
    auto existing = co_await storage_->read(k);
    if (!existing) co_return fail(existing.error());
    if (*existing && **existing == bytes) co_return k;
  }
  const std::string stamped = stem + key_stamp(clock_.wall_now());
  std::string kept = stamped;
  for (int n = 2; std::binary_search(copies.begin(), copies.end(), kept); ++n) {
    kept = stamped + "-" + std::to_string(n);
  }
  auto w = co_await storage_->write(kept, bytes);
  if (!w) co_return fail(w.error());
  co_return kept;
}

void StorageRepository::note_unreadable(const std::string& key, std::optional<std::string> kept_as) {
  std::lock_guard lk(unreadable_mu_);
  auto it = std::find_if(unreadable_.begin(), unreadable_.end(), [&](const auto& u) { return u.key == key; });
  if (it == unreadable_.end()) {
    unreadable_.push_back({key, std::move(kept_as)});
  } else if (kept_as) {
    it->kept_as = std::move(kept_as);
  }
}

Task<std::shared_ptr<const Bytes>> StorageRepository::keep_unreadable(const std::string& key, Bytes bytes,
                                                                      std::string error) {
  auto kept = co_await copy_aside(key, bytes);
  if (kept) {
    log::emit(log::Level::Warn, kStorageRepoLog,
              "Stored document could not be read; serving defaults, its bytes are kept aside and the next save "
              "replaces it",
              {{"key", key}, {"kept_as", *kept}, {"error", error}});
    note_unreadable(key, *kept);
    co_return nullptr;
  }
  log::emit(log::Level::Warn, kStorageRepoLog,
            "Stored document could not be read nor copied aside; serving defaults and not writing over it",
            {{"key", key}, {"error", error}, {"copy_error", error_detail(kept.error())}});
  note_unreadable(key, std::nullopt);
  co_return std::make_shared<const Bytes>(std::move(bytes));
}

Task<VoidResult> StorageRepository::copy_before_write(const std::string& key,
                                                      const std::shared_ptr<const Bytes>& bytes) {
  auto kept = co_await copy_aside(key, *bytes);
  if (!kept) co_return fail(kept.error());
  log::emit(log::Level::Warn, kStorageRepoLog, "Unreadable stored document kept aside before it is replaced",
            {{"key", key}, {"kept_as", *kept}});
  note_unreadable(key, *kept);
  co_return VoidResult{};
}

namespace {

AppError repository_closed() {
  return AppError::internal("Storage was reset: changes are not kept until LumvexDB starts again");
}

AppError namespace_removed(std::string_view ns) {
  return AppError::internal(fmt::format("The stored documents of namespace {} were removed meanwhile", ns));
}

AppError profile_too_large(std::size_t size) {
  return AppError::internal(fmt::format(
      "Profile exceeds maximum size ({} bytes > {} bytes). Remove some saved connections.", size, kMaxProfileBytes));
}

template <class R>
Task<R> ready_task(R value) {
  co_return std::move(value);
}

// Runs fn here for a small document and on the blocking pool for a large one. Not a
// coroutine itself: g++ 12 mishandles closures taken by value as coroutine parameters.
template <class F>
auto run_sized(bool large, F fn) -> Task<std::invoke_result_t<F&>> {
  if (large) return run_blocking(std::move(fn));
  return ready_task(fn());
}

struct ParsedProfile {
  Profile profile;
  bool parsed = true;
  std::string error;
  ContentPrint print;
};

ParsedProfile parse_profile(const Bytes& bytes) {
  ParsedProfile out;
  auto parsed = read_profile_json(as_text(bytes));
  if (parsed) {
    out.profile = std::move(*parsed);
  } else {
    out.parsed = false;
    out.error = parsed.error().message();
  }
  out.print = profile_content_print(out.profile);
  return out;
}

}  // namespace

AsyncVoid StorageRepository::cache_profile(const std::string& ns) {
  {
    std::shared_lock lk(profiles_mu_);
    if (profiles_.contains(ns)) co_return VoidResult{};
  }
  std::string key = profile_document_key(ns);
  auto stored = co_await storage_->read(key);
  if (!stored) co_return fail(stored.error());
  ParsedProfile loaded;
  std::shared_ptr<const Bytes> uncopied;
  if (*stored) {
    const Bytes& bytes = **stored;
    auto parse = [&bytes] { return parse_profile(bytes); };
    loaded = co_await run_sized(bytes.size() > kInlineDocumentBytes, std::move(parse));
    if (!loaded.parsed) uncopied = co_await keep_unreadable(key, std::move(**stored), loaded.error);
  } else {
    auto legacy = co_await storage_->read(kLegacySettingsKey);
    if (!legacy) co_return fail(legacy.error());
    if (*legacy) {
      if (auto settings = read_profile_settings_json(as_text(**legacy))) loaded.profile.settings = std::move(*settings);
    }
    loaded.print = profile_content_print(loaded.profile);
  }
  std::unique_lock lk(profiles_mu_);
  // A save that landed while storage was read wins over the loaded content.
  auto [it, inserted] =
      profiles_.try_emplace(ns, CachedProfile{std::move(loaded.profile), loaded.print.hash, false, uncopied});
  if (inserted) {
    it->second.size = loaded.print.size;
    profile_changed(it->second);
  }
  if (!inserted && uncopied) it->second.uncopied = uncopied;
  co_return VoidResult{};
}

bool StorageRepository::profile_is_large(const std::string& ns) const {
  std::shared_lock lk(profiles_mu_);
  auto it = profiles_.find(ns);
  return it != profiles_.end() && it->second.size > kInlineDocumentBytes;
}

AsyncResult<Profile> StorageRepository::load_profile(std::string_view ns_view) {
  std::string ns(ns_view);
  auto cached = co_await cache_profile(ns);
  if (!cached) co_return fail(cached.error());
  auto copy = [this, &ns]() -> Result<Profile> {
    std::shared_lock lk(profiles_mu_);
    auto it = profiles_.find(ns);
    if (it == profiles_.end()) return fail(namespace_removed(ns));
    return it->second.doc;
  };
  co_return co_await run_sized(profile_is_large(ns), std::move(copy));
}

AsyncResult<ProfileSettings> StorageRepository::load_settings(std::string_view ns_view) {
  std::string ns(ns_view);
  auto cached = co_await cache_profile(ns);
  if (!cached) co_return fail(cached.error());
  // The settings alone are copied, not every saved connection.
  std::shared_lock lk(profiles_mu_);
  auto it = profiles_.find(ns);
  if (it == profiles_.end()) co_return fail(namespace_removed(ns));
  co_return it->second.doc.settings;
}

AsyncVoid StorageRepository::copy_aside_before_change(const std::string& key, std::shared_ptr<const Bytes> uncopied) {
  if (!uncopied) co_return VoidResult{};
  auto copied = co_await copy_before_write(key, uncopied);
  if (!copied)
    co_return fail(AppError::internal(fmt::format(
        "The unreadable stored document {} could not be kept aside, so the change is not kept: {}", key,
        error_detail(copied.error()))));
  co_return VoidResult{};
}

AsyncVoid StorageRepository::with_workspace(std::string_view ns, std::string_view workspace_id,
                                            std::function<void(CachedWorkspace&)> fn, bool changing) {
  std::string cache_key = std::string(ns) + "/" + std::string(workspace_id);
  bool cached = false;
  {
    std::shared_lock lk(workspaces_mu_);
    cached = workspaces_.contains(cache_key);
  }
  if (!cached) {
    std::string key = cache_key + "/workspace.json";
    auto stored = co_await storage_->read(key);
    if (!stored) co_return fail(stored.error());
    struct Parsed {
      Workspace ws = workspace_default();
      std::optional<std::string> error;
      WorkspacePrint print;
    };
    auto parse = [&stored]() {
      Parsed out;
      if (*stored) {
        auto parsed = read_workspace_json(as_text(**stored));
        if (parsed) out.ws = std::move(*parsed);
        else out.error = parsed.error().message();
      }
      out.print = workspace_print(out.ws);
      return out;
    };
    const bool large = *stored && (*stored)->size() > kInlineDocumentBytes;
    Parsed loaded = co_await run_sized(large, std::move(parse));
    std::shared_ptr<const Bytes> uncopied;
    if (loaded.error) uncopied = co_await keep_unreadable(key, std::move(**stored), *loaded.error);
    std::unique_lock lk(workspaces_mu_);
    // A save that landed while storage was read wins over the loaded content.
    auto [it, inserted] = workspaces_.try_emplace(
        cache_key, CachedWorkspace{std::move(loaded.ws), loaded.print, loaded.print, false, uncopied});
    if (!inserted && uncopied) it->second.uncopied = uncopied;
  }
  bool large = false;
  std::shared_ptr<const Bytes> uncopied;
  {
    std::shared_lock lk(workspaces_mu_);
    auto it = workspaces_.find(cache_key);
    if (it == workspaces_.end()) co_return fail(namespace_removed(ns));
    large = it->second.print.compact_size() > kInlineDocumentBytes;
    uncopied = it->second.uncopied;
  }
  if (changing && uncopied) {
    auto copied = co_await copy_aside_before_change(cache_key + "/workspace.json", uncopied);
    if (!copied) co_return fail(copied.error());
    std::unique_lock lk(workspaces_mu_);
    if (auto it = workspaces_.find(cache_key); it != workspaces_.end() && it->second.uncopied == uncopied)
      it->second.uncopied.reset();
  }
  auto apply = [this, &cache_key, &fn, &ns, changing]() -> VoidResult {
    auto find = [&]() -> VoidResult {
      auto it = workspaces_.find(cache_key);
      if (it == workspaces_.end()) return fail(namespace_removed(ns));
      fn(it->second);
      return {};
    };
    if (!changing) {
      std::shared_lock lk(workspaces_mu_);
      return find();
    }
    std::unique_lock lk(workspaces_mu_);
    if (closed_.load()) return fail(repository_closed());
    return find();
  };
  co_return co_await run_sized(large, std::move(apply));
}

AsyncResult<Workspace> StorageRepository::load_workspace(std::string_view ns, std::string_view workspace_id) {
  Workspace copy;
  std::function<void(CachedWorkspace&)> take = [&copy](CachedWorkspace& e) { copy = e.doc; };
  auto loaded = co_await with_workspace(ns, workspace_id, std::move(take));
  if (!loaded) co_return fail(loaded.error());
  co_return copy;
}

AsyncVoid StorageRepository::visit_workspace(std::string_view ns, std::string_view workspace_id,
                                             std::function<void(const Workspace&)> fn) {
  std::function<void(CachedWorkspace&)> read = [&fn](CachedWorkspace& e) { fn(e.doc); };
  co_return co_await with_workspace(ns, workspace_id, std::move(read));
}

void StorageRepository::profile_changed(CachedProfile& e) {
  e.revision = ++profile_revisions_;
  e.texts.clear();
}

void StorageRepository::save_profile(std::string_view ns, Profile profile) {
  if (closed_.load()) return;
  const ContentPrint print = profile_content_print(profile);
  std::unique_lock lk(profiles_mu_);
  auto it = profiles_.find(std::string(ns));
  if (it == profiles_.end()) {
    auto added = profiles_.emplace(std::string(ns), CachedProfile{std::move(profile), 0, true, nullptr}).first;
    added->second.size = print.size;
    profile_changed(added->second);
    return;
  }
  it->second.dirty = it->second.persisted_hash != print.hash;
  it->second.doc = std::move(profile);
  it->second.size = print.size;
  profile_changed(it->second);
}

AsyncVoid StorageRepository::visit_profile(std::string_view ns_view, std::function<void(const Profile&)> fn) {
  std::string ns(ns_view);
  auto cached = co_await cache_profile(ns);
  if (!cached) co_return fail(cached.error());
  std::shared_lock lk(profiles_mu_);
  auto it = profiles_.find(ns);
  if (it == profiles_.end()) co_return fail(namespace_removed(ns));
  fn(it->second.doc);
  co_return VoidResult{};
}

AsyncResult<std::shared_ptr<const std::string>> StorageRepository::profile_text(
    std::string_view ns_view, std::string name, std::function<std::string(const Profile&)> make) {
  std::string ns(ns_view);
  auto cached = co_await cache_profile(ns);
  if (!cached) co_return fail(cached.error());
  struct Made {
    std::shared_ptr<const std::string> text;
    std::uint64_t revision = 0;
    bool kept = false;
  };
  auto build = [this, &ns, &name, &make]() -> Result<Made> {
    std::shared_lock lk(profiles_mu_);
    auto it = profiles_.find(ns);
    if (it == profiles_.end()) return fail(namespace_removed(ns));
    for (const auto& [n, text] : it->second.texts)
      if (n == name) return Made{text, it->second.revision, true};
    return Made{std::make_shared<const std::string>(make(it->second.doc)), it->second.revision, false};
  };
  auto made = co_await run_sized(profile_is_large(ns), std::move(build));
  if (!made) co_return fail(made.error());
  if (made->kept) co_return made->text;
  std::unique_lock lk(profiles_mu_);
  auto it = profiles_.find(ns);
  // A change since the text was made leaves it unkept: the next call makes it anew.
  if (it != profiles_.end() && it->second.revision == made->revision) {
    bool kept = false;
    for (const auto& [n, text] : it->second.texts) kept = kept || n == name;
    if (!kept) it->second.texts.emplace_back(std::move(name), made->text);
  }
  co_return made->text;
}

namespace {

AppError workspace_too_large(std::size_t size) {
  return AppError::internal(fmt::format(
      "Workspace exceeds maximum size ({} bytes > {} bytes). Remove some scratchpads.", size, kMaxWorkspaceBytes));
}

// Copies (or moves) one member between workspaces.
void copy_workspace_member(const Workspace& from, Workspace& to, WorkspaceMember m) {
  switch (m) {
    case WorkspaceMember::Scratchpads: to.scratchpads = from.scratchpads; return;
    case WorkspaceMember::Graph: to.graph = from.graph; return;
    case WorkspaceMember::QueryEditor: to.query_editor = from.query_editor; return;
    case WorkspaceMember::UiState: to.ui_state = from.ui_state; return;
    case WorkspaceMember::QueryTabs: to.query_tabs = from.query_tabs; return;
    case WorkspaceMember::Ai: to.ai = from.ai; return;
  }
}
void move_workspace_member(Workspace& from, Workspace& to, WorkspaceMember m) {
  switch (m) {
    case WorkspaceMember::Scratchpads: to.scratchpads = std::move(from.scratchpads); return;
    case WorkspaceMember::Graph: to.graph = std::move(from.graph); return;
    case WorkspaceMember::QueryEditor: to.query_editor = std::move(from.query_editor); return;
    case WorkspaceMember::UiState: to.ui_state = std::move(from.ui_state); return;
    case WorkspaceMember::QueryTabs: to.query_tabs = std::move(from.query_tabs); return;
    case WorkspaceMember::Ai: to.ai = std::move(from.ai); return;
  }
}

}  // namespace

VoidResult StorageRepository::store_workspace_locked(const std::string& cache_key, Workspace ws, WorkspacePrint print) {
  auto it = workspaces_.find(cache_key);
  // Storage already holds this content and nothing newer waits to be flushed. A dirty entry takes
  // the save even when it matches storage, or the flush would write the change it replaces.
  if (it != workspaces_.end() && !it->second.dirty && it->second.persisted == print) return {};
  ws.version += 1;
  print.version = ws.version;
  if (it == workspaces_.end()) {
    workspaces_.emplace(cache_key, CachedWorkspace{std::move(ws), print, std::nullopt, true, nullptr});
  } else {
    it->second.doc = std::move(ws);
    it->second.print = print;
    it->second.dirty = true;
  }
  return {};
}

VoidResult StorageRepository::save_workspace(std::string_view ns, std::string_view workspace_id, Workspace workspace) {
  if (closed_.load()) return fail(repository_closed());
  std::string cache_key = std::string(ns) + "/" + std::string(workspace_id);
  WorkspacePrint print = workspace_print(workspace);
  if (std::size_t size = print.compact_size(); size > kMaxWorkspaceBytes) return fail(workspace_too_large(size));
  std::unique_lock lk(workspaces_mu_);
  return store_workspace_locked(cache_key, std::move(workspace), print);
}

std::shared_ptr<async::AsyncMutex> StorageRepository::writer_lock(const std::string& key) {
  std::lock_guard lk(writer_locks_mu_);
  auto& lock = writer_locks_[key];
  if (!lock) lock = std::make_shared<async::AsyncMutex>();
  return lock;
}

Result<Profile> StorageRepository::change_profile(const std::string& ns, const std::function<void(Profile&)>& fn) {
  // The one writer of this profile: it is copied under the read lock, changed and printed
  // with no lock held (printing a large profile takes long), and put back under the write
  // lock. A change past the size cap leaves the cached document as it was.
  Profile next;
  {
    std::shared_lock lk(profiles_mu_);
    auto it = profiles_.find(ns);
    if (it == profiles_.end()) return fail(namespace_removed(ns));
    next = it->second.doc;
  }
  fn(next);
  const ContentPrint print = profile_content_print(next);
  if (print.size > kMaxProfileBytes) return fail(profile_too_large(print.size));
  Profile result = next;
  std::unique_lock lk(profiles_mu_);
  if (closed_.load()) return fail(repository_closed());
  auto it = profiles_.find(ns);
  if (it == profiles_.end()) return fail(namespace_removed(ns));
  it->second.doc = std::move(next);
  it->second.size = print.size;
  profile_changed(it->second);
  it->second.dirty = it->second.persisted_hash != print.hash;
  return result;
}

AsyncResult<Profile> StorageRepository::update_profile(std::string_view ns_view, std::function<void(Profile&)> fn) {
  std::string ns(ns_view);
  if (closed_.load()) co_return fail(repository_closed());
  auto cached = co_await cache_profile(ns);
  if (!cached) co_return fail(cached.error());
  std::shared_ptr<const Bytes> uncopied;
  {
    std::shared_lock lk(profiles_mu_);
    if (auto it = profiles_.find(ns); it != profiles_.end()) uncopied = it->second.uncopied;
  }
  if (uncopied) {
    auto copied = co_await copy_aside_before_change(profile_document_key(ns), uncopied);
    if (!copied) co_return fail(copied.error());
    std::unique_lock lk(profiles_mu_);
    if (auto it = profiles_.find(ns); it != profiles_.end() && it->second.uncopied == uncopied)
      it->second.uncopied.reset();
  }
  auto lock = writer_lock("p:" + ns);
  auto guard = co_await lock->lock();
  if (!guard) co_return fail(AppError::internal("profile update cancelled"));
  auto change = [this, &ns, &fn] { return change_profile(ns, fn); };
  co_return co_await run_sized(profile_is_large(ns), std::move(change));
}

AsyncVoid StorageRepository::write_workspace(std::string_view ns, std::string_view workspace_id,
                                             std::function<void(const CachedWorkspace&)> prepare,
                                             std::function<VoidResult()> work,
                                             std::function<void(CachedWorkspace&)> commit) {
  if (closed_.load()) co_return fail(repository_closed());
  const std::string cache_key = std::string(ns) + "/" + std::string(workspace_id);
  // Loads the workspace on a miss and keeps unreadable stored bytes aside first.
  std::function<void(CachedWorkspace&)> nothing = [](CachedWorkspace&) {};
  auto ready = co_await with_workspace(ns, workspace_id, std::move(nothing), true);
  if (!ready) co_return fail(ready.error());
  auto lock = writer_lock("w:" + cache_key);
  auto guard = co_await lock->lock();
  if (!guard) co_return fail(AppError::internal("workspace update cancelled"));
  bool large = false;
  {
    std::shared_lock lk(workspaces_mu_);
    auto it = workspaces_.find(cache_key);
    large = it != workspaces_.end() && it->second.print.compact_size() > kInlineDocumentBytes;
  }
  // The one writer of this workspace: what it needs is copied under the read lock, the
  // change and its printing run with no lock held, and the result goes back under the
  // write lock.
  auto job = [this, &cache_key, &ns, &prepare, &work, &commit]() -> VoidResult {
    {
      std::shared_lock lk(workspaces_mu_);
      auto it = workspaces_.find(cache_key);
      if (it == workspaces_.end()) return fail(namespace_removed(ns));
      prepare(it->second);
    }
    if (auto done = work(); !done) return done;
    std::unique_lock lk(workspaces_mu_);
    if (closed_.load()) return fail(repository_closed());
    auto it = workspaces_.find(cache_key);
    if (it == workspaces_.end()) return fail(namespace_removed(ns));
    commit(it->second);
    return {};
  };
  co_return co_await run_sized(large, std::move(job));
}

AsyncResult<Workspace> StorageRepository::update_workspace(std::string_view ns, std::string_view workspace_id,
                                                           std::function<void(Workspace&)> fn) {
  const std::string cache_key = std::string(ns) + "/" + std::string(workspace_id);
  Workspace next, out;
  WorkspacePrint print;
  VoidResult stored;
  std::function<void(const CachedWorkspace&)> prepare = [&next](const CachedWorkspace& e) { next = e.doc; };
  std::function<VoidResult()> work = [&]() -> VoidResult {
    fn(next);
    print = workspace_print(next);
    if (std::size_t size = print.compact_size(); size > kMaxWorkspaceBytes) return fail(workspace_too_large(size));
    out = next;
    return {};
  };
  std::function<void(CachedWorkspace&)> commit = [&](CachedWorkspace& e) {
    stored = store_workspace_locked(cache_key, std::move(next), print);
    out.version = e.doc.version;
  };
  auto done = co_await write_workspace(ns, workspace_id, std::move(prepare), std::move(work), std::move(commit));
  if (!done) co_return fail(done.error());
  if (!stored) co_return fail(stored.error());
  co_return out;
}

AsyncVoid StorageRepository::update_workspace_member(std::string_view ns, std::string_view workspace_id,
                                                     WorkspaceMember member, std::function<void(Workspace&)> fn) {
  Workspace part;
  WorkspacePrint next;
  std::function<void(const CachedWorkspace&)> prepare = [&](const CachedWorkspace& e) {
    copy_workspace_member(e.doc, part, member);
    next = e.print;
  };
  std::function<VoidResult()> work = [&]() -> VoidResult {
    fn(part);
    next.members[static_cast<std::size_t>(member)] = workspace_member_print(part, member);
    if (std::size_t size = next.compact_size(); size > kMaxWorkspaceBytes) return fail(workspace_too_large(size));
    return {};
  };
  std::function<void(CachedWorkspace&)> commit = [&](CachedWorkspace& e) {
    if (e.persisted == next) return;  // storage already holds this content
    move_workspace_member(part, e.doc, member);
    e.doc.version += 1;
    next.version = e.doc.version;
    e.print = next;
    e.dirty = true;
  };
  co_return co_await write_workspace(ns, workspace_id, std::move(prepare), std::move(work), std::move(commit));
}

void StorageRepository::evict_namespace_cache(std::string_view ns) {
  {
    std::lock_guard lk(writer_locks_mu_);
    const std::string profile_lock = "p:" + std::string(ns), workspace_locks = "w:" + std::string(ns) + "/";
    std::erase_if(writer_locks_, [&](const auto& kv) { return kv.first == profile_lock || kv.first.starts_with(workspace_locks); });
  }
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

AsyncVoid StorageRepository::discard_and_close() {
  // Under the flush lock: a flush under way ends first, and none starts afterwards.
  auto guard = co_await flush_lock_.lock();
  if (!guard) co_return fail(AppError::internal("storage close cancelled"));
  closed_.store(true);
  {
    std::unique_lock lk(profiles_mu_);
    profiles_.clear();
  }
  std::unique_lock lk(workspaces_mu_);
  workspaces_.clear();
  co_return VoidResult{};
}

std::vector<UnreadableDocument> StorageRepository::unreadable_documents() const {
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

std::optional<StorageRepository::ProfileSnapshot> StorageRepository::profile_snapshot(const std::string& ns) const {
  ProfileSnapshot snap;
  Profile doc;
  {
    // Only the copy holds the lock; saves wait no longer than it takes.
    std::shared_lock lk(profiles_mu_);
    auto it = profiles_.find(ns);
    if (it == profiles_.end() || !it->second.dirty) return std::nullopt;
    doc = it->second.doc;
    snap.revision = it->second.revision;
    snap.uncopied = it->second.uncopied;
  }
  snap.hash = profile_content_hash(doc);
  snap.bytes = write_profile_json(doc, true);
  return snap;
}

AsyncVoid StorageRepository::flush_profiles(std::optional<AppError>& first) {
  std::vector<std::string> dirty;
  {
    std::shared_lock lk(profiles_mu_);
    for (const auto& [ns, e] : profiles_) {
      if (e.dirty) dirty.push_back(ns);
    }
  }
  for (const auto& ns : dirty) {
    // Copying, hashing and printing a large profile is CPU work: never on the I/O threads.
    auto take = [this, &ns] { return profile_snapshot(ns); };
    std::optional<ProfileSnapshot> snap = co_await run_blocking(std::move(take));
    if (!snap) continue;
    std::string key = profile_document_key(ns);
    if (snap->uncopied) {
      // The only copy of the unreadable bytes is the stored one: keep it aside first.
      auto copied = co_await copy_before_write(key, snap->uncopied);
      if (!copied) {
        if (!first) first = copied.error();
        continue;
      }
      std::unique_lock lk(profiles_mu_);
      if (auto it = profiles_.find(ns); it != profiles_.end() && it->second.uncopied == snap->uncopied) it->second.uncopied.reset();
    }
    auto w = co_await storage_->write(key, as_bytes(snap->bytes));
    if (!w) {
      // The others still get their chance; this one stays dirty for the next tick.
      if (!first) first = w.error();
      continue;
    }
    {
      std::unique_lock lk(profiles_mu_);
      if (auto it = profiles_.find(ns); it != profiles_.end()) {
        it->second.persisted_hash = snap->hash;
        // A save since the snapshot was judged against the older stored content, so it
        // stays dirty even when it went back to that content.
        it->second.dirty = it->second.revision != snap->revision;
      }
    }
    log::emit(log::Level::Debug, kStorageRepoLog, "Flushed profile to storage", {{"key", key}});
  }
  co_return VoidResult{};
}

std::optional<StorageRepository::WorkspaceSnapshot> StorageRepository::workspace_snapshot(
    const std::string& cache_key) const {
  WorkspaceSnapshot snap;
  Workspace doc;
  {
    std::shared_lock lk(workspaces_mu_);
    auto it = workspaces_.find(cache_key);
    if (it == workspaces_.end() || !it->second.dirty) return std::nullopt;
    doc = it->second.doc;
    snap.print = it->second.print;
    snap.uncopied = it->second.uncopied;
  }
  snap.bytes = write_workspace_json(doc, true);
  return snap;
}

AsyncVoid StorageRepository::flush_workspaces(std::optional<AppError>& first) {
  std::vector<std::string> dirty;
  {
    std::shared_lock lk(workspaces_mu_);
    for (const auto& [k, e] : workspaces_) {
      if (e.dirty) dirty.push_back(k);
    }
  }
  for (const auto& cache_key : dirty) {
    // A workspace may hold megabytes: the copy and its text are made on the blocking pool.
    auto take = [this, &cache_key] { return workspace_snapshot(cache_key); };
    std::optional<WorkspaceSnapshot> snap = co_await run_blocking(std::move(take));
    if (!snap) continue;
    std::string key = cache_key + "/workspace.json";
    if (snap->uncopied) {
      // The only copy of the unreadable bytes is the stored one: keep it aside first.
      auto copied = co_await copy_before_write(key, snap->uncopied);
      if (!copied) {
        if (!first) first = copied.error();
        continue;
      }
      std::unique_lock lk(workspaces_mu_);
      if (auto it = workspaces_.find(cache_key); it != workspaces_.end() && it->second.uncopied == snap->uncopied) it->second.uncopied.reset();
    }
    auto w = co_await storage_->write(key, as_bytes(snap->bytes));
    if (!w) {
      if (!first) first = w.error();
      continue;
    }
    {
      std::unique_lock lk(workspaces_mu_);
      auto it = workspaces_.find(cache_key);
      if (it != workspaces_.end() && it->second.print == snap->print) {
        it->second.dirty = false;
        it->second.persisted = snap->print;
      }
    }
    log::emit(log::Level::Debug, kStorageRepoLog, "Flushed workspace to storage", {{"key", key}});
  }
  co_return VoidResult{};
}

AsyncVoid StorageRepository::flush_dirty() {
  auto guard = co_await flush_lock_.lock();
  if (!guard) co_return fail(AppError::internal("flush cancelled"));
  // Closed by a factory reset: nothing may come back.
  if (closed_.load()) co_return VoidResult{};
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
