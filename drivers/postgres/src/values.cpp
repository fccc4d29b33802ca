#include "values.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "lumvex/core/json/reader.hpp"

namespace lumvex::postgres {

namespace {

struct TypeEntry {
  Oid oid;
  Oid array_oid;
  std::string_view name;
  std::string_view array_name;
};

constexpr std::array<TypeEntry, 46> kBuiltinTypes{{
    {16, 1000, "BOOL", "BOOL[]"},
    {17, 1001, "BYTEA", "BYTEA[]"},
    {18, 1002, "\"CHAR\"", "\"CHAR\"[]"},
    {19, 1003, "NAME", "NAME[]"},
    {20, 1016, "INT8", "INT8[]"},
    {21, 1005, "INT2", "INT2[]"},
    {23, 1007, "INT4", "INT4[]"},
    {25, 1009, "TEXT", "TEXT[]"},
    {26, 1028, "OID", "OID[]"},
    {114, 199, "JSON", "JSON[]"},
    {3802, 3807, "JSONB", "JSONB[]"},
    {4072, 4073, "JSONPATH", "JSONPATH[]"},
    {600, 1017, "POINT", "POINT[]"},
    {601, 1018, "LSEG", "LSEG[]"},
    {602, 1019, "PATH", "PATH[]"},
    {603, 1020, "BOX", "BOX[]"},
    {604, 1027, "POLYGON", "POLYGON[]"},
    {628, 629, "LINE", "LINE[]"},
    {718, 719, "CIRCLE", "CIRCLE[]"},
    {650, 651, "CIDR", "CIDR[]"},
    {869, 1041, "INET", "INET[]"},
    {829, 1040, "MACADDR", "MACADDR[]"},
    {774, 775, "MACADDR8", "MACADDR8[]"},
    {700, 1021, "FLOAT4", "FLOAT4[]"},
    {701, 1022, "FLOAT8", "FLOAT8[]"},
    {1700, 1231, "NUMERIC", "NUMERIC[]"},
    {790, 791, "MONEY", "MONEY[]"},
    {1043, 1015, "VARCHAR", "VARCHAR[]"},
    {1042, 1014, "CHAR", "CHAR[]"},
    {1082, 1182, "DATE", "DATE[]"},
    {1083, 1183, "TIME", "TIME[]"},
    {1266, 1270, "TIMETZ", "TIMETZ[]"},
    {1114, 1115, "TIMESTAMP", "TIMESTAMP[]"},
    {1184, 1185, "TIMESTAMPTZ", "TIMESTAMPTZ[]"},
    {1186, 1187, "INTERVAL", "INTERVAL[]"},
    {1560, 1561, "BIT", "BIT[]"},
    {1562, 1563, "VARBIT", "VARBIT[]"},
    {2950, 2951, "UUID", "UUID[]"},
    {2249, 2287, "RECORD", "RECORD[]"},
    {3904, 3905, "INT4RANGE", "INT4RANGE[]"},
    {3926, 3927, "INT8RANGE", "INT8RANGE[]"},
    {3906, 3907, "NUMRANGE", "NUMRANGE[]"},
    {3908, 3909, "TSRANGE", "TSRANGE[]"},
    {3910, 3911, "TSTZRANGE", "TSTZRANGE[]"},
    {3912, 3913, "DATERANGE", "DATERANGE[]"},
    {705, 0, "UNKNOWN", ""},
}};
constexpr Oid kVoidOid = 2278;

const std::unordered_map<Oid, std::string_view>& name_map() {
  static const auto m = [] {
    std::unordered_map<Oid, std::string_view> out;
    for (const auto& t : kBuiltinTypes) {
      out.emplace(t.oid, t.name);
      if (t.array_oid) out.emplace(t.array_oid, t.array_name);
    }
    out.emplace(kVoidOid, "VOID");
    return out;
  }();
  return m;
}

// The element type of a built-in array type, or 0.
Oid element_of(Oid array_oid) {
  static const auto m = [] {
    std::unordered_map<Oid, Oid> out;
    for (const auto& t : kBuiltinTypes)
      if (t.array_oid) out.emplace(t.array_oid, t.oid);
    return out;
  }();
  auto it = m.find(array_oid);
  return it == m.end() ? 0 : it->second;
}

// Big-endian readers over a byte view; each fails when too few bytes remain.
struct Reader {
  std::string_view b;
  std::size_t pos = 0;
  bool ok = true;
  std::uint64_t be(std::size_t n) {
    if (pos + n > b.size()) {
      ok = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[pos + i]);
    pos += n;
    return v;
  }
  std::int16_t i16() { return static_cast<std::int16_t>(be(2)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(be(2)); }
  std::int32_t i32() { return static_cast<std::int32_t>(be(4)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(be(4)); }
  std::int64_t i64() { return static_cast<std::int64_t>(be(8)); }
  std::string_view take(std::size_t n) {
    if (pos + n > b.size()) {
      ok = false;
      return {};
    }
    auto out = b.substr(pos, n);
    pos += n;
    return out;
  }
  bool at_end() const { return pos == b.size(); }
};

std::optional<std::int64_t> parse_int(std::string_view s, std::int64_t lo, std::int64_t hi) {
  std::int64_t v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e || b == e) return std::nullopt;
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

// The server's float text ("1.5", "1e+100", "Infinity", "NaN"), read without the process
// locale, which may want a decimal comma.
template <class T>
std::optional<T> parse_float(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> binary_int(std::string_view bytes, std::size_t width) {
  if (bytes.size() != width) return std::nullopt;
  Reader r{bytes};
  switch (width) {
    case 2: return r.i16();
    case 4: return r.i32();
    default: return r.i64();
  }
}

// Civil date from days since 1970-01-01 (proleptic Gregorian, astronomical years).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr std::int64_t kPgEpochDays = 10957;  // 2000-01-01 after 1970-01-01
constexpr std::int64_t kUsPerDay = 86400LL * 1000000LL;

std::string year_text(std::int64_t y) {
  if (y >= 0 && y <= 9999) return fmt::format("{:04}", y);
  return fmt::format("{}{:04}", y < 0 ? '-' : '+', y < 0 ? -y : y);
}

std::string date_from_pg_days(std::int64_t days) {
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days + kPgEpochDays, y, m, d);
  return fmt::format("{}-{:02}-{:02}", year_text(y), m, d);
}

// Fraction rule of the cell texts: nothing for whole seconds, 3 digits for whole
// milliseconds, else 6.
std::string fraction_text(std::int64_t micros) {
  if (micros == 0) return {};
  if (micros % 1000 == 0) return fmt::format(".{:03}", micros / 1000);
  return fmt::format(".{:06}", micros);
}

std::string time_of_day(std::int64_t us) {
  std::int64_t secs = us / 1000000;
  std::int64_t frac = us % 1000000;
  return fmt::format("{:02}:{:02}:{:02}{}", secs / 3600, (secs / 60) % 60, secs % 60, fraction_text(frac));
}

std::string timestamp_from_pg_us(std::int64_t us) {
  std::int64_t days = us / kUsPerDay;
  std::int64_t rem = us % kUsPerDay;
  if (rem < 0) {
    rem += kUsPerDay;
    --days;
  }
  return date_from_pg_days(days) + " " + time_of_day(rem);
}

struct ParsedTime {
  int h = 0, m = 0, s = 0;
  std::int64_t micros = 0;
};

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[at + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// "HH:MM:SS[.ffffff]" at the front of s; returns the characters used, 0 on failure.
std::size_t parse_time(std::string_view s, ParsedTime& t) {
  if (!digits(s, 0, 2, t.h) || s.size() < 8 || s[2] != ':' || !digits(s, 3, 2, t.m) || s[5] != ':' ||
      !digits(s, 6, 2, t.s))
    return 0;
  if (t.h > 24 || t.m > 59 || t.s > 60) return 0;
  std::size_t i = 8;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::int64_t v = 0;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n < 6) {
        v = v * 10 + (s[i] - '0');
        ++n;
      }
      ++i;
    }
    if (n == 0) return 0;
    while (n < 6) {
      v *= 10;
      ++n;
    }
    t.micros = v;
  }
  return i;
}

// "YYYY-MM-DD" with a four-digit year (the text format of a date the cell can hold).
bool parse_date(std::string_view s, int& y, int& m, int& d) {
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return false;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, m) || !digits(s, 8, 2, d)) return false;
  return m >= 1 && m <= 12 && d >= 1 && d <= 31;
}

std::optional<std::string> text_timestamp(std::string_view s, bool with_zone) {
  int y, mo, d;
  if (!parse_date(s, y, mo, d) || s.size() < 19 || s[10] != ' ') return std::nullopt;
  ParsedTime t;
  std::size_t used = parse_time(s.substr(11), t);
  if (!used) return std::nullopt;
  std::string_view rest = s.substr(11 + used);
  std::int64_t offset_secs = 0;
  if (!rest.empty()) {
    if (rest[0] != '+' && rest[0] != '-') return std::nullopt;
    int sign = rest[0] == '-' ? -1 : 1;
    int oh = 0, om = 0, os = 0;
    if (!digits(rest, 1, 2, oh)) return std::nullopt;
    std::size_t i = 3;
    if (i < rest.size()) {
      if (rest[i] != ':' || !digits(rest, i + 1, 2, om)) return std::nullopt;
      i += 3;
      if (i < rest.size()) {
        if (rest[i] != ':' || !digits(rest, i + 1, 2, os)) return std::nullopt;
        i += 3;
      }
    }
    if (i != rest.size()) return std::nullopt;
    offset_secs = static_cast<std::int64_t>(sign) * (oh * 3600LL + om * 60LL + os);
  } else if (with_zone) {
    return std::nullopt;
  }
  std::int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) - kPgEpochDays;
  std::int64_t us = days * kUsPerDay + (t.h * 3600LL + t.m * 60LL + t.s - offset_secs) * 1000000LL + t.micros;
  return timestamp_from_pg_us(us);
}

std::string uuid_text(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    auto c = static_cast<unsigned char>(b[i]);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::optional<std::string> numeric_binary_text(std::string_view bytes) {
  Reader r{bytes};
  std::int16_t ndigits = r.i16();
  std::int16_t weight = r.i16();
  std::uint16_t sign = r.u16();
  std::int16_t dscale = r.i16();
  if (!r.ok || ndigits < 0 || dscale < 0) return std::nullopt;
  if (sign == 0xC000) return std::string("NaN");
  if (sign == 0xD000) return std::string("Infinity");
  if (sign == 0xF000) return std::string("-Infinity");
  if (sign != 0 && sign != 0x4000) return std::nullopt;
  std::vector<int> dg(static_cast<std::size_t>(ndigits));
  for (auto& x : dg) {
    x = r.i16();
    if (x < 0 || x > 9999) return std::nullopt;
  }
  if (!r.ok || !r.at_end()) return std::nullopt;
  auto digit_at = [&](int k) { return k >= 0 && k < ndigits ? dg[static_cast<std::size_t>(k)] : 0; };
  std::string out;
  if (sign == 0x4000) out.push_back('-');
  if (weight < 0) {
    out.push_back('0');
  } else {
    for (int k = 0; k <= weight; ++k) {
      if (k == 0) {
        out += std::to_string(digit_at(k));
      } else {
        out += fmt::format("{:04}", digit_at(k));
      }
    }
  }
  if (dscale > 0) {
    out.push_back('.');
    std::string frac;
    for (int j = 1; static_cast<int>(frac.size()) < dscale; ++j) frac += fmt::format("{:04}", digit_at(weight + j));
    out += frac.substr(0, static_cast<std::size_t>(dscale));
  }
  if (out == "-0" || (out.size() > 1 && out[0] == '-' && out.find_first_not_of("-0.") == std::string::npos)) {
    out.erase(0, 1);  // the server never writes a negative zero
  }
  return out;
}

std::string trimmed_fraction(std::int64_t micros) {
  if (micros == 0) return {};
  std::string f = fmt::format("{:06}", micros);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return "." + f;
}

std::string server_time_text(std::int64_t us) {
  std::int64_t secs = us / 1000000;
  return fmt::format("{:02}:{:02}:{:02}{}", secs / 3600, (secs / 60) % 60, secs % 60, trimmed_fraction(us % 1000000));
}

std::string server_timestamp_text(std::int64_t us) {
  std::int64_t days = us / kUsPerDay;
  std::int64_t rem = us % kUsPerDay;
  if (rem < 0) {
    rem += kUsPerDay;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days + kPgEpochDays, y, m, d);
  std::string date = y > 0 ? fmt::format("{:04}-{:02}-{:02}", y, m, d) : fmt::format("{:04}-{:02}-{:02}", 1 - y, m, d);
  std::string out = date + " " + server_time_text(rem);
  if (y <= 0) out += " BC";
  return out;
}

std::string interval_text(std::int64_t us, std::int32_t days, std::int32_t months) {
  std::string out;
  bool is_before = false;
  bool is_zero = true;
  auto field = [&](std::int64_t v, std::string_view unit) {
    if (v == 0) return;
    if (!out.empty()) out.push_back(' ');
    out += fmt::format("{}{} {}{}", (is_before && v > 0) ? "+" : "", v, unit, v != 1 ? "s" : "");
    is_before = v < 0;
    is_zero = false;
  };
  field(months / 12, "year");
  field(months % 12, "mon");
  field(days, "day");
  if (is_zero || us != 0) {
    bool minus = us < 0;
    std::uint64_t a = minus ? static_cast<std::uint64_t>(-(us + 1)) + 1 : static_cast<std::uint64_t>(us);
    std::uint64_t secs = a / 1000000;
    if (!out.empty()) out.push_back(' ');
    out += fmt::format("{}{:02}:{:02}:{:02}{}", minus ? "-" : (is_before ? "+" : ""), secs / 3600, (secs / 60) % 60,
                       secs % 60, trimmed_fraction(static_cast<std::int64_t>(a % 1000000)));
  }
  return out;
}

std::string shortest_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, p);
}

bool needs_array_quotes(std::string_view s) {
  if (s.empty()) return true;
  if (s.size() == 4 && (s[0] | 32) == 'n' && (s[1] | 32) == 'u' && (s[2] | 32) == 'l' && (s[3] | 32) == 'l')
    return true;
  for (char c : s) {
    if (c == '"' || c == '\\' || c == '{' || c == '}' || c == ',' || c == ' ' || c == '\t' || c == '\n' ||
        c == '\r' || c == '\v' || c == '\f')
      return true;
  }
  return false;
}

std::optional<std::string> array_binary_text(std::string_view bytes) {
  Reader r{bytes};
  std::int32_t ndim = r.i32();
  r.i32();  // has-null flag
  Oid elem = r.u32();
  if (!r.ok || ndim < 0 || ndim > 6) return std::nullopt;
  if (ndim == 0) return std::string("{}");
  std::vector<std::int32_t> dims(static_cast<std::size_t>(ndim)), lbounds(static_cast<std::size_t>(ndim));
  bool default_bounds = true;
  for (int i = 0; i < ndim; ++i) {
    dims[static_cast<std::size_t>(i)] = r.i32();
    lbounds[static_cast<std::size_t>(i)] = r.i32();
    if (dims[static_cast<std::size_t>(i)] < 0) return std::nullopt;
    if (lbounds[static_cast<std::size_t>(i)] != 1) default_bounds = false;
  }
  if (!r.ok) return std::nullopt;
  std::string out;
  if (!default_bounds) {
    for (int i = 0; i < ndim; ++i)
      out += fmt::format("[{}:{}]", lbounds[static_cast<std::size_t>(i)],
                         lbounds[static_cast<std::size_t>(i)] + dims[static_cast<std::size_t>(i)] - 1);
    out.push_back('=');
  }
  bool failed = false;
  auto element = [&]() {
    std::int32_t len = r.i32();
    if (!r.ok) {
      failed = true;
      return;
    }
    if (len < 0) {
      out += "NULL";
      return;
    }
    auto v = r.take(static_cast<std::size_t>(len));
    auto t = r.ok ? binary_to_text(elem, v) : std::nullopt;
    if (!t) {
      failed = true;
      return;
    }
    if (needs_array_quotes(*t)) {
      out.push_back('"');
      for (char c : *t) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out.push_back('"');
    } else {
      out += *t;
    }
  };
  auto level = [&](auto&& self, int dim) -> void {
    out.push_back('{');
    for (std::int32_t i = 0; i < dims[static_cast<std::size_t>(dim)] && !failed; ++i) {
      if (i) out.push_back(',');
      if (dim + 1 < ndim) {
        self(self, dim + 1);
      } else {
        element();
      }
    }
    out.push_back('}');
  };
  level(level, 0);
  if (failed || !r.at_end()) return std::nullopt;
  return out;
}

void text_or_null(const std::optional<std::string>& s, CellSink& out) {
  if (s) out.text(*s);
  else out.null();
}

std::optional<std::string> decode_text_bytea(std::string_view s) {
  if (s.size() < 2 || s[0] != '\\' || s[1] != 'x' || (s.size() % 2) != 0) return std::nullopt;
  std::string out;
  out.reserve((s.size() - 2) / 2);
  auto hexv = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 2; i < s.size(); i += 2) {
    int a = hexv(s[i]), b = hexv(s[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out.push_back(static_cast<char>(a * 16 + b));
  }
  return out;
}

// The server's hex text of a byte string, checked and in lower case.
std::optional<std::string> normalized_text_bytea(std::string_view s) {
  if (s.size() < 2 || s[0] != '\\' || s[1] != 'x' || (s.size() % 2) != 0) return std::nullopt;
  std::string out(s);
  for (std::size_t i = 2; i < out.size(); ++i) {
    char& c = out[i];
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return out;
}

enum class Kind : std::uint8_t {
  Bool, Int2, Int4, Int8, Float4, Float8, Numeric, Date, Time, Timestamp, Timestamptz, Uuid, Json, Bytea, Other
};

Kind kind_of(std::string_view n) {
  static const std::unordered_map<std::string_view, Kind> m{
      {"BOOL", Kind::Bool},
      {"INT2", Kind::Int2},
      {"SMALLINT", Kind::Int2},
      {"INT4", Kind::Int4},
      {"INT", Kind::Int4},
      {"INTEGER", Kind::Int4},
      {"SERIAL", Kind::Int4},
      {"INT8", Kind::Int8},
      {"BIGINT", Kind::Int8},
      {"BIGSERIAL", Kind::Int8},
      {"FLOAT4", Kind::Float4},
      {"REAL", Kind::Float4},
      {"FLOAT8", Kind::Float8},
      {"DOUBLE PRECISION", Kind::Float8},
      {"NUMERIC", Kind::Numeric},
      {"DECIMAL", Kind::Numeric},
      {"DATE", Kind::Date},
      {"TIME", Kind::Time},
      {"TIME WITHOUT TIME ZONE", Kind::Time},
      {"TIMESTAMP", Kind::Timestamp},
      {"TIMESTAMP WITHOUT TIME ZONE", Kind::Timestamp},
      {"TIMESTAMPTZ", Kind::Timestamptz},
      {"TIMESTAMP WITH TIME ZONE", Kind::Timestamptz},
      {"UUID", Kind::Uuid},
      {"JSON", Kind::Json},
      {"JSONB", Kind::Json},
      {"BYTEA", Kind::Bytea},
  };
  auto it = m.find(n);
  return it == m.end() ? Kind::Other : it->second;
}

// text, varchar, bpchar, name, "char", xml: their binary form is their text.
bool binary_form_is_text(Oid oid) noexcept {
  return oid == 25 || oid == 1043 || oid == 1042 || oid == 19 || oid == 18 || oid == 142;
}

}  // namespace

std::string_view builtin_type_name(Oid oid) noexcept {
  const auto& m = name_map();
  auto it = m.find(oid);
  return it == m.end() ? std::string_view{} : it->second;
}

bool is_valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string bytea_text(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2 + 2);
  out += "\\x";
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::optional<std::string> binary_to_text(Oid oid, std::string_view b) {
  switch (oid) {
    case 16: return b.size() == 1 ? std::optional<std::string>(b[0] ? "t" : "f") : std::nullopt;
    case 21:
      if (auto v = binary_int(b, 2)) return std::to_string(*v);
      return std::nullopt;
    case 23:
      if (auto v = binary_int(b, 4)) return std::to_string(*v);
      return std::nullopt;
    case 20:
      if (auto v = binary_int(b, 8)) return std::to_string(*v);
      return std::nullopt;
    case 26:
      if (b.size() == 4) return std::to_string(Reader{b}.u32());
      return std::nullopt;
    case 700: {
      if (b.size() != 4) return std::nullopt;
      std::uint32_t u = Reader{b}.u32();
      float f;
      std::memcpy(&f, &u, 4);
      if (std::isnan(f)) return std::string("NaN");
      if (std::isinf(f)) return std::string(f > 0 ? "Infinity" : "-Infinity");
      char buf[32];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f);
      return std::string(buf, p);
    }
    case 701: {
      if (b.size() != 8) return std::nullopt;
      auto u = static_cast<std::uint64_t>(Reader{b}.i64());
      double d;
      std::memcpy(&d, &u, 8);
      return shortest_double(d);
    }
    case 1700: return numeric_binary_text(b);
    case 1082: {
      if (b.size() != 4) return std::nullopt;
      std::int32_t days = Reader{b}.i32();
      if (days == std::numeric_limits<std::int32_t>::max()) return std::string("infinity");
      if (days == std::numeric_limits<std::int32_t>::min()) return std::string("-infinity");
      std::int64_t y;
      unsigned m, d;
      civil_from_days(days + kPgEpochDays, y, m, d);
      if (y > 0) return fmt::format("{:04}-{:02}-{:02}", y, m, d);
      return fmt::format("{:04}-{:02}-{:02} BC", 1 - y, m, d);
    }
    case 1083:
      if (b.size() == 8) return server_time_text(Reader{b}.i64());
      return std::nullopt;
    case 1266: {
      if (b.size() != 12) return std::nullopt;
      Reader r{b};
      std::int64_t us = r.i64();
      std::int32_t west = r.i32();  // seconds west of UTC
      std::int32_t east = -west;
      std::string z = fmt::format("{}{:02}", east < 0 ? '-' : '+', std::abs(east) / 3600);
      if (std::abs(east) % 3600) z += fmt::format(":{:02}", (std::abs(east) / 60) % 60);
      return server_time_text(us) + z;
    }
    case 1114:
    case 1184: {
      if (b.size() != 8) return std::nullopt;
      std::int64_t us = Reader{b}.i64();
      if (us == std::numeric_limits<std::int64_t>::max()) return std::string("infinity");
      if (us == std::numeric_limits<std::int64_t>::min()) return std::string("-infinity");
      return server_timestamp_text(us) + (oid == 1184 ? "+00" : "");
    }
    case 1186: {
      if (b.size() != 16) return std::nullopt;
      Reader r{b};
      std::int64_t us = r.i64();
      std::int32_t days = r.i32();
      std::int32_t months = r.i32();
      return interval_text(us, days, months);
    }
    case 2950:
      if (b.size() == 16) return uuid_text(b);
      return std::nullopt;
    case 17: return bytea_text(b);
    case 3802:
      if (!b.empty() && b[0] == 1) return std::string(b.substr(1));
      return std::nullopt;
    default: break;
  }
  if (element_of(oid) != 0 || oid == 1000 || oid == 1001) return array_binary_text(b);
  // Types whose binary form is their text. Any other binary form is not shown as text,
  // even when its bytes happen to be valid UTF-8.
  if (binary_form_is_text(oid) && is_valid_utf8(b)) return std::string(b);
  return std::nullopt;
}

bool has_binary_decoder(Oid oid) noexcept {
  switch (oid) {
    case 16: case 17: case 20: case 21: case 23: case 26: case 114: case 700: case 701: case 1082: case 1083:
    case 1114: case 1184: case 1186: case 1266: case 1700: case 2950: case 3802:
      return true;
    default: break;
  }
  if (binary_form_is_text(oid)) return true;
  const Oid element = element_of(oid);
  return element != 0 && has_binary_decoder(element);
}

void fallback_text(Oid oid, std::optional<std::string_view> bytes, WireFormat format, CellSink& out) {
  if (!bytes) return out.null();
  if (format == WireFormat::Binary) {
    // A binary form that is not text gets the server's text form where we can decode it.
    if (auto t = binary_to_text(oid, *bytes)) return out.text(*t);
    return out.text(bytea_text(*bytes));
  }
  if (is_valid_utf8(*bytes)) return out.text(*bytes);
  auto raw = decode_text_bytea(*bytes);
  if (!raw) return out.null();
  if (is_valid_utf8(*raw)) return out.text(*raw);
  return out.text(bytea_text(*raw));
}

CellValue fallback_text(Oid oid, std::optional<std::string_view> bytes, WireFormat format) {
  CellValueSink sink;
  fallback_text(oid, bytes, format, sink);
  return std::move(sink.value);
}

ColumnType column_type(std::string_view type_name, Oid oid) {
  return ColumnType{std::string(type_name), oid, static_cast<std::uint8_t>(kind_of(type_name))};
}

CellValue column_value(std::string_view type_name, Oid oid, std::optional<std::string_view> bytes,
                       WireFormat format) {
  return column_value(column_type(type_name, oid), bytes, format);
}

void column_value(const ColumnType& type, std::optional<std::string_view> bytes, WireFormat format, CellSink& out) {
  if (!bytes) return out.null();
  std::string_view v = *bytes;
  const bool bin = format == WireFormat::Binary;
  const Oid oid = type.oid;
  const std::string_view type_name = type.name;
  const Kind kind = static_cast<Kind>(type.kind);
  switch (kind) {
    case Kind::Bool:
      if (bin) {
        if (v.empty()) return out.null();
        return out.boolean(v[0] != 0);
      }
      if (v == "t") return out.boolean(true);
      if (v == "f") return out.boolean(false);
      return out.null();
    case Kind::Int2:
    case Kind::Int4:
    case Kind::Int8: {
      auto k = kind;
      std::size_t width = k == Kind::Int2 ? 2 : k == Kind::Int4 ? 4 : 8;
      std::optional<std::int64_t> n;
      if (bin) {
        n = binary_int(v, width);
      } else {
        std::int64_t lo = width == 2 ? -32768 : width == 4 ? std::numeric_limits<std::int32_t>::min()
                                                           : std::numeric_limits<std::int64_t>::min();
        std::int64_t hi = width == 2 ? 32767 : width == 4 ? std::numeric_limits<std::int32_t>::max()
                                                          : std::numeric_limits<std::int64_t>::max();
        n = parse_int(v, lo, hi);
      }
      if (!n) return out.null();
      return out.integer(*n);
    }
    case Kind::Float4: {
      float f;
      if (bin) {
        if (v.size() != 4) return out.null();
        std::uint32_t u = Reader{v}.u32();
        std::memcpy(&f, &u, 4);
      } else {
        auto t = parse_float<float>(v);
        if (!t) return out.null();
        f = *t;
      }
      return out.real(static_cast<double>(f));
    }
    case Kind::Float8: {
      double d;
      if (bin) {
        if (v.size() != 8) return out.null();
        auto u = static_cast<std::uint64_t>(Reader{v}.i64());
        std::memcpy(&d, &u, 8);
      } else {
        auto t = parse_float<double>(v);
        if (!t) return out.null();
        d = *t;
      }
      return out.real(d);
    }
    case Kind::Numeric:
      // The server's digits, exactly, with their display scale.
      if (!bin) return out.text(v);
      return text_or_null(numeric_binary_text(v), out);
    case Kind::Date: {
      if (bin) {
        if (v.size() != 4) return fallback_text(oid, bytes, format, out);
        std::int32_t days = Reader{v}.i32();
        if (days == std::numeric_limits<std::int32_t>::max() || days == std::numeric_limits<std::int32_t>::min())
          return fallback_text(oid, bytes, format, out);
        return out.text(date_from_pg_days(days));
      }
      int y, m, d;
      if (v.size() == 10 && parse_date(v, y, m, d)) return out.text(v);
      return fallback_text(oid, bytes, format, out);
    }
    case Kind::Time: {
      if (bin) {
        if (v.size() != 8) return fallback_text(oid, bytes, format, out);
        return out.text(time_of_day(Reader{v}.i64()));
      }
      ParsedTime t;
      if (parse_time(v, t) != v.size()) return fallback_text(oid, bytes, format, out);
      return out.text(time_of_day((t.h * 3600LL + t.m * 60LL + t.s) * 1000000LL + t.micros));
    }
    case Kind::Timestamp:
    case Kind::Timestamptz: {
      bool tz = kind == Kind::Timestamptz;
      std::optional<std::string> text;
      if (bin) {
        if (v.size() == 8) {
          std::int64_t us = Reader{v}.i64();
          if (us != std::numeric_limits<std::int64_t>::max() && us != std::numeric_limits<std::int64_t>::min())
            text = timestamp_from_pg_us(us);
        }
      } else {
        text = text_timestamp(v, tz);
      }
      if (!text) return fallback_text(oid, bytes, format, out);
      if (tz) *text += " UTC";
      return out.text(*text);
    }
    case Kind::Uuid:
      if (bin) {
        if (v.size() != 16) return fallback_text(oid, bytes, format, out);
        return out.text(uuid_text(v));
      }
      if (v.size() != 36) return fallback_text(oid, bytes, format, out);
      return out.text(v);
    case Kind::Json: {
      std::string_view doc = v;
      if (bin && type_name == "JSONB") {
        if (v.empty() || v[0] != 1) return fallback_text(oid, bytes, format, out);
        doc = v.substr(1);
      }
      if (!out.json(doc)) return fallback_text(oid, bytes, format, out);
      return;
    }
    case Kind::Bytea: {
      if (bin) return out.text(bytea_text(v));
      return text_or_null(normalized_text_bytea(v), out);
    }
    case Kind::Other: break;
  }
  return fallback_text(oid, bytes, format, out);
}

CellValue column_value(const ColumnType& type, std::optional<std::string_view> bytes, WireFormat format) {
  CellValueSink sink;
  column_value(type, bytes, format, sink);
  return std::move(sink.value);
}

const ValueConversion& postgres_value_conversion() noexcept {
  static constexpr ValueConversion kConversion{
      &column_type,
      static_cast<void (*)(const ColumnType&, std::optional<std::string_view>, WireFormat, CellSink&)>(&column_value)};
  return kConversion;
}

}  // namespace lumvex::postgres
