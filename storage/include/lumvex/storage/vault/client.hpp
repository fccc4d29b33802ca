#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "lumvex/core/async.hpp"
#include "lumvex/core/secret_string.hpp"
#include "lumvex/vault_sdk/client.hpp"
#include "lumvex/vault_sdk/config_store.hpp"

// The vault operations on the Sdk (registry, storage sync, saved connections) are in
// lumvex/sdk/vault/registry.hpp, lumvex/sdk/vault/storage_sync.hpp and lumvex/sdk/saved_connections.hpp.
namespace lumvex::storage::vault {

// The error of a vault operation; the kinds match the SDK layer's VaultOperationError.
struct VaultOpError {
  enum class Kind : std::uint8_t { BindFailed, Timeout, Sdk, RecordParse, RecordNotFound, NoCredentials, Other };
  Kind kind = Kind::Other;
  std::string message;  // Sdk, Other: the message; RecordParse: the parser's error
  std::string uid;      // RecordParse, RecordNotFound, NoCredentials
  // The display text that logs use.
  std::string display() const;
  bool operator==(const VaultOpError&) const = default;
};
template <class T>
using VaultResult = std::expected<T, VaultOpError>;

inline constexpr std::chrono::seconds kVaultWorkerTimeout{30};

// One SDK client behind the lock every call on it holds. A task that threw while holding
// it marks it poisoned; the SDK layer's tasks then refuse it, the storage back-end does not.
struct LockedClient {
  explicit LockedClient(vault_sdk::RiverudUrezedo c) : client(std::move(c)) {}
  std::mutex mu;
  vault_sdk::RiverudUrezedo client;
  bool poisoned = false;
};
using LockedClientPtr = std::shared_ptr<LockedClient>;

namespace detail {
enum class WorkerOutcome : std::uint8_t { Done, Panicked, TimedOut };
// Runs job on a detached thread of its own and waits for it at most `timeout`.
Task<WorkerOutcome> run_on_vault_worker(std::shared_ptr<std::function<void()>> job, std::chrono::milliseconds timeout);
template <class T>
Task<VaultResult<T>> await_vault_worker(std::shared_ptr<std::function<void()>> job,
                                        std::shared_ptr<std::optional<VaultResult<T>>> slot,
                                        std::chrono::milliseconds timeout) {
  auto outcome = co_await run_on_vault_worker(std::move(job), timeout);
  if (outcome == WorkerOutcome::TimedOut) co_return std::unexpected(VaultOpError{VaultOpError::Kind::Timeout, {}, {}});
  if (outcome == WorkerOutcome::Panicked || !*slot)
    co_return std::unexpected(VaultOpError{VaultOpError::Kind::Other, "VQM worker thread panicked", {}});
  co_return std::move(**slot);
}
}  // namespace detail

// Runs one blocking vault call on a thread of its own; a caller waits at most `timeout`,
// after which the thread runs on and its late result is dropped.
template <class T>
Task<VaultResult<T>> run_vault_operation(std::function<VaultResult<T>()> op,
                                         std::chrono::milliseconds timeout = kVaultWorkerTimeout) {
  auto slot = std::make_shared<std::optional<VaultResult<T>>>();
  auto job = std::make_shared<std::function<void()>>([slot, op = std::move(op)] { slot->emplace(op()); });
  return detail::await_vault_worker<T>(std::move(job), std::move(slot), timeout);
}

// The result of binding a token or a stored configuration.
struct BoundVault {
  vault_sdk::RiverudUrezedo client;
  SecretString config;  // the stored form: padded base64 of compact JSON
  std::optional<std::string> hostname;
  std::optional<std::string> client_id;
};

VaultResult<BoundVault> bind_vault_token(const SecretString& text);
VaultResult<vault_sdk::RiverudUrezedo> open_riverud_urezedo(const SecretString& config_text);
VaultResult<SecretString> export_config_base64(const vault_sdk::RiverudUrezedo& client);
std::optional<std::string> config_value(const vault_sdk::RiverudUrezedo& client, vault_sdk::ConfigKey key);

}  // namespace lumvex::storage::vault
