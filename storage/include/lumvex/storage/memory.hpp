#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lumvex/core/storage_backend.hpp"

namespace lumvex::storage {

// Keeps every value in process memory; nothing survives the process. Each operation
// holds the lock for one map step only and never suspends while holding it.
class MemoryStorage final : public StorageBackend {
 public:
  AsyncResult<std::optional<Bytes>> read(std::string_view key) override;
  AsyncVoid write(std::string_view key, const Bytes& value) override;
  AsyncVoid delete_key(std::string_view key) override;
  AsyncResult<std::vector<std::string>> list(std::string_view prefix) override;
  std::string_view backend_name() const override { return "memory"; }
  std::string description() const override { return "in-memory (not persisted)"; }

 private:
  std::optional<Bytes> get(std::string_view key) const;
  void put(std::string_view key, const Bytes& value);
  void erase(std::string_view key);
  std::vector<std::string> keys_with_prefix(std::string_view prefix) const;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Bytes> map_;
};

}  // namespace lumvex::storage
