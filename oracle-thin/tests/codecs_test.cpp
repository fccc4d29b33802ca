/*
 * Checks the value codecs: NUMBER text to and from its base-100 image, DATE and TIMESTAMP images
 * including zone conversion, order-preserving BINARY_FLOAT and BINARY_DOUBLE images, ROWID text,
 * and VECTOR images. Expected values come from hand tables, a golden file and seeded random round
 * trips. Refusals are checked word for word. The helpers B, hex and err build byte vectors, render
 * lowercase hex and extract error text for these comparisons.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "lumvex/oracle_thin/crypto.hpp"
#include "lumvex/oracle_thin/types/date.hpp"
#include "lumvex/oracle_thin/types/float_rowid.hpp"
#include "lumvex/oracle_thin/types/number.hpp"
#include "lumvex/oracle_thin/types/vector.hpp"

using namespace lumvex::oracle_thin;

namespace {

// Each int is cut to its low byte, so the tables can be written as plain numbers.
Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(std::uint8_t(x));
  return b;
}

// Lowercase hex, two characters per byte, unlike the uppercase hex_upper from the library.
std::string hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) s += d[c >> 4], s += d[c & 15];
  return s;
}

std::string err(const ThinError& e) { return e.text(); }

}  // namespace

// An image is an exponent byte followed by base-100 digits stored as digit + 1. For 123.456 that
// gives 194, then 01 23 45 60 stored as 2 24 46 61. Negatives store 101 - digit and end with 102:
// -5 is 62, 96, 102. Zero is the single byte 128. A null decoded value means only the image and
// the integer flag are checked here.
TEST(NumberCodec, images_of_the_guide_and_the_edge_table) {
  struct Case {
    const char* text;
    Bytes image;
    const char* decoded;
    bool integer;
  };
  const Case cases[] = {
      {"-5", B({0x3E, 0x60, 0x66}), "-5", true},  // the programmer's guide's example
      {"1", B({193, 2}), "1", true},
      {"-1", B({62, 100, 102}), "-1", true},
      {"100", B({194, 2}), "100", true},
      {"0.01", B({192, 2}), "0.01", false},
      {"0.05", B({192, 6}), "0.05", false},
      {"1e125", B({255, 11}), nullptr, true},
      {"-1e-130", B({127, 100, 102}), nullptr, false},
      {"0", B({128}), "0", true},
      {"-0", B({128}), "0", true},
      {"000", B({128}), "0", true},
      {"0.0e7", B({128}), "0", true},
      {" 12.50 ", B({193, 13, 51}), "12.5", false},
      {"1e5x", B({195, 11}), "100000", true},
      {"123.456", B({194, 2, 24, 46, 61}), "123.456", false},
  };
  for (const auto& c : cases) {
    auto img = encode_number(c.text);
    ASSERT_TRUE(img) << c.text << ": " << err(img.error());
    EXPECT_EQ(hex(*img), hex(c.image)) << c.text;
    auto n = decode_number(c.image);
    ASSERT_TRUE(n);
    if (c.decoded) {
      EXPECT_EQ(n->value, c.decoded) << c.text;
    }
    EXPECT_EQ(n->is_integer, c.integer) << c.text;
  }
  // The two extreme images decode to 1 followed by 125 zeros, and to -0. followed by 129 zeros and
  // a 1.
  EXPECT_EQ(decode_number(B({255, 11}))->value, "1" + std::string(125, '0'));
  EXPECT_EQ(decode_number(B({127, 100, 102}))->value, "-0." + std::string(129, '0') + "1");
}

TEST(NumberCodec, refusals_name_the_reason) {
  struct Case {
    std::string text;
    const char* message;
  };
  // The bounds shown here are these. 40 significant digits are accepted and 41 are out of range.
  // Exponents run from -130 to 125, so 1e126 and 1e-131 fail while 1e-130 and 9e125 pass. 173
  // characters is too long outright.
  const Case cases[] = {
      {"", "Empty string cannot be encoded as Oracle NUMBER"},
      {"   ", "Empty string cannot be encoded as Oracle NUMBER"},
      {std::string(173, '1'), "Number string too long for Oracle NUMBER"},
      {"+5", "Invalid character '+' in number"},
      {"1,5", "Invalid character ',' in number"},
      {"1.2.3", "Invalid character '.' in number"},
      {"--1", "Invalid character '-' in number"},
      {"1 2", "Invalid character ' ' in number"},
      {"1e", "Missing exponent value"},
      {"1e-", "Missing exponent value"},
      {"1e99999999999", "Invalid exponent"},
      {"1e126", "Number out of range for Oracle NUMBER"},
      {"1e-131", "Number out of range for Oracle NUMBER"},
      {"1" + std::string(40, '2'), "Number out of range for Oracle NUMBER"},
  };
  for (const auto& c : cases) {
    auto r = encode_number(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(err(r.error()), std::string("data conversion error: ") + c.message) << c.text;
  }
  EXPECT_TRUE(encode_number("1e-130"));
  EXPECT_TRUE(encode_number("9e125"));
  EXPECT_TRUE(encode_number(std::string(40, '9')));
  EXPECT_TRUE(encode_number(std::string(40, '9') + "000"));  // trailing zeros do not count
  // A negative value of 40 padded digits has no terminator; of 38 it has.
  EXPECT_EQ(encode_number("-" + std::string(40, '9'))->size(), 21u);
  EXPECT_EQ(encode_number("-" + std::string(38, '9'))->back(), 102);
  EXPECT_EQ(err(decode_number({}).error()), "data conversion error: Empty data for Oracle NUMBER");
}

TEST(NumberCodec, maximum_negative_and_i64_limits) {
  // The one-byte image 0 is the maximum-negative marker: it has an empty value text, a set flag,
  // and no i64 form.
  auto n = decode_number(B({0}));
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->is_max_negative);
  EXPECT_EQ(n->value, "");
  EXPECT_EQ(err(number_to_i64(*n).error()),
            "data conversion error: Maximum negative Oracle number cannot be represented as i64");
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
    const char* reason;
  };
  const Case cases[] = {
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775808", std::nullopt, "number too large to fit in target type"},
      {"-9223372036854775809", std::nullopt, "number too small to fit in target type"},
      {"1.5", std::nullopt, "invalid digit found in string"},
      {"", std::nullopt, "cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    auto r = number_to_i64(OracleNumber{c.text, true, false});
    if (c.value) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.value);
      // The cell fast path agrees with the text path on the same image.
      EXPECT_EQ(decode_number_i64(*encode_number(c.text)), *c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(err(r.error()), std::string("data conversion error: Cannot parse as i64: ") + c.reason);
    }
  }
  // The image fast path also fails when the value is too large or has a fraction.
  EXPECT_FALSE(decode_number_i64(*encode_number("9223372036854775808")));
  EXPECT_FALSE(decode_number_i64(*encode_number("1.5")));
}

// The table written by golden/make_number_vectors.py with Python's decimal module.
TEST(NumberCodec, matches_the_decimal_module_table) {
  // LUMVEX_SOURCE_DIR must be defined by the build. Each line holds text, lowercase image and
  // canonical decoded text separated by white space. ASSERT stops at the first bad row.
  std::ifstream f(std::string(LUMVEX_SOURCE_DIR) + "/oracle-thin/tests/golden/number_vectors.txt");
  ASSERT_TRUE(f);
  std::string line;
  int rows = 0;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string text, image, plain;
    in >> text >> image >> plain;
    auto img = encode_number(text);
    ASSERT_TRUE(img) << text;
    ASSERT_EQ(hex(*img), image) << text;
    auto n = decode_number(*img);
    ASSERT_TRUE(n);
    ASSERT_EQ(n->value, plain) << image;
    ++rows;
  }
  // The row count guards against a missing or truncated table passing silently.
  EXPECT_GT(rows, 1000);
}

TEST(NumberCodec, random_decimals_round_trip) {
  // The fixed seed keeps runs repeatable.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 100000; ++i) {
    const int digits = 1 + int(rng() % 40);
    // The first digit is 1–9 and trailing zeros are dropped below, so the generated text is
    // already canonical and must come back character for character.
    std::string d(1, char('1' + rng() % 9));
    for (int k = 1; k < digits; ++k) d += char('0' + rng() % 10);
    while (d.size() > 1 && d.back() == '0') d.pop_back();
    // point runs from -125 to 124. For d = 123: point 1 gives 1.23, point 5 gives 12300, and point
    // -2 gives 0.00123. With at most 40 digits, every value stays within range.
    const int point = int(rng() % 250) - 125;  // value = 0.d * 10^point
    std::string text;
    if (point <= 0) {
      text = "0." + std::string(std::size_t(-point), '0') + d;
    } else if (std::size_t(point) >= d.size()) {
      text = d + std::string(std::size_t(point) - d.size(), '0');
    } else {
      text = d.substr(0, std::size_t(point)) + "." + d.substr(std::size_t(point));
    }
    if (rng() & 1) text = "-" + text;
    auto img = encode_number(text);
    ASSERT_TRUE(img) << text;
    auto n = decode_number(*img);
    ASSERT_TRUE(n);
    ASSERT_EQ(n->value, text);
  }
}

TEST(DateCodec, images_of_the_guide_and_the_edge_table) {
  struct Case {
    Bytes image;
    OracleDate date;
  };
  // Bytes are century + 100, year in century + 100, month, day, hour + 1, minute + 1 and second +
  // 1. So 119, 192 is 1992, and 53, 88 is -47 and -12, giving -4712.
  const Case cases[] = {
      {B({119, 192, 11, 30, 16, 18, 1}), {1992, 11, 30, 15, 17, 0}},  // the guide's 30-NOV-1992 3:17 PM
      {B({120, 124, 3, 15, 11, 31, 46}), {2024, 3, 15, 10, 30, 45}},
      {B({53, 88, 1, 1, 1, 1, 1}), {-4712, 1, 1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto d = decode_date(c.image);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, c.date) << render(c.date);
    const auto back = encode_date(c.date);
    EXPECT_EQ(Bytes(back.begin(), back.end()), c.image);
  }
  // Zero bytes in the time fields decode as 0, not -1.
  EXPECT_EQ(*decode_date(B({120, 124, 3, 15, 0, 0, 0})), (OracleDate{2024, 3, 15, 0, 0, 0}));
  EXPECT_EQ(err(decode_date(B({1, 2, 3, 4, 5, 6})).error()), "data conversion error: Oracle DATE requires 7 bytes, got 6");
  EXPECT_EQ(err(decode_timestamp({}).error()),
            "data conversion error: Oracle TIMESTAMP requires at least 7 bytes, got 0");
}

TEST(DateCodec, timestamps_fractions_and_offsets) {
  const Bytes date = B({120, 124, 3, 15, 11, 31, 46});
  auto with = [&](std::initializer_list<int> tail) {
    Bytes b = date;
    for (int x : tail) b.push_back(std::uint8_t(x));
    return b;
  };
  EXPECT_EQ(decode_timestamp(date)->microsecond, 0u);
  // Four more bytes hold big-endian nanoseconds, which are cut to whole microseconds: 123456789
  // gives 123456.
  const Bytes ns = with({0x07, 0x5B, 0xCD, 0x15});  // 123,456,789
  EXPECT_EQ(decode_timestamp(ns)->microsecond, 123456u);
  // Zone bytes are hour + 20 and minute + 60: 25 and 90 give +5:30, and 15 and 60 give -5:00.
  auto tz = decode_timestamp(with({0, 0, 0, 0, 25, 90}));
  EXPECT_EQ(tz->tz_hour_offset, 5);
  EXPECT_EQ(tz->tz_minute_offset, 30);
  tz = decode_timestamp(with({0, 0, 0, 0, 15, 60}));
  EXPECT_EQ(tz->tz_hour_offset, -5);
  EXPECT_EQ(tz->tz_minute_offset, 0);
  // A zone hour byte of 0 yields offset 0.
  EXPECT_EQ(decode_timestamp(with({0, 0, 0, 0, 0, 90}))->tz_hour_offset, 0);
  // A zone hour byte of 128 marks a named region, which is refused.
  EXPECT_EQ(err(decode_timestamp(with({0, 0, 0, 0, 128, 4})).error()),
            "data conversion error: Named timezone regions are not supported");
  // With a zone the date must be converted, so an impossible date such as 2024-02-30 is refused.
  EXPECT_EQ(err(decode_timestamp(B({120, 124, 2, 30, 11, 31, 46, 0, 0, 0, 0, 25, 90})).error()),
            "data conversion error: Oracle TIMESTAMP WITH TIME ZONE has no such date: 2024-2-30");
  OracleTimestamp t{2024, 3, 15, 10, 30, 45, 500000, 0, 0};
  const auto img = encode_timestamp(t);
  // 500000 µs is 500,000,000 ns = 0x1DCD6500, written as 29 205 101 0. Zero offsets add no zone
  // bytes.
  EXPECT_EQ(hex(img), hex(with({29, 205, 101, 0})));
  EXPECT_EQ(*decode_timestamp(img), t);
}

// A TIMESTAMP WITH TIME ZONE image carries the instant as UTC clock time and the zone apart;
// the value is the zone's own clock, which is what the outside clients show for the instant.
TEST(DateCodec, zoned_timestamps_are_the_zones_local_time) {
  auto image = [](int y, int mo, int d, int h, int mi, int tzh, int tzm) {
    // The seconds byte 7 means 6 seconds, the fraction is zero, and the zone bytes use the +20 and
    // +60 offsets.
    return B({y / 100 + 100, y % 100 + 100, mo, d, h + 1, mi + 1, 7, 0, 0, 0, 0, tzh + 20, tzm + 60});
  };
  struct Case {
    Bytes image;
    OracleTimestamp want;
  } cases[] = {
      {image(2024, 2, 3, 4, 5, -5, -30), {2024, 2, 2, 22, 35, 6, 0, -5, -30}},
      {image(2024, 3, 15, 10, 30, 5, 30), {2024, 3, 15, 16, 0, 6, 0, 5, 30}},
      {image(2024, 1, 1, 0, 10, -1, 0), {2023, 12, 31, 23, 10, 6, 0, -1, 0}},
      {image(2024, 2, 28, 23, 30, 1, 0), {2024, 2, 29, 0, 30, 6, 0, 1, 0}},
      {image(2023, 12, 31, 20, 0, 14, 0), {2024, 1, 1, 10, 0, 6, 0, 14, 0}},
      {image(2024, 6, 1, 0, 0, 0, -30), {2024, 5, 31, 23, 30, 6, 0, 0, -30}},
      {image(2024, 6, 1, 12, 0, 0, 0), {2024, 6, 1, 12, 0, 6, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto got = decode_timestamp(c.image);
    ASSERT_TRUE(got) << hex(c.image);
    EXPECT_EQ(*got, c.want) << hex(c.image);
  }
}

TEST(BinaryFloat, ieee_images_and_the_order_rule) {
  // A positive value has its sign bit flipped (3F800000 becomes BF800000), and a negative value
  // has every bit inverted. Comparing images byte by byte therefore follows numeric order.
  EXPECT_EQ(hex(encode_binary_float(1.0f)), "bf800000");
  EXPECT_EQ(hex(encode_binary_float(-1.0f)), "407fffff");
  EXPECT_EQ(hex(encode_binary_float(0.0f)), "80000000");
  EXPECT_EQ(hex(encode_binary_float(-0.0f)), "7fffffff");
  EXPECT_EQ(hex(encode_binary_double(1.0)), "bff0000000000000");
  EXPECT_EQ(hex(encode_binary_double(-2.5)), "3ffbffffffffffff");
  EXPECT_TRUE(std::signbit(decode_binary_float(encode_binary_float(-0.0f))));
  // Inputs of the wrong length decode to zero.
  EXPECT_EQ(decode_binary_float(B({1, 2, 3})), 0.0f);
  EXPECT_EQ(decode_binary_double(B({1, 2, 3, 4, 5, 6, 7})), 0.0);

  std::mt19937_64 rng(3);
  // Signed zeros, the smallest denormals, the largest finite values and the infinities are
  // included, plus random values scaled by 2^-1000 to 2^999.
  std::vector<double> values = {-0.0, 0.0, std::numeric_limits<double>::denorm_min(),
                                -std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max(),
                                -std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity()};
  std::uniform_real_distribution<double> u(-1e6, 1e6);
  for (int i = 0; i < 2000; ++i) values.push_back(i % 2 ? u(rng) : std::ldexp(u(rng), int(rng() % 2000) - 1000));
  std::vector<std::pair<std::array<std::uint8_t, 8>, double>> images;
  for (double v : values) {
    images.emplace_back(encode_binary_double(v), v);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(decode_binary_double(images.back().first)), std::bit_cast<std::uint64_t>(v));
    const float f = float(v);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(decode_binary_float(encode_binary_float(f))), std::bit_cast<std::uint32_t>(f));
  }
  std::sort(images.begin(), images.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < images.size(); ++i) {
    const double a = images[i - 1].second, b = images[i].second;
    // Sorted images must give non-decreasing values, and between equal values -0 must come before
    // +0.
    EXPECT_TRUE(a < b || (a == b && (std::signbit(a) || !std::signbit(b)))) << a << " " << b;
  }
}

TEST(RowIdText, fixed_width_base64) {
  // Four fields become 18 fixed-width base64 characters (6 + 3 + 6 + 3). The high bits of a 32-bit
  // field in six characters are zero, hence the leading D.
  EXPECT_EQ(rowid_to_text({1, 2, 3, 4}), "AAAAABAACAAAAADAAE");
  // An empty input has no text form.
  EXPECT_EQ(rowid_to_text({}), std::nullopt);
  EXPECT_EQ(rowid_to_text({0xFFFFFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFF}), "D/////P//D/////P//");
}

TEST(VectorCodec, images_and_refusals) {
  OracleVector dense;
  dense.dense.format = VectorElements::Format::Float64;
  dense.dense.f64 = {1.0, -2.5, 0.0};
  const Bytes img = encode_vector(dense);
  ASSERT_EQ(img.size(), 41u);
  // The 17-byte header is magic DB, version, two flag bytes, format, a four-byte dimension count,
  // and eight more bytes, here zero. 41 = 17 + 3 × 8.
  EXPECT_EQ(hex(ByteView(img).first(17)), "db0000120300000003" + std::string(16, '0'));
  EXPECT_EQ(*decode_vector(img), dense);

  OracleVector bin;
  bin.dense.format = VectorElements::Format::Binary;
  bin.dense.binary = {0xA5, 0x0F};
  // Sixteen binary dimensions pack into two bytes after the header.
  EXPECT_EQ(hex(encode_vector(bin)), "db0100100500000010" + std::string(16, '0') + "a50f");
  EXPECT_EQ(*decode_vector(encode_vector(bin)), bin);

  OracleVector sparse;
  sparse.sparse = true;
  sparse.sparse_data.num_dimensions = 1000;
  sparse.sparse_data.indices = {5, 9};
  sparse.sparse_data.values.format = VectorElements::Format::Float32;
  sparse.sparse_data.values.f32 = {1.5f, -1.0f};
  const Bytes simg = encode_vector(sparse);
  // A sparse image adds a two-byte entry count and four-byte indices, and stores FLOAT32 values as
  // the same order-preserving images as BINARY_FLOAT.
  EXPECT_EQ(hex(simg), "db02003202000003e8" + std::string(16, '0') + "0002" + "00000005" + "00000009" +
                           hex(encode_binary_float(1.5f)) + hex(encode_binary_float(-1.0f)));
  EXPECT_EQ(*decode_vector(simg), sparse);

  // Dense values start at offset 9 when no norm flag is set.
  Bytes no_norm = B({0xDB, 0, 0, 0, 4, 0, 0, 0, 2, 0xFF, 0x01});
  auto v = decode_vector(no_norm);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dense.i8, (std::vector<std::int8_t>{-1, 1}));

  struct Bad {
    Bytes image;
    const char* message;
  };
  Bytes f32 = B({0xDB, 0, 0, 0x12, 2, 0, 0, 0, 3});
  // Seventeen header bytes plus 11 data bytes fall short of the 12 bytes that three FLOAT32 values
  // need.
  f32.resize(17 + 11, 0);
  const Bad bad[] = {
      {B({0xDB, 0, 0, 0, 2, 0, 0, 0, 1}), "Vector data too short"},
      {B({0x0A, 0, 0, 0, 2, 0, 0, 0, 1, 0}), "Invalid vector magic byte: 0x0A, expected 0xDB"},
      {B({0xDB, 3, 0, 0, 2, 0, 0, 0, 1, 0}), "Unsupported vector version: 3"},
      {B({0xDB, 0, 0, 0, 6, 0, 0, 0, 1, 0}), "Unsupported vector format: 6"},
      {B({0xDB, 0, 0, 0x12, 2, 0, 0, 0, 1, 0}), "Vector data too short"},
      {f32, "Vector FLOAT32 data truncated"},
      {B({0xDB, 2, 0, 0x20, 2, 0, 0, 0, 9, 0}), "Sparse vector data too short"},
      {B({0xDB, 2, 0, 0x20, 2, 0, 0, 0, 9, 0, 2, 0, 0, 0, 1}), "Sparse vector indices truncated"},
  };
  for (const auto& b : bad) {
    auto r = decode_vector(b.image);
    ASSERT_FALSE(r) << b.message;
    EXPECT_EQ(err(r.error()), std::string("protocol error: ") + b.message);
  }
  // BINARY with 17 dimensions reads 2 bytes, as with 16.
  Bytes b17 = B({0xDB, 1, 0, 0, 5, 0, 0, 0, 17, 0xAA, 0xBB});
  EXPECT_EQ(decode_vector(b17)->dense.binary.size(), 2u);
}
