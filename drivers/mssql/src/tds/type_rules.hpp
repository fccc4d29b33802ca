#pragma once
// Which families of TDS data types carry what: shared by the readers and the writers.
#include <cstddef>
#include <cstdint>

#include "tds/tokens.hpp"

namespace lumvex::mssql::tds::rules {

inline bool is_plp_capable(std::uint8_t t) { return t == kBigVarBinary || t == kBigVarChar || t == kNVarChar; }
inline bool has_collation(std::uint8_t t) {
  return t == kBigVarChar || t == kBigChar || t == kNVarChar || t == kNChar || t == kText || t == kNText;
}
inline bool is_unicode(std::uint8_t t) { return t == kNVarChar || t == kNChar || t == kNText || t == kXml; }
inline bool is_char(std::uint8_t t) {
  return t == kBigVarChar || t == kBigChar || t == kText || t == kVarChar || t == kChar;
}
inline std::size_t time_len(std::uint8_t scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

// Width of a fixed-length type; SIZE_MAX for the others.
inline std::size_t fixed_len(std::uint8_t t) {
  switch (t) {
    case kNull: return 0;
    case kInt1: case kBit: return 1;
    case kInt2: return 2;
    case kInt4: case kDateTim4: case kFlt4: case kMoney4: return 4;
    case kMoney: case kDateTime: case kFlt8: case kInt8: return 8;
    default: return SIZE_MAX;
  }
}

// The fixed type of a nullable family at a width; 0 when the width does not fit it.
inline std::uint8_t by_width(std::uint8_t family, std::size_t n) {
  switch (family) {
    case kIntN: return n == 1 ? kInt1 : n == 2 ? kInt2 : n == 4 ? kInt4 : n == 8 ? kInt8 : 0;
    case kBitN: return n == 1 ? kBit : 0;
    case kFltN: return n == 4 ? kFlt4 : n == 8 ? kFlt8 : 0;
    case kMoneyN: return n == 4 ? kMoney4 : n == 8 ? kMoney : 0;
    case kDateTimN: return n == 4 ? kDateTim4 : n == 8 ? kDateTime : 0;
    default: return 0;
  }
}

}  // namespace lumvex::mssql::tds::rules
