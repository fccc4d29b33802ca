/*
 * Unicode helpers over UTF-8. Case mapping goes through ICU strings under the root locale. trim,
 * split_whitespace and prefix_chars walk code points with next_cp and return views into their
 * input, so the input must outlive the results.
 */
#include "unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace lumvex::unicode {
namespace {

// Decodes one code point at i; invalid bytes decode as U+FFFD and advance by one.
UChar32 next_cp(std::string_view s, std::size_t& i) {
  UChar32 c = 0;
  auto len = static_cast<int32_t>(s.size());
  auto pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, len, c);
  i = static_cast<std::size_t>(pos);
  // U8_NEXT yields a negative value for a malformed sequence.
  return c < 0 ? 0xFFFD : c;
}

bool is_space(UChar32 c) { return u_isUWhiteSpace(c) != 0; }

}  // namespace

std::string to_lower(std::string_view utf8) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // The root locale gives the same mapping whatever the user's language.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string to_upper(std::string_view utf8) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// start skips leading white space, and end is the byte after the last non-space code point. So '
// ab ' gives 'ab', and an all-space input gives an empty view.
std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t j = start;
    if (!is_space(next_cp(s, j))) break;
    start = j;
  }
  std::size_t end = start;
  std::size_t i = start;
  while (i < s.size()) {
    UChar32 c = next_cp(s, i);
    if (!is_space(c)) end = i;
  }
  return s.substr(start, end - start);
}

// piece holds the byte where the current word began, or npos between words: 'a  bc' yields 'a' and
// 'bc', never an empty view.
std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t piece = std::string_view::npos;
  while (i < s.size()) {
    std::size_t at = i;
    UChar32 c = next_cp(s, i);
    if (is_space(c)) {
      if (piece != std::string_view::npos) out.push_back(s.substr(piece, at - piece));
      piece = std::string_view::npos;
    } else if (piece == std::string_view::npos) {
      piece = at;
    }
  }
  if (piece != std::string_view::npos) out.push_back(s.substr(piece));
  return out;
}

// n counts code points, not bytes; an n past the end returns all of s.
std::string_view prefix_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) next_cp(s, i);
  return s.substr(0, i);
}

}  // namespace lumvex::unicode
