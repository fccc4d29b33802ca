#pragma once
#include <string>
#include <string_view>

namespace lumvex::storage {

// A key in double quotes with quotes, backslashes and control bytes escaped, for
// messages and log fields.
std::string quoted_key(std::string_view key);

}  // namespace lumvex::storage
