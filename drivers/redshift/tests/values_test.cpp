// Result cells as Redshift shows them, from the server's text and binary forms.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <cmath>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "lumvex/core/async/test_context.hpp"
#include "../../postgres/tests/pg_test_env.hpp"
#include "lumvex/core/driver_support/test_result_golden.hpp"
#include "redshift_impl.hpp"

namespace lumvex::redshift {
namespace {

using postgres::WireFormat;
using postgres::testing::cell_text;

// Each case feeds one text-format cell through `redshift_column_value` and compares the rendered
// cell. Text that does not parse, or a number outside its type's range, becomes null rather than
// an error: `INT2` "32768" is one past the largest 16-bit value, so it gives null. Floats render
// with an "f:" prefix, and fixed-point values render as quoted strings.
TEST(RedshiftValues, text_forms_by_type) {
  struct Case {
    const char* type;
    std::optional<std::string_view> text;
    const char* want;
  };
  using namespace std::string_view_literals;
  // Fractional seconds show three digits for milliseconds (".25" becomes ".250") and six for
  // microseconds. Plain `TIMESTAMP` drops the fraction. `TIMESTAMPTZ` shifts to UTC: 23:30 at
  // -02:30 is 02:00 the next day, and 00:10+01 on March 1 becomes 23:10 on February 29 in a leap
  // year.
  const Case cases[] = {
      {"BOOL", "t", "true"},
      {"BOOL", "x", "null"},
      {"INT2", "-32768", "-32768"},
      {"INT2", "32768", "null"},
      {"INT4", "2147483648", "null"},
      {"INTEGER", "42", "42"},
      {"INT8", "-9223372036854775808", "-9223372036854775808"},
      {"FLOAT8", "1.5", "f:1.5"},
      {"FLOAT4", "abc", "null"},
      {"NUMERIC", "1.50", "\"1.50\""},
      {"NUMERIC", "-0.000", "\"0.000\""},
      {"NUMERIC", "0012.3", "\"12.3\""},
      {"NUMERIC", "NaN", "\"NaN\""},  // not a fixed-point value: the server's text
      {"DECIMAL", "79228162514264337593543950335", "\"79228162514264337593543950335\""},
      {"DATE", "2024-02-29", "\"2024-02-29\""},
      {"DATE", "2023-02-29", "\"2023-02-29\""},  // no such day: kept as the server wrote it
      {"DATE", "10000-01-01", "\"+10000-01-01\""},
      {"DATE", "infinity", "\"infinity\""},
      {"TIME", "13:05:07", "\"13:05:07\""},
      {"TIME", "13:05:07.25", "\"13:05:07.250\""},
      {"TIME", "13:05:07.123456", "\"13:05:07.123456\""},
      {"TIMESTAMP", "2024-01-02 03:04:05.999", "\"2024-01-02 03:04:05\""},
      {"TIMESTAMPTZ", "2024-01-02 01:04:05.5+00", "\"2024-01-02 01:04:05.500 UTC\""},
      {"TIMESTAMPTZ", "2024-01-01 23:30:00-02:30", "\"2024-01-02 02:00:00 UTC\""},
      {"TIMESTAMPTZ", "2024-03-01 00:10:00+01", "\"2024-02-29 23:10:00 UTC\""},
      {"SUPER", "{\"a\":1}", "\"{\"a\":1}\""},
      {"BYTEA", "\\x00c328", "\"\\x00c328\""},
      {"BYTEA", std::nullopt, "null"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cell_text(redshift_column_value(c.type, 0, c.text, WireFormat::Text)), c.want) << c.type << " " << *c.text;
}

// A result's rows and a single value come from the one conversion, so they must agree.
TEST(RedshiftValues, result_rows_and_single_values_agree) {
  // `oid` 0 marks a type the server gave no built-in number for, as for `SUPER` and "?" below.
  struct Case {
    const char* type;
    postgres::Oid oid;
    std::string bytes;
    WireFormat format;
  };
  // The cases mix malformed text (`INT2` "x"), non-finite floats, a time of 24:00:00, escaped
  // JSON, and a newline with quotes under an unknown type. They also include binary cells: `INT4`
  // as four network-order bytes holding 7, and `BYTEA` bytes that are not valid UTF-8.
  const Case cases[] = {
      {"BOOL", 16, "t", WireFormat::Text},          {"INT8", 20, "-9223372036854775808", WireFormat::Text},
      {"INT2", 21, "x", WireFormat::Text},          {"FLOAT8", 701, "NaN", WireFormat::Text},
      {"FLOAT4", 700, "-Infinity", WireFormat::Text}, {"NUMERIC", 1700, "-12.340", WireFormat::Text},
      {"TIMESTAMPTZ", 1184, "2024-01-02 03:04:05.5+02", WireFormat::Text},
      {"TIME", 1083, "24:00:00", WireFormat::Text}, {"SUPER", 0, "{\"a\": [1, \"\\u00e9\"]}", WireFormat::Text},
      {"JSONB", 3802, "{\"a\":1}", WireFormat::Text}, {"BYTEA", 17, std::string("\x00\xc3\x28", 3), WireFormat::Binary},
      {"?", 0, "line\nbreak \"quoted\"", WireFormat::Text}, {"INT4", 23, std::string("\0\0\0\x07", 4), WireFormat::Binary},
  };
  for (const auto& c : cases) {
    // The column type is resolved once from name and oid, and that one value drives the conversion
    // inside the sink callback.
    const auto type = redshift_column_type(c.type, c.oid);
    // An empty string from `sink_mismatch` is the pass condition; anything else names where the
    // two paths differed.
    EXPECT_EQ(driver_support::testing::sink_mismatch(
                  [&](CellSink& out) { redshift_column_value(type, c.bytes, c.format, out); }),
              "")
        << c.type << " " << c.bytes;
  }
  // JSON-like types are never JSON cells here: the server's text is kept as it came.
  CellValueSink one;
  redshift_column_value(redshift_column_type("JSONB", 3802), std::string_view("{\"a\": 1}"), WireFormat::Text, one);
  // The space after the colon survives, so the JSONB text is not reparsed or reformatted.
  EXPECT_EQ(cell_text(one.value), "\"{\"a\": 1}\"");
}

TEST(RedshiftValues, fallback_reads_bytes_and_keeps_invalid_utf8_as_hex) {
  const std::string invalid("\x00\xc3\x28", 3);
  // Binary bytes that are not valid UTF-8 are shown as `\x` followed by lowercase hex.
  EXPECT_EQ(cell_text(redshift_fallback_value(invalid, WireFormat::Binary)), "\"\\x00c328\"");
  // In text format the same kind of invalid UTF-8 yields null instead of hex.
  EXPECT_EQ(cell_text(redshift_fallback_value(std::string("\xc3\xa9\xff"), WireFormat::Text)), "null");
  // A hex form whose bytes are text comes out as that text.
  EXPECT_EQ(cell_text(redshift_fallback_value(std::string("\xff"), WireFormat::Binary)), "\"\\xff\"");
  // An absent value is null whatever the format.
  EXPECT_EQ(cell_text(redshift_fallback_value(std::nullopt, WireFormat::Text)), "null");
}

// The same values through both of the server's formats give the same cells.
TEST(RedshiftValues, binary_and_text_results_agree) {
  // The test needs a live server; without the environment settings it is skipped, not failed.
  auto env = postgres::testing::PgEnv::from_environment();
  if (!env) GTEST_SKIP() << "LUMVEX_TEST_PG_* not set";
  lumvex::TestContext io;
  postgres::testing::run(io, [&]() -> Task<void> {
    auto r = env->request();
    auto params = redshift_connect_params(r);
    auto ex = co_await boost::asio::this_coro::executor;
    // The connect attempt is bounded by a deadline ten seconds from now.
    auto c = co_await postgres::PgConnection::connect(ex, params, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (!c) { ADD_FAILURE() << c.error().full_text; co_return; }
    const char* sql =
        "SELECT 1.50::numeric, 0.00::numeric, '13:05:07.25'::time, '2024-01-02 02:04:05.5+01'::timestamptz, "
        "'2024-01-02 03:04:05.75'::timestamp, '2024-02-29'::date, true, 7::int2, 2.5::float4, '\\x00c328'::bytea";
    // Expected cells are indexed by column position, so they must stay in the same order as the
    // SELECT list.
    const char* want[] = {"\"1.50\"", "\"0.00\"", "\"13:05:07.250\"", "\"2024-01-02 01:04:05.500 UTC\"",
                          "\"2024-01-02 03:04:05\"", "\"2024-02-29\"", "true", "7", "f:2.5", "\"\\x00c328\""};
    // Both formats are checked against one expected array, which is what makes the two paths
    // agree.
    for (auto format : {WireFormat::Text, WireFormat::Binary}) {
      auto res = co_await (*c)->query(sql, {}, format);
      if (!res || !*res) { ADD_FAILURE() << "query failed"; co_return; }
      const pg_result* p = res->get();
      for (int i = 0; i < PQnfields(p); ++i) {
        postgres::Oid oid = PQftype(p, i);
        std::string_view bytes(PQgetvalue(p, 0, i), PQgetlength(p, 0, i));
        // Each column's type name is looked up from the oid the server reported, so this check
        // depends on the server's own typing of each literal.
        EXPECT_EQ(cell_text(redshift_column_value(postgres::builtin_type_name(oid), oid, bytes, format)), want[i])
            << "column " << i << (format == WireFormat::Binary ? " binary" : " text");
      }
    }
    // Closing after both queries releases the connection before the test context ends.
    co_await (*c)->close();
  });
}

}  // namespace
}  // namespace lumvex::redshift
