#include <gtest/gtest.h>

#include <string>

#include "pg_test_env.hpp"
#include "lumvex/core/driver_support/test_result_golden.hpp"
#include "values.hpp"

namespace lumvex::postgres {
namespace {

using testing::cell_text;

std::string be(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(PostgresValues, text_format_conversions) {
  struct Case {
    const char* type;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"TIMESTAMP", "2024-01-02 03:04:05.999", "\"2024-01-02 03:04:05.999\""},
      {"TIMESTAMPTZ", "2024-01-02 03:04:05.25+01", "\"2024-01-02 02:04:05.250 UTC\""},
      {"TIMESTAMPTZ", "2024-01-02 03:04:05.123456+00", "\"2024-01-02 03:04:05.123456 UTC\""},
      {"TIME", "12:00:00", "\"12:00:00\""},
      {"TIME", "12:00:00.5", "\"12:00:00.500\""},
      {"DATE", "10000-01-01", "\"10000-01-01\""},
      {"DATE", "infinity", "\"infinity\""},
      {"NUMERIC", "1.50", "\"1.50\""},
      {"NUMERIC", "NaN", "\"NaN\""},
      {"INT2", "70000", "null"},
      {"INT4", "abc", "null"},
      {"FLOAT4", "0.1", "f:0.10000000149011612"},
      {"BOOL", "x", "null"},
      {"BYTEA", "\\xdead", "\"\\xdead\""},
      {"BYTEA", "\\x", "\"\\x\""},
      {"JSON", "{\"b\":1,\"a\":1.000000000000000000001}", "json:{\"b\":1,\"a\":1.000000000000000000001}"},
      {"INTERVAL", "1 day 02:00:00", "\"1 day 02:00:00\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cell_text(column_value(c.type, 0, std::string_view(c.text), WireFormat::Text)), c.expected) << c.type << " " << c.text;
  EXPECT_EQ(cell_text(column_value("BOOL", 16, std::nullopt, WireFormat::Text)), "null");
}

TEST(PostgresValues, binary_format_conversions) {
  // 1.50 as NUMERIC(10,2): one digit group 1, weight 0, scale 2, then 5000.
  std::string numeric = be({0, 2, 0, 0, 0, 0, 0, 2, 0, 1, 0x13, 0x88});
  EXPECT_EQ(cell_text(column_value("NUMERIC", 1700, numeric, WireFormat::Binary)), "\"1.50\"");
  // -0.0012: weight -1, digit 12, scale 4.
  std::string small = be({0, 1, 0xff, 0xff, 0x40, 0, 0, 4, 0, 12});
  EXPECT_EQ(cell_text(column_value("NUMERIC", 1700, small, WireFormat::Binary)), "\"-0.0012\"");
  auto i32 = [](std::int32_t v) { return be({(v >> 24) & 0xff, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff}); };
  // Days after 2000-01-01: 0001-01-01 BC is -730485, 10000-01-01 is 2921940.
  EXPECT_EQ(cell_text(column_value("DATE", 1082, i32(-730485), WireFormat::Binary)), "\"0000-01-01\"");
  EXPECT_EQ(cell_text(column_value("DATE", 1082, i32(2921940), WireFormat::Binary)), "\"+10000-01-01\"");
  EXPECT_EQ(cell_text(column_value("DATE", 1082, i32(0x7fffffff), WireFormat::Binary)), "\"infinity\"");
  EXPECT_EQ(cell_text(column_value("INT4", 23, std::string("\x01\x02", 2), WireFormat::Binary)), "null");
  EXPECT_EQ(cell_text(column_value("BOOL", 16, std::string(), WireFormat::Binary)), "null");
  EXPECT_EQ(cell_text(column_value("JSONB", 3802, std::string("\x02{}"), WireFormat::Binary)), "\"\\x027b7d\"");
  // An interval of 1 month, 2 days and 3.5 s, as the server writes it.
  std::string iv = be({0, 0, 0, 0, 0, 0x35, 0x67, 0xe0, 0, 0, 0, 2, 0, 0, 0, 1});
  EXPECT_EQ(cell_text(column_value("INTERVAL", 1186, iv, WireFormat::Binary)), "\"1 mon 2 days 00:00:03.5\"");
  EXPECT_EQ(cell_text(column_value("TEXT", 25, std::string("h\xc3\xa9"), WireFormat::Binary)), "\"h\xc3\xa9\"");
}

// A result's rows hold each cell as the JSON its single value is written as.
TEST(PostgresValues, result_rows_hold_what_single_values_write) {
  struct Case {
    const char* type;
    Oid oid;
    std::string bytes;
    WireFormat format;
  };
  const Case cases[] = {
      {"INT8", 20, "-9223372036854775808", WireFormat::Text},
      {"FLOAT8", 701, "-0", WireFormat::Text},
      {"FLOAT8", 701, "1e+300", WireFormat::Text},
      {"FLOAT8", 701, "NaN", WireFormat::Text},
      {"FLOAT4", 700, "0.1", WireFormat::Text},
      {"NUMERIC", 1700, "123456789012345678901234567890.000001", WireFormat::Text},
      {"TIMESTAMPTZ", 1184, "2024-01-02 03:04:05.25+01", WireFormat::Text},
      {"DATE", 1082, "2024-02-29", WireFormat::Text},
      {"UUID", 2950, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", WireFormat::Text},
      {"BOOL", 16, "t", WireFormat::Text},
      {"BYTEA", 17, "\\x00FF0a", WireFormat::Text},
      {"TEXT", 25, "tab\there \"quoted\" \u2028 /", WireFormat::Text},
      {"JSONB", 3802, R"({"a": [1, 2.50, {"b": null}], "\u00e9": "x\/y", "n": -0})", WireFormat::Text},
      {"JSON", 114, R"( {"k": 1, "k": 2} )", WireFormat::Text},
      {"JSON", 114, "{not json", WireFormat::Text},
      {"INT4", 23, be({0xff, 0xff, 0xff, 0xfe}), WireFormat::Binary},
      {"FLOAT8", 701, be({0x3f, 0xb9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9a}), WireFormat::Binary},
      {"TIMESTAMP", 1114, be({0, 0, 0, 0, 0, 0, 0, 1}), WireFormat::Binary},
      {"JSONB", 3802, std::string("\x01{\"a\": 1}"), WireFormat::Binary},
      {"BYTEA", 17, be({0, 1, 0xfe}), WireFormat::Binary},
  };
  for (const auto& c : cases) {
    const ColumnType type = column_type(c.type, c.oid);
    const std::string_view bytes = c.bytes;
    EXPECT_EQ(driver_support::testing::sink_mismatch([&](CellSink& s) { column_value(type, bytes, c.format, s); }), "")
        << c.type << " " << c.bytes;
  }
}

}  // namespace
}  // namespace lumvex::postgres
