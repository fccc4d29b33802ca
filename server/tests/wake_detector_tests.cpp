// The wake detector tells a sleep of the computer from a thread that was kept busy: only
// wall-clock time that the monotonic clock did not see counts as asleep.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "lumvex/core/log.hpp"
#include "lumvex/server/background.hpp"
#include "test_server.hpp"

namespace lumvex::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(WakeDetection, counts_only_wall_time_the_monotonic_clock_missed) {
  struct Step {
    milliseconds wall;  // how far each clock moved since the last reading
    milliseconds mono;
    std::optional<std::uint64_t> asleep;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a plain one-second sleep", {{milliseconds(1000), milliseconds(1000), std::nullopt}}},
      {"a stalled thread: both clocks moved 10 s", {{seconds(10), seconds(10), std::nullopt}}},
      {"two long stalls in a row", {{seconds(6), seconds(6), std::nullopt}, {seconds(30), seconds(30), std::nullopt}}},
      {"a stall with a little drift between the clocks",
       {{milliseconds(12300), milliseconds(12000), std::nullopt}}},
      {"asleep 4.9 s beside the timer's second", {{milliseconds(5900), milliseconds(1000), std::nullopt}}},
      {"asleep 5 s beside the timer's second", {{seconds(6), seconds(1), 5u}}},
      {"asleep an hour during a stall", {{seconds(3610), seconds(10), 3600u}}},
      {"the wall clock set back", {{-seconds(100), seconds(1), std::nullopt}, {seconds(1), seconds(1), std::nullopt}}},
      {"the monotonic clock ahead of the wall clock", {{seconds(1), seconds(9), std::nullopt}}},
      {"a sleep after a stall is still seen",
       {{seconds(20), seconds(20), std::nullopt}, {seconds(61), seconds(1), 60u}}},
  };
  for (const auto& c : cases) {
    auto wall = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
    auto mono = std::chrono::steady_clock::time_point{} + std::chrono::hours(3);
    WakeDetector d(wall, mono);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      wall += c.steps[i].wall;
      mono += c.steps[i].mono;
      EXPECT_EQ(d.observe(wall, mono), c.steps[i].asleep) << c.what << ", reading " << i + 1;
    }
  }
}

TEST(WakeDetection, a_stall_of_the_detector_task_does_not_lock_and_a_sleep_does) {
  ManualClock clock;
  testing::FakeSdk sdk;
  const std::string filter = log::current_filter();
  log::set_filter("trace");
  auto sink = std::make_shared<log::CaptureSink>();
  log::add_sink(sink);
  auto wake_lines = [&sink] {
    std::vector<log::Record> out;
    for (auto& r : sink->records())
      if (r.message == "Detected wake from sleep; forcing lock") out.push_back(std::move(r));
    return out;
  };
  WakeDetector detector(clock.wall_now(), clock.monotonic_now());
  // The I/O thread was busy for 12 s: the timer fired late, both clocks moved.
  clock.advance(seconds(12));
  wake_check(detector, clock, sdk);
  EXPECT_FALSE(sdk.locked);
  EXPECT_TRUE(wake_lines().empty());
  // The computer slept 40 s during the next one-second wait.
  clock.advance(seconds(1));
  clock.jump_wall(seconds(40));
  wake_check(detector, clock, sdk);
  EXPECT_TRUE(sdk.locked);
  const auto lines = wake_lines();
  log::remove_sink(sink);
  log::set_filter(filter);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fields.at(0).name, "delta_secs");
  EXPECT_EQ(lines[0].fields.at(0).value, "40");
}

}  // namespace
}  // namespace lumvex::server
