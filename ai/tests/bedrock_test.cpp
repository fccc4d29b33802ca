#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "lumvex/core/async/test_context.hpp"
#include "lumvex/ai/bedrock.hpp"
#include "lumvex/ai/factory.hpp"
#include "lumvex/ai/retry.hpp"
#include "lumvex/core/aws/event_stream.hpp"
#include "lumvex/core/aws/sigv4.hpp"
#include "lumvex/core/json/reader.hpp"
#include "bedrock_timeouts.hpp"
#include "support/bedrock_fake.hpp"
#include "support/fake_server.hpp"
#include "support/run.hpp"

namespace lumvex::ai {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::run_task;
using testing::Script;

const errors::AIServiceError& ai_of(const AppError& e) {
  static const errors::AIServiceError none{"<not AI>", ""};
  const auto* ai = e.get_if<errors::AIServiceError>();
  return ai ? *ai : none;
}

constexpr const char* kModel = "amazon.nova-lite-v1:0";
constexpr const char* kRegion = testing::kBedrockRegion;
using testing::error_answer;
using testing::event;
using testing::exception_frame;
using testing::FakeBedrock;
using testing::stream_answer;
using testing::text_delta;

struct Env {
  std::map<std::string, std::string> vars;
  aws::EnvLookup lookup() const {
    auto v = vars;
    return [v](const char* name) -> std::optional<std::string> {
      auto it = v.find(name);
      if (it == v.end()) return std::nullopt;
      return it->second;
    };
  }
};

// An environment with no ambient credentials and the runtime on the fake.
Env base_env(const FakeBedrock& fake) {
  return Env{{{"AWS_ENDPOINT_URL_BEDROCK_RUNTIME", fake.endpoint()},
              {"AWS_EC2_METADATA_DISABLED", "true"},
              {"HOME", "/nonexistent"},
              {"AWS_REGION", "us-east-1"},
              {"AWS_ACCESS_KEY_ID", "AKIDENVIRONMENT"},
              {"AWS_SECRET_ACCESS_KEY", "env-secret/+"}}};
}

AiConfig config(std::optional<std::string> key = std::nullopt) {
  AiConfig c;
  c.provider = "aws-bedrock";
  c.model = kModel;
  c.region = kRegion;
  if (key) c.api_key = SecretString(*key);
  return c;
}

AiProviderBox make(const AiConfig& c, const Env& env) {
  auto p = run_task(new_bedrock_provider(c, env.lookup()));
  EXPECT_TRUE(p) << ai_of(p.error()).reason;
  return p ? std::move(*p) : nullptr;
}

const std::string kConverseOk =
    R"({"output":{"message":{"role":"assistant","content":[{"text":"SELECT 1"}]}},"stopReason":"end_turn",)"
    R"("usage":{"inputTokens":10,"outputTokens":5,"totalTokens":99}})";

TEST(Bedrock, signed_converse_is_accepted_with_and_without_a_session_token) {
  for (bool token : {false, true}) {
    SCOPED_TRACE(token);
    FakeBedrock fake;
    fake.answer([](const RecordedRequest&) { return testing::json_answer(200, kConverseOk); });
    Env env = base_env(fake);
    if (token) env.vars["AWS_SESSION_TOKEN"] = "FwoGZXIvYXdzEJr//token+";
    auto p = make(config(), env);
    std::vector<ChatMessage> msgs{{"Assistant", "a"}, {"system", "b"}, {"assistant", ""}, {"user", "d"}};
    auto r = run_task(p->chat("amazon.nova-lite-v1:0", msgs, ""));
    ASSERT_TRUE(r) << ai_of(r.error()).reason;
    EXPECT_EQ(fake.problems(), std::vector<std::string>{});
    EXPECT_EQ(r->content, "SELECT 1");
    EXPECT_EQ(r->provider, "aws-bedrock");
    EXPECT_EQ(r->usage, (TokenUsage{10, 5, 15}));
    auto req = fake.requests().at(0);
    EXPECT_EQ(req.target, "/model/amazon.nova-lite-v1%3A0/converse");
    EXPECT_EQ(req.has_header("x-amz-security-token"), token);
    EXPECT_EQ(req.body,
              R"({"messages":[{"role":"user","content":[{"text":"a"}]},{"role":"user","content":[{"text":"b"}]},)"
              R"({"role":"assistant","content":[{"text":""}]},{"role":"user","content":[{"text":"d"}]}],)"
              R"("system":[{"text":""}]})");
  }
}

TEST(Bedrock, reads_converse_answer_variants) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> content;
    std::optional<TokenUsage> usage;
  };
  const std::vector<Case> cases = {
      {"no usage", R"({"output":{"message":{"content":[{"text":"```sql\nSELECT 2\n```"}]}}})",
       "```sql\nSELECT 2\n```", std::nullopt},
      {"reasoning first",
       R"({"output":{"message":{"content":[{"reasoningContent":{"reasoningText":{"text":"hm"}}},{"text":"x"}]}}})",
       std::nullopt, std::nullopt},
      {"no content", R"({"output":{"message":{"content":[]}}})", std::nullopt, std::nullopt},
      {"no output", R"({"usage":{"inputTokens":1,"outputTokens":1}})", std::nullopt, std::nullopt},
  };
  FakeBedrock fake;
  auto p = make(config(), base_env(fake));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.answer([&](const RecordedRequest&) { return testing::json_answer(200, c.body); });
    auto r = run_task(p->generate_sql("m2", "count"));
    if (c.content) {
      ASSERT_TRUE(r) << ai_of(r.error()).reason;
      EXPECT_EQ(r->content, *c.content);
      EXPECT_EQ(r->model, "m2");
      EXPECT_EQ(r->usage, c.usage);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(ai_of(r.error()).reason, "Bedrock response missing text content");
      EXPECT_EQ(ai_of(r.error()).action, "Try rephrasing your question");
    }
  }
  EXPECT_EQ(p->model(), kModel);
  EXPECT_EQ(run_task(p->list_models()).value(), std::vector<std::string>{kModel});
  EXPECT_NE(fake.requests().back().body.find("You are a SQL expert. Output only valid SQL, no explanation."),
            std::string::npos);
}

const std::string kRow2Action =
    "Ensure the IAM role/user has bedrock:InvokeModel and bedrock:InvokeModelWithResponseStream permissions. Also "
    "verify you have requested access to the model in the AWS Console (Bedrock > Model access).";
const std::string kRow4Action =
    "Wait a moment and try again. If this persists, request a quota increase in the AWS Console (Service Quotas > "
    "Amazon Bedrock).";
const std::string kRow5Action =
    "Check that the model ID and request format are correct. Some models require specific content types or message "
    "formats.";
const std::string kRow6Action = "Check AWS credentials, region, and model access.";

TEST(Bedrock, service_errors_become_hints_end_to_end) {
  struct Case {
    int status;
    std::string type;
    std::string message;
    std::string reason;
    std::string action_start;
    bool transient;
  };
  const std::string ctx = "Bedrock Converse API error";
  const std::vector<Case> cases = {
      {400, "ValidationException", "Malformed input request", ctx + ": service error", kRow5Action, false},
      {403, "AccessDeniedException", "You don't have access", ctx + ": access denied. The AWS credentials are valid but lack permission to invoke this Bedrock model.", kRow2Action, false},
      {404, "ResourceNotFoundException", "Model not found", ctx + ": model not found.", "Check the model ID in LUMVEX_GATEWAY_AI_MODEL.", false},
      {429, "ThRottlingException", "Too many requests", ctx + ": rate limited by Bedrock.", kRow4Action, true},
      {403, "AccessDeniedException", "Rate exceeded", ctx + ": access denied. The AWS credentials are valid but lack permission to invoke this Bedrock model.", kRow2Action, false},
      {500, "InternalServerException", "oops", ctx + ": service error", kRow6Action, true},
      {503, "ServiceUnavailableException", "later", ctx + ": service error", kRow6Action, true},
  };
  FakeBedrock fake;
  auto p = make(config(), base_env(fake));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.status));
    fake.answer([&](const RecordedRequest&) { return error_answer(c.status, c.type, c.message); });
    auto r = run_task(p->chat(kModel, {{"user", "q"}}, "s"));
    ASSERT_FALSE(r);
    const auto& e = ai_of(r.error());
    EXPECT_EQ(e.reason, c.reason);
    EXPECT_TRUE(e.action.starts_with(c.action_start)) << e.action;
    EXPECT_EQ(is_transient_ai_error(r.error()), c.transient);
  }
  EXPECT_EQ(fake.requests().size(), cases.size());  // one attempt each
}

TEST(Bedrock, json_error_type_is_read_when_the_header_is_absent) {
  FakeBedrock fake;
  fake.answer([](const RecordedRequest&) {
    return testing::json_answer(400, R"({"__type":"com.amazon.coral.validate#ValidationException","message":"bad"})");
  });
  auto p = make(config(), base_env(fake));
  auto r = run_task(p->chat(kModel, {{"user", "q"}}, "s"));
  ASSERT_FALSE(r);
  EXPECT_EQ(ai_of(r.error()).action, kRow5Action);
}

TEST(Bedrock, local_failures_are_hinted_and_send_nothing) {
  FakeBedrock fake;
  const std::string ctx = "Bedrock Converse API error";
  struct Case {
    const char* name;
    std::string region;
    std::string model;
    std::map<std::string, std::string> env_changes;  // "" removes
    std::string reason;
    std::string action_start;
  };
  const std::vector<Case> cases = {
      {"host injection", "x.example/#", kModel, {}, ctx + ": failed to construct request", kRow6Action},
      {"empty region", "", kModel, {}, ctx + ": failed to construct request", kRow6Action},
      {"dot model", kRegion, "..", {}, ctx + ": failed to construct request", kRow6Action},
      {"no credentials", kRegion, kModel, {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}},
       ctx + ": no AWS credentials found. The AWS SDK could not locate any credentials (environment variables, config "
             "files, or EC2 instance metadata).",
       "If running in Docker on EC2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = base_env(fake);
    for (const auto& [k, v] : c.env_changes)
      if (v.empty()) env.vars.erase(k); else env.vars[k] = v;
    AiConfig cfg = config();
    cfg.region = c.region;
    auto p = make(cfg, env);
    auto r = run_task(p->chat(c.model, {{"user", "q"}}, "s"));
    ASSERT_FALSE(r);
    EXPECT_EQ(ai_of(r.error()).reason, c.reason);
    EXPECT_TRUE(ai_of(r.error()).action.starts_with(c.action_start));
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST(Bedrock, refused_port_is_a_dispatch_failure) {
  FakeBedrock fake;
  Env env = base_env(fake);
  int port = 0;
  {
    FakeServer gone;
    port = gone.port();
  }
  env.vars["AWS_ENDPOINT_URL_BEDROCK_RUNTIME"] = "http://127.0.0.1:" + std::to_string(port);
  auto p = make(config(), env);
  auto r = run_task(p->chat(kModel, {{"user", "q"}}, "s"));
  ASSERT_FALSE(r);
  EXPECT_EQ(ai_of(r.error()).reason, "Bedrock Converse API error: dispatch failure");
  EXPECT_EQ(ai_of(r.error()).action, kRow6Action);
  EXPECT_TRUE(is_transient_ai_error(r.error()));
}

TEST(Bedrock, hint_table_rows_and_kinds) {
  struct Case {
    BedrockFailure f;
    std::string reason_tail;
    std::string action_start;
  };
  const std::vector<Case> cases = {
      {{"request has timed out", "", "", {}, true}, ": request has timed out", kRow6Action},
      {{"dispatch failure", "", "", {"failed to load credentials: profile p uses sso_session"}, false},
       ": no AWS credentials found.", "If running in Docker"},
      {{"service error", "accessdeniedexception", "rate exceeded", {}, false}, ": access denied.", kRow2Action},
      {{"service error", "x", "Model foo is not found", {}, false}, ": model not found.", "Check the model ID"},
      {{"response error", "", "", {"message CRC mismatch"}, false}, ": response error", kRow6Action},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.f.description());
    auto e = bedrock_error_hint("Bedrock ConverseStream error", c.f);
    EXPECT_TRUE(ai_of(e).reason.starts_with("Bedrock ConverseStream error" + c.reason_tail)) << ai_of(e).reason;
    EXPECT_TRUE(ai_of(e).action.starts_with(c.action_start));
    EXPECT_EQ(ai_of(e).transient, c.f.transient);
  }
  // The transient flag reaches no text and no comparison.
  errors::AIServiceError a{"r", "a"};
  errors::AIServiceError b{"r", "a", true};
  EXPECT_EQ(a, b);
}

class NoSleep final : public RetrySleeper {
 public:
  Task<void> sleep(std::chrono::nanoseconds) const override { co_return; }
};

TEST(Bedrock, retrying_provider_repeats_throttling_only) {
  struct Case {
    int status;
    std::string type;
    std::size_t calls;
  };
  for (const auto& c : std::vector<Case>{{400, "ValidationException", 1}, {429, "ThrottlingException", 4}}) {
    SCOPED_TRACE(c.type);
    FakeBedrock fake;
    fake.answer([&](const RecordedRequest&) { return error_answer(c.status, c.type, "m"); });
    RetryingProvider p(make(config(), base_env(fake)), RetryPolicy{}, std::make_shared<NoSleep>());
    auto r = run_task(p.chat(kModel, {{"user", "q"}}, "s"));
    ASSERT_FALSE(r);
    EXPECT_EQ(fake.requests().size(), c.calls);
  }
}

// Records each wait instead of sleeping.
class RecordingSleeper final : public RetrySleeper {
 public:
  Task<void> sleep(std::chrono::nanoseconds d) const override {
    std::lock_guard lock(mu_);
    waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    co_return;
  }
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::chrono::milliseconds> waits_;
};

TEST(Bedrock, transient_failures_are_repeated_by_the_decorator_alone) {
  for (const auto& [status, type] : std::vector<std::pair<int, std::string>>{
           {503, "ServiceUnavailableException"}, {429, "ThrottlingException"}}) {
    SCOPED_TRACE(type);
    FakeBedrock fake;
    fake.answer([&, status = status, type = type](const RecordedRequest&) { return error_answer(status, type, "m"); });
    Env env = base_env(fake);
    // The AWS setting names no second retry layer: one call is sent once by the provider.
    env.vars["AWS_MAX_ATTEMPTS"] = "3";
    EXPECT_FALSE(run_task(make(config(), env)->chat(kModel, {{"user", "q"}}, "s")));
    EXPECT_EQ(fake.requests().size(), 1u);

    auto sleeper = std::make_shared<RecordingSleeper>();
    RetryingProvider p(make(config(), env), RetryPolicy{}, sleeper);
    EXPECT_FALSE(run_task(p.chat(kModel, {{"user", "q"}}, "s")));
    EXPECT_EQ(fake.requests().size(), 1u + 4u);
    EXPECT_EQ(sleeper->waits(), (std::vector<std::chrono::milliseconds>{200ms, 300ms, 450ms}));
  }
}

TEST(BedrockSetup, region_and_explicit_keys) {
  FakeBedrock fake;
  fake.answer([](const RecordedRequest&) { return testing::json_answer(200, kConverseOk); });
  AiConfig none = config(R"({"access_key_id":"AKIDJSONKEYS","secret_access_key":"json-secret"})");
  none.region.reset();
  auto missing = run_task(new_bedrock_provider(none, base_env(fake).lookup()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(ai_of(missing.error()).reason, "AWS Bedrock requires a region");
  EXPECT_EQ(ai_of(missing.error()).action, "Enter an AWS region (e.g. us-east-1) in Settings > AI");

  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::string key_id;  // empty: the set-up fails
  };
  const std::vector<Case> cases = {
      {"json keys beat the environment", R"( {"access_key_id":"AKIDJSONKEYS","secret_access_key":"json-secret","session_token":"x"} )", "AKIDJSONKEYS"},
      {"no key", std::nullopt, "AKIDENVIRONMENT"},
      {"reset state", R"({"access_key_id":" ","secret_access_key":""})", "AKIDENVIRONMENT"},
      {"plain text", "AKIDJSONKEYS", ""},
      {"member twice", R"({"access_key_id":"A","access_key_id":"B","secret_access_key":"s"})", ""},
      {"text behind", R"({"access_key_id":"A","secret_access_key":"s"} x)", ""},
      {"empty secret", R"({"access_key_id":"A","secret_access_key":""})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = run_task(new_bedrock_provider(config(c.key), base_env(fake).lookup()));
    if (c.key_id.empty()) {
      ASSERT_FALSE(made);
      EXPECT_EQ(ai_of(made.error()).reason,
                "AWS Bedrock keys must be a JSON object with access_key_id and secret_access_key");
      EXPECT_EQ(ai_of(made.error()).action, "Re-enter the AWS keys in Settings > AI");
      continue;
    }
    ASSERT_TRUE(made);
    auto r = run_task((*made)->chat(kModel, {{"user", "q"}}, "s"));
    ASSERT_TRUE(r) << ai_of(r.error()).reason;
    EXPECT_EQ(fake.key_ids().back(), c.key_id);
  }
  EXPECT_EQ(fake.problems(), std::vector<std::string>{});
}

TEST(BedrockSetup, registered_as_aws_bedrock) {
  auto reg = build_ai_provider_registry();
  const auto* f = reg.find("aws-bedrock");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->display_name(), "AWS Bedrock");
}

struct StreamOutcome {
  Result<AiResponse> result;
  std::vector<std::string> pieces;
  bool closed = false;
};

StreamOutcome stream(const AiProvider& p, std::size_t capacity = 2) {
  lumvex::TestContext ioc;
  auto [tx, rx] = async::make_channel<std::string>(capacity);
  auto out = std::make_shared<StreamOutcome>();
  auto reader = [](async::ChannelReceiver<std::string> rx, std::shared_ptr<StreamOutcome> out) -> Task<void> {
    while (auto piece = co_await rx.receive()) out->pieces.push_back(*piece);
    out->closed = true;
  };
  boost::asio::co_spawn(ioc, reader(std::move(rx), out), boost::asio::detached);
  std::vector<ChatMessage> msgs{{"user", "hi"}};
  auto fut = boost::asio::co_spawn(ioc, p.chat_stream(kModel, msgs, "sys", std::move(tx)), boost::asio::use_future);
  ioc.run();
  StreamOutcome o{fut.get(), out->pieces, out->closed};
  return o;
}

TEST(BedrockStream, deltas_usage_and_ignored_events) {
  const std::string meta1 = event("metadata", R"({"usage":{"inputTokens":1,"outputTokens":2},"metrics":{}})");
  const std::string meta2 = event("metadata", R"({"usage":{"inputTokens":7,"outputTokens":3,"totalTokens":50}})");
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::vector<std::size_t> cuts;
    std::vector<std::string> pieces;
    std::string content;
    TokenUsage usage;
  };
  const std::vector<Case> cases = {
      {"split frames",
       {event("messageStart", R"({"role":"assistant"})"), text_delta("SEL"), text_delta(""), text_delta("ECT 1"),
        event("messageStop", R"({"stopReason":"end_turn"})"), meta2},
       {3, 50, 51, 130, 200, 201},
       {"SEL", "ECT 1"},
       "SELECT 1",
       {7, 3, 10}},
      {"no metadata", {text_delta("a")}, {}, {"a"}, "a", {0, 0, 0}},
      {"metadata twice", {meta1, text_delta("x"), meta2}, {}, {"x"}, "x", {7, 3, 10}},
      {"tool use and unknown events only",
       {event("contentBlockDelta", R"({"delta":{"toolUse":{"input":"{}"}}})"), event("somethingNew", "{}")},
       {},
       {},
       "",
       {0, 0, 0}},
  };
  FakeBedrock fake;
  auto p = make(config(), base_env(fake));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.answer([&](const RecordedRequest&) { return stream_answer(c.frames, c.cuts); });
    auto o = stream(*p);
    ASSERT_TRUE(o.result) << ai_of(o.result.error()).reason;
    EXPECT_EQ(o.pieces, c.pieces);
    EXPECT_EQ(o.result->content, c.content);
    EXPECT_EQ(o.result->usage, c.usage);
    EXPECT_TRUE(o.closed);
  }
  EXPECT_EQ(fake.requests().back().target, "/model/amazon.nova-lite-v1%3A0/converse-stream");
  EXPECT_EQ(fake.problems(), std::vector<std::string>{});
}

TEST(BedrockStream, failures_after_the_request_was_accepted) {
  std::string corrupt = text_delta("zz");
  corrupt[corrupt.size() - 6] ^= 0x20;
  std::string two = text_delta("SEL") + text_delta("ECT");
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::string reason;
    std::string action_start;
  };
  const std::vector<Case> cases = {
      {"throttled after two deltas", {text_delta("SEL"), text_delta("ECT"), exception_frame("throttlingException", "Too many tokens")},
       "Bedrock stream error: rate limited by Bedrock.", kRow4Action},
      {"bad crc", {text_delta("SEL"), text_delta("ECT"), corrupt}, "Bedrock stream error: response error", kRow6Action},
      {"truncated", {text_delta("SEL"), text_delta("ECT"), text_delta("cut").substr(0, 20)},
       "Bedrock stream error: response error", kRow6Action},
  };
  FakeBedrock fake;
  auto p = make(config(), base_env(fake));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.answer([&](const RecordedRequest&) { return stream_answer(c.frames, {7, 40}); });
    auto o = stream(*p, 1);
    ASSERT_FALSE(o.result);
    EXPECT_EQ(ai_of(o.result.error()).reason, c.reason);
    EXPECT_TRUE(ai_of(o.result.error()).action.starts_with(c.action_start));
    EXPECT_EQ(o.pieces, (std::vector<std::string>{"SEL", "ECT"}));
    EXPECT_TRUE(o.closed);
  }
  fake.answer([](const RecordedRequest&) { return error_answer(403, "AccessDeniedException", "no"); });
  auto o = stream(*p);
  ASSERT_FALSE(o.result);
  EXPECT_TRUE(ai_of(o.result.error()).reason.starts_with("Bedrock ConverseStream error: access denied."));
  EXPECT_TRUE(o.pieces.empty());
  EXPECT_TRUE(o.closed);
}

TEST(BedrockStream, a_consumer_that_leaves_does_not_stop_the_call) {
  FakeBedrock fake;
  fake.answer([](const RecordedRequest&) { return stream_answer({text_delta("a"), text_delta("b"), text_delta("c")}); });
  auto p = make(config(), base_env(fake));
  lumvex::TestContext ioc;
  auto [tx, rx] = async::make_channel<std::string>(1);
  { auto drop = std::move(rx); }
  auto fut = boost::asio::co_spawn(ioc, p->chat_stream(kModel, {{"user", "q"}}, "", std::move(tx)), boost::asio::use_future);
  ioc.run();
  auto r = fut.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, "abc");
}


// A stalled answer, before the head or inside the stream, ends as a time-out.
TEST(Bedrock, a_stalled_answer_times_out) {
  FakeBedrock fake;
  auto p = run_task(new_bedrock_provider(config(), base_env(fake).lookup(), BedrockTimeouts{1000ms, 200ms}));
  ASSERT_TRUE(p);
  fake.answer([](const RecordedRequest&) {
    Script s;
    s.ending = testing::Ending::Hang;
    return s;
  });
  auto r = run_task((*p)->chat(kModel, {{"user", "q"}}, "s"));
  ASSERT_FALSE(r);
  EXPECT_EQ(ai_of(r.error()).reason, "Bedrock Converse API error: request has timed out");
  EXPECT_EQ(ai_of(r.error()).action, kRow6Action);
  EXPECT_TRUE(is_transient_ai_error(r.error()));

  fake.answer([](const RecordedRequest&) {
    Script s = stream_answer({text_delta("SEL")});
    s.ending = testing::Ending::Hang;
    return s;
  });
  auto o = stream(**p);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(ai_of(o.result.error()).reason, "Bedrock stream error: request has timed out");
  EXPECT_EQ(o.pieces, std::vector<std::string>{"SEL"});
  EXPECT_TRUE(o.closed);
}

// The interop program's answers, read by our provider: bedrock_check.mjs reads the same
// answers with AWS's JavaScript client and must get these texts and counts.
TEST(BedrockInterop, reads_what_the_vendor_client_reads) {
  FakeBedrock fake;
  fake.answer(testing::bedrock_interop_answer);
  Env env = base_env(fake);
  env.vars["AWS_SESSION_TOKEN"] = "FwoGZXIvYXdzEJr//token+";
  auto p = make(config(R"({"access_key_id":"AKIDJSONKEYS","secret_access_key":"json-secret"})"), env);
  auto done = run_task(p->chat("interop.converse:0", {{"user", "hi"}}, ""));
  ASSERT_TRUE(done) << ai_of(done.error()).reason;
  EXPECT_EQ(done->content, "H\xc3\xa9llo");
  EXPECT_EQ(done->usage, (TokenUsage{10, 5, 15}));
  struct Case {
    std::string model;
    std::vector<std::string> pieces;
    std::optional<TokenUsage> usage;  // none: fails as throttled
  };
  for (const auto& c : std::vector<Case>{{"interop.stream:0", {"H\xc3\xa9", "llo"}, TokenUsage{7, 3, 10}},
                                         {"interop.throttle:0", {"SEL", "ECT"}, std::nullopt}}) {
    SCOPED_TRACE(c.model);
    lumvex::TestContext ioc;
    auto [tx, rx] = async::make_channel<std::string>(4);
    auto fut = boost::asio::co_spawn(ioc, p->chat_stream(c.model, {{"user", "hi"}}, "", std::move(tx)),
                                     boost::asio::use_future);
    ioc.run();
    auto r = fut.get();
    std::vector<std::string> pieces;
    while (auto x = rx.try_receive()) pieces.push_back(*x);
    EXPECT_EQ(pieces, c.pieces);
    if (c.usage) {
      ASSERT_TRUE(r) << ai_of(r.error()).reason;
      EXPECT_EQ(r->usage, c.usage);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(ai_of(r.error()).reason, "Bedrock stream error: rate limited by Bedrock.");
    }
  }
  EXPECT_EQ(fake.problems(), std::vector<std::string>{});
}

}  // namespace
}  // namespace lumvex::ai
