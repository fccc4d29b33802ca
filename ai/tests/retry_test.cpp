/*
 * Tests RetryingProvider with a scripted inner provider and a sleeper that advances a ManualClock
 * instead of waiting, so delays are measured exactly without real time passing. Harness keeps a
 * raw pointer to the inner provider before handing ownership to the wrapper, which lets tests
 * count calls afterwards. The cases cover retry counts, growing delays and their warnings,
 * classification by reason text, single pass-through for streams and listing, and the capped delay
 * sequence.
 */
#include <gtest/gtest.h>

#include <deque>

#include "lumvex/ai/retry.hpp"
#include "lumvex/core/encoding.hpp"
#include "support/run.hpp"

namespace lumvex::ai {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::run_task;

AppError ai(std::string reason, std::string action = "act") { return errors::AIServiceError{std::move(reason), std::move(action)}; }
Result<AiResponse> fail(std::string reason, std::string action = "act") { return std::unexpected(ai(std::move(reason), std::move(action))); }
Result<AiResponse> answer(std::string text) { return AiResponse{std::move(text), "m", "x", {}}; }

// Answers each call from a script; counts calls.
class ScriptedProvider final : public AiProvider {
 public:
  // Each chat, SQL or stream call takes the next result from the front of the script.
  explicit ScriptedProvider(std::deque<Result<AiResponse>> script) : script_(std::move(script)) {}
  std::string id() const override { return "scripted"; }
  std::string display_name() const override { return "Scripted"; }
  std::string model() const override { return "m"; }
  AsyncResult<std::vector<std::string>> list_models() const override {
    // Listing counts as a call but takes nothing from the script.
    ++calls;
    co_return std::vector<std::string>{"m"};
  }
  AsyncResult<AiResponse> generate_sql(std::string, std::string) const override { co_return next(); }
  AsyncResult<AiResponse> chat(std::string, std::vector<ChatMessage>, std::string) const override { co_return next(); }
  AsyncResult<AiResponse> chat_stream(std::string, std::vector<ChatMessage>, std::string, DeltaSender) const override {
    co_return next();
  }
  mutable int calls = 0;

 private:
  // Both the counter and the script are mutable so the const provider methods can consume them.
  Result<AiResponse> next() const {
    ++calls;
    auto r = std::move(script_.front());
    script_.pop_front();
    return r;
  }
  mutable std::deque<Result<AiResponse>> script_;
};

// Moves a manual clock instead of waiting.
class ClockSleeper final : public RetrySleeper {
 public:
  explicit ClockSleeper(ManualClock& c) : clock_(c) {}
  // Moves the clock forward by exactly the requested wait and returns at once.
  Task<void> sleep(std::chrono::nanoseconds d) const override {
    clock_.advance(d);
    co_return;
  }

 private:
  ManualClock& clock_;
};

struct Harness {
  ManualClock clock;
  // Stays valid while retrying owns the provider it points to.
  ScriptedProvider* inner = nullptr;
  std::unique_ptr<RetryingProvider> retrying;
  explicit Harness(std::deque<Result<AiResponse>> script, RetryPolicy policy = {}) {
    auto p = std::make_unique<ScriptedProvider>(std::move(script));
    inner = p.get();
    retrying = std::make_unique<RetryingProvider>(std::move(p), policy, std::make_shared<ClockSleeper>(clock));
  }
};

// Two 429 failures, then success. The waits are 200 ms and 300 ms, so the clock moves 500 ms, and
// each retry logs one warning with its attempt number and delay.
TEST(RetryingProvider, repeats_transient_chat_failures_with_growing_waits) {
  Harness h({fail("Rate limited by Anthropic (429)"), fail("Rate limited by Anthropic (429)"), answer("ok")});
  LogCapture logs;
  const auto start = h.clock.monotonic_now();
  auto r = run_task(h.retrying->chat("m", {}, ""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, "ok");
  EXPECT_EQ(h.inner->calls, 3);
  EXPECT_EQ(h.clock.monotonic_now() - start, 500ms);
  auto events = logs.with_target("lumvexdb_ai::retry");
  ASSERT_EQ(events.size(), 2u);
  std::vector<std::string> got;
  for (auto& e : events) {
    EXPECT_EQ(e.level, log::Level::Warn);
    EXPECT_EQ(e.message, "Retrying after transient error");
    std::string f;
    for (auto& x : e.fields) f += x.name + "=" + x.value + ";";
    got.push_back(f);
  }
  EXPECT_EQ(got[0], "provider=scripted;attempt=1;max_retries=3;delay_ms=200;error=Rate limited by Anthropic (429);operation=chat;");
  EXPECT_EQ(got[1], "provider=scripted;attempt=2;max_retries=3;delay_ms=300;error=Rate limited by Anthropic (429);operation=chat;");
}

// One call plus three retries is four calls. The waits are 200 + 300 + 450 = 950 ms, and the
// fourth error is returned unchanged.
TEST(RetryingProvider, gives_up_after_four_calls_and_returns_the_last_error) {
  Harness h({fail("OpenAI service error (500)"), fail("OpenAI service error (502)"), fail("OpenAI service error (503)"),
             fail("OpenAI service error (504)")});
  const auto start = h.clock.monotonic_now();
  auto r = run_task(h.retrying->generate_sql("m", "q"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().get_if<errors::AIServiceError>()->reason, "OpenAI service error (504)");
  EXPECT_EQ(h.inner->calls, 4);
  EXPECT_EQ(h.clock.monotonic_now() - start, 950ms);
}

// Only the reason is read. Timeout wording in the action does not make an error transient, and an
// Internal error never is, whatever its text says.
TEST(RetryingProvider, classifies_reasons_not_actions) {
  struct Case {
    AppError error;
    bool transient;
  };
  const std::vector<Case> cases = {
      {ai("RATE LIMIT exceeded"), true},
      {ai("L API error (400): you sent 1500 requests"), true},
      {ai("Stream error: reset"), true},
      {ai("AI provider did not respond in time"), true},
      {ai("Invalid key", "increase the timeout"), false},
      {ai("L API key is invalid or expired (401)"), false},
      {AppError(errors::Internal{"timeout 503"}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_transient_ai_error(c.error), c.transient) << c.error.message();
  // A non-transient failure is returned after a single call.
  Harness h({fail("Invalid key", "increase the timeout")});
  EXPECT_FALSE(run_task(h.retrying->chat("m", {}, "")));
  EXPECT_EQ(h.inner->calls, 1);
}

// A transient-looking stream failure is still tried only once, and listing passes through as one
// call. With max_retries at 0, a 429 also gets one call.
TEST(RetryingProvider, passes_streams_and_listing_through_once) {
  Harness h({fail("Stream error: boom")});
  auto [tx, rx] = async::make_channel<std::string>(1);
  EXPECT_FALSE(run_task(h.retrying->chat_stream("m", {}, "", std::move(tx))));
  EXPECT_EQ(h.inner->calls, 1);
  EXPECT_TRUE(run_task(h.retrying->list_models()));
  EXPECT_EQ(h.inner->calls, 2);
  EXPECT_EQ(h.retrying->id(), "scripted");
  EXPECT_EQ(h.retrying->display_name(), "Scripted");
  RetryPolicy none;
  none.max_retries = 0;
  Harness once({fail("Rate limited (429)")}, none);
  EXPECT_FALSE(run_task(once.retrying->chat("m", {}, "")));
  EXPECT_EQ(once.inner->calls, 1);
}

// Each expected value is 1.5 times the previous one with the fraction dropped: 675 gives 1012,
// 1012 gives 1518, 1518 gives 2277. This goes on until 7683 × 1.5 would pass the 10000 ms cap,
// where the delay then stays.
TEST(RetryPolicy, delays_grow_to_the_cap) {
  RetryPolicy p;
  std::vector<long long> got;
  std::chrono::nanoseconds d = p.initial_delay;
  for (int i = 0; i < 14; ++i) {
    got.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    d = next_retry_delay(d, p);
  }
  EXPECT_EQ(got, (std::vector<long long>{200, 300, 450, 675, 1012, 1518, 2277, 3415, 5122, 7683, 10000, 10000, 10000, 10000}));
}

}  // namespace
}  // namespace lumvex::ai
