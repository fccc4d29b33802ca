#include "lumvex/ai/azure_openai.hpp"

#include "compat_provider.hpp"
#include "text.hpp"

namespace lumvex::ai {

std::string encode_path_segment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {
constexpr std::string_view kLabel = "Azure OpenAI";

class AzureOpenAiProvider final : public CompatProviderBase {
 public:
  AzureOpenAiProvider(CompatClient client, SecretString key, std::string base_url, std::string model, std::string version)
      : CompatProviderBase(std::move(client)),
        api_key_(std::move(key)),
        base_url_(std::move(base_url)),
        model_(std::move(model)),
        api_version_(std::move(version)) {}
  std::string id() const override { return "azure-openai"; }
  std::string display_name() const override { return std::string(kLabel); }
  std::string model() const override { return model_; }

 protected:
  AsyncResult<CompatRequest> compat_request(std::string model) const override {
    if (auto refused = refuse_unsafe_credential(kLabel, api_key_.view())) co_return std::unexpected(std::move(*refused));
    // A URL parser would take these as relative steps and leave the deployment path.
    if (model == "." || model == "..")
      co_return std::unexpected(AppError(errors::AIServiceError{
          "Azure OpenAI deployment name '" + model + "' cannot be used", "Set LUMVEXDB_AI_MODEL to the deployment name"}));
    std::string url = base_url_ + "/openai/deployments/" + encode_path_segment(model) +
                      "/chat/completions?api-version=" + api_version_;
    co_return CompatRequest{{http::Header{"api-key", std::string(api_key_.view())}}, std::move(url), std::move(model), true};
  }

 private:
  SecretString api_key_;
  std::string base_url_;
  std::string model_;
  std::string api_version_;
};
}  // namespace

Result<std::unique_ptr<AiProvider>> new_azure_openai_provider(const AiConfig& config) {
  if (!config.base_url)
    return std::unexpected(AppError(errors::AIServiceError{"Azure OpenAI requires a base URL",
                                                           "Set LUMVEXDB_AI_BASE_URL to https://<resource>.openai.azure.com"}));
  std::string base = text::strip_trailing_slashes(*config.base_url);
  if (!config.api_key)
    return std::unexpected(AppError(errors::AIServiceError{"Azure OpenAI requires an API key",
                                                           "Set LUMVEXDB_AI_API_KEY or AZURE_OPENAI_API_KEY"}));
  return std::make_unique<AzureOpenAiProvider>(new_compat_client(config.timeout_secs, std::string(kLabel)),
                                               *config.api_key, std::move(base), config.model,
                                               config.api_version.value_or(std::string(kAzureDefaultApiVersion)));
}

}  // namespace lumvex::ai
