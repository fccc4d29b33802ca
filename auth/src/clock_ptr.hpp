#pragma once
#include <memory>

#include "lumvex/core/encoding.hpp"

namespace lumvex::auth {

// The process clock as a shared handle that owns nothing.
inline std::shared_ptr<const Clock> system_clock_ptr() {
  return {std::shared_ptr<const Clock>{}, &SystemClock::instance()};
}

}  // namespace lumvex::auth
