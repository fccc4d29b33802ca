/*
 * Wraps a provider so generate_sql and chat are re-run on transient failures with growing delays,
 * while list_models and chat_stream pass through once. Each retried call packs its arguments into
 * an Attempt. retry_loop runs that Attempt, classifies the failure with is_transient_ai_error,
 * logs it, waits on the injected sleeper and widens the gap with next_retry_delay. TimerSleeper is
 * the sleeper backed by a real timer.
 */
#include "lumvex/ai/retry.hpp"

#include <cmath>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumvex/core/log.hpp"
#include "text.hpp"

namespace lumvex::ai {

namespace {
class TimerSleeper final : public RetrySleeper {
 public:
  Task<void> sleep(std::chrono::nanoseconds d) const override {
    // The timer uses the calling coroutine's executor, so waiting suspends that coroutine instead
    // of blocking its thread.
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(boost::asio::use_awaitable);
  }
};

// Both repeated operations differ only in the inner call.
struct Attempt {
  virtual ~Attempt() = default;
  virtual AsyncResult<AiResponse> run() const = 0;
};

Task<Result<AiResponse>> retry_loop(const AiProvider& inner, const RetryPolicy& policy, const RetrySleeper& sleeper,
                                    const Attempt& attempt_fn, std::string_view operation) {
  auto delay = policy.initial_delay;
  // Runs at most max_retries plus one times: with max_retries 2, a failure at attempt index 2 is
  // returned as is, and a non-transient error is returned at once.
  for (std::uint32_t attempt = 0;; ++attempt) {
    auto r = co_await attempt_fn.run();
    if (r) co_return r;
    if (attempt >= policy.max_retries || !is_transient_ai_error(r.error())) co_return r;
    const auto* e = r.error().get_if<errors::AIServiceError>();
    log::emit(log::Level::Warn, "lumvexdb_ai::retry", "Retrying after transient error",
              {{"provider", inner.id()},
               {"attempt", std::to_string(attempt + 1)},
               {"max_retries", std::to_string(policy.max_retries)},
               {"delay_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count())},
               {"error", e ? e->reason : std::string()},
               {"operation", std::string(operation)}});
    co_await sleeper.sleep(delay);
    delay = next_retry_delay(delay, policy);
  }
}
}  // namespace

std::shared_ptr<const RetrySleeper> timer_sleeper() { return std::make_shared<TimerSleeper>(); }

bool is_transient_ai_error(const AppError& e) {
  const auto* ai = e.get_if<errors::AIServiceError>();
  if (!ai) return false;
  // An explicit transient flag wins; otherwise the lowercased reason is searched for markers, so
  // Rate limited by OpenAI (429) matches rate limit, and an error of any other kind is never
  // transient.
  if (ai->transient) return *ai->transient;
  const std::string lower = text::to_lower(ai->reason);
  for (std::string_view marker : {"rate limit", "429", "service error", "500", "502", "503", "504",
                                  "did not respond in time", "timeout", "stream error"})
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

std::chrono::nanoseconds next_retry_delay(std::chrono::nanoseconds delay, const RetryPolicy& p) {
  // Works in whole milliseconds: 500 ms with multiplier 2.0 gives 1000 ms, a NaN or non-positive
  // product gives zero, and a product too large for uint64 saturates before the cap check.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
  const double product = static_cast<double>(ms) * p.multiplier;
  std::uint64_t n = 0;
  if (std::isnan(product) || product <= 0)
    n = 0;
  else if (product >= 18446744073709551615.0)
    n = std::numeric_limits<std::uint64_t>::max();
  else
    n = static_cast<std::uint64_t>(product);
  const auto cap_ms = std::chrono::duration_cast<std::chrono::milliseconds>(p.max_delay).count();
  // Reaching the cap returns max_delay itself, so 3000 ms times 2 against a 4000 ms cap gives 4000
  // ms.
  if (n >= static_cast<std::uint64_t>(cap_ms)) return p.max_delay;
  return std::chrono::milliseconds(static_cast<std::int64_t>(n));
}

RetryingProvider::RetryingProvider(AiProviderBox inner, RetryPolicy policy, std::shared_ptr<const RetrySleeper> sleeper)
    : inner_(std::move(inner)), policy_(policy), sleeper_(std::move(sleeper)) {}

AsyncResult<std::vector<std::string>> RetryingProvider::list_models() const { co_return co_await inner_->list_models(); }

AsyncResult<AiResponse> RetryingProvider::generate_sql(std::string model, std::string prompt) const {
  // The attempt points at this frame's parameters, which outlive the awaited retry_loop, so every
  // attempt reads the same model and prompt.
  struct Sql final : Attempt {
    const AiProvider* p;
    const std::string* model;
    const std::string* prompt;
    AsyncResult<AiResponse> run() const override { return p->generate_sql(*model, *prompt); }
  } a;
  a.p = inner_.get();
  a.model = &model;
  a.prompt = &prompt;
  co_return co_await retry_loop(*inner_, policy_, *sleeper_, a, "generate_sql");
}

AsyncResult<AiResponse> RetryingProvider::chat(std::string model, std::vector<ChatMessage> messages,
                                               std::string system_prompt) const {
  struct Chat final : Attempt {
    const AiProvider* p;
    const std::string* model;
    const std::vector<ChatMessage>* messages;
    const std::string* system;
    AsyncResult<AiResponse> run() const override { return p->chat(*model, *messages, *system); }
  } a;
  a.p = inner_.get();
  a.model = &model;
  a.messages = &messages;
  a.system = &system_prompt;
  co_return co_await retry_loop(*inner_, policy_, *sleeper_, a, "chat");
}

AsyncResult<AiResponse> RetryingProvider::chat_stream(std::string model, std::vector<ChatMessage> messages,
                                                      std::string system_prompt, DeltaSender delta_sender) const {
  // No retry is applied here, and the delta sender is moved into this single inner call.
  co_return co_await inner_->chat_stream(std::move(model), std::move(messages), std::move(system_prompt),
                                         std::move(delta_sender));
}

}  // namespace lumvex::ai
