#pragma once
#include <cstdint>
#include <string_view>

#include "lumvex/oracle_thin/bytes.hpp"
#include "lumvex/oracle_thin/error.hpp"
#include "lumvex/oracle_thin/types/value.hpp"

namespace lumvex::oracle_thin {

// The base-100 NUMBER image (exponent byte, mantissa, terminator), without its length byte.
ThinResult<OracleNumber> decode_number(ByteView image);
ThinResult<Bytes> encode_number(std::string_view text);
ThinResult<std::int64_t> number_to_i64(const OracleNumber& n);

// Fast path for cells: an integral image that fits i64 gives it; otherwise nothing and the
// caller takes the text of decode_number.
std::optional<std::int64_t> decode_number_i64(ByteView image);

}  // namespace lumvex::oracle_thin
