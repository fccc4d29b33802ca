#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "lumvex/core/async/test_context.hpp"
#include "lumvex/ai/anthropic.hpp"
#include "support/fake_server.hpp"
#include "support/run.hpp"

namespace lumvex::ai {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::run_task;

std::string reason(const AppError& e) {
  const auto* ai = e.get_if<errors::AIServiceError>();
  return ai ? ai->reason : "<not AI>";
}

std::unique_ptr<AiProvider> anthropic(const std::string& base, std::string key = "ant-key") {
  AiConfig c;
  c.provider = "anthropic";
  c.model = "claude-x";
  c.api_key = SecretString(key);
  c.base_url = base;
  c.timeout_secs = 10;
  auto p = new_anthropic_provider(c);
  EXPECT_TRUE(p);
  return std::move(*p);
}

TEST(Anthropic, sends_the_messages_request) {
  FakeServer fake;
  auto p = anthropic(fake.base_url() + "//");
  fake.push(testing::json_answer(200, R"({"content":[{"type":"text","text":"SELECT 2"}],"model":"claude-y","usage":{"input_tokens":12}})"));
  auto r = run_task(p->generate_sql("asked", "count rows"));
  ASSERT_TRUE(r) << reason(r.error());
  EXPECT_EQ(r->content, "SELECT 2");
  EXPECT_EQ(r->model, "claude-y");
  EXPECT_EQ(r->provider, "anthropic");
  EXPECT_EQ(r->usage, (TokenUsage{12, std::nullopt, 12}));
  auto req = fake.requests().at(0);
  EXPECT_EQ(req.target, "/v1/messages");
  std::vector<std::string> names;
  for (auto& [n, v] : req.headers)
    if (n == "x-api-key" || n == "anthropic-version" || n == "content-type") names.push_back(n + "=" + v);
  EXPECT_EQ(names, (std::vector<std::string>{"x-api-key=ant-key", "anthropic-version=2023-06-01", "content-type=application/json"}));
  EXPECT_EQ(req.body, R"({"model":"asked","max_tokens":4096,"system":"You are a SQL expert. Output only valid SQL, no explanation.",)"
                      R"("messages":[{"role":"user","content":"count rows"}]})");
}

TEST(Anthropic, reads_answer_variants) {
  FakeServer fake;
  auto p = anthropic(fake.base_url());
  struct Case {
    std::string body;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"content":[{"text":""}]})", true, ""},
      {R"({"content":[{"type":"tool"},{"text":"later"}]})", false, "Anthropic response missing content"},
      {R"({"content":[]})", false, "Anthropic response missing content"},
      {R"({"content":"x"})", false, "Anthropic response missing content"},
      {"[", false, "Failed to parse Anthropic response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake.push(testing::json_answer(200, c.body));
    std::vector<ChatMessage> msgs{{"system", "kept"}};
    auto r = run_task(p->chat("m", msgs, ""));
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->content, c.text);
      EXPECT_FALSE(r->usage);
    } else {
      EXPECT_TRUE(reason(r.error()).starts_with(c.text)) << reason(r.error());
    }
  }
  EXPECT_EQ(fake.requests().at(0).body, R"({"model":"m","max_tokens":4096,"system":"","messages":[{"role":"system","content":"kept"}]})");
}

TEST(Anthropic, maps_statuses) {
  const std::string body300 = std::string(199, 'x') + "\xC3\xA9" + std::string(99, 'y');
  struct Case {
    int status;
    std::string body;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {401, "", "Anthropic API key is invalid or expired (401)"},
      {403, "", "Access denied by Anthropic (403)"},
      {404, "", "Model not found (404)"},
      {429, "", "Rate limited by Anthropic (429)"},
      {529, "", "Anthropic service error (529)"},
      {400, body300, "Anthropic API error (400): " + std::string(199, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(reason(anthropic_status_error(c.status, c.body)), c.reason);
  AiConfig none;
  none.model = "m";
  EXPECT_EQ(reason(new_anthropic_provider(none).error()), "Anthropic provider requires an API key");
}

struct StreamOutcome {
  Result<AiResponse> result;
  std::vector<std::string> pieces;
};

StreamOutcome stream(const AiProvider& p) {
  lumvex::TestContext ioc;
  auto [tx, rx] = async::make_channel<std::string>(2);
  auto pieces = std::make_shared<std::vector<std::string>>();
  auto reader = [](async::ChannelReceiver<std::string> rx, std::shared_ptr<std::vector<std::string>> out) -> Task<void> {
    while (auto piece = co_await rx.receive()) out->push_back(*piece);
  };
  boost::asio::co_spawn(ioc, reader(std::move(rx), pieces), boost::asio::detached);
  std::vector<ChatMessage> msgs{{"user", "hi"}};
  auto fut = boost::asio::co_spawn(ioc, p.chat_stream("m", msgs, "sys", std::move(tx)), boost::asio::use_future);
  ioc.run();
  return StreamOutcome{fut.get(), *pieces};
}

std::string delta(std::string_view text) {
  return "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"" +
         std::string(text) + "\"}}\n\n";
}

TEST(AnthropicStream, reads_events_in_their_real_order) {
  FakeServer fake;
  auto p = anthropic(fake.base_url());
  const std::string split_me = delta("H\xC3\xA9l");
  const auto cut = split_me.find("\xC3") + 1;
  fake.push(testing::sse_answer(
      {"event: message_start\r\ndata: {\"type\":\"message_start\",\"message\":{\"model\":\"claude-z\",\"usage\":{\"input_tokens\":25}}}\r\n\r\n",
       "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0}\n\n", "event: ping\ndata: {\"type\": \"ping\"}\n\n",
       split_me.substr(0, cut), split_me.substr(cut), "data:{\"type\":\"content_block_delta\",\"delta\":{\"text\":\"no space\"}}\n",
       "data: {\"type\":\"content_block_delta\",\"delta\":{}}\n", delta("lo"),
       "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":40}}\n\n",
       "data: {\"type\":\"message_stop\"}\n\n", delta("unterminated").substr(0, delta("unterminated").size() - 2)},
      3ms));
  auto out = stream(*p);
  ASSERT_TRUE(out.result) << reason(out.result.error());
  EXPECT_EQ(out.pieces, (std::vector<std::string>{"H\xC3\xA9l", "lo"}));
  EXPECT_EQ(out.result->content, "H\xC3\xA9llo");
  EXPECT_EQ(out.result->model, "claude-z");
  EXPECT_EQ(out.result->usage, (TokenUsage{25, 40, 65}));
  EXPECT_EQ(fake.requests().at(0).body,
            R"({"model":"m","max_tokens":4096,"system":"sys","messages":[{"role":"user","content":"hi"}],"stream":true})");
}

TEST(AnthropicStream, usage_before_start_is_ignored_and_an_error_event_fails_the_call) {
  FakeServer fake;
  auto p = anthropic(fake.base_url());
  fake.push(testing::sse_answer({"data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":4}}\n", delta("part"),
                                 "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n"}));
  auto out = stream(*p);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(reason(out.result.error()), "Stream error: overloaded_error: Overloaded");
  EXPECT_EQ(out.pieces, std::vector<std::string>{"part"});

  fake.push(testing::sse_answer({"data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":4}}\n"}));
  auto empty = stream(*p);
  ASSERT_TRUE(empty.result);
  EXPECT_EQ(empty.result->content, "");
  EXPECT_FALSE(empty.result->usage);
}

TEST(AnthropicStream, failures_before_the_body_send_nothing) {
  FakeServer fake;
  auto p = anthropic(fake.base_url());
  fake.push(testing::json_answer(429, "{}"));
  auto out = stream(*p);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(reason(out.result.error()), "Rate limited by Anthropic (429)");
  EXPECT_TRUE(out.pieces.empty());
  auto bad = anthropic(fake.base_url(), "k\r\nx: y");
  EXPECT_FALSE(stream(*bad).result);
  EXPECT_EQ(fake.connections_accepted(), 1u);
}

}  // namespace
}  // namespace lumvex::ai
