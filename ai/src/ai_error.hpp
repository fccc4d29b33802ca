#pragma once
#include <string>

#include "lumvex/core/app_error.hpp"

namespace lumvex::ai {

inline AppError ai_error(std::string reason, std::string action) {
  return errors::AIServiceError{std::move(reason), std::move(action)};
}

}  // namespace lumvex::ai
