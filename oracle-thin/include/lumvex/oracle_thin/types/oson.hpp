#pragma once
#include "lumvex/core/json/value.hpp"
#include "lumvex/oracle_thin/bytes.hpp"
#include "lumvex/oracle_thin/error.hpp"

namespace lumvex::oracle_thin {

// The server's binary JSON image. Numbers keep their exact decimal text both ways.
ThinResult<JsonValue> decode_oson(ByteView image);
ThinResult<Bytes> encode_oson(const JsonValue& value);

}  // namespace lumvex::oracle_thin
