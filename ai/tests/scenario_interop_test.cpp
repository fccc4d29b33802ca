/*
 * Checks that the OpenAI-style, Anthropic and Google token clients read the fake's scripted
 * scenario answers the same way in blocking and streaming form. A Scenario fixture starts one fake
 * server per test. Its handler serves both the chat scenarios and the token endpoints, with a
 * fresh service account whose key the token path is checked against. The stream helper drives one
 * chat_stream call to completion on its own context and hands back the final result together with
 * every streamed piece joined in order.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "lumvex/core/async/test_context.hpp"
#include "lumvex/ai/anthropic.hpp"
#include "lumvex/ai/openai.hpp"
#include "lumvex/ai/vertex_ai.hpp"
#include "support/run.hpp"
#include "support/scenarios.hpp"

// The same answers check.mjs reads with the vendors' clients: what they read, ours must.
namespace lumvex::ai {
namespace {

using testing::run_task;

struct Outcome {
  Result<AiResponse> result;
  std::string pieces;
};

// The reader owns the receiving end and appends each piece to a shared string until receive yields
// nothing; the string is shared so it outlives the reader's frame and can be read after run
// returns.
Outcome stream(const AiProvider& p) {
  lumvex::TestContext ioc;
  auto [tx, rx] = async::make_channel<std::string>(1);
  auto text = std::make_shared<std::string>();
  auto reader = [](async::ChannelReceiver<std::string> rx, std::shared_ptr<std::string> out) -> Task<void> {
    while (auto piece = co_await rx.receive()) *out += *piece;
  };
  boost::asio::co_spawn(ioc, reader(std::move(rx), text), boost::asio::detached);
  std::vector<ChatMessage> msgs{{"user", "hi"}};
  auto fut = boost::asio::co_spawn(ioc, p.chat_stream("m", msgs, "", std::move(tx)), boost::asio::use_future);
  // Runs both coroutines until no work is left, so the future is ready by the time get is called.
  ioc.run();
  return Outcome{fut.get(), *text};
}

class Scenario : public ::testing::Test {
 protected:
  Scenario() {
    account = std::make_shared<testing::TestServiceAccount>();
    // The token URI points back at this same fake, so the service-account grant is answered by the
    // scenario handler.
    token_uri = fake.base_url() + "/token";
    fake.set_handler(testing::scenario_handler(account, token_uri));
  }
  AiConfig config(std::string provider, std::string base) const {
    AiConfig c;
    c.provider = std::move(provider);
    c.model = "m";
    c.api_key = SecretString("k");
    c.base_url = std::move(base);
    return c;
  }
  testing::FakeServer fake;
  std::shared_ptr<testing::TestServiceAccount> account;
  std::string token_uri;
};

TEST_F(Scenario, openai_style_answers_match) {
  // The factory's result is dereferenced and its provider moved out; the OpenAI-style client is
  // given the /v1 prefix, while the Anthropic one below gets the bare base URL.
  auto p = std::move(*new_openai_provider(config("openai", fake.base_url() + "/v1")));
  std::vector<ChatMessage> msgs{{"user", "hi"}};
  auto done = run_task(p->chat("m", msgs, ""));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->content, testing::kScenarioText);
  EXPECT_EQ(done->usage->total_tokens, 7u);
  auto s = stream(*p);
  ASSERT_TRUE(s.result);
  EXPECT_EQ(s.pieces, testing::kScenarioText);
  EXPECT_EQ(s.result->usage->total_tokens, 7u);
}

TEST_F(Scenario, anthropic_answers_match) {
  auto p = std::move(*new_anthropic_provider(config("anthropic", fake.base_url())));
  std::vector<ChatMessage> msgs{{"user", "hi"}};
  auto done = run_task(p->chat("m", msgs, ""));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->content, testing::kScenarioText);
  auto s = stream(*p);
  ASSERT_TRUE(s.result);
  EXPECT_EQ(s.pieces, testing::kScenarioText);
  EXPECT_EQ(s.result->usage->completion_tokens, 40u);
}

// Covers both token paths: a signed JWT grant posted to the fake's /token, and the metadata
// source, which takes a bare host:port with no scheme.
TEST_F(Scenario, google_tokens_match) {
  auto source = service_account_token_source(account->key_json(token_uri));
  ASSERT_TRUE(source);
  std::vector<std::string> scopes{std::string(kCloudPlatformScope)};
  auto token = run_task((*source)->get_access_token(scopes));
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(token->view(), testing::kScenarioToken);
  auto meta = metadata_token_source("127.0.0.1:" + std::to_string(fake.port()));
  auto from_meta = run_task(meta->get_access_token(scopes));
  ASSERT_TRUE(from_meta) << from_meta.error();
  EXPECT_EQ(from_meta->view(), testing::kScenarioToken);
}

}  // namespace
}  // namespace lumvex::ai
