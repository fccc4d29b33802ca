/*
 * Builds a chat provider for OpenAI or for any service at a configured base URL that speaks the
 * same API. new_openai_provider requires a key, normalizes the base URL and picks a display name,
 * then hands a client to OpenAiProvider, which only supplies each request's auth header and
 * endpoint to the shared compatible base class.
 */
#include "lumvex/ai/openai.hpp"

#include "compat_provider.hpp"
#include "text.hpp"

namespace lumvex::ai {

namespace {
class OpenAiProvider final : public CompatProviderBase {
 public:
  OpenAiProvider(CompatClient client, SecretString key, std::string base_url, std::string model, std::string display)
      : CompatProviderBase(std::move(client)),
        api_key_(std::move(key)),
        base_url_(std::move(base_url)),
        model_(std::move(model)),
        display_name_(std::move(display)) {}
  std::string id() const override { return "openai"; }
  std::string display_name() const override { return display_name_; }
  std::string model() const override { return model_; }

 protected:
  // Fails with bearer_header's error when no header can be built from the key; otherwise posts to
  // base_url_ plus /chat/completions, so a base ending in /v1 gives /v1/chat/completions.
  AsyncResult<CompatRequest> compat_request(std::string model) const override {
    auto auth = bearer_header(client().label, api_key_.view());
    if (!auth) co_return std::unexpected(std::move(auth.error()));
    co_return CompatRequest{{std::move(*auth)}, base_url_ + "/chat/completions", std::move(model), false};
  }

 private:
  SecretString api_key_;
  std::string base_url_;
  std::string model_;
  std::string display_name_;
};
}  // namespace

Result<std::unique_ptr<AiProvider>> new_openai_provider(const AiConfig& config) {
  // Stripping trailing slashes lets the default URL written with a slash still count as the
  // default, and leaves exactly one slash before the appended path.
  std::string base = text::strip_trailing_slashes(config.base_url.value_or(std::string(kOpenAiDefaultBaseUrl)));
  std::string display = base == kOpenAiDefaultBaseUrl ? "OpenAI" : "OpenAI-compatible";
  if (!config.api_key)
    return std::unexpected(AppError(errors::AIServiceError{"OpenAI provider requires an API key",
                                                           "Set LUMVEXDB_AI_API_KEY or OPENAI_API_KEY"}));
  auto client = new_compat_client(config.timeout_secs, display);
  return std::make_unique<OpenAiProvider>(std::move(client), *config.api_key, std::move(base), config.model,
                                          std::move(display));
}

}  // namespace lumvex::ai
