#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumvex/core/app_error.hpp"
#include "lumvex/core/async.hpp"
#include "lumvex/core/encoding.hpp"
#include "lumvex/core/json/value.hpp"

namespace lumvex::auth {

// Async operations take their key by value: the coroutines start lazily, so a borrowed
// key could be gone by the time they run.
// A token store: text keys to JSON values that expire after an idle time-to-live.
// Liveness: an entry is live while the whole seconds since its last access are fewer
// than its TTL (a TTL of 0 is never live). Only store_get restarts the idle time.
class AuthStore {
 public:
  virtual ~AuthStore() = default;

  // Stores under key with the store's default TTL, replacing any earlier entry.
  virtual AsyncVoid store_put(std::string key, JsonValue value) = 0;
  virtual AsyncVoid store_put_stamped(std::string key, JsonValue value, std::uint64_t ttl_secs) = 0;
  // Live entry: restarts its idle time and returns a copy. Expired: removes it.
  virtual AsyncResult<std::optional<JsonValue>> store_get(std::string key) = 0;
  virtual AsyncVoid store_remove(std::string key) = 0;
  // Removes the entry; returns its value only if it was live.
  virtual AsyncResult<std::optional<JsonValue>> store_take(std::string key) = 0;
  // Removes every expired entry and returns how many went.
  virtual AsyncResult<std::uint32_t> cleanup_expired() = 0;
  // Whether a live entry exists; never extends its life.
  virtual Task<bool> store_touch(std::string key) = 0;
  // Whether a live entry exists, restarting its idle time as store_get does (an expired one
  // is removed), without a copy of its value.
  virtual Task<bool> store_refresh(std::string key);
};

// The in-memory store: a map split into independently locked shards. Every operation
// completes without waiting on anything but a shard lock and never fails.
class MemoryAuthStore final : public AuthStore {
 public:
  // The clock defaults to the system clock; tests pass a ManualClock.
  explicit MemoryAuthStore(std::uint64_t default_ttl_secs, std::shared_ptr<const Clock> clock = nullptr);
  ~MemoryAuthStore() override;
  MemoryAuthStore(const MemoryAuthStore&) = delete;
  MemoryAuthStore& operator=(const MemoryAuthStore&) = delete;

  AsyncVoid store_put(std::string key, JsonValue value) override;
  AsyncVoid store_put_stamped(std::string key, JsonValue value, std::uint64_t ttl_secs) override;
  AsyncResult<std::optional<JsonValue>> store_get(std::string key) override;
  AsyncVoid store_remove(std::string key) override;
  AsyncResult<std::optional<JsonValue>> store_take(std::string key) override;
  AsyncResult<std::uint32_t> cleanup_expired() override;
  Task<bool> store_touch(std::string key) override;
  Task<bool> store_refresh(std::string key) override;

  // The same operations without a coroutine frame, for callers that are not async.
  void put_stamped(std::string key, JsonValue value, std::uint64_t ttl_secs);
  std::optional<JsonValue> get(std::string_view key);
  void remove(std::string_view key);
  std::optional<JsonValue> take(std::string_view key);
  std::uint32_t remove_expired();
  bool touch(std::string_view key) const;
  bool refresh(std::string_view key);
  // Entries held, live or not.
  std::size_t size() const;

  std::uint64_t default_ttl_secs() const noexcept { return default_ttl_secs_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint64_t default_ttl_secs_;
};

std::shared_ptr<MemoryAuthStore> auth_store_map_new(std::uint64_t default_ttl_secs,
                                                    std::shared_ptr<const Clock> clock = nullptr);

}  // namespace lumvex::auth
