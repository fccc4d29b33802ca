#pragma once
#include <chrono>
#include <cstdint>
#include <memory>

#include "lumvex/ai/provider.hpp"
#include "lumvex/core/app_error.hpp"

namespace lumvex::ai {

struct RetryPolicy {
  std::chrono::nanoseconds initial_delay = std::chrono::milliseconds(200);
  std::chrono::nanoseconds max_delay = std::chrono::seconds(10);
  double multiplier = 1.5;
  std::uint32_t max_retries = 3;
};

// Waits between attempts; tests inject one that moves a manual clock.
class RetrySleeper {
 public:
  virtual ~RetrySleeper() = default;
  virtual Task<void> sleep(std::chrono::nanoseconds d) const = 0;
};
// An asynchronous timer on the caller's executor.
std::shared_ptr<const RetrySleeper> timer_sleeper();

bool is_transient_ai_error(const AppError& e);
// The wait after `delay`: whole milliseconds times the multiplier, capped.
std::chrono::nanoseconds next_retry_delay(std::chrono::nanoseconds delay, const RetryPolicy& p);

class RetryingProvider final : public AiProvider {
 public:
  explicit RetryingProvider(AiProviderBox inner, RetryPolicy policy = {},
                            std::shared_ptr<const RetrySleeper> sleeper = timer_sleeper());
  std::string id() const override { return inner_->id(); }
  std::string display_name() const override { return inner_->display_name(); }
  std::string model() const override { return inner_->model(); }
  AsyncResult<std::vector<std::string>> list_models() const override;
  AsyncResult<AiResponse> generate_sql(std::string model, std::string prompt) const override;
  AsyncResult<AiResponse> chat(std::string model, std::vector<ChatMessage> messages,
                               std::string system_prompt) const override;
  AsyncResult<AiResponse> chat_stream(std::string model, std::vector<ChatMessage> messages, std::string system_prompt,
                                      DeltaSender delta_sender) const override;

 private:
  AiProviderBox inner_;
  RetryPolicy policy_;
  std::shared_ptr<const RetrySleeper> sleeper_;
};

}  // namespace lumvex::ai
