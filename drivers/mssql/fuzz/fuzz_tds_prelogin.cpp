// PRELOGIN and LOGIN7 decoding of hostile bytes.
#include <cstddef>
#include <cstdint>

#include "tds/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> b(data, size);
  // The same bytes go through all three decoders, and a PRELOGIN that decodes is encoded again.
  if (auto p = lumvex::mssql::tds::decode_prelogin(b)) lumvex::mssql::tds::encode_prelogin(*p);
  lumvex::mssql::tds::decode_login7(b);
  lumvex::mssql::tds::parse_header(b);
  return 0;
}
