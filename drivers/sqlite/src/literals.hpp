#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "lumvex/core/cell_value.hpp"
#include "lumvex/core/json/value.hpp"

namespace lumvex::sqlite {

// How a filter value is written for a column, from the column's declared type.
enum class Affinity : std::uint8_t { Text, Integer, Real, Boolean, Blob, Numeric };

Affinity column_affinity(std::string_view declared_type);

// Generic rules: NULL, 0/1, the number's own text, a quoted string; arrays, objects and
// strings holding NUL become NULL.
std::string render_json_literal(const JsonValue& v);
// Strings follow the column's affinity (unquoted integers, reals, booleans, X'..' blobs).
std::string render_filter_literal(Affinity affinity, const JsonValue& v);
std::string render_cell_literal(const CellValue& v);

// 'text' with single quotes doubled, or NULL when the text holds a NUL character.
std::string quote_string_literal(std::string_view s);
// Shortest round-trip digits without an exponent; NaN, inf and -inf for the rest.
std::string plain_float_text(double d);

}  // namespace lumvex::sqlite
