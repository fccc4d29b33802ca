#include "tds/tokens.hpp"

#include <cstring>
#include <mutex>
#include <unordered_map>

#include <unicode/ucnv.h>

namespace lumvex::mssql::tds {

namespace {

bool is_plp_capable(std::uint8_t t) {
  return t == kBigVarBinary || t == kBigVarChar || t == kNVarChar;
}
bool has_collation(std::uint8_t t) {
  return t == kBigVarChar || t == kBigChar || t == kNVarChar || t == kNChar || t == kText || t == kNText;
}
bool is_unicode(std::uint8_t t) { return t == kNVarChar || t == kNChar || t == kNText; }
bool is_char(std::uint8_t t) {
  return t == kBigVarChar || t == kBigChar || t == kText || t == kVarChar || t == kChar;
}
std::size_t time_len(std::uint8_t scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

std::uint64_t le_n(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | b[i];
  return v;
}

Value text_value(std::span<const std::uint8_t> b, const TypeInfo& t) {
  if (is_unicode(t.type) || t.type == kXml) return utf16le_to_utf8(b);
  if (is_char(t.type)) return decode_varchar(b, t.collation);
  return Bytes(b.begin(), b.end());
}

// Reads the fixed-width body of a value of the given family and width.
bool fixed_value(std::uint8_t type, std::span<const std::uint8_t> d, Value& out) {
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

std::size_t fixed_len(std::uint8_t t) {
  switch (t) {
    case kNull: return 0;
    case kInt1: case kBit: return 1;
    case kInt2: return 2;
    case kInt4: case kDateTim4: case kFlt4: case kMoney4: return 4;
    case kMoney: case kDateTime: case kFlt8: case kInt8: return 8;
    default: return SIZE_MAX;
  }
}

// The fixed type of a nullable family at a width.
std::uint8_t by_width(std::uint8_t family, std::size_t n) {
  switch (family) {
    case kIntN: return n == 1 ? kInt1 : n == 2 ? kInt2 : n == 4 ? kInt4 : n == 8 ? kInt8 : 0;
    case kBitN: return n == 1 ? kBit : 0;
    case kFltN: return n == 4 ? kFlt4 : n == 8 ? kFlt8 : 0;
    case kMoneyN: return n == 4 ? kMoney4 : n == 8 ? kMoney : 0;
    case kDateTimN: return n == 4 ? kDateTim4 : n == 8 ? kDateTime : 0;
    default: return 0;
  }
}

bool temporal(std::uint8_t type, std::uint8_t scale, std::span<const std::uint8_t> d, Value& out) {
  std::size_t tl = time_len(scale);
  if (type == kDateN) {
    if (d.size() != 3) return false;
    out = Date{static_cast<std::uint32_t>(le_n(d))};
    return true;
  }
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

bool decimal(std::span<const std::uint8_t> d, std::uint8_t scale, Value& out) {
  if (d.size() < 2 || d.size() > 17 || scale > 38) return false;
  Decimal x;
  x.negative = d[0] == 0;
  for (std::size_t i = d.size(); i-- > 1;) x.magnitude = (x.magnitude << 8) | d[i];
  x.scale = scale;
  out = x;
  return true;
}

bool variant_value(std::span<const std::uint8_t> body, Value& out) {
  Reader r(body);
  std::uint8_t base = r.u8();
  std::uint8_t props = r.u8();
  auto p = r.take(props);
  if (!r.ok()) return false;
  auto d = body.subspan(r.pos());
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
      return props == 2 && decimal(d, p[1], out);
    case kDateN: return temporal(base, 0, d, out);
    case kTimeN: case kDateTime2N: case kDateTimeOffsetN:
      return props == 1 && temporal(base, p[0], d, out);
    case kBigVarBinary: case kBigBinary:
      out = Bytes(d.begin(), d.end());
      return props == 2;
    case kBigVarChar: case kBigChar: case kNVarChar: case kNChar:
      if (props != 7) return false;
      t.collation.info = static_cast<std::uint32_t>(le_n(p.first(4)));
      t.collation.sort_id = p[4];
      out = text_value(d, t);
      return true;
    default: return false;
  }
}

}  // namespace

std::uint8_t ColumnDesc::reported_type() const {
  if (auto f = by_width(type.type, type.max_len)) return f;
  return type.type;
}

bool read_type_info(Reader& r, TypeInfo& t, bool* unknown) {
  t = TypeInfo{};
  t.type = r.u8();
  switch (t.type) {
    case kNull: case kInt1: case kBit: case kInt2: case kInt4: case kDateTim4: case kFlt4: case kMoney:
    case kDateTime: case kFlt8: case kMoney4: case kInt8:
      t.max_len = static_cast<std::uint32_t>(fixed_len(t.type));
      break;
    case kGuid: case kIntN: case kBitN: case kFltN: case kMoneyN: case kDateTimN: case kChar: case kVarChar:
    case kBinary: case kVarBinary:
      t.max_len = r.u8();
      break;
    case kDecimal: case kNumeric: case kDecimalN: case kNumericN:
      t.max_len = r.u8();
      t.precision = r.u8();
      t.scale = r.u8();
      break;
    case kDateN: break;
    case kTimeN: case kDateTime2N: case kDateTimeOffsetN:
      t.scale = r.u8();
      if (r.ok() && t.scale > 7) return *unknown = true, false;
      break;
    case kBigVarBinary: case kBigBinary: case kBigVarChar: case kBigChar: case kNVarChar: case kNChar:
      t.max_len = r.le16();
      if (has_collation(t.type)) {
        t.collation.info = r.le32();
        t.collation.sort_id = r.u8();
      }
      t.plp = t.max_len == 0xFFFF && is_plp_capable(t.type);
      break;
    case kText: case kNText: case kImage: {
      t.max_len = r.le32();
      if (has_collation(t.type)) {
        t.collation.info = r.le32();
        t.collation.sort_id = r.u8();
      }
      std::uint8_t parts = r.u8();
      for (std::uint8_t i = 0; i < parts && r.ok(); ++i) r.skip(r.le16() * 2u);
      break;
    }
    case kSsVariant: t.max_len = r.le32(); break;
    case kXml: {
      std::uint8_t schema = r.u8();
      if (schema) {
        r.skip(r.u8() * 2u);
        r.skip(r.u8() * 2u);
        r.skip(r.le16() * 2u);
      }
      t.plp = true;
      t.max_len = 0xFFFF;
      break;
    }
    case kUdt:
      t.max_len = r.le16();
      r.skip(r.u8() * 2u);
      r.skip(r.u8() * 2u);
      r.skip(r.u8() * 2u);
      r.skip(r.le16() * 2u);
      t.plp = true;
      break;
    default:
      if (r.ok()) *unknown = true;
      return false;
  }
  return r.ok();
}

bool read_value(Reader& r, const TypeInfo& t, Value& out, bool* bad) {
  out = std::monostate{};
  auto malformed = [&] {
    *bad = true;
    return false;
  };
  if (t.plp) {
    std::uint64_t total = r.le64();
    if (!r.ok()) return false;
    if (total == ~0ull) return true;
    Bytes acc;
    for (;;) {
      std::uint32_t n = r.le32();
      if (!r.ok()) return false;
      if (n == 0) break;
      auto c = r.take(n);
      if (!r.ok()) return false;
      acc.insert(acc.end(), c.begin(), c.end());
    }
    if (total != ~1ull && total != acc.size()) return malformed();
    out = text_value(acc, t);
    return true;
  }
  switch (t.type) {
    case kNull: return true;
    case kInt1: case kBit: case kInt2: case kInt4: case kDateTim4: case kFlt4: case kMoney: case kDateTime:
    case kFlt8: case kMoney4: case kInt8: {
      auto d = r.take(fixed_len(t.type));
      return r.ok() && fixed_value(t.type, d, out);
    }
    case kIntN: case kBitN: case kFltN: case kMoneyN: case kDateTimN: {
      std::uint8_t n = r.u8();
      if (!r.ok()) return false;
      if (n == 0) return true;
      std::uint8_t f = by_width(t.type, n);
      if (!f) return malformed();
      auto d = r.take(n);
      return r.ok() && fixed_value(f, d, out);
    }
    case kGuid: {
      std::uint8_t n = r.u8();
      if (!r.ok()) return false;
      if (n == 0) return true;
      if (n != 16) return malformed();
      auto d = r.take(16);
      if (!r.ok()) return false;
      Guid g;
      std::copy(d.begin(), d.end(), g.b.begin());
      out = g;
      return true;
    }
    case kDecimal: case kNumeric: case kDecimalN: case kNumericN: {
      std::uint8_t n = r.u8();
      if (!r.ok()) return false;
      if (n == 0) return true;
      auto d = r.take(n);
      if (!r.ok()) return false;
      return decimal(d, t.scale, out) || malformed();
    }
    case kDateN: case kTimeN: case kDateTime2N: case kDateTimeOffsetN: {
      std::uint8_t n = r.u8();
      if (!r.ok()) return false;
      if (n == 0) return true;
      auto d = r.take(n);
      if (!r.ok()) return false;
      return temporal(t.type, t.scale, d, out) || malformed();
    }
    case kChar: case kVarChar: case kBinary: case kVarBinary: {
      std::uint8_t n = r.u8();
      auto d = r.take(n);
      if (!r.ok()) return false;
      out = text_value(d, t);
      return true;
    }
    case kBigVarBinary: case kBigBinary: case kBigVarChar: case kBigChar: case kNVarChar: case kNChar: {
      std::uint16_t n = r.le16();
      if (!r.ok()) return false;
      if (n == 0xFFFF) return true;
      auto d = r.take(n);
      if (!r.ok()) return false;
      out = text_value(d, t);
      return true;
    }
    case kText: case kNText: case kImage: {
      std::uint8_t ptr = r.u8();
      if (!r.ok()) return false;
      if (ptr == 0) return true;
      r.skip(ptr);
      r.skip(8);
      std::uint32_t n = r.le32();
      auto d = r.take(n);
      if (!r.ok()) return false;
      out = text_value(d, t);
      return true;
    }
    case kSsVariant: {
      std::uint32_t n = r.le32();
      if (!r.ok()) return false;
      if (n == 0) return true;
      auto d = r.take(n);
      if (!r.ok()) return false;
      if (!variant_value(d, out)) out = std::monostate{};  // an unreadable variant reads as NULL
      return true;
    }
    default: return malformed();
  }
}

namespace {

bool read_message(Reader& r, ServerMessage& m) {
  m.number = r.le32();
  m.state = r.u8();
  m.klass = r.u8();
  m.message = r.us_varchar();
  m.server = r.b_varchar();
  m.procedure = r.b_varchar();
  m.line = r.le32();
  return r.ok();
}

ParseResult need_more() { return {ParseStatus::NeedMore, 0, {}}; }
ParseResult malformed(std::string why) { return {ParseStatus::Malformed, 0, std::move(why)}; }

// A token whose body length is a 16-bit field: needs the whole body first.
std::optional<std::span<const std::uint8_t>> body16(Reader& r) {
  std::uint16_t n = r.le16();
  auto b = r.take(n);
  if (!r.ok()) return std::nullopt;
  return b;
}

}  // namespace

ParseResult parse_token(std::span<const std::uint8_t> data, std::vector<ColumnDesc>& columns, Token& out) {
  Reader r(data);
  std::uint8_t tok = r.u8();
  if (!r.ok()) return need_more();
  switch (tok) {
    case 0x81: {  // COLMETADATA
      std::uint16_t count = r.le16();
      if (!r.ok()) return need_more();
      ColMetadata md;
      if (count != 0xFFFF) {
        md.columns.reserve(std::min<std::size_t>(count, r.left() / 8 + 1));
        for (std::uint16_t i = 0; i < count; ++i) {
          ColumnDesc c;
          r.le32();  // user type
          c.flags = r.le16();
          bool unknown = false;
          if (!read_type_info(r, c.type, &unknown)) {
            if (unknown) return malformed("unknown data type in column description");
            return need_more();
          }
          c.name = r.b_varchar();
          if (!r.ok()) return need_more();
          md.columns.push_back(std::move(c));
        }
      }
      columns = md.columns;
      out = std::move(md);
      return {ParseStatus::Ok, r.pos(), {}};
    }
    case 0xD1:    // ROW
    case 0xD2: {  // NBCROW
      if (columns.empty()) return malformed("row without a column description");
      RowToken row;
      row.values.resize(columns.size());
      std::span<const std::uint8_t> bitmap;
      if (tok == 0xD2) {
        bitmap = r.take((columns.size() + 7) / 8);
        if (!r.ok()) return need_more();
      }
      for (std::size_t i = 0; i < columns.size(); ++i) {
        if (tok == 0xD2 && (bitmap[i / 8] >> (i % 8)) & 1) continue;
        bool bad = false;
        if (!read_value(r, columns[i].type, row.values[i], &bad)) {
          if (bad) return malformed("malformed value in row");
          return need_more();
        }
      }
      out = std::move(row);
      return {ParseStatus::Ok, r.pos(), {}};
    }
    case 0xFD: case 0xFE: case 0xFF: {
      Done d;
      d.token = tok;
      d.status = r.le16();
      d.cur_cmd = r.le16();
      d.row_count = r.le64();
      if (!r.ok()) return need_more();
      out = d;
      return {ParseStatus::Ok, r.pos(), {}};
    }
    case 0xAA: case 0xAB: {
      auto b = body16(r);
      if (!b) return need_more();
      Reader br(*b);
      ServerMessage m;
      if (!read_message(br, m)) return malformed("truncated server message");
      if (tok == 0xAA) out = ErrorToken{std::move(m)}; else out = InfoToken{std::move(m)};
      return {ParseStatus::Ok, r.pos(), {}};
    }
    case 0xAD: {
      auto b = body16(r);
      if (!b) return need_more();
      Reader br(*b);
      LoginAck a;
      a.interface = br.u8();
      a.tds_version = br.be32();
      a.prog_name = br.b_varchar();
      a.prog_version = br.be32();
      if (!br.ok()) return malformed("truncated login acknowledgement");
      out = std::move(a);
      return {ParseStatus::Ok, r.pos(), {}};
    }
    case 0xE3: {
      auto b = body16(r);
      if (!b) return need_more();
      Reader br(*b);
      EnvChange e;
      e.type = br.u8();
      switch (e.type) {
        case 7: case 8: case 9: case 10: case 11: case 12: case 17: case 19: {
          auto n = br.take(br.u8());
          e.new_bytes.assign(n.begin(), n.end());
          auto o = br.take(br.u8());
          e.old_bytes.assign(o.begin(), o.end());
          break;
        }
        case 18: break;  // reset-connection acknowledgement: two empty values
        case 20: {
          std::uint16_t len = br.le16();
          auto rd = br.take(len);
          Reader rr(rd);
          std::uint8_t protocol = rr.u8();
          e.routing_port = rr.le16();
          e.routing_host = rr.us_varchar();
          if (!rr.ok() || protocol != 0) return malformed("bad routing data");
          break;
        }
        default:
          e.new_text = br.b_varchar();
          e.old_text = br.b_varchar();
      }
      if (!br.ok()) return malformed("truncated environment change");
      out = std::move(e);
      return {ParseStatus::Ok, r.pos(), {}};
    }
    case 0xED: {
      auto b = body16(r);
      if (!b) return need_more();
      out = Sspi{Bytes(b->begin(), b->end())};
      return {ParseStatus::Ok, r.pos(), {}};
    }
    case 0xEE: {
      std::uint32_t n = r.le32();
      auto b = r.take(n);
      if (!r.ok()) return need_more();
      out = FedAuthInfo{Bytes(b.begin(), b.end())};
      return {ParseStatus::Ok, r.pos(), {}};
    }
    case 0xAE: {
      FeatureExtAck a;
      for (int guard = 0; guard < 64; ++guard) {
        std::uint8_t id = r.u8();
        if (!r.ok()) return need_more();
        if (id == 0xFF) {
          out = std::move(a);
          return {ParseStatus::Ok, r.pos(), {}};
        }
        std::uint32_t n = r.le32();
        auto b = r.take(n);
        if (!r.ok()) return need_more();
        a.features.emplace_back(id, Bytes(b.begin(), b.end()));
      }
      return malformed("too many feature acknowledgements");
    }
    case 0x79: {
      std::int32_t v = static_cast<std::int32_t>(r.le32());
      if (!r.ok()) return need_more();
      out = ReturnStatus{v};
      return {ParseStatus::Ok, r.pos(), {}};
    }
    case 0xAC: {  // RETURNVALUE: read through to stay in step
      r.le16();
      r.b_varchar();
      r.u8();
      r.le32();
      r.le16();
      TypeInfo t;
      bool unknown = false;
      if (!read_type_info(r, t, &unknown)) return unknown ? malformed("unknown data type in return value") : need_more();
      Value v;
      bool bad = false;
      if (!read_value(r, t, v, &bad)) return bad ? malformed("malformed return value") : need_more();
      out = Ignored{tok};
      return {ParseStatus::Ok, r.pos(), {}};
    }
    case 0xA9: case 0xA4: case 0xA5: {  // ORDER, TABNAME, COLINFO
      if (!body16(r)) return need_more();
      out = Ignored{tok};
      return {ParseStatus::Ok, r.pos(), {}};
    }
    default: return malformed("unexpected token 0x" + [&] {
      static constexpr char hex[] = "0123456789abcdef";
      return std::string{hex[tok >> 4], hex[tok & 15]};
    }());
  }
}

// ---- writers ----

void write_type_info(Writer& w, const TypeInfo& t) {
  w.u8(t.type);
  switch (t.type) {
    case kGuid: case kIntN: case kBitN: case kFltN: case kMoneyN: case kDateTimN: case kChar: case kVarChar:
    case kBinary: case kVarBinary:
      w.u8(static_cast<std::uint8_t>(t.max_len));
      break;
    case kDecimal: case kNumeric: case kDecimalN: case kNumericN:
      w.u8(static_cast<std::uint8_t>(t.max_len));
      w.u8(t.precision);
      w.u8(t.scale);
      break;
    case kTimeN: case kDateTime2N: case kDateTimeOffsetN: w.u8(t.scale); break;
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
      w.u8(1);
      w.us_varchar("t");
      break;
    case kSsVariant: w.le32(8016); break;
    case kXml: w.u8(0); break;
    case kUdt:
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
void put_le(Writer& w, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) w.u8(static_cast<std::uint8_t>(v >> (8 * i)));
}
Bytes value_bytes(const TypeInfo& t, const Value& v) {
  if (auto s = std::get_if<std::string>(&v)) {
    if (is_char(t.type)) return Bytes(s->begin(), s->end());
    return utf8_to_utf16le(*s);
  }
  if (auto b = std::get_if<Bytes>(&v)) return *b;
  return {};
}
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
std::size_t fixed_size(const Value& v, std::uint32_t declared) {
  if (std::holds_alternative<Money>(v)) return declared;
  if (std::holds_alternative<std::uint8_t>(v) || std::holds_alternative<bool>(v)) return 1;
  if (std::holds_alternative<std::int16_t>(v)) return 2;
  if (std::holds_alternative<std::int32_t>(v) || std::holds_alternative<float>(v) ||
      std::holds_alternative<SmallDateTime>(v))
    return 4;
  return 8;
}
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
std::size_t temporal_size(std::uint8_t type, std::uint8_t scale) {
  std::size_t tl = time_len(scale);
  return type == kDateN ? 3 : type == kTimeN ? tl : type == kDateTime2N ? tl + 3 : tl + 5;
}
}  // namespace

void write_value(Writer& w, const TypeInfo& t, const Value& v) {
  bool null = std::holds_alternative<std::monostate>(v);
  if (t.plp) {
    if (null) return w.le64(~0ull);
    Bytes b = value_bytes(t, v);
    w.le64(b.size());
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
    case kMoney: case kMoney4: return money_body(w, std::get<Money>(v).units, t.max_len);
    case kInt1: case kBit: case kInt2: case kInt4: case kDateTim4: case kFlt4: case kDateTime: case kFlt8:
    case kInt8: return fixed_body(w, v);
    case kIntN: case kBitN: case kFltN: case kMoneyN: case kDateTimN: {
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
      if (null) return w.le16(0xFFFF);
      Bytes b = value_bytes(t, v);
      w.le16(static_cast<std::uint16_t>(b.size()));
      return w.bytes(b);
    }
    case kText: case kNText: case kImage: {
      if (null) return w.u8(0);
      Bytes b = value_bytes(t, v);
      w.u8(16);
      w.bytes(Bytes(16, 0xAB));
      w.bytes(Bytes(8, 0));
      w.le32(static_cast<std::uint32_t>(b.size()));
      return w.bytes(b);
    }
    case kSsVariant: {
      if (null) return w.le32(0);
      Writer body;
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
  w.u8(0x81);
  w.le16(static_cast<std::uint16_t>(cols.size()));
  for (const auto& c : cols) {
    w.le32(0);
    w.le16(c.flags);
    write_type_info(w, c.type);
    w.b_varchar(c.name);
  }
}

void write_row(Writer& w, const std::vector<ColumnDesc>& cols, const RowValues& row) {
  w.u8(0xD1);
  for (std::size_t i = 0; i < cols.size(); ++i) write_value(w, cols[i].type, i < row.size() ? row[i] : Value{});
}

void write_done(Writer& w, std::uint8_t token, std::uint16_t status, std::uint64_t rows, std::uint16_t cur_cmd) {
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
  w.u8(error ? 0xAA : 0xAB);
  w.le16(static_cast<std::uint16_t>(b.out.size()));
  w.bytes(b.out);
}

void write_loginack(Writer& w, const LoginAck& a) {
  Writer b;
  b.u8(a.interface);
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
  if (utf8()) return 65001;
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
    case 0x04: return (l == 0x0404 || l == 0x0C04 || l == 0x1404) ? 950 : 936;
    case 0x12: return 949;
    case 0x1E: return 874;
    default: return 1252;
  }
}

namespace {
struct Converters {
  std::mutex m;
  std::unordered_map<unsigned, UConverter*> by_page;
};
Converters& converters() {
  static Converters c;
  return c;
}
}  // namespace

std::string decode_varchar(std::span<const std::uint8_t> b, const Collation& c) {
  bool ascii = true;
  for (auto x : b)
    if (x >= 0x80) {
      ascii = false;
      break;
    }
  unsigned page = c.code_page();
  if (ascii || page == 65001) return std::string(b.begin(), b.end());
  std::string name = (page == 874 || (page >= 1250 && page <= 1258)) ? "windows-" + std::to_string(page)
                                                                     : "cp" + std::to_string(page);
  auto& cs = converters();
  std::lock_guard g(cs.m);
  UConverter*& conv = cs.by_page[page];
  if (!conv) {
    UErrorCode e = U_ZERO_ERROR;
    conv = ucnv_open(name.c_str(), &e);
    if (U_FAILURE(e)) conv = nullptr;
  }
  if (!conv) return std::string(b.begin(), b.end());
  std::vector<UChar> u(b.size() + 1);
  UErrorCode e = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(conv, u.data(), static_cast<int32_t>(u.size()), reinterpret_cast<const char*>(b.data()),
                            static_cast<int32_t>(b.size()), &e);
  if (U_FAILURE(e)) return std::string(b.begin(), b.end());
  Bytes le;
  le.reserve(static_cast<std::size_t>(n) * 2);
  for (int32_t i = 0; i < n; ++i) {
    le.push_back(static_cast<std::uint8_t>(u[i]));
    le.push_back(static_cast<std::uint8_t>(u[i] >> 8));
  }
  return utf16le_to_utf8(le);
}

}  // namespace lumvex::mssql::tds
