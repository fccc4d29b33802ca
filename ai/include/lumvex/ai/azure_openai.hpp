#pragma once
#include <memory>

#include "lumvex/ai/provider.hpp"
#include "lumvex/core/app_error.hpp"

namespace lumvex::ai {

inline constexpr std::string_view kAzureDefaultApiVersion = "2024-06-01";

Result<std::unique_ptr<AiProvider>> new_azure_openai_provider(const AiConfig& config);
// The model as one path segment: all but letters, digits and "-_.~" percent-encoded.
std::string encode_path_segment(std::string_view s);

}  // namespace lumvex::ai
