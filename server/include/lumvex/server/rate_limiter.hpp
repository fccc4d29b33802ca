#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lumvex/core/encoding.hpp"

namespace lumvex::server {

// Sliding-window limiter: a key may make max_requests allowed requests per window.
// Refused requests are not recorded.
class RateLimiter {
 public:
  RateLimiter(std::uint64_t max_requests, std::chrono::seconds window,
              const Clock& clock = SystemClock::instance());

  bool check(std::string_view key);

  std::uint64_t max_requests() const noexcept { return max_; }
  std::chrono::seconds window() const noexcept { return window_; }
  std::size_t key_count() const;

 private:
  void prune_idle_keys(std::chrono::steady_clock::time_point now);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::deque<std::chrono::steady_clock::time_point>> requests_;
  std::uint64_t max_;
  std::chrono::seconds window_;
  const Clock& clock_;
  std::uint64_t checks_since_prune_ = 0;
};

inline bool rate_limit_check(RateLimiter& limiter, std::string_view key) { return limiter.check(key); }

// Unsigned decimal with an optional leading '+', nothing else, fitting 64 bits.
std::optional<std::uint64_t> parse_env_u64(std::string_view text) noexcept;
// Reads the variable with parse_env_u64; the default when unset or not such a number.
std::uint64_t env_u64_or(const char* name, std::uint64_t fallback);

}  // namespace lumvex::server
