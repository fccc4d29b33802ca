/*
 * Turns decoded TDS column values into driver cells. convert_tds_value picks a rule from the
 * column's reported type and accepts only the Value alternative that rule expects. Integers,
 * reals, booleans, bytes and strings pass straight to the CellSink, while decimals, money, dates,
 * times and GUIDs are formatted as text. A mismatched alternative or an out-of-range index becomes
 * null. Dates are counted in days from 0001-01-01 and shifted to 1970-based days for
 * civil_from_days. The file also maps type codes to SQL type names and builds result column
 * descriptors from them.
 */
#include "types.hpp"

#include <fmt/format.h>

namespace lumvex::mssql {

using namespace tds;

namespace {

// Each rule names the Value alternatives that convert_tds_value accepts for a group of type codes.
enum class Rule : std::uint8_t { Character, Boolean, U8, I16, I32, I64, AnyInt, F32, F64, AnyFloat, Decimal, DateTime,
                                 Date, Time, DateTimeOffset, Guid, Bytes };

Rule rule_of(std::uint8_t t) {
  switch (t) {
    case kBit: case kBitN: return Rule::Boolean;
    case kInt1: return Rule::U8;
    case kInt2: return Rule::I16;
    case kInt4: return Rule::I32;
    case kInt8: return Rule::I64;
    case kIntN: return Rule::AnyInt;
    case kFlt4: return Rule::F32;
    case kFlt8: return Rule::F64;
    case kFltN: return Rule::AnyFloat;
    case kMoney: case kMoney4: case kMoneyN: case kDecimal: case kNumeric: case kDecimalN: case kNumericN:
      return Rule::Decimal;
    case kDateTim4: case kDateTime: case kDateTimN: case kDateTime2N: return Rule::DateTime;
    case kDateN: return Rule::Date;
    case kTimeN: return Rule::Time;
    case kDateTimeOffsetN: return Rule::DateTimeOffset;
    case kGuid: return Rule::Guid;
    case kBigVarBinary: case kBigBinary: case kImage: return Rule::Bytes;
    // Anything not listed, including XML, sql_variant and the string types, is read as text.
    default: return Rule::Character;
  }
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};
// Days since 1970-01-01 to a proleptic Gregorian date.
Civil civil_from_days(std::int64_t z) {
  // The arithmetic works in 400-year eras with years starting in March, and converts back at the
  // end. Tracing z = 0: era 4, doe 135080, yoe 369, doy 306, mp 10, so day 1, month 1 and year
  // 1969 + 1 = 1970.
  z += 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}
// Day counts from 0001-01-01 to 1970-01-01 and to 1900-01-01; DATETIME days are relative to 1900.
constexpr std::int64_t kDays0001To1970 = 719162;
constexpr std::int64_t kDays0001To1900 = 693595;

void put_fraction(std::string& out, std::uint64_t ns) {
  // Picks 3, 6 or 9 digits by the finest nonzero part. 500000000 gives ".500", 123000 gives
  // ".000123" and 1500 gives ".000001500"; zero adds nothing.
  if (ns == 0) return;
  if (ns % 1000000 == 0) {
    out += fmt::format(".{:03}", ns / 1000000);
  } else if (ns % 1000 == 0) {
    out += fmt::format(".{:06}", ns / 1000);
  } else {
    out += fmt::format(".{:09}", ns);
  }
}

// days since 0001-01-01, seconds of the day and nanoseconds.
void put_digits(std::string& out, std::uint64_t v, int width) {
  char buf[20];
  int n = 0;
  do {
    // Digits are produced in reverse order, zero-padded to width, then copied out in reverse.
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && n < 20);
  while (n < width) buf[n++] = '0';
  while (n) out += buf[--n];
}

std::string date_time_text(std::int64_t days, std::uint64_t secs, std::uint64_t ns, bool with_time = true) {
  // Whole days in secs carry into days first, so secs can exceed one day.
  days += static_cast<std::int64_t>(secs / 86400);
  secs %= 86400;
  Civil c = civil_from_days(days - kDays0001To1970);
  std::string out;
  out.reserve(32);
  // Years before 1 print as 0000.
  put_digits(out, static_cast<std::uint64_t>(c.y < 0 ? 0 : c.y), 4);
  out += '-';
  put_digits(out, c.m, 2);
  out += '-';
  put_digits(out, c.d, 2);
  if (!with_time) return out;
  out += ' ';
  put_digits(out, secs / 3600, 2);
  out += ':';
  put_digits(out, secs / 60 % 60, 2);
  out += ':';
  put_digits(out, secs % 60, 2);
  put_fraction(out, ns);
  return out;
}

std::uint64_t pow10(unsigned n) {
  std::uint64_t v = 1;
  while (n--) v *= 10;
  return v;
}
// Nanoseconds since midnight of a scaled time.
std::uint64_t time_ns(const Time& t) {
  // Scales above 7 are treated as 7. For example, scale 7 with increments 10000000 is 10000000 *
  // 100 = 1e9 ns, which is one second.
  unsigned s = t.scale > 7 ? 7 : t.scale;
  return t.increments * pow10(9 - s);
}

std::string u128_digits(unsigned __int128 v) {
  // 48 characters hold the at most 39 digits of a 128-bit value.
  if (v == 0) return "0";
  char buf[48];
  int i = 48;
  while (v) {
    buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(buf + i, buf + 48);
}

}  // namespace

std::string format_decimal(const Decimal& d) {
  std::string digits = u128_digits(d.magnitude);
  if (d.scale > 0) {
    // Pads with zeros so at least one digit stays before the point: magnitude 5 at scale 3 becomes
    // "0005" and then "0.005", while 12345 at scale 2 becomes "123.45".
    if (digits.size() <= d.scale) digits.insert(0, d.scale + 1 - digits.size(), '0');
    digits.insert(digits.size() - d.scale, ".");
  }
  // A zero magnitude prints without a sign, even when negative is set.
  if (d.negative && d.magnitude != 0) digits.insert(0, "-");
  return digits;
}

std::string format_money(std::int64_t units) {
  bool neg = units < 0;
  // Negating in unsigned arithmetic keeps INT64_MIN from overflowing.
  std::uint64_t mag = neg ? 0 - static_cast<std::uint64_t>(units) : static_cast<std::uint64_t>(units);
  std::string out = neg ? "-" : "";
  out += std::to_string(mag / 10000);
  // Units are ten-thousandths with trailing zeros trimmed: -12345 gives "-1.2345" and 15000 gives
  // "1.5".
  std::uint64_t frac = mag % 10000;
  if (frac) {
    std::string f = fmt::format("{:04}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

std::string format_guid(const Guid& g) {
  static constexpr char hex[] = "0123456789abcdef";
  // The first three groups are stored little-endian, so their bytes are reversed; the last 8 bytes
  // keep their order. Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 form.
  static constexpr int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    std::uint8_t b = g.b[order[i]];
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string_view mssql_type_name(std::uint8_t t) {
  switch (t) {
    case kNull: return "NULL";
    case kBit: case kBitN: return "BIT";
    case kInt1: return "TINYINT";
    case kInt2: return "SMALLINT";
    case kInt4: case kIntN: return "INT";
    case kInt8: return "BIGINT";
    case kDateTim4: return "SMALLDATETIME";
    case kFlt4: return "REAL";
    case kFlt8: case kFltN: return "FLOAT";
    case kMoney: case kMoneyN: return "MONEY";
    case kDateTime: case kDateTimN: return "DATETIME";
    case kMoney4: return "SMALLMONEY";
    case kGuid: return "UNIQUEIDENTIFIER";
    case kDecimal: case kDecimalN: return "DECIMAL";
    case kNumeric: case kNumericN: return "NUMERIC";
    case kDateN: return "DATE";
    case kTimeN: return "TIME";
    case kDateTime2N: return "DATETIME2";
    case kDateTimeOffsetN: return "DATETIMEOFFSET";
    case kBigVarBinary: return "VARBINARY";
    case kBigVarChar: return "VARCHAR";
    case kBigBinary: return "BINARY";
    case kBigChar: case kNChar: return "CHAR";
    case kNVarChar: return "NVARCHAR";
    case kXml: return "XML";
    case kText: return "TEXT";
    case kImage: return "IMAGE";
    case kNText: return "NTEXT";
    case kSsVariant: return "SQL_VARIANT";
    default: return "UNKNOWN";
  }
}

void convert_tds_value(CellSink& out, const RowValues& row, const std::vector<ColumnDesc>& columns, std::size_t index) {
  // An index beyond either the column list or the row gives null.
  if (index >= columns.size() || index >= row.size()) return out.null();
  const Value& v = row[index];
  switch (rule_of(columns[index].reported_type())) {
    case Rule::Boolean:
      if (auto b = std::get_if<bool>(&v)) return out.boolean(*b);
      break;
    case Rule::U8:
      if (auto x = std::get_if<std::uint8_t>(&v)) return out.integer(*x);
      break;
    case Rule::I16:
      if (auto x = std::get_if<std::int16_t>(&v)) return out.integer(*x);
      break;
    case Rule::I32:
      if (auto x = std::get_if<std::int32_t>(&v)) return out.integer(*x);
      break;
    case Rule::I64:
      if (auto x = std::get_if<std::int64_t>(&v)) return out.integer(*x);
      break;
    case Rule::AnyInt:
      // The nullable integer family tries each width, widest first.
      if (auto x = std::get_if<std::int64_t>(&v)) return out.integer(*x);
      if (auto x = std::get_if<std::int32_t>(&v)) return out.integer(*x);
      if (auto x = std::get_if<std::int16_t>(&v)) return out.integer(*x);
      if (auto x = std::get_if<std::uint8_t>(&v)) return out.integer(*x);
      break;
    case Rule::F32:
      if (auto x = std::get_if<float>(&v)) return out.real(static_cast<double>(*x));
      break;
    case Rule::F64:
      if (auto x = std::get_if<double>(&v)) return out.real(*x);
      break;
    case Rule::AnyFloat:
      if (auto x = std::get_if<double>(&v)) return out.real(*x);
      if (auto x = std::get_if<float>(&v)) return out.real(static_cast<double>(*x));
      break;
    case Rule::Decimal:
      if (auto x = std::get_if<Decimal>(&v)) return out.text(format_decimal(*x));
      if (auto x = std::get_if<Money>(&v)) return out.text(format_money(x->units));
      break;
    case Rule::DateTime:
      if (auto x = std::get_if<DateTime>(&v)) {
        // DATETIME ticks are 1/300 of a second: 300 ticks is 1e9 ns, one second past midnight.
        std::uint64_t ns_total = static_cast<std::uint64_t>(x->ticks) * 1000000000ull / 300;
        return out.text(date_time_text(kDays0001To1900 + x->days, ns_total / 1000000000ull,
                                              ns_total % 1000000000ull));
      }
      // SMALLDATETIME holds whole minutes since midnight and has no fraction.
      if (auto x = std::get_if<SmallDateTime>(&v))
        return out.text(date_time_text(kDays0001To1900 + x->days, x->minutes * 60ull, 0));
      // DATETIME2 falls under the DateTime rule; its date already counts from 0001-01-01.
      if (auto x = std::get_if<DateTime2>(&v)) {
        std::uint64_t ns = time_ns(x->time);
        return out.text(date_time_text(x->date.days, ns / 1000000000ull, ns % 1000000000ull));
      }
      break;
    case Rule::Date:
      if (auto x = std::get_if<Date>(&v)) return out.text(date_time_text(x->days, 0, 0, false));
      break;
    case Rule::Time:
      if (auto x = std::get_if<Time>(&v)) {
        std::uint64_t ns = time_ns(*x);
        // Time past 24 hours wraps to the same time of day.
        std::uint64_t s = ns / 1000000000ull % 86400;
        std::string txt = fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
        put_fraction(txt, ns % 1000000000ull);
        return out.text(txt);
      }
      break;
    case Rule::DateTimeOffset:
      if (auto x = std::get_if<DateTimeOffset>(&v)) {
        std::uint64_t ns = time_ns(x->time);
        // The shown wall-clock time is the stored time plus the offset: 10:00 with +120 prints
        // 12:00 +02:00.
        std::int64_t secs = static_cast<std::int64_t>(x->date.days) * 86400 +
                            static_cast<std::int64_t>(ns / 1000000000ull) + x->offset_minutes * 60ll;
        // A local time before 0001-01-01 is clamped to its start.
        if (secs < 0) secs = 0;
        std::string txt = date_time_text(secs / 86400, static_cast<std::uint64_t>(secs % 86400), ns % 1000000000ull);
        int off = x->offset_minutes;
        txt += fmt::format(" {}{:02}:{:02}", off < 0 ? '-' : '+', std::abs(off) / 60, std::abs(off) % 60);
        return out.text(txt);
      }
      break;
    case Rule::Guid:
      if (auto x = std::get_if<Guid>(&v)) return out.text(format_guid(*x));
      break;
    case Rule::Bytes:
      if (auto x = std::get_if<Bytes>(&v)) return out.bytes(std::span<const std::uint8_t>(*x));
      break;
    case Rule::Character:
      if (auto x = std::get_if<std::string>(&v)) return out.text(*x);
      break;
  }
  return out.null();
}

CellValue convert_tds_value(const RowValues& row, const std::vector<ColumnDesc>& columns, std::size_t index) {
  CellValueSink sink;
  convert_tds_value(sink, row, columns, index);
  return std::move(sink.value);
}

std::vector<Column> mssql_build_result_columns(const std::vector<ColumnDesc>& columns) {
  std::vector<Column> out;
  out.reserve(columns.size());
  for (const auto& c : columns) {
    Column col;
    col.name = c.name;
    // The type name follows the reported type code. Every column is marked nullable, whatever the
    // server sent.
    col.data_type = std::string(mssql_type_name(c.reported_type()));
    col.nullable = true;
    out.push_back(std::move(col));
  }
  return out;
}

}  // namespace lumvex::mssql
