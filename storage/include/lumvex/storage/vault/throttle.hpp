#pragma once
#include <chrono>
#include <functional>
#include <string_view>
#include <utility>

#include "lumvex/vault_sdk/error.hpp"

namespace lumvex::storage::vault {

inline constexpr std::chrono::seconds kThrottleBackOff{10};

// True when the rendered SDK error names throttling (ASCII case folded).
bool is_throttled_error(std::string_view text);

// The back-off wait; tests swap it so nothing sleeps. Returns the previous one.
using BackOffSleep = std::function<void(std::chrono::milliseconds)>;
BackOffSleep set_throttle_sleep(BackOffSleep sleep);

namespace detail {
// Logs the warning and waits the back-off on the calling (blocking) thread.
void throttle_back_off();
}  // namespace detail

// Runs one SDK call; a throttled failure is retried exactly once after the back-off.
// The operation must be callable twice and build its inputs afresh each time.
template <class F>
auto retry_on_throttle(F&& op) -> decltype(op()) {
  auto first = op();
  if (first || !is_throttled_error(first.error().display())) return first;
  detail::throttle_back_off();
  return op();
}

}  // namespace lumvex::storage::vault
