#include <gtest/gtest.h>

#include "fake_listener/statements.hpp"
#include "lumvex/oracle_thin/messages/execute.hpp"
#include <fmt/format.h>

#include "lumvex/oracle_thin/types/number.hpp"
#include "lumvex/oracle_thin/types/pickle.hpp"

using namespace lumvex::oracle_thin;
namespace fo = fake_oracle;

namespace {

ProtocolCapabilities caps(std::uint8_t v = 24) {
  ProtocolCapabilities c = new_protocol_capabilities();
  c.ttc_field_version = v;
  return c;
}

// The request as the fake server decodes it (after the 8-byte header and the data flags).
fo::SeenExecute decode(const Bytes& packet, unsigned v, std::size_t* left = nullptr) {
  fo::Bytes body(packet.begin() + 10, packet.end());
  fo::In in{body};
  auto e = fo::read_execute(in, v);
  if (left) *left = body.size() - in.p;
  return e;
}

std::string hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) s += d[c >> 4], s += d[c & 15];
  return s;
}

}  // namespace

TEST(ExecuteRequest, full_execute_of_a_new_query) {
  const ThinStatement s = new_thin_statement("SELECT 1 FROM DUAL");
  ExecuteRequest r = new_execute_request(s, ExecuteOptions::query());
  EXPECT_EQ(r.function_code, kFunctionExecute);
  auto p = write_execute_message(r, caps(), false);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)[4], 6) << "a DATA packet";
  EXPECT_EQ(std::size_t((*p)[0] << 8 | (*p)[1]), p->size());
  std::size_t left = 1;
  const auto e = decode(*p, 24, &left);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(e.options, 0x8061u);
  EXPECT_EQ(e.sql, "SELECT 1 FROM DUAL");
  EXPECT_EQ(e.prefetch, 100u);
  ASSERT_EQ(e.ints.size(), 13u);
  EXPECT_EQ(e.ints[0], 1u);
  EXPECT_EQ(e.ints[1], 0u);
  EXPECT_EQ(e.ints[7], 1u);
  EXPECT_EQ(e.ints[9], 0x8000u);
}

TEST(ExecuteRequest, reexecutes_and_field_versions) {
  ThinStatement q = new_thin_statement("SELECT 1 FROM DUAL");
  q.cursor_id = 5;
  q.executed = true;
  ExecuteRequest r = new_execute_request(q, ExecuteOptions::query());
  r.sequence_number = 9;
  ASSERT_EQ(r.function_code, kFunctionReexecuteAndFetch);
  auto p = write_execute_message(r, caps(), false);
  EXPECT_EQ(hex(ByteView(*p).subspan(8)), "0000034e09" "00" "0105" "0164" "0120" "00");

  ThinStatement d = new_thin_statement("DELETE FROM t");
  d.cursor_id = 5;
  d.executed = true;
  ExecuteRequest dr = new_execute_request(d, ExecuteOptions::dml());
  ASSERT_EQ(dr.function_code, kFunctionReexecute);
  EXPECT_EQ(hex(ByteView(*write_execute_message(dr, caps(17), false)).subspan(8)), "00000304" "01" "0105" "0101" "00" "00");

  ThinStatement ddl = new_thin_statement("DROP TABLE t");
  ddl.cursor_id = 5;
  ddl.executed = true;
  ExecuteRequest ddr = new_execute_request(ddl, ExecuteOptions::dml());
  ASSERT_EQ(ddr.function_code, kFunctionExecute);
  const auto de = decode(*write_execute_message(ddr, caps(), false), 24);
  EXPECT_EQ(de.options & 0x1, 0x1u);
  EXPECT_EQ(de.sql, "DROP TABLE t");

  // Versions 7, 8, 17 and 18 differ in the token number and the trailing fields.
  const ThinStatement s = new_thin_statement("SELECT :a FROM DUAL");
  for (unsigned v : {7u, 8u, 17u, 18u}) {
    ExecuteRequest b = new_execute_request(s, ExecuteOptions::query());
    execute_request_set_single_row(b, {OracleValue::string("x")});
    auto pkt = write_execute_message(b, caps(std::uint8_t(v)), true);
    ASSERT_TRUE(pkt);
    EXPECT_EQ(std::size_t((*pkt)[2] << 8 | (*pkt)[3]), pkt->size()) << "the four-byte length form";
    std::size_t left = 1;
    const auto e = decode(*pkt, v, &left);
    EXPECT_EQ(left, 0u) << v;
    EXPECT_EQ(e.options, 0x8069u) << v;
    ASSERT_EQ(e.binds.size(), 1u);
    EXPECT_EQ(e.values[0], "x");
    EXPECT_EQ((*pkt)[13] == 0, v >= 18) << "the token number follows the sequence number from version 18";
  }
}

TEST(ExecuteRequest, plsql_long_sql_and_defines) {
  const ThinStatement pl = new_thin_statement("BEGIN :a := :b; END;");
  ExecuteRequest r = new_execute_request(pl, ExecuteOptions::dml());
  execute_request_set_single_row(r, {OracleValue::integer(0), OracleValue::null()});
  const auto e = decode(*write_execute_message(r, caps(), false), 24);
  EXPECT_EQ(e.options, 0x429u);
  EXPECT_EQ(e.bind_count, 2u);
  ASSERT_EQ(e.binds.size(), 2u);
  EXPECT_EQ(e.binds[0].type, 2u);
  EXPECT_EQ(e.binds[0].buffer_size, 22u);
  EXPECT_EQ(e.values[0], std::string("\x80", 1));

  const std::string long_sql = "SELECT '" + std::string(281, 'x') + "' FROM DUAL";
  ASSERT_EQ(long_sql.size(), 300u);
  const ThinStatement ls = new_thin_statement(long_sql);
  auto pkt = write_execute_message(new_execute_request(ls, ExecuteOptions::query()), caps(), false);
  const std::string raw(pkt->begin(), pkt->end());
  EXPECT_NE(raw.find(std::string("\xFE\x02\x01\x2C", 4) + "SELECT"), std::string::npos) << "one chunk of 300 bytes";
  EXPECT_EQ(decode(*pkt, 24).sql, long_sql);

  // A CLOB column is defined as LONG with the row-5 buffer size, fetch on.
  ThinStatement q = new_thin_statement("SELECT id, body FROM notes");
  ColumnInfo id{.name = "ID", .oracle_type = OracleType::Number, .buffer_size = 22};
  ColumnInfo body{.name = "BODY", .oracle_type = OracleType::Clob, .buffer_size = 4000, .csfrm = 1};
  ColumnInfo blob{.name = "IMG", .oracle_type = OracleType::Blob, .buffer_size = 4000};
  const ThinStatement def = define_copy(q, {id, body, blob}, 7);
  ExecuteRequest dr = new_execute_request(def, ExecuteOptions::query());
  ASSERT_EQ(dr.function_code, kFunctionExecute);
  const auto de = decode(*write_execute_message(dr, caps(), false), 24);
  EXPECT_EQ(de.options, 0x8050u) << "define and fetch, no parse, no execute";
  EXPECT_EQ(de.cursor_id, 7u);
  ASSERT_EQ(de.defines.size(), 3u);
  EXPECT_EQ(de.defines[0].type, 2u);
  EXPECT_EQ(de.defines[0].buffer_size, 22u);
  EXPECT_EQ(de.defines[1].type, 8u);
  EXPECT_EQ(de.defines[1].buffer_size, 0x7FFFFFFFu);
  EXPECT_EQ(de.defines[1].csfrm, 1u);
  EXPECT_EQ(de.defines[2].type, 24u);
}

TEST(BindValues, forms_and_refusals) {
  struct Case {
    OracleValue value;
    std::string hex;
  };
  OracleNumber n{"-12.5", false, false};
  const Case cases[] = {
      {OracleValue::null(), "00"},
      {OracleValue::string(""), "00"},
      {OracleValue::string(std::string(252, 'a')), "fc" + hex(Bytes(252, 'a'))},
      {OracleValue::string(std::string(253, 'a')), "fe" "01fd" + hex(Bytes(253, 'a')) + "00"},
      {OracleValue::integer(0), "0180"},
      {OracleValue::integer(-1), "03" + hex(*encode_number("-1"))},
      {OracleValue::integer(INT64_MIN), "0c" + hex(*encode_number("-9223372036854775808"))},
      {OracleValue::real(1.0), "08bff0000000000000"},
      {OracleValue::number(n), "04" + hex(*encode_number("-12.5"))},
      {OracleValue::date({2024, 3, 15, 10, 30, 45}), "07787c030f0b1f2e"},
      {OracleValue::timestamp({2024, 3, 15, 10, 30, 45, 500000, 0, 0}), "0b787c030f0b1f2e1dcd6500"},
      {OracleValue::rowid({}), "00"},
      {OracleValue::rowid({1, 2, 3, 4}), "12" + hex(Bytes({'A','A','A','A','A','B','A','A','C','A','A','A','A','A','D','A','A','E'}))},
      {OracleValue::lob(LobValue{LobValue::Form::Inline, std::make_shared<const Bytes>(Bytes{1}), std::nullopt}), "00"},
      {OracleValue::cursor({0, {}, false}), "0100"},
      {OracleValue::cursor({300, {}, false}), "0101" "02012c"},
      {OracleValue::collection(DbObject{"T", {{"_TYPE_OID", OracleValue::string("oid")}}, {}, true}), "000000000001" "01"},
  };
  for (const auto& c : cases) {
    WriteBuffer w;
    auto r = write_bind_values(c.value, w);
    ASSERT_TRUE(r) << render(c.value) << ": " << r.error().text();
    EXPECT_EQ(hex(w.content()), c.hex) << render(c.value);
  }
  struct Bad {
    OracleValue value;
    std::string text;
  };
  const Bad bad[] = {
      {OracleValue::boolean(true), "feature not supported: BOOLEAN binds"},
      {OracleValue::timestamp({2024, 1, 1, 0, 0, 0, 0, 5, 30}),
       "feature not supported: TIMESTAMP binds with a time-zone offset"},
      {OracleValue::number({"1,5", false, false}), "data conversion error: Invalid character ',' in number"},
      {OracleValue::collection(DbObject{"T", {}, {OracleValue::integer(1)}, true}),
       "protocol error: Collection missing type OID for IN binding"},
  };
  for (const auto& b : bad) {
    WriteBuffer w;
    auto r = write_bind_values(b.value, w);
    ASSERT_FALSE(r) << render(b.value);
    EXPECT_EQ(r.error().text(), b.text);
  }
  // A failing value fails the whole request: no packet.
  const ThinStatement s = new_thin_statement("INSERT INTO t VALUES (:a)");
  ExecuteRequest r = new_execute_request(s, ExecuteOptions::dml());
  execute_request_set_single_row(r, {OracleValue::boolean(false)});
  EXPECT_FALSE(write_execute_message(r, caps(), false));
}

TEST(BindValues, json_and_vector_images_in_their_locator) {
  lumvex::JsonValue doc = lumvex::JsonValue::object();
  doc.set("a", lumvex::JsonValue::integer(1));
  WriteBuffer w;
  ASSERT_TRUE(write_bind_values(OracleValue::json(doc), w));
  const std::string h = hex(w.content());
  const std::size_t n = w.content().size() - 44;  // the image after the 43-byte prefix and its length byte
  EXPECT_EQ(h.substr(0, 26), "0128" "28" "0026" "0004" "61" "08" "0000" "0001");
  EXPECT_EQ(h.substr(26, 16), fmt::format("{:016x}", n));
  EXPECT_EQ(h.substr(86, 2), fmt::format("{:02x}", n));
  // Images past 252 bytes have no framing both sides read alike: refused, not sent wrongly.
  lumvex::JsonValue big = lumvex::JsonValue::string(std::string(300, 'x'));
  WriteBuffer w2;
  EXPECT_EQ(write_bind_values(OracleValue::json(big), w2).error().kind, ThinErrorKind::FeatureNotSupported);
  lumvex::JsonValue bad = lumvex::JsonValue::number_text("1e999");
  WriteBuffer w3;
  EXPECT_EQ(write_bind_values(OracleValue::json(bad), w3).error().kind, ThinErrorKind::DataConversion)
      << "a JSON value the encoder refuses fails the request";
}

namespace {

OracleValue bound_collection(std::vector<std::pair<std::string, OracleValue>> entries, std::vector<OracleValue> elements) {
  return OracleValue::collection(DbObject{"HR.NUMS", std::move(entries), std::move(elements), true});
}

// A collection's bind form: its type identifier, three zeros, the image length, a 1, then the image.
std::string framed_collection_hex(const std::string& oid_hex, const Bytes& image) {
  const std::string toid_hex = "00220208" + oid_hex + std::string(26, '0') + "010001";
  const std::size_t toid_len = toid_hex.size() / 2;
  WriteBuffer w;
  EXPECT_TRUE(w.write_ub4(std::uint32_t(toid_len)));
  EXPECT_TRUE(w.write_u8(std::uint8_t(toid_len)));
  std::string out = hex(w.content()) + toid_hex + "000000";
  WriteBuffer tail;
  EXPECT_TRUE(tail.write_ub4(std::uint32_t(image.size())));
  EXPECT_TRUE(tail.write_ub4(1));
  EXPECT_TRUE(tail.write_bytes_with_length(ByteView(image)));
  return out + hex(tail.content());
}

CollectionTypeInfo expected_bind_info(OracleType element, std::uint8_t kind) {
  CollectionTypeInfo info;
  info.element_type = element;
  info.collection_kind = kind;
  return info;
}

}  // namespace

TEST(BindValues, collections) {
  using Info = CollectionTypeInfo;
  const std::vector<OracleValue> elements = {OracleValue::integer(7), OracleValue::real(1.5), OracleValue::null(),
                                             OracleValue::string("x")};
  // Element types the binary-integer and binary-double forms make visible, so the low-byte rule shows.
  ASSERT_NE(*encode_pickle(DbObject{"", {}, elements, true}, expected_bind_info(OracleType::BinaryInteger, Info::Varray)),
            *encode_pickle(DbObject{"", {}, elements, true}, expected_bind_info(OracleType::Varchar, Info::Varray)));
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, OracleValue>> entries;
    OracleType element;
    std::uint8_t kind;
  };
  const OracleValue oid = OracleValue::string("oid");
  const Case cases[] = {
      {"Integer 2", {{"_ELEMENT_TYPE", OracleValue::integer(2)}}, OracleType::Number, Info::Varray},
      {"Integer 258", {{"_ELEMENT_TYPE", OracleValue::integer(258)}}, OracleType::Number, Info::Varray},
      {"Float 2.7", {{"_ELEMENT_TYPE", OracleValue::real(2.7)}}, OracleType::Number, Info::Varray},
      {"Integer 5", {{"_ELEMENT_TYPE", OracleValue::integer(5)}}, OracleType::Varchar, Info::Varray},
      {"String 2", {{"_ELEMENT_TYPE", OracleValue::string("2")}}, OracleType::Varchar, Info::Varray},
      {"Integer 3", {{"_ELEMENT_TYPE", OracleValue::integer(3)}}, OracleType::BinaryInteger, Info::Varray},
      {"Integer 259", {{"_ELEMENT_TYPE", OracleValue::integer(259)}}, OracleType::BinaryInteger, Info::Varray},
      {"Integer -253", {{"_ELEMENT_TYPE", OracleValue::integer(-253)}}, OracleType::BinaryInteger, Info::Varray},
      {"Float 3.9", {{"_ELEMENT_TYPE", OracleValue::real(3.9)}}, OracleType::BinaryInteger, Info::Varray},
      {"Number 357", {{"_ELEMENT_TYPE", OracleValue::number({"357", false, false})}}, OracleType::BinaryDouble,
       Info::Varray},
      {"String 3", {{"_ELEMENT_TYPE", OracleValue::string("3")}}, OracleType::Varchar, Info::Varray},
      {"no element type", {}, OracleType::Varchar, Info::Varray},
      {"index-by", {{"_ELEMENT_TYPE", OracleValue::integer(3)}, {"_COLLECTION_TYPE", OracleValue::integer(1)}},
       OracleType::BinaryInteger, Info::IndexBy},
      {"nested table", {{"_COLLECTION_TYPE", OracleValue::integer(2)}}, OracleType::Varchar, Info::NestedTable},
      {"kind 3", {{"_COLLECTION_TYPE", OracleValue::integer(3)}}, OracleType::Varchar, Info::Varray},
      {"kind as text", {{"_COLLECTION_TYPE", OracleValue::string("1")}}, OracleType::Varchar, Info::Varray},
  };
  for (const auto& c : cases) {
    auto entries = c.entries;
    entries.emplace_back("_TYPE_OID", oid);
    entries.emplace_back("_TYPE_SCHEMA", OracleValue::string("HR"));
    const OracleValue v = bound_collection(entries, elements);
    const auto image = encode_pickle(*std::get<14>(v.data), expected_bind_info(c.element, c.kind));
    ASSERT_TRUE(image) << c.what;
    WriteBuffer w;
    ASSERT_TRUE(write_bind_values(v, w)) << c.what;
    EXPECT_EQ(hex(w.content()), framed_collection_hex("6f6964", *image)) << c.what;
  }

  // The null object for no elements, type OID or not.
  for (const auto& v : {bound_collection({}, {}), bound_collection({{"_TYPE_OID", oid}}, {})}) {
    WriteBuffer w;
    ASSERT_TRUE(write_bind_values(v, w));
    EXPECT_EQ(hex(w.content()), "00" "00" "00" "00" "00" "0101");
  }

  // Refusals: a missing or unusable type OID, and the image writer's own errors unchanged.
  const std::vector<OracleValue> one = {OracleValue::integer(1)};
  const OracleValue zoned = OracleValue::timestamp({2024, 1, 1, 0, 0, 0, 0, 5, 30});
  const OracleValue with_cursor = bound_collection({{"_TYPE_OID", oid}}, {OracleValue::cursor({1, {}, false})});
  const OracleValue with_zone = bound_collection({{"_TYPE_OID", oid}}, {zoned});
  const std::string missing = "protocol error: Collection missing type OID for IN binding";
  struct Bad {
    OracleValue value;
    std::string text;
  };
  const Bad bad[] = {
      {bound_collection({}, one), missing},
      {bound_collection({{"_TYPE_OID", OracleValue::integer(5)}, {"_ELEMENT_TYPE", OracleValue::integer(2)}}, one),
       missing},
      {bound_collection({{"_TYPE_OID", OracleValue::null()}}, one), missing},
      {with_cursor, encode_pickle(*std::get<14>(with_cursor.data), {}).error().text()},
      {with_zone, encode_pickle(*std::get<14>(with_zone.data), {}).error().text()},
  };
  for (const auto& b : bad) {
    WriteBuffer w;
    auto r = write_bind_values(b.value, w);
    ASSERT_FALSE(r) << render(b.value);
    EXPECT_EQ(r.error().text(), b.text);
  }
  WriteBuffer zw;
  EXPECT_EQ(write_bind_values(with_zone, zw).error().kind, ThinErrorKind::FeatureNotSupported);

  // In a request: the type 109 description carries the OID bytes, then the row holds the framed image.
  const ThinStatement s = new_thin_statement("BEGIN p(:a); END;");
  ExecuteRequest r = new_execute_request(s, ExecuteOptions::dml());
  const Bytes oid_bytes = {0xA1, 0x00, 0xFF};
  const OracleValue v = bound_collection({{"_TYPE_OID", OracleValue::bytes(oid_bytes)}}, {OracleValue::integer(7)});
  execute_request_set_single_row(r, {v});
  auto p = write_execute_message(r, caps(), false);
  ASSERT_TRUE(p);
  const auto image = encode_pickle(*std::get<14>(v.data), expected_bind_info(OracleType::Varchar, Info::Varray));
  const std::string description = "6d010000" "00" "00" "00" "0103" "03a100ff" "00" "00" "00" "00" "00";
  const std::string packet = hex(*p);
  const std::string tail = description + "07" + framed_collection_hex("a100ff", *image);
  ASSERT_GE(packet.size(), tail.size());
  EXPECT_EQ(packet.substr(packet.size() - tail.size()), tail);

  ExecuteRequest missing_oid = new_execute_request(s, ExecuteOptions::dml());
  execute_request_set_single_row(missing_oid, {bound_collection({}, one)});
  auto none = write_execute_message(missing_oid, caps(), false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), missing);
}
