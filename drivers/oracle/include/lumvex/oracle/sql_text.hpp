#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "lumvex/core/app_error.hpp"
#include "lumvex/core/json/value.hpp"

namespace lumvex::oracle {

// The name between double quotes, case kept. Oracle names cannot hold '"' or NUL, and
// doubling a '"' would end the name early, so such names (and the empty one) are refused.
std::expected<std::string, AppError> quote_oracle_identifier(std::string_view name);

// An SQL literal: NULL, 1/0, the number's received text, or a single-quoted string with
// quotes doubled. Strings holding NUL, arrays and objects become NULL.
std::string json_value_to_oracle_literal(const JsonValue& value);

}  // namespace lumvex::oracle
