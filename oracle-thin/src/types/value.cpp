/*
 * Holds the shared helpers for OracleValue: mapping wire type codes to OracleType, naming types,
 * comparing values, looking up DbObject fields without regard to case, converting to int64, and
 * render overloads that produce debug text in the form Name { field: value }. The payload sits in
 * a variant that every helper reads with std::get at the same index for each kind, from 1 for
 * String up to 14 for Collection.
 */
#include "lumvex/oracle_thin/types/value.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <unicode/unistr.h>

#include "lumvex/oracle_thin/types/number.hpp"

namespace lumvex::oracle_thin {

// Only the listed codes are cast to OracleType. Any other code fails with InvalidOracleType, and
// the code is kept in the error's a field.
ThinResult<OracleType> oracle_type_from_code(std::uint8_t code) {
  switch (code) {
    case 1: case 2: case 3: case 8: case 11: case 12: case 23: case 24: case 96: case 100: case 101: case 102:
    case 109: case 112: case 113: case 114: case 119: case 127: case 180: case 181: case 182: case 183: case 208:
    case 231: case 252:
      return static_cast<OracleType>(code);
    default: {
      ThinError e = ThinError::of_kind(ThinErrorKind::InvalidOracleType);
      e.a = code;
      return std::unexpected(e);
    }
  }
}

std::string_view oracle_type_name(OracleType t) noexcept {
  switch (t) {
    case OracleType::Varchar: return "Varchar";
    case OracleType::Number: return "Number";
    case OracleType::BinaryInteger: return "BinaryInteger";
    case OracleType::Long: return "Long";
    case OracleType::Rowid: return "Rowid";
    case OracleType::Date: return "Date";
    case OracleType::Raw: return "Raw";
    case OracleType::LongRaw: return "LongRaw";
    case OracleType::Char: return "Char";
    case OracleType::BinaryFloat: return "BinaryFloat";
    case OracleType::BinaryDouble: return "BinaryDouble";
    case OracleType::Cursor: return "Cursor";
    case OracleType::Object: return "Object";
    case OracleType::Clob: return "Clob";
    case OracleType::Blob: return "Blob";
    case OracleType::Bfile: return "Bfile";
    case OracleType::Json: return "Json";
    case OracleType::Vector: return "Vector";
    case OracleType::Timestamp: return "Timestamp";
    case OracleType::TimestampTz: return "TimestampTz";
    case OracleType::IntervalYm: return "IntervalYm";
    case OracleType::IntervalDs: return "IntervalDs";
    case OracleType::Urowid: return "Urowid";
    case OracleType::TimestampLtz: return "TimestampLtz";
    case OracleType::Boolean: return "Boolean";
  }
  // Reached only for a value outside the named enumerators, e.g. one cast from an unchecked code.
  return "Unknown";
}

// The object is moved into a shared pointer to const, so copies of the value share one DbObject
// that none of them can change.
OracleValue OracleValue::collection(DbObject o) {
  return OracleValue(Data(std::in_place_index<14>, std::make_shared<const DbObject>(std::move(o))));
}

bool OracleValue::operator==(const OracleValue& o) const {
  if (data.index() != o.data.index()) return false;
  // Collections compare by content. The same pointer, including both null, counts as equal;
  // otherwise both must be non-null and their objects equal.
  if (data.index() == 14) {
    const auto& a = std::get<14>(data);
    const auto& b = std::get<14>(o.data);
    return a == b || (a && b && *a == *b);
  }
  // Every other kind uses the variant's own equality, so a Float follows double comparison, where
  // NaN never equals itself.
  return data == o.data;
}

// Upper-cases name with ICU and returns the first entry whose key matches it exactly, or nullptr.
// Lookup is therefore case-insensitive only for keys stored in upper case: salary finds SALARY.
const OracleValue* db_object_get(const DbObject& object, std::string_view name) {
  std::string upper;
  icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), std::int32_t(name.size()))).toUpper().toUTF8String(upper);
  for (const auto& [k, v] : object.values)
    if (k == upper) return &v;
  return nullptr;
}

// Float values truncate toward zero and saturate: NaN gives 0, 1e30 gives the int64 maximum, and
// -2.9 gives -2. Number values go through number_to_i64, and every other kind, including Null,
// gives nullopt.
std::optional<std::int64_t> oracle_value_as_i64(const OracleValue& v) {
  switch (v.kind()) {
    case OracleValue::Kind::Integer: return std::get<3>(v.data);
    case OracleValue::Kind::Float: {
      const double d = std::get<4>(v.data);
      if (std::isnan(d)) return 0;
      // This literal rounds to 2^63, so any value not below 2^63 saturates instead of overflowing
      // the cast.
      if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
      // -2^63 is exact in a double, so only values at or below it return the minimum.
      if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(d);
    }
    case OracleValue::Kind::Number: {
      auto r = number_to_i64(std::get<5>(v.data));
      if (!r) return std::nullopt;
      return *r;
    }
    default: return std::nullopt;
  }
}

namespace {

std::string quoted(std::string_view s) { return fmt::format("\"{}\"", s); }
template <class T>
std::string opt(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, std::string>) return "Some(" + quoted(*v) + ")";
  else if constexpr (std::is_same_v<T, OracleType>) return "Some(" + std::string(oracle_type_name(*v)) + ")";
  else return fmt::format("Some({})", *v);
}

std::string render_columns(const std::vector<ColumnInfo>& cols) {
  std::string s = "[";
  for (std::size_t i = 0; i < cols.size(); ++i) s += (i ? ", " : "") + render(cols[i]);
  return s + "]";
}

}  // namespace

std::string render(const OracleDate& d) {
  return fmt::format("OracleDate {{ year: {}, month: {}, day: {}, hour: {}, minute: {}, second: {} }}", d.year,
                     d.month, d.day, d.hour, d.minute, d.second);
}

std::string render(const ColumnInfo& c) {
  return fmt::format(
      "ColumnInfo {{ name: {}, oracle_type: {}, data_size: {}, buffer_size: {}, precision: {}, scale: {}, "
      "nullable: {}, csfrm: {}, type_schema: {}, type_name: {}, domain_schema: {}, domain_name: {}, is_json: {}, "
      "is_oson: {}, vector_dimensions: {}, vector_format: {}, element_type: {} }}",
      quoted(c.name), oracle_type_name(c.oracle_type), c.data_size, c.buffer_size, c.precision, c.scale, c.nullable,
      c.csfrm, opt(c.type_schema), opt(c.type_name), opt(c.domain_schema), opt(c.domain_name), c.is_json, c.is_oson,
      opt(c.vector_dimensions), opt(c.vector_format), opt(c.element_type));
}

std::string render(const OracleValue& v) {
  switch (v.kind()) {
    case OracleValue::Kind::Null: return "Null";
    case OracleValue::Kind::String: return "String(" + quoted(std::get<1>(v.data)) + ")";
    // Bytes are listed as decimal numbers, e.g. Bytes([1, 255]).
    case OracleValue::Kind::Bytes: {
      const auto& b = std::get<2>(v.data);
      std::string s = "Bytes([";
      for (std::size_t i = 0; i < b.size(); ++i) s += fmt::format("{}{}", i ? ", " : "", b[i]);
      return s + "])";
    }
    case OracleValue::Kind::Integer: return fmt::format("Integer({})", std::get<3>(v.data));
    case OracleValue::Kind::Float: return fmt::format("Float({})", std::get<4>(v.data));
    case OracleValue::Kind::Number: {
      const auto& n = std::get<5>(v.data);
      return fmt::format("Number(OracleNumber {{ value: {}, is_integer: {}, is_max_negative: {} }})", quoted(n.value),
                         n.is_integer, n.is_max_negative);
    }
    case OracleValue::Kind::Date: return "Date(" + render(std::get<6>(v.data)) + ")";
    case OracleValue::Kind::Timestamp: {
      const auto& t = std::get<7>(v.data);
      return fmt::format(
          "Timestamp(OracleTimestamp {{ year: {}, month: {}, day: {}, hour: {}, minute: {}, second: {}, microsecond: "
          "{}, tz_hour_offset: {}, tz_minute_offset: {} }})",
          t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond, t.tz_hour_offset, t.tz_minute_offset);
    }
    case OracleValue::Kind::RowId: {
      const auto& r = std::get<8>(v.data);
      return fmt::format("RowId(RowId {{ rba: {}, partition_id: {}, block_num: {}, slot_num: {} }})", r.rba,
                         r.partition_id, r.block_num, r.slot_num);
    }
    case OracleValue::Kind::Boolean: return fmt::format("Boolean({})", std::get<9>(v.data));
    // The Locator form relies on locator being set, since its fields are read without a check.
    // Inline data and locator bytes are shown only by their size.
    case OracleValue::Kind::Lob: {
      const auto& l = std::get<10>(v.data);
      switch (l.form) {
        case LobValue::Form::Inline: return fmt::format("Lob(Inline({} bytes))", l.inline_data ? l.inline_data->size() : 0);
        case LobValue::Form::Locator:
          return fmt::format("Lob(Locator(LobLocator {{ locator: {} bytes, size: {}, chunk_size: {}, oracle_type: {}, _csfrm: {} }}))",
                             l.locator->locator ? l.locator->locator->size() : 0, l.locator->size,
                             l.locator->chunk_size, oracle_type_name(l.locator->oracle_type), l.locator->csfrm);
        case LobValue::Form::Empty: return "Lob(Empty)";
        case LobValue::Form::Null: return "Lob(Null)";
      }
      return "Lob";
    }
    case OracleValue::Kind::Json: return "Json(...)";
    case OracleValue::Kind::Vector: return "Vector(...)";
    case OracleValue::Kind::Cursor: {
      const auto& c = std::get<13>(v.data);
      return fmt::format("Cursor(RefCursor {{ cursor_id: {}, columns: {}, fetched: {} }})", c.cursor_id,
                         render_columns(c.columns), c.fetched);
    }
    // Shows only the type name and the element count, not the elements. The pointer is read
    // without a check, and collection() always sets it.
    case OracleValue::Kind::Collection: {
      const auto& o = std::get<14>(v.data);
      return fmt::format("Collection(DbObject {{ type_name: {}, elements: {} }})", quoted(o->type_name),
                         o->elements.size());
    }
  }
  return "Unknown";
}

}  // namespace lumvex::oracle_thin
