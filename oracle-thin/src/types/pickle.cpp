/*
 * Converts collection values to and from their pickled byte image. encode_pickle writes a fixed
 * header with a placeholder total length, then the collection code and element count, then each
 * element through write_pickle_value, and patches the length last. decode_db_object reads the same
 * layout back and hands each element's bytes to decode_element according to the collection's
 * element type. Every length, including the element count, uses the scheme of write_pickle_length:
 * one byte up to 245, otherwise 0xFE followed by a big-endian 32-bit value. read_collection_column
 * is the entry for fetched columns, and it keeps the raw image when the element type is not known.
 */
#include "lumvex/oracle_thin/types/pickle.hpp"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "lumvex/core/log.hpp"
#include "lumvex/oracle_thin/buffer/read.hpp"
#include "lumvex/oracle_thin/types/date.hpp"
#include "lumvex/oracle_thin/types/float_rowid.hpp"
#include "lumvex/oracle_thin/types/number.hpp"

namespace lumvex::oracle_thin {
namespace {

// Evaluates expr once and returns its error from the enclosing function, which must itself return
// an expected of some kind.
#define PICKLE_TRY(expr)                                           \
  do {                                                             \
    if (auto _r = (expr); !_r) return std::unexpected(_r.error()); \
  } while (0)
// Declares var##_r and var in the current scope, so it must stand as a full statement inside a
// block (not as an unbraced if body), and each var name can be used only once per scope; var holds
// the unwrapped value.
#define PICKLE_TRY_SET(var, expr)                        \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = *var##_r

// First header byte written by encode_pickle; decode_db_object tests only the kFlagStoredInLob bit
// of it.
constexpr std::uint8_t kImageFlags = 0x88;
constexpr std::uint8_t kFlagStoredInLob = 0x10;
// Length marker: a byte of this value means a big-endian u32 length follows, for part lengths and
// element counts alike.
constexpr std::uint8_t kLongLength = 0xFE;
// This byte, kNullElementAlt and a zero length all decode as a null element, but writing a null
// uses only this one.
constexpr std::uint8_t kNullElement = 0xFF;
constexpr std::uint8_t kNullElementAlt = 0xFD;
// Largest length that fits in a single byte: 245 is written as F5, while 246 becomes FE 00 00 00
// F6.
constexpr std::size_t kShortLengthMax = 245;

constexpr std::uint8_t pickle_code(OracleType t) noexcept { return static_cast<std::uint8_t>(t); }

// The shortest digits that read back as d, written positionally (1.0 gives 1, 1e-3 gives 0.001).
std::string pickle_float_text(double d) {
  // NaN and infinities have no decimal digits and are returned as words instead.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return "0";
  char buf[64];
  // Scientific form with no precision gives the shortest digits that round-trip, e.g. 123.45 gives
  // 1.2345e+02.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  // atoi accepts the sign of the exponent, so +02 gives 2 and -03 gives -3.
  const int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  std::string sign;
  if (mant.front() == '-') {
    sign = "-";
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  // For 1.2345e+02, point is 3, so the last branch yields 123.45; for 1e-03 it is -2, giving 0.001
  // with two padding zeros; for 1e+20 it is 21, so 20 zeros follow the 1.
  const long point = 1L + exp;  // digits before the point
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

// Converts decimal text to a number image with encode_number and writes it with its length prefix;
// text that encode_number rejects returns its error before anything is written.
ThinResult<void> write_number_element(WriteBuffer& w, std::string_view text) {
  PICKLE_TRY_SET(image, encode_number(text));
  PICKLE_TRY(write_pickle_length(w, image.size()));
  return w.write_bytes(image);
}

ThinResult<void> write_length_and_bytes(WriteBuffer& w, ByteView bytes) {
  PICKLE_TRY(write_pickle_length(w, bytes.size()));
  return w.write_bytes(bytes);
}

// Builds the error text for the first bad sequence in b. It is called only after is_valid_utf8 has
// failed, so the generic error at the end is reached only if this scan finds nothing.
ThinError invalid_utf8_text(ByteView b) {
  const auto len = static_cast<std::int32_t>(b.size());
  std::int32_t i = 0;
  while (i < len) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(b.data(), i, len, c);
    if (c >= 0) continue;
    // A valid lead byte whose trail bytes run past the end is a truncated sequence.
    const std::uint8_t lead = b[static_cast<std::size_t>(start)];
    // Only leads C2 to F4 can start a multi-byte sequence; want is how many trail bytes the lead
    // asks for, e.g. 2 for E2.
    const int want = lead >= 0xC2 && lead <= 0xF4 ? U8_COUNT_TRAIL_BYTES(lead) : 0;
    // Example: E2 82 at the end of b gives start 0 and want 2, and 0+1+2 > 2; since 82 is a trail
    // byte, the error reports an incomplete sequence from index 0. A non-trail byte after the lead
    // makes it an invalid sequence instead.
    bool truncated = want > 0 && start + 1 + want > len;
    for (std::int32_t k = start + 1; truncated && k < len; ++k)
      if (!U8_IS_TRAIL(b[static_cast<std::size_t>(k)])) truncated = false;
    if (truncated)
      return ThinError::data_conversion(fmt::format("Invalid UTF-8: incomplete utf-8 byte sequence from index {}", start));
    // i - start is how many bytes U8_NEXT consumed for the bad sequence.
    return ThinError::data_conversion(
        fmt::format("Invalid UTF-8: invalid utf-8 sequence of {} bytes from index {}", i - start, start));
  }
  return ThinError::data_conversion("Invalid UTF-8");
}

bool is_valid_utf8(ByteView b) {
  const auto len = static_cast<std::int32_t>(b.size());
  std::int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(b.data(), i, len, c);
    if (c < 0) return false;
  }
  return true;
}

// Every case consumes exactly len bytes, so the cursor lands on the next element even when a value
// decodes to null. len is never zero here, because decode_db_object maps zero lengths to null
// first.
ThinResult<OracleValue> decode_element(std::uint8_t type, ReadBuffer& r, std::size_t len) {
  switch (type) {
    case pickle_code(OracleType::Varchar):
    case pickle_code(OracleType::Char): {
      PICKLE_TRY_SET(b, r.read_bytes(len));
      if (!is_valid_utf8(b)) return std::unexpected(invalid_utf8_text(b));
      return OracleValue::string(std::string(b.begin(), b.end()));
    }
    case pickle_code(OracleType::Number): {
      PICKLE_TRY_SET(b, r.read_bytes(len));
      PICKLE_TRY_SET(n, decode_number(b));
      // Integer-valued numbers that fit in 64 bits become Integer; fractions and larger values
      // stay as Number.
      if (n.is_integer) {
        if (auto i = number_to_i64(n)) return OracleValue::integer(*i);
      }
      return OracleValue::number(std::move(n));
    }
    case pickle_code(OracleType::BinaryInteger): {
      // Fewer than four bytes cannot hold the value, so they are skipped and the element reads as
      // null.
      if (len < 4) {
        PICKLE_TRY(r.skip_bytes(len));
        return OracleValue::null();
      }
      PICKLE_TRY_SET(v, r.read_u32_be());
      PICKLE_TRY(r.skip_bytes(len - 4));
      // BINARY_INTEGER is signed: -1 is FF FF FF FF, not 4294967295.
      return OracleValue::integer(static_cast<std::int32_t>(v));
    }
    case pickle_code(OracleType::Date): {
      PICKLE_TRY_SET(b, r.read_bytes(len));
      PICKLE_TRY_SET(d, decode_date(b));
      return OracleValue::date(d);
    }
    case pickle_code(OracleType::BinaryFloat):
    case pickle_code(OracleType::BinaryDouble): {
      const std::size_t want = type == oracle_type_code(OracleType::BinaryFloat) ? 4 : 8;
      PICKLE_TRY_SET(b, r.read_bytes(len));
      // The bytes are consumed before the size check, so a wrong-sized element yields null without
      // throwing later reads out of step.
      if (len != want) return OracleValue::null();
      return OracleValue::real(want == 4 ? static_cast<double>(decode_binary_float(b)) : decode_binary_double(b));
    }
    case pickle_code(OracleType::Timestamp):
    case pickle_code(OracleType::TimestampTz):
    case pickle_code(OracleType::TimestampLtz): {
      PICKLE_TRY_SET(b, r.read_bytes(len));
      PICKLE_TRY_SET(t, decode_timestamp(b));
      return OracleValue::timestamp(t);
    }
    case pickle_code(OracleType::Boolean): {
      PICKLE_TRY_SET(b, r.read_bytes(len));
      // A shorter image takes its truth value from the last byte. With four or more bytes the
      // value is true if any of the first four is non-zero, which fits the 00 00 00 01 that
      // write_pickle_value writes.
      if (len < 4) return OracleValue::boolean(b.back() != 0);
      return OracleValue::boolean((b[0] | b[1] | b[2] | b[3]) != 0);
    }
    // Types without a case of their own, such as Raw, come back as their bytes.
    default: {
      PICKLE_TRY_SET(b, r.read_bytes(len));
      return OracleValue::bytes(std::move(b));
    }
  }
}

}  // namespace

// Gives SCHEMA.PACKAGE.NAME when a package is set and SCHEMA.NAME otherwise, e.g. HR.NUM_LIST.
std::string format_type_name(const CollectionTypeInfo& info) {
  if (info.package) return fmt::format("{}.{}.{}", info.schema, *info.package, info.name);
  return fmt::format("{}.{}", info.schema, info.name);
}

// Example: 300 is over 245, so this writes FE and then 00 00 01 2C; a length beyond 32 bits fails
// before anything is written.
ThinResult<void> write_pickle_length(WriteBuffer& w, std::size_t n) {
  if (n <= kShortLengthMax) return w.write_u8(static_cast<std::uint8_t>(n));
  if (n > 0xFFFFFFFFu) return std::unexpected(ThinError::data_conversion("collection image part too long"));
  PICKLE_TRY(w.write_u8(kLongLength));
  return w.write_u32_be(static_cast<std::uint32_t>(n));
}

// Writes one element as a length prefix plus its image, or as the single byte FF for null. Integer
// and Float values follow the collection's element type: BinaryInteger, BinaryFloat and
// BinaryDouble elements get fixed 4- or 8-byte images, and any other type gets NUMBER text.
// Strings are written as their bytes with no conversion.
ThinResult<void> write_pickle_value(WriteBuffer& w, const OracleValue& v, std::uint8_t element_type) {
  using K = OracleValue::Kind;
  switch (v.kind()) {
    case K::Null: return w.write_u8(kNullElement);
    case K::String: {
      const auto& s = std::get<1>(v.data);
      return write_length_and_bytes(w, ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    }
    case K::Bytes: return write_length_and_bytes(w, std::get<2>(v.data));
    case K::Integer: {
      const std::int64_t i = std::get<3>(v.data);
      if (element_type == oracle_type_code(OracleType::BinaryInteger)) {
        PICKLE_TRY(w.write_u8(4));
        // Keeps the low 32 bits in two's complement, so -1 is written as 04 FF FF FF FF and any
        // higher bits are dropped.
        return w.write_u32_be(static_cast<std::uint32_t>(static_cast<std::uint64_t>(i)));
      }
      return write_number_element(w, std::to_string(i));
    }
    case K::Float: {
      const double d = std::get<4>(v.data);
      if (element_type == oracle_type_code(OracleType::BinaryFloat)) {
        PICKLE_TRY(w.write_u8(4));
        return w.write_bytes(encode_binary_float(static_cast<float>(d)));
      }
      if (element_type == oracle_type_code(OracleType::BinaryDouble)) {
        PICKLE_TRY(w.write_u8(8));
        return w.write_bytes(encode_binary_double(d));
      }
      // Example: 0.5 becomes the text 0.5, not 5e-01, before it reaches encode_number.
      return write_number_element(w, pickle_float_text(d));
    }
    case K::Number: return write_number_element(w, std::get<5>(v.data).value);
    case K::Date: {
      PICKLE_TRY(w.write_u8(7));
      return w.write_bytes(encode_date(std::get<6>(v.data)));
    }
    case K::Timestamp: {
      const auto& t = std::get<7>(v.data);
      // The element image has no room for an offset; the local time alone would be another instant.
      if (t.tz_hour_offset != 0 || t.tz_minute_offset != 0)
        return std::unexpected(
            ThinError::feature_not_supported("TIMESTAMP elements with a time-zone offset in collections"));
      PICKLE_TRY(w.write_u8(11));
      return w.write_bytes(encode_timestamp(t));
    }
    case K::Boolean: {
      PICKLE_TRY(w.write_u8(4));
      return w.write_u32_be(std::get<9>(v.data) ? 1 : 0);
    }
    case K::RowId:
    case K::Lob:
    case K::Json:
    case K::Vector:
    case K::Cursor:
    // These kinds fall through to the error below, which names the value through render.
    case K::Collection: break;
  }
  return std::unexpected(ThinError::data_conversion(fmt::format("Type {} not supported in collections", render(v))));
}

// An empty image decodes to an empty object. Otherwise the header's flags, version and total
// length are read, but the length is never checked against the image. Then comes the element
// count, and each element has an optional 4-byte index (IndexBy only, which is discarded) followed
// by a length and its data.
ThinResult<DbObject> decode_db_object(const CollectionTypeInfo& info, ByteView image) {
  if (image.empty()) return DbObject{format_type_name(info), {}, {}, true};
  ReadBuffer r = ReadBuffer::from_slice(image);
  PICKLE_TRY_SET(flags, r.read_u8());
  PICKLE_TRY(r.read_u8());  // version
  PICKLE_TRY_SET(length_byte, r.read_u8());
  if (length_byte == kLongLength) PICKLE_TRY(r.read_u32_be());
  if (flags & kFlagStoredInLob)
    return std::unexpected(ThinError::data_conversion("DbObject stored in LOB is not supported"));
  // The prefix segment: length 1, content 1.
  if (r.remaining() >= 2 && image[r.position()] == 1) PICKLE_TRY(r.skip_bytes(2));
  DbObject out{format_type_name(info), {}, {}, true};
  PICKLE_TRY(r.read_u8());  // collection code
  PICKLE_TRY_SET(count_byte, r.read_u8());
  std::uint32_t count = count_byte;
  if (count_byte == kLongLength) {
    PICKLE_TRY_SET(c, r.read_u32_be());
    count = c;
  }
  // Without an element type, the code 1 is used for every element.
  const std::uint8_t type = info.element_type ? oracle_type_code(*info.element_type) : 1;
  const bool indexed = info.collection_kind == CollectionTypeInfo::IndexBy;
  // Every element takes a byte at least: a count beyond that fails on the data, not the heap.
  out.elements.reserve(std::min<std::size_t>(count, r.remaining()));
  for (std::uint32_t k = 0; k < count; ++k) {
    if (indexed) PICKLE_TRY(r.read_u32_be());
    PICKLE_TRY_SET(lb, r.read_u8());
    std::size_t len = lb;
    // FF, FD and a zero length all read as null. FE switches to a 4-byte length, and a 4-byte
    // length of zero is null as well.
    if (lb == kNullElement || lb == kNullElementAlt || lb == 0) {
      out.elements.push_back(OracleValue::null());
      continue;
    }
    if (lb == kLongLength) {
      PICKLE_TRY_SET(l, r.read_u32_be());
      len = l;
      if (len == 0) {
        out.elements.push_back(OracleValue::null());
        continue;
      }
    }
    PICKLE_TRY_SET(value, decode_element(type, r, len));
    out.elements.push_back(std::move(value));
  }
  return out;
}

// Header layout: byte 0 holds flags 0x88, byte 1 version 1, byte 2 FE, and bytes 3 to 6 the total
// length; then come the 01 01 prefix segment, the collection code (collection_kind + 1) and the
// element count.
ThinResult<Bytes> encode_pickle(const DbObject& object, const CollectionTypeInfo& info) {
  WriteBuffer w(8192);
  PICKLE_TRY(w.write_u8(kImageFlags));
  PICKLE_TRY(w.write_u8(1));
  PICKLE_TRY(w.write_u8(kLongLength));
  PICKLE_TRY(w.write_u32_be(0));  // the total length, filled in at the end
  PICKLE_TRY(w.write_u8(1));
  PICKLE_TRY(w.write_u8(1));
  PICKLE_TRY(w.write_u8(static_cast<std::uint8_t>(info.collection_kind + 1)));
  PICKLE_TRY(write_pickle_length(w, object.elements.size()));
  const std::uint8_t type = info.element_type ? oracle_type_code(*info.element_type) : 1;
  const bool indexed = info.collection_kind == CollectionTypeInfo::IndexBy;
  for (std::size_t i = 0; i < object.elements.size(); ++i) {
    // IndexBy elements are keyed by their positions 0, 1, 2 and so on; decode_db_object reads
    // these keys and drops them.
    if (indexed) PICKLE_TRY(w.write_u32_be(static_cast<std::uint32_t>(i)));
    PICKLE_TRY(write_pickle_value(w, object.elements[i], type));
  }
  Bytes out = w.take();
  if (out.size() > 0xFFFFFFFFu) return std::unexpected(ThinError::data_conversion("collection image too long"));
  const auto total = static_cast<std::uint32_t>(out.size());
  // Back-patches bytes 3 to 6, big-endian, with the size of the whole image including the header;
  // e.g. a 300-byte image gets 00 00 01 2C.
  for (int k = 0; k < 4; ++k) out[3 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(total >> (24 - 8 * k));
  return out;
}

// Columns always decode as VARRAY, so no per-element index is expected. A column with no type name
// takes Varchar as its element type.
ThinResult<OracleValue> read_collection_column(const ColumnInfo& column, const Bytes& image) {
  CollectionTypeInfo info;
  info.schema = column.type_schema.value_or("");
  info.name = column.type_name.value_or("UNKNOWN");
  info.collection_kind = CollectionTypeInfo::Varray;
  // A named type whose element type is not known yet: the image is kept as it came, since
  // read as VARCHAR2 a NUMBER element would be garbage.
  if (column.type_name && !column.element_type) {
    DbObject raw{format_type_name(info), {}, {}, true};
    // The image is stored as a Bytes value under the key _raw_data, and the object has no
    // elements.
    raw.values.emplace_back("_raw_data", OracleValue::bytes(image));
    return OracleValue::collection(std::move(raw));
  }
  info.element_type = column.element_type.value_or(OracleType::Varchar);
  auto decoded = decode_db_object(info, image);
  if (!decoded) {
    // The image may hold user data: the event names its size only.
    const std::string text = decoded.error().text();
    lumvex::log::emit(lumvex::log::Level::Warn, "orelink::connection",
                      fmt::format("Failed to decode collection: {}, image length {}", text, image.size()));
    // The returned error names the column and the decode error text, never the image bytes.
    const std::string column_name = column.name.empty() ? "(unnamed)" : column.name;
    return std::unexpected(ThinError::data_conversion(
        fmt::format("column {}: collection image does not decode: {}", column_name, text)));
  }
  return OracleValue::collection(std::move(*decoded));
}

#undef PICKLE_TRY
#undef PICKLE_TRY_SET

}  // namespace lumvex::oracle_thin
