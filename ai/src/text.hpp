#pragma once
#include <string>
#include <string_view>

// Unicode helpers of the AI module (ICU behind them).
namespace lumvex::ai::text {
// Trims Unicode white space at both ends.
std::string_view trim(std::string_view utf8);
// Full Unicode lower-casing.
std::string to_lower(std::string_view utf8);
bool is_valid_utf8(std::string_view bytes);
// Bytes as text, each ill-formed sequence becoming U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The longest prefix of at most max_bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view utf8, std::size_t max_bytes);
// Removes every trailing "/".
std::string strip_trailing_slashes(std::string s);
}  // namespace lumvex::ai::text
