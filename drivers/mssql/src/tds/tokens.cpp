/*
 * Serializes token-stream pieces into a Writer and decodes VARCHAR bytes into UTF-8.
 * write_type_info and write_value handle each type family's wire form: fixed values,
 * length-prefixed nullable values, chunked PLP values, TEXT-style values with a text pointer, and
 * sql_variant. write_colmetadata and write_row are built on those two. The envelope writers
 * (messages, LOGINACK, ENVCHANGE) first fill a separate Writer, so the 16-bit body length can be
 * written before the body. decode_varchar copies ASCII unchanged, handles UTF-8 collations
 * directly, and otherwise uses an ICU converter cached per thread, with a replacement-character
 * fallback.
 */
#include "tds/tokens.hpp"

#include <cstring>
#include <iterator>
#include <memory>
#include <unordered_map>

#include <unicode/ucnv.h>

#include "tds/type_rules.hpp"

namespace lumvex::mssql::tds {

using namespace rules;

// ---- writers ----

void write_type_info(Writer& w, const TypeInfo& t) {
  // The type byte comes first, then only the fields its family carries. Types not listed here,
  // such as the fixed types, kNull and kDateN, write the type byte alone.
  w.u8(t.type);
  switch (t.type) {
    case kGuid: case kIntN: case kBitN: case kFltN: case kMoneyN: case kDateTimN: case kChar: case kVarChar:
    case kBinary: case kVarBinary:
      // These families carry their declared length in a single byte.
      w.u8(static_cast<std::uint8_t>(t.max_len));
      break;
    case kDecimal: case kNumeric: case kDecimalN: case kNumericN:
      w.u8(static_cast<std::uint8_t>(t.max_len));
      w.u8(t.precision);
      w.u8(t.scale);
      break;
    case kTimeN: case kDateTime2N: case kDateTimeOffsetN: w.u8(t.scale); break;
    // These families use a two-byte length; the character types among them also add the five-byte
    // collation (LE32 info, then the sort id).
    case kBigVarBinary: case kBigBinary: case kBigVarChar: case kBigChar: case kNVarChar: case kNChar:
      w.le16(static_cast<std::uint16_t>(t.max_len));
      if (has_collation(t.type)) {
        w.le32(t.collation.info);
        w.u8(t.collation.sort_id);
      }
      break;
    case kText: case kNText: case kImage:
      w.le32(t.max_len);
      if (has_collation(t.type)) {
        w.le32(t.collation.info);
        w.u8(t.collation.sort_id);
      }
      // A table name of one part, "t", follows the collation.
      w.u8(1);
      w.us_varchar("t");
      break;
    case kSsVariant: w.le32(8016); break;
    case kXml: w.u8(0); break;
    case kUdt:
      // The max length 0xFFFF is followed by the database, schema and type names and the
      // assembly-qualified name, all fixed to the geography type.
      w.le16(0xFFFF);
      w.b_varchar("db");
      w.b_varchar("sys");
      w.b_varchar("geography");
      w.us_varchar("Microsoft.SqlServer.Types.SqlGeography");
      break;
    default: break;
  }
}

namespace {
// Writes the low n bytes of v, least significant first; for example v=0x0A0B0C with n=3 gives 0C
// 0B 0A, and higher bytes are dropped.
void put_le(Writer& w, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) w.u8(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Character types pass the string's bytes unchanged, and the other types receive UTF-16LE. A Bytes
// value is returned as is, and any other alternative yields empty.
Bytes value_bytes(const TypeInfo& t, const Value& v) {
  if (auto s = std::get_if<std::string>(&v)) {
    if (is_char(t.type)) return Bytes(s->begin(), s->end());
    return utf8_to_utf16le(*s);
  }
  if (auto b = std::get_if<Bytes>(&v)) return *b;
  return {};
}
// Writes only the little-endian body, with no length prefix; alternatives not listed here (Money,
// Decimal, strings, NULL) write nothing.
void fixed_body(Writer& w, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::uint8_t>) w.u8(x);
        else if constexpr (std::is_same_v<T, bool>) w.u8(x ? 1 : 0);
        else if constexpr (std::is_same_v<T, std::int16_t>) put_le(w, static_cast<std::uint16_t>(x), 2);
        else if constexpr (std::is_same_v<T, std::int32_t>) put_le(w, static_cast<std::uint32_t>(x), 4);
        else if constexpr (std::is_same_v<T, std::int64_t>) put_le(w, static_cast<std::uint64_t>(x), 8);
        else if constexpr (std::is_same_v<T, float>) {
          // memcpy copies the IEEE bit pattern without breaking aliasing rules.
          std::uint32_t u;
          std::memcpy(&u, &x, 4);
          put_le(w, u, 4);
        } else if constexpr (std::is_same_v<T, double>) {
          std::uint64_t u;
          std::memcpy(&u, &x, 8);
          put_le(w, u, 8);
        } else if constexpr (std::is_same_v<T, DateTime>) {
          put_le(w, static_cast<std::uint32_t>(x.days), 4);
          put_le(w, x.ticks, 4);
        } else if constexpr (std::is_same_v<T, SmallDateTime>) {
          put_le(w, x.days, 2);
          put_le(w, x.minutes, 2);
        }
      },
      v);
}
// Gives the length byte for IntN-style families. Money uses the declared width; the others use
// their natural size, and the fallback of 8 covers int64, double and DateTime. For example, an
// int16 gives 2.
std::size_t fixed_size(const Value& v, std::uint32_t declared) {
  if (std::holds_alternative<Money>(v)) return declared;
  if (std::holds_alternative<std::uint8_t>(v) || std::holds_alternative<bool>(v)) return 1;
  if (std::holds_alternative<std::int16_t>(v)) return 2;
  if (std::holds_alternative<std::int32_t>(v) || std::holds_alternative<float>(v) ||
      std::holds_alternative<SmallDateTime>(v))
    return 4;
  return 8;
}
// An 8-byte money value writes its high 32 bits first and then the low 32 bits, each
// little-endian: units 0x0000000100000002 gives 01 00 00 00 02 00 00 00.
void money_body(Writer& w, std::int64_t units, std::size_t n) {
  if (n == 4) {
    put_le(w, static_cast<std::uint32_t>(units), 4);
  } else {
    auto u = static_cast<std::uint64_t>(units);
    put_le(w, u >> 32, 4);
    put_le(w, u & 0xFFFFFFFFu, 4);
  }
}
void temporal_body(Writer& w, const Value& v, std::uint8_t scale) {
  // Each branch is tried in turn and only the held alternative writes; DateTime2 and
  // DateTimeOffset put the time before the date.
  std::size_t tl = time_len(scale);
  if (auto d = std::get_if<Date>(&v)) put_le(w, d->days, 3);
  if (auto t = std::get_if<Time>(&v)) put_le(w, t->increments, tl);
  if (auto t = std::get_if<DateTime2>(&v)) {
    put_le(w, t->time.increments, tl);
    put_le(w, t->date.days, 3);
  }
  if (auto t = std::get_if<DateTimeOffset>(&v)) {
    put_le(w, t->time.increments, tl);
    put_le(w, t->date.days, 3);
    put_le(w, static_cast<std::uint16_t>(t->offset_minutes), 2);
  }
}
// Date takes 3 bytes, time takes time_len, DateTime2 adds the 3 date bytes, and the final case
// (DateTimeOffset) adds 2 more for the offset.
std::size_t temporal_size(std::uint8_t type, std::uint8_t scale) {
  std::size_t tl = time_len(scale);
  return type == kDateN ? 3 : type == kTimeN ? tl : type == kDateTime2N ? tl + 3 : tl + 5;
}
}  // namespace

void write_value(Writer& w, const TypeInfo& t, const Value& v, std::size_t plp_chunk) {
  bool null = std::holds_alternative<std::monostate>(v);
  if (t.plp) {
    // A PLP NULL is an all-ones total length with no chunks and no terminator.
    if (null) return w.le64(~0ull);
    Bytes b = value_bytes(t, v);
    // The total length comes first, then chunks each prefixed by a LE32 length, ended by a
    // zero-length chunk; for example, plp_chunk=4 over 10 bytes gives chunks of 4, 4 and 2, then
    // 0.
    w.le64(b.size());
    if (plp_chunk > 0) {
      for (std::size_t at = 0; at < b.size(); at += plp_chunk) {
        const std::size_t n = std::min(plp_chunk, b.size() - at);
        w.le32(static_cast<std::uint32_t>(n));
        w.bytes(std::span(b).subspan(at, n));
      }
      w.le32(0);
      return;
    }
    // Two chunks when there is enough, so readers meet chunk boundaries.
    std::size_t half = b.size() / 2;
    if (half) {
      w.le32(static_cast<std::uint32_t>(half));
      w.bytes(std::span(b).first(half));
    }
    if (b.size() - half) {
      w.le32(static_cast<std::uint32_t>(b.size() - half));
      w.bytes(std::span(b).subspan(half));
    }
    w.le32(0);
    return;
  }
  switch (t.type) {
    case kNull: return;
    // Fixed money types have no length byte and use max_len as their width, 4 or 8.
    case kMoney: case kMoney4: return money_body(w, std::get<Money>(v).units, t.max_len);
    case kInt1: case kBit: case kInt2: case kInt4: case kDateTim4: case kFlt4: case kDateTime: case kFlt8:
    case kInt8: return fixed_body(w, v);
    case kIntN: case kBitN: case kFltN: case kMoneyN: case kDateTimN: {
      // For these families a zero length byte is the NULL.
      if (null) return w.u8(0);
      std::size_t n = fixed_size(v, t.max_len);
      w.u8(static_cast<std::uint8_t>(n));
      if (auto m = std::get_if<Money>(&v)) return money_body(w, m->units, n);
      return fixed_body(w, v);
    }
    case kGuid:
      if (null) return w.u8(0);
      w.u8(16);
      return w.bytes(std::get<Guid>(v).b);
    case kDecimal: case kNumeric: case kDecimalN: case kNumericN: {
      if (null) return w.u8(0);
      const auto& d = std::get<Decimal>(v);
      // The length is always 17: a sign byte (1 positive, 0 negative) and 16 magnitude bytes,
      // least significant first, regardless of precision.
      w.u8(17);
      w.u8(d.negative ? 0 : 1);
      unsigned __int128 m = d.magnitude;
      for (int i = 0; i < 16; ++i, m >>= 8) w.u8(static_cast<std::uint8_t>(m));
      return;
    }
    case kDateN: case kTimeN: case kDateTime2N: case kDateTimeOffsetN:
      if (null) return w.u8(0);
      w.u8(static_cast<std::uint8_t>(temporal_size(t.type, t.scale)));
      return temporal_body(w, v, t.scale);
    case kBigVarBinary: case kBigBinary: case kBigVarChar: case kBigChar: case kNVarChar: case kNChar: {
      // Here a 0xFFFF length marks NULL.
      if (null) return w.le16(0xFFFF);
      Bytes b = value_bytes(t, v);
      w.le16(static_cast<std::uint16_t>(b.size()));
      return w.bytes(b);
    }
    case kText: case kNText: case kImage: {
      if (null) return w.u8(0);
      Bytes b = value_bytes(t, v);
      // A 16-byte text pointer filled with 0xAB, an 8-byte zero timestamp, then the LE32 data
      // length.
      w.u8(16);
      w.bytes(Bytes(16, 0xAB));
      w.bytes(Bytes(8, 0));
      w.le32(static_cast<std::uint32_t>(b.size()));
      return w.bytes(b);
    }
    case kSsVariant: {
      // A total length of zero stands for NULL.
      if (null) return w.le32(0);
      Writer body;
      // An int32 goes out as base type kInt4 with no property bytes. Anything else goes out as
      // NVARCHAR with 7 property bytes: a five-byte collation and the max length 8000.
      if (auto i = std::get_if<std::int32_t>(&v)) {
        body.u8(kInt4);
        body.u8(0);
        put_le(body, static_cast<std::uint32_t>(*i), 4);
      } else {
        Bytes b = value_bytes(TypeInfo{kNVarChar}, v);
        body.u8(kNVarChar);
        body.u8(7);
        body.le32(0x00D00409);
        body.u8(52);
        body.le16(8000);
        body.bytes(b);
      }
      w.le32(static_cast<std::uint32_t>(body.out.size()));
      return w.bytes(body.out);
    }
    default: return;
  }
}

void write_colmetadata(Writer& w, const std::vector<ColumnDesc>& cols) {
  // Token 0x81, a 16-bit column count, then for each column a zero 4-byte user type, its flags,
  // its type info and its name.
  w.u8(0x81);
  w.le16(static_cast<std::uint16_t>(cols.size()));
  for (const auto& c : cols) {
    w.le32(0);
    w.le16(c.flags);
    write_type_info(w, c.type);
    w.b_varchar(c.name);
  }
}

void write_row(Writer& w, const std::vector<ColumnDesc>& cols, const RowValues& row, std::size_t plp_chunk) {
  // Columns beyond the supplied values are written as NULL; extra values are ignored.
  w.u8(0xD1);
  for (std::size_t i = 0; i < cols.size(); ++i)
    write_value(w, cols[i].type, i < row.size() ? row[i] : Value{}, plp_chunk);
}

void write_done(Writer& w, std::uint8_t token, std::uint16_t status, std::uint64_t rows, std::uint16_t cur_cmd) {
  // The caller chooses the token byte; the 8-byte row count comes after status and cur_cmd.
  w.u8(token);
  w.le16(status);
  w.le16(cur_cmd);
  w.le64(rows);
}

void write_message(Writer& w, bool error, const ServerMessage& m) {
  Writer b;
  b.le32(m.number);
  b.u8(m.state);
  b.u8(m.klass);
  b.us_varchar(m.message);
  b.b_varchar(m.server);
  b.b_varchar(m.procedure);
  b.le32(m.line);
  // 0xAA marks an error and 0xAB an informational message.
  w.u8(error ? 0xAA : 0xAB);
  w.le16(static_cast<std::uint16_t>(b.out.size()));
  w.bytes(b.out);
}

void write_loginack(Writer& w, const LoginAck& a) {
  Writer b;
  b.u8(a.interface);
  // The versions are big-endian, unlike the other fields.
  b.be32(a.tds_version);
  b.b_varchar(a.prog_name);
  b.be32(a.prog_version);
  w.u8(0xAD);
  w.le16(static_cast<std::uint16_t>(b.out.size()));
  w.bytes(b.out);
}

void write_envchange_text(Writer& w, std::uint8_t type, std::string_view now, std::string_view before) {
  Writer b;
  b.u8(type);
  b.b_varchar(now);
  b.b_varchar(before);
  w.u8(0xE3);
  w.le16(static_cast<std::uint16_t>(b.out.size()));
  w.bytes(b.out);
}

void write_envchange_routing(Writer& w, std::string_view host, std::uint16_t port) {
  Writer rd;
  // The routing value (protocol byte 0, port, host) sits inside its own 16-bit length under type
  // 20 and is followed by an empty old value.
  rd.u8(0);
  rd.le16(port);
  rd.us_varchar(host);
  Writer b;
  b.u8(20);
  b.le16(static_cast<std::uint16_t>(rd.out.size()));
  b.bytes(rd.out);
  b.le16(0);
  w.u8(0xE3);
  w.le16(static_cast<std::uint16_t>(b.out.size()));
  w.bytes(b.out);
}

void write_envchange_transaction(Writer& w, std::uint8_t type, std::uint64_t descriptor) {
  Writer b;
  b.u8(type);
  // Type 8 sends the descriptor as the new value with an empty old one; other types send an empty
  // new value and the descriptor as the old one.
  if (type == 8) {
    b.u8(8);
    b.le64(descriptor);
    b.u8(0);
  } else {
    b.u8(0);
    b.u8(8);
    b.le64(descriptor);
  }
  w.u8(0xE3);
  w.le16(static_cast<std::uint16_t>(b.out.size()));
  w.bytes(b.out);
}

// ---- code pages ----

unsigned Collation::code_page() const {
  // The UTF-8 flag takes precedence over both the sort id and the LCID.
  if (utf8()) return 65001;
  // A listed sort id decides the page; otherwise the primary language in the low 10 bits of the
  // LCID decides.
  switch (sort_id) {
    case 30: case 31: case 32: case 33: case 34: return 437;
    case 40: case 41: case 42: case 43: case 44: case 49: case 55: case 56: case 57: case 58: case 59: case 60:
    case 61: return 850;
    case 51: case 52: case 53: case 54: case 71: case 72: case 183: case 184: case 185: case 186: return 1252;
    default: break;
  }
  std::uint32_t l = lcid();
  switch (l & 0x3FF) {
    case 0x19: case 0x22: case 0x02: case 0x23: case 0x2F: return 1251;
    case 0x05: case 0x15: case 0x0E: case 0x18: case 0x1A: case 0x1B: case 0x24: case 0x1C: return 1250;
    case 0x08: return 1253;
    case 0x1F: return 1254;
    case 0x0D: return 1255;
    case 0x01: case 0x20: case 0x29: return 1256;
    case 0x25: case 0x26: case 0x27: return 1257;
    case 0x2A: return 1258;
    case 0x11: return 932;
    // These three Chinese LCIDs map to 950; every other Chinese LCID maps to 936.
    case 0x04: return (l == 0x0404 || l == 0x0C04 || l == 0x1404) ? 950 : 936;
    case 0x12: return 949;
    case 0x1E: return 874;
    default: return 1252;
  }
}

namespace {
struct ConverterClose {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
// ICU converters are not shared between threads: each thread opens its own, once per page.
UConverter* converter_for(unsigned page) {
  // Each thread caches one converter per page, closed through ConverterClose when the thread ends.
  thread_local std::unordered_map<unsigned, std::unique_ptr<UConverter, ConverterClose>> by_page;
  auto& slot = by_page[page];
  if (!slot) {
    // 874 and 1250–1258 are opened as "windows-N", others as "cpN"; for example, 932 becomes
    // "cp932".
    std::string name = (page == 874 || (page >= 1250 && page <= 1258)) ? "windows-" + std::to_string(page)
                                                                       : "cp" + std::to_string(page);
    UErrorCode e = U_ZERO_ERROR;
    UConverter* c = ucnv_open(name.c_str(), &e);
    // A failed open leaves the slot empty, so the next call tries again.
    if (U_FAILURE(e)) return nullptr;
    slot.reset(c);
  }
  // Resetting drops any partial character left by an earlier use of this cached converter.
  ucnv_resetToUnicode(slot.get());
  return slot.get();
}

// Without a converter only ASCII is certain; every other byte becomes U+FFFD.
void append_ascii_or_replacement(std::string& out, std::span<const std::uint8_t> b) {
  for (auto x : b) {
    if (x < 0x80) out.push_back(static_cast<char>(x));
    else out.append("\xef\xbf\xbd");
  }
}
}  // namespace

std::string decode_varchar(std::span<const std::uint8_t> b, const Collation& c) {
  std::string out;
  bool ascii = true;
  // Bytes below 0x80 are copied as they are, with no converter, when the whole value is ASCII.
  for (auto x : b)
    if (x >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) return std::string(b.begin(), b.end());
  unsigned page = c.code_page();
  out.reserve(b.size());
  if (page == 65001) {
    append_utf8_lossy(out, b);
    return out;
  }
  UConverter* conv = converter_for(page);
  if (!conv) {
    append_ascii_or_replacement(out, b);
    return out;
  }
  // In pieces, so a long value needs no UTF-16 copy of itself; a character cut between two
  // pieces waits in the converter.
  UChar units[8192];
  const char* src = reinterpret_cast<const char*>(b.data());
  const char* const end = src + b.size();
  Utf16Decoder d;
  // At 16384 bytes, this buffer holds exactly two bytes for each of the 8192 units.
  std::uint8_t le[sizeof units];
  for (;;) {
    UChar* dst = units;
    UErrorCode e = U_ZERO_ERROR;
    // All input is given at once with flush set. When units fills up, the call reports
    // U_BUFFER_OVERFLOW_ERROR with src advanced, and the loop converts the rest.
    ucnv_toUnicode(conv, &dst, units + std::size(units), &src, end, nullptr, true, &e);
    const std::size_t n = static_cast<std::size_t>(dst - units);
    for (std::size_t i = 0; i < n; ++i) {
      // The units are split into little-endian bytes for Utf16Decoder, which holds a surrogate
      // pair cut between passes until its second half arrives.
      le[2 * i] = static_cast<std::uint8_t>(units[i]);
      le[2 * i + 1] = static_cast<std::uint8_t>(units[i] >> 8);
    }
    d.feed(std::span(le, 2 * n), out);
    if (e == U_BUFFER_OVERFLOW_ERROR) continue;
    if (U_FAILURE(e)) {
      // What the converter did not take is kept as well as can be, never as raw bytes.
      append_ascii_or_replacement(out, std::span(reinterpret_cast<const std::uint8_t*>(src),
                                                 static_cast<std::size_t>(end - src)));
    }
    break;
  }
  // Emits whatever the decoder still holds after the last pass.
  d.finish(out);
  return out;
}

}  // namespace lumvex::mssql::tds
