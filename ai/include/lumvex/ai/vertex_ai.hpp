#pragma once
#include <memory>
#include <string_view>

#include "lumvex/ai/google_token.hpp"
#include "lumvex/ai/provider.hpp"
#include "lumvex/core/app_error.hpp"

namespace lumvex::ai {

// What Vertex construction reads beside the configuration.
struct VertexEnvironment {
  EnvReader env;
  GoogleAuthOptions auth;
  static VertexEnvironment process();
};

bool is_valid_vertex_region(std::string_view region);
std::string vertex_default_base_url(std::string_view region, std::string_view project);

AsyncResult<std::unique_ptr<AiProvider>> new_vertex_ai_provider(const AiConfig& config, const VertexEnvironment& env);
// Nothing when no credentials could be set up (logged). Ambient credentials are used only
// for the default regional endpoint.
Task<AccessTokenProviderPtr> vertex_token_source(const AiConfig& config, const VertexEnvironment& env);

}  // namespace lumvex::ai
