// GET|POST /api/lumvex-vault, GET|POST /api/lumvex-vault-public,
// DELETE /api/lumvex-vault(-public)/{vault_id}, POST /api/lumvex-vault(-public)/{vault_id}/refresh.
#include <string>

#include "lumvex/core/records/requests.hpp"
#include "lumvex/core/records/stored.hpp"
#include "lumvex/core/unicode.hpp"
#include "lumvex/sdk/vault/attach.hpp"
#include "lumvex/sdk/vault/registry.hpp"
#include "lumvex/server/middleware.hpp"
#include "routes/settings_support.hpp"

namespace lumvex::server::routes {

namespace {

const std::string kVaultShared(kSharedNamespace);

HttpResponse descriptors_answer(const std::vector<VaultDescriptor>& list) {
  JsonValue::Array items;
  for (const auto& d : list) {
    auto v = vault_descriptor_to_value(d);
    if (!v) return api_error_response(AppError::internal(v.error().message()));
    items.push_back(std::move(*v));
  }
  return data_response(JsonValue::array(std::move(items)));
}

HttpResponse vault_connections_answer(const std::vector<SavedConnection>& list) {
  JsonValue::Array items;
  for (const auto& c : list) {
    auto v = saved_connection_to_value(c);
    if (!v) return api_error_response(AppError::internal(v.error().message()));
    items.push_back(std::move(*v));
  }
  return data_response(JsonValue::array(std::move(items)));
}

struct CheckedAddVault {
  std::string name;
  SecretString token;
};

// The body carries the one-time token: reader failures keep to kind and position.
Result<CheckedAddVault> read_add_vault(const HttpRequest& req) {
  if (body_over_limit(req, kSettingsBodyLimit)) return fail(AppError::internal("Request too large"));
  auto body = read_add_vault_request_json(req.body);
  if (!body) return fail(AppError::internal("Invalid vault request: " + reader_failure_without_values(body.error())));
  auto token = unicode::trim(body->token.view());
  if (token.empty()) return fail(AppError::internal("token must not be empty"));
  if (unicode::trim(body->name).empty()) return fail(AppError::internal("name must not be empty"));
  return CheckedAddVault{std::move(body->name), SecretString(token)};
}

Task<HttpResponse> attach(const ContextPtr& ctx, std::string ns, CheckedAddVault request) {
  auto adding = sdk::add_vault(*ctx->sdk, std::move(ns), std::move(request.name), std::move(request.token));
  auto descriptor = co_await std::move(adding);
  if (!descriptor) co_return api_error_response(descriptor.error());
  auto v = vault_descriptor_to_value(*descriptor);
  if (!v) co_return api_error_response(AppError::internal(v.error().message()));
  co_return data_response(std::move(*v));
}

Task<HttpResponse> detach(const ContextPtr& ctx, std::string ns, std::string vault_id) {
  auto removing = sdk::remove_vault(*ctx->sdk, std::move(ns), std::move(vault_id));
  auto removed = co_await std::move(removing);
  if (!removed) co_return api_error_response(removed.error());
  co_return data_response(object_of({{"deleted", JsonValue::boolean(true)}}));
}

Task<HttpResponse> refresh(const ContextPtr& ctx, std::string ns, std::string vault_id) {
  auto refreshing = sdk::refresh_vault(*ctx->sdk, std::move(ns), std::move(vault_id));
  auto list = co_await std::move(refreshing);
  if (!list) co_return api_error_response(list.error());
  co_return vault_connections_answer(*list);
}

Task<HttpResponse> list_public_vaults_handler(HttpRequest& /*req*/, AppState state, ContextPtr ctx) {
  if (!state.standalone) co_return api_error_response(AppError::not_found("/api/lumvex-vault-public"));
  auto listing = sdk::list_vaults(*ctx->sdk, kVaultShared);
  auto list = co_await std::move(listing);
  if (!list) co_return api_error_response(list.error());
  co_return descriptors_answer(*list);
}

Task<HttpResponse> list_vaults_handler(HttpRequest& req, AppState state, ContextPtr ctx) {
  if (!state.standalone) co_return api_error_response(AppError::not_found("/api/lumvex-vault"));
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  auto ns = co_await caller_namespace(ctx, *token);
  if (!ns) co_return api_error_response(ns.error());
  auto listing = sdk::list_vaults(*ctx->sdk, *ns);
  auto list = co_await std::move(listing);
  if (!list) co_return api_error_response(list.error());
  co_return descriptors_answer(*list);
}

Task<HttpResponse> add_public_vault_handler(HttpRequest& req, AppState state, ContextPtr ctx) {
  if (!state.standalone) co_return api_error_response(AppError::not_found("/api/lumvex-vault-public"));
  // Public: while locked the one-time token would be spent without a place to keep its result.
  if (secrets_locked(ctx)) co_return api_error_response(AppError(errors::Locked{}));
  auto request = read_add_vault(req);
  if (!request) co_return api_error_response(request.error());
  co_return co_await attach(ctx, kVaultShared, std::move(*request));
}

Task<HttpResponse> add_vault_handler(HttpRequest& req, AppState state, ContextPtr ctx) {
  if (!state.standalone) co_return api_error_response(AppError::not_found("/api/lumvex-vault"));
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  auto ns = co_await caller_namespace(ctx, *token);
  if (!ns) co_return api_error_response(ns.error());
  // As on the public route: a locked store would spend the one-time token and keep nothing.
  if (secrets_locked(ctx)) co_return api_error_response(AppError(errors::Locked{}));
  auto request = read_add_vault(req);
  if (!request) co_return api_error_response(request.error());
  co_return co_await attach(ctx, std::move(*ns), std::move(*request));
}

Task<HttpResponse> remove_public_vault_handler(HttpRequest& req, AppState state, ContextPtr ctx) {
  std::string vault_id = req.path_param("vault_id").value_or("");
  if (!state.standalone) co_return api_error_response(AppError::not_found("/api/lumvex-vault-public/{vault_id}"));
  if (secrets_locked(ctx)) co_return api_error_response(AppError(errors::Locked{}));
  co_return co_await detach(ctx, kVaultShared, std::move(vault_id));
}

Task<HttpResponse> remove_vault_handler(HttpRequest& req, AppState state, ContextPtr ctx) {
  std::string vault_id = req.path_param("vault_id").value_or("");
  if (!state.standalone) co_return api_error_response(AppError::not_found("/api/lumvex-vault/{vault_id}"));
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  auto ns = co_await caller_namespace(ctx, *token);
  if (!ns) co_return api_error_response(ns.error());
  co_return co_await detach(ctx, std::move(*ns), std::move(vault_id));
}

Task<HttpResponse> refresh_public_vault_handler(HttpRequest& req, AppState state, ContextPtr ctx) {
  std::string vault_id = req.path_param("vault_id").value_or("");
  if (!state.standalone)
    co_return api_error_response(AppError::not_found("/api/lumvex-vault-public/{vault_id}/refresh"));
  if (secrets_locked(ctx)) co_return api_error_response(AppError(errors::Locked{}));
  co_return co_await refresh(ctx, kVaultShared, std::move(vault_id));
}

Task<HttpResponse> refresh_vault_handler(HttpRequest& req, AppState state, ContextPtr ctx) {
  std::string vault_id = req.path_param("vault_id").value_or("");
  if (!state.standalone) co_return api_error_response(AppError::not_found("/api/lumvex-vault/{vault_id}/refresh"));
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  auto ns = co_await caller_namespace(ctx, *token);
  if (!ns) co_return api_error_response(ns.error());
  co_return co_await refresh(ctx, std::move(*ns), std::move(vault_id));
}

}  // namespace

void register_vault_routes(HandlerRegistry& registry, const ContextPtr& ctx) {
  if (!ctx->sdk) return;
  add_handler(registry, "list_public_vaults_handler", &list_public_vaults_handler, ctx);
  add_handler(registry, "list_vaults_handler", &list_vaults_handler, ctx);
  add_handler(registry, "add_public_vault_handler", &add_public_vault_handler, ctx);
  add_handler(registry, "add_vault_handler", &add_vault_handler, ctx);
  add_handler(registry, "remove_public_vault_handler", &remove_public_vault_handler, ctx);
  add_handler(registry, "remove_vault_handler", &remove_vault_handler, ctx);
  add_handler(registry, "refresh_public_vault_handler", &refresh_public_vault_handler, ctx);
  add_handler(registry, "refresh_vault_handler", &refresh_vault_handler, ctx);
}

}  // namespace lumvex::server::routes
