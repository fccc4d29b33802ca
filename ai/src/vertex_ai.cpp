#include "lumvex/ai/vertex_ai.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "compat_provider.hpp"
#include "lumvex/core/log.hpp"
#include "text.hpp"
#include "ai_error.hpp"

namespace lumvex::ai {

namespace {
constexpr std::string_view kVertexAiLog = "lumvexdb_ai::vertex_ai";
constexpr std::string_view kLabel = "Vertex AI";


class VertexAiProvider final : public CompatProviderBase {
 public:
  VertexAiProvider(CompatClient client, std::string base_url, std::string model, std::optional<SecretString> key,
                   AccessTokenProviderPtr tokens)
      : CompatProviderBase(std::move(client)),
        base_url_(std::move(base_url)),
        model_(std::move(model)),
        api_key_(std::move(key)),
        token_source_(std::move(tokens)) {}
  std::string id() const override { return "vertex-ai"; }
  std::string display_name() const override { return "Google Vertex AI"; }
  std::string model() const override { return model_; }

 protected:
  AsyncResult<CompatRequest> compat_request(std::string model) const override {
    CompatRequest req;
    if (api_key_) {
      auto auth = bearer_header(kLabel, api_key_->view());
      if (!auth) co_return std::unexpected(std::move(auth.error()));
      req.headers.push_back(std::move(*auth));
    } else if (token_source_) {
      std::vector<std::string> scopes{std::string(kCloudPlatformScope)};
      auto token = co_await token_source_->get_access_token(std::move(scopes));
      if (!token)
        co_return std::unexpected(ai_error("Failed to get Vertex AI access token: " + token.error(),
                                           "Check LUMVEXDB_AI_CREDENTIALS or run 'gcloud auth application-default login'"));
      auto auth = bearer_header(kLabel, token->view());
      if (!auth) co_return std::unexpected(std::move(auth.error()));
      req.headers.push_back(std::move(*auth));
    } else {
      co_return std::unexpected(ai_error("No Vertex AI credentials available",
                                         "Set LUMVEXDB_AI_API_KEY or LUMVEXDB_AI_CREDENTIALS, or run 'gcloud auth "
                                         "application-default login'"));
    }
    req.url = base_url_ + "/chat/completions";
    req.model = std::move(model);
    req.omit_model = false;
    co_return req;
  }

 private:
  std::string base_url_;
  std::string model_;
  std::optional<SecretString> api_key_;
  AccessTokenProviderPtr token_source_;
};

struct FileRead {
  bool exists = false;
  std::optional<std::string> text;
  std::string error;
};

FileRead read_credentials_path(const std::string& path) {
  FileRead r;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return r;
  r.exists = true;
  if (std::filesystem::is_directory(path, ec)) {
    r.error = "Is a directory";
    return r;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    r.error = "cannot open the file";
    return r;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string body = ss.str();
  if (!text::is_valid_utf8(body)) {
    r.error = "stream did not contain valid UTF-8";
    return r;
  }
  r.text = std::move(body);
  return r;
}
}  // namespace

VertexEnvironment VertexEnvironment::process() { return VertexEnvironment{process_env_reader(), {}}; }

bool is_valid_vertex_region(std::string_view r) {
  if (r.empty() || r.size() > 64) return false;
  if (r.front() < 'a' || r.front() > 'z') return false;
  for (char c : r)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return r.back() != '-';
}

std::string vertex_default_base_url(std::string_view region, std::string_view project) {
  return "https://" + std::string(region) + "-aiplatform.googleapis.com/v1beta1/projects/" + std::string(project) +
         "/locations/" + std::string(region) + "/endpoints/openapi";
}

Task<AccessTokenProviderPtr> vertex_token_source(const AiConfig& config, const VertexEnvironment& env) {
  if (config.credentials) {
    std::string path(config.credentials->view());
    auto job = [path] { return read_credentials_path(path); };
    FileRead read = co_await run_blocking(std::move(job));
    SecretString key;
    if (read.exists) {
      if (!read.text) {
        log::emit(log::Level::Error, kVertexAiLog, "Failed to read credentials file: " + read.error);
        co_return nullptr;
      }
      key.assign(*read.text);
      std::fill(read.text->begin(), read.text->end(), '\0');
    } else {
      key = *config.credentials;
    }
    auto source = service_account_token_source(key.view(), env.auth);
    if (!source) {
      log::emit(log::Level::Error, kVertexAiLog, "Invalid service account JSON: " + source.error());
      co_return nullptr;
    }
    co_return *source;
  }
  // Ambient credentials belong to this host; a configured endpoint must be given its own.
  if (config.base_url) {
    log::emit(log::Level::Warn, kVertexAiLog,
              "Vertex AI with a custom base URL needs LUMVEXDB_AI_API_KEY or LUMVEXDB_AI_CREDENTIALS; ambient Google "
              "credentials are not sent to it");
    co_return nullptr;
  }
  auto found = co_await discover_google_credentials(env.env, env.auth);
  if (!found) {
    log::emit(log::Level::Error, kVertexAiLog,
              "Failed to initialize GCP auth: " + found.error() +
                  ". Run 'gcloud auth application-default login' or set LUMVEXDB_AI_CREDENTIALS");
    co_return nullptr;
  }
  co_return *found;
}

AsyncResult<std::unique_ptr<AiProvider>> new_vertex_ai_provider(const AiConfig& config, const VertexEnvironment& env) {
  if (!config.region)
    co_return std::unexpected(ai_error("Vertex AI requires a location", "Set LUMVEXDB_AI_LOCATION or LUMVEX_GATEWAY_AI_LOCATION"));
  if (!is_valid_vertex_region(*config.region))
    co_return std::unexpected(ai_error("Vertex AI location '" + *config.region + "' is not a valid region id",
                                       "Use a Google-documented region, e.g. us-central1, europe-west4"));
  std::string base = config.base_url ? *config.base_url
                                     : vertex_default_base_url(*config.region, config.project_id.value_or("default"));
  base = text::strip_trailing_slashes(std::move(base));
  auto client = new_compat_client(config.timeout_secs, std::string(kLabel));
  std::optional<SecretString> key;
  AccessTokenProviderPtr tokens;
  if (config.api_key)
    key = *config.api_key;
  else
    tokens = co_await vertex_token_source(config, env);
  co_return std::make_unique<VertexAiProvider>(std::move(client), std::move(base), config.model, std::move(key),
                                               std::move(tokens));
}

}  // namespace lumvex::ai
