// libFuzzer entry: build with clang (CMAKE_CXX_COMPILER=clang++), run ops_classifier_fuzz.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "classifier_property.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const char* broken = lumvex::ops::fuzz::check_classifier(text)) {
    std::fprintf(stderr, "%s\n", broken);
    std::abort();
  }
  return 0;
}
