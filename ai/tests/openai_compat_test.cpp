/*
 * Tests the OpenAI, Google AI and Azure OpenAI providers end to end against a local fake server.
 * The tests check exact request targets, headers and bodies, answer parsing, status-to-error
 * mapping, logging, credential screening and server-sent event streaming. Helpers build a config
 * with a fixed stored model, pick a constructor from the provider string, and pull the reason and
 * action out of an AIServiceError. Streaming tests run chat_stream while a reader coroutine drains
 * the delta channel, so both the pieces sent and the final result can be checked. The last stream
 * tests drive an io_context by hand to watch back-pressure and teardown.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "lumvex/core/async/test_context.hpp"
#include "lumvex/ai/azure_openai.hpp"
#include "lumvex/ai/google_ai.hpp"
#include "lumvex/ai/openai.hpp"
#include "lumvex/ai/openai_compat.hpp"
#include "support/fake_server.hpp"
#include "support/run.hpp"

namespace lumvex::ai {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::LogCapture;
using testing::run_task;

// The ten-second timeout fits most tests; the hang test lowers timeout_secs to 1 afterwards.
AiConfig config_for(std::string provider, std::optional<std::string> base, std::string key = "test-key") {
  AiConfig c;
  c.provider = std::move(provider);
  c.model = "stored-model";
  c.api_key = SecretString(key);
  c.base_url = std::move(base);
  c.timeout_secs = 10;
  return c;
}

// Any provider string other than azure-openai or google-ai falls through to the OpenAI
// constructor, so openai-generic is built by it too. A construction failure is recorded as a
// non-fatal expectation and yields nullptr.
std::unique_ptr<AiProvider> make(const AiConfig& c) {
  Result<std::unique_ptr<AiProvider>> p = c.provider == "azure-openai" ? new_azure_openai_provider(c)
                                          : c.provider == "google-ai"  ? new_google_ai_provider(c)
                                                                       : new_openai_provider(c);
  EXPECT_TRUE(p) << (p ? "" : p.error().message());
  return p ? std::move(*p) : nullptr;
}


// For a non-AI error this returns a marker that carries its message, so a failed comparison shows
// what actually came back.
std::string reason(const AppError& e) {
  const auto* ai = e.get_if<errors::AIServiceError>();
  return ai ? ai->reason : "<not AI: " + e.message() + ">";
}
std::string action(const AppError& e) {
  const auto* ai = e.get_if<errors::AIServiceError>();
  return ai ? ai->action : "";
}

// One user message "hi" plus the system prompt "sys". These produce the messages array that the
// expected request bodies spell out.
Task<Result<AiResponse>> chat_once(const AiProvider& p, std::string model) {
  std::vector<ChatMessage> msgs{{"user", "hi"}};
  co_return co_await p.chat(std::move(model), std::move(msgs), "sys");
}

// The answer's model differs from any requested model, so the tests can show that the reported
// model is taken from the answer.
const std::string kOk = R"({"choices":[{"message":{"content":"SELECT 1"}}],"model":"answered-model","usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})";

TEST(CompatProviders, send_exact_requests_per_provider) {
  FakeServer fake;
  struct Case {
    std::string provider;
    std::string base_suffix;
    std::string model;
    std::string target;
    std::string credential_header;
    std::string credential_value;
    std::string body;
  };
  // The system message comes before the user message, followed by a fixed temperature of 0.1.
  const std::string msgs = R"("messages":[{"role":"system","content":"sys"},{"role":"user","content":"hi"}],"temperature":0.1)";
  // The OpenAI base "/v1//" drops its extra slashes before chat/completions is appended. Azure
  // puts the model into the path as a percent-encoded deployment ("a/b c" becomes "a%2Fb%20c"),
  // adds api-version, sends the key in an api-key header and leaves model out of the body.
  const std::vector<Case> cases = {
      {"openai", "/v1//", "m-1", "/v1/chat/completions", "Authorization", "Bearer test-key", "{" + msgs + R"(,"model":"m-1"})"},
      {"google-ai", "/v1beta/openai/", "gem", "/v1beta/openai/chat/completions", "Authorization", "Bearer test-key",
       "{" + msgs + R"(,"model":"gem"})"},
      {"azure-openai", "//", "a/b c", "/openai/deployments/a%2Fb%20c/chat/completions?api-version=2024-06-01", "api-key",
       "test-key", "{" + msgs + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    auto p = make(config_for(c.provider, fake.base_url() + c.base_suffix));
    fake.push(testing::json_answer(200, kOk));
    // One fake serves every case, so the request count taken beforehand indexes this case's
    // request.
    auto before = fake.requests().size();
    auto r = run_task(chat_once(*p, c.model));
    ASSERT_TRUE(r) << reason(r.error());
    EXPECT_EQ(r->content, "SELECT 1");
    EXPECT_EQ(r->model, "answered-model");
    EXPECT_EQ(r->provider, c.provider == "openai" ? "openai" : c.provider);
    EXPECT_EQ(r->usage, (TokenUsage{3, 4, 7}));
    auto req = fake.requests().at(before);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.header(c.credential_header), c.credential_value);
    // Each provider sends only its own credential header: Azure sends no Authorization, the others
    // send no api-key.
    EXPECT_FALSE(req.has_header(c.credential_header == "api-key" ? "Authorization" : "api-key"));
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.body, c.body);
  }
}

// The label is "OpenAI" only when the base is absent or exactly the official URL once trailing
// slashes are dropped. An upper-case host or a trailing space makes it "OpenAI-compatible".
TEST(CompatProviders, labels_and_urls_follow_the_base_url) {
  auto def = make(config_for("openai", std::nullopt));
  EXPECT_EQ(def->display_name(), "OpenAI");
  EXPECT_EQ(make(config_for("openai", "https://api.openai.com/v1//"))->display_name(), "OpenAI");
  EXPECT_EQ(make(config_for("openai", "https://API.openai.com/v1"))->display_name(), "OpenAI-compatible");
  EXPECT_EQ(make(config_for("openai", "https://api.openai.com/v1 "))->display_name(), "OpenAI-compatible");
  // openai-generic still reports the id "openai".
  EXPECT_EQ(make(config_for("openai-generic", "http://127.0.0.1:1"))->id(), "openai");
  AiConfig no_key = config_for("openai", std::nullopt);
  no_key.api_key.reset();
  EXPECT_EQ(reason(new_openai_provider(no_key).error()), "OpenAI provider requires an API key");
  AiConfig azure = config_for("azure-openai", std::nullopt);
  azure.api_key.reset();
  // Azure checks the base URL before the key. With both missing, the base URL reason wins; once
  // base_url is set, the missing key is reported.
  EXPECT_EQ(reason(new_azure_openai_provider(azure).error()), "Azure OpenAI requires a base URL");
  EXPECT_EQ(action(new_azure_openai_provider(azure).error()), "Set LUMVEXDB_AI_BASE_URL to https://<resource>.openai.azure.com");
  azure.base_url = "http://x";
  EXPECT_EQ(reason(new_azure_openai_provider(azure).error()), "Azure OpenAI requires an API key");
  // Listing models returns just the configured model.
  auto models = run_task(def->list_models());
  ASSERT_TRUE(models);
  EXPECT_EQ(*models, std::vector<std::string>{"stored-model"});
}

// An empty choices array, null content, or choices given as an object all fail as missing content,
// while an empty string succeeds. Absent usage gives nullopt, but null usage or usage with
// negative, fractional or string counts gives a zero TokenUsage. A non-string model falls back to
// the requested name.
TEST(CompatExchange, reads_answer_variants) {
  FakeServer fake;
  auto p = make(config_for("openai", fake.base_url()));
  struct Case {
    std::string body;
    bool ok;
    std::string content_or_reason;
    std::optional<TokenUsage> usage;
    std::string model;
  };
  const std::vector<Case> cases = {
      {R"({"choices":[]})", false, "OpenAI-compatible response missing content", std::nullopt, ""},
      {R"({"choices":[{"message":{"content":null}}]})", false, "OpenAI-compatible response missing content", std::nullopt, ""},
      {R"({"choices":{"message":{"content":"x"}}})", false, "OpenAI-compatible response missing content", std::nullopt, ""},
      {R"({"choices":[{"message":{"content":""}}]})", true, "", std::nullopt, "asked"},
      {R"({"choices":[{"message":{"content":"a"}}],"usage":null})", true, "a", TokenUsage{}, "asked"},
      {R"({"choices":[{"message":{"content":"a"}}],"usage":{"prompt_tokens":-1,"completion_tokens":2.5,"total_tokens":"3"}})", true,
       "a", TokenUsage{}, "asked"},
      {R"({"choices":[{"message":{"content":"a"}}],"model":7})", true, "a", std::nullopt, "asked"},
      {"not json", false, "Failed to parse OpenAI-compatible response: ", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake.push(testing::json_answer(200, c.body));
    auto r = run_task(chat_once(*p, "asked"));
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->content, c.content_or_reason);
      EXPECT_EQ(r->usage, c.usage);
      EXPECT_EQ(r->model, c.model);
    } else {
      // A parse failure appends parser detail after the fixed prefix, hence starts_with.
      EXPECT_TRUE(reason(r.error()).starts_with(c.content_or_reason)) << reason(r.error());
    }
  }
}

// 401, 403, 404 and 429 get their own texts. Every other status below 500, including 302, is an
// API error. 500 and above, even 999, is a service error.
TEST(CompatErrors, maps_statuses_and_logs_a_cut_body) {
  struct Case {
    int status;
    std::string reason;
    std::string action;
  };
  const std::vector<Case> cases = {
      {401, "L API key is invalid or expired (401)", "Check that LUMVEXDB_AI_API_KEY is set correctly"},
      {403, "Access denied by L (403)", "Verify your API key has the required permissions"},
      {404, "L resource not found (404)", "Use /api/ai/providers to check available models"},
      {429, "Rate limited by L (429)", "Wait a moment and try again"},
      {400, "L API error (400)", "Check your AI configuration and try again"},
      {402, "L API error (402)", "Check your AI configuration and try again"},
      {499, "L API error (499)", "Check your AI configuration and try again"},
      {302, "L API error (302)", "Check your AI configuration and try again"},
      {500, "L service error (500)", "This is a provider-side issue. Try again later."},
      {599, "L service error (599)", "This is a provider-side issue. Try again later."},
      {999, "L service error (999)", "This is a provider-side issue. Try again later."},
  };
  for (const auto& c : cases) {
    auto e = compat_status_error("L", c.status, "");
    EXPECT_EQ(reason(e), c.reason);
    EXPECT_EQ(action(e), c.action);
  }
  LogCapture logs;
  (void)compat_status_error("L", 500, "");
  // An empty body logs nothing.
  EXPECT_TRUE(logs.with_target("lumvexdb_ai::openai_compat").empty());
  // 1023 ASCII bytes then a two-byte character straddling the cut.
  std::string body = std::string(1023, 'a') + "\xC3\xA9" + std::string(1975, 'b');
  (void)compat_status_error("L", 500, body);
  auto events = logs.with_target("lumvexdb_ai::openai_compat");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "AI provider returned non-2xx response");
  // The body is 1023 + 2 + 1975 = 3000 bytes, and body_len reports the full length. The logged
  // body stops before the two-byte character that crosses the 1024-byte cut, leaving only the 1023
  // 'a's.
  EXPECT_EQ(LogCapture::field(events[0], "body_len"), "3000");
  EXPECT_EQ(LogCapture::field(events[0], "body"), std::string(1023, 'a'));
}

// A 503 sent over the wire gets the "OpenAI-compatible" label, because the fake's base URL is not
// the official one.
TEST(CompatErrors, status_answers_travel_through_the_wire) {
  FakeServer fake;
  auto p = make(config_for("openai", fake.base_url()));
  fake.push(testing::json_answer(503, R"({"error":"busy"})"));
  auto r = run_task(chat_once(*p, "m"));
  ASSERT_FALSE(r);
  EXPECT_EQ(reason(r.error()), "OpenAI-compatible service error (503)");
}

TEST(CompatErrors, send_failures_name_no_url) {
  // A port that was just free: nothing listens.
  std::uint16_t dead_port;
  {
    // The fake listens while alive, so its port is known; the port is released when the probe
    // leaves the block.
    FakeServer probe;
    dead_port = probe.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(dead_port) + "/secret-path";
  auto p = make(config_for("openai", url));
  LogCapture logs;
  auto r = run_task(chat_once(*p, "m"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(reason(r.error()).starts_with("Cannot reach OpenAI-compatible API: ")) << reason(r.error());
  // Neither the path nor the port may appear in the reason, since both come from the configured
  // URL.
  EXPECT_EQ(reason(r.error()).find("secret-path"), std::string::npos);
  EXPECT_EQ(reason(r.error()).find(std::to_string(dead_port)), std::string::npos);
  EXPECT_EQ(action(r.error()), "Check network connectivity and LUMVEXDB_AI_BASE_URL");
  auto events = logs.with_target("lumvexdb_ai::openai_compat");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "AI provider send_error");

  // A hang until the total limit: the time-out text, and no event.
  FakeServer hang;
  testing::Script s;
  s.ending = testing::Ending::Hang;
  hang.push(s);
  AiConfig c = config_for("openai", hang.base_url());
  c.timeout_secs = 1;
  auto slow = make(c);
  // Clearing drops the earlier send_error event, so the check below sees only this call's events.
  logs.clear();
  auto t = run_task(chat_once(*slow, "m"));
  ASSERT_FALSE(t);
  EXPECT_EQ(reason(t.error()), "AI provider did not respond in time");
  EXPECT_EQ(action(t.error()), "Try a simpler question or increase LUMVEXDB_AI_TIMEOUT_SECS");
  EXPECT_TRUE(logs.with_target("lumvexdb_ai::openai_compat").empty());
}

// Keys holding CR LF, NUL or DEL must fail for every provider, and Azure must also refuse "." and
// ".." as deployment names. A connection count of zero shows each is refused before connecting.
TEST(CompatErrors, unsafe_credentials_open_no_connection) {
  FakeServer fake;
  // The explicit length 7 keeps the embedded NUL, which a plain literal would cut off.
  for (std::string key : {std::string("bad\r\nX-Injected: 1"), std::string("nul\0key", 7), std::string("del\x7f")}) {
    for (std::string provider : {"openai", "google-ai", "azure-openai"}) {
      SCOPED_TRACE(provider);
      auto p = make(config_for(provider, fake.base_url(), key));
      auto r = run_task(chat_once(*p, "m"));
      ASSERT_FALSE(r);
    }
  }
  auto azure = make(config_for("azure-openai", fake.base_url()));
  for (std::string model : {".", ".."}) EXPECT_FALSE(run_task(chat_once(*azure, model)));
  EXPECT_EQ(fake.connections_accepted(), 0u);
  // A tab is allowed.
  fake.push(testing::json_answer(200, kOk));
  auto tab = make(config_for("openai", fake.base_url(), "a\tb"));
  EXPECT_TRUE(run_task(chat_once(*tab, "m")));
}

// The final result together with every delta the reader received.
struct StreamOutcome {
  Result<AiResponse> result;
  std::vector<std::string> pieces;
};

// Runs chat_stream while a reader drains the delta channel.
StreamOutcome stream(const AiProvider& p, std::size_t capacity = 8) {
  // The reader is spawned before chat_stream and loops until receive yields nothing. ioc.run
  // returns once both coroutines finish, so the future and the copied pieces are ready to read.
  lumvex::TestContext ioc;
  auto [tx, rx] = async::make_channel<std::string>(capacity);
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

// Each string is one scripted segment of the body. The comment line is ignored, and the split
// two-byte character is rejoined. The event named x is skipped, and the usage-only chunk sets
// usage. The empty delta sends no piece, the non-JSON line is dropped, and "tail" has no line end,
// so it is never delivered.
TEST(CompatStream, reads_events_across_reads) {
  FakeServer fake;
  auto p = make(config_for("openai", fake.base_url()));
  const std::string hel = testing::chat_delta_event("H\xC3\xA9l");
  // The +1 ends the first segment after the first byte of the two-byte character.
  const auto split = hel.find("\xC3") + 1;  // inside the two-byte character
  fake.push(testing::sse_answer(
      {": comment\r\n", hel.substr(0, split), hel.substr(split),
       "event: x\ndata:{\"choices\":[{\"delta\":{\"content\":\"skipped\"}}]}\n",
       "data: {\"model\":\"m2\",\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\r\n",
       "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2,\"total_tokens\":3}}\n",
       "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}],\"usage\":null}\n", "data: not json\n",
       "data: {\"choices\":[{\"delta\":{\"content\":\"tail\"}}]}"},
      5ms));
  auto out = stream(*p);
  ASSERT_TRUE(out.result) << reason(out.result.error());
  EXPECT_EQ(out.pieces, (std::vector<std::string>{"H\xC3\xA9l", "lo"}));
  EXPECT_EQ(out.result->content, "H\xC3\xA9llo");
  EXPECT_EQ(out.result->model, "m2");
  EXPECT_EQ(out.result->usage, (TokenUsage{1, 2, 3}));
  EXPECT_EQ(out.result->provider, "openai");
  auto req = fake.requests().back();
  // Streaming adds stream and include_usage between temperature and model.
  EXPECT_EQ(req.body, R"({"messages":[{"role":"system","content":"sys"},{"role":"user","content":"hi"}],"temperature":0.1,)"
                      R"("stream":true,"stream_options":{"include_usage":true},"model":"m"})");
}

// How a stream ends: "[DONE]" finishes the answer even while the body stays open, and an
// error event fails it (what came before is not the whole answer).
TEST(CompatStream, done_finishes_and_an_error_event_fails) {
  struct Case {
    std::string name;
    std::string last;        // after one delta "one"
    std::string outcome;     // the content, or the reason of the failure
    bool ok;
  };
  // [DONE] ends the answer while the body hangs, so the later "after" delta is never read. An
  // error object reports type and message, and an error string reports itself, even beside a
  // delta. An empty error object gives "error event". A null error is no error, and its "!" delta
  // is appended.
  const std::vector<Case> cases = {
      {"done, body held open", "data: [DONE]\n\n" + testing::chat_delta_event("after"), "one", true},
      {"error object", R"(data: {"error":{"type":"server_error","message":"overloaded"}})" "\n\n",
       "Stream error: server_error: overloaded", false},
      {"error text", R"(data: {"error":"boom","choices":[{"delta":{"content":"x"}}]})" "\n\n", "Stream error: boom",
       false},
      {"error without text", R"(data: {"error":{}})" "\n\n", "Stream error: error event", false},
      {"null error", R"(data: {"error":null,"choices":[{"delta":{"content":"!"}}]})" "\n\ndata: [DONE]\n", "one!",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake;
    auto p = make(config_for("openai", fake.base_url()));
    auto script = testing::sse_answer({testing::chat_delta_event("one"), c.last});
    // With a hang ending, the body never closes, so only [DONE] or an error event can finish the
    // stream.
    script.ending = testing::Ending::Hang;
    fake.push(script);
    auto out = stream(*p);
    ASSERT_FALSE(out.pieces.empty());
    EXPECT_EQ(out.pieces.front(), "one");
    if (c.ok) {
      ASSERT_TRUE(out.result) << reason(out.result.error());
      EXPECT_EQ(out.result->content, c.outcome);
    } else {
      ASSERT_FALSE(out.result);
      EXPECT_EQ(reason(out.result.error()), c.outcome);
      EXPECT_EQ(action(out.result.error()), "Try again");
    }
  }
}

// The Content-Length of 100000 promises far more than is sent before the reset, so the read fails
// mid-body. The piece "one" was already delivered and stays in pieces.
TEST(CompatStream, a_reset_mid_stream_is_a_stream_error_and_pieces_stay_sent) {
  FakeServer fake;
  auto p = make(config_for("openai", fake.base_url()));
  testing::Script s;
  s.segments.push_back({"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 100000\r\n\r\n", {}, false});
  s.segments.push_back({testing::chat_delta_event("one"), {}, false});
  s.ending = testing::Ending::Reset;
  fake.push(s);
  auto out = stream(*p);
  ASSERT_FALSE(out.result);
  EXPECT_TRUE(reason(out.result.error()).starts_with("Stream error: ")) << reason(out.result.error());
  EXPECT_EQ(out.pieces, std::vector<std::string>{"one"});
}

TEST(CompatStream, an_overlong_line_fails_the_stream) {
  FakeServer fake;
  auto p = make(config_for("openai", fake.base_url()));
  // One line just 10 bytes over kMaxEventLineBytes must fail the stream.
  fake.push(testing::sse_answer({"data: " + std::string(kMaxEventLineBytes + 10, 'x')}));
  auto out = stream(*p);
  ASSERT_FALSE(out.result);
  EXPECT_TRUE(reason(out.result.error()).starts_with("Stream error: ")) << reason(out.result.error());
}

// The receiver is gone before streaming starts. Sends to the closed channel are dropped, yet the
// deltas still build the content "ab".
TEST(CompatStream, a_closed_receiver_drops_pieces_and_the_answer_completes) {
  FakeServer fake;
  auto p = make(config_for("openai", fake.base_url()));
  fake.push(testing::sse_answer({testing::chat_delta_event("a"), testing::chat_delta_event("b")}));
  auto [tx, rx] = async::make_channel<std::string>(1);
  rx.reset();
  std::vector<ChatMessage> msgs{{"user", "hi"}};
  auto r = run_task(p->chat_stream("m", msgs, "", std::move(tx)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, "ab");
}

TEST(CompatStream, a_full_channel_stalls_the_peer_and_a_dropped_task_closes_the_connection) {
  FakeServer fake;
  auto p = make(config_for("openai", fake.base_url()));
  // Far more than socket buffers hold, so the peer must block once we stop reading.
  std::vector<std::string> pieces;
  // 400 pieces of 64 KiB are about 26.2 MB in total.
  for (int i = 0; i < 400; ++i) pieces.push_back(testing::chat_delta_event(std::string(64 * 1024, 'x')));
  fake.push(testing::sse_answer(std::move(pieces)));
  auto ioc = std::make_unique<boost::asio::io_context>();
  auto [tx, rx] = async::make_channel<std::string>(1);
  std::vector<ChatMessage> msgs{{"user", "hi"}};
  boost::asio::co_spawn(*ioc, p->chat_stream("m", msgs, "", std::move(tx)), boost::asio::detached);
  // Nobody receives: after the first piece fills the slot, reading stops.
  for (int i = 0; i < 50; ++i) ioc->run_for(20ms);
  // After about a second of running, the byte count is sampled; another half second must add
  // nothing. Stalling below half the total, 13,107,200 bytes, shows the peer is blocked, while the
  // connection stays open.
  const auto stalled = fake.bytes_written();
  for (int i = 0; i < 25; ++i) ioc->run_for(20ms);
  EXPECT_EQ(fake.bytes_written(), stalled);
  EXPECT_LT(stalled, 400u * 64 * 1024 / 2);
  EXPECT_EQ(fake.connections_open(), 1u);
  // Dropping the task (its reader gone, the loop and its frames destroyed) abandons the transfer.
  rx.reset();
  ioc.reset();
  EXPECT_TRUE(fake.wait_all_closed(1s));
}

}  // namespace
}  // namespace lumvex::ai
