#include "lumvex/storage/s3.hpp"

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "key_text.hpp"
#include "lumvex/core/log.hpp"
#include "s3_client.hpp"

namespace lumvex::storage {
namespace {

constexpr std::string_view kS3Log = "lumvexdb_storage::s3";

using s3detail::error_class_text;
using s3detail::S3Failure;

AppError s3_error(std::string_view op, std::string_view what, const S3Failure& f) {
  return AppError::internal(fmt::format("S3 {} '{}': {}", op, what, error_class_text(f.cls)));
}

std::string strip_trailing_slashes(std::string p) {
  while (p.ends_with('/')) p.pop_back();
  return p;
}

AppError s3_background_failure(std::string_view op, std::string_view what) {
  return AppError::internal(fmt::format("S3 {} '{}': background task failed", op, what));
}

}  // namespace

S3Storage::S3Storage(S3Settings settings, std::shared_ptr<s3detail::S3Client> client)
    : bucket_(std::move(settings.bucket)), prefix_(strip_trailing_slashes(std::move(settings.prefix))),
      client_(std::move(client)) {}

S3Storage::~S3Storage() = default;

std::shared_ptr<S3Storage> S3Storage::create(S3Settings settings) {
  auto client = s3detail::S3Client::from_environment(settings.region, process_env());
  return std::make_shared<S3Storage>(std::move(settings), std::move(client));
}

std::string S3Storage::description() const {
  return prefix_.empty() ? "s3://" + bucket_ : "s3://" + bucket_ + "/" + prefix_;
}

std::string S3Storage::object_key(std::string_view key) const {
  if (prefix_.empty()) return std::string(key);
  return prefix_ + "/" + std::string(key);
}

Result<std::optional<Bytes>> S3Storage::read_blocking(const std::string& key) const {
  std::string ok = object_key(key);
  auto r = client_->send("GET", bucket_, ok);
  if (!r) {
    const S3Failure& f = r.error();
    bool replied = f.cls == s3detail::S3ErrorClass::Service || f.cls == s3detail::S3ErrorClass::Response;
    if (f.code == "NoSuchKey" || (replied && f.status == 404)) return std::optional<Bytes>{};
    if (f.cls == s3detail::S3ErrorClass::Response && f.status >= 200 && f.status < 300) {
      return fail(AppError::internal(fmt::format("S3 read body: {}", f.detail)));
    }
    return fail(s3_error("read", ok, f));
  }
  return std::optional<Bytes>(Bytes(r->body.begin(), r->body.end()));
}

VoidResult S3Storage::write_blocking(const std::string& key, const Bytes& value) const {
  std::string ok = object_key(key);
  auto r = client_->send("PUT", bucket_, ok, {}, &value, "application/json");
  if (!r) return fail(s3_error("write", ok, r.error()));
  if (log::enabled(log::Level::Debug, kS3Log)) {
    log::emit(log::Level::Debug, kS3Log, "S3: wrote object",
              {{"key", quoted_key(ok)}, {"bytes", std::to_string(value.size())}});
  }
  return {};
}

VoidResult S3Storage::delete_blocking(const std::string& key) const {
  std::string ok = object_key(key);
  auto r = client_->send("DELETE", bucket_, ok);
  if (!r) return fail(s3_error("delete", ok, r.error()));
  if (log::enabled(log::Level::Debug, kS3Log)) {
    log::emit(log::Level::Debug, kS3Log, "S3: deleted object", {{"key", quoted_key(ok)}});
  }
  return {};
}

Result<std::vector<std::string>> S3Storage::list_blocking(const std::string& prefix) const {
  std::string listing = prefix_.empty() ? prefix : prefix_ + "/" + prefix;
  std::string strip = prefix_.empty() ? std::string() : prefix_ + "/";
  std::vector<std::string> keys;
  std::optional<std::string> token;
  while (true) {
    std::vector<std::pair<std::string, std::string>> q{{"list-type", "2"}, {"prefix", listing}};
    if (token) q.emplace_back("continuation-token", *token);
    auto r = client_->send("GET", bucket_, std::nullopt, std::move(q));
    if (!r) return fail(s3_error("list", listing, r.error()));
    auto page = s3detail::parse_list_page(r->body);
    if (!page) return fail(s3_error("list", listing, S3Failure{s3detail::S3ErrorClass::Response, r->status, {}, {}}));
    for (auto& k : page->keys) {
      if (!strip.empty() && k.starts_with(strip)) k.erase(0, strip.size());
      keys.push_back(std::move(k));
    }
    // A truncated page without a token would restart the listing; end it instead.
    if (!page->truncated || !page->next_token || page->next_token->empty()) break;
    token = std::move(page->next_token);
  }
  return keys;
}

Result<bool> S3Storage::exists_blocking(const std::string& key) const {
  std::string ok = object_key(key);
  auto r = client_->send("HEAD", bucket_, ok);
  if (r) return true;
  const S3Failure& f = r.error();
  bool replied = f.cls == s3detail::S3ErrorClass::Service || f.cls == s3detail::S3ErrorClass::Response;
  if (replied && f.status == 404) return false;
  return fail(s3_error("exists", ok, f));
}

AsyncResult<std::optional<Bytes>> S3Storage::read(std::string_view key) {
  std::string k(key);
  try {
    co_return co_await run_blocking([this, &k] { return read_blocking(k); });
  } catch (...) {
    // The worker failed before it could answer.
  }
  co_return fail(s3_background_failure("read", object_key(k)));
}

AsyncVoid S3Storage::write(std::string_view key, const Bytes& value) {
  std::string k(key);
  try {
    co_return co_await run_blocking([this, &k, &value] { return write_blocking(k, value); });
  } catch (...) {
    // The worker failed before it could answer.
  }
  co_return fail(s3_background_failure("write", object_key(k)));
}

AsyncVoid S3Storage::delete_key(std::string_view key) {
  std::string k(key);
  try {
    co_return co_await run_blocking([this, &k] { return delete_blocking(k); });
  } catch (...) {
    // The worker failed before it could answer.
  }
  co_return fail(s3_background_failure("delete", object_key(k)));
}

AsyncResult<std::vector<std::string>> S3Storage::list(std::string_view prefix) {
  std::string p(prefix);
  try {
    co_return co_await run_blocking([this, &p] { return list_blocking(p); });
  } catch (...) {
    // The worker failed before it could answer.
  }
  co_return fail(s3_background_failure("list", prefix_.empty() ? p : prefix_ + "/" + p));
}

AsyncResult<bool> S3Storage::exists(std::string_view key) {
  std::string k(key);
  try {
    co_return co_await run_blocking([this, &k] { return exists_blocking(k); });
  } catch (...) {
    // The worker failed before it could answer.
  }
  co_return fail(s3_background_failure("exists", object_key(k)));
}

Result<StoragePtr> run_s3_init_thread(S3Settings settings) {
  Result<StoragePtr> out = fail(AppError::internal("S3 init thread panicked"));
  std::exception_ptr failure;
  try {
    std::thread t([&out, &failure, s = std::move(settings)]() mutable {
      try {
        out = StoragePtr(S3Storage::create(std::move(s)));
      } catch (...) {
        failure = std::current_exception();
      }
    });
    t.join();
  } catch (const std::system_error& e) {
    return fail(AppError::internal(fmt::format("Failed to create runtime for S3 init: {}", e.what())));
  }
  if (failure) return fail(AppError::internal("S3 init thread panicked"));
  return out;
}

}  // namespace lumvex::storage
