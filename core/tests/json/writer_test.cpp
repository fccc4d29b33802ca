/*
 * Checks JSON output: the layout of doubles and their exact read-back, string escaping and its
 * precomputed size, compact and pretty printing, and comma placement in the streaming writer. It
 * also checks that parsed values keep number text and member order, and that oversized or
 * malformed input ends in plain errors.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/writer.hpp"

namespace lumvex {
namespace {

std::string f(double d) {
  std::string s;
  append_json_double(s, d);
  return s;
}

TEST(JsonWriter, float_layout_follows_the_exponent_rule) {
  // Positional form is used while the decimal exponent is between -5 and 15, and whole numbers get
  // .0. Outside that range the exponent form has no .0, writes + before positive exponents and
  // only - before negative ones. NaN and both infinities become null.
  const std::vector<std::pair<double, std::string>> cases = {
      {2.0, "2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.5, "0.5"},
      {12.34, "12.34"},
      {250.0, "250.0"},
      {0.001234, "0.001234"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1.2345e300, "1.2345e+300"},
      {5e-324, "5e-324"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(f(d), text) << text;
}

TEST(JsonWriter, floats_read_back_to_the_same_double) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, so the nearest double is the
  // one that must survive the trip.
  for (double d : {1e-300, 123456.789, 9007199254740993.0, 1.0 / 3.0, 6.02214076e23, -1e-5}) {
    double back = 0;
    const std::string text = f(d);
    JsonReader r(text);
    ASSERT_TRUE(r.read_double(back));
    EXPECT_EQ(back, d);
  }
}

// Short decimals (prices, rates) and their neighbours: the text keeps the layout rule, reads
// back to the same double and has the digits of the shortest form.
TEST(JsonWriter, decimal_values_are_written_with_their_shortest_digits) {
  // Keeps the mantissa digits without leading or trailing zeros, so 250.0 and 2.5e+02 both give
  // 25, and an all-zero text gives 0.
  auto significant = [](std::string_view text) {
    std::string digits;
    for (char c : text.substr(0, text.find('e')))
      if (c >= '0' && c <= '9') digits.push_back(c);
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) return std::string("0");
    return digits.substr(first, digits.find_last_not_of('0') + 1 - first);
  };
  std::vector<double> values;
  const double scales[] = {1, 10, 100, 1000, 10000, 100000};
  for (double scale : scales) {
    for (std::int64_t n = -3000; n <= 3000; ++n) values.push_back(static_cast<double>(n) / scale);
    for (std::int64_t n : {999999999LL, 123456789012LL, 1125899906842623LL, 1125899906842625LL, 9007199254740993LL})
      values.push_back(static_cast<double>(n) / scale);
  }
  for (double d : {0.99, 1.99, 19.95, 1e15 - 0.5, 1e15 + 0.25, 0.0001, 0.00015, 0.00005, 1e-5}) values.push_back(d);
  const std::size_t plain = values.size();
  for (std::size_t i = 0; i < plain; ++i) {
    // The doubles one step above and below each value have long shortest forms, so the test covers
    // more than short decimals.
    values.push_back(std::nextafter(values[i], INFINITY));
    values.push_back(std::nextafter(values[i], -INFINITY));
  }
  for (double d : values) {
    const std::string text = f(d);
    char sci[40];
    // to_chars in scientific format with no precision gives the shortest text that reads back to
    // d, which serves as the reference digits.
    const auto end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
    const std::string_view shortest(sci, static_cast<std::size_t>(end - sci));
    int exp = 0;
    // from_chars for integers rejects a leading +, so it is skipped before the exponent is read.
    std::from_chars(shortest.data() + shortest.find('e') + 1 + (shortest[shortest.find('e') + 1] == '+'), end, exp);
    // Zero is positional whatever its exponent; any other value has an e exactly when its exponent
    // falls outside -5..15.
    ASSERT_EQ(text.find('e') == std::string::npos, d == 0 || (exp >= -5 && exp <= 15)) << text;
    ASSERT_EQ(significant(text), significant(shortest)) << text << " for " << shortest;
    double back = 0;
    JsonReader r(text);
    ASSERT_TRUE(r.read_double(back)) << text;
    ASSERT_EQ(back, d) << text;
  }
}

TEST(JsonWriter, strings_escape_only_what_json_requires) {
  std::string out;
  append_json_string(out, std::string("a\"b\\c\n\r\t\b\f\x01\x1f/\xc3\xa9", 15));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001f/\xc3\xa9\"");
}

// The size is read eight bytes at a time: every byte that needs an escape, and bytes next
// to those that do not, at every place in a word and in the tail.
TEST(JsonWriter, string_size_counts_every_escape_wherever_it_falls) {
  // The plain bytes sit next in value to ones that need escapes: space and ! beside 0x1f and the
  // quote, # beside the quote, ] beside the backslash, and 0x7f and high bytes just past the ASCII
  // range.
  const std::string bytes[] = {std::string(1, '\0'), "\x1f", "\"", "\\", "\n", "\x7f", "\x80", "\xff", " ", "!", "#", "]", "\x21\x22"};
  for (const auto& b : bytes) {
    // Positions 0 to 19 cover two full 8-byte words and the 4-byte tail; a two-byte insert at 19
    // is trimmed back to 20 by resize.
    for (std::size_t at = 0; at < 20; ++at) {
      std::string s(20, 'a');
      s.replace(at, b.size(), b);
      s.resize(20);
      std::string written;
      append_json_string(written, s);
      EXPECT_EQ(json_string_size(s), written.size()) << "byte " << static_cast<int>(static_cast<unsigned char>(b[0]))
                                                     << " at " << at;
    }
  }
}

TEST(JsonWriter, compact_and_pretty_forms) {
  auto v = parse_json(R"({"a":[1,{},[]],"b":{"c":"x"},"e":{}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write_json(*v), R"({"a":[1,{},[]],"b":{"c":"x"},"e":{}})");
  // The pretty form indents two spaces per level, puts a space after each colon, and keeps empty
  // containers on one line as {} or [].
  EXPECT_EQ(write_json_pretty(*v),
            "{\n  \"a\": [\n    1,\n    {},\n    []\n  ],\n  \"b\": {\n    \"c\": \"x\"\n  },\n  \"e\": {}\n}");
}

TEST(JsonWriter, streaming_writer_places_commas) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.member("n", std::int64_t{-3});
  w.member("u", std::numeric_limits<std::uint64_t>::max());
  w.key("list");
  w.begin_array();
  w.value(true);
  w.null();
  w.value("s");
  w.raw("{\"pre\":1}");
  w.end_array();
  w.member("opt", std::optional<std::string>{});
  w.end_object();
  // The writer inserts commas itself, writes the largest uint64 exactly, copies raw text unchanged
  // and writes an empty optional as null.
  EXPECT_EQ(out, R"({"n":-3,"u":18446744073709551615,"list":[true,null,"s",{"pre":1}],"opt":null})");
}

TEST(JsonValueText, numbers_and_member_order_survive_a_round_trip) {
  const std::string text =
      R"({"b":1.50,"a":123456789012345678901234567890,"c":1E+2,"d":[-0.0,1e-7],"s":"\u00e9\ud83d\ude00"})";
  auto v = parse_json(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_object()[0].name, "b");
  // Numbers keep their source text, so 1.50, the 30-digit integer and 1E+2 are not normalized,
  // while string escapes, including the surrogate pair, come out as UTF-8.
  EXPECT_EQ(write_json(*v), R"({"b":1.50,"a":123456789012345678901234567890,"c":1E+2,"d":[-0.0,1e-7],"s":"é😀"})");
}

TEST(JsonValueText, repeated_name_replaces_in_place) {
  auto v = parse_json(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  // A repeated name keeps the position of its first occurrence but takes the later value.
  EXPECT_EQ(write_json(*v), R"({"a":3,"b":2})");
  // Large objects use an index; the rule stays the same.
  std::string big = "{";
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k5\":\"x\"}";
  auto bv = parse_json(big);
  ASSERT_TRUE(bv);
  ASSERT_EQ(bv->as_object().size(), 100u);
  EXPECT_EQ(bv->as_object()[5].value.as_string(), "x");
}

TEST(JsonValueText, hostile_inputs_fail_cleanly) {
  EXPECT_EQ(parse_json(std::string(100000, '[')).error().text(), "recursion limit exceeded");
  EXPECT_EQ(parse_json(std::string(200, '-')).error().text(), "invalid number");
  EXPECT_EQ(parse_json("\"abc\\").error().text(), "EOF while parsing a string");
  std::string ws(10 * 1024 * 1024, ' ');
  // 10 MiB of spaces is 10485760 columns on one line, still reported as EOF with the exact column.
  EXPECT_EQ(parse_json(ws).error().message(), "EOF while parsing a value at line 1 column 10485760");
  std::string many_keys = "{";
  for (int i = 0; i < 200000; ++i) many_keys += "\"" + std::to_string(i) + "\":0,";
  many_keys += "\"end\":0}";
  EXPECT_TRUE(parse_json(many_keys).has_value());
}

}  // namespace
}  // namespace lumvex
