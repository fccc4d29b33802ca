#pragma once
#include <array>
#include <cstdint>

#include "lumvex/oracle_thin/bytes.hpp"
#include "lumvex/oracle_thin/error.hpp"
#include "lumvex/oracle_thin/types/value.hpp"

namespace lumvex::oracle_thin {

ThinResult<OracleDate> decode_date(ByteView image);
ThinResult<OracleTimestamp> decode_timestamp(ByteView image);
std::array<std::uint8_t, 7> encode_date(const OracleDate& d);
// Always 11 bytes: the zone offsets are not part of the bound image (callers refuse them).
std::array<std::uint8_t, 11> encode_timestamp(const OracleTimestamp& t);

}  // namespace lumvex::oracle_thin
