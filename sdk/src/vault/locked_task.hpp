#pragma once
// The blocking tasks on a cached client: each holds the client's lock for its whole run.
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include "lumvex/core/async.hpp"
#include "lumvex/storage/vault/client.hpp"

namespace lumvex::sdk::vault_detail {

inline constexpr const char* kPoisoned = "RiverudUrezedo mutex poisoned";

inline std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "task panicked";
}

// A task that throws leaves the client poisoned, as a panicking holder would.
template <class R>
Task<R> run_locked(storage::vault::LockedClientPtr lc, std::function<R(vault_sdk::RiverudUrezedo&)> body,
                   std::function<R(std::string)> failure) {
  auto work = [lc, body = std::move(body), failure = std::move(failure)]() -> R {
    std::lock_guard lk(lc->mu);
    if (lc->poisoned) return failure(kPoisoned);
    try {
      return body(lc->client);
    } catch (...) {
      lc->poisoned = true;
      return failure("spawn_blocking: " + exception_text(std::current_exception()));
    }
  };
  return run_blocking(std::move(work));
}

template <class T>
Task<storage::vault::VaultResult<T>> run_locked_op(
    storage::vault::LockedClientPtr lc,
    std::function<storage::vault::VaultResult<T>(vault_sdk::RiverudUrezedo&)> body) {
  std::function<storage::vault::VaultResult<T>(std::string)> failure = [](std::string m) {
    return storage::vault::VaultResult<T>(
        std::unexpected(storage::vault::VaultOpError{storage::vault::VaultOpError::Kind::Other, std::move(m), {}}));
  };
  return run_locked<storage::vault::VaultResult<T>>(std::move(lc), std::move(body), std::move(failure));
}

template <class T>
Task<Result<T>> run_locked_app(storage::vault::LockedClientPtr lc,
                               std::function<Result<T>(vault_sdk::RiverudUrezedo&)> body) {
  std::function<Result<T>(std::string)> failure = [](std::string m) { return Result<T>(fail(AppError::internal(std::move(m)))); };
  return run_locked<Result<T>>(std::move(lc), std::move(body), std::move(failure));
}

}  // namespace lumvex::sdk::vault_detail
