#pragma once
#include <cstddef>

#include "lumvex/oracle_thin/bytes.hpp"
#include "lumvex/oracle_thin/capabilities.hpp"

namespace lumvex::oracle_thin {

Bytes write_data_types_message(const ProtocolCapabilities& caps, bool large_sdu);
std::size_t data_type_table_size();

}  // namespace lumvex::oracle_thin
