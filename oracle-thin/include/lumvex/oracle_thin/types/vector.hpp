#pragma once
#include "lumvex/oracle_thin/bytes.hpp"
#include "lumvex/oracle_thin/error.hpp"
#include "lumvex/oracle_thin/types/value.hpp"

namespace lumvex::oracle_thin {

ThinResult<OracleVector> decode_vector(ByteView image);
ThinResult<VectorElements> decode_vector_values(ByteView data, std::size_t count, std::uint8_t format);
Bytes encode_vector(const OracleVector& v);
void write_vector_values(Bytes& out, const VectorElements& e);

}  // namespace lumvex::oracle_thin
