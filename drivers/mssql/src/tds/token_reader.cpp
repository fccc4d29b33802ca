/*
 * Decodes a TDS token stream in steps from an InputQueue. Bytes that have been read count for good
 * only after commit, and a shortfall shows up as q.ok() turning false, after which rewind goes
 * back to the last commit. TokenReader::next reads the token byte and hands off to metadata, row,
 * return_value, feature_ack or whole. Each of these either finishes the token or returns NeedMore
 * and keeps its progress in members (tok_, md_columns_, col_, rv_header_, the value readers'
 * stage), so a later call resumes where it stopped. ValueReader decodes one value for a TypeInfo,
 * and streams long values chunk by chunk under a size limit. The column descriptions in columns_
 * are kept from one metadata token to the next and drive every row.
 */
#include "tds/token_reader.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "tds/type_rules.hpp"

namespace lumvex::mssql::tds {

using namespace rules;

namespace {

// Announced PLP totals: all ones marks a NULL value, and all ones except the lowest bit marks an
// unknown total whose end is found only from a zero-length chunk.
constexpr std::uint64_t kPlpNull = ~0ull;
constexpr std::uint64_t kPlpUnknown = ~1ull;
// The most room made ahead for a long value on the strength of its announced size.
constexpr std::uint64_t kMostReserved = std::uint64_t{256} << 20;
// More acknowledgements than features a client can ask for is not an answer.
constexpr std::size_t kMaxFeatureAcks = 64;

// Little-endian value of up to 8 bytes; for example {0x34, 0x12} gives 0x1234.
std::uint64_t le_n(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | b[i];
  return v;
}

// Unicode types decode from UTF-16LE and char types through their collation. Anything else, such
// as binary, is kept as raw bytes.
Value text_value(std::span<const std::uint8_t> b, const TypeInfo& t) {
  if (is_unicode(t.type)) return utf16le_to_utf8(b);
  if (is_char(t.type)) return decode_varchar(b, t.collation);
  return Bytes(b.begin(), b.end());
}

// The fixed-width body of a value of the given family and width.
bool fixed_value(std::uint8_t type, std::span<const std::uint8_t> d, Value& out) {
  // The caller must pass exactly the width of the type, since the bytes are read without a length
  // check.
  switch (type) {
    case kInt1: out = d[0]; return true;
    case kBit: out = d[0] != 0; return true;
    case kInt2: out = static_cast<std::int16_t>(le_n(d)); return true;
    case kInt4: out = static_cast<std::int32_t>(le_n(d)); return true;
    case kInt8: out = static_cast<std::int64_t>(le_n(d)); return true;
    case kFlt4: {
      std::uint32_t u = static_cast<std::uint32_t>(le_n(d));
      float f;
      std::memcpy(&f, &u, 4);
      out = f;
      return true;
    }
    case kFlt8: {
      std::uint64_t u = le_n(d);
      double f;
      std::memcpy(&f, &u, 8);
      out = f;
      return true;
    }
    case kMoney4: out = Money{static_cast<std::int32_t>(le_n(d))}; return true;
    case kMoney: {
      // Money is stored high half first, each half little-endian; for example hi = 1 and lo = 5
      // give 2^32 + 5.
      std::uint64_t hi = le_n(d.first(4)), lo = le_n(d.subspan(4, 4));
      out = Money{static_cast<std::int64_t>((hi << 32) | lo)};
      return true;
    }
    case kDateTim4:
      out = SmallDateTime{static_cast<std::uint16_t>(le_n(d.first(2))), static_cast<std::uint16_t>(le_n(d.subspan(2, 2)))};
      return true;
    case kDateTime:
      out = DateTime{static_cast<std::int32_t>(le_n(d.first(4))), static_cast<std::uint32_t>(le_n(d.subspan(4, 4)))};
      return true;
    default: return false;
  }
}

// The time part's length tl comes from the scale. Date is 3 bytes; datetime2 is the time followed
// by the date; datetimeoffset adds a 2-byte signed offset after the date. Any mismatch in total
// length is rejected.
bool temporal(std::uint8_t type, std::uint8_t scale, std::span<const std::uint8_t> d, Value& out) {
  std::size_t tl = time_len(scale);
  if (type == kDateN) {
    if (d.size() != 3) return false;
    out = Date{static_cast<std::uint32_t>(le_n(d))};
    return true;
  }
  // Checked after the date case, because a date has no scale.
  if (scale > 7) return false;
  if (type == kTimeN) {
    if (d.size() != tl) return false;
    out = Time{le_n(d), scale};
    return true;
  }
  if (type == kDateTime2N) {
    if (d.size() != tl + 3) return false;
    out = DateTime2{Date{static_cast<std::uint32_t>(le_n(d.subspan(tl, 3)))}, Time{le_n(d.first(tl)), scale}};
    return true;
  }
  if (d.size() != tl + 5) return false;
  out = DateTimeOffset{Date{static_cast<std::uint32_t>(le_n(d.subspan(tl, 3)))}, Time{le_n(d.first(tl)), scale},
                       static_cast<std::int16_t>(le_n(d.subspan(tl + 3, 2)))};
  return true;
}

// Byte 0 is the sign, with 0 meaning negative. The remaining 1 to 16 bytes are the little-endian
// magnitude. For example {1, 0x39, 0x30} with scale 2 is +12345, read as 123.45.
bool decimal(std::span<const std::uint8_t> d, std::uint8_t scale, Value& out) {
  if (d.size() < 2 || d.size() > 17 || scale > 38) return false;
  Decimal x;
  x.negative = d[0] == 0;
  for (std::size_t i = d.size(); i-- > 1;) x.magnitude = (x.magnitude << 8) | d[i];
  x.scale = scale;
  out = x;
  return true;
}

// Layout: base type, count of property bytes, the properties, then the data. The size check keeps
// the property count within the body before any subspan is taken.
bool variant_value(std::span<const std::uint8_t> body, Value& out) {
  if (body.size() < 2) return false;
  const std::uint8_t base = body[0];
  const std::uint8_t props = body[1];
  if (body.size() - 2 < props) return false;
  auto p = body.subspan(2, props);
  auto d = body.subspan(2 + props);
  TypeInfo t;
  t.type = base;
  switch (base) {
    case kInt1: case kBit: case kInt2: case kInt4: case kInt8: case kFlt4: case kFlt8: case kMoney: case kMoney4:
    case kDateTime: case kDateTim4:
      return d.size() == fixed_len(base) && fixed_value(base, d, out);
    case kGuid:
      if (d.size() != 16) return false;
      {
        Guid g;
        std::copy(d.begin(), d.end(), g.b.begin());
        out = g;
      }
      return true;
    case kDecimalN: case kNumericN:
      // The two properties are precision and scale, and only the scale, p[1], is used.
      return props == 2 && decimal(d, p[1], out);
    case kDateN: return temporal(base, 0, d, out);
    case kTimeN: case kDateTime2N: case kDateTimeOffsetN:
      return props == 1 && temporal(base, p[0], d, out);
    case kBigVarBinary: case kBigBinary:
      out = Bytes(d.begin(), d.end());
      // The value is set before the property count is checked; a false return makes the caller
      // read NULL anyway.
      return props == 2;
    case kBigVarChar: case kBigChar: case kNVarChar: case kNChar:
      if (props != 7) return false;
      // Of the seven property bytes, the collation takes the first five; the remaining two are not
      // used.
      t.collation.info = static_cast<std::uint32_t>(le_n(p.first(4)));
      t.collation.sort_id = p[4];
      out = text_value(d, t);
      return true;
    default: return false;
  }
}

// The body of a value that follows a one-byte length (not 0, which is NULL).
bool sized_value(const TypeInfo& t, std::span<const std::uint8_t> d, Value& out) {
  // In the default case by_width yields 0 when no fixed type matches the family and width, and
  // that rejects the value.
  switch (t.type) {
    case kGuid: {
      if (d.size() != 16) return false;
      Guid g;
      std::copy(d.begin(), d.end(), g.b.begin());
      out = g;
      return true;
    }
    case kDecimal: case kNumeric: case kDecimalN: case kNumericN: return decimal(d, t.scale, out);
    case kDateN: case kTimeN: case kDateTime2N: case kDateTimeOffsetN: return temporal(t.type, t.scale, d, out);
    default: {
      const std::uint8_t f = by_width(t.type, d.size());
      return f && fixed_value(f, d, out);
    }
  }
}

// Skips a B_VARCHAR / US_VARCHAR without decoding it.
void skip_b_varchar(InputQueue& q) { q.skip(q.u8() * std::size_t{2}); }
// Lengths count UTF-16 code units, so the byte count is twice the length.
void skip_us_varchar(InputQueue& q) { q.skip(q.le16() * std::size_t{2}); }
std::string read_text(InputQueue& q, std::size_t chars) { return utf16le_to_utf8(q.take(chars * 2)); }
std::string b_varchar(InputQueue& q) { return read_text(q, q.u8()); }
std::string us_varchar(InputQueue& q) { return read_text(q, q.le16()); }

// Reads from a queue that holds only the token's body, so q.ok() tells whether the body was long
// enough.
bool read_message(InputQueue& q, ServerMessage& m) {
  m.number = q.le32();
  m.state = q.u8();
  m.klass = q.u8();
  m.message = us_varchar(q);
  m.server = b_varchar(q);
  m.procedure = b_varchar(q);
  m.line = q.le32();
  return q.ok();
}

// For example 0xAE gives "ae".
std::string hex_byte(std::uint8_t b) {
  static constexpr char hex[] = "0123456789abcdef";
  return std::string{hex[b >> 4], hex[b & 15]};
}

}  // namespace

// A nullable family whose max length matches a fixed type reports that fixed type; otherwise it
// reports the wire type itself.
std::uint8_t ColumnDesc::reported_type() const {
  if (auto f = by_width(type.type, type.max_len)) return f;
  return type.type;
}

// Returns false with *unknown set for a type or scale that cannot be handled, and false without it
// when more bytes are needed. t is cleared first, so nothing from an earlier read carries over.
bool read_type_info(InputQueue& q, TypeInfo& t, bool* unknown) {
  t = TypeInfo{};
  t.type = q.u8();
  switch (t.type) {
    case kNull: case kInt1: case kBit: case kInt2: case kInt4: case kDateTim4: case kFlt4: case kMoney:
    case kDateTime: case kFlt8: case kMoney4: case kInt8:
      t.max_len = static_cast<std::uint32_t>(fixed_len(t.type));
      break;
    case kGuid: case kIntN: case kBitN: case kFltN: case kMoneyN: case kDateTimN: case kChar: case kVarChar:
    case kBinary: case kVarBinary:
      t.max_len = q.u8();
      break;
    case kDecimal: case kNumeric: case kDecimalN: case kNumericN:
      t.max_len = q.u8();
      t.precision = q.u8();
      t.scale = q.u8();
      break;
    case kDateN: break;
    case kTimeN: case kDateTime2N: case kDateTimeOffsetN:
      t.scale = q.u8();
      // Tested only after a good read, so a short queue is not mistaken for a bad scale.
      if (q.ok() && t.scale > 7) return *unknown = true, false;
      break;
    case kBigVarBinary: case kBigBinary: case kBigVarChar: case kBigChar: case kNVarChar: case kNChar:
      t.max_len = q.le16();
      if (has_collation(t.type)) {
        t.collation.info = q.le32();
        t.collation.sort_id = q.u8();
      }
      // A maximum length of 0xFFFF on a type that can stream marks a MAX type, whose values arrive
      // as PLP chunks.
      t.plp = t.max_len == 0xFFFF && is_plp_capable(t.type);
      break;
    case kText: case kNText: case kImage: {
      t.max_len = q.le32();
      if (has_collation(t.type)) {
        t.collation.info = q.le32();
        t.collation.sort_id = q.u8();
      }
      // The table name parts that follow are skipped and not kept.
      std::uint8_t parts = q.u8();
      for (std::uint8_t i = 0; i < parts && q.ok(); ++i) skip_us_varchar(q);
      break;
    }
    case kSsVariant: t.max_len = q.le32(); break;
    case kXml: {
      std::uint8_t schema = q.u8();
      if (schema) {
        skip_b_varchar(q);
        skip_b_varchar(q);
        skip_us_varchar(q);
      }
      t.plp = true;
      // Xml values always arrive as PLP, whatever schema information comes before them.
      t.max_len = 0xFFFF;
      break;
    }
    case kUdt:
      t.max_len = q.le16();
      skip_b_varchar(q);
      skip_b_varchar(q);
      skip_b_varchar(q);
      skip_us_varchar(q);
      t.plp = true;
      break;
    default:
      // Flagged only when the type byte itself was read, so a plain shortfall is still reported as
      // needing more bytes.
      if (q.ok()) *unknown = true;
      return false;
  }
  return q.ok();
}

// ---- values ----

ReadStatus ValueReader::short_read(InputQueue& q) {
  // Records how much the queue needs and goes back to the last commit. stage_ is left as it is, so
  // the next call repeats only the uncommitted part.
  wanted_ = q.wanted();
  q.rewind();
  return ReadStatus::NeedMore;
}

// Going back to Start makes the next call begin a fresh value instead of continuing the broken
// one.
ReadStatus ValueReader::malformed(std::string why) {
  error_ = std::move(why);
  stage_ = Stage::Start;
  return ReadStatus::Malformed;
}

// Resets the accumulators for a new long value. Example: 1,000,000 declared Unicode bytes give at
// least 500,000 UTF-8 bytes, so with a limit of 100,000 the value is clipped before any data
// arrives. It always returns Done.
ReadStatus ValueReader::begin_long(const TypeInfo& t, std::uint64_t declared) {
  declared_ = declared;
  seen_ = 0;
  unicode_ = is_unicode(t.type);
  text_.clear();
  bytes_.clear();
  utf16_ = Utf16Decoder{};
  if (declared != kPlpUnknown) {
    // UTF-8 takes at least half the bytes of the UTF-16 it comes from.
    const std::uint64_t least = unicode_ ? declared / 2 : declared;
    // The announced size is only a claim: room is made for no more than the cap allows,
    // and pages that never fill are never touched.
    const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(least, kMostReserved));
    if (least > limit_) {
      clipped_ = true;
    } else if (unicode_) {
      text_.reserve(room);
    } else {
      bytes_.reserve(room);
    }
  }
  return ReadStatus::Done;
}

// seen_ counts every byte, even once clipped, so that finish_long can still compare the total with
// the declared length.
void ValueReader::piece(std::span<const std::uint8_t> b) {
  seen_ += b.size();
  if (clipped_) return;
  if (unicode_) {
    utf16_.feed(b, text_);
    if (text_.size() <= limit_) return;
  } else {
    // Written as a subtraction to avoid overflow. bytes_ never grows past limit_, so limit_ -
    // bytes_.size() cannot wrap.
    if (b.size() <= limit_ - bytes_.size()) {
      bytes_.insert(bytes_.end(), b.begin(), b.end());
      return;
    }
  }
  // Past the limit: what was kept goes, the rest is only counted.
  clipped_ = true;
  // Swapping with empty objects gives back the memory already reserved, not only the contents.
  std::string().swap(text_);
  Bytes().swap(bytes_);
}

// A length mismatch is checked before clipping, so a clipped value is still checked. A clipped
// value reads as NULL, and clipped() tells the caller why.
ReadStatus ValueReader::finish_long(const TypeInfo& t, Value& out) {
  stage_ = Stage::Start;
  if (declared_ != kPlpUnknown && declared_ != seen_) return malformed("value length does not match its chunks");
  if (clipped_) {
    out = std::monostate{};
    return ReadStatus::Done;
  }
  if (unicode_) {
    utf16_.finish(text_);
    out = std::move(text_);
  } else if (is_char(t.type)) {
    out = decode_varchar(bytes_, t.collation);
  } else {
    out = std::move(bytes_);
  }
  text_ = {};
  bytes_ = {};
  return ReadStatus::Done;
}

// At Start the header and any short value are read all at once, and a shortfall rewinds all of it.
// Long values then continue in the loop below across calls, keeping stage_ and left_.
ReadStatus ValueReader::read(InputQueue& q, const TypeInfo& t, Value& out) {
  wanted_ = 0;
  if (stage_ == Stage::Start) {
    clipped_ = false;
    if (t.plp) {
      const std::uint64_t total = q.le64();
      if (!q.ok()) return short_read(q);
      // Committing the total before the chunks means a later NeedMore does not read it a second
      // time.
      q.commit();
      if (total == kPlpNull) {
        out = std::monostate{};
        return ReadStatus::Done;
      }
      begin_long(t, total);
      stage_ = Stage::PlpChunk;
    } else {
      switch (t.type) {
        case kNull: out = std::monostate{}; return ReadStatus::Done;
        case kInt1: case kBit: case kInt2: case kInt4: case kDateTim4: case kFlt4: case kMoney: case kDateTime:
        case kFlt8: case kMoney4: case kInt8: {
          auto d = q.take(fixed_len(t.type));
          if (!q.ok()) return short_read(q);
          // Every type in this case list is handled by fixed_value, so its result needs no check.
          fixed_value(t.type, d, out);
          break;
        }
        case kIntN: case kBitN: case kFltN: case kMoneyN: case kDateTimN: case kGuid: case kDecimal: case kNumeric:
        case kDecimalN: case kNumericN: case kDateN: case kTimeN: case kDateTime2N: case kDateTimeOffsetN: {
          const std::uint8_t n = q.u8();
          auto d = q.take(n);
          if (!q.ok()) return short_read(q);
          // A one-byte length of 0 marks NULL for these families.
          if (n == 0) out = std::monostate{};
          else if (!sized_value(t, d, out)) return malformed("malformed value in row");
          break;
        }
        case kChar: case kVarChar: case kBinary: case kVarBinary: {
          const std::uint8_t n = q.u8();
          auto d = q.take(n);
          if (!q.ok()) return short_read(q);
          // Here a zero length gives an empty value, not NULL.
          out = text_value(d, t);
          break;
        }
        case kBigVarBinary: case kBigBinary: case kBigVarChar: case kBigChar: case kNVarChar: case kNChar: {
          const std::uint16_t n = q.le16();
          // A 16-bit length of 0xFFFF marks NULL for the non-PLP large types.
          if (q.ok() && n == 0xFFFF) {
            out = std::monostate{};
            break;
          }
          auto d = q.take(n);
          if (!q.ok()) return short_read(q);
          out = text_value(d, t);
          break;
        }
        case kSsVariant: {
          const std::uint32_t n = q.le32();
          auto d = q.take(n);
          if (!q.ok()) return short_read(q);
          // An unreadable variant reads as NULL.
          if (n == 0 || !variant_value(d, out)) out = std::monostate{};
          break;
        }
        case kText: case kNText: case kImage: {
          // A text pointer length of 0 marks NULL. Otherwise the pointer and an 8-byte timestamp
          // are skipped, and a 4-byte length follows.
          const std::uint8_t ptr = q.u8();
          if (q.ok() && ptr == 0) {
            q.commit();
            out = std::monostate{};
            return ReadStatus::Done;
          }
          q.skip(ptr);
          q.skip(8);
          const std::uint32_t n = q.le32();
          if (!q.ok()) return short_read(q);
          q.commit();
          begin_long(t, n);
          // Text, ntext and image data come as one run of n bytes rather than as chunks.
          left_ = n;
          stage_ = Stage::TextData;
          break;
        }
        default: return malformed("malformed value in row");
      }
      // Still at Start means a short value was read whole, so it is committed here.
      if (stage_ == Stage::Start) {
        q.commit();
        return ReadStatus::Done;
      }
    }
  }
  for (;;) {
    switch (stage_) {
      // Each chunk has a 4-byte length, and a zero length ends the value.
      case Stage::PlpChunk: {
        const std::uint32_t n = q.le32();
        if (!q.ok()) return short_read(q);
        q.commit();
        if (n == 0) return finish_long(t, out);
        // Example: with 10 bytes declared and 8 seen, a chunk of 5 exceeds the 2 left and is
        // rejected.
        if (declared_ != kPlpUnknown && n > declared_ - seen_) return malformed("value length does not match its chunks");
        left_ = n;
        stage_ = Stage::PlpData;
        break;
      }
      case Stage::PlpData:
      case Stage::TextData: {
        // Takes whatever part of the remaining bytes is available and commits it, so a long value
        // never has to sit whole in the queue.
        auto b = q.take_some(static_cast<std::size_t>(std::min<std::uint64_t>(left_, SIZE_MAX)));
        if (b.empty() && left_ > 0) {
          // Asking for a single byte makes any arrival enough to make progress.
          wanted_ = 1;
          return ReadStatus::NeedMore;
        }
        piece(b);
        left_ -= b.size();
        q.commit();
        if (left_ == 0) {
          if (stage_ == Stage::TextData) return finish_long(t, out);
          stage_ = Stage::PlpChunk;
        }
        break;
      }
      case Stage::Start: return ReadStatus::Done;
    }
  }
}

// ---- tokens ----

void TokenReader::reset() {
  // The value limit is put back on the fresh ValueReader. rv_values_ gets its limit each time in
  // return_value.
  tok_ = 0;
  wanted_ = 0;
  values_ = ValueReader{};
  values_.set_limit(value_limit_);
  rv_values_ = ValueReader{};
  error_.clear();
}

// Clearing tok_ makes the next call start by reading a new token byte.
ReadStatus TokenReader::fail(std::string why) {
  error_ = std::move(why);
  tok_ = 0;
  return ReadStatus::Malformed;
}

// When a token needs more bytes than the queue can ever hold, waiting cannot help, so the token
// fails.
ReadStatus TokenReader::short_read(InputQueue& q) {
  wanted_ = q.wanted();
  q.rewind();
  if (wanted_ > q.cap()) return fail("token exceeds the size limit");
  return ReadStatus::NeedMore;
}

// While an earlier shortfall is not yet covered, the call returns at once instead of parsing the
// same bytes again.
ReadStatus TokenReader::next(InputQueue& q) {
  if (wanted_ > 0) {
    if (wanted_ > q.cap()) return fail("token exceeds the size limit");
    if (q.held() < wanted_) return ReadStatus::NeedMore;
    wanted_ = 0;
  }
  if (tok_ == 0) {
    const std::uint8_t t = q.u8();
    if (!q.ok()) {
      q.rewind();
      return ReadStatus::NeedMore;
    }
    q.commit();
    tok_ = t;
    // The offset of the token byte, used to measure how many bytes a row took on the wire.
    token_start_ = q.offset() - 1;
    switch (t) {
      case 0x81:
        // SIZE_MAX marks that the column count has not been read yet.
        md_count_ = SIZE_MAX;
        md_columns_.clear();
        break;
      case 0xD1: case 0xD2:
        // 0xD1 and 0xD2 are rows, and 0xD2 rows start with a null bitmap. Either one needs column
        // descriptions to come first.
        if (columns_.empty()) return fail("row without a column description");
        col_ = 0;
        have_bitmap_ = false;
        row_.clipped = false;
        // Resized only when the size differs, so the value storage is reused from row to row.
        if (row_.values.size() != columns_.size()) row_.values.resize(columns_.size());
        break;
      case 0xAC: rv_header_ = false; break;
      case 0xAE: ack_ = FeatureExtAck{}; break;
      default: break;
    }
  }
  ReadStatus s;
  switch (tok_) {
    case 0x81: s = metadata(q); break;
    case 0xD1: case 0xD2: s = row(q); break;
    case 0xAC: s = return_value(q); break;
    case 0xAE: s = feature_ack(q); break;
    default: s = whole(q); break;
  }
  // Only a finished token clears tok_. After NeedMore the next call goes on with the same token.
  if (s == ReadStatus::Done) tok_ = 0;
  return s;
}

ReadStatus TokenReader::metadata(InputQueue& q) {
  // A count of 0xFFFF means no columns: the kept descriptions are dropped.
  if (md_count_ == SIZE_MAX) {
    const std::uint16_t count = q.le16();
    if (!q.ok()) return short_read(q);
    q.commit();
    if (count == 0xFFFF) {
      columns_.clear();
      token_ = ColMetadata{};
      return ReadStatus::Done;
    }
    if (count > kMaxColumns)
      return fail(fmt::format("the result has {} columns, more than the {} a result may have", count, kMaxColumns));
    md_count_ = count;
    md_columns_.reserve(count);
  }
  // Each column is committed as soon as it is read, so a shortfall loses at most the column being
  // read.
  while (md_columns_.size() < md_count_) {
    ColumnDesc c;
    // The user type is read only to move past it.
    q.le32();  // user type
    c.flags = q.le16();
    bool unknown = false;
    if (!read_type_info(q, c.type, &unknown)) {
      if (unknown) return fail("unknown data type in column description");
      return short_read(q);
    }
    c.name = b_varchar(q);
    if (!q.ok()) return short_read(q);
    q.commit();
    md_columns_.push_back(std::move(c));
  }
  // columns_ is replaced only once every description has arrived, so the previous set stays whole
  // until then.
  columns_ = std::move(md_columns_);
  md_columns_ = {};
  row_.values.assign(columns_.size(), Value{});
  token_ = ColMetadata{columns_};
  return ReadStatus::Done;
}

ReadStatus TokenReader::row(InputQueue& q) {
  const std::size_t n = columns_.size();
  // The bitmap has (n + 7) / 8 bytes; 10 columns give 2. A set bit col % 8 in byte col / 8 marks
  // that column NULL.
  if (tok_ == 0xD2 && !have_bitmap_) {
    auto b = q.take((n + 7) / 8);
    if (!q.ok()) return short_read(q);
    std::copy(b.begin(), b.end(), bitmap_.begin());
    q.commit();
    have_bitmap_ = true;
  }
  while (col_ < n) {
    if (tok_ == 0xD2 && (bitmap_[col_ / 8] >> (col_ % 8)) & 1) {
      row_.values[col_] = std::monostate{};
      ++col_;
      continue;
    }
    // After NeedMore, col_ and the value reader's stage stay put, so the next call resumes inside
    // the same value.
    switch (values_.read(q, columns_[col_].type, row_.values[col_])) {
      case ReadStatus::NeedMore:
        wanted_ = values_.wanted();
        if (wanted_ > q.cap()) return fail("token exceeds the size limit");
        return ReadStatus::NeedMore;
      case ReadStatus::Malformed: return fail(values_.error());
      case ReadStatus::Done: break;
    }
    if (values_.clipped()) row_.clipped = true;
    ++col_;
  }
  // Bytes from the token byte to the end of the row.
  row_.wire_bytes = q.offset() - token_start_;
  // The decoded values stay in row_; the token only signals that a row is ready.
  token_ = RowToken{};
  return ReadStatus::Done;
}

ReadStatus TokenReader::return_value(InputQueue& q) {
  // Ordinal, name, status, user type and flags are read only to move past them; the type info
  // decides how the value is read.
  if (!rv_header_) {
    q.le16();  // ordinal
    skip_b_varchar(q);
    q.u8();    // status
    q.le32();  // user type
    q.le16();  // flags
    bool unknown = false;
    if (!read_type_info(q, rv_type_, &unknown)) {
      if (unknown) return fail("unknown data type in return value");
      return short_read(q);
    }
    q.commit();
    rv_header_ = true;
  }
  // Output parameters are not asked for: the value is read through to stay in step, and a
  // long one is only counted.
  rv_values_.set_limit(0);
  switch (rv_values_.read(q, rv_type_, rv_value_)) {
    case ReadStatus::NeedMore:
      wanted_ = rv_values_.wanted();
      if (wanted_ > q.cap()) return fail("token exceeds the size limit");
      return ReadStatus::NeedMore;
    case ReadStatus::Malformed: return fail(rv_values_.error());
    case ReadStatus::Done: break;
  }
  // The value is thrown away, so none of it is kept beyond this token.
  rv_value_ = std::monostate{};
  token_ = Ignored{0xAC};
  return ReadStatus::Done;
}

// Each acknowledgement is an id byte, a 4-byte length and that many bytes, and the list ends with
// 0xFF. Each one is committed as soon as it is read.
ReadStatus TokenReader::feature_ack(InputQueue& q) {
  for (;;) {
    const std::uint8_t id = q.u8();
    if (!q.ok()) return short_read(q);
    if (id == 0xFF) {
      q.commit();
      token_ = std::move(ack_);
      return ReadStatus::Done;
    }
    if (ack_.features.size() >= kMaxFeatureAcks) return fail("too many feature acknowledgements");
    auto b = q.take(q.le32());
    if (!q.ok()) return short_read(q);
    ack_.features.emplace_back(id, Bytes(b.begin(), b.end()));
    q.commit();
  }
}

// Tokens read in one go: fixed ones and those whose body has a 16-bit length.
ReadStatus TokenReader::whole(InputQueue& q) {
  switch (tok_) {
    // These completion tokens carry a 2-byte status, a 2-byte current command and an 8-byte row
    // count.
    case 0xFD: case 0xFE: case 0xFF: {
      Done d;
      d.token = tok_;
      d.status = q.le16();
      d.cur_cmd = q.le16();
      d.row_count = q.le64();
      if (!q.ok()) return short_read(q);
      q.commit();
      token_ = d;
      return ReadStatus::Done;
    }
    case 0x79: {
      auto v = static_cast<std::int32_t>(q.le32());
      if (!q.ok()) return short_read(q);
      q.commit();
      token_ = ReturnStatus{v};
      return ReadStatus::Done;
    }
    case 0xEE: {
      auto b = q.take(q.le32());
      if (!q.ok()) return short_read(q);
      token_ = FedAuthInfo{Bytes(b.begin(), b.end())};
      q.commit();
      return ReadStatus::Done;
    }
    // These tokens carry a 16-bit body length and are read in one go below. Any other token byte
    // fails.
    case 0xAA: case 0xAB: case 0xAD: case 0xE3: case 0xED: case 0xA9: case 0xA4: case 0xA5: break;
    default: return fail("unexpected token 0x" + hex_byte(tok_));
  }
  auto body = q.take(q.le16());
  if (!q.ok()) return short_read(q);
  // The body is read from a queue of its own, so nothing in it reaches past it.
  InputQueue b(body.size());
  (void)b.append(body);
  // Committed before the body is parsed, so even a malformed body counts as consumed.
  q.commit();
  switch (tok_) {
    case 0xAA: case 0xAB: {
      ServerMessage m;
      if (!read_message(b, m)) return fail("truncated server message");
      if (tok_ == 0xAA) token_ = ErrorToken{std::move(m)};
      else token_ = InfoToken{std::move(m)};
      return ReadStatus::Done;
    }
    case 0xAD: {
      LoginAck a;
      a.interface = b.u8();
      // The TDS version and program version are read big-endian, unlike the other fields.
      a.tds_version = b.be32();
      a.prog_name = b_varchar(b);
      a.prog_version = b.be32();
      if (!b.ok()) return fail("truncated login acknowledgement");
      token_ = std::move(a);
      return ReadStatus::Done;
    }
    case 0xE3: {
      EnvChange e;
      e.type = b.u8();
      switch (e.type) {
        // B_VARBYTE new and old values.
        case 7: case 8: case 9: case 10: case 11: case 12: case 16: case 17: {
          auto n = b.take(b.u8());
          e.new_bytes.assign(n.begin(), n.end());
          auto o = b.take(b.u8());
          e.old_bytes.assign(o.begin(), o.end());
          break;
        }
        case 18: break;  // reset-connection acknowledgement: two empty values
        // A promoted transaction: an L_VARBYTE value, then an empty old one.
        case 15: {
          auto n = b.take(b.le32());
          e.new_bytes.assign(n.begin(), n.end());
          auto o = b.take(b.u8());
          e.old_bytes.assign(o.begin(), o.end());
          break;
        }
        // Routing data: a 2-byte length, then a protocol byte that must be 0, a port and a host
        // name as a US_VARCHAR.
        case 20: {
          auto rd = b.take(b.le16());
          // A short length leaves b.ok() false, and that is reported below as a truncated
          // environment change.
          if (!b.ok()) break;
          InputQueue rr(rd.size());
          (void)rr.append(rd);
          const std::uint8_t protocol = rr.u8();
          e.routing_port = rr.le16();
          e.routing_host = us_varchar(rr);
          if (!rr.ok() || protocol != 0) return fail("bad routing data");
          break;
        }
        // Every other kind carries new and old values as B_VARCHAR text.
        default:
          e.new_text = b_varchar(b);
          e.old_text = b_varchar(b);
      }
      if (!b.ok()) return fail("truncated environment change");
      token_ = std::move(e);
      return ReadStatus::Done;
    }
    // The whole body is passed on as is.
    case 0xED: token_ = Sspi{Bytes(body.begin(), body.end())}; return ReadStatus::Done;
    // The remaining listed tokens are only skipped and come back as Ignored with their token byte.
    default: token_ = Ignored{tok_}; return ReadStatus::Done;
  }
}

}  // namespace lumvex::mssql::tds
