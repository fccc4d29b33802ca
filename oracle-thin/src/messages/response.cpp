/*
 * Reads the server's answers to calls: error and completion records, column descriptions, row
 * values, warnings, return parameters and server piggybacks. The whole-buffer readers
 * (read_describe_info, read_row_data, parse_dml_response) need a complete ReadBuffer.
 * QueryResponseReader instead takes packets as they arrive into an InputQueue and keeps its place
 * in Progress between them. feed calls read_available, which dispatches on that place to
 * read_message, read_described_columns, read_row and read_cell. Small parts are retried whole once
 * enough bytes are queued, while values advance piece by piece through CountedBytes into ThinRow
 * values or a ResultRows sink, bounded by ResponseLimits.
 */
#include "lumvex/oracle_thin/messages/response.hpp"

#include <fmt/format.h>

#include "lumvex/core/cell_sink.hpp"
#include "lumvex/core/encoding.hpp"
#include "lumvex/core/input_queue.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/oracle_thin/types/cells.hpp"
#include "lumvex/oracle_thin/types/date.hpp"
#include "lumvex/oracle_thin/types/float_rowid.hpp"
#include "lumvex/oracle_thin/types/number.hpp"
#include "lumvex/oracle_thin/types/oson.hpp"
#include "lumvex/oracle_thin/types/pickle.hpp"
#include "lumvex/oracle_thin/types/vector.hpp"

namespace lumvex::oracle_thin {
namespace {

#define TRY(expr)                                                  \
  do {                                                             \
    if (auto _r = (expr); !_r) return std::unexpected(_r.error()); \
  } while (0)
// Declares both var_r and var in the current scope, so each name can be set only once per block.
// Like TRY, it returns the error.
#define TRY_SET(var, expr)                                 \
  auto var##_r = (expr);                                   \
  if (!var##_r) return std::unexpected(var##_r.error());   \
  auto var = std::move(*var##_r)

ThinResult<void> skip_raw(ReadBuffer& b, std::size_t n) { return b.skip_bytes(n); }
ThinResult<void> skip_ubs(ReadBuffer& b, int n) {
  for (int i = 0; i < n; ++i) TRY(b.skip_ub());
  return {};
}

// Reads an error or completion record and keeps only the cursor id, code, row count and, for a
// nonzero code, the message. Every field before the code must still be consumed in order. Each of
// the three counted lists (n12, n13, n14) has one extra byte before its entries. with_tail
// consumes two more ub fields between the row count and the message.
ThinResult<ErrorInfo> read_error_body(ReadBuffer& b, bool with_tail) {
  ErrorInfo e;
  TRY(b.read_ub4());
  TRY(skip_ubs(b, 5));
  TRY_SET(cursor, b.read_ub2());
  e.cursor_id = cursor;
  TRY(b.read_sb2());
  TRY(skip_raw(b, 6));
  TRY(skip_ubs(b, 2));
  TRY(skip_raw(b, 1));
  TRY(skip_ubs(b, 3));
  TRY(skip_raw(b, 2));
  TRY(skip_ubs(b, 2));
  TRY_SET(n11, b.read_ub4());
  if (n11 > 0) TRY(b.skip_bytes_with_length());
  TRY_SET(n12, b.read_ub2());
  if (n12 > 0) {
    TRY(skip_raw(b, 1));
    for (std::uint32_t i = 0; i < n12; ++i) TRY(b.skip_ub());
  }
  TRY_SET(n13, b.read_ub4());
  if (n13 > 0) {
    TRY(skip_raw(b, 1));
    for (std::uint32_t i = 0; i < n13; ++i) TRY(b.skip_ub());
  }
  TRY_SET(n14, b.read_ub2());
  if (n14 > 0) {
    TRY(skip_raw(b, 1));
    for (std::uint32_t i = 0; i < n14; ++i) {
      TRY(b.skip_ub());
      TRY(b.read_str());
      TRY(skip_raw(b, 2));
    }
  }
  TRY_SET(code, b.read_ub4());
  e.code = code;
  TRY_SET(rows, b.read_ub8());
  e.row_count = rows;
  if (with_tail) TRY(skip_ubs(b, 2));
  // A zero code carries no message, so e.message stays empty.
  if (e.code != 0) {
    TRY_SET(text, b.read_str());
    if (text) e.message = trim_to_string(std::move(*text));
  }
  return e;
}

// Code 1403 ends a fetch the same way 0 does, as a completion rather than an error.
bool is_completion(std::uint32_t code) { return code == 0 || code == 1403; }

bool all_ascii(ByteView d) {
  for (auto c : d)
    if (c & 0x80) return false;
  return true;
}

// Most text is ASCII, which needs no check of its sequences.
std::string text_of(ByteView d) {
  if (all_ascii(d)) return std::string(reinterpret_cast<const char*>(d.data()), d.size());
  return utf8_lossy(d);
}

// Adds the column name, or (unnamed), to the front of a data-conversion error.
ThinError conversion(const ColumnInfo& c, std::string_view what) {
  return ThinError::data_conversion(fmt::format("column {}: {}", c.name.empty() ? "(unnamed)" : c.name, what));
}

// A type the reader cannot decode comes back as a readable string with the type name and hex
// bytes, not as an error, so the row still completes.
OracleValue unsupported(const ColumnInfo& c, const Bytes& data) {
  return OracleValue::string(fmt::format("unsupported type {} (hex {})", oracle_type_name(c.oracle_type),
                                         hex_encode(data.data(), data.size())));
}

bool is_json_column(const ColumnInfo& c) { return c.oracle_type == OracleType::Json || c.is_json; }

// The numbers before a LOB-like value's bytes; `present` false: a NULL with nothing after.
struct LobHead {
  bool present = false;
  std::uint64_t size = 0;
  std::uint32_t chunk = 0;
};

// The ub4 count only marks presence: 0 means NULL with nothing after it. BFILE values carry no
// size or chunk, so both stay 0.
ThinResult<LobHead> read_lob_head(ReadBuffer& b, const ColumnInfo& c) {
  LobHead h;
  TRY_SET(n, b.read_ub4());
  if (n == 0) return h;
  h.present = true;
  if (c.oracle_type != OracleType::Bfile) {
    TRY_SET(s, b.read_ub8());
    TRY_SET(k, b.read_ub4());
    h.size = s;
    h.chunk = k;
  }
  return h;
}

// JSON and VECTOR images are followed by a second byte string (their locator).
bool lob_has_locator_after(const ColumnInfo& c) { return is_json_column(c) || c.oracle_type == OracleType::Vector; }

// A LOB-like value from its head and its first byte string (the locator, or the image).
ThinResult<OracleValue> lob_like_value(const ColumnInfo& c, const LobHead& h, std::optional<Bytes> first) {
  const bool json = is_json_column(c);
  // NULL depends on the column: JSON null for JSON columns, a plain NULL for VECTOR, and a
  // LobValue of Form Null for the rest.
  if (!h.present) {
    if (json) return OracleValue::json(JsonValue::null());
    if (c.oracle_type == OracleType::Vector) return OracleValue::null();
    return OracleValue::lob(LobValue{LobValue::Form::Null, nullptr, std::nullopt});
  }
  if (json) {
    // A present JSON value with no image bytes reads as JSON null, and a VECTOR in the same case
    // reads as NULL.
    if (!first || first->empty()) return OracleValue::json(JsonValue::null());
    auto v = decode_oson(*first);
    if (!v) return std::unexpected(conversion(c, "OSON image does not decode: " + v.error().text()));
    return OracleValue::json(std::move(*v));
  }
  if (c.oracle_type == OracleType::Vector) {
    if (!first || first->empty()) return OracleValue::null();
    auto v = decode_vector(*first);
    if (!v) return std::unexpected(conversion(c, "VECTOR image does not decode: " + v.error().text()));
    return OracleValue::vector(std::move(*v));
  }
  // A present LOB with no locator bytes is kept as Form Empty. Otherwise the locator bytes are
  // shared, together with the size and chunk from the head and the column's type and csfrm.
  if (!first || first->empty()) return OracleValue::lob(LobValue{LobValue::Form::Empty, nullptr, std::nullopt});
  LobLocator loc{std::make_shared<const Bytes>(std::move(*first)), h.size, h.chunk, c.oracle_type, c.csfrm};
  return OracleValue::lob(LobValue{LobValue::Form::Locator, nullptr, std::move(loc)});
}

ThinResult<OracleValue> read_lob_like(ReadBuffer& b, const ColumnInfo& c) {
  TRY_SET(head, read_lob_head(b, c));
  // The byte string is read only after a present head. For JSON and VECTOR, the second string
  // after it is consumed and dropped.
  if (!head.present) return lob_like_value(c, head, std::nullopt);
  TRY_SET(first, b.read_bytes_with_length());
  if (lob_has_locator_after(c)) TRY(b.skip_bytes_with_length());
  return lob_like_value(c, head, std::move(first));
}

// The fields before an object value's image: true when an image follows.
ThinResult<bool> read_object_head(ReadBuffer& b) {
  // The first two counted fields are skipped by their raw ub4 lengths, and the third as a
  // length-prefixed string. Only the ub4 between the two ub2s decides whether an image follows.
  TRY_SET(n1, b.read_ub4());
  if (n1 > 0) TRY(b.skip_bytes(n1));
  TRY_SET(n2, b.read_ub4());
  if (n2 > 0) TRY(b.skip_bytes(n2));
  TRY_SET(n3, b.read_ub4());
  if (n3 > 0) TRY(b.skip_bytes_with_length());
  TRY(b.read_ub2());
  TRY_SET(len, b.read_ub4());
  TRY(b.read_ub2());
  return len != 0;
}

// An image whose first byte lacks the 0x08 bit is not decoded and is kept whole under _raw_data.
// With the bit set, it goes to read_collection_column. A missing or empty image is NULL.
ThinResult<OracleValue> object_value(const ColumnInfo& c, std::optional<Bytes> image) {
  if (!image || image->empty()) return OracleValue::null();
  DbObject o;
  o.type_name = c.type_name.value_or("UNKNOWN");
  if (((*image)[0] & 0x08) == 0) {
    o.values.emplace_back("_raw_data", OracleValue::bytes(std::move(*image)));
    return OracleValue::collection(std::move(o));
  }
  return read_collection_column(c, *image);
}

ThinResult<OracleValue> read_object(ReadBuffer& b, const ColumnInfo& c) {
  TRY_SET(has_image, read_object_head(b));
  if (!has_image) return OracleValue::null();
  TRY_SET(image, b.read_bytes_with_length());
  return object_value(c, std::move(image));
}

}  // namespace

// The two error readers differ only in the two ub fields that with_tail consumes.
ThinResult<ErrorInfo> read_error_info(ReadBuffer& b) { return read_error_body(b, true); }
ThinResult<ErrorInfo> read_call_error_info(ReadBuffer& b) { return read_error_body(b, false); }

namespace {

// The count of the columns that follow; above the cap the answer is refused before any is read.
ThinResult<std::uint32_t> read_describe_head(ReadBuffer& b) {
  TRY(b.skip_ub());
  TRY_SET(count, b.read_ub4());
  // A count above kMaxDescribedColumns fails here, before any column vector is reserved.
  if (count > kMaxDescribedColumns)
    return std::unexpected(ThinError::protocol(
        fmt::format("describe information of {} columns; at most {} are read", count, kMaxDescribedColumns)));
  // The extra byte is present only when columns follow.
  if (count > 0) TRY(skip_raw(b, 1));
  return count;
}

// Reads one column in wire order. The field version v gates the later fields (8, 17, 20, 24), so a
// wrong version misaligns every column after this one. An unknown type code is kept as VARCHAR2.
ThinResult<ColumnInfo> read_describe_column(ReadBuffer& b, std::uint8_t v) {
  ColumnInfo c;
  TRY_SET(type, b.read_u8());
  auto t = oracle_type_from_code(type);
  c.oracle_type = t ? *t : OracleType::Varchar;
  TRY(skip_raw(b, 1));
  TRY_SET(precision, b.read_u8());
  TRY_SET(scale, b.read_u8());
  c.precision = precision;
  c.scale = scale;
  TRY_SET(buffer, b.read_ub4());
  TRY(skip_ubs(b, 2));
  TRY(b.read_bytes_with_length());
  TRY(skip_ubs(b, 2));
  TRY(b.read_u8());
  TRY_SET(max_size, b.read_ub4());
  // When the server gives no maximum size, the buffer size is used: max 0 with buffer 40 gives
  // data_size 40.
  c.data_size = max_size != 0 ? max_size : buffer;
  // The define request sends this as the column's buffer size.
  c.buffer_size = buffer;
  if (v >= 8) TRY(b.skip_ub());
  TRY(b.read_u8());
  TRY(skip_raw(b, 1));
  TRY_SET(name_len, b.read_ub4());
  // The name is read only when its ub4 length is nonzero; a null string leaves the name empty.
  if (name_len > 0) {
    TRY_SET(name, b.read_str());
    if (name) c.name = std::move(*name);
  }
  // The owner and name of an object column's type.
  for (auto* field : {&c.type_schema, &c.type_name}) {
    TRY_SET(n, b.read_ub4());
    if (n == 0) continue;
    TRY_SET(text, b.read_str());
    if (text && !text->empty()) *field = std::move(*text);
  }
  TRY(skip_ubs(b, 2));
  if (v >= 17) {
    TRY(b.read_str_with_ub4_length());
    TRY(b.read_str_with_ub4_length());
  }
  if (v >= 20) {
    // From version 20, a list of key/value string pairs may follow, each pair followed by one ub.
    // All of it is passed over.
    TRY_SET(n, b.read_ub4());
    if (n > 0) {
      TRY(skip_raw(b, 1));
      TRY_SET(m, b.read_ub4());
      TRY(skip_raw(b, 1));
      for (std::uint32_t k = 0; k < m; ++k) {
        TRY_SET(kl, b.read_ub4());
        if (kl > 0) TRY(b.read_str());
        TRY_SET(vl, b.read_ub4());
        if (vl > 0) TRY(b.read_str());
        TRY(b.skip_ub());
      }
      TRY(b.skip_ub());
    }
  }
  if (v >= 24) {
    TRY(b.skip_ub());
    TRY(skip_raw(b, 2));
  }
  return c;
}

// Two optional length-prefixed blobs around four ubs, all consumed and dropped.
ThinResult<void> read_describe_tail(ReadBuffer& b) {
  TRY_SET(t1, b.read_ub4());
  if (t1 > 0) TRY(b.skip_bytes_with_length());
  TRY(skip_ubs(b, 4));
  TRY_SET(t2, b.read_ub4());
  if (t2 > 0) TRY(b.skip_bytes_with_length());
  return {};
}

}  // namespace

// The whole-buffer form: every column and the tail must already be in b. A count of 0 returns at
// once and reads no tail.
ThinResult<std::vector<ColumnInfo>> read_describe_info(ReadBuffer& b, std::uint8_t v) {
  TRY_SET(count, read_describe_head(b));
  std::vector<ColumnInfo> cols;
  if (count == 0) return cols;
  cols.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    TRY_SET(c, read_describe_column(b, v));
    cols.push_back(std::move(c));
  }
  TRY(read_describe_tail(b));
  return cols;
}

// Consumes a row header and keeps nothing. It reads one byte, four ubs, a raw block of n bytes
// with its own leading byte, and an optional length-prefixed string.
ThinResult<void> skip_row_header(ReadBuffer& b) {
  TRY(skip_raw(b, 1));
  TRY(skip_ubs(b, 4));
  TRY_SET(n, b.read_ub4());
  if (n > 0) {
    TRY(skip_raw(b, 1));
    TRY(b.skip_bytes(n));
  }
  TRY_SET(m, b.read_ub4());
  if (m > 0) TRY(b.skip_bytes_with_length());
  return {};
}

namespace {

// A value's bytes. The short form (one length byte) is read in place from `base`, the bytes
// under the buffer, when the caller has them: the path of nearly every cell of every row.
inline ThinResult<std::optional<ByteView>> value_bytes(ReadBuffer& b, const std::uint8_t* base, Bytes& scratch) {
  // Without base, or with no bytes left, the buffer's own reader does all the work.
  if (base) {
    const std::size_t left = b.remaining();
    if (left > 0) {
      const std::uint8_t* p = base + b.position();
      if (*p == 0xFF) {
        TRY(b.skip_bytes(1));
        return std::optional<ByteView>();
      }
      // Only lengths below 0xFD are the short form; 0xFD and above fall through. The value must
      // also fit in what remains. With 4 bytes left, 03 41 42 43 gives a view of ABC and skips 4,
      // but a length of 4 falls through to read_view_with_length. A length byte of 0 gives an
      // empty view, which scalar_value treats as NULL.
      if (*p < 0xFD && std::size_t(*p) < left) {
        const ByteView view(p + 1, *p);
        TRY(b.skip_bytes(std::size_t(*p) + 1));
        return std::optional<ByteView>(view);
      }
    }
  }
  return b.read_view_with_length(scratch);
}

// How a column's value lies on the wire.
enum class CellForm : std::uint8_t {
  Plain,   // one byte string
  Long,    // one byte string, then two numbers
  Lob,     // numbers, the locator or image, for JSON and VECTOR a second byte string
  Object,  // numbers, then the image
  Cursor,  // a describe information and the cursor id
};

// LOB types and columns flagged is_json take the Lob form. Every type not listed is Plain, so an
// unknown type is read as one byte string.
CellForm cell_form(const ColumnInfo& c) {
  switch (c.oracle_type) {
    case OracleType::Cursor: return CellForm::Cursor;
    case OracleType::Object: return CellForm::Object;
    case OracleType::Clob:
    case OracleType::Blob:
    case OracleType::Bfile:
    case OracleType::Json:
    case OracleType::Vector: return CellForm::Lob;
    default: break;
  }
  if (c.is_json) return CellForm::Lob;
  if (c.oracle_type == OracleType::Long || c.oracle_type == OracleType::LongRaw) return CellForm::Long;
  return CellForm::Plain;
}

// A Plain or Long value from its bytes; NULL when there are none.
ThinResult<OracleValue> scalar_value(std::optional<ByteView> data, const ColumnInfo& c) {
  // An empty byte string is NULL as well, so an empty VARCHAR2 value reads as NULL.
  if (!data || data->empty()) return OracleValue::null();
  const ByteView d = *data;
  switch (c.oracle_type) {
    case OracleType::Varchar:
    case OracleType::Long:
    // LONG is text here, while LONG RAW goes to the bytes case.
    case OracleType::Char: return OracleValue::string(text_of(d));
    case OracleType::Number: {
      TRY_SET(n, decode_number(d));
      return OracleValue::number(std::move(n));
    }
    case OracleType::Date: {
      TRY_SET(dt, decode_date(d));
      return OracleValue::date(dt);
    }
    case OracleType::Raw:
    case OracleType::LongRaw: return OracleValue::bytes(Bytes(d.begin(), d.end()));
    case OracleType::Timestamp:
    case OracleType::TimestampTz:
    case OracleType::TimestampLtz: {
      TRY_SET(ts, decode_timestamp(d));
      return OracleValue::timestamp(ts);
    }
    case OracleType::BinaryFloat:
      // A BINARY_FLOAT image must be exactly 4 bytes; any other size is a conversion error that
      // names the column.
      if (d.size() != 4) return std::unexpected(conversion(c, fmt::format("BINARY_FLOAT image of {} bytes", d.size())));
      return OracleValue::real(double(decode_binary_float(d)));
    case OracleType::BinaryDouble:
      if (d.size() != 8) return std::unexpected(conversion(c, fmt::format("BINARY_DOUBLE image of {} bytes", d.size())));
      return OracleValue::real(decode_binary_double(d));
    default: return unsupported(c, Bytes(d.begin(), d.end()));
  }
}

// A cursor value is one skipped byte, the cursor's full describe information, and then its id as a
// ub2.
ThinResult<OracleValue> read_cursor(ReadBuffer& b, std::uint8_t v) {
  TRY(skip_raw(b, 1));
  TRY_SET(cols, read_describe_info(b, v));
  TRY_SET(id, b.read_ub2());
  return OracleValue::cursor(RefCursor{id, std::move(cols), false});
}

// Cursor, Object and Lob forms go to their own readers and ignore base. Plain and Long share the
// byte-string path, and Long then passes over its two trailing numbers.
ThinResult<OracleValue> read_value(ReadBuffer& b, const std::uint8_t* base, const ColumnInfo& c, std::uint8_t v) {
  const CellForm form = cell_form(c);
  switch (form) {
    case CellForm::Cursor: return read_cursor(b, v);
    case CellForm::Object: return read_object(b, c);
    case CellForm::Lob: return read_lob_like(b, c);
    case CellForm::Plain:
    case CellForm::Long: break;
  }
  // thread_local, so each thread reuses one buffer's memory. A view returned by value_bytes may
  // point into it until the next call on that thread.
  thread_local Bytes scratch;
  TRY_SET(data, value_bytes(b, base, scratch));
  if (form == CellForm::Long) {
    // The view may point into the buffer: keep it while the two trailing numbers are read.
    if (data && data->data() != scratch.data()) {
      const ByteView view = *data;
      TRY(b.skip_ub2_pair());
      data = view;
    } else {
      TRY(b.skip_ub2_pair());
    }
  }
  return scalar_value(data, c);
}

}  // namespace

// With no base pointer, every value goes through the buffer's own reader.
ThinResult<OracleValue> read_column_value(ReadBuffer& b, const ColumnInfo& c, std::uint8_t v) {
  return read_value(b, nullptr, c, v);
}

namespace {

void cell_text(ByteView d, CellSink& sink) {
  if (all_ascii(d)) {
    sink.text(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  } else {
    sink.text(utf8_lossy(d));
  }
}

// A Plain or Long value into a cell: the common scalar types without an intermediate value.
ThinResult<void> scalar_cell(std::optional<ByteView> data, const ColumnInfo& c, CellSink& sink, const CellStyle& style) {
  // The types listed here are written straight into the sink. All other types go through
  // scalar_value and write_styled_cell.
  switch (c.oracle_type) {
    case OracleType::Varchar:
    case OracleType::Char:
    case OracleType::Number:
    case OracleType::Raw:
    case OracleType::Date:
    case OracleType::Timestamp:
    case OracleType::TimestampTz:
    case OracleType::TimestampLtz:
    case OracleType::BinaryDouble:
    case OracleType::BinaryFloat:
      break;
    default: {
      TRY_SET(value, scalar_value(data, c));
      write_styled_cell(value, sink, style);
      return {};
    }
  }
  if (!data || data->empty()) {
    sink.null();
    return {};
  }
  const ByteView d = *data;
  switch (c.oracle_type) {
    case OracleType::Number:
      // A number that fits an i64 goes out as an integer; any other keeps its decimal form through
      // an OracleValue.
      if (auto i = decode_number_i64(d)) {
        sink.integer(*i);
      } else {
        TRY_SET(n, decode_number(d));
        write_styled_cell(OracleValue::number(std::move(n)), sink, style);
      }
      return {};
    case OracleType::Raw: write_binary_cell(d, sink, style); return {};
    case OracleType::Date: {
      TRY_SET(dt, decode_date(d));
      write_date_cell(dt, sink, style);
      return {};
    }
    case OracleType::Timestamp:
    case OracleType::TimestampTz:
    case OracleType::TimestampLtz: {
      TRY_SET(ts, decode_timestamp(d));
      write_timestamp_cell(ts, sink, style);
      return {};
    }
    case OracleType::BinaryDouble:
      if (d.size() != 8) return std::unexpected(conversion(c, fmt::format("BINARY_DOUBLE image of {} bytes", d.size())));
      sink.real(decode_binary_double(d));
      return {};
    case OracleType::BinaryFloat:
      if (d.size() != 4) return std::unexpected(conversion(c, fmt::format("BINARY_FLOAT image of {} bytes", d.size())));
      sink.real(double(decode_binary_float(d)));
      return {};
    // Only VARCHAR2 and CHAR reach this case, the listed types without a case of their own.
    default: cell_text(d, sink); return {};
  }
}

ThinResult<void> read_cell(ReadBuffer& b, const std::uint8_t* base, const ColumnInfo& c, std::uint8_t v, CellSink& sink,
                           const CellStyle& style) {
  // Only Plain columns take the direct path; Long, Lob, Object and Cursor build a value first.
  if (cell_form(c) != CellForm::Plain) {
    TRY_SET(value, read_value(b, base, c, v));
    write_styled_cell(value, sink, style);
    return {};
  }
  thread_local Bytes scratch;
  TRY_SET(data, value_bytes(b, base, scratch));
  return scalar_cell(data, c, sink, style);
}

// Bit i lives in byte i/8, lowest bit first. With no vector, or for a column beyond its bytes, the
// column counts as sent. Example: bits {0x05} send columns 0 and 2 and repeat column 1.
bool column_sent(const std::optional<Bytes>& bits, std::size_t i) {
  return !bits || i / 8 >= bits->size() || ((*bits)[i / 8] >> (i % 8)) & 1;
}

// A column that was not sent repeats the previous row's cell, or NULL when there is none. On a
// read error, the half-written row is cancelled so the sink holds only whole rows.
ThinResult<void> row_cells(ReadBuffer& b, const std::uint8_t* base, const std::vector<ColumnInfo>& columns,
                           std::uint8_t v, const std::optional<Bytes>& bits, ResultRows& out, const CellStyle& style) {
  // Taken before begin_row, so back() still refers to the last complete row.
  const bool has_previous = !out.empty();
  out.begin_row();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (column_sent(bits, i)) {
      if (auto r = read_cell(b, base, columns[i], v, out, style); !r) {
        out.cancel_row();
        return r;
      }
    } else if (has_previous && out.back().size() > i) {
      out.push_value(out.back().at(i));
    } else {
      out.null();
    }
  }
  out.end_row();
  return {};
}

// Works like row_cells, but repeated values come from previous, which the caller supplies. A null
// previous makes every unsent column NULL.
ThinResult<ThinRow> row_data(ReadBuffer& b, const std::uint8_t* base, const std::vector<ColumnInfo>& columns,
                             std::uint8_t v, const std::optional<Bytes>& bits, const std::vector<OracleValue>* previous) {
  ThinRow row;
  row.values.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (column_sent(bits, i)) {
      auto value = read_value(b, base, columns[i], v);
      if (!value) return std::unexpected(std::move(value.error()));
      row.values.push_back(std::move(*value));
    } else if (previous && previous->size() > i) {
      row.values.push_back((*previous)[i]);
    } else {
      row.values.push_back(OracleValue::null());
    }
  }
  return row;
}

}  // namespace

ThinResult<void> read_row_cells(ReadBuffer& b, const std::vector<ColumnInfo>& columns, std::uint8_t v,
                                const std::optional<Bytes>& bits, ResultRows& out, const CellStyle& style) {
  return row_cells(b, nullptr, columns, v, bits, out, style);
}

ThinResult<ThinRow> read_row_data(ReadBuffer& b, const std::vector<ColumnInfo>& columns, std::uint8_t v,
                                  const std::optional<Bytes>& bits, const std::vector<OracleValue>* previous) {
  return row_data(b, nullptr, columns, v, bits, previous);
}

ThinResult<void> read_warning(ReadBuffer& b) {
  TRY_SET(number, b.read_ub2());
  TRY_SET(length, b.read_ub2());
  TRY(b.skip_ub());
  // The warning text is read only when both the number and the length are nonzero.
  if (number != 0 && length != 0) TRY(b.read_bytes_with_length());
  return {};
}

// Everything before the row counts is consumed and dropped. The counts are read only when asked
// for and when more than 3 bytes remain. Otherwise the result is an empty optional, not an empty
// list.
ThinResult<std::optional<std::vector<std::uint64_t>>> read_return_parameters(ReadBuffer& b, bool want_row_counts) {
  TRY_SET(n, b.read_ub2());
  for (std::uint32_t i = 0; i < n; ++i) TRY(b.skip_ub());
  TRY_SET(m, b.read_ub2());
  TRY(b.skip_bytes(m));
  TRY_SET(k, b.read_ub2());
  for (std::uint32_t i = 0; i < k; ++i) {
    TRY(b.read_bytes_with_length());
    TRY(b.read_bytes_with_length());
    TRY(b.skip_ub());
  }
  TRY_SET(r, b.read_ub2());
  TRY(b.skip_bytes(r));
  if (!want_row_counts || b.remaining() <= 3) return std::optional<std::vector<std::uint64_t>>();
  TRY_SET(count, b.read_ub4());
  std::vector<std::uint64_t> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    TRY_SET(x, b.read_ub8());
    out.push_back(x);
  }
  return std::optional<std::vector<std::uint64_t>>(std::move(out));
}

// Each known opcode's fields are consumed and dropped; opcodes 1 and 3 carry nothing. An unknown
// opcode is an error because its length is unknown, so the rest of the message could not be found.
ThinResult<void> read_server_piggyback(ReadBuffer& b) {
  TRY_SET(op, b.read_u8());
  switch (op) {
    case 1:
    case 3: return {};
    case 2:
      TRY(b.read_ub2());
      return b.skip_bytes_with_length();
    case 4: {
      TRY(b.skip_ub());
      TRY(skip_raw(b, 1));
      TRY_SET(n, b.read_ub2());
      if (n > 0) {
        TRY(skip_raw(b, 1));
        for (std::uint32_t i = 0; i < n; ++i) {
          TRY_SET(k, b.read_ub2());
          if (k > 0) TRY(b.skip_bytes_with_length());
          TRY_SET(val, b.read_ub2());
          if (val > 0) TRY(b.skip_bytes_with_length());
          TRY(b.skip_ub());
        }
      }
      return skip_ubs(b, 3);
    }
    case 5: {
      TRY(b.skip_ub());
      TRY(skip_raw(b, 1));
      TRY_SET(n, b.read_ub2());
      TRY(skip_raw(b, 1));
      for (std::uint32_t i = 0; i < n; ++i) {
        TRY_SET(k, b.read_ub2());
        if (k > 0) TRY(b.read_bytes_with_length());
        TRY_SET(val, b.read_ub2());
        if (val > 0) TRY(b.read_bytes_with_length());
        TRY(b.skip_ub());
      }
      return b.skip_ub();
    }
    case 7: {
      TRY(b.read_bytes_with_length());
      return {};
    }
    case 8: {
      TRY(b.skip_ub());
      TRY(skip_raw(b, 1));
      TRY(skip_ubs(b, 2));
      TRY(skip_raw(b, 1));
      TRY_SET(n, b.read_ub4());
      if (n > 0) TRY(b.skip_bytes_with_length());
      return {};
    }
    case 9:
      TRY(b.skip_ub());
      return skip_raw(b, 1);
    case 10:
      TRY(b.skip_ub());
      TRY(skip_raw(b, 1));
      return skip_ubs(b, 3);
    default: return std::unexpected(ThinError::protocol(fmt::format("unknown server-side piggyback opcode {}", op)));
  }
}

namespace {

// The most bytes one message, column description or cell's fixed fields may take. These are
// read whole once all their bytes are there, so this also bounds what waits for a packet.
constexpr std::size_t kMaxPartBytes = std::size_t{256} << 10;

// One counted byte string read as it arrives: the short form, or the chunked form chunk by
// chunk, gathered into one value (or passed over) without reading any byte twice.
class CountedBytes {
 public:
  // Must be called before advance for each new value, since it resets every field including the
  // gathered bytes. cap bounds only the chunked form's total.
  void start(bool keep, std::size_t cap) {
    at_ = At::Length;
    keep_ = keep;
    cap_ = cap;
    null_ = false;
    in_place_ = false;
    left_ = 0;
    total_ = 0;
    bytes_.clear();
  }

  // True once the whole string is read; false when the queue ran out first (what was read is
  // gathered and may be committed).
  ThinResult<bool> advance(InputQueue& in) {
    for (;;) {
      switch (at_) {
        case At::Length: {
          if (in.available() < 1) return false;
          const std::uint8_t b = in.unread()[0];
          // 0xFF marks NULL and 0 marks an empty value; each takes a single byte.
          if (b == 0xFF || b == 0) {
            in.skip(1);
            null_ = b == 0xFF;
            at_ = At::Done;
            return true;
          }
          // 0xFE starts the chunked form, in which chunks follow until one has length 0.
          if (b == 0xFE) {
            in.skip(1);
            at_ = At::ChunkLength;
            break;
          }
          // 0xFD is followed by one length byte, and both are read only once both are queued.
          if (b == 0xFD) {
            if (in.available() < 2) return false;
            left_ = in.unread()[1];
            in.skip(2);
            at_ = At::Short;
            break;
          }
          // When the whole short value is already queued, it is viewed where it lies rather than
          // copied.
          if (in.available() >= std::size_t(b) + 1) {
            // Nearly every value: read where it lies.
            in.skip(1);
            const auto v = in.take(b);
            direct_ = ByteView(v.data(), v.size());
            in_place_ = true;
            at_ = At::Done;
            return true;
          }
          // Otherwise the short value is gathered as it arrives, in the Short state.
          in.skip(1);
          left_ = b;
          at_ = At::Short;
          break;
        }
        case At::ChunkLength: {
          const auto u = in.unread();
          if (u.empty()) return false;
          // A chunk length starts with a byte whose low 7 bits count the big-endian length bytes
          // after it, at most 4. Example: 01 05 announces a chunk of 5 bytes, and 00 ends the
          // value.
          const unsigned len = u[0] & 0x7Fu;
          if (len > 4) return std::unexpected(ThinError::invalid_length_indicator(std::uint8_t(len)));
          if (u.size() < len + 1) return false;
          std::uint64_t n = 0;
          for (unsigned i = 0; i < len; ++i) n = (n << 8) | u[1 + i];
          in.skip(len + 1);
          if (n == 0) {
            at_ = At::Done;
            return true;
          }
          // cap_ - total_ cannot underflow, because total_ only grows by amounts already checked
          // against it. With cap 100, chunks of 60 and then 50 fail on the second.
          if (n > cap_ - total_)
            return std::unexpected(
                ThinError::data_conversion(fmt::format("a value of more than the {} bytes the client reads", cap_)));
          total_ += std::size_t(n);
          left_ = std::size_t(n);
          at_ = At::Chunk;
          break;
        }
        case At::Short:
        case At::Chunk: {
          // take_some returns up to left_ of the bytes queued. When keep_ is false they are
          // consumed and dropped.
          const auto got = in.take_some(left_);
          if (keep_) bytes_.insert(bytes_.end(), got.begin(), got.end());
          left_ -= got.size();
          if (left_ > 0) return false;
          if (at_ == At::Short) {
            at_ = At::Done;
            return true;
          }
          at_ = At::ChunkLength;
          break;
        }
        case At::Done: return true;
      }
    }
  }

  // Once read: none for NULL, else the bytes (where they lie in the queue, or gathered).
  std::optional<ByteView> view() const {
    // A value that was neither kept nor read in place gives an empty view.
    if (null_) return std::nullopt;
    return in_place_ ? direct_ : ByteView(bytes_);
  }
  // An in-place value is copied; a gathered one is moved out.
  std::optional<Bytes> take() {
    if (null_) return std::nullopt;
    if (in_place_) return Bytes(direct_.begin(), direct_.end());
    return std::move(bytes_);
  }
  // Gathered rather than in place: read in one piece, or long enough to be measured.
  bool gathered() const { return !in_place_; }
  // A value read in place is copied before the queue moves on.
  void own() {
    // Must run before the queue commits past the value, since direct_ points into the queue.
    if (!in_place_) return;
    bytes_.assign(direct_.begin(), direct_.end());
    in_place_ = false;
  }

 private:
  enum class At : std::uint8_t { Length, Short, ChunkLength, Chunk, Done };
  At at_ = At::Done;
  bool keep_ = true;
  bool null_ = false;
  bool in_place_ = false;
  std::size_t cap_ = 0;
  std::size_t left_ = 0;
  std::size_t total_ = 0;
  ByteView direct_;
  Bytes bytes_;
};

ThinError too_large(std::string_view what, std::size_t limit) {
  return ThinError::protocol(fmt::format("{} of more than {} bytes", what, limit));
}

}  // namespace

// Where the reader stands between two packets.
struct QueryResponseReader::Progress {
  // The queue is bounded by cap, which is kMaxPartBytes for every reader built in this file.
  explicit Progress(std::size_t cap) : in(cap) {}

  // at names the next part to read, and cell names the step within the current cell. A read can
  // therefore stop between any two steps and resume with the next packet.
  enum class At : std::uint8_t { Message, DescribeColumns, DescribeTail, Row };
  enum class Cell : std::uint8_t { Start, Bytes, LongTail, Locator };

  InputQueue in;
  At at = At::Message;
  // The part read whole: the bytes its last try showed it needs, and how often it was tried.
  std::size_t need = 0;
  std::size_t tries = 0;
  // The describe information being read.
  std::vector<ColumnInfo> described;
  std::uint32_t describe_left = 0;
  // The row being read.
  std::size_t column = 0;
  bool has_previous = false;
  bool dropping = false;         // past the byte limit: read, not kept
  ThinRow row;
  std::uint64_t row_start = 0;   // the queue offset where its cells begin
  std::size_t row_json = 0;      // at most the JSON its cells made so far
  // The cell being read.
  Cell cell = Cell::Start;
  std::uint64_t cell_start = 0;
  LobHead lob;
  CountedBytes text;     // the value's bytes
  CountedBytes locator;  // passed over after a JSON or VECTOR image
};

// The values form: rows are collected in result_ as ThinRow values.
QueryResponseReader::QueryResponseReader(std::uint8_t v, std::vector<ColumnInfo> columns, ResponseLimits limits)
    : field_version_(v), limits_(limits), at_(std::make_unique<Progress>(kMaxPartBytes)) {
  result_.columns = std::move(columns);
}

// The cells form: rows go to the caller's ResultRows, which is held by pointer and must outlive
// the reader. Values are styled with style.
QueryResponseReader::QueryResponseReader(std::uint8_t v, std::vector<ColumnInfo> columns, ResultRows& cells,
                                         CellStyle style, ResponseLimits limits)
    : field_version_(v), limits_(limits), at_(std::make_unique<Progress>(kMaxPartBytes)), cells_(&cells),
      style_(style) {
  result_.columns = std::move(columns);
}

QueryResponseReader::QueryResponseReader(QueryResponseReader&&) noexcept = default;
QueryResponseReader& QueryResponseReader::operator=(QueryResponseReader&&) noexcept = default;
QueryResponseReader::~QueryResponseReader() = default;

// The bytes queued but not yet consumed; 0 for a moved-from reader.
std::size_t QueryResponseReader::pending_size() const noexcept { return at_ ? at_->in.held() : 0; }

// True while a message or row is partly read, either because bytes wait in the queue or because
// the state is past a message start.
bool QueryResponseReader::inside_message() const noexcept {
  return at_ && (at_->in.held() > 0 || at_->at != Progress::At::Message);
}

ThinResult<bool> QueryResponseReader::feed_packet(ByteView payload) {
  // The first two payload bytes are skipped before parsing.
  if (payload.size() < 2) return std::unexpected(ThinError::protocol("Query response too short"));
  return feed(payload.subspan(2));
}

ThinResult<bool> QueryResponseReader::feed_packet(SharedBytes packet) {
  // The packet form also skips the 8-byte header, 10 bytes in all.
  constexpr std::size_t kHeaderAndFlags = 8 + 2;
  if (!packet || packet->size() < kHeaderAndFlags) return std::unexpected(ThinError::protocol("Query response too short"));
  return feed(ByteView(*packet).subspan(kHeaderAndFlags));
}

ThinResult<bool> QueryResponseReader::feed(ByteView bytes) {
  // Once failed, the reader refuses all input. Once complete, it ignores further bytes and reports
  // true.
  if (failed_) return std::unexpected(ThinError::protocol("query response already failed"));
  if (complete_) return true;
  Progress& p = *at_;
  // Any error discards result_ and the queue so no partial answer survives. In the cells form, a
  // row in progress is cancelled in the sink as well.
  auto fail = [&](ThinError e) -> ThinResult<bool> {
    failed_ = true;
    result_ = {};
    p.in.clear();
    if (cells_ && p.at == Progress::At::Row && !p.dropping) cells_->cancel_row();
    return std::unexpected(std::move(e));
  };
  // A large packet goes in as pieces the queue has room for; every piece is read before the next.
  for (;;) {
    // room is the queue's free space. Example: with a 256 KiB cap and 200 KiB held, 56 KiB of a
    // 100 KiB packet goes in and is read, and the rest is offered on the next pass.
    const std::size_t room = p.in.cap() - std::min(p.in.cap(), p.in.held());
    const ByteView piece = bytes.first(std::min(room, bytes.size()));
    if (!p.in.append(piece)) return fail(ThinError::internal("the answer's queue refused a piece within its room"));
    bytes = bytes.subspan(piece.size());
    if (auto r = read_available(); !r) return fail(std::move(r.error()));
    if (complete_) {
      p.in.clear();
      return true;
    }
    // Input ran out before the answer completed, so it returns false and the state waits for the
    // next packet.
    if (bytes.empty()) return false;
    // The queue is still full after reading, so the part at its head needs more than the queue can
    // hold.
    if (p.in.held() >= p.in.cap()) return fail(too_large("an answer message", p.in.cap()));
  }
}

template <class Read>
ThinResult<bool> QueryResponseReader::whole(Read&& read) {
  Progress& p = *at_;
  const auto u = p.in.unread();
  // need is the size the last underflow asked for, so the read is not retried until that many
  // bytes are queued.
  if (u.size() < p.need) return false;
  ReadBuffer b(ByteView(u.data(), u.size()), p.in.cap());
  auto r = read(b);
  if (r) {
    p.in.skip(b.position());
    p.in.commit();
    p.need = 0;
    p.tries = 0;
    return true;
  }
  const ThinError& e = r.error();
  if (e.kind != ThinErrorKind::BufferUnderflow) return std::unexpected(std::move(r.error()));
  // Wait for what the failed read asked for; a part that cannot fit is refused now.
  const std::uint64_t short_by = e.a > e.b ? e.a - e.b : 1;
  if (short_by > p.in.cap() - std::min(p.in.cap(), u.size())) return std::unexpected(too_large("an answer message", p.in.cap()));
  // A server cuts its answer at its packet size, no smaller than 512 bytes: a part that keeps
  // coming in tinier pieces would be read again for each of them.
  if (++p.tries > 2 + u.size() / 256)
    return std::unexpected(ThinError::protocol("the answer arrives in pieces too small to read"));
  // The next try waits until the shortfall has arrived on top of what is queued now.
  p.need = u.size() + std::size_t(short_by);
  return false;
}

ThinResult<void> QueryResponseReader::read_available() {
  Progress& p = *at_;
  // Each handler returns true when it moved on and false when it needs more bytes, which ends this
  // call.
  while (!complete_) {
    ThinResult<bool> moved = false;
    switch (p.at) {
      case Progress::At::Message: moved = read_message(); break;
      case Progress::At::DescribeColumns: moved = read_described_columns(); break;
      case Progress::At::DescribeTail:
        moved = whole([](ReadBuffer& b) { return read_describe_tail(b); });
        // The new columns replace result_.columns only after the tail is read, so rows keep using
        // the old ones until the describe is complete.
        if (moved && *moved) {
          result_.columns = std::move(p.described);
          p.described = {};
          p.at = Progress::At::Message;
        }
        break;
      case Progress::At::Row: moved = read_row(); break;
    }
    if (!moved) return std::unexpected(std::move(moved.error()));
    if (!*moved) return {};
  }
  return {};
}

ThinResult<bool> QueryResponseReader::read_message() {
  Progress& p = *at_;
  const auto u = p.in.unread();
  if (u.empty()) return false;
  switch (u[0]) {
    // A row is not read whole. Only its type byte is consumed here, and read_row then reads its
    // cells one at a time.
    case kMsgRowData: {
      // The limit counts rows that were dropped as well as rows that were kept.
      if (rows_read_ >= limits_.max_rows)
        return std::unexpected(ThinError::protocol(
            fmt::format("the server sent more rows than the {} the request asked for", limits_.max_rows)));
      p.in.skip(1);
      p.in.commit();
      p.at = Progress::At::Row;
      p.column = 0;
      p.cell = Progress::Cell::Start;
      p.row_start = p.in.offset();
      p.row_json = 0;
      // Once cut_ is set, every later row in the cells form is read and dropped.
      p.dropping = cells_ && cut_;
      if (cells_ && !p.dropping) {
        p.has_previous = !cells_->empty();
        cells_->begin_row();
      } else if (!cells_) {
        p.row = ThinRow{};
        p.row.values.reserve(result_.columns.size());
      }
      return true;
    }
    case kMsgDescribeInfo: {
      std::uint32_t count = 0;
      // The describe message starts with a skipped byte and a length-prefixed blob before the
      // column count. The blob has either a single length byte or, after 0xFE, ub4 chunks ending
      // at 0.
      TRY_SET(got, whole([&](ReadBuffer& b) -> ThinResult<void> {
                TRY(b.skip_bytes(1));
                TRY_SET(l, b.read_u8());
                if (l == 0xFE) {
                  for (;;) {
                    TRY_SET(chunk, b.read_ub4());
                    if (chunk == 0) break;
                    TRY(b.skip_bytes(chunk));
                  }
                } else {
                  TRY(b.skip_bytes(l));
                }
                TRY_SET(n, read_describe_head(b));
                count = n;
                return {};
              }));
      if (!got) return false;
      p.described.clear();
      p.described.reserve(count);
      p.describe_left = count;
      // A describe with no columns clears the columns at once and has no tail to read.
      if (count == 0) {
        result_.columns.clear();
        return true;
      }
      p.at = Progress::At::DescribeColumns;
      return true;
    }
    default: break;
  }
  // Every other message is read whole in one try.
  return whole([&](ReadBuffer& b) -> ThinResult<void> {
    TRY_SET(type, b.read_u8());
    switch (type) {
      case kMsgError: {
        TRY_SET(e, read_error_info(b));
        if (!is_completion(e.code)) return std::unexpected(ThinError::oracle(e.code, e.message.value_or("")));
        result_.cursor_id = e.cursor_id;
        result_.row_count = e.row_count;
        // 0 rather than "no data found": the cursor holds rows past the ones asked for.
        result_.more_rows = e.code == 0;
        complete_ = true;
        return {};
      }
      case kMsgRowHeader: return skip_row_header(b);
      case kMsgReturnParameters: {
        TRY(read_return_parameters(b, false));
        return {};
      }
      case kMsgStatus:
        TRY(b.read_ub4());
        TRY(b.read_ub2());
        return {};
      case kMsgWarning: return read_warning(b);
      case kMsgBitVector: {
        TRY(b.read_ub2());
        if (!result_.columns.empty()) {
          // One bit per column, so 10 columns give 2 bytes. The vector applies only to the next
          // row, since finish_row resets it.
          TRY_SET(bits, b.read_bytes((result_.columns.size() + 7) / 8));
          bit_vector_ = std::move(bits);
        }
        return {};
      }
      case kMsgServerPiggyback: return read_server_piggyback(b);
      case kMsgEndOfResponse:
        // Without a completion the call would never end: the answer is broken.
        return std::unexpected(ThinError::protocol("end of response before the call completed"));
      default: return std::unexpected(ThinError::protocol(fmt::format("unknown message type {}", type)));
    }
  });
}

// Each column is read whole on its own, so a long describe need not fit in the queue at once.
// describe_left keeps the place across packets.
ThinResult<bool> QueryResponseReader::read_described_columns() {
  Progress& p = *at_;
  while (p.describe_left > 0) {
    std::optional<ColumnInfo> column;
    TRY_SET(got, whole([&](ReadBuffer& b) -> ThinResult<void> {
              TRY_SET(c, read_describe_column(b, field_version_));
              column = std::move(c);
              return {};
            }));
    if (!got) return false;
    p.described.push_back(std::move(*column));
    --p.describe_left;
  }
  p.at = Progress::At::DescribeTail;
  return true;
}

ThinResult<bool> QueryResponseReader::read_row() {
  Progress& p = *at_;
  const auto& columns = result_.columns;
  while (p.column < columns.size()) {
    const std::size_t i = p.column;
    // Only at Cell::Start has none of the column been read, so the bit vector is checked only
    // then.
    if (p.cell == Progress::Cell::Start && !column_sent(bit_vector_, i)) {
      // Repeated from the row before.
      if (p.dropping) {
      } else if (!cells_) {
        p.row.values.push_back(!result_.rows.empty() && result_.rows.back().values.size() > i
                                   ? result_.rows.back().values[i]
                                   : OracleValue::null());
      } else if (p.has_previous && cells_->back().size() > i) {
        const CellView repeated = cells_->back().cell(i);
        // When the repeated cell does not fit, fits_row has set dropping. continue returns to this
        // same column, which the dropping branch then passes over.
        if (!fits_row(repeated.json().size())) continue;
        cells_->push_value(repeated.to_value());
      } else {
        cells_->null();
      }
      ++p.column;
      continue;
    }
    // The values form bounds its size by wire bytes: the bytes kept so far plus the current row's
    // bytes. This is checked before each cell and again after the last one.
    if (!cells_ && kept_bytes_ + std::size_t(p.in.offset() - p.row_start) > limits_.max_result_bytes)
      return std::unexpected(too_large("an answer", limits_.max_result_bytes));
    // false leaves the column and cell state in place, so the next packet resumes inside the same
    // cell.
    TRY_SET(done, read_cell(columns[i]));
    if (!done) return false;
    ++p.column;
  }
  if (!cells_ && kept_bytes_ + std::size_t(p.in.offset() - p.row_start) > limits_.max_result_bytes)
    return std::unexpected(too_large("an answer", limits_.max_result_bytes));
  finish_row();
  return true;
}

// Whether `bytes` more JSON still fit the result; when not, the row is dropped and every row
// from here on is read and not kept. False: the caller stops writing this row.
bool QueryResponseReader::fits_row(std::size_t bytes) {
  Progress& p = *at_;
  // Example: a limit of 1000 with 900 kept leaves room 100. A row already at 60 cannot add 50, so
  // the row is cancelled. The comparison is split so neither side can overflow.
  const std::size_t room = limits_.max_result_bytes - std::min(limits_.max_result_bytes, kept_bytes_);
  if (bytes <= room && p.row_json <= room - bytes) {
    p.row_json += bytes;
    return true;
  }
  cells_->cancel_row();
  cut_ = true;
  p.dropping = true;
  return false;
}

// Ends a row in either form, and rows_read_ counts dropped rows too. In the cells form, the sink's
// own measure of the row decides. A row larger than the room left is removed after it was written,
// and cut_ drops every row after it.
void QueryResponseReader::finish_row() {
  Progress& p = *at_;
  p.at = Progress::At::Message;
  p.column = 0;
  bit_vector_.reset();
  ++rows_read_;
  if (!cells_) {
    kept_bytes_ += std::size_t(p.in.offset() - p.row_start);
    result_.rows.push_back(std::move(p.row));
    p.row = ThinRow{};
    return;
  }
  if (p.dropping) return;
  const std::size_t bytes = cells_->end_row();
  if (bytes > limits_.max_result_bytes - std::min(limits_.max_result_bytes, kept_bytes_)) {
    cells_->truncate(cells_->size() - 1);
    cut_ = true;
    return;
  }
  kept_bytes_ += bytes;
}

// Applies the same drop rule to a finished value. In the cells form, the value is first written
// into a one-cell sink so its JSON size can be checked before the real sink receives it.
ThinResult<void> QueryResponseReader::keep_value(ThinResult<OracleValue> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  Progress& p = *at_;
  if (p.dropping) return {};
  if (!cells_) {
    p.row.values.push_back(std::move(*value));
    return {};
  }
  // Measured as the JSON it makes before it is kept.
  CellValueSink one;
  write_styled_cell(*value, one, style_);
  if (fits_row(cell_json_size(one.value))) cells_->push_value(one.value);
  return {};
}

// Turns the completed byte string into the kept value. LOB-like and object values take their
// bytes, while plain values are only viewed, so this must run before the queue commits past an
// in-place value.
ThinResult<void> QueryResponseReader::keep_bytes(const ColumnInfo& c) {
  Progress& p = *at_;
  if (p.dropping) return {};
  switch (cell_form(c)) {
    case CellForm::Lob: return keep_value(lob_like_value(c, p.lob, p.text.take()));
    case CellForm::Object: return keep_value(object_value(c, p.text.take()));
    default: break;
  }
  const auto data = p.text.view();
  if (!cells_) return keep_value(scalar_value(data, c));
  if (!p.text.gathered()) {
    // A short value: its row's size is checked when the row ends.
    p.row_json += std::size_t(p.in.offset() - p.cell_start);
    return scalar_cell(data, c, *cells_, style_);
  }
  const bool text = c.oracle_type == OracleType::Varchar || c.oracle_type == OracleType::Char ||
                    c.oracle_type == OracleType::Long;
  if (!text || !data || data->empty()) return keep_value(scalar_value(data, c));
  // Long text is measured as the JSON it makes before it is written.
  std::string lossy;
  std::string_view t(reinterpret_cast<const char*>(data->data()), data->size());
  if (!all_ascii(*data)) {
    lossy = utf8_lossy(*data);
    t = lossy;
  }
  // A long text that does not fit cancels the row rather than being written.
  if (fits_row(json_string_size(t))) cells_->text(t);
  return {};
}

// Resumes the current cell at p.cell. It returns true when the cell is done and p.cell is back at
// Start, and false when more bytes are needed.
ThinResult<bool> QueryResponseReader::read_cell(const ColumnInfo& c) {
  Progress& p = *at_;
  const CellForm form = cell_form(c);
  const bool keep = !p.dropping;
  // Conversion errors gain the column name; all other errors pass through unchanged.
  auto named = [&](ThinError e) {
    if (e.kind == ThinErrorKind::DataConversion) return conversion(c, e.message);
    return e;
  };
  for (;;) {
    switch (p.cell) {
      case Progress::Cell::Start: {
        p.cell_start = p.in.offset();
        // A cursor cell, with its nested describe, is read whole in one try.
        if (form == CellForm::Cursor) {
          std::optional<OracleValue> value;
          TRY_SET(got, whole([&](ReadBuffer& b) -> ThinResult<void> {
                    TRY_SET(v, read_cursor(b, field_version_));
                    value = std::move(v);
                    return {};
                  }));
          if (!got) return false;
          TRY(keep_value(std::move(*value)));
          return true;
        }
        if (form == CellForm::Lob) {
          TRY_SET(got, whole([&](ReadBuffer& b) -> ThinResult<void> {
                    TRY_SET(h, read_lob_head(b, c));
                    p.lob = h;
                    return {};
                  }));
          if (!got) return false;
          if (!p.lob.present) {
            TRY(keep_value(lob_like_value(c, p.lob, std::nullopt)));
            return true;
          }
        } else if (form == CellForm::Object) {
          bool image = false;
          TRY_SET(got, whole([&](ReadBuffer& b) -> ThinResult<void> {
                    TRY_SET(has, read_object_head(b));
                    image = has;
                    return {};
                  }));
          if (!got) return false;
          if (!image) {
            TRY(keep_value(OracleValue::null()));
            return true;
          }
        }
        // Plain, Long, a Lob with a present head, and an Object with an image all continue with
        // one counted byte string, capped at max_value_bytes.
        p.text.start(keep, limits_.max_value_bytes);
        p.cell = Progress::Cell::Bytes;
        break;
      }
      case Progress::Cell::Bytes: {
        auto done = p.text.advance(p.in);
        if (!done) return std::unexpected(named(std::move(done.error())));
        // Committing here lets the queue release what the text has already gathered.
        if (!*done) {
          p.in.commit();
          return false;
        }
        if (form == CellForm::Long || (form == CellForm::Lob && lob_has_locator_after(c))) {
          // More follows: the value leaves the queue before it moves on.
          p.text.own();
          p.in.commit();
          p.locator.start(false, limits_.max_value_bytes);
          p.cell = form == CellForm::Long ? Progress::Cell::LongTail : Progress::Cell::Locator;
          break;
        }
        // keep_bytes runs before commit because an in-place view still points into the queue.
        auto kept = keep_bytes(c);
        p.in.commit();
        p.cell = Progress::Cell::Start;
        if (!kept) return std::unexpected(std::move(kept.error()));
        return true;
      }
      case Progress::Cell::LongTail: {
        // The text was made owned before this state, so the queue may move on while the two
        // numbers are awaited.
        TRY_SET(got, whole([](ReadBuffer& b) { return b.skip_ub2_pair(); }));
        if (!got) return false;
        p.cell = Progress::Cell::Start;
        TRY(keep_bytes(c));
        return true;
      }
      case Progress::Cell::Locator: {
        // The locator is read with keep false, so it is consumed and never stored.
        auto done = p.locator.advance(p.in);
        if (!done) return std::unexpected(named(std::move(done.error())));
        p.in.commit();
        if (!*done) return false;
        p.cell = Progress::Cell::Start;
        TRY(keep_bytes(c));
        return true;
      }
    }
  }
}

// Parses one complete payload with a fresh reader. A payload shorter than 3 bytes is refused up
// front.
ThinResult<QueryResponse> parse_query_response(ByteView payload, const ProtocolCapabilities& caps,
                                               const std::vector<ColumnInfo>& columns) {
  if (payload.size() < 3) return std::unexpected(ThinError::protocol("Query response too short"));
  QueryResponseReader reader(caps.ttc_field_version, columns);
  TRY_SET(done, reader.feed_packet(payload));
  // Ending between messages is not an error: done is then false, meaning the answer continues in
  // another packet.
  if (!done && reader.inside_message()) {
    // The payload ends inside a message: report what the row readers ran out of.
    return std::unexpected(ThinError::underflow(reader.pending_size() + 1, reader.pending_size()));
  }
  return QueryResponse{reader.take(), done};
}

// Reads one whole DML answer in sequence and keeps only the completion's cursor id and row count.
// An error record whose code is neither 0 nor 1403 becomes an Oracle error.
ThinResult<ThinQueryResult> parse_dml_response(ByteView payload) {
  if (payload.size() < 3) return std::unexpected(ThinError::protocol("DML response too short"));
  ReadBuffer b = ReadBuffer::from_slice(payload);
  TRY(b.skip_bytes(2));
  ThinQueryResult out;
  bool completed = false;
  while (b.remaining() > 0) {
    TRY_SET(type, b.read_u8());
    switch (type) {
      case kMsgError: {
        TRY_SET(e, read_error_info(b));
        if (!is_completion(e.code)) return std::unexpected(ThinError::oracle(e.code, e.message.value_or("")));
        out.cursor_id = e.cursor_id;
        out.row_count = e.row_count;
        completed = true;
        break;
      }
      case kMsgReturnParameters: TRY(read_return_parameters(b, false)); break;
      case kMsgStatus:
        TRY(b.read_ub4());
        TRY(b.read_ub2());
        break;
      case kMsgWarning: TRY(read_warning(b)); break;
      case kMsgBitVector:
        TRY(b.read_ub2());
        if (b.remaining() > 0) TRY(b.skip_bytes(1));
        break;
      case kMsgServerPiggyback: TRY(read_server_piggyback(b)); break;
      case kMsgEndOfResponse:
        if (!completed) return std::unexpected(ThinError::protocol("end of response before the call completed"));
        return out;
      default: break;
    }
  }
  // Without its completion nobody can tell whether the write happened.
  if (!completed) return std::unexpected(ThinError::protocol("DML response without a completion"));
  return out;
}

// Builds the error for a payload that must hold an error record at offset 2. A parse failure
// becomes the returned error itself. Without a message, only the code is formatted, so 942 gives
// ORA-00942.
ThinError parse_error_response(ByteView payload) {
  if (payload.size() < 3) return ThinError::protocol("Error response too short");
  if (payload[2] != kMsgError) return ThinError::protocol(fmt::format("Expected error message type 4, got {}", payload[2]));
  ReadBuffer b = ReadBuffer::from_slice(payload);
  if (auto r = b.skip_bytes(3); !r) return r.error();
  auto e = read_call_error_info(b);
  if (!e) return e.error();
  if (e->code != 0 && e->message) return ThinError::oracle(e->code, *e->message);
  return ThinError::oracle(e->code, fmt::format("ORA-{:05}", e->code));
}

}  // namespace lumvex::oracle_thin
