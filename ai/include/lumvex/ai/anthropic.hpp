#pragma once
#include <memory>
#include <string_view>

#include "lumvex/ai/provider.hpp"
#include "lumvex/core/app_error.hpp"

namespace lumvex::ai {

inline constexpr std::string_view kAnthropicDefaultBaseUrl = "https://api.anthropic.com";

Result<std::unique_ptr<AiProvider>> new_anthropic_provider(const AiConfig& config);
AppError anthropic_status_error(int status, std::string_view body);

}  // namespace lumvex::ai
