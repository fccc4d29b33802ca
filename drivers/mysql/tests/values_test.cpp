#include <gtest/gtest.h>

#include <mysql.h>

#include "mysql_test_env.hpp"
#include "lumvex/core/records/responses.hpp"
#include "values.hpp"

namespace lumvex::mysql {
namespace {

using testing::cell_text;

FieldInfo field(int type, unsigned int flags = 0, unsigned long length = 11) { return FieldInfo{"c", type, flags, length}; }

TEST(MysqlValues, type_names_from_the_column_description) {
  struct Case {
    FieldInfo f;
    const char* name;
  };
  const Case cases[] = {
      {field(MYSQL_TYPE_TINY, 0, 1), "BOOLEAN"},
      {field(MYSQL_TYPE_TINY, UNSIGNED_FLAG, 1), "BOOLEAN"},
      {field(MYSQL_TYPE_TINY, UNSIGNED_FLAG, 3), "TINYINT UNSIGNED"},
      {field(MYSQL_TYPE_LONG), "INT"},
      {field(MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG), "BIGINT UNSIGNED"},
      {field(MYSQL_TYPE_NEWDECIMAL), "DECIMAL"},
      {field(MYSQL_TYPE_VAR_STRING, BINARY_FLAG), "VARBINARY"},
      {field(MYSQL_TYPE_VAR_STRING), "VARCHAR"},
      {field(MYSQL_TYPE_STRING, ENUM_FLAG), "ENUM"},
      {field(MYSQL_TYPE_STRING, BINARY_FLAG), "BINARY"},
      {field(MYSQL_TYPE_BLOB, BINARY_FLAG), "BLOB"},
      {field(MYSQL_TYPE_BLOB), "TEXT"},
      {field(MYSQL_TYPE_LONG_BLOB), "LONGTEXT"},
      {field(MYSQL_TYPE_GEOMETRY), "GEOMETRY"},
  };
  for (const auto& c : cases) EXPECT_EQ(mysql_type_name(c.f), c.name) << c.name;
}

TEST(MysqlValues, converts_text_values_by_type) {
  struct Case {
    FieldInfo f;
    std::optional<std::string> raw;
    const char* expected;
  };
  const Case cases[] = {
      {field(MYSQL_TYPE_LONG), std::nullopt, "null"},
      {field(MYSQL_TYPE_TINY, 0, 4), "-128", "-128"},
      {field(MYSQL_TYPE_LONG, UNSIGNED_FLAG), "4294967295", "4294967295"},
      {field(MYSQL_TYPE_TINY, 0, 1), "-1", "255"},
      {field(MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG), "9223372036854775807", "9223372036854775807"},
      {field(MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG), "9223372036854775808", "\"9223372036854775808\""},
      {field(MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG), "18446744073709551615", "\"18446744073709551615\""},
      {field(MYSQL_TYPE_LONG), "not a number", "null"},
      {field(MYSQL_TYPE_FLOAT), "0.1", "f:0.10000000149011612"},
      {field(MYSQL_TYPE_DOUBLE), "0.1", "f:0.1"},
      {field(MYSQL_TYPE_NEWDECIMAL), "12.50", "\"12.50\""},
      {field(MYSQL_TYPE_DATE), "2024-03-09", "\"2024-03-09\""},
      {field(MYSQL_TYPE_TIME), "13:45:00", "\"13:45:00\""},
      {field(MYSQL_TYPE_TIME), "13:45:00.500", "\"13:45:00.500\""},
      {field(MYSQL_TYPE_TIME), "13:45:00.000123", "\"13:45:00.000123\""},
      {field(MYSQL_TYPE_TIME), "13:45:00.000000", "\"13:45:00\""},
      {field(MYSQL_TYPE_TIME), "-01:30:00", "\"-1:30:00\""},
      {field(MYSQL_TYPE_TIME), "-00:00:01", "\"-0:00:01\""},
      {field(MYSQL_TYPE_TIME), "838:59:59", "\"838:59:59\""},
      {field(MYSQL_TYPE_TIME), "25:00:00.500000", "\"25:00:00\""},
      {field(MYSQL_TYPE_TIME), "-00:00:00.500000", "\"-0:00:00\""},
      {field(MYSQL_TYPE_DATETIME), "2024-03-09 14:05:07", "\"2024-03-09 14:05:07\""},
      {field(MYSQL_TYPE_DATETIME), "2024-03-09 14:05:07.123456", "\"2024-03-09 14:05:07.123\""},
      {field(MYSQL_TYPE_TIMESTAMP), "2024-03-09 14:05:07.000400", "\"2024-03-09 14:05:07.000\""},
      {field(MYSQL_TYPE_DATETIME), "0000-00-00 00:00:00", "\"0000-00-00 00:00:00\""},
      {field(MYSQL_TYPE_YEAR), "2024", "2024"},
      {field(MYSQL_TYPE_JSON), R"({"b":1,"a":[true,null]})", R"(json:{"b":1,"a":[true,null]})"},
      {field(MYSQL_TYPE_JSON), "null", "json:null"},
      {field(MYSQL_TYPE_JSON), "{bad", "null"},
      {field(MYSQL_TYPE_BIT, BINARY_FLAG), std::string("\x0A", 1), "\"0x0A\""},
      {field(MYSQL_TYPE_BIT, BINARY_FLAG), std::string("\x01\x02", 2), "\"0x0102\""},
      {field(MYSQL_TYPE_VAR_STRING, BINARY_FLAG), "abc", "\"abc\""},
      {field(MYSQL_TYPE_STRING, BINARY_FLAG), std::string("a\0\0", 3), "\"0x610000\""},
      {field(MYSQL_TYPE_BLOB, BINARY_FLAG), std::string("\xFF\x00", 2), "\"0xFF00\""},
      {field(MYSQL_TYPE_BLOB, BINARY_FLAG), "", "\"\""},
      {field(MYSQL_TYPE_GEOMETRY, BINARY_FLAG), std::string("\x01\xF0\x3F", 3), "\"0x01F03F\""},
      {field(MYSQL_TYPE_VAR_STRING), "héllo", "\"héllo\""},
      {field(MYSQL_TYPE_STRING, ENUM_FLAG), "b", "\"b\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cell_text(mysql_column_value(c.f, c.raw)), c.expected) << mysql_type_name(c.f) << " " << c.raw.value_or("NULL");
    // A result's rows hold the JSON the single value is written as.
    ResultRows rows;
    const char* cell[] = {c.raw ? c.raw->data() : nullptr};
    const unsigned long length[] = {c.raw ? static_cast<unsigned long>(c.raw->size()) : 0UL};
    mysql_append_row(rows, mysql_value_kinds({c.f}), cell, length, 1);
    std::string single;
    JsonWriter w(single);
    json_write(w, mysql_column_value(c.f, c.raw));
    EXPECT_EQ(rows[0].cell(0).json(), single) << mysql_type_name(c.f) << " " << c.raw.value_or("NULL");
  }
}

TEST(MysqlValues, fetched_columns_carry_no_catalogue_facts) {
  std::vector<FieldInfo> fields{FieldInfo{"id", MYSQL_TYPE_LONG, UNSIGNED_FLAG | NOT_NULL_FLAG | PRI_KEY_FLAG, 10}};
  auto cols = mysql_fetched_columns(fields);
  ASSERT_EQ(cols.size(), 1u);
  EXPECT_EQ(cols[0], (Column{"id", "INT UNSIGNED", true, std::nullopt, false}));
  RawRow short_row{std::string("1"), std::string("2")};
  auto values = mysql_row_to_values(fields, short_row);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(cell_text(values[1]), "null");
}

TEST(MysqlValues, hex_and_utf8) {
  EXPECT_EQ(mysql_hex_text(std::string("\x00\xFF\x1A", 3)), "0x00FF1A");
  EXPECT_EQ(mysql_hex_text(""), "0x");
  EXPECT_TRUE(is_valid_utf8("añ€😀"));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));        // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));    // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));        // cut short
}

}  // namespace
}  // namespace lumvex::mysql
