#pragma once
#include <string>
#include <string_view>
#include <vector>

// Full Unicode case mapping and white space (ICU), for the few places that need more than ASCII.
namespace lumvex::unicode {
std::string to_lower(std::string_view utf8);
std::string to_upper(std::string_view utf8);
// Trims Unicode White_Space at both ends.
std::string_view trim(std::string_view utf8);
// Splits at runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view utf8);
// The first n code points (or all of them).
std::string_view prefix_chars(std::string_view utf8, std::size_t n);
}  // namespace lumvex::unicode
