#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lumvex/core/json/value.hpp"
#include "lumvex/oracle_thin/bytes.hpp"
#include "lumvex/oracle_thin/error.hpp"

namespace lumvex::oracle_thin {

// The server's data type codes; only these 25 are ever held.
enum class OracleType : std::uint8_t {
  Varchar = 1,
  Number = 2,
  BinaryInteger = 3,
  Long = 8,
  Rowid = 11,
  Date = 12,
  Raw = 23,
  LongRaw = 24,
  Char = 96,
  BinaryFloat = 100,
  BinaryDouble = 101,
  Cursor = 102,
  Object = 109,
  Clob = 112,
  Blob = 113,
  Bfile = 114,
  Json = 119,
  Vector = 127,
  Timestamp = 180,
  TimestampTz = 181,
  IntervalYm = 182,
  IntervalDs = 183,
  Urowid = 208,
  TimestampLtz = 231,
  Boolean = 252,
};

ThinResult<OracleType> oracle_type_from_code(std::uint8_t code);
constexpr std::uint8_t oracle_type_code(OracleType t) noexcept { return static_cast<std::uint8_t>(t); }
std::string_view oracle_type_name(OracleType t) noexcept;

struct OracleNumber {
  std::string value;  // decimal text; empty for the maximum negative value
  bool is_integer = false;
  bool is_max_negative = false;
  bool operator==(const OracleNumber&) const = default;
};

struct OracleDate {
  std::int32_t year = 0;
  std::uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool operator==(const OracleDate&) const = default;
};

struct OracleTimestamp {
  std::int32_t year = 0;
  std::uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t microsecond = 0;
  std::int8_t tz_hour_offset = 0;
  std::int8_t tz_minute_offset = 0;
  bool operator==(const OracleTimestamp&) const = default;
};

struct RowId {
  std::uint32_t rba = 0;
  std::uint16_t partition_id = 0;
  std::uint32_t block_num = 0;
  std::uint16_t slot_num = 0;
  bool operator==(const RowId&) const = default;
};

struct LobLocator {
  SharedBytes locator;
  std::uint64_t size = 0;
  std::uint32_t chunk_size = 0;
  OracleType oracle_type = OracleType::Clob;
  std::uint8_t csfrm = 0;
  bool operator==(const LobLocator& o) const {
    const bool same = locator == o.locator || (locator && o.locator && *locator == *o.locator);
    return same && size == o.size && chunk_size == o.chunk_size && oracle_type == o.oracle_type && csfrm == o.csfrm;
  }
};

struct LobValue {
  enum class Form : std::uint8_t { Inline, Locator, Empty, Null };
  Form form = Form::Null;
  SharedBytes inline_data;          // Inline
  std::optional<LobLocator> locator;  // Locator
  bool operator==(const LobValue&) const = default;
};

struct VectorElements {
  enum class Format : std::uint8_t { Float32 = 2, Float64 = 3, Int8 = 4, Binary = 5 };
  Format format = Format::Float32;
  std::vector<float> f32;
  std::vector<double> f64;
  std::vector<std::int8_t> i8;
  std::vector<std::uint8_t> binary;
  std::size_t count() const noexcept;
  bool operator==(const VectorElements&) const = default;
};

struct SparseVector {
  std::uint32_t num_dimensions = 0;
  std::vector<std::uint32_t> indices;
  VectorElements values;
  bool operator==(const SparseVector&) const = default;
};

struct OracleVector {
  bool sparse = false;
  VectorElements dense;  // when not sparse
  SparseVector sparse_data;
  bool operator==(const OracleVector&) const = default;
};

struct ColumnInfo {
  std::string name;
  OracleType oracle_type = OracleType::Varchar;
  std::uint32_t data_size = 0;
  std::uint32_t buffer_size = 0;
  std::int16_t precision = 0;
  std::int16_t scale = 0;
  bool nullable = true;
  std::uint8_t csfrm = 0;
  std::optional<std::string> type_schema, type_name, domain_schema, domain_name;
  bool is_json = false;
  bool is_oson = false;
  std::optional<std::uint32_t> vector_dimensions;
  std::optional<std::uint8_t> vector_format;
  std::optional<OracleType> element_type;
  bool operator==(const ColumnInfo&) const = default;
};

struct RefCursor {
  std::uint16_t cursor_id = 0;
  std::vector<ColumnInfo> columns;
  bool fetched = false;
  bool operator==(const RefCursor&) const = default;
};

struct DbObject;

// One value of the protocol. The alternatives' positions are the `Kind` numbers.
class OracleValue {
 public:
  enum class Kind : std::uint8_t {
    Null, String, Bytes, Integer, Float, Number, Date, Timestamp, RowId, Boolean, Lob, Json, Vector, Cursor,
    Collection
  };
  using Data = std::variant<std::monostate, std::string, Bytes, std::int64_t, double, OracleNumber, OracleDate,
                            OracleTimestamp, RowId, bool, LobValue, JsonValue, OracleVector, RefCursor,
                            std::shared_ptr<const DbObject>>;

  OracleValue() = default;
  static OracleValue null() { return {}; }
  static OracleValue string(std::string s) { return OracleValue(Data(std::in_place_index<1>, std::move(s))); }
  static OracleValue bytes(Bytes b) { return OracleValue(Data(std::in_place_index<2>, std::move(b))); }
  static OracleValue integer(std::int64_t v) { return OracleValue(Data(std::in_place_index<3>, v)); }
  static OracleValue real(double v) { return OracleValue(Data(std::in_place_index<4>, v)); }
  static OracleValue number(OracleNumber n) { return OracleValue(Data(std::in_place_index<5>, std::move(n))); }
  static OracleValue date(OracleDate d) { return OracleValue(Data(std::in_place_index<6>, d)); }
  static OracleValue timestamp(OracleTimestamp t) { return OracleValue(Data(std::in_place_index<7>, t)); }
  static OracleValue rowid(RowId r) { return OracleValue(Data(std::in_place_index<8>, r)); }
  static OracleValue boolean(bool b) { return OracleValue(Data(std::in_place_index<9>, b)); }
  static OracleValue lob(LobValue l) { return OracleValue(Data(std::in_place_index<10>, std::move(l))); }
  static OracleValue json(JsonValue j) { return OracleValue(Data(std::in_place_index<11>, std::move(j))); }
  static OracleValue vector(OracleVector v) { return OracleValue(Data(std::in_place_index<12>, std::move(v))); }
  static OracleValue cursor(RefCursor c) { return OracleValue(Data(std::in_place_index<13>, std::move(c))); }
  static OracleValue collection(DbObject o);

  Kind kind() const noexcept { return static_cast<Kind>(data.index()); }
  bool is_null() const noexcept { return data.index() == 0; }
  bool operator==(const OracleValue& o) const;

  Data data;

 private:
  explicit OracleValue(Data d) : data(std::move(d)) {}
};

struct DbObject {
  std::string type_name;
  std::vector<std::pair<std::string, OracleValue>> values;  // in insertion order
  std::vector<OracleValue> elements;
  bool is_collection = false;
  bool operator==(const DbObject&) const = default;
};

// The value stored under the upper-cased name, or nullptr.
const OracleValue* db_object_get(const DbObject& object, std::string_view name);
std::optional<std::int64_t> oracle_value_as_i64(const OracleValue& v);

// Diagnostic rendering, for logs and error texts.
std::string render(const OracleValue& v);
std::string render(const ColumnInfo& c);
std::string render(const OracleDate& d);

}  // namespace lumvex::oracle_thin
