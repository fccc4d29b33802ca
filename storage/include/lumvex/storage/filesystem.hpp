#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/storage_backend.hpp"

namespace lumvex::storage {

// Every stored document is one file below the root. Keys are slash-separated relative
// paths; a key that could name anything outside the root is refused.
class FilesystemStorage final : public StorageBackend {
 public:
  // Creates the root (and missing parents, 0700) when it does not exist.
  static Result<std::shared_ptr<FilesystemStorage>> create(std::filesystem::path root);

  AsyncResult<std::optional<Bytes>> read(std::string_view key) override;
  AsyncVoid write(std::string_view key, const Bytes& value) override;
  AsyncVoid delete_key(std::string_view key) override;
  AsyncResult<std::vector<std::string>> list(std::string_view prefix) override;
  AsyncVoid delete_prefix(std::string_view prefix) override;
  std::string_view backend_name() const override { return "filesystem"; }
  std::string description() const override { return root_.string(); }

  const std::filesystem::path& root() const noexcept { return root_; }
  // The file of a key, or an error when the key is not a safe relative path.
  Result<std::filesystem::path> key_path(std::string_view key) const;
  // The directory or file named by a prefix; one trailing "/" is allowed, "" is the root.
  Result<std::filesystem::path> prefix_path(std::string_view prefix) const;

  // Blocking forms of the operations, run on the blocking pool by the ones above.
  Result<std::optional<Bytes>> read_blocking(std::string_view key) const;
  VoidResult write_blocking(std::string_view key, const Bytes& value) const;
  VoidResult delete_blocking(std::string_view key) const;
  Result<std::vector<std::string>> list_blocking(std::string_view prefix) const;
  VoidResult delete_prefix_blocking(std::string_view prefix) const;

  explicit FilesystemStorage(std::filesystem::path root) : root_(std::move(root)) {}

 private:
  std::filesystem::path root_;
};

}  // namespace lumvex::storage
