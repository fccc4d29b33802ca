#include "lumvex/storage/vault/client.hpp"

#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lumvex/core/json/value.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/vault_sdk/encoding.hpp"
#include "lumvex/vault_sdk/operations.hpp"

namespace lumvex::storage::vault {
namespace {

constexpr std::string_view kClientLog = "lumvexdb_storage::vault::client";
using vault_sdk::ConfigKey;
using vault_sdk::RiverudUrezedo;

struct WorkerState {
  explicit WorkerState(boost::asio::any_io_executor ex) : timer(ex) {}
  std::mutex mu;
  boost::asio::steady_timer timer;
  std::optional<detail::WorkerOutcome> outcome;
};

VaultOpError op_error(VaultOpError::Kind k, std::string message = {}) { return VaultOpError{k, std::move(message), {}}; }

VaultResult<vault_sdk::ConfigMap> read_config_map(const RiverudUrezedo& c) {
  if (c.config.kind() != vault_sdk::ConfigStorage::Kind::InMemory)
    return std::unexpected(op_error(VaultOpError::Kind::Other, "expected InMemory storage on RiverudUrezedo"));
  return c.config.memory();
}

}  // namespace

std::string VaultOpError::display() const {
  switch (kind) {
    case Kind::BindFailed: return "could not bind to Lumvex Vault — token or config is invalid";
    case Kind::Timeout:
      return "Lumvex Vault did not respond in time — the token's data center may be unreachable, or the SDK is "
             "stuck retrying a key handshake";
    case Kind::Sdk: return "VQM error: " + message;
    case Kind::RecordParse: return fmt::format("vault record {} could not be parsed: {}", uid, message);
    case Kind::RecordNotFound: return fmt::format("vault record {} not found", uid);
    case Kind::NoCredentials: return fmt::format("vault record {} does not carry credentials", uid);
    case Kind::Other: break;
  }
  return "internal: " + message;
}

namespace detail {

Task<WorkerOutcome> run_on_vault_worker(std::shared_ptr<std::function<void()>> job, std::chrono::milliseconds timeout) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<WorkerState>(ex);
  state->timer.expires_after(timeout);
  // Counted like a pool job: the state's timer lives on the caller's context.
  std::thread([state, job = std::move(job), counted = CountedJob()]() mutable {
    WorkerOutcome outcome = WorkerOutcome::Done;
    try {
      (*job)();
    } catch (...) {
      outcome = WorkerOutcome::Panicked;
    }
    {
      std::lock_guard lk(state->mu);
      // A caller that gave up has its outcome already; the result is dropped.
      if (!state->outcome) {
        state->outcome = outcome;
        boost::asio::post(state->timer.get_executor(), [state] { state->timer.cancel(); });
      }
    }
    // What the thread holds of the caller goes before the count says it is done.
    state.reset();
    job.reset();
    counted.release();
  }).detach();
  boost::system::error_code ec;
  co_await state->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  std::lock_guard lk(state->mu);
  if (state->outcome) co_return *state->outcome;
  state->outcome = WorkerOutcome::TimedOut;
  log::emit(log::Level::Warn, kClientLog, "Lumvex Vault: operation timed out — SDK may still be retrying in the background",
            {{"timeout_secs", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count())}});
  co_return WorkerOutcome::TimedOut;
}

}  // namespace detail

VaultResult<RiverudUrezedo> open_riverud_urezedo(const SecretString& config_text) {
  auto store = vault_sdk::in_memory_storage_new(std::string(config_text.view()));
  if (!store) return std::unexpected(op_error(VaultOpError::Kind::BindFailed));
  auto client = RiverudUrezedo::create(vault_sdk::client_options_new(std::move(*store)));
  if (!client) return std::unexpected(op_error(VaultOpError::Kind::BindFailed));
  auto map = read_config_map(*client);
  if (!map) return std::unexpected(map.error());
  for (ConfigKey k : {ConfigKey::Hostname, ConfigKey::ClientId, ConfigKey::AppKey, ConfigKey::PrivateKey}) {
    auto it = map->find(k);
    if (it == map->end() || it->second.view().empty()) return std::unexpected(op_error(VaultOpError::Kind::BindFailed));
  }
  return std::move(*client);
}

VaultResult<SecretString> export_config_base64(const RiverudUrezedo& client) {
  auto map = read_config_map(client);
  if (!map) return std::unexpected(map.error());
  JsonValue obj = JsonValue::object();
  for (const auto& [k, v] : *map)
    obj.set(std::string(vault_sdk::config_key_json_name(k)), JsonValue::string(std::string(v.view())));
  SecretString json(write_json(obj));
  SecretString out(vault_sdk::bytes_to_base64(reinterpret_cast<const std::uint8_t*>(json.view().data()), json.view().size()));
  return out;
}

std::optional<std::string> config_value(const RiverudUrezedo& client, ConfigKey key) {
  auto map = read_config_map(client);
  if (!map) return std::nullopt;
  auto it = map->find(key);
  if (it == map->end()) return std::nullopt;
  return std::string(it->second.view());
}

VaultResult<BoundVault> bind_vault_token(const SecretString& text) {
  std::optional<RiverudUrezedo> client;
  if (auto opened = open_riverud_urezedo(text)) client.emplace(std::move(*opened));
  if (!client) {
    auto store = vault_sdk::in_memory_storage_new(std::nullopt);
    if (!store)
      return std::unexpected(op_error(VaultOpError::Kind::Sdk, "InMemoryKeyValueStorage::new: " + store.error().display()));
    auto options = vault_sdk::client_options_new(std::move(*store));
    options.token = text;
    auto created = RiverudUrezedo::create(std::move(options));
    if (!created) {
      log::emit(log::Level::Warn, kClientLog, "Lumvex Vault: RiverudUrezedo::new failed", {{"error", created.error().display()}});
      return std::unexpected(op_error(VaultOpError::Kind::BindFailed));
    }
    auto first = vault_sdk::get_secrets(*created, {});
    if (!first) {
      log::emit(log::Level::Warn, kClientLog, "Lumvex Vault: one-time-token bind failed", {{"error", first.error().display()}});
      return std::unexpected(op_error(VaultOpError::Kind::BindFailed));
    }
    client.emplace(std::move(*created));
  }
  auto config = export_config_base64(*client);
  if (!config) return std::unexpected(config.error());
  BoundVault out{std::move(*client), std::move(*config), {}, {}};
  out.hostname = config_value(out.client, ConfigKey::Hostname);
  out.client_id = config_value(out.client, ConfigKey::ClientId);
  return out;
}

}  // namespace lumvex::storage::vault
