#include "lumvex/ai/google_ai.hpp"

#include "compat_provider.hpp"
#include "text.hpp"

namespace lumvex::ai {

namespace {
class GoogleAiProvider final : public CompatProviderBase {
 public:
  GoogleAiProvider(CompatClient client, SecretString key, std::string base_url, std::string model)
      : CompatProviderBase(std::move(client)), api_key_(std::move(key)), base_url_(std::move(base_url)), model_(std::move(model)) {}
  std::string id() const override { return "google-ai"; }
  std::string display_name() const override { return "Google AI (Gemini)"; }
  std::string model() const override { return model_; }

 protected:
  AsyncResult<CompatRequest> compat_request(std::string model) const override {
    auto auth = bearer_header(client().label, api_key_.view());
    if (!auth) co_return std::unexpected(std::move(auth.error()));
    co_return CompatRequest{{std::move(*auth)}, base_url_ + "/chat/completions", std::move(model), false};
  }

 private:
  SecretString api_key_;
  std::string base_url_;
  std::string model_;
};
}  // namespace

Result<std::unique_ptr<AiProvider>> new_google_ai_provider(const AiConfig& config) {
  std::string base = text::strip_trailing_slashes(config.base_url.value_or(std::string(kGoogleAiDefaultBaseUrl)));
  if (!config.api_key)
    return std::unexpected(AppError(errors::AIServiceError{"Google AI provider requires an API key",
                                                           "Set LUMVEXDB_AI_API_KEY or GOOGLE_API_KEY"}));
  return std::make_unique<GoogleAiProvider>(new_compat_client(config.timeout_secs, "Google AI"), *config.api_key,
                                            std::move(base), config.model);
}

}  // namespace lumvex::ai
