#include "base64_fault.hpp"

#include <fmt/format.h>

namespace lumvex::auth::detail {
namespace {

int symbol_value(char c, Base64Alphabet a) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (a == Base64Alphabet::Standard) {
    if (c == '+') return 62;
    if (c == '/') return 63;
  } else {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  return -1;
}

std::string symbol_text(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0x21 && b <= 0x7E) return fmt::format("'{}'", c);
  return fmt::format("0x{:02X}", b);
}

}  // namespace

std::string describe_base64_fault(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  const bool padded = padding == Base64Padding::Padded;
  // Padding may only close the text: at most two '=' in the last group of four.
  std::size_t body_len = text.size();
  if (padded) {
    while (body_len > 0 && text.size() - body_len < 2 && text[body_len - 1] == '=') --body_len;
  }
  for (std::size_t i = 0; i < body_len; ++i) {
    if (text[i] == '=') return fmt::format("Invalid padding at offset {}", i);
    if (symbol_value(text[i], alphabet) < 0) return fmt::format("Invalid symbol {}, offset {}", symbol_text(text[i]), i);
  }
  if (padded && text.size() % 4 != 0) return "Invalid input length";
  if (body_len % 4 == 1) return "Invalid input length";
  if (padded && text.size() - body_len != (4 - body_len % 4) % 4) return "Invalid padding";
  if (body_len > 0) {
    const int v = symbol_value(text[body_len - 1], alphabet);
    const int unused_bits = body_len % 4 == 2 ? 4 : body_len % 4 == 3 ? 2 : 0;
    if (unused_bits > 0 && (v & ((1 << unused_bits) - 1)) != 0) {
      return fmt::format("Invalid last symbol {}, offset {}", symbol_text(text[body_len - 1]), body_len - 1);
    }
  }
  return "Invalid input";
}

}  // namespace lumvex::auth::detail
