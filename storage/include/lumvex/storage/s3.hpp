#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/storage_backend.hpp"

namespace lumvex::storage {

struct S3Settings {
  std::string bucket;
  std::string prefix;                 // trailing "/" removed by the back-end
  std::optional<std::string> region;  // overrides the AWS configuration's region
};

namespace s3detail {
class S3Client;
}

// One S3 bucket below an optional key prefix; every key is one object. Requests use the
// standard AWS configuration from the environment (credentials, region, endpoint).
class S3Storage final : public StorageBackend {
 public:
  // Reads the AWS configuration; no request is made, so credential and region problems
  // surface on the first operation.
  static std::shared_ptr<S3Storage> create(S3Settings settings);
  explicit S3Storage(S3Settings settings, std::shared_ptr<s3detail::S3Client> client);
  ~S3Storage() override;

  AsyncResult<std::optional<Bytes>> read(std::string_view key) override;
  AsyncVoid write(std::string_view key, const Bytes& value) override;
  AsyncVoid delete_key(std::string_view key) override;
  AsyncResult<std::vector<std::string>> list(std::string_view prefix) override;
  AsyncResult<bool> exists(std::string_view key) override;
  std::string_view backend_name() const override { return "s3"; }
  std::string description() const override;

  const std::string& bucket() const noexcept { return bucket_; }
  const std::string& prefix() const noexcept { return prefix_; }
  std::string object_key(std::string_view key) const;

  // Blocking forms, run on the blocking pool by the operations above.
  Result<std::optional<Bytes>> read_blocking(const std::string& key) const;
  VoidResult write_blocking(const std::string& key, const Bytes& value) const;
  VoidResult delete_blocking(const std::string& key) const;
  Result<std::vector<std::string>> list_blocking(const std::string& prefix) const;
  Result<bool> exists_blocking(const std::string& key) const;

 private:
  std::string bucket_;
  std::string prefix_;
  std::shared_ptr<s3detail::S3Client> client_;
};

// Builds the S3 back-end on a thread of its own and joins it; an exception on that
// thread becomes "S3 init thread panicked".
Result<StoragePtr> run_s3_init_thread(S3Settings settings);

}  // namespace lumvex::storage
