/*
 * Two endless timer loops for the server: one asks the Sdk to close expired sessions each
 * kReaperPeriod; the other feeds wall and monotonic readings to a WakeDetector and locks the vault
 * when wall time outran monotonic time, meaning the machine slept.
 */
#include "lumvex/server/background.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumvex/core/log.hpp"

namespace lumvex::server {

namespace asio = boost::asio;

std::optional<std::uint64_t> WakeDetector::observe(std::chrono::system_clock::time_point wall,
                                                   std::chrono::steady_clock::time_point mono) {
  using std::chrono::nanoseconds;
  // A clock set back, or readings out of order, count as no time at all.
  const auto wall_passed = std::max(std::chrono::duration_cast<nanoseconds>(wall - wall_), nanoseconds::zero());
  const auto mono_passed = std::max(std::chrono::duration_cast<nanoseconds>(mono - mono_), nanoseconds::zero());
  // Stored before deciding, so each call measures only the time since the previous one.
  wall_ = wall;
  mono_ = mono;
  if (wall_passed <= mono_passed) return std::nullopt;
  const auto asleep = std::chrono::duration_cast<std::chrono::seconds>(wall_passed - mono_passed).count();
  // Truncated to whole seconds: wall 70 s against monotonic 10 s gives 60, while a gap of 4.9 s
  // gives 4 and counts as awake.
  if (asleep > 4) return static_cast<std::uint64_t>(asleep);
  return std::nullopt;
}

void wake_check(WakeDetector& detector, const Clock& clock, ServerSdk& sdk) {
  if (auto delta = detector.observe(clock.wall_now(), clock.monotonic_now())) {
    log::emit(log::Level::Info, "lumvexdb_server", "Detected wake from sleep; forcing lock",
              {{"delta_secs", std::to_string(*delta)}});
    sdk.lock_vault();
  }
}

Task<std::uint64_t> reaper_pass(ServerSdk& sdk) {
  const auto closed = co_await sdk.reap_expired_sessions();
  if (closed > 0)
    log::emit(log::Level::Info, "lumvexdb_server", "Closed driver pools for expired sessions",
              {{"closed", std::to_string(closed)}});
  co_return closed;
}

Task<void> session_reaper_task(std::shared_ptr<ServerSdk> sdk) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  while (true) {
    // Deadlines step from a fixed start, so the time a pass takes does not shift later ones; a
    // pass longer than the period makes the next wait end at once.
    next += kReaperPeriod;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    co_await reaper_pass(*sdk);
  }
}

Task<void> wake_detector_task(std::shared_ptr<ServerSdk> sdk, std::shared_ptr<const Clock> clock) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  WakeDetector detector(clock->wall_now(), clock->monotonic_now());
  while (true) {
    // Measured from the end of the previous check, unlike the reaper's fixed deadlines.
    timer.expires_after(kWakeSleep);
    co_await timer.async_wait(asio::use_awaitable);
    wake_check(detector, *clock, *sdk);
  }
}

}  // namespace lumvex::server
