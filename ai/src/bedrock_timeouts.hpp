#pragma once
#include <chrono>

#include "lumvex/ai/bedrock.hpp"

namespace lumvex::ai {

// The client's own limits; tests shorten them instead of waiting a minute.
struct BedrockTimeouts {
  std::chrono::milliseconds connect{3100};
  std::chrono::milliseconds stall{std::chrono::seconds(60)};  // no byte for this long: timed out
};

AsyncResult<AiProviderBox> new_bedrock_provider(const AiConfig& config, aws::EnvLookup env, BedrockTimeouts timeouts);

}  // namespace lumvex::ai
