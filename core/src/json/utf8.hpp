/*
 * Checks whether a byte string is well-formed UTF-8, scanning runs of ASCII eight bytes at a time
 * and decoding every other sequence to test its code point range.
 */
#pragma once
#include <cstdint>
#include <cstring>
#include <string_view>

namespace lumvex::utf8 {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool valid(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // memcpy loads the eight bytes without an aligned read; if no byte has its top bit set, all
    // eight are ASCII and are skipped together.
    if (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int len = 0;
    std::uint32_t cp = 0;
    // Lead bytes C0 and C1 are left out because they can only start overlong two-byte forms. F4 is
    // the highest lead byte allowed, and the check further down rejects what it encodes above
    // U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is invalid.
    if (end - p < len) return false;
    for (int k = 1; k < len; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    // Example: E0 80 80 decodes to 0, below 0x800, so it is rejected as overlong; ED A0 80 decodes
    // to 0xD800, a surrogate, so it is rejected too.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    p += len;
  }
  return true;
}

}  // namespace lumvex::utf8
