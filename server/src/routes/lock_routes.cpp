// GET|POST /api/lock and POST /api/lock/unlock (desktop program only).
#include <string>
#include <utility>

#include "lumvex/core/log.hpp"
#include "lumvex/core/master_key_unlock.hpp"
#include "lumvex/sdk/sdk.hpp"
#include "lumvex/sdk/storage_repo.hpp"
#include "lumvex/server/middleware.hpp"
#include "routes/route_support.hpp"

namespace lumvex::server::routes {

namespace {

constexpr std::uint32_t kDefaultIdleMinutes = 10;

Task<std::uint32_t> idle_timeout_minutes(const sdk::Sdk& sdk, const HttpRequest& req) {
  auto token = extract_session_token(req);
  if (!sdk.storage || !token) co_return kDefaultIdleMinutes;
  auto naming = sdk::session_storage_namespace(sdk, *token);
  auto ns = co_await std::move(naming);
  std::string name = "shared";
  if (ns) {
    name = std::move(*ns);
  } else {
    log::emit(log::Level::Debug, "lumvexdb_server::routes::lock",
              "/api/lock: falling back to 'shared' namespace for idle-timeout read", {{"error", ns.error().message()}});
  }
  auto loading = sdk.storage->load_profile(name);
  auto profile = co_await std::move(loading);
  co_return profile ? profile->settings.idle_timeout_minutes : kDefaultIdleMinutes;
}

Task<HttpResponse> get_lock_status_handler(HttpRequest& req, AppState state, ContextPtr ctx) {
  if (!state.standalone) co_return api_error_response(AppError::not_found("/api/lock"));
  bool locked = false;
  bool biometric = false;
  std::uint32_t idle = kDefaultIdleMinutes;
  if (ctx->sdk) {
    locked = sdk::sdk_is_vault_locked(*ctx->sdk);
    biometric = ctx->sdk->master_key_store && ctx->sdk->master_key_store->hello_available();
    idle = co_await idle_timeout_minutes(*ctx->sdk, req);
  }
  co_return data_response(object_of({{"locked", JsonValue::boolean(locked)},
                                     {"has_biometric", JsonValue::boolean(biometric)},
                                     {"idle_timeout_minutes", JsonValue::unsigned_integer(idle)}}));
}

Task<HttpResponse> lock_handler(HttpRequest& /*req*/, AppState state, ContextPtr ctx) {
  if (!state.standalone) co_return api_error_response(AppError::not_found("/api/lock"));
  if (ctx->sdk) sdk::sdk_lock_vault(*ctx->sdk);
  co_return data_response(object_of({{"locked", JsonValue::boolean(true)}}));
}

Task<HttpResponse> unlock_handler(HttpRequest& /*req*/, AppState state, ContextPtr ctx) {
  if (!state.standalone) co_return api_error_response(AppError::not_found("/api/lock/unlock"));
  // Nothing to unlock without a vault. A vault that cannot be opened (no key store or no
  // secrets file) stays locked, so the answer must not claim otherwise.
  if (!ctx->sdk || !ctx->sdk->vault) co_return data_response(object_of({{"unlocked", JsonValue::boolean(true)}}));
  VaultUnlockContext unlock{ctx->sdk->master_key_store, ctx->sdk->vault, ctx->sdk->secrets_path};
  if (!unlock.master_key_store || !unlock.secrets_path)
    co_return api_error_response(AppError::internal("unlock needs a master-key store and a secrets file path"));
  auto unlocking = unlock_with_master_key(unlock, "Unlock LumvexDB");
  auto unlocked = co_await std::move(unlocking);
  if (!unlocked) co_return api_error_response(unlocked.error());
  co_return data_response(object_of({{"unlocked", JsonValue::boolean(true)}}));
}

}  // namespace

void register_lock_routes(HandlerRegistry& registry, const ContextPtr& ctx) {
  add_handler(registry, "get_lock_status_handler", &get_lock_status_handler, ctx);
  add_handler(registry, "lock_handler", &lock_handler, ctx);
  add_handler(registry, "unlock_handler", &unlock_handler, ctx);
}

}  // namespace lumvex::server::routes
