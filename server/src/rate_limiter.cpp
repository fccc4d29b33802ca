#include "lumvex/server/rate_limiter.hpp"

#include <cstdlib>
#include <limits>

namespace lumvex::server {
namespace {
// Idle keys are dropped every this many checks, so a client that invents
// x-forwarded-for values cannot grow the map without bound.
constexpr std::uint64_t kPruneEvery = 1024;
}  // namespace

RateLimiter::RateLimiter(std::uint64_t max_requests, std::chrono::seconds window, const Clock& clock)
    : max_(max_requests), window_(window), clock_(clock) {}

bool RateLimiter::check(std::string_view key) {
  std::lock_guard lock(mu_);
  const auto now = clock_.monotonic_now();
  if (++checks_since_prune_ >= kPruneEvery) prune_idle_keys(now);
  auto& list = requests_[std::string(key)];
  while (!list.empty()) {
    auto age = now - list.front();
    if (age < decltype(age)::zero()) age = decltype(age)::zero();
    if (age >= window_)
      list.pop_front();
    else
      break;
  }
  if (list.size() < max_) {
    list.push_back(now);
    return true;
  }
  return false;
}

// Only keys with no instant inside the window go, so no decision changes.
void RateLimiter::prune_idle_keys(std::chrono::steady_clock::time_point now) {
  checks_since_prune_ = 0;
  std::erase_if(requests_, [&](const auto& kv) { return kv.second.empty() || now - kv.second.back() >= window_; });
}

std::size_t RateLimiter::key_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::optional<std::uint64_t> parse_env_u64(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::uint64_t env_u64_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  return parse_env_u64(v).value_or(fallback);
}

}  // namespace lumvex::server
