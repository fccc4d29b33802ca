#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "lumvex/core/async.hpp"
#include "lumvex/core/encoding.hpp"
#include "lumvex/server/app_state.hpp"

namespace lumvex::server {

inline constexpr std::chrono::seconds kReaperPeriod{30};
inline constexpr std::chrono::seconds kWakeSleep{1};

// The wake test of the wake detector, apart from its sleeping. The monotonic clock stands
// still while the computer sleeps and the wall clock does not, so the wall-clock time the
// monotonic clock did not see is time asleep; a stalled thread moves both alike.
class WakeDetector {
 public:
  WakeDetector(std::chrono::system_clock::time_point wall, std::chrono::steady_clock::time_point mono)
      : wall_(wall), mono_(mono) {}
  // The whole seconds asleep since the last reading when they exceed 4, else none.
  std::optional<std::uint64_t> observe(std::chrono::system_clock::time_point wall,
                                       std::chrono::steady_clock::time_point mono);

 private:
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point mono_;
};

// One observation: logs and locks the vault on a wake.
void wake_check(WakeDetector& detector, const Clock& clock, ServerSdk& sdk);

// The reaper: a pass every 30 s, the first one 30 s after the start.
Task<void> session_reaper_task(std::shared_ptr<ServerSdk> sdk);
// One reaper pass with its log line.
Task<std::uint64_t> reaper_pass(ServerSdk& sdk);
Task<void> wake_detector_task(std::shared_ptr<ServerSdk> sdk, std::shared_ptr<const Clock> clock);

}  // namespace lumvex::server
