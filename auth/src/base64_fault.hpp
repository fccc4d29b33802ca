#pragma once
#include <string>
#include <string_view>

#include "lumvex/core/encoding.hpp"

namespace lumvex::auth::detail {

// Names why core's strict decoder refused a text: an invalid symbol and its offset, an
// invalid length, an invalid last symbol, or invalid padding.
std::string describe_base64_fault(std::string_view text, Base64Alphabet alphabet, Base64Padding padding);

}  // namespace lumvex::auth::detail
