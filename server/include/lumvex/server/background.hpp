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

// The wall-clock jump test of the wake detector, apart from its sleeping.
class WakeDetector {
 public:
  explicit WakeDetector(std::chrono::system_clock::time_point start) : last_(start) {}
  // The whole seconds that passed when they exceed 4 (the computer slept), else none.
  std::optional<std::uint64_t> observe(std::chrono::system_clock::time_point now);

 private:
  std::chrono::system_clock::time_point last_;
};

// One observation: logs and locks the vault on a wake.
void wake_check(WakeDetector& detector, const Clock& clock, ServerSdk& sdk);

// The reaper: a pass every 30 s, the first one 30 s after the start.
Task<void> session_reaper_task(std::shared_ptr<ServerSdk> sdk);
// One reaper pass with its log line.
Task<std::uint64_t> reaper_pass(ServerSdk& sdk);
Task<void> wake_detector_task(std::shared_ptr<ServerSdk> sdk, std::shared_ptr<const Clock> clock);

}  // namespace lumvex::server
