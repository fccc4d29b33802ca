#include "lumvex/oracle/sql_text.hpp"

#include <fmt/format.h>

namespace lumvex::oracle {

std::expected<std::string, AppError> quote_oracle_identifier(std::string_view name) {
  if (name.empty()) return std::unexpected(AppError::query("Oracle identifier must not be empty"));
  if (name.find('"') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return std::unexpected(AppError::query("Oracle identifier must not contain '\"' or NUL"));
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  out += name;
  out += '"';
  return out;
}

std::string json_value_to_oracle_literal(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Bool: return v.as_bool() ? "1" : "0";
    case JsonValue::Kind::Number: return v.number();
    case JsonValue::Kind::String: {
      const std::string& s = v.as_string();
      if (s.find('\0') != std::string::npos) return "NULL";
      std::string out;
      out.reserve(s.size() + 2);
      out += '\'';
      for (char c : s) {
        out += c;
        if (c == '\'') out += '\'';
      }
      out += '\'';
      return out;
    }
    default: return "NULL";
  }
}

}  // namespace lumvex::oracle
