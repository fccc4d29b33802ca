#pragma once
// Short names for the field presence rules, shared by the record tables.
#include "lumvex/core/json/record.hpp"

namespace lumvex::records_detail {

inline constexpr auto R = json::Presence::Required;
inline constexpr auto D = json::Presence::Defaulted;
inline constexpr auto O = json::Presence::Optional;
inline constexpr auto OD = json::Presence::OptionalDefaulted;

}  // namespace lumvex::records_detail
