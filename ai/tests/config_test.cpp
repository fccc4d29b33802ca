#include <gtest/gtest.h>

#include <map>

#include "lumvex/ai/config.hpp"
#include "support/run.hpp"

namespace lumvex::ai {
namespace {

using Env = std::map<std::string, std::string>;
using testing::LogCapture;

EnvReader reader(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

struct Case {
  const char* name;
  Env env;
  bool returned;
  std::string provider, model, key;
  std::string event;  // the one event of lumvexdb_ai::config (level and message)
};

const std::string kAnthropicKey = "sk-ant-abc123";

TEST(LoadAiConfig, follows_the_lookup_rules) {
  const std::vector<Case> cases = {
      {"nothing set", {}, false, "", "", "", "DEBUG No AI API key found \xE2\x80\x94 AI disabled"},
      {"disabled with blanks", {{"LUMVEXDB_AI_ENABLED", " false "}, {"LUMVEXDB_AI_API_KEY", "k"}}, false, "", "", "",
       "INFO AI explicitly disabled via LUMVEXDB_AI_ENABLED"},
      {"disabled reads nothing else", {{"LUMVEXDB_AI_ENABLED", "0"}, {"LUMVEXDB_AI_BASE_URL", "ftp://x"}, {"LUMVEXDB_AI_API_KEY", "k"}},
       false, "", "", "", "INFO AI explicitly disabled via LUMVEXDB_AI_ENABLED"},
      {"False does not disable", {{"LUMVEXDB_AI_ENABLED", "False"}, {"LUMVEXDB_AI_API_KEY", "k"}}, true, "openai", "gpt-4o-mini", "k",
       "INFO AI configured"},
      {"blank switch is unset", {{"LUMVEXDB_AI_ENABLED", "  "}, {"LUMVEXDB_AI_API_KEY", "k"}}, true, "openai", "gpt-4o-mini", "k",
       "INFO AI configured"},
      {"only OPENAI_API_KEY", {{"OPENAI_API_KEY", "sk-1"}}, true, "openai-generic", "gpt-4o-mini", "sk-1", "INFO AI configured"},
      {"only ANTHROPIC_API_KEY", {{"ANTHROPIC_API_KEY", kAnthropicKey}}, false, "", "", "",
       "DEBUG No AI API key found \xE2\x80\x94 AI disabled"},
      {"anthropic-form key", {{"LUMVEXDB_AI_API_KEY", kAnthropicKey}}, true, "anthropic", "claude-haiku-4-5-20251001", kAnthropicKey,
       "INFO AI configured"},
      {"six-byte prefix is openai", {{"LUMVEXDB_AI_API_KEY", "sk-ant"}}, true, "openai", "gpt-4o-mini", "sk-ant", "INFO AI configured"},
      {"short google key", {{"LUMVEXDB_AI_API_KEY", "AIza"}}, true, "google-ai", "gemini-2.5-flash", "AIza", "INFO AI configured"},
      {"first key wins", {{"LUMVEXDB_AI_API_KEY", "a"}, {"LUMVEX_GATEWAY_AI_API_KEY", "b"}}, true, "openai", "gpt-4o-mini", "a",
       "INFO AI configured"},
      {"blank key falls to twin", {{"LUMVEXDB_AI_API_KEY", " \t"}, {"LUMVEX_GATEWAY_AI_API_KEY", "b"}}, true, "openai", "gpt-4o-mini",
       "b", "INFO AI configured"},
      {"generic key beats vendor key",
       {{"LUMVEXDB_AI_PROVIDER", "anthropic"}, {"LUMVEXDB_AI_API_KEY", "x"}, {"ANTHROPIC_API_KEY", "y"}}, true, "anthropic",
       "claude-haiku-4-5-20251001", "x", "INFO AI configured"},
      {"capitalised provider kept", {{"LUMVEXDB_AI_PROVIDER", "Anthropic"}, {"LUMVEXDB_AI_API_KEY", "x"}}, true, "Anthropic",
       "gpt-4o-mini", "x", "INFO AI configured"},
      {"capitalised provider, vendor key only", {{"LUMVEXDB_AI_PROVIDER", "Anthropic"}, {"ANTHROPIC_API_KEY", "y"}}, false, "", "", "",
       "DEBUG No AI API key found \xE2\x80\x94 AI disabled"},
      {"vertex with location", {{"LUMVEXDB_AI_PROVIDER", "vertex-ai"}, {"LUMVEXDB_AI_LOCATION", "us-central1"}}, true, "vertex-ai",
       "google/gemini-2.5-flash", "", "INFO AI configured"},
      {"vertex with only AWS_REGION", {{"LUMVEXDB_AI_PROVIDER", "vertex-ai"}, {"AWS_REGION", "us-east-1"}}, false, "", "", "",
       "WARN vertex-ai requires LUMVEXDB_AI_LOCATION or LUMVEX_GATEWAY_AI_LOCATION"},
      {"bedrock default region", {{"LUMVEXDB_AI_PROVIDER", "aws-bedrock"}, {"AWS_DEFAULT_REGION", "eu-west-1"}}, true, "aws-bedrock",
       "amazon.nova-lite-v1:0", "", "INFO AI configured"},
      {"bedrock without region", {{"LUMVEXDB_AI_PROVIDER", "aws-bedrock"}, {"LUMVEXDB_AI_LOCATION", "eu-west-1"}}, false, "", "", "",
       "WARN aws-bedrock requires AWS_REGION to be set"},
      {"azure without key", {{"LUMVEXDB_AI_PROVIDER", "azure-openai"}}, false, "", "", "",
       "WARN azure-openai requires an API key (LUMVEXDB_AI_API_KEY, LUMVEX_GATEWAY_AI_API_KEY, or AZURE_OPENAI_API_KEY)"},
      {"azure without base url", {{"LUMVEXDB_AI_PROVIDER", "azure-openai"}, {"AZURE_OPENAI_API_KEY", "z"}}, false, "", "", "",
       "WARN azure-openai requires LUMVEXDB_AI_BASE_URL or LUMVEX_GATEWAY_AI_BASE_URL"},
      {"base url without scheme", {{"LUMVEXDB_AI_API_KEY", "k"}, {"LUMVEXDB_AI_BASE_URL", "HTTPS://x"}}, false, "", "", "",
       "ERROR AI base URL must include protocol (http:// or https://)"},
      {"bare http:// passes", {{"LUMVEXDB_AI_API_KEY", "k"}, {"LUMVEXDB_AI_BASE_URL", "http://"}}, true, "openai", "gpt-4o-mini", "k",
       "INFO AI configured"},
      {"invalid unicode is unset", {{"LUMVEXDB_AI_API_KEY", "\xFF\xFE"}, {"OPENAI_API_KEY", "v"}}, true, "openai-generic",
       "gpt-4o-mini", "v", "INFO AI configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto cfg = load_ai_config(reader(c.env));
    ASSERT_EQ(cfg.has_value(), c.returned);
    if (cfg) {
      EXPECT_EQ(cfg->provider, c.provider);
      EXPECT_EQ(cfg->model, c.model);
      EXPECT_EQ(cfg->api_key ? std::string(cfg->api_key->view()) : "", c.key);
    }
    auto events = logs.with_target("lumvexdb_ai::config");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::string(log::level_text(events[0].level)) + " " + events[0].message, c.event);
  }
}

TEST(LoadAiConfig, logs_configured_fields_without_secrets) {
  LogCapture logs;
  auto cfg = load_ai_config(reader({{"LUMVEXDB_AI_PROVIDER", "openai-generic"},
                                    {"LUMVEXDB_AI_API_KEY", "secret-key-text"},
                                    {"LUMVEXDB_AI_BASE_URL", " http://127.0.0.1:1/v1 "},
                                    {"LUMVEXDB_AI_CREDENTIALS", "cred-text"},
                                    {"LUMVEXDB_AI_PROJECT_ID", "proj-text"}}));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->base_url, "http://127.0.0.1:1/v1");
  auto events = logs.with_target("lumvexdb_ai::config");
  ASSERT_EQ(events.size(), 1u);
  std::vector<std::string> names;
  for (auto& f : events[0].fields) names.push_back(f.name + "=" + f.value);
  EXPECT_EQ(names, (std::vector<std::string>{"provider=openai-generic", "model=gpt-4o-mini", "base_url=http://127.0.0.1:1/v1",
                                             "region=(none)", "timeout_secs=60"}));
  const std::string line = log::format_body(events[0]);
  for (auto secret : {"secret-key-text", "cred-text", "proj-text"}) EXPECT_EQ(line.find(secret), std::string::npos);
}

TEST(LoadAiConfig, parses_the_timeout_and_picks_regions) {
  const std::vector<std::pair<std::string, std::uint64_t>> timeouts = {
      {"0", 0}, {"+5", 5}, {"120", 120}, {"+", 60}, {"-", 60}, {"-5", 60}, {"5s", 60},
      {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 60}};
  for (const auto& [text, want] : timeouts) {
    SCOPED_TRACE(text);
    auto cfg = load_ai_config(reader({{"LUMVEXDB_AI_API_KEY", "k"}, {"LUMVEXDB_AI_TIMEOUT_SECS", text}}));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->timeout_secs, want);
  }
  auto bedrock = load_ai_config(reader(
      {{"LUMVEXDB_AI_PROVIDER", "aws-bedrock"}, {"AWS_REGION", "us-east-1"}, {"LUMVEXDB_AI_LOCATION", "eu-west-3"}}));
  ASSERT_TRUE(bedrock);
  EXPECT_EQ(bedrock->region, "eu-west-3");
}

}  // namespace
}  // namespace lumvex::ai
