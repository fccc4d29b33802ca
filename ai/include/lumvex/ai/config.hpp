#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "lumvex/core/secret_string.hpp"

namespace lumvex::ai {

// The one record an AI provider is created from. Holds secrets: never log it whole.
struct AiConfig {
  std::string provider;
  std::string model;
  std::optional<SecretString> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> region;
  std::optional<std::string> api_version;
  std::optional<std::string> project_id;
  std::optional<SecretString> credentials;
  std::uint64_t timeout_secs = 60;
};

// Reads one environment variable; nothing when unset.
using EnvReader = std::function<std::optional<std::string>(std::string_view)>;
EnvReader process_env_reader();

// The first of the names whose value is valid Unicode and not blank, trimmed.
std::optional<std::string> first_env_value(const EnvReader& env, std::initializer_list<std::string_view> names);

// The model a provider kind uses when none is configured.
std::string default_model(std::string_view provider);

// The configuration the environment describes, or nothing (the reason is logged).
std::optional<AiConfig> load_ai_config(const EnvReader& env);
std::optional<AiConfig> load_ai_config();

}  // namespace lumvex::ai
