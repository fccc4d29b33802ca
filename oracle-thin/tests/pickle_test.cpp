// Collection images. No independent decoder of this image exists to check against: the
// images below are built by hand from the layout, byte by byte.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "golden.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/oracle_thin/buffer/read.hpp"
#include "lumvex/oracle_thin/buffer/write.hpp"
#include "lumvex/oracle_thin/messages/response.hpp"
#include "lumvex/oracle_thin/types/pickle.hpp"

using namespace lumvex::oracle_thin;

namespace {

Bytes pk_bytes(std::string_view s) { return lumvex::oracle_thin::testing::hex(s); }

std::string pk_hex_of(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) s += d[c >> 4], s += d[c & 15];
  return s;
}

CollectionTypeInfo pk_type(std::optional<OracleType> element, std::uint8_t kind = CollectionTypeInfo::Varray,
                           std::string schema = "HR") {
  CollectionTypeInfo t;
  t.schema = std::move(schema);
  t.name = "NUMS";
  t.collection_kind = kind;
  t.element_type = element;
  return t;
}

// The image header of a varray with a one-byte length, then the count and the elements.
std::string pk_varray(std::string_view count_and_elements) { return "88 01 0B 01 01 03 " + std::string(count_and_elements); }

}  // namespace

TEST(PickleDecode, elements_by_type_code) {
  struct Case {
    const char* what;
    CollectionTypeInfo type;
    std::string image;
    std::vector<OracleValue> want;
  };
  const OracleDate nov30{1992, 11, 30, 15, 17, 0};
  const std::vector<Case> cases = {
      {"number and null", pk_type(OracleType::Number), pk_varray("02 02 C1 02 FF"),
       {OracleValue::integer(1), OracleValue::null()}},
      {"non-integral number keeps its text", pk_type(OracleType::Number), pk_varray("01 03 C1 02 33"),
       {OracleValue::number(OracleNumber{"1.5", false, false})}},
      {"null forms FF, FD and 0", pk_type(OracleType::Varchar), pk_varray("03 FF FD 00"),
       {OracleValue::null(), OracleValue::null(), OracleValue::null()}},
      {"no element type reads VARCHAR2; 4-byte length", pk_type(std::nullopt), pk_varray("02 02 68 69 FE 00 00 00 03 61 62 63"),
       {OracleValue::string("hi"), OracleValue::string("abc")}},
      {"CHAR", pk_type(OracleType::Char), pk_varray("01 02 C3 A9"), {OracleValue::string("\xC3\xA9")}},
      {"binary integer is signed", pk_type(OracleType::BinaryInteger), pk_varray("02 04 FF FF FF FF 04 7F FF FF FF"),
       {OracleValue::integer(-1), OracleValue::integer(2147483647)}},
      {"binary integer: short is null, extra bytes skipped", pk_type(OracleType::BinaryInteger),
       pk_varray("02 02 00 07 06 00 00 00 09 AA BB"), {OracleValue::null(), OracleValue::integer(9)}},
      {"binary float of length 8 is null, the next one reads", pk_type(OracleType::BinaryFloat),
       pk_varray("02 08 01 02 03 04 05 06 07 08 04 BF C0 00 00"), {OracleValue::null(), OracleValue::real(1.5)}},
      {"binary double", pk_type(OracleType::BinaryDouble), pk_varray("01 08 BF F8 00 00 00 00 00 00"),
       {OracleValue::real(1.5)}},
      {"boolean of 6 bytes consumes them all", pk_type(OracleType::Boolean),
       pk_varray("03 06 00 00 00 01 00 00 04 00 00 00 00 01 05"),
       {OracleValue::boolean(true), OracleValue::boolean(false), OracleValue::boolean(true)}},
      {"date", pk_type(OracleType::Date), pk_varray("01 07 77 C0 0B 1E 10 12 01"), {OracleValue::date(nov30)}},
      {"timestamp", pk_type(OracleType::Timestamp), pk_varray("01 0B 77 C0 0B 1E 10 12 01 00 0F 42 40"),
       {OracleValue::timestamp(OracleTimestamp{1992, 11, 30, 15, 17, 0, 1000, 0, 0})}},
      {"raw and other codes are bytes", pk_type(OracleType::Raw), pk_varray("01 03 00 FF 10"),
       {OracleValue::bytes(pk_bytes("00FF10"))}},
      {"index-by drops the indexes", pk_type(OracleType::Varchar, CollectionTypeInfo::IndexBy),
       "88 01 0B 01 01 01 02 00 00 00 07 01 61 00 00 00 09 01 62",
       {OracleValue::string("a"), OracleValue::string("b")}},
      {"4-byte image length, no prefix segment", pk_type(OracleType::Number), "88 01 FE 00 00 00 0A 03 01 02 C1 02",
       {OracleValue::integer(1)}},
      {"4-byte element count", pk_type(OracleType::Number), pk_varray("FE 00 00 00 02 FF 02 C1 03"),
       {OracleValue::null(), OracleValue::integer(2)}},
  };
  for (const auto& c : cases) {
    auto got = decode_db_object(c.type, pk_bytes(c.image));
    ASSERT_TRUE(got) << c.what << ": " << got.error().text();
    EXPECT_EQ(got->type_name, "HR.NUMS") << c.what;
    EXPECT_TRUE(got->is_collection) << c.what;
    EXPECT_TRUE(got->values.empty()) << c.what;
    ASSERT_EQ(got->elements.size(), c.want.size()) << c.what;
    for (std::size_t i = 0; i < c.want.size(); ++i)
      EXPECT_EQ(render(got->elements[i]), render(c.want[i])) << c.what << " element " << i;
  }
}

TEST(PickleDecode, type_names_and_the_empty_image) {
  auto empty = decode_db_object(pk_type(OracleType::Number), {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->type_name, "HR.NUMS");
  EXPECT_TRUE(empty->is_collection);
  EXPECT_TRUE(empty->elements.empty());

  auto no_schema = decode_db_object(pk_type(OracleType::Number, CollectionTypeInfo::Varray, ""),
                                    pk_bytes(pk_varray("00")));
  ASSERT_TRUE(no_schema);
  EXPECT_EQ(no_schema->type_name, ".NUMS");

  CollectionTypeInfo packaged = pk_type(OracleType::Number);
  packaged.package = "PKG";
  EXPECT_EQ(format_type_name(packaged), "HR.PKG.NUMS");
}

TEST(PickleDecode, refusals) {
  struct Case {
    const char* what;
    std::optional<OracleType> element;
    std::string image;
    ThinErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"flags only", OracleType::Number, "88", ThinErrorKind::BufferUnderflow,
       "buffer underflow: need 1 bytes but only 0 available"},
      {"no length", OracleType::Number, "88 01", ThinErrorKind::BufferUnderflow,
       "buffer underflow: need 1 bytes but only 0 available"},
      {"short 4-byte length", OracleType::Number, "88 01 FE 00 00", ThinErrorKind::BufferUnderflow,
       "buffer underflow: need 4 bytes but only 2 available"},
      {"stored in a LOB", OracleType::Number, "98 01 0B 01 01 03 02 02 C1 02 FF", ThinErrorKind::DataConversion,
       "data conversion error: DbObject stored in LOB is not supported"},
      {"stored in a LOB, nothing after the length", OracleType::Number, "98 01 03", ThinErrorKind::DataConversion,
       "data conversion error: DbObject stored in LOB is not supported"},
      {"no collection code", OracleType::Number, "88 01 0B", ThinErrorKind::BufferUnderflow,
       "buffer underflow: need 1 bytes but only 0 available"},
      {"no count", OracleType::Number, "88 01 0B 01 01 03", ThinErrorKind::BufferUnderflow,
       "buffer underflow: need 1 bytes but only 0 available"},
      {"element shorter than its length", OracleType::Varchar, pk_varray("01 05 61"), ThinErrorKind::BufferUnderflow,
       "buffer underflow: need 5 bytes but only 1 available"},
      {"fewer elements than counted", OracleType::Number, pk_varray("FE 7F FF FF FF FF"),
       ThinErrorKind::BufferUnderflow, "buffer underflow: need 1 bytes but only 0 available"},
      {"bad UTF-8", OracleType::Varchar, pk_varray("01 02 C3 28"), ThinErrorKind::DataConversion,
       "data conversion error: Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"truncated UTF-8", OracleType::Varchar, pk_varray("01 02 61 E2"), ThinErrorKind::DataConversion,
       "data conversion error: Invalid UTF-8: incomplete utf-8 byte sequence from index 1"},
  };
  for (const auto& c : cases) {
    auto got = decode_db_object(pk_type(c.element), pk_bytes(c.image));
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind, c.kind) << c.what;
    EXPECT_EQ(got.error().text(), c.text) << c.what;
  }
}

TEST(PickleWrite, element_images) {
  struct Case {
    const char* what;
    OracleValue value;
    OracleType type;
    std::string want;  // hex of the element
  };
  const std::vector<Case> cases = {
      {"null", OracleValue::null(), OracleType::Number, "ff"},
      {"empty string", OracleValue::string(""), OracleType::Varchar, "00"},
      {"string", OracleValue::string("ab"), OracleType::Varchar, "026162"},
      {"bytes", OracleValue::bytes(pk_bytes("00FF")), OracleType::Raw, "0200ff"},
      {"integer as binary integer", OracleValue::integer(-7), OracleType::BinaryInteger, "04fffffff9"},
      {"integer as number", OracleValue::integer(-7), OracleType::Number, "033e5e66"},
      {"binary integer keeps the low 32 bits", OracleValue::integer(4294967301LL), OracleType::BinaryInteger,
       "0400000005"},
      {"float as binary float", OracleValue::real(1.5), OracleType::BinaryFloat, "04bfc00000"},
      {"float as binary double", OracleValue::real(1.5), OracleType::BinaryDouble, "08bff8000000000000"},
      {"float as number", OracleValue::real(1.5), OracleType::Number, "03c10233"},
      {"float 1.0 is the number 1", OracleValue::real(1.0), OracleType::Number, "02c102"},
      {"float 0.25", OracleValue::real(0.25), OracleType::Number, "02c01a"},
      {"float 0.001 without an exponent", OracleValue::real(0.001), OracleType::Number, "02bf0b"},
      {"float 1e20 without an exponent", OracleValue::real(1e20), OracleType::Number, "02cb02"},
      {"number keeps its text", OracleValue::number(OracleNumber{"123.45", false, false}), OracleType::Number,
       "04c202182e"},
      {"date", OracleValue::date(OracleDate{1992, 11, 30, 15, 17, 0}), OracleType::Date, "0777c00b1e101201"},
      {"timestamp", OracleValue::timestamp(OracleTimestamp{1992, 11, 30, 15, 17, 0, 1000, 0, 0}),
       OracleType::Timestamp, "0b77c00b1e101201000f4240"},
      {"boolean", OracleValue::boolean(true), OracleType::Boolean, "0400000001"},
  };
  for (const auto& c : cases) {
    WriteBuffer w;
    auto r = write_pickle_value(w, c.value, oracle_type_code(c.type));
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_EQ(pk_hex_of(w.content()), c.want) << c.what;
  }
}

TEST(PickleWrite, length_prefix_forms) {
  struct Case {
    std::size_t n;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{0, "00"}, {245, "f5"}, {246, "fe000000f6"}, {70000, "fe00011170"}}) {
    WriteBuffer w;
    ASSERT_TRUE(write_pickle_length(w, c.n));
    EXPECT_EQ(pk_hex_of(w.content()), c.want) << c.n;
  }
  // A 246-byte string takes the long prefix before its bytes.
  WriteBuffer w;
  ASSERT_TRUE(write_pickle_value(w, OracleValue::string(std::string(246, 'x')), 1));
  ASSERT_EQ(w.size(), 5u + 246u);
  EXPECT_EQ(pk_hex_of(ByteView(w.content()).first(5)), "fe000000f6");
}

TEST(PickleWrite, refusals) {
  LobLocator loc{std::make_shared<const Bytes>(Bytes{1, 2, 3}), 10, 8132, OracleType::Clob, 1};
  struct Case {
    const char* what;
    OracleValue value;
    OracleType type;
    ThinErrorKind kind;
    std::string text;
  };
  const std::string not_supported = ") not supported in collections";
  const std::vector<Case> cases = {
      {"lob locator", OracleValue::lob(LobValue{LobValue::Form::Locator, nullptr, loc}), OracleType::Varchar,
       ThinErrorKind::DataConversion,
       "data conversion error: Type Lob(Locator(LobLocator { locator: 3 bytes, size: 10, chunk_size: 8132, "
       "oracle_type: Clob, _csfrm: 1 })) not supported in collections"},
      {"lob empty", OracleValue::lob(LobValue{LobValue::Form::Empty, nullptr, std::nullopt}), OracleType::Varchar,
       ThinErrorKind::DataConversion, "data conversion error: Type Lob(Empty) not supported in collections"},
      {"json", OracleValue::json(lumvex::JsonValue::null()), OracleType::Varchar, ThinErrorKind::DataConversion,
       "data conversion error: Type Json("},
      {"rowid", OracleValue::rowid(RowId{1, 2, 3, 4}), OracleType::Varchar, ThinErrorKind::DataConversion,
       "data conversion error: Type RowId("},
      {"vector", OracleValue::vector(OracleVector{}), OracleType::Varchar, ThinErrorKind::DataConversion,
       "data conversion error: Type Vector("},
      {"cursor", OracleValue::cursor(RefCursor{}), OracleType::Varchar, ThinErrorKind::DataConversion,
       "data conversion error: Type Cursor("},
      {"nested collection", OracleValue::collection(DbObject{"T", {}, {}, true}), OracleType::Varchar,
       ThinErrorKind::DataConversion, "data conversion error: Type Collection("},
      {"NaN as number", OracleValue::real(std::nan("")), OracleType::Number, ThinErrorKind::DataConversion,
       "data conversion error: Invalid character 'N' in number"},
      {"infinity as number", OracleValue::real(std::numeric_limits<double>::infinity()), OracleType::Number,
       ThinErrorKind::DataConversion, "data conversion error: Invalid character 'i' in number"},
      {"text over 172 characters", OracleValue::real(1e300), OracleType::Number, ThinErrorKind::DataConversion,
       "data conversion error: Number string too long for Oracle NUMBER"},
      {"beyond the NUMBER range", OracleValue::real(1e130), OracleType::Number, ThinErrorKind::DataConversion,
       "data conversion error: Number out of range for Oracle NUMBER"},
      {"timestamp with an offset", OracleValue::timestamp(OracleTimestamp{2020, 1, 2, 3, 4, 5, 0, 2, 0}),
       OracleType::Timestamp, ThinErrorKind::FeatureNotSupported,
       "feature not supported: TIMESTAMP elements with a time-zone offset in collections"},
  };
  for (const auto& c : cases) {
    WriteBuffer w;
    auto r = write_pickle_value(w, c.value, oracle_type_code(c.type));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    EXPECT_EQ(r.error().text().substr(0, c.text.size()), c.text) << c.what << ": " << r.error().text();
    if (c.kind == ThinErrorKind::DataConversion && c.text.starts_with("data conversion error: Type")) {
      EXPECT_TRUE(r.error().text().ends_with(not_supported)) << r.error().text();
    }
  }
}

TEST(PickleWrite, size_limit_names_the_write_and_the_room_left) {
  WriteBuffer w(16, 5);
  auto r = write_pickle_value(w, OracleValue::string("0123456789"), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "buffer overflow: need 10 bytes but only 4 available");
  EXPECT_EQ(pk_hex_of(w.content()), "0a");  // the prefix went in before the failing write
}

TEST(PickleEncode, images_and_round_trips) {
  DbObject nums{"HR.NUMS", {}, {OracleValue::integer(1), OracleValue::null()}, true};
  auto varray = encode_pickle(nums, pk_type(OracleType::Number));
  ASSERT_TRUE(varray);
  EXPECT_EQ(pk_hex_of(*varray), "8801fe0000000f01010302" "02c102" "ff");

  DbObject letters{"HR.L", {}, {OracleValue::string("a"), OracleValue::string("b")}, true};
  auto indexed = encode_pickle(letters, pk_type(OracleType::Varchar, CollectionTypeInfo::IndexBy));
  ASSERT_TRUE(indexed);
  EXPECT_EQ(pk_hex_of(*indexed), "8801fe0000001701010102" "00000000" "0161" "00000001" "0162");

  auto nested = encode_pickle(letters, pk_type(std::nullopt, CollectionTypeInfo::NestedTable));
  ASSERT_TRUE(nested);
  EXPECT_EQ(pk_hex_of(*nested), "8801fe0000000f01010202" "0161" "0162");

  // Each kind decodes back to what was encoded.
  for (std::uint8_t kind : {CollectionTypeInfo::IndexBy, CollectionTypeInfo::NestedTable, CollectionTypeInfo::Varray}) {
    auto image = encode_pickle(letters, pk_type(OracleType::Varchar, kind));
    ASSERT_TRUE(image);
    auto back = decode_db_object(pk_type(OracleType::Varchar, kind), *image);
    ASSERT_TRUE(back) << int(kind) << ": " << back.error().text();
    EXPECT_EQ(back->elements, letters.elements) << int(kind);
  }
}

TEST(PickleEncode, more_than_245_elements_take_the_long_count) {
  DbObject many{"HR.NUMS", {}, {}, true};
  for (int i = 0; i < 300; ++i) many.elements.push_back(i % 7 == 0 ? OracleValue::null() : OracleValue::integer(i - 150));
  auto image = encode_pickle(many, pk_type(OracleType::Number));
  ASSERT_TRUE(image);
  EXPECT_EQ(pk_hex_of(ByteView(*image).subspan(7, 8)), "010103" "fe0000012c");
  const std::uint32_t total = (std::uint32_t((*image)[3]) << 24) | (std::uint32_t((*image)[4]) << 16) |
                              (std::uint32_t((*image)[5]) << 8) | (*image)[6];
  EXPECT_EQ(total, image->size());
  auto back = decode_db_object(pk_type(OracleType::Number), *image);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->elements, many.elements);

  // An index-by table of as many carries the indexes 0 .. 299.
  auto indexed = encode_pickle(many, pk_type(OracleType::BinaryInteger, CollectionTypeInfo::IndexBy));
  ASSERT_TRUE(indexed);
  auto indexed_back = decode_db_object(pk_type(OracleType::BinaryInteger, CollectionTypeInfo::IndexBy), *indexed);
  ASSERT_TRUE(indexed_back) << indexed_back.error().text();
  ASSERT_EQ(indexed_back->elements.size(), 300u);
  // Negative binary integers come back as written.
  EXPECT_EQ(render(indexed_back->elements[1]), render(OracleValue::integer(-149)));
}

TEST(PickleEncode, a_lob_element_fails_the_whole_image) {
  LobLocator loc{std::make_shared<const Bytes>(Bytes{9}), 1, 1, OracleType::Blob, 0};
  DbObject o{"HR.T", {}, {OracleValue::string("ok"), OracleValue::lob(LobValue{LobValue::Form::Locator, nullptr, loc})},
             true};
  auto image = encode_pickle(o, pk_type(OracleType::Varchar));
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().kind, ThinErrorKind::DataConversion);
  EXPECT_TRUE(image.error().text().starts_with("data conversion error: Type Lob(Locator(")) << image.error().text();
}

TEST(PickleRowReader, object_columns_through_the_row_reader) {
  ColumnInfo col;
  col.name = "TAGS";
  col.oracle_type = OracleType::Object;
  col.type_schema = "HR";
  col.type_name = "NUMS";
  col.element_type = OracleType::Number;
  // Three empty ub4 parts, ub2, the image length, ub2, then the image with its length byte.
  auto column_bytes = [](const Bytes& image) {
    Bytes b = pk_bytes("00 00 00 00 01");
    b.push_back(std::uint8_t(image.size()));
    b.push_back(0);
    b.push_back(std::uint8_t(image.size()));
    b.insert(b.end(), image.begin(), image.end());
    return b;
  };
  {
    ReadBuffer r = ReadBuffer::from_slice(column_bytes(pk_bytes(pk_varray("02 02 C1 02 FF"))));
    auto v = read_column_value(r, col, 24);
    ASSERT_TRUE(v) << v.error().text();
    ASSERT_EQ(v->kind(), OracleValue::Kind::Collection);
    const DbObject& o = *std::get<14>(v->data);
    EXPECT_EQ(o.type_name, "HR.NUMS");
    EXPECT_EQ(o.elements, (std::vector<OracleValue>{OracleValue::integer(1), OracleValue::null()}));
    EXPECT_EQ(r.remaining(), 0u);
  }
  {
    // A non-collection image keeps its bytes.
    ReadBuffer r = ReadBuffer::from_slice(column_bytes(pk_bytes("00 01 02")));
    auto v = read_column_value(r, col, 24);
    ASSERT_TRUE(v) << v.error().text();
    const DbObject& o = *std::get<14>(v->data);
    ASSERT_EQ(o.values.size(), 1u);
    EXPECT_EQ(o.values[0].first, "_raw_data");
  }
  // Images that do not decode fail the column, and the warning names the size, never the bytes.
  auto sink = std::make_shared<lumvex::log::CaptureSink>();
  lumvex::log::add_sink(sink);
  struct Bad {
    std::string image;
    std::string reason;
  };
  for (const Bad& bad : std::vector<Bad>{{"98 01 0B 01 01 03 02 02 C1 02 FF", "DbObject stored in LOB is not supported"},
                                         {pk_varray("02 02 C1"), "buffer underflow"}}) {
    sink->clear();
    const Bytes image = pk_bytes(bad.image);
    ReadBuffer r = ReadBuffer::from_slice(column_bytes(image));
    auto v = read_column_value(r, col, 24);
    ASSERT_FALSE(v) << bad.image;
    EXPECT_EQ(v.error().kind, ThinErrorKind::DataConversion);
    EXPECT_TRUE(v.error().text().starts_with("data conversion error: column TAGS: collection image does not decode:"))
        << v.error().text();
    EXPECT_NE(v.error().text().find(bad.reason), std::string::npos) << v.error().text();
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, lumvex::log::Level::Warn);
    EXPECT_TRUE(records[0].message.starts_with("Failed to decode collection: ")) << records[0].message;
    EXPECT_TRUE(records[0].message.ends_with("image length " + std::to_string(image.size()))) << records[0].message;
    EXPECT_EQ(records[0].message.find(pk_hex_of(image).substr(0, 4)), std::string::npos) << records[0].message;
  }
  lumvex::log::remove_sink(sink);
}
