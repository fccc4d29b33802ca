#include "lumvex/storage/vault/throttle.hpp"

#include <mutex>
#include <string>
#include <thread>

#include "lumvex/core/log.hpp"

namespace lumvex::storage::vault {
namespace {

std::mutex& sleep_mutex() {
  static std::mutex m;
  return m;
}
BackOffSleep& sleep_slot() {
  static BackOffSleep s = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return s;
}

}  // namespace

bool is_throttled_error(std::string_view text) {
  std::string low(text);
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return low.find("throttled") != std::string::npos;
}

BackOffSleep set_throttle_sleep(BackOffSleep sleep) {
  std::lock_guard lk(sleep_mutex());
  auto old = std::move(sleep_slot());
  sleep_slot() = std::move(sleep);
  return old;
}

namespace detail {
void throttle_back_off() {
  log::warn("lumvexdb_storage", "VQM throttled; backing off 10 s before retry");
  BackOffSleep sleep;
  {
    std::lock_guard lk(sleep_mutex());
    sleep = sleep_slot();
  }
  if (sleep) sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kThrottleBackOff));
}
}  // namespace detail

}  // namespace lumvex::storage::vault
