#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "lumvex/oracle_thin/bytes.hpp"
#include "lumvex/oracle_thin/types/value.hpp"

namespace lumvex::oracle_thin {

// The sortable BINARY_FLOAT / BINARY_DOUBLE images. Callers check the length first.
float decode_binary_float(ByteView image);
double decode_binary_double(ByteView image);
std::array<std::uint8_t, 4> encode_binary_float(float v);
std::array<std::uint8_t, 8> encode_binary_double(double v);

// The 18-character text; nothing for the all-zero row id.
std::optional<std::string> rowid_to_text(const RowId& r);

}  // namespace lumvex::oracle_thin
