#include "routes/settings_support.hpp"

#include <fmt/format.h>

#include "lumvex/core/encoding.hpp"

namespace lumvex::server::routes {

AsyncResult<std::string> caller_namespace(const ContextPtr& ctx, std::string token) {
  if (!ctx->sdk) co_return fail(AppError(errors::SessionNotFound{}));
  auto naming = sdk::session_storage_namespace(*ctx->sdk, std::move(token));
  co_return co_await std::move(naming);
}

bool secrets_locked(const ContextPtr& ctx) { return ctx->sdk && sdk::sdk_is_vault_locked(*ctx->sdk); }

std::string reader_failure_without_values(const JsonError& e) {
  return fmt::format("{} error at line {} column {}", e.is_syntax() ? "syntax" : "data", e.line(), e.column());
}


AsyncVoid set_secret_blocking(std::shared_ptr<SecretStore> store, std::string key, SecretString value) {
  auto write = [store = std::move(store), key = std::move(key), value = std::move(value)] {
    return store->set_secret(key, value.view());
  };
  co_return co_await run_blocking(std::move(write));
}

AsyncVoid remove_secret_blocking(std::shared_ptr<SecretStore> store, std::string key) {
  auto remove = [store = std::move(store), key = std::move(key)] { return store->remove_secret(key); };
  co_return co_await run_blocking(std::move(remove));
}

AsyncResult<std::optional<SecretString>> get_secret_blocking(std::shared_ptr<SecretStore> store, std::string key) {
  auto read = [store = std::move(store), key = std::move(key)] { return store->get_secret(key); };
  co_return co_await run_blocking(std::move(read));
}

}  // namespace lumvex::server::routes
