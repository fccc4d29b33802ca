// Reply token streams: the first byte picks the current column description.
#include <cstddef>
#include <cstdint>

#include "tds/tokens.hpp"

using namespace lumvex::mssql::tds;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::vector<ColumnDesc> cols(1 + data[0] % 3);
  for (auto& c : cols) {
    c.type.type = data[1];
    c.type.max_len = data[0] & 0x80 ? 0xFFFF : 8;
    c.type.plp = data[0] & 0x40;
    c.type.scale = data[0] & 7;
  }
  std::span<const std::uint8_t> b(data + 2, size - 2);
  std::size_t at = 0;
  while (at < b.size()) {
    Token t;
    auto r = parse_token(b.subspan(at), cols, t);
    if (r.status != ParseStatus::Ok || r.consumed == 0) break;
    at += r.consumed;
  }
  return 0;
}
