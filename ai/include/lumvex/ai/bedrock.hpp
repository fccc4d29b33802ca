#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/ai/provider.hpp"
#include "lumvex/core/app_error.hpp"
#include "lumvex/core/aws/credentials.hpp"

namespace lumvex::ai {

// What went wrong in one Bedrock call, before it becomes a user message.
struct BedrockFailure {
  std::string kind;     // "failed to construct request", "request has timed out", "dispatch failure",
                        // "response error" or "service error"
  std::string code;     // the service's error code, such as "ThrottlingException"
  std::string message;  // the service's message
  std::vector<std::string> causes;
  std::optional<bool> transient;
  // The kind, then the code, the message and the causes, joined by ": ".
  std::string description() const;
};

// Always an AIServiceError: the context plus the hint row the description matches.
AppError bedrock_error_hint(std::string_view context, const BedrockFailure& failure);

// Reads only the configuration's region, api_key and model; the environment supplies the
// AWS chain, the endpoint overrides and the attempt count.
AsyncResult<AiProviderBox> new_bedrock_provider(const AiConfig& config, aws::EnvLookup env);
AsyncResult<AiProviderBox> new_bedrock_provider(const AiConfig& config);

}  // namespace lumvex::ai
