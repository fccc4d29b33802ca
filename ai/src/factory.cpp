#include "lumvex/ai/factory.hpp"

#include "lumvex/ai/anthropic.hpp"
#include "lumvex/ai/azure_openai.hpp"
#include "lumvex/ai/bedrock.hpp"
#include "lumvex/ai/google_ai.hpp"
#include "lumvex/ai/openai.hpp"
#include "lumvex/ai/vertex_ai.hpp"

namespace lumvex::ai {

namespace {
using Constructor = Result<std::unique_ptr<AiProvider>> (*)(const AiConfig&);

// Hands the configuration to a synchronous constructor.
class ForwardingFactory final : public AiProviderFactory {
 public:
  ForwardingFactory(std::string id, std::string name, Constructor make)
      : id_(std::move(id)), name_(std::move(name)), make_(make) {}
  std::string id() const override { return id_; }
  std::string display_name() const override { return name_; }
  AsyncResult<AiProviderBox> create(const AiConfig& config) const override { co_return make_(config); }

 private:
  std::string id_;
  std::string name_;
  Constructor make_;
};

class BedrockFactory final : public AiProviderFactory {
 public:
  std::string id() const override { return "aws-bedrock"; }
  std::string display_name() const override { return "AWS Bedrock"; }
  AsyncResult<AiProviderBox> create(const AiConfig& config) const override {
    auto made = co_await new_bedrock_provider(config);
    co_return made;
  }
};

class VertexFactory final : public AiProviderFactory {
 public:
  std::string id() const override { return "vertex-ai"; }
  std::string display_name() const override { return "Vertex AI"; }
  AsyncResult<AiProviderBox> create(const AiConfig& config) const override {
    auto made = co_await new_vertex_ai_provider(config, VertexEnvironment::process());
    co_return made;
  }
};
}  // namespace

AiProviderRegistry build_ai_provider_registry() {
  AiProviderRegistry r;
  r.register_factory(std::make_shared<ForwardingFactory>("openai", "OpenAI", &new_openai_provider));
  r.register_factory(std::make_shared<ForwardingFactory>("openai-generic", "OpenAI-Generic", &new_openai_provider));
  r.register_factory(std::make_shared<ForwardingFactory>("anthropic", "Anthropic", &new_anthropic_provider));
  r.register_factory(std::make_shared<ForwardingFactory>("google-ai", "Google AI", &new_google_ai_provider));
  r.register_factory(std::make_shared<ForwardingFactory>("azure-openai", "Azure OpenAI", &new_azure_openai_provider));
  r.register_factory(std::make_shared<BedrockFactory>());
  r.register_factory(std::make_shared<VertexFactory>());
  return r;
}

}  // namespace lumvex::ai
