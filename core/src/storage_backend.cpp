/*
 * Generic delete_prefix and exists, built only from the backend's own list, delete_key and read.
 */
#include "lumvex/core/storage_backend.hpp"

namespace lumvex {

// Stops at the first failed delete; deletions made before it stay done.
AsyncVoid StorageBackend::delete_prefix(std::string_view prefix) {
  auto keys = co_await list(prefix);
  if (!keys) co_return fail(std::move(keys.error()));
  for (const auto& k : *keys) {
    auto r = co_await delete_key(k);
    if (!r) co_return r;
  }
  co_return VoidResult{};
}

AsyncResult<bool> StorageBackend::exists(std::string_view key) {
  auto r = co_await read(key);
  if (!r) co_return fail(std::move(r.error()));
  co_return r->has_value();
}

}  // namespace lumvex
