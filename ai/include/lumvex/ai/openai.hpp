#pragma once
#include <memory>

#include "lumvex/ai/provider.hpp"
#include "lumvex/core/app_error.hpp"

namespace lumvex::ai {

inline constexpr std::string_view kOpenAiDefaultBaseUrl = "https://api.openai.com/v1";

// OpenAI, or any OpenAI-compatible endpoint under another base URL.
Result<std::unique_ptr<AiProvider>> new_openai_provider(const AiConfig& config);

}  // namespace lumvex::ai
