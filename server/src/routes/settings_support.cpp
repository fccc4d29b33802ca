#include "routes/settings_support.hpp"

#include <fmt/format.h>

#include "lumvex/core/encoding.hpp"
#include "lumvex/server/middleware.hpp"

namespace lumvex::server::routes {

AsyncResult<std::string> caller_namespace(const ContextPtr& ctx, std::string token) {
  if (!ctx->sdk) co_return fail(AppError(errors::SessionNotFound{}));
  auto naming = sdk::session_storage_namespace(*ctx->sdk, std::move(token));
  co_return co_await std::move(naming);
}

AsyncResult<Caller> request_caller(const ContextPtr& ctx, const HttpRequest& req, bool standalone,
                                   std::string_view desktop_only_path) {
  if (!desktop_only_path.empty() && !standalone)
    co_return fail(AppError::not_found(std::string(desktop_only_path)));
  auto token = extract_session_token(req);
  if (!token) co_return fail(token.error());
  if (!ctx->sdk) co_return fail(AppError(errors::SessionNotFound{}));
  auto naming = sdk::session_storage_namespace(*ctx->sdk, *token);
  auto ns = co_await std::move(naming);
  if (!ns) co_return fail(ns.error());
  co_return Caller{std::move(*token), std::move(*ns)};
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
