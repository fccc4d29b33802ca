#include "lumvex/sdk/ai.hpp"

#include <algorithm>
#include <limits>

#include "lumvex/sdk/saved_connections.hpp"

namespace lumvex::sdk {

std::shared_ptr<const ops::ProviderRegistry> ai_registry(const Sdk& sdk) {
  return sdk.ai_registry_slot ? sdk.ai_registry_slot->get() : nullptr;
}

void set_ai_registry(Sdk& sdk, std::shared_ptr<const ops::ProviderRegistry> registry) {
  if (!sdk.ai_registry_slot) sdk.ai_registry_slot = std::make_shared<ops::AiRegistrySlot>();
  sdk.ai_registry_slot->set(std::move(registry));
}

std::uint64_t ai_registry_generation(const Sdk& sdk) {
  return sdk.ai_registry_slot ? sdk.ai_registry_slot->generation() : 0;
}

bool set_ai_registry_since(Sdk& sdk, std::shared_ptr<const ops::ProviderRegistry> registry,
                           std::uint64_t generation) {
  if (!sdk.ai_registry_slot) sdk.ai_registry_slot = std::make_shared<ops::AiRegistrySlot>();
  return sdk.ai_registry_slot->set_if_unchanged(std::move(registry), generation);
}

std::vector<ops::ProviderInfo> ai_providers_listing(const Sdk& sdk) {
  auto r = ai_registry(sdk);
  return r ? r->list() : std::vector<ops::ProviderInfo>{};
}

AppError ai_not_configured() {
  return errors::AIServiceError{"No AI provider configured", "Set LUMVEXDB_AI_API_KEY environment variable"};
}

Result<ops::AiEngine> ai_engine_for_session(const Sdk& sdk, std::string_view token) {
  // Without providers nothing about the session matters.
  auto registry = ai_registry(sdk);
  if (!registry) return fail(ai_not_configured());
  std::optional<ops::AiEngine> engine;
  sdk.sessions.visit(token, [&](const ActiveSession& s) {
    ops::AiEngine e;
    e.session = std::string(token);
    e.driver = s.driver;
    e.schema_cache = s.schema_context_cache;
    engine.emplace(std::move(e));
  });
  if (!engine) return fail(errors::SessionNotFound{});
  engine->registry = std::move(registry);
  return std::move(*engine);
}

AsyncResult<ops::AiEngine> ai_engine_with_settings(Sdk& sdk, std::string token) {
  auto engine = ai_engine_for_session(sdk, token);
  if (!engine) co_return fail(engine.error());
  if (!sdk.storage) co_return std::move(*engine);
  auto naming = session_storage_namespace(sdk, token);
  auto ns = co_await std::move(naming);
  if (!ns) co_return fail(ns.error());
  auto loading = load_ai_settings(sdk, std::move(*ns));
  auto settings = co_await std::move(loading);
  // Unreadable settings leave the default limit: the request itself can still be answered.
  if (settings && settings->max_tables) {
    const auto n = std::min<std::uint64_t>(*settings->max_tables, std::numeric_limits<std::uint32_t>::max());
    *engine = ops::ai_config_with_max_tables(std::move(*engine), static_cast<std::uint32_t>(n));
  }
  co_return std::move(*engine);
}

}  // namespace lumvex::sdk
