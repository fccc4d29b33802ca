/*
 * Adapts the SDK object to the server's session, storage and query interfaces, and keeps a
 * per-token map of route slots (a pinned connection and a selected schema) beside the SDK's
 * session table. Session lookups, connects, disconnects, database switches and query-engine
 * building go through the adapter. ReapHost gives the expired-session reaper the same tables, with
 * storage wrapped so that deleting an incognito namespace goes through the repository's wipe. When
 * a session ends by disconnect or by reaping, its route slots are dropped and the registered
 * SessionWatch is told.
 */
#include "lumvex/server/sdk_adapter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "lumvex/core/log.hpp"
#include "lumvex/sdk/utils.hpp"

namespace lumvex::server {

namespace {

// The reaper's view of storage: an incognito namespace's removal goes through the
// repository's wipe, which holds the flush lock, so a flush under way cannot write the
// namespace back after it was deleted.
class WipeUnderFlushLock final : public StorageBackend {
 public:
  // inner_ is read from repo_ after repo_ has been moved in; this works only because repo_ is
  // declared before inner_. Every call except delete_prefix passes straight through to the
  // repository's storage.
  explicit WipeUnderFlushLock(sdk::StorageRepositoryPtr repo) : repo_(std::move(repo)), inner_(repo_->storage()) {}
  AsyncResult<std::optional<Bytes>> read(std::string_view key) override {
    auto reading = inner_->read(key);
    co_return co_await std::move(reading);
  }
  AsyncVoid write(std::string_view key, const Bytes& value) override {
    auto writing = inner_->write(key, value);
    co_return co_await std::move(writing);
  }
  AsyncVoid delete_key(std::string_view key) override {
    auto deleting = inner_->delete_key(key);
    co_return co_await std::move(deleting);
  }
  AsyncResult<std::vector<std::string>> list(std::string_view prefix) override {
    auto listing = inner_->list(prefix);
    co_return co_await std::move(listing);
  }
  AsyncVoid delete_prefix(std::string_view prefix) override {
    std::string p(prefix);
    // Only a prefix that names one whole incognito namespace is sent to the wipe: it starts with
    // the incognito prefix, has at least one more character, and its only slash is the trailing
    // one. A prefix with an inner slash, or the bare prefix plus a slash, goes to the plain
    // delete.
    if (p.size() > sdk::kIncognitoPrefix.size() + 1 && p.starts_with(sdk::kIncognitoPrefix) && p.back() == '/' &&
        p.find('/') == p.size() - 1) {
      // The namespace is handed to wipe_namespace without its trailing slash.
      p.pop_back();
      auto wiping = repo_->wipe_namespace(p);
      co_return co_await std::move(wiping);
    }
    auto deleting = inner_->delete_prefix(p);
    co_return co_await std::move(deleting);
  }
  AsyncResult<bool> exists(std::string_view key) override {
    auto checking = inner_->exists(key);
    co_return co_await std::move(checking);
  }
  std::string_view backend_name() const override { return inner_->backend_name(); }
  std::string description() const override { return inner_->description(); }

 private:
  sdk::StorageRepositoryPtr repo_;
  StoragePtr inner_;
};

// Releases the old database's pinned connection once the statement running on it ends.
Task<void> release_when_idle(std::shared_ptr<routes::PinnedSlot> slot) {
  // Waits until the statement holding the slot's mutex lets go. A falsy guard leaves the
  // connection where it is.
  auto guard = co_await slot->mutex.lock();
  if (guard) slot->connection.reset();
}

}  // namespace

SdkAdapter::RouteSlots SdkAdapter::fresh_route_slots() {
  // Each call makes new, empty slots; session_handles also uses this as the factory for
  // get_or_insert.
  return RouteSlots{std::make_shared<routes::PinnedSlot>(), std::make_shared<routes::SelectedSchema>()};
}

class SdkAdapter::ReapHost final : public SessionReapHost {
 public:
  explicit ReapHost(SdkAdapter& owner) : owner_(owner) {}

  Task<void> cleanup_expired_sessions() override {
    // Any failure of the store's cleanup is ignored; the reap goes on.
    auto cleaning = owner_.sdk_->session_store()->cleanup_expired();
    (void)co_await std::move(cleaning);
  }
  Task<bool> store_touch(const std::string& token) override {
    auto touching = owner_.sdk_->session_store()->store_touch(token);
    co_return co_await std::move(touching);
  }
  std::vector<std::string> session_tokens() override { return owner_.sdk_->sessions.keys(); }
  std::optional<ReapedSession> remove_session(const std::string& token) override {
    // The token's route slots are dropped even when no session is found, so a stale slot entry
    // cannot outlive its session. The watch is told only when a session was actually removed.
    auto removed = owner_.sdk_->sessions.take(token);
    (void)owner_.route_slots_.take(token);
    if (!removed) return std::nullopt;
    owner_.tell_session_ended(token);
    DriverPtr driver = std::move(removed->driver);
    ReapedSession out;
    out.metadata = std::move(removed->metadata);
    // The closure keeps its own DriverPtr, so the reaper decides when the driver closes after the
    // session has left the table.
    out.close = [driver]() { return driver->close(); };
    return out;
  }
  void remove_session_context(const std::string& token) override { (void)owner_.sdk_->session_contexts.take(token); }
  std::vector<JsonValue> live_session_metadata() override {
    std::vector<JsonValue> out;
    owner_.sdk_->sessions.for_each([&](const std::string&, const sdk::ActiveSession& s) { out.push_back(s.metadata); });
    return out;
  }
  std::shared_ptr<StorageBackend> repository_backend() override {
    // Null when there is no storage repository, so the reaper has no storage to clean.
    if (!owner_.sdk_->storage) return nullptr;
    return std::make_shared<WipeUnderFlushLock>(owner_.sdk_->storage);
  }
  void evict_namespace_cache(const std::string& ns) override {
    if (owner_.sdk_->storage) owner_.sdk_->storage->evict_namespace_cache(ns);
  }

 private:
  SdkAdapter& owner_;
};

// ReapHost holds a reference to this adapter; reap_host_ owns it, so it is destroyed with the
// adapter.
SdkAdapter::SdkAdapter(sdk::SdkPtr sdk) : sdk_(std::move(sdk)), reap_host_(std::make_unique<ReapHost>(*this)) {}
SdkAdapter::~SdkAdapter() = default;

SessionReapHost& SdkAdapter::reap_host() { return *reap_host_; }

Task<bool> SdkAdapter::session_lookup(const std::string& token) {
  // Every request asks this: the store's entry is renewed, not copied.
  auto refreshing = sdk_->session_store()->store_refresh(token);
  co_return co_await std::move(refreshing);
}

Task<bool> SdkAdapter::store_touch(const std::string& token) {
  auto touching = sdk_->session_store()->store_touch(token);
  co_return co_await std::move(touching);
}

bool SdkAdapter::is_vault_locked() { return sdk::sdk_is_vault_locked(*sdk_); }
void SdkAdapter::lock_vault() { sdk::sdk_lock_vault(*sdk_); }
bool SdkAdapter::has_secret_store() { return sdk_->secret_store != nullptr; }

std::optional<std::string> SdkAdapter::storage_backend_name() {
  if (!sdk_->storage) return std::nullopt;
  return std::string(sdk_->storage->storage_backend_name());
}

// Empty when there is no storage repository.
std::string SdkAdapter::storage_location() { return sdk_->storage ? sdk_->storage->storage_description() : std::string(); }

std::vector<UnreadableStoredDocument> SdkAdapter::unreadable_documents() {
  std::vector<UnreadableStoredDocument> out;
  for (auto& d : sdk::unreadable_documents(*sdk_)) out.push_back({std::move(d.key), std::move(d.kept_as)});
  return out;
}

Task<std::uint64_t> SdkAdapter::reap_expired_sessions() {
  auto reaping = server::reap_expired_sessions(*reap_host_);
  co_return co_await std::move(reaping);
}

AsyncVoid SdkAdapter::flush_dirty_documents() {
  // Without storage there is nothing to flush, and this counts as success.
  if (!sdk_->storage) co_return VoidResult{};
  auto flushing = sdk_->storage->flush_dirty();
  co_return co_await std::move(flushing);
}

bool SdkAdapter::has_storage_repository() { return sdk_->storage != nullptr; }

// A later call replaces the watch that session ends are reported to. Each call also adds one more
// lock watcher, which holds only a weak pointer; a watcher whose watch has expired does nothing.
void SdkAdapter::set_session_watch(std::weak_ptr<SessionWatch> watch) {
  {
    std::lock_guard lk(watch_mu_);
    watch_ = watch;
  }
  sdk_->lock_watchers->add([watch] {
    if (auto w = watch.lock()) w->program_locked();
  });
}

// The weak pointer is locked under watch_mu_, but session_ended runs after the lock is released,
// so the watch is called without the mutex held.
void SdkAdapter::tell_session_ended(const std::string& token) {
  std::shared_ptr<SessionWatch> w;
  {
    std::lock_guard lk(watch_mu_);
    w = watch_.lock();
  }
  if (w) w->session_ended(token);
}

AsyncResult<std::string> SdkAdapter::connect_with_context(ConnectRequest request, routes::SessionOwner owner) {
  sdk::ConnectContext context;
  context.user_id = std::move(owner.user_id);
  context.resource_id = std::move(owner.resource_id);
  context.session_persistence = owner.persistence;
  auto connecting = sdk::connect_with_context(*sdk_, std::move(request), std::move(context));
  co_return co_await std::move(connecting);
}

// The route slots are dropped and the watch is told only after the SDK disconnect has run,
// whatever its outcome.
Task<void> SdkAdapter::disconnect_session(std::string token) {
  auto disconnecting = sdk::disconnect_session(*sdk_, token);
  co_await std::move(disconnecting);
  (void)route_slots_.take(token);
  tell_session_ended(token);
}

AsyncResult<JsonValue> SdkAdapter::session_lookup(std::string token) {
  auto looking = sdk::sdk_get_session(*sdk_, std::move(token));
  co_return co_await std::move(looking);
}

Result<routes::SessionHandles> SdkAdapter::session_handles(std::string_view token) {
  routes::SessionHandles out;
  // Under the session's shard lock, so the driver and the slots come from the same side
  // of a database switch, and a disconnect cannot slip between lookup and slot.
  const bool found = sdk_->sessions.visit(token, [&](const sdk::ActiveSession& s) {
    out.driver = s.driver;
    // A token's slots are created the first time any route asks for its handles.
    RouteSlots slots = route_slots_.get_or_insert(std::string(token), fresh_route_slots);
    out.pinned = std::move(slots.pinned);
    out.selected_schema = std::move(slots.schema);
  });
  // The visitor did not run, so no session holds this token.
  if (!found) return fail(errors::SessionNotFound{});
  return out;
}

Result<DatabaseMetadata> SdkAdapter::session_metadata(std::string_view token) {
  return sdk::get_session_metadata(*sdk_, token);
}

Result<ops::QueryEngine> SdkAdapter::query_context(std::string_view token, std::string* storage_namespace) {
  std::optional<ops::QueryEngine> engine;
  // One look at the session: the engine's driver and its target database always match.
  sdk_->sessions.visit(token, [&](const sdk::ActiveSession& s) {
    auto e = ops::query_engine_new(s.driver, sdk_->engine_defaults, sdk_->audit, std::string(token), s.query_history);
    e = ops::query_engine_with_confirmations(std::move(e), sdk_->confirmations);
    e = ops::query_engine_with_schema_cache(std::move(e), s.schema_context_cache);
    // The target database is set only when the metadata's "database" entry is a string; otherwise
    // the engine keeps its default.
    if (const JsonValue* db = s.metadata.find("database"); db && db->is_string()) e.target.database = db->as_string();
    if (storage_namespace) *storage_namespace = sdk::storage_namespace_of(s.metadata);
    engine.emplace(std::move(e));
  });
  // An empty engine means the visit found no session, since the visitor always fills the engine
  // when it runs.
  if (!engine) return fail(errors::SessionNotFound{});
  return std::move(*engine);
}

Result<ops::QueryEngine> SdkAdapter::session_query_context(std::string_view token) {
  return query_context(token, nullptr);
}

AsyncResult<ops::QueryEngine> SdkAdapter::build_query_engine(std::string token) {
  std::string ns;
  auto engine = query_context(token, &ns);
  // A failed lookup is returned as is. Without storage no profile settings exist, and the engine
  // keeps its defaults.
  if (!engine) co_return engine;
  if (!sdk_->storage) co_return engine;
  // The namespace is the session's own, set at connect as in its store entry, which must
  // still be live; reading it here spares a copy of that entry on every statement.
  auto refreshing = sdk_->session_store()->store_refresh(token);
  // A store entry that is no longer live fails the whole build, even though the session was still
  // in memory.
  if (!co_await std::move(refreshing)) co_return fail(errors::SessionNotFound{});
  auto loading = sdk_->storage->load_settings(ns);
  auto settings = co_await std::move(loading);
  if (settings) {
    // Success clears the flag, so the next outage logs its warning again.
    profile_failure_logged_.store(false, std::memory_order_relaxed);
    engine->settings = ops::apply_profile_settings(engine->settings, *settings);
    co_return engine;
  }
  // Queries go on with the built-in time-out and row limit; one line per outage, not per query.
  if (!profile_failure_logged_.exchange(true, std::memory_order_relaxed)) {
    log::emit(log::Level::Warn, "lumvexdb_server::sdk_adapter",
              "Profile settings could not be read; queries use the default time-out and row limit",
              {{"namespace", ns}, {"error", settings.error().message()}});
  }
  co_return engine;
}

AsyncVoid SdkAdapter::switch_database(std::string token, std::string database) {
  std::shared_ptr<routes::PinnedSlot> busy;
  ops::PinnedPtr released;
  // Runs under the session's lock together with the driver swap: no lookup can pair the
  // new driver with the old pinned connection or schema.
  const sdk::SessionSwapHook swap_slots = [&] {
    // The old slots are swapped for fresh ones, so the token has slots after the switch. When it
    // had none before, nothing is left to release.
    auto old = route_slots_.take(token);
    route_slots_.insert(token, fresh_route_slots());
    if (!old) return;
    // The lock succeeds only when no statement is running on the old pinned connection. That
    // connection moves into `released` and is dropped when this coroutine ends, after the switch.
    if (auto guard = old->pinned->mutex.try_lock()) {
      released = std::move(old->pinned->connection);
    } else {
      // A statement still holds the old connection, so the slot is kept and released once that
      // statement finishes.
      busy = std::move(old->pinned);
    }
  };
  auto switching = sdk::switch_database(*sdk_, token, std::move(database), sdk::kSwitchDatabaseTimeout, swap_slots);
  auto switched = co_await std::move(switching);
  if (busy) {
    auto ex = co_await boost::asio::this_coro::executor;
    // The detached task runs on this coroutine's executor and keeps the busy slot alive until
    // release_when_idle has taken its lock.
    boost::asio::co_spawn(ex, release_when_idle(std::move(busy)), boost::asio::detached);
  }
  co_return switched;
}

// The adapter is made shared.
std::shared_ptr<SdkAdapter> sdk_adapter_new(sdk::SdkPtr sdk) { return std::make_shared<SdkAdapter>(std::move(sdk)); }

}  // namespace lumvex::server
