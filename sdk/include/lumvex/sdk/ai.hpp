#pragma once
// The SDK's AI members: the provider registry in use and the AI engine of a session.
#include <memory>
#include <string_view>
#include <vector>

#include "lumvex/ops/ai/engine.hpp"
#include "lumvex/sdk/sdk.hpp"

namespace lumvex::sdk {

std::shared_ptr<const ops::ProviderRegistry> ai_registry(const Sdk& sdk);
void set_ai_registry(Sdk& sdk, std::shared_ptr<const ops::ProviderRegistry> registry);
std::vector<ops::ProviderInfo> ai_providers_listing(const Sdk& sdk);
// The session's driver and schema cache with the current registry; SessionNotFound for a
// token without a session, AIServiceError while no provider is configured.
Result<ops::AiEngine> ai_engine_for_session(const Sdk& sdk, std::string_view token);

// The errors of an AI request without providers.
AppError ai_not_configured();

}  // namespace lumvex::sdk
