/*
 * Checks the registry that build_ai_provider_registry returns. It must hold seven factories, each
 * announced by a log event in a fixed order. An unknown id must yield nothing and one warning, and
 * known ids must build providers through their factories. Matching is exact, so a change of case,
 * a trailing space or a suffix makes an id unknown.
 */
#include <gtest/gtest.h>

#include "lumvex/ai/factory.hpp"
#include "support/run.hpp"

namespace lumvex::ai {
namespace {

using testing::LogCapture;
using testing::run_task;

TEST(ProviderRegistry, registers_every_factory_in_order) {
  LogCapture logs;
  auto registry = build_ai_provider_registry();
  EXPECT_EQ(registry.size(), 7u);
  std::vector<std::string> got;
  // Each factory logs one event naming its provider id and display name; joining them as
  // "provider/name" fixes the order.
  for (auto& r : logs.with_target("lumvexdb_ai::factory")) {
    EXPECT_EQ(r.message, "Registered AI provider factory");
    got.push_back(LogCapture::field(r, "provider") + "/" + LogCapture::field(r, "name"));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"openai/OpenAI", "openai-generic/OpenAI-Generic", "anthropic/Anthropic",
                                           "google-ai/Google AI", "azure-openai/Azure OpenAI", "aws-bedrock/AWS Bedrock",
                                           "vertex-ai/Vertex AI"}));
}

TEST(ProviderRegistry, unknown_ids_give_nothing_and_a_warning) {
  auto registry = build_ai_provider_registry();
  for (std::string id : {"OpenAI", "openai ", "aws-bedrock-x"}) {
    LogCapture logs;
    AiConfig c;
    c.provider = id;
    c.model = "m";
    c.api_key = SecretString("k");
    // No value comes back for an unknown id, and exactly one warning names it as given.
    auto made = run_task(registry.create_provider(c));
    EXPECT_FALSE(made.has_value());
    auto events = logs.with_target("lumvexdb_ai::factory");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "Unknown AI provider");
    EXPECT_EQ(LogCapture::field(events[0], "provider"), id);
  }
}

TEST(ProviderRegistry, creates_through_the_factories) {
  auto registry = build_ai_provider_registry();
  struct Case {
    std::string provider;
    std::string id;
    std::string display;
  };
  // openai-generic builds a provider with id "openai" and label "OpenAI". Google's provider label
  // "Google AI (Gemini)" differs from its registered name "Google AI".
  for (const auto& c : std::vector<Case>{{"openai", "openai", "OpenAI"},
                                         {"openai-generic", "openai", "OpenAI"},
                                         {"anthropic", "anthropic", "Anthropic"},
                                         {"google-ai", "google-ai", "Google AI (Gemini)"}}) {
    AiConfig cfg;
    cfg.provider = c.provider;
    cfg.model = "m";
    cfg.api_key = SecretString("k");
    auto made = run_task(registry.create_provider(cfg));
    ASSERT_TRUE(made && *made);
    EXPECT_EQ((**made)->id(), c.id);
    EXPECT_EQ((**made)->display_name(), c.display);
  }
  // A replaced registration leaves one entry.
  AiProviderRegistry r;
  // The registry still owns the factory, so the shared_ptr is given a deleter that does nothing.
  // Registering the same id twice leaves one entry.
  r.register_factory(std::shared_ptr<const AiProviderFactory>(registry.find("openai"), [](const AiProviderFactory*) {}));
  r.register_factory(std::shared_ptr<const AiProviderFactory>(registry.find("openai"), [](const AiProviderFactory*) {}));
  EXPECT_EQ(r.size(), 1u);
}

}  // namespace
}  // namespace lumvex::ai
