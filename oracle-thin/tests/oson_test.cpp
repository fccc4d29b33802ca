/*
 * Exercises the OSON encoder and decoder. It checks one object image byte for byte, single-node
 * images for each scalar kind and each error text, and refusals of cyclic, deeply nested and
 * too-wide input. A seeded random round trip must keep member order and number text. Images are
 * hand-built by helpers that wrap a tree or a single node in a fixed header.
 */
#include <gtest/gtest.h>

#include <random>

#include "lumvex/core/json/writer.hpp"
#include "lumvex/oracle_thin/types/oson.hpp"

using namespace lumvex::oracle_thin;
using lumvex::JsonValue;

namespace {

// Each int is narrowed to a byte, so literal lists can mix hex values and characters.
Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(std::uint8_t(x));
  return b;
}

// Gives lowercase hex with no separators, matching the literal image strings and labelling
// failures.
std::string hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) s += d[c >> 4], s += d[c & 15];
  return s;
}

std::string text(const JsonValue& v) { return lumvex::write_json(v); }

// An array or object image with no names around the given tree.
Bytes container_image(const Bytes& tree) {
  // The image is a fixed 9-byte prefix, the tree size as two big-endian bytes, two zero bytes,
  // then the tree; a 7-byte tree gives size bytes 0x00 0x07.
  Bytes b = B({0xFF, 0x4A, 0x5A, 0x01, 0x21, 0x02, 0x00, 0x00, 0x00});
  b.push_back(std::uint8_t(tree.size() >> 8));
  b.push_back(std::uint8_t(tree.size()));
  b.push_back(0);
  b.push_back(0);
  b.insert(b.end(), tree.begin(), tree.end());
  return b;
}

Bytes scalar_image(const Bytes& node) {
  // The node length is a single byte here, so nodes given to this helper must be shorter than 256
  // bytes.
  Bytes b = B({0xFF, 0x4A, 0x5A, 0x01, 0x00, 0x12, 0x00, std::uint8_t(node.size())});
  b.insert(b.end(), node.begin(), node.end());
  return b;
}

}  // namespace

TEST(Oson, the_object_image_byte_for_byte) {
  JsonValue o = JsonValue::object();
  o.set("b", JsonValue::integer(1));
  o.set("a", JsonValue::integer(2));
  auto img = encode_oson(o);
  ASSERT_TRUE(img);
  // Members come back in insertion order, b then a, not sorted by name.
  EXPECT_EQ(hex(*img), "ff4a5a012102020004001400002ce5000000020161016" "2"
                       "a40202010000000c00000010" "3402c102" "3402c103");
  auto back = decode_oson(*img);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(text(*back), R"({"b":1,"a":2})");
  EXPECT_EQ(hex(*encode_oson(JsonValue::object())), "ff4a5a012102000000000200" "00a400");
  EXPECT_EQ(hex(*encode_oson(JsonValue::string(""))), "ff4a5a0100120002" "3300");
  EXPECT_EQ(text(*decode_oson(scalar_image(B({0x00})))), R"("")");
}

TEST(Oson, scalar_nodes_and_refusals) {
  struct Case {
    Bytes image;
    std::string json;  // empty: `error` instead
    std::string error;
  };
  // A case expects success when json is non-empty. An expected empty string is therefore written
  // as "" with its quotes, and the error cases include images cut off after the header, inside a
  // string node, and before the version.
  const Case cases[] = {
      {B({0xFF, 0x4A, 0x5A, 0x01, 0x00, 0x12, 0x00, 0x01, 0x30}), "null", ""},
      {B({0xFF, 0x4A, 0x5A, 0x01, 0x10, 0x12, 0x00, 0x00, 0x00, 0x01, 0x31}), "true", ""},
      {scalar_image(B({0x40})), "null", ""},
      {scalar_image(B({0x21, 0xC1, 0x02})), "1", ""},
      {scalar_image(B({0x20, 0x05})), R"("")", ""},
      // Non-integral numbers keep their exact decimal text.
      {scalar_image(B({0x34, 0x0B, 0xC1, 0x02, 0x0B, 0x15, 0x1F, 0x29, 0x33, 0x3D, 0x47, 0x51, 0x5B})),
       "1.10203040506070809", ""},
      {scalar_image(B({0x7B, 0x01, 0, 0, 0, 2, 9, 9})), "[]", ""},
      {scalar_image(B({0x7B, 0x02})), "", "protocol error: Unsupported extended OSON type: 0x02"},
      {scalar_image(B({0x3D})), "", "protocol error: Interval types not supported in JSON"},
      {scalar_image(B({0x35})), "", "protocol error: Unsupported OSON node type: 0x35"},
      {scalar_image(B({0x3C, 120, 124, 3, 15, 11, 31, 46})), R"("2024-03-15T10:30:45")", ""},
      {scalar_image(B({0x3A, 0, 3, 'a', 'b', 'c'})), R"("YWJj")", ""},
      {B({0xFF, 0x4A, 0x5A, 0x01, 0x00}), "", "protocol error: Unexpected end of OSON data"},
      {B({0xFF, 0x4A, 0x5A, 0x02, 0x00, 0x12}), "", "protocol error: Unsupported OSON version: 2"},
      {B({0xFF, 0x4A, 0x5A}), "", "protocol error: OSON data too short"},
      {B({0xFF, 0x4B, 0x5A, 0x01}), "", "protocol error: Invalid OSON magic bytes"},
      {scalar_image(B({0x33, 0x09, 'a'})), "", "protocol error: Unexpected end of OSON data"},
      // Field id 7 of no dictionary; a repeated id keeps the first position with the last value.
      {container_image(B({0xA4, 0x01, 0x07, 0, 0, 0, 7, 0x31})), R"({"field_7":true})", ""},
      {container_image(B({0xA4, 0x03, 0x01, 0x02, 0x01, 0, 0, 0, 17, 0, 0, 0, 18, 0, 0, 0, 19, 0x31, 0x32, 0x30})),
       R"({"field_1":null,"field_2":false})", ""},
  };
  // On failure the image is printed in hex, so the failing case can be found in the table.
  for (const auto& c : cases) {
    auto r = decode_oson(c.image);
    if (c.json.empty()) {
      ASSERT_FALSE(r) << hex(c.image);
      EXPECT_EQ(r.error().text(), c.error);
    } else {
      ASSERT_TRUE(r) << hex(c.image) << ": " << r.error().text();
      EXPECT_EQ(text(*r), c.json) << hex(c.image);
    }
  }
}

TEST(Oson, cyclic_deep_and_wide_images_are_refused) {
  // An object whose only member is itself.
  auto cyc = decode_oson(container_image(B({0xA4, 0x01, 0x01, 0, 0, 0, 0})));
  // An object that contains itself must be refused as a protocol violation.
  ASSERT_FALSE(cyc);
  EXPECT_EQ(cyc.error().kind, ThinErrorKind::ProtocolViolation);
  // 2,000 nested arrays.
  Bytes tree;
  // Each array node is 6 bytes and points to the next at 6(i + 1). The first points to 6, the last
  // points to 12000 where the closing node sits, and the 12001-byte tree still fits the two-byte
  // size field.
  for (std::uint32_t i = 0; i < 2000; ++i) {
    const std::uint32_t next = 6 * (i + 1);
    tree.insert(tree.end(), {0xE0, 0x01, std::uint8_t(next >> 24), std::uint8_t(next >> 16), std::uint8_t(next >> 8),
                             std::uint8_t(next)});
  }
  tree.push_back(0x30);
  auto deep = decode_oson(container_image(tree));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "protocol error: OSON image nested too deeply");
  // The writer refuses what its one-byte fields cannot hold.
  JsonValue wide = JsonValue::object();
  // 256 members and a 256-character name are one past what a byte can count, while "1e999" cannot
  // become a NUMBER and gives DataConversion instead.
  for (int i = 0; i < 256; ++i) wide.set("k" + std::to_string(i), JsonValue::null());
  EXPECT_EQ(encode_oson(wide).error().kind, ThinErrorKind::FeatureNotSupported);
  JsonValue long_name = JsonValue::object();
  long_name.set(std::string(256, 'n'), JsonValue::null());
  EXPECT_EQ(encode_oson(long_name).error().kind, ThinErrorKind::FeatureNotSupported);
  JsonValue bad_number = JsonValue::number_text("1e999");
  EXPECT_EQ(encode_oson(bad_number).error().kind, ThinErrorKind::DataConversion);
}

TEST(Oson, random_values_round_trip_with_member_order_and_number_text) {
  // The fixed seed makes the 300 generated values the same on every run, so a failure can be
  // reproduced.
  std::mt19937 rng(11);
  std::function<JsonValue(int)> make = [&](int depth) -> JsonValue {
    // From depth 4 only cases 0 to 3 can be drawn, which are scalars, so containers appear only at
    // depths 0 to 3.
    const int k = int(rng() % (depth > 3 ? 4 : 6));
    switch (k) {
      case 0: return JsonValue::null();
      case 1: return JsonValue::boolean(rng() & 1);
      case 2: {
        const char* nums[] = {"0", "-1", "12.5", "0.001", "123456789012345678901234567890", "-0.75", "1e-5"};
        return JsonValue::number_text(nums[rng() % 7]);
      }
      // Strings run up to 299 characters, past what one length byte can hold.
      case 3: return JsonValue::string(std::string(rng() % 300, char('a' + rng() % 26)));
      case 4: {
        JsonValue a = JsonValue::array();
        for (int i = int(rng() % 4); i > 0; --i) a.as_array().push_back(make(depth + 1));
        return a;
      }
      default: {
        JsonValue o = JsonValue::object();
        // Names come from five letters and at most three characters, so repeats in one object are
        // likely. The expected text is taken from the same value, so whatever set keeps for a
        // repeat must survive the round trip.
        for (int i = int(rng() % 5); i > 0; --i) o.set(std::string(1 + rng() % 3, char('a' + rng() % 5)), make(depth + 1));
        return o;
      }
    }
  };
  for (int i = 0; i < 300; ++i) {
    const JsonValue v = make(0);
    auto img = encode_oson(v);
    ASSERT_TRUE(img) << text(v);
    auto back = decode_oson(*img);
    ASSERT_TRUE(back) << text(v) << ": " << back.error().text();
    // Every number keeps its text except 1e-5, which the decoder writes as the decimal text of its
    // NUMBER image.
    std::string expected = text(v);
    // 1e-5 comes back as the decimal text of its NUMBER image.
    for (std::size_t p; (p = expected.find("1e-5")) != std::string::npos;) expected.replace(p, 4, "0.00001");
    EXPECT_EQ(text(*back), expected);
  }
}
