#pragma once
#include <memory>

#include "lumvex/ai/provider.hpp"
#include "lumvex/core/app_error.hpp"

namespace lumvex::ai {

inline constexpr std::string_view kGoogleAiDefaultBaseUrl = "https://generativelanguage.googleapis.com/v1beta/openai";

Result<std::unique_ptr<AiProvider>> new_google_ai_provider(const AiConfig& config);

}  // namespace lumvex::ai
