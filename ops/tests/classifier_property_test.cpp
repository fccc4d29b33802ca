/*
 * Drives the classifier property check with two fixed-seed input streams. The first builds texts
 * from SQL-significant pieces and passes each one to check_classifier. The second feeds random
 * bytes straight to the fuzzer entry point, which must return 0 every time.
 */
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../fuzz/classifier_property.hpp"

// The fuzz target's entry point has C linkage and is defined outside this file; calling it
// directly runs the fuzz body on each generated input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace lumvex::ops {
namespace {

// Random texts from the pieces that move literal and comment boundaries, so the property
// meets quotes, comments, escapes and write words in every order.
TEST(ClassifierProperty, random_texts_keep_the_promise) {
  const std::vector<std::string> pieces = {
      "SELECT", "select", " ", "\n", "\r", "\t", ";", "'", "''", "\"", "`", "[", "]", "$$", "$a$", "$1", "E", "e'",
      "U&'", "B'", "q'[", "]'", "N", "\\", "\\'", "--", "-- ", "#", "/*", "*/", "/*!", "/*!50000", "/*M!", "*",
      "DROP", "drop", "TABLE", "t", "DELETE", "FROM", "WHERE", "INSERT", "INTO", "UPDATE", "SET", "REPLACE", "(",
      ")", "WITH", "EXPLAIN", "ANALYZE", "PRAGMA", "=", "1", "x", "@a", ":b", "$v(", "pg_sleep", "dblink", ".",
      "GRANT", "BEGIN", "USE", "SHOW", std::string("\0", 1), "\xC2\xA0", "\v"};
  // A fixed seed makes every run produce the same 2000 texts, so a failing text can be reproduced
  // exactly.
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 24);
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    // Each text joins 1 to 24 pieces, so quotes, comment markers and escapes can land in any order
    // and stay unclosed.
    for (int n = length(rng); n > 0; --n) text += pieces[pick(rng)];
    // Returns null when the property holds, otherwise a message naming the broken rule; the
    // assertion prints that message with the escaped text.
    const char* broken = fuzz::check_classifier(text);
    ASSERT_EQ(broken, nullptr) << broken << " for: " << ::testing::PrintToString(text);
  }
}

TEST(ClassifierProperty, fuzz_entry_accepts_any_bytes) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 500; ++i) {
    // Sizes cycle from 0 to 63, so the empty input is tried at i = 0, 64, 128 and so on.
    std::vector<std::uint8_t> data(static_cast<std::size_t>(i % 64));
    for (auto& b : data) b = static_cast<std::uint8_t>(byte(rng));
    EXPECT_EQ(LLVMFuzzerTestOneInput(data.data(), data.size()), 0);
  }
}

}  // namespace
}  // namespace lumvex::ops
