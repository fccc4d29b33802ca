#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/async.hpp"
#include "lumvex/core/cell_value.hpp"

namespace lumvex {

// Key/value storage of the stored documents. Shared by many tasks at once.
class StorageBackend {
 public:
  virtual ~StorageBackend() = default;
  // No value when the key holds none; an error only when the medium fails.
  virtual AsyncResult<std::optional<Bytes>> read(std::string_view key) = 0;
  virtual AsyncVoid write(std::string_view key, const Bytes& value) = 0;
  // Deleting an absent key succeeds. ("delete" itself is a C++ keyword.)
  virtual AsyncVoid delete_key(std::string_view key) = 0;
  // Keys beginning with the prefix, in no promised order.
  virtual AsyncResult<std::vector<std::string>> list(std::string_view prefix) = 0;
  // list, then delete_key of each key in list order; stops at the first failure.
  virtual AsyncVoid delete_prefix(std::string_view prefix);
  // read, true when a value came back.
  virtual AsyncResult<bool> exists(std::string_view key);
  virtual std::string_view backend_name() const = 0;
  virtual std::string description() const = 0;
};

using StoragePtr = std::shared_ptr<StorageBackend>;

}  // namespace lumvex
