/*
 * Loads the golden vectors once from a key=value text file and hands them out as decoded bytes. It
 * also offers a hex helper that ignores spaces and a counter-driven random source, so tests can
 * reproduce outputs that depend on randomness.
 */
#pragma once
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "lumvex/oracle_thin/crypto.hpp"

namespace lumvex::oracle_thin::testing {

// The vectors written by golden/make_vectors.py.
inline const std::map<std::string, std::string>& golden() {
  // The map is built on the first call and shared by every later call. If the file cannot be
  // opened the map stays empty, and every golden_bytes lookup then throws.
  static const std::map<std::string, std::string> v = [] {
    std::map<std::string, std::string> m;
    std::ifstream f(std::string(LUMVEX_SOURCE_DIR) + "/oracle-thin/tests/golden/vectors.txt");
    std::string line;
    while (std::getline(f, line)) {
      const auto eq = line.find('=');
      // Lines without '=' are skipped. The value is everything after the first '=', and a repeated
      // key keeps its last value.
      if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
  }();
  return v;
}

inline Bytes golden_bytes(const std::string& key) {
  auto it = golden().find(key);
  if (it == golden().end()) throw std::runtime_error("missing golden " + key);
  return *hex_decode(it->second);
}

inline Bytes hex(std::string_view s) {
  std::string t;
  for (char c : s)
    if (c != ' ') t += c;
  return *hex_decode(t);
}

// Byte i of the stream is (7 i + 3) mod 256, as in make_vectors.py.
inline RandomSource counter_random() {
  // The counter sits in a shared_ptr so every copy of the returned source advances the same
  // stream. The first bytes are 3, 10, 17, and at i = 37 the mask wraps 262 to 6.
  auto i = std::make_shared<std::size_t>(0);
  return [i](std::span<std::uint8_t> out) {
    for (auto& b : out) b = std::uint8_t((7 * (*i)++ + 3) & 0xFF);
  };
}

}  // namespace lumvex::oracle_thin::testing
