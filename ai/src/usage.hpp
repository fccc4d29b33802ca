#pragma once
#include <cstdint>
#include <optional>

#include "lumvex/ai/provider.hpp"
#include "lumvex/core/json/value.hpp"

namespace lumvex::ai {

// A JSON number that is a non-negative integer, as written ("12", not "12.0" or "-1").
inline std::optional<std::uint64_t> json_unsigned(const JsonValue* v) {
  if (!v || !v->is_number()) return std::nullopt;
  const std::string& t = v->number();
  if (t.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

inline std::optional<std::uint32_t> json_u32(const JsonValue* v) {
  auto n = json_unsigned(v);
  if (!n || *n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// Counts of an OpenAI-style "usage" member; a non-object gives all three absent.
inline TokenUsage openai_usage(const JsonValue& usage) {
  TokenUsage u;
  if (!usage.is_object()) return u;
  u.prompt_tokens = json_u32(usage.find("prompt_tokens"));
  u.completion_tokens = json_u32(usage.find("completion_tokens"));
  u.total_tokens = json_u32(usage.find("total_tokens"));
  return u;
}

}  // namespace lumvex::ai
