#pragma once
#include <string>

#include "lumvex/core/app_error.hpp"

namespace lumvex::sdk {

// The full text of an internal error for the log; the public message otherwise.
inline std::string error_detail(const AppError& e) {
  if (const auto* i = e.get_if<errors::Internal>()) return i->message;
  return e.message();
}

}  // namespace lumvex::sdk
