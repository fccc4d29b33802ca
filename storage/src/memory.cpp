#include "lumvex/storage/memory.hpp"

namespace lumvex::storage {

std::optional<Bytes> MemoryStorage::get(std::string_view key) const {
  std::lock_guard lk(mu_);
  auto it = map_.find(std::string(key));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void MemoryStorage::put(std::string_view key, const Bytes& value) {
  Bytes copy = value;  // copied before the lock is taken
  std::string k(key);
  std::lock_guard lk(mu_);
  map_.insert_or_assign(std::move(k), std::move(copy));
}

void MemoryStorage::erase(std::string_view key) {
  std::lock_guard lk(mu_);
  map_.erase(std::string(key));
}

std::vector<std::string> MemoryStorage::keys_with_prefix(std::string_view prefix) const {
  std::vector<std::string> out;
  std::lock_guard lk(mu_);
  for (const auto& [k, v] : map_) {
    if (std::string_view(k).starts_with(prefix)) out.push_back(k);
  }
  return out;
}

AsyncResult<std::optional<Bytes>> MemoryStorage::read(std::string_view key) {
  co_return get(key);
}

AsyncVoid MemoryStorage::write(std::string_view key, const Bytes& value) {
  put(key, value);
  co_return VoidResult{};
}

AsyncVoid MemoryStorage::delete_key(std::string_view key) {
  erase(key);
  co_return VoidResult{};
}

AsyncResult<std::vector<std::string>> MemoryStorage::list(std::string_view prefix) {
  co_return keys_with_prefix(prefix);
}

}  // namespace lumvex::storage
