#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumvex/core/async.hpp"
#include "lumvex/core/json/value.hpp"
#include "lumvex/core/storage_backend.hpp"

namespace lumvex::server {

inline constexpr std::string_view kIncognitoPrefix = "_i_";

// A session taken out of the session map by the reaper.
struct ReapedSession {
  JsonValue metadata;                  // "is_incognito", "storage_namespace", ...
  std::function<AsyncVoid()> close;    // closes the session's driver; holds it alive
};

// The parts of the Sdk a reaper pass reads and changes. The Sdk side implements it.
class SessionReapHost {
 public:
  virtual ~SessionReapHost() = default;
  // The session store's removal of expired entries.
  virtual Task<void> cleanup_expired_sessions() = 0;
  // Liveness without renewal.
  virtual Task<bool> store_touch(const std::string& token) = 0;
  // A snapshot of the tokens in the session map.
  virtual std::vector<std::string> session_tokens() = 0;
  // Removes the session (none when it ended meanwhile) and its per-session context.
  virtual std::optional<ReapedSession> remove_session(const std::string& token) = 0;
  virtual void remove_session_context(const std::string& token) = 0;
  // The metadata of the sessions now in the map.
  virtual std::vector<JsonValue> live_session_metadata() = 0;
  // The storage repository's back-end; null without a repository.
  virtual std::shared_ptr<StorageBackend> repository_backend() = 0;
  // Drops the namespace's cached documents (unsaved changes go with them).
  virtual void evict_namespace_cache(const std::string& ns) = 0;
};

// One pass: ends the sessions the store no longer holds as live; returns how many.
Task<std::uint64_t> reap_expired_sessions(SessionReapHost& host);
// Wipes incognito namespaces that no live session owns.
Task<void> sweep_orphan_incognito_namespaces(SessionReapHost& host);
// Deletes the keys of one incognito namespace (and only those); refuses other namespaces.
Task<void> wipe_incognito_namespace(SessionReapHost& host, std::string ns);

}  // namespace lumvex::server
