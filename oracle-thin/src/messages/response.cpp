#include "lumvex/oracle_thin/messages/response.hpp"

#include <fmt/format.h>

#include "lumvex/core/encoding.hpp"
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
#define TRY_SET(var, expr)                                 \
  auto var##_r = (expr);                                   \
  if (!var##_r) return std::unexpected(var##_r.error());   \
  auto var = std::move(*var##_r)

ThinResult<void> skip_raw(ReadBuffer& b, std::size_t n) { return b.skip_bytes(n); }
ThinResult<void> skip_ubs(ReadBuffer& b, int n) {
  for (int i = 0; i < n; ++i) TRY(b.skip_ub());
  return {};
}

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
  if (e.code != 0) {
    TRY_SET(text, b.read_str());
    if (text) e.message = trim_to_string(std::move(*text));
  }
  return e;
}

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

ThinError conversion(const ColumnInfo& c, std::string_view what) {
  return ThinError::data_conversion(fmt::format("column {}: {}", c.name.empty() ? "(unnamed)" : c.name, what));
}

OracleValue unsupported(const ColumnInfo& c, const Bytes& data) {
  return OracleValue::string(fmt::format("unsupported type {} (hex {})", oracle_type_name(c.oracle_type),
                                         hex_encode(data.data(), data.size())));
}

ThinResult<OracleValue> read_lob_like(ReadBuffer& b, const ColumnInfo& c) {
  const bool json = c.oracle_type == OracleType::Json || c.is_json;
  TRY_SET(n, b.read_ub4());
  if (n == 0) {
    if (json) return OracleValue::json(JsonValue::null());
    if (c.oracle_type == OracleType::Vector) return OracleValue::null();
    return OracleValue::lob(LobValue{LobValue::Form::Null, nullptr, std::nullopt});
  }
  std::uint64_t size = 0;
  std::uint32_t chunk = 0;
  if (c.oracle_type != OracleType::Bfile) {
    TRY_SET(s, b.read_ub8());
    TRY_SET(k, b.read_ub4());
    size = s;
    chunk = k;
  }
  TRY_SET(first, b.read_bytes_with_length());
  if (json) {
    TRY(b.read_bytes_with_length());
    if (!first || first->empty()) return OracleValue::json(JsonValue::null());
    auto v = decode_oson(*first);
    if (!v) return std::unexpected(conversion(c, "OSON image does not decode: " + v.error().text()));
    return OracleValue::json(std::move(*v));
  }
  if (c.oracle_type == OracleType::Vector) {
    TRY(b.read_bytes_with_length());
    if (!first || first->empty()) return OracleValue::null();
    auto v = decode_vector(*first);
    if (!v) return std::unexpected(conversion(c, "VECTOR image does not decode: " + v.error().text()));
    return OracleValue::vector(std::move(*v));
  }
  if (!first || first->empty()) return OracleValue::lob(LobValue{LobValue::Form::Empty, nullptr, std::nullopt});
  LobLocator loc{std::make_shared<const Bytes>(std::move(*first)), size, chunk, c.oracle_type, c.csfrm};
  return OracleValue::lob(LobValue{LobValue::Form::Locator, nullptr, std::move(loc)});
}

ThinResult<OracleValue> read_object(ReadBuffer& b, const ColumnInfo& c) {
  TRY_SET(n1, b.read_ub4());
  if (n1 > 0) TRY(b.skip_bytes(n1));
  TRY_SET(n2, b.read_ub4());
  if (n2 > 0) TRY(b.read_bytes(n2));
  TRY_SET(n3, b.read_ub4());
  if (n3 > 0) TRY(b.skip_bytes_with_length());
  TRY(b.read_ub2());
  TRY_SET(len, b.read_ub4());
  TRY(b.read_ub2());
  if (len == 0) return OracleValue::null();
  TRY_SET(image, b.read_bytes_with_length());
  if (!image || image->empty()) return OracleValue::null();
  DbObject o;
  o.type_name = c.type_name.value_or("UNKNOWN");
  if (((*image)[0] & 0x08) == 0) {
    o.values.emplace_back("_raw_data", OracleValue::bytes(std::move(*image)));
    return OracleValue::collection(std::move(o));
  }
  return read_collection_column(c, *image);
}

}  // namespace

ThinResult<ErrorInfo> read_error_info(ReadBuffer& b) { return read_error_body(b, true); }
ThinResult<ErrorInfo> read_call_error_info(ReadBuffer& b) { return read_error_body(b, false); }

ThinResult<std::vector<ColumnInfo>> read_describe_info(ReadBuffer& b, std::uint8_t v) {
  TRY(b.skip_ub());
  TRY_SET(count, b.read_ub4());
  std::vector<ColumnInfo> cols;
  if (count == 0) return cols;
  TRY(skip_raw(b, 1));
  cols.reserve(std::min<std::uint32_t>(count, 1000));
  for (std::uint32_t i = 0; i < count; ++i) {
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
    c.data_size = max_size != 0 ? max_size : buffer;
    // The define request sends this as the column's buffer size.
    c.buffer_size = buffer;
    if (v >= 8) TRY(b.skip_ub());
    TRY(b.read_u8());
    TRY(skip_raw(b, 1));
    TRY_SET(name_len, b.read_ub4());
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
    cols.push_back(std::move(c));
  }
  TRY_SET(t1, b.read_ub4());
  if (t1 > 0) TRY(b.skip_bytes_with_length());
  TRY(skip_ubs(b, 4));
  TRY_SET(t2, b.read_ub4());
  if (t2 > 0) TRY(b.skip_bytes_with_length());
  return cols;
}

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
  if (base) {
    const std::size_t left = b.remaining();
    if (left > 0) {
      const std::uint8_t* p = base + b.position();
      if (*p == 0xFF) {
        TRY(b.skip_bytes(1));
        return std::optional<ByteView>();
      }
      if (*p < 0xFD && std::size_t(*p) < left) {
        const ByteView view(p + 1, *p);
        TRY(b.skip_bytes(std::size_t(*p) + 1));
        return std::optional<ByteView>(view);
      }
    }
  }
  return b.read_view_with_length(scratch);
}

ThinResult<OracleValue> read_value(ReadBuffer& b, const std::uint8_t* base, const ColumnInfo& c, std::uint8_t v) {
  switch (c.oracle_type) {
    case OracleType::Cursor: {
      TRY(skip_raw(b, 1));
      TRY_SET(cols, read_describe_info(b, v));
      TRY_SET(id, b.read_ub2());
      return OracleValue::cursor(RefCursor{id, std::move(cols), false});
    }
    case OracleType::Object: return read_object(b, c);
    case OracleType::Clob:
    case OracleType::Blob:
    case OracleType::Bfile:
    case OracleType::Json:
    case OracleType::Vector: return read_lob_like(b, c);
    default: break;
  }
  if (c.is_json) return read_lob_like(b, c);
  thread_local Bytes scratch;
  TRY_SET(data, value_bytes(b, base, scratch));
  if (c.oracle_type == OracleType::Long || c.oracle_type == OracleType::LongRaw) {
    // The view may point into the buffer: keep it while the two trailing numbers are read.
    if (data && data->data() != scratch.data()) {
      const ByteView v = *data;
      TRY(b.skip_ub2_pair());
      data = v;
    } else {
      TRY(b.skip_ub2_pair());
    }
  }
  if (!data || data->empty()) return OracleValue::null();
  const ByteView d = *data;
  switch (c.oracle_type) {
    case OracleType::Varchar:
    case OracleType::Long:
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
      if (d.size() != 4) return std::unexpected(conversion(c, fmt::format("BINARY_FLOAT image of {} bytes", d.size())));
      return OracleValue::real(double(decode_binary_float(d)));
    case OracleType::BinaryDouble:
      if (d.size() != 8) return std::unexpected(conversion(c, fmt::format("BINARY_DOUBLE image of {} bytes", d.size())));
      return OracleValue::real(decode_binary_double(d));
    default: return unsupported(c, Bytes(d.begin(), d.end()));
  }
}

}  // namespace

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

// The common scalar types without an intermediate value; the rest through read_value.
ThinResult<void> read_cell(ReadBuffer& b, const std::uint8_t* base, const ColumnInfo& c, std::uint8_t v, CellSink& sink,
                           const CellStyle& style) {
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
      TRY_SET(value, read_value(b, base, c, v));
      write_styled_cell(value, sink, style);
      return {};
    }
  }
  if (c.is_json) {
    TRY_SET(value, read_value(b, base, c, v));
    write_styled_cell(value, sink, style);
    return {};
  }
  thread_local Bytes scratch;
  TRY_SET(data, value_bytes(b, base, scratch));
  if (!data || data->empty()) {
    sink.null();
    return {};
  }
  const ByteView d = *data;
  switch (c.oracle_type) {
    case OracleType::Number:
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
    default: cell_text(d, sink); return {};
  }
}


ThinResult<void> row_cells(ReadBuffer& b, const std::uint8_t* base, const std::vector<ColumnInfo>& columns,
                           std::uint8_t v, const std::optional<Bytes>& bits, ResultRows& out, const CellStyle& style) {
  const bool has_previous = !out.empty();
  out.begin_row();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const bool sent = !bits || i / 8 >= bits->size() || ((*bits)[i / 8] >> (i % 8)) & 1;
    if (sent) {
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

ThinResult<ThinRow> row_data(ReadBuffer& b, const std::uint8_t* base, const std::vector<ColumnInfo>& columns,
                             std::uint8_t v, const std::optional<Bytes>& bits, const std::vector<OracleValue>* previous) {
  ThinRow row;
  row.values.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const bool sent = !bits || i / 8 >= bits->size() || ((*bits)[i / 8] >> (i % 8)) & 1;
    if (sent) {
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
  if (number != 0 && length != 0) TRY(b.read_bytes_with_length());
  return {};
}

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

QueryResponseReader::QueryResponseReader(std::uint8_t v, std::vector<ColumnInfo> columns) : field_version_(v) {
  result_.columns = std::move(columns);
}

QueryResponseReader::QueryResponseReader(std::uint8_t v, std::vector<ColumnInfo> columns, ResultRows& cells,
                                         CellStyle style)
    : field_version_(v), cells_(&cells), style_(style) {
  result_.columns = std::move(columns);
}

ThinResult<bool> QueryResponseReader::feed_packet(ByteView payload) {
  if (payload.size() < 2) return std::unexpected(ThinError::protocol("Query response too short"));
  return feed(payload.subspan(2));
}

ThinResult<bool> QueryResponseReader::feed_packet(SharedBytes packet) {
  constexpr std::size_t kHeaderAndFlags = 8 + 2;
  if (!packet || packet->size() < kHeaderAndFlags) return std::unexpected(ThinError::protocol("Query response too short"));
  // Nothing held back: the packet is read where it lies, without a copy.
  if (pending_.empty()) return read_from(std::move(packet), kHeaderAndFlags);
  return feed(ByteView(*packet).subspan(kHeaderAndFlags));
}

ThinResult<bool> QueryResponseReader::feed(ByteView bytes) {
  if (failed_) return std::unexpected(ThinError::protocol("query response already failed"));
  if (complete_) return true;
  Bytes joined = std::move(pending_);
  pending_ = {};
  joined.insert(joined.end(), bytes.begin(), bytes.end());
  return read_from(std::make_shared<const Bytes>(std::move(joined)), 0);
}

// Reads every whole message of data[from, end); a message the bytes end inside is kept, alone,
// for the next packet.
ThinResult<bool> QueryResponseReader::read_from(SharedBytes data, std::size_t from) {
  if (failed_) return std::unexpected(ThinError::protocol("query response already failed"));
  if (complete_) return true;
  ReadBuffer b(data);
  if (auto r = b.skip_bytes(from); !r) return std::unexpected(r.error());
  std::size_t consumed = b.position();
  auto fail = [&](ThinError e) -> ThinResult<bool> {
    failed_ = true;
    result_ = {};
    pending_.clear();
    return std::unexpected(std::move(e));
  };
  while (!complete_ && b.remaining() > 0) {
    auto step = [&]() -> ThinResult<void> {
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
        case kMsgRowData: {
          if (cells_) {
            TRY(row_cells(b, data->data(), result_.columns, field_version_, bit_vector_, *cells_, style_));
            bit_vector_.reset();
            return {};
          }
          const std::vector<OracleValue>* prev = result_.rows.empty() ? nullptr : &result_.rows.back().values;
          TRY_SET(row, row_data(b, data->data(), result_.columns, field_version_, bit_vector_, prev));
          result_.rows.push_back(std::move(row));
          bit_vector_.reset();
          return {};
        }
        case kMsgReturnParameters: {
          TRY(read_return_parameters(b, false));
          return {};
        }
        case kMsgStatus:
          TRY(b.read_ub4());
          TRY(b.read_ub2());
          return {};
        case kMsgWarning: return read_warning(b);
        case kMsgDescribeInfo: {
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
          TRY_SET(cols, read_describe_info(b, field_version_));
          result_.columns = std::move(cols);
          return {};
        }
        case kMsgBitVector: {
          TRY(b.read_ub2());
          if (!result_.columns.empty()) {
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
    };
    auto r = step();
    if (!r) {
      if (r.error().kind == ThinErrorKind::BufferUnderflow) break;  // wait for the rest of this message
      return fail(r.error());
    }
    consumed = b.position();
  }
  if (complete_) {
    pending_.clear();
    return true;
  }
  pending_.assign(data->begin() + std::ptrdiff_t(consumed), data->end());
  return false;
}

ThinResult<QueryResponse> parse_query_response(ByteView payload, const ProtocolCapabilities& caps,
                                               const std::vector<ColumnInfo>& columns) {
  if (payload.size() < 3) return std::unexpected(ThinError::protocol("Query response too short"));
  QueryResponseReader reader(caps.ttc_field_version, columns);
  TRY_SET(done, reader.feed_packet(payload));
  if (!done && reader.pending_size() > 0) {
    // The payload ends inside a message: report what the row readers ran out of.
    return std::unexpected(ThinError::underflow(reader.pending_size() + 1, reader.pending_size()));
  }
  return QueryResponse{reader.take(), done};
}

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
