#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "lumvex/core/app_error.hpp"

namespace lumvex::auth::detail {

// Fills the buffer from a secure random source; false when the source failed.
using RandomFill = std::function<bool(std::uint8_t*, std::size_t)>;

bool os_random_fill(std::uint8_t* out, std::size_t n);

// 32 random bytes as URL-safe base64 without padding (43 characters). A failing source
// ends with an Internal error: a weaker source is never tried.
Result<std::string> random_url_token(const RandomFill& fill);

}  // namespace lumvex::auth::detail
