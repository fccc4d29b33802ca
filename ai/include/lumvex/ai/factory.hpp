#pragma once
#include "lumvex/ai/provider.hpp"

namespace lumvex::ai {

// A new registry holding a factory for every provider kind of this build.
AiProviderRegistry build_ai_provider_registry();

}  // namespace lumvex::ai
