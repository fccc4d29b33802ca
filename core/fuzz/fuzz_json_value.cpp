// Any input: parse as a free-form value; what parses must write and re-parse to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = lumvex::parse_json(text);
  if (!v) {
    if (v.error().message().empty()) std::abort();
    return 0;
  }
  const std::string compact = lumvex::write_json(*v);
  auto again = lumvex::parse_json(compact);
  if (!again || !(*again == *v)) std::abort();
  if (lumvex::write_json(*again) != compact) std::abort();
  auto pretty = lumvex::parse_json(lumvex::write_json_pretty(*v));
  if (!pretty || !(*pretty == *v)) std::abort();
  lumvex::JsonReader skipper(text);
  if (!skipper.skip_value()) std::abort();
  return 0;
}
