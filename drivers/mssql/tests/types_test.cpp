/*
 * Checks that each SQL Server column type, after a fake TDS server encodes it and a real session
 * decodes it, converts to the expected cell value and type name. Helpers build column
 * descriptions, decimals and day counts from calendar dates. `cases()` pairs each description with
 * a wire value, an expected cell and an expected type name. The first test puts every case into
 * one row of one result set, fetches it through an opened session and compares each cell and
 * column. The second test checks that a mismatched value gives null and that no descriptions give
 * no columns.
 */
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "fake_server.hpp"
#include "tds/session.hpp"
#include "tds_test_util.hpp"
#include "types.hpp"

using namespace lumvex;
using namespace lumvex::mssql;
using namespace lumvex::mssql::tds;
using lumvex::mssql::testing::run_task;

namespace {

// Counts days from 1970-01-01 in the Gregorian calendar, going negative before it; for (1970,1,1)
// era is 4, yoe 369, doy 306 and doe 135080, so 4*146097+135080-719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the year before, so a leap day falls at the
  // end of the shifted year.
  y -= m <= 2;
  // Rounds toward minus infinity, so years below zero land in the right 400-year era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of a year that starts in March: March 1 gives (0+2)/5 = 0, and February 1 gives
  // (153*11+2)/5 = 337.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  // Adds 365 days a year plus one leap day every 4 years, minus one every 100, within the 400-year
  // era.
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
// Day number counted from 0001-01-01, the base used here for DATE, DATETIME2 and DATETIMEOFFSET,
// so d0001(1,1,1) is 0, as in the "datetime2(0) min" case.
std::uint32_t d0001(std::int64_t y, unsigned m, unsigned d) {
  return static_cast<std::uint32_t>(days_from_civil(y, m, d) + 719162);
}
// Day number counted from 1900-01-01, the base used for DATETIME and SMALLDATETIME;
// d1900(1900,1,2) is 1.
std::int32_t d1900(std::int64_t y, unsigned m, unsigned d) {
  return static_cast<std::int32_t>(days_from_civil(y, m, d) - days_from_civil(1900, 1, 1));
}

// Builds a description named "c" with a fixed collation, leaving size, scale and precision at zero
// unless given.
ColumnDesc col(std::uint8_t type, std::uint32_t len = 0, std::uint8_t scale = 0, std::uint8_t precision = 0) {
  ColumnDesc c;
  c.name = "c";
  c.type.type = type;
  c.type.max_len = len;
  c.type.scale = scale;
  c.type.precision = precision;
  c.type.collation.info = 0x00D00409;
  c.type.collation.sort_id = 52;
  // A length of 0xFFFF marks the max form of these three types, which is sent as PLP; XML and UDT
  // are always PLP.
  c.type.plp = len == 0xFFFF && (type == kNVarChar || type == kBigVarChar || type == kBigVarBinary);
  if (type == kXml || type == kUdt) c.type.plp = true;
  // The first test expects every column built here to report nullable.
  c.flags = 1;
  return c;
}

// Splits a signed value into sign and magnitude; dec(-5, 1) gives negative, magnitude 5, scale 1,
// read back as "-0.5".
Decimal dec(std::int64_t v, std::uint8_t scale) {
  Decimal d;
  d.negative = v < 0;
  d.magnitude = static_cast<unsigned __int128>(v < 0 ? -v : v);
  d.scale = scale;
  return d;
}

// `name` also becomes the column name, `value` is what the server sends, `want` is the converted
// cell and `type_name` is the expected data type.
struct Case {
  const char* name;
  ColumnDesc desc;
  Value value;
  CellValue want;
  const char* type_name;
};

// MONEY values are scaled by 10^4 and print without trailing zeros, so 12345600 gives "1234.56".
// DATETIME time counts 1/300 s ticks, so 37 ticks give ".123333333". TIME counts units of
// 10^-scale s, so Time{5120,3} is 5.120 s.
std::vector<Case> cases() {
  Guid g;
  const std::uint8_t gb[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  std::copy(std::begin(gb), std::end(gb), g.b.begin());
  Decimal big;
  big.magnitude = 1;
  for (int i = 0; i < 37; ++i) big.magnitude *= 10;  // 10^37, past 96 bits
  big.scale = 0;
  return {
      {"null int", col(kIntN, 4), std::monostate{}, CellValue::null(), "INT"},
      {"tinyint 255", col(kIntN, 1), std::uint8_t{255}, CellValue::integer(255), "TINYINT"},
      {"smallint", col(kInt2), std::int16_t{-32768}, CellValue::integer(-32768), "SMALLINT"},
      {"nullable int 7", col(kIntN, 4), std::int32_t{7}, CellValue::integer(7), "INT"},
      {"fixed int 7", col(kInt4), std::int32_t{7}, CellValue::integer(7), "INT"},
      {"bigint min", col(kIntN, 8), std::int64_t{INT64_MIN}, CellValue::integer(INT64_MIN), "BIGINT"},
      {"bit", col(kBitN, 1), true, CellValue::boolean(true), "BIT"},
      {"real 0.1", col(kFltN, 4), 0.1f, CellValue::real(0.10000000149011612), "REAL"},
      {"float", col(kFlt8), 2.5, CellValue::real(2.5), "FLOAT"},
      {"money 100", col(kMoneyN, 8), Money{1000000}, CellValue::text("100"), "MONEY"},
      {"money 1234.56", col(kMoney, 8), Money{12345600}, CellValue::text("1234.56"), "MONEY"},
      {"money max exact", col(kMoneyN, 8), Money{INT64_MAX}, CellValue::text("922337203685477.5807"), "MONEY"},
      {"money 0", col(kMoneyN, 8), Money{0}, CellValue::text("0"), "MONEY"},
      {"smallmoney -3.1", col(kMoneyN, 4), Money{-31000}, CellValue::text("-3.1"), "SMALLMONEY"},
      {"smallmoney min", col(kMoney4, 4), Money{-2147483648LL}, CellValue::text("-214748.3648"), "SMALLMONEY"},
      {"decimal 12.3400", col(kDecimalN, 17, 4, 10), dec(123400, 4), CellValue::text("12.3400"), "DECIMAL"},
      {"numeric 42", col(kNumericN, 17, 0, 5), dec(42, 0), CellValue::text("42"), "NUMERIC"},
      {"decimal -0.5", col(kDecimalN, 17, 1, 5), dec(-5, 1), CellValue::text("-0.5"), "DECIMAL"},
      {"decimal 0.00", col(kDecimalN, 17, 2, 18), dec(0, 2), CellValue::text("0.00"), "DECIMAL"},
      {"decimal(38,10) -1", col(kDecimalN, 17, 10, 38), dec(-10000000000LL, 10), CellValue::text("-1.0000000000"),
       "DECIMAL"},
      {"decimal past 96 bits", col(kDecimalN, 17, 0, 38), big, CellValue::text("10000000000000000000000000000000000000"),
       "DECIMAL"},
      {"datetime whole", col(kDateTimN, 8), DateTime{d1900(2024, 1, 2), (3 * 3600 + 4 * 60 + 5) * 300u},
       CellValue::text("2024-01-02 03:04:05"), "DATETIME"},
      {"datetime .997", col(kDateTime), DateTime{d1900(2024, 1, 2), 86399u * 300 + 299},
       CellValue::text("2024-01-02 23:59:59.996666666"), "DATETIME"},
      {"datetime .123", col(kDateTime), DateTime{d1900(2024, 1, 2), 37}, CellValue::text("2024-01-02 00:00:00.123333333"),
       "DATETIME"},
      {"smalldatetime", col(kDateTimN, 4), SmallDateTime{static_cast<std::uint16_t>(d1900(2024, 1, 2)), 3 * 60 + 4},
       CellValue::text("2024-01-02 03:04:00"), "SMALLDATETIME"},
      {"datetime2(0) min", col(kDateTime2N, 0, 0), DateTime2{Date{0}, Time{0, 0}}, CellValue::text("0001-01-01 00:00:00"),
       "DATETIME2"},
      {"datetime2(3) .120", col(kDateTime2N, 0, 3), DateTime2{Date{d0001(2024, 5, 6)}, Time{5120, 3}},
       CellValue::text("2024-05-06 00:00:05.120"), "DATETIME2"},
      {"date max", col(kDateN), Date{d0001(9999, 12, 31)}, CellValue::text("9999-12-31"), "DATE"},
      {"time(7)", col(kTimeN, 0, 7), Time{(3 * 3600 + 4 * 60 + 5) * 10000000ull + 1234567, 7},
       CellValue::text("03:04:05.123456700"), "TIME"},
      // 2024-01-01 00:30 at +05:30 is 2023-12-31 19:00 UTC.
      {"datetimeoffset +05:30", col(kDateTimeOffsetN, 0, 0),
       DateTimeOffset{Date{d0001(2023, 12, 31)}, Time{19 * 3600, 0}, 330},
       CellValue::text("2024-01-01 00:30:00 +05:30"), "DATETIMEOFFSET"},
      {"datetimeoffset -05:30", col(kDateTimeOffsetN, 0, 0),
       DateTimeOffset{Date{d0001(2024, 1, 2)}, Time{8 * 3600 + 34 * 60 + 5, 0}, -330},
       CellValue::text("2024-01-02 03:04:05 -05:30"), "DATETIMEOFFSET"},
      {"guid lower case", col(kGuid, 16), g, CellValue::text("00112233-4455-6677-8899-aabbccddeeff"), "UNIQUEIDENTIFIER"},
      {"empty varbinary", col(kBigVarBinary, 100), Bytes{}, CellValue::bytes({}), "VARBINARY"},
      {"varbinary max", col(kBigVarBinary, 0xFFFF), Bytes{1, 2, 3}, CellValue::bytes({1, 2, 3}), "VARBINARY"},
      {"empty varchar", col(kBigVarChar, 100), std::string(), CellValue::text(""), "VARCHAR"},
      {"nvarchar max", col(kNVarChar, 0xFFFF), std::string("ünï"), CellValue::text("ünï"), "NVARCHAR"},
      {"nchar is CHAR", col(kNChar, 20), std::string("abc"), CellValue::text("abc"), "CHAR"},
      {"xml as text", col(kXml), std::string("<a/>"), CellValue::text("<a/>"), "XML"},
      {"ntext", col(kNText, 100), std::string("long"), CellValue::text("long"), "NTEXT"},
      {"image", col(kImage, 100), Bytes{9}, CellValue::bytes({9}), "IMAGE"},
      {"variant int is null", col(kSsVariant), std::int32_t{5}, CellValue::null(), "SQL_VARIANT"},
      {"variant text", col(kSsVariant), std::string("hey"), CellValue::text("hey"), "SQL_VARIANT"},
      {"udt unknown", col(kUdt, 0xFFFF), Bytes{1, 2}, CellValue::null(), "UNKNOWN"},
  };
}

}  // namespace

// Every type travels through the test server's encoder and our decoder before conversion.
TEST(MssqlTypes, converts_each_type_read_off_the_wire) {
  // One list sets the column order, the row values and the expectations, so index i matches across
  // all three.
  auto all = cases();
  fake::FakeScript s;
  fake::FakeReply reply;
  fake::FakeResultSet set;
  for (const auto& c : all) {
    set.columns.push_back(c.desc);
    // The case name replaces "c", so each column can be checked by name and failures name their
    // case.
    set.columns.back().name = c.name;
  }
  tds::RowValues row;
  // A single row holds every value in column order.
  for (const auto& c : all) row.push_back(c.value);
  set.rows.push_back(row);
  reply.sets.push_back(set);
  // The fake server answers only this exact batch text, which the batch call below repeats.
  s.replies["SELECT everything"] = reply;
  fake::FakeServer f(s);
  TdsSessionConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = f.port();
  cfg.authentication.kind = TdsAuthentication::Kind::SqlServerLogin;
  cfg.authentication.user = "sa";
  cfg.authentication.secret = SecretString("Secret#1");
  cfg.encryption = TdsEncryptionLevel::NotSupported;
  // The coroutine takes the config by value, so it lives in the coroutine frame while `run_task`
  // drives it to completion.
  auto res = run_task([](TdsSessionConfig cfg) -> Task<std::expected<TdsBatchResult, TdsError>> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Opening must finish within five seconds of now.
    auto sess = co_await TdsSession::open(ex, std::move(cfg), std::chrono::steady_clock::now() + std::chrono::seconds(5));
    // A failed open comes back as the error, so the assertion below prints its full text.
    if (!sess) co_return std::unexpected(sess.error());
    auto r = co_await (*sess)->batch("SELECT everything");
    // The session is closed before returning, and the batch result is kept whatever close does.
    co_await (*sess)->close();
    co_return r;
  }(cfg));
  ASSERT_TRUE(res) << res.error().full_text;
  ASSERT_EQ(res->sets.size(), 1u);
  const auto& got = res->sets[0];
  ASSERT_EQ(got.rows.size(), 1u);
  auto columns = mssql_build_result_columns(got.columns);
  ASSERT_EQ(columns.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(convert_tds_value(got.rows[0], got.columns, i), all[i].want) << all[i].name;
    EXPECT_EQ(columns[i].data_type, all[i].type_name) << all[i].name;
    EXPECT_EQ(columns[i].name, all[i].name);
    EXPECT_TRUE(columns[i].nullable);
  }
  // An index one past the last column converts to null.
  EXPECT_TRUE(convert_tds_value(got.rows[0], got.columns, all.size()).is_null());
}

TEST(MssqlTypes, a_value_of_another_family_gives_null) {
  // An INT column carrying a string value gives null, not a failure.
  std::vector<ColumnDesc> cols{col(kInt4)};
  tds::RowValues row{std::string("not an int")};
  EXPECT_TRUE(convert_tds_value(row, cols, 0).is_null());
  // Empty descriptions build an empty column list.
  EXPECT_TRUE(mssql_build_result_columns({}).empty());
}
