#include "lumvex/sdk/ai.hpp"

namespace lumvex::sdk {

std::shared_ptr<const ops::ProviderRegistry> ai_registry(const Sdk& sdk) {
  return sdk.ai_registry_slot ? sdk.ai_registry_slot->get() : nullptr;
}

void set_ai_registry(Sdk& sdk, std::shared_ptr<const ops::ProviderRegistry> registry) {
  if (!sdk.ai_registry_slot) sdk.ai_registry_slot = std::make_shared<ops::AiRegistrySlot>();
  sdk.ai_registry_slot->set(std::move(registry));
}

std::vector<ops::ProviderInfo> ai_providers_listing(const Sdk& sdk) {
  auto r = ai_registry(sdk);
  return r ? r->list() : std::vector<ops::ProviderInfo>{};
}

AppError ai_not_configured() {
  return errors::AIServiceError{"No AI provider configured", "Set LUMVEXDB_AI_API_KEY environment variable"};
}

Result<ops::AiEngine> ai_engine_for_session(const Sdk& sdk, std::string_view token) {
  std::optional<ops::AiEngine> engine;
  sdk.sessions.visit(token, [&](const ActiveSession& s) {
    ops::AiEngine e;
    e.session = std::string(token);
    e.driver = s.driver;
    e.schema_cache = s.schema_context_cache;
    engine.emplace(std::move(e));
  });
  if (!engine) return fail(errors::SessionNotFound{});
  engine->registry = ai_registry(sdk);
  if (!engine->registry) return fail(ai_not_configured());
  return std::move(*engine);
}

}  // namespace lumvex::sdk
