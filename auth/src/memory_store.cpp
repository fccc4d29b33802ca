#include <array>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "lumvex/auth/store.hpp"

#include "clock_ptr.hpp"

namespace lumvex::auth {
namespace {

struct StoreEntry {
  JsonValue value;
  std::chrono::steady_clock::time_point created_at;
  std::chrono::steady_clock::time_point last_accessed;
  std::uint64_t ttl_secs = 0;
};

// Whole seconds since the last access must stay below the TTL; a clock that reads
// earlier than the access counts as no time elapsed.
bool is_live(const StoreEntry& e, std::chrono::steady_clock::time_point now) {
  if (e.ttl_secs == 0) return false;
  if (now <= e.last_accessed) return true;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - e.last_accessed).count();
  return static_cast<std::uint64_t>(elapsed) < e.ttl_secs;
}

struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};


}  // namespace

struct MemoryAuthStore::Impl {
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, StoreEntry, TransparentHash, std::equal_to<>> map;
  };
  std::array<Shard, kShards> shards;
  std::shared_ptr<const Clock> clock;

  Shard& shard_for(std::string_view key) { return shards[TransparentHash{}(key) % kShards]; }
  const Shard& shard_for(std::string_view key) const { return shards[TransparentHash{}(key) % kShards]; }
  std::chrono::steady_clock::time_point now() const { return clock->monotonic_now(); }
};

MemoryAuthStore::MemoryAuthStore(std::uint64_t default_ttl_secs, std::shared_ptr<const Clock> clock)
    : impl_(std::make_unique<Impl>()), default_ttl_secs_(default_ttl_secs) {
  impl_->clock = clock ? std::move(clock) : system_clock_ptr();
}

MemoryAuthStore::~MemoryAuthStore() = default;

void MemoryAuthStore::put_stamped(std::string key, JsonValue value, std::uint64_t ttl_secs) {
  const auto now = impl_->now();
  StoreEntry entry{std::move(value), now, now, ttl_secs};
  auto& shard = impl_->shard_for(key);
  StoreEntry replaced;
  {
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(std::string_view(key));
    if (it != shard.map.end()) {
      replaced = std::exchange(it->second, std::move(entry));
    } else {
      shard.map.emplace(std::move(key), std::move(entry));
    }
  }
  // The replaced entry is dropped here, outside the lock.
}

std::optional<JsonValue> MemoryAuthStore::get(std::string_view key) {
  auto& shard = impl_->shard_for(key);
  std::optional<StoreEntry> expired;
  {
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    const auto now = impl_->now();
    if (is_live(it->second, now)) {
      it->second.last_accessed = now;
      return it->second.value;
    }
    expired.emplace(std::move(it->second));
    shard.map.erase(it);
  }
  return std::nullopt;
}

bool MemoryAuthStore::refresh(std::string_view key) {
  auto& shard = impl_->shard_for(key);
  std::optional<StoreEntry> expired;
  {
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return false;
    const auto now = impl_->now();
    if (is_live(it->second, now)) {
      it->second.last_accessed = now;
      return true;
    }
    expired.emplace(std::move(it->second));
    shard.map.erase(it);
  }
  return false;
}

void MemoryAuthStore::remove(std::string_view key) {
  auto& shard = impl_->shard_for(key);
  std::optional<StoreEntry> removed;
  std::unique_lock lock(shard.mutex);
  auto it = shard.map.find(key);
  if (it == shard.map.end()) return;
  removed.emplace(std::move(it->second));
  shard.map.erase(it);
}

std::optional<JsonValue> MemoryAuthStore::take(std::string_view key) {
  auto& shard = impl_->shard_for(key);
  std::optional<StoreEntry> removed;
  {
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    removed.emplace(std::move(it->second));
    shard.map.erase(it);
  }
  if (!is_live(*removed, impl_->now())) return std::nullopt;
  return std::move(removed->value);
}

std::uint32_t MemoryAuthStore::remove_expired() {
  std::uint32_t removed = 0;
  for (auto& shard : impl_->shards) {
    std::unique_lock lock(shard.mutex);
    const auto now = impl_->now();
    for (auto it = shard.map.begin(); it != shard.map.end();) {
      if (!is_live(it->second, now)) {
        it = shard.map.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
  }
  return removed;
}

bool MemoryAuthStore::touch(std::string_view key) const {
  const auto& shard = impl_->shard_for(key);
  std::shared_lock lock(shard.mutex);
  auto it = shard.map.find(key);
  return it != shard.map.end() && is_live(it->second, impl_->now());
}

std::size_t MemoryAuthStore::size() const {
  std::size_t n = 0;
  for (const auto& shard : impl_->shards) {
    std::shared_lock lock(shard.mutex);
    n += shard.map.size();
  }
  return n;
}

AsyncVoid MemoryAuthStore::store_put(std::string key, JsonValue value) {
  put_stamped(std::move(key), std::move(value), default_ttl_secs_);
  co_return VoidResult{};
}

AsyncVoid MemoryAuthStore::store_put_stamped(std::string key, JsonValue value, std::uint64_t ttl_secs) {
  put_stamped(std::move(key), std::move(value), ttl_secs);
  co_return VoidResult{};
}

AsyncResult<std::optional<JsonValue>> MemoryAuthStore::store_get(std::string key) {
  co_return get(key);
}

AsyncVoid MemoryAuthStore::store_remove(std::string key) {
  remove(key);
  co_return VoidResult{};
}

AsyncResult<std::optional<JsonValue>> MemoryAuthStore::store_take(std::string key) {
  co_return take(key);
}

AsyncResult<std::uint32_t> MemoryAuthStore::cleanup_expired() { co_return remove_expired(); }

Task<bool> MemoryAuthStore::store_touch(std::string key) { co_return touch(key); }

Task<bool> MemoryAuthStore::store_refresh(std::string key) { co_return refresh(key); }

Task<bool> AuthStore::store_refresh(std::string key) {
  auto getting = store_get(std::move(key));
  auto got = co_await std::move(getting);
  co_return got && *got;
}

std::shared_ptr<MemoryAuthStore> auth_store_map_new(std::uint64_t default_ttl_secs, std::shared_ptr<const Clock> clock) {
  return std::make_shared<MemoryAuthStore>(default_ttl_secs, std::move(clock));
}

}  // namespace lumvex::auth
