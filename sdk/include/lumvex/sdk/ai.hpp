#pragma once
// The SDK's AI members: the provider registry in use and the AI engine of a session.
#include <memory>
#include <string_view>
#include <vector>

#include "lumvex/core/async.hpp"
#include "lumvex/ops/ai/engine.hpp"
#include "lumvex/sdk/sdk.hpp"

namespace lumvex::sdk {

std::shared_ptr<const ops::ProviderRegistry> ai_registry(const Sdk& sdk);
void set_ai_registry(Sdk& sdk, std::shared_ptr<const ops::ProviderRegistry> registry);
// Each install or removal counts one; set_ai_registry_since installs only while the count is
// still the one read before, so a slow creation never replaces a newer registry.
std::uint64_t ai_registry_generation(const Sdk& sdk);
bool set_ai_registry_since(Sdk& sdk, std::shared_ptr<const ops::ProviderRegistry> registry,
                           std::uint64_t generation);
std::vector<ops::ProviderInfo> ai_providers_listing(const Sdk& sdk);
// The session's driver and schema cache with the current registry. AIServiceError while no
// provider is configured (whatever the token), else SessionNotFound for a token without a
// session.
Result<ops::AiEngine> ai_engine_for_session(const Sdk& sdk, std::string_view token);
// The same with the table limit of the session's stored AI settings applied; a failure to
// find the session's namespace is the error, unreadable settings keep the default limit.
AsyncResult<ops::AiEngine> ai_engine_with_settings(Sdk& sdk, std::string token);

// The errors of an AI request without providers.
AppError ai_not_configured();

}  // namespace lumvex::sdk
