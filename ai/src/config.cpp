#include "lumvex/ai/config.hpp"

#include <cstdlib>
#include <limits>

#include "lumvex/core/log.hpp"
#include "text.hpp"

namespace lumvex::ai {

namespace {
constexpr std::string_view kConfigLog = "lumvexdb_ai::config";

// Anthropic keys start "sk-ant-", Google API keys "AIza".
constexpr std::string_view kAnthropicPrefix = "sk-ant-";
constexpr std::string_view kGooglePrefix = "AIza";

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::string default_model(std::string_view provider) {
  if (provider == "aws-bedrock") return "amazon.nova-lite-v1:0";
  if (provider == "anthropic") return "claude-haiku-4-5-20251001";
  if (provider == "google-ai") return "gemini-2.5-flash";
  if (provider == "vertex-ai") return "google/gemini-2.5-flash";
  return "gpt-4o-mini";
}

EnvReader process_env_reader() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::optional<std::string> first_env_value(const EnvReader& env, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    auto v = env(name);
    if (!v || !text::is_valid_utf8(*v)) continue;
    auto t = text::trim(*v);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

std::optional<AiConfig> load_ai_config(const EnvReader& env) {
  if (auto enabled = first_env_value(env, {"LUMVEXDB_AI_ENABLED"}); enabled && (*enabled == "0" || *enabled == "false")) {
    log::emit(log::Level::Info, kConfigLog, "AI explicitly disabled via LUMVEXDB_AI_ENABLED");
    return std::nullopt;
  }
  auto key = first_env_value(env, {"LUMVEXDB_AI_API_KEY", "LUMVEX_GATEWAY_AI_API_KEY"});
  auto provider = first_env_value(env, {"LUMVEXDB_AI_PROVIDER", "LUMVEX_GATEWAY_AI_LLM_PROVIDER"});
  if (!provider) {
    if (!key)
      provider = "openai-generic";
    else if (key->starts_with(kAnthropicPrefix))
      provider = "anthropic";
    else if (key->starts_with(kGooglePrefix))
      provider = "google-ai";
    else
      provider = "openai";
  }
  if (!key) {
    if (*provider == "openai" || *provider == "openai-generic")
      key = first_env_value(env, {"OPENAI_API_KEY"});
    else if (*provider == "anthropic")
      key = first_env_value(env, {"ANTHROPIC_API_KEY"});
    else if (*provider == "google-ai")
      key = first_env_value(env, {"GOOGLE_API_KEY"});
    else if (*provider == "azure-openai")
      key = first_env_value(env, {"AZURE_OPENAI_API_KEY"});
  }
  if (*provider == "vertex-ai") {
    if (!first_env_value(env, {"LUMVEXDB_AI_LOCATION", "LUMVEX_GATEWAY_AI_LOCATION"})) {
      log::emit(log::Level::Warn, kConfigLog, "vertex-ai requires LUMVEXDB_AI_LOCATION or LUMVEX_GATEWAY_AI_LOCATION");
      return std::nullopt;
    }
  } else if (*provider == "azure-openai") {
    if (!key) {
      log::emit(log::Level::Warn, kConfigLog,
                "azure-openai requires an API key (LUMVEXDB_AI_API_KEY, LUMVEX_GATEWAY_AI_API_KEY, or "
                "AZURE_OPENAI_API_KEY)");
      return std::nullopt;
    }
    if (!first_env_value(env, {"LUMVEXDB_AI_BASE_URL", "LUMVEX_GATEWAY_AI_BASE_URL"})) {
      log::emit(log::Level::Warn, kConfigLog, "azure-openai requires LUMVEXDB_AI_BASE_URL or LUMVEX_GATEWAY_AI_BASE_URL");
      return std::nullopt;
    }
  } else if (*provider == "aws-bedrock") {
    if (!first_env_value(env, {"AWS_REGION", "AWS_DEFAULT_REGION"})) {
      log::emit(log::Level::Warn, kConfigLog, "aws-bedrock requires AWS_REGION to be set");
      return std::nullopt;
    }
  } else if (!key) {
    log::emit(log::Level::Debug, kConfigLog, "No AI API key found \xE2\x80\x94 AI disabled");
    return std::nullopt;
  }

  AiConfig cfg;
  cfg.provider = *provider;
  cfg.model = first_env_value(env, {"LUMVEXDB_AI_MODEL", "LUMVEX_GATEWAY_AI_MODEL"}).value_or(default_model(*provider));
  if (key) cfg.api_key.emplace(std::move(*key));
  cfg.base_url = first_env_value(env, {"LUMVEXDB_AI_BASE_URL", "LUMVEX_GATEWAY_AI_BASE_URL"});
  if (cfg.base_url && !cfg.base_url->starts_with("http://") && !cfg.base_url->starts_with("https://")) {
    log::emit(log::Level::Error, kConfigLog, "AI base URL must include protocol (http:// or https://)",
              {{"url", *cfg.base_url}});
    return std::nullopt;
  }
  if (auto t = first_env_value(env, {"LUMVEXDB_AI_TIMEOUT_SECS"})) cfg.timeout_secs = parse_u64(*t).value_or(60);
  cfg.region = first_env_value(env, {"LUMVEXDB_AI_LOCATION", "LUMVEX_GATEWAY_AI_LOCATION", "AWS_REGION", "AWS_DEFAULT_REGION"});
  cfg.api_version = first_env_value(env, {"LUMVEXDB_AI_API_VERSION", "LUMVEX_GATEWAY_AI_API_VERSION"});
  cfg.project_id = first_env_value(env, {"LUMVEXDB_AI_PROJECT_ID", "LUMVEX_GATEWAY_AI_PROJECT_ID", "GOOGLE_CLOUD_PROJECT"});
  if (auto c = first_env_value(env, {"LUMVEXDB_AI_CREDENTIALS", "LUMVEX_GATEWAY_AI_CREDENTIALS", "GOOGLE_APPLICATION_CREDENTIALS"}))
    cfg.credentials.emplace(std::move(*c));
  log::emit(log::Level::Info, kConfigLog, "AI configured",
            {{"provider", cfg.provider},
             {"model", cfg.model},
             {"base_url", cfg.base_url.value_or("(default)")},
             {"region", cfg.region.value_or("(none)")},
             {"timeout_secs", std::to_string(cfg.timeout_secs)}});
  return cfg;
}

std::optional<AiConfig> load_ai_config() { return load_ai_config(process_env_reader()); }

}  // namespace lumvex::ai
