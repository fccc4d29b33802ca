#pragma once
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumvex::sdk {

// A text-keyed map split into independently locked shards. No lock is ever held
// beyond the single call, so callers may use it from any task.
template <class V, std::size_t Shards = 16>
class ShardedMap {
 public:
  // Stores value under key; an earlier value is dropped after the shard lock is released.
  void insert(std::string key, V value) {
    std::optional<V> old;
    {
      auto& s = shard(key);
      std::unique_lock lock(s.mu);
      auto [it, fresh] = s.map.try_emplace(std::move(key), std::move(value));
      if (!fresh) {
        old.emplace(std::move(it->second));
        it->second = std::move(value);
      }
    }
  }
  // The value under key, made by make and stored first when absent; one lock for both, so
  // concurrent callers all get the same value.
  V get_or_insert(std::string key, const std::function<V()>& make) {
    auto& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) it = s.map.emplace(std::move(key), make()).first;
    return it->second;
  }
  std::optional<V> take(std::string_view key) {
    auto& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(std::string(key));
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    s.map.erase(it);
    return out;
  }
  // Runs fn on the entry under the shard's shared lock; false when absent.
  bool visit(std::string_view key, const std::function<void(const V&)>& fn) const {
    auto& s = shard(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(std::string(key));
    if (it == s.map.end()) return false;
    fn(it->second);
    return true;
  }
  // Runs fn on the entry under the shard's exclusive lock; false when absent.
  bool modify(std::string_view key, const std::function<void(V&)>& fn) {
    auto& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(std::string(key));
    if (it == s.map.end()) return false;
    fn(it->second);
    return true;
  }
  std::optional<V> get(std::string_view key) const {
    std::optional<V> out;
    visit(key, [&](const V& v) { out.emplace(v); });
    return out;
  }
  bool contains(std::string_view key) const {
    return visit(key, [](const V&) {});
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (auto& s : shards_) {
      std::shared_lock lock(s.mu);
      for (auto& [k, v] : s.map) out.push_back(k);
    }
    return out;
  }
  void for_each(const std::function<void(const std::string&, const V&)>& fn) const {
    for (auto& s : shards_) {
      std::shared_lock lock(s.mu);
      for (auto& [k, v] : s.map) fn(k, v);
    }
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (auto& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, V> map;
  };
  Shard& shard(std::string_view key) const { return shards_[std::hash<std::string_view>{}(key) % Shards]; }
  mutable std::array<Shard, Shards> shards_;
};

}  // namespace lumvex::sdk
