#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lumvex/core/async.hpp"
#include "lumvex/core/async/mutex.hpp"
#include "lumvex/core/encoding.hpp"
#include "lumvex/core/json/value.hpp"
#include "lumvex/core/profile.hpp"
#include "lumvex/core/storage_backend.hpp"

namespace lumvex::sdk {

inline constexpr std::size_t kMaxWorkspaceBytes = 10485760;
inline constexpr std::size_t kMaxProfileBytes = 10485760;
// Documents whose compact text is larger are copied, changed, printed and parsed on the
// blocking pool, so one big document never stalls the I/O threads; smaller ones are
// handled in place, where the hop would cost more than the work.
inline constexpr std::size_t kInlineDocumentBytes = 262144;
inline constexpr std::string_view kLegacySettingsKey = "config/settings.json";
inline constexpr std::string_view kIncognitoPrefix = "_i_";

std::string profile_document_key(std::string_view ns);
std::string workspace_document_key(std::string_view ns, std::string_view workspace_id);

// SipHash-1-3 (zero key) of the compact JSON form followed by one 0xFF byte.
std::uint64_t profile_content_hash(const Profile& p);
// The hash and the compact text's size, from one printing.
struct ContentPrint {
  std::uint64_t hash = 0;
  std::size_t size = 0;
};
ContentPrint profile_content_print(const Profile& p);
std::uint64_t workspace_content_hash(const Workspace& w);
// The same hash of a text.
std::uint64_t text_content_hash(std::string_view text);

// The members of a Workspace after its two counters, in their stored order.
enum class WorkspaceMember : std::uint8_t { Scratchpads, Graph, QueryEditor, UiState, QueryTabs, Ai };
inline constexpr std::size_t kWorkspaceMemberCount = 6;

// What the repository knows of a workspace's compact JSON text without keeping it: the
// counters, and each member's presence, text size and hash. Two workspaces with equal
// prints have equal texts (up to a 64-bit hash collision per member).
struct WorkspacePrint {
  struct Member {
    bool present = false;
    std::size_t size = 0;
    std::uint64_t hash = 0;
    bool operator==(const Member&) const = default;
  };
  std::uint32_t schema_version = 0;
  std::uint64_t version = 0;
  std::array<Member, kWorkspaceMemberCount> members{};
  bool operator==(const WorkspacePrint&) const = default;

  // write_workspace_json(w).size() of the workspace printed.
  std::size_t compact_size() const noexcept;
};
WorkspacePrint::Member workspace_member_print(const Workspace& w, WorkspaceMember m);
WorkspacePrint workspace_print(const Workspace& w);

// A stored document that failed to parse at load.
struct UnreadableDocument {
  std::string key;
  // Where its bytes were copied aside; none while the copy could not be made.
  std::optional<std::string> kept_as;
  bool operator==(const UnreadableDocument&) const = default;
};

// Keeps every namespace's profile and workspaces in memory; saves mark them dirty and
// flush_dirty writes them back. A stored document that cannot be read is served as
// defaults: its bytes are first copied aside once (key + ".corrupt-<stamp>"), then the
// next changed save writes over it. Until the copy exists the key is never written, and a
// change is refused while the copy cannot be made.
class StorageRepository {
 public:
  explicit StorageRepository(StoragePtr storage, const Clock& clock = SystemClock::instance());

  std::string_view storage_backend_name() const { return storage_->backend_name(); }
  std::string storage_description() const { return storage_->description(); }
  const StoragePtr& storage() const noexcept { return storage_; }
  std::chrono::seconds flush_interval() const noexcept { return flush_interval_; }

  AsyncResult<Profile> load_profile(std::string_view ns);
  AsyncResult<ProfileSettings> load_settings(std::string_view ns);
  AsyncResult<Workspace> load_workspace(std::string_view ns, std::string_view workspace_id);

  void save_profile(std::string_view ns, Profile profile);
  VoidResult save_workspace(std::string_view ns, std::string_view workspace_id, Workspace workspace);

  // Atomic read-modify-write: fn changes the cached document under the cache lock, so
  // concurrent updates of one namespace never lose each other's changes. fn must not
  // call back into the repository, and runs on the blocking pool for a large document.
  // A result past kMaxProfileBytes is refused and changes nothing. Returns a copy of the
  // updated document.
  AsyncResult<Profile> update_profile(std::string_view ns, std::function<void(Profile&)> fn);
  AsyncResult<Workspace> update_workspace(std::string_view ns, std::string_view workspace_id,
                                          std::function<void(Workspace&)> fn);
  // update_workspace for a change of one member: fn gets a workspace holding only that
  // member's current value (the rest default), and only that member is taken back. The
  // cost follows the member's size, not the workspace's, and no copy is returned.
  AsyncVoid update_workspace_member(std::string_view ns, std::string_view workspace_id, WorkspaceMember member,
                                    std::function<void(Workspace&)> fn);
  // Calls fn with the cached workspace (loaded first on a miss) under the cache's read
  // lock, without a copy. fn must not call back into the repository.
  AsyncVoid visit_workspace(std::string_view ns, std::string_view workspace_id,
                            std::function<void(const Workspace&)> fn);
  // The same for the namespace's profile.
  AsyncVoid visit_profile(std::string_view ns, std::function<void(const Profile&)> fn);
  // A text made from the namespace's profile, kept beside the cached profile under `name`
  // until the profile next changes or leaves the cache: `make` runs (under the read lock)
  // only when no such text is kept.
  AsyncResult<std::shared_ptr<const std::string>> profile_text(std::string_view ns, std::string name,
                                                               std::function<std::string(const Profile&)> make);

  // For a factory reset: waits for a flush under way, then drops every cached document
  // (dirty ones included) and closes the repository: no later flush writes anything and
  // every later change is refused, until the program starts again.
  AsyncVoid discard_and_close();
  bool closed() const noexcept { return closed_.load(); }

  // Drops the namespace's cached documents, dirty ones included, without writing them.
  void evict_namespace_cache(std::string_view ns);
  // Under the flush lock: evicts the namespace, then deletes ns + "/" and the key ns
  // itself from storage, so no flush can write the namespace back afterwards.
  AsyncVoid wipe_namespace(std::string_view ns);

  // Writes every dirty document; a failed write does not stop the others. Returns the
  // first failure.
  AsyncVoid flush_dirty();

  // Documents found unreadable since the repository was made, in the order found.
  std::vector<UnreadableDocument> unreadable_documents() const;
  bool is_profile_dirty(std::string_view ns) const;
  bool is_workspace_dirty(std::string_view ns, std::string_view workspace_id) const;

 private:
  template <class Doc>
  struct Cached {
    Doc doc;
    std::uint64_t persisted_hash = 0;
    bool dirty = false;
    // The unreadable stored bytes while no copy of them exists yet: the key is not
    // written until the copy is made.
    std::shared_ptr<const Bytes> uncopied;
    // Raised by every change of doc; texts made from an older doc are not kept.
    std::uint64_t revision = 0;
    std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> texts;
    // The compact text size of doc.
    std::size_t size = 0;
  };
  using CachedProfile = Cached<Profile>;
  // After every change of a cached profile's doc and for every new entry, under the write
  // lock: a revision no entry had before, and no kept texts.
  void profile_changed(CachedProfile& e);
  // Workspaces are compared by print, so a save of one member prints only that member.
  struct CachedWorkspace {
    Workspace doc;
    WorkspacePrint print;
    // The print of what storage holds; none while nothing of this entry was read or written.
    std::optional<WorkspacePrint> persisted;
    bool dirty = false;
    std::shared_ptr<const Bytes> uncopied;
  };

  // Copies the bytes aside unless an equal copy exists; the copy's key.
  AsyncResult<std::string> copy_aside(const std::string& key, const Bytes& bytes);
  // copy_aside, logged and listed; the bytes when the copy failed.
  Task<std::shared_ptr<const Bytes>> keep_unreadable(const std::string& key, Bytes bytes, std::string error);
  // Before a flush writes over a document whose bytes are still uncopied.
  Task<VoidResult> copy_before_write(const std::string& key, const std::shared_ptr<const Bytes>& bytes);
  void note_unreadable(const std::string& key, std::optional<std::string> kept_as);
  // Under the write lock, with the workspace's print already made.
  VoidResult store_workspace_locked(const std::string& cache_key, Workspace ws, WorkspacePrint print);
  // One writer per document at a time, so a change is made with no cache lock held.
  std::shared_ptr<async::AsyncMutex> writer_lock(const std::string& key);
  // Reads the stored profile into the cache on a miss.
  AsyncVoid cache_profile(const std::string& ns);
  bool profile_is_large(const std::string& ns) const;
  // Before a change over unreadable bytes that have no copy yet: the copy, or an error.
  AsyncVoid copy_aside_before_change(const std::string& key, std::shared_ptr<const Bytes> uncopied);
  Result<Profile> change_profile(const std::string& ns, const std::function<void(Profile&)>& fn);
  // Runs fn on the cached entry under the write lock, reading the stored document into
  // the cache first on a miss. With `changing`, unreadable stored bytes are copied aside
  // first, and the change is refused when that fails. fn runs on the blocking pool when the
  // workspace is large.
  AsyncVoid with_workspace(std::string_view ns, std::string_view workspace_id,
                           std::function<void(CachedWorkspace&)> fn, bool changing = false);
  // A change of a cached workspace by its one writer: `prepare` copies what the change
  // needs under the read lock, `work` changes and prints it with no lock held, `commit`
  // puts it back under the write lock. On the blocking pool for a large workspace.
  AsyncVoid write_workspace(std::string_view ns, std::string_view workspace_id,
                            std::function<void(const CachedWorkspace&)> prepare, std::function<VoidResult()> work,
                            std::function<void(CachedWorkspace&)> commit);
  // What a flush writes: the entry's text, made from a copy taken under the read lock.
  struct ProfileSnapshot {
    std::string bytes;
    std::uint64_t hash = 0;
    std::uint64_t revision = 0;
    std::shared_ptr<const Bytes> uncopied;
  };
  struct WorkspaceSnapshot {
    std::string bytes;
    WorkspacePrint print;
    std::shared_ptr<const Bytes> uncopied;
  };
  // None when the entry is gone or clean. Blocking work: run on the blocking pool.
  std::optional<ProfileSnapshot> profile_snapshot(const std::string& ns) const;
  std::optional<WorkspaceSnapshot> workspace_snapshot(const std::string& cache_key) const;
  AsyncVoid flush_profiles(std::optional<AppError>& first);
  AsyncVoid flush_workspaces(std::optional<AppError>& first);

  StoragePtr storage_;
  const Clock& clock_;
  std::atomic<bool> closed_{false};
  std::chrono::seconds flush_interval_;
  async::AsyncMutex flush_lock_;
  mutable std::shared_mutex profiles_mu_;
  std::unordered_map<std::string, CachedProfile> profiles_;
  std::uint64_t profile_revisions_ = 0;
  mutable std::shared_mutex workspaces_mu_;
  std::unordered_map<std::string, CachedWorkspace> workspaces_;
  std::mutex writer_locks_mu_;
  std::unordered_map<std::string, std::shared_ptr<async::AsyncMutex>> writer_locks_;
  mutable std::mutex unreadable_mu_;
  std::vector<UnreadableDocument> unreadable_;
};

using StorageRepositoryPtr = std::shared_ptr<StorageRepository>;

// Waits for the next flush tick; false ends the task.
using FlushTicker = std::function<Task<bool>()>;
// Ticks every flush_interval on a steady timer; the first tick is immediate and overdue
// ticks fire at once until the schedule has caught up.
FlushTicker interval_ticker(std::chrono::steady_clock::duration period);

// Flushes on every tick; a failed flush logs one warning and the next tick retries.
Task<void> background_flush_task(StorageRepositoryPtr repo, FlushTicker ticker);
Task<void> background_flush_task(StorageRepositoryPtr repo);

// Ends an incognito session's data: refuses namespaces without the "_i_" prefix.
Task<void> wipe_incognito_namespace(const StorageRepositoryPtr& repo, std::string_view ns);

// The session metadata's "storage_namespace" string, else "shared".
std::string storage_namespace_of(const JsonValue& metadata);
// The session metadata's "conn_hash" string, else "default".
std::string workspace_id_of(const JsonValue& metadata);

}  // namespace lumvex::sdk
