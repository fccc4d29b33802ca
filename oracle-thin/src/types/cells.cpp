#include "lumvex/oracle_thin/types/cells.hpp"

#include <fmt/format.h>

#include "lumvex/core/json/writer.hpp"
#include "lumvex/oracle_thin/types/float_rowid.hpp"
#include "lumvex/oracle_thin/types/number.hpp"

namespace lumvex::oracle_thin {
namespace {

// Into a stack buffer: one cell, no allocation.
struct Text {
  char buf[64];
  std::size_t n = 0;
  std::string_view view() const { return {buf, n}; }
};
char* two_digits(char* p, unsigned v) {
  p[0] = char('0' + v / 10);
  p[1] = char('0' + v % 10);
  return p + 2;
}
void date_text(Text& t, char sep, std::int32_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  // Rows carry thousands of these: digits by hand for the usual ranges, fmt for the rest.
  if (y < 0 || y > 9999 || mo > 99 || d > 99 || h > 99 || mi > 99 || s > 99) {
    t.n = std::size_t(
        fmt::format_to_n(t.buf, sizeof t.buf, "{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", y, mo, d, sep, h, mi, s).out - t.buf);
    return;
  }
  char* p = two_digits(t.buf, unsigned(y) / 100);
  p = two_digits(p, unsigned(y) % 100);
  *p++ = '-';
  p = two_digits(p, mo);
  *p++ = '-';
  p = two_digits(p, d);
  *p++ = sep;
  p = two_digits(p, h);
  *p++ = ':';
  p = two_digits(p, mi);
  *p++ = ':';
  p = two_digits(p, s);
  t.n = std::size_t(p - t.buf);
}

template <class T>
void vector_items(JsonWriter& w, const std::vector<T>& v) {
  for (const auto& x : v) {
    if constexpr (std::is_floating_point_v<T>) w.number_text(fmt::format("{}", x));
    else w.value(std::int64_t(x));
  }
}

void elements(JsonWriter& w, const VectorElements& e) {
  w.begin_array();
  switch (e.format) {
    case VectorElements::Format::Float32: vector_items(w, e.f32); break;
    case VectorElements::Format::Float64: vector_items(w, e.f64); break;
    case VectorElements::Format::Int8: vector_items(w, e.i8); break;
    case VectorElements::Format::Binary: vector_items(w, e.binary); break;
  }
  w.end_array();
}

}  // namespace

void write_date_cell(const OracleDate& d, CellSink& sink, const CellStyle& style) {
  Text t;
  date_text(t, style.date_time_separator, d.year, d.month, d.day, d.hour, d.minute, d.second);
  sink.text(t.view());
}

void write_timestamp_cell(const OracleTimestamp& t, CellSink& sink, const CellStyle& style) {
  Text s;
  date_text(s, style.date_time_separator, t.year, t.month, t.day, t.hour, t.minute, t.second);
  char* p = s.buf + s.n;
  *p++ = '.';
  const unsigned us = t.microsecond % 1000000;
  p = two_digits(p, us / 10000);
  p = two_digits(p, us / 100 % 100);
  p = two_digits(p, us % 100);
  s.n = std::size_t(p - s.buf);
  if (t.tz_hour_offset != 0 || t.tz_minute_offset != 0) {
    const int total = t.tz_hour_offset * 60 + (t.tz_hour_offset < 0 ? -std::abs(t.tz_minute_offset) : t.tz_minute_offset);
    const int a = std::abs(total);
    s.n += std::size_t(fmt::format_to_n(s.buf + s.n, sizeof s.buf - s.n, "{}{:02}:{:02}", total < 0 ? '-' : '+', a / 60, a % 60).out - (s.buf + s.n));
  }
  sink.text(s.view());
}

void write_binary_cell(ByteView b, CellSink& sink, const CellStyle& style) {
  if (!style.binary_as_hex) {
    sink.bytes(std::span<const std::uint8_t>(b.data(), b.size()));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Reused: one buffer per thread instead of one string per cell.
  thread_local std::string hex;
  hex.resize(b.size() * 2);
  for (std::size_t i = 0; i < b.size(); ++i) {
    hex[2 * i] = kHex[b[i] >> 4];
    hex[2 * i + 1] = kHex[b[i] & 15];
  }
  sink.text(hex);
}

void write_cell(const OracleValue& v, CellSink& sink) { write_styled_cell(v, sink, CellStyle{}); }

void write_styled_cell(const OracleValue& v, CellSink& sink, const CellStyle& style) {
  switch (v.kind()) {
    case OracleValue::Kind::Null: sink.null(); return;
    case OracleValue::Kind::String: sink.text(std::get<1>(v.data)); return;
    case OracleValue::Kind::Bytes: write_binary_cell(ByteView(std::get<2>(v.data)), sink, style); return;
    case OracleValue::Kind::Integer: sink.integer(std::get<3>(v.data)); return;
    case OracleValue::Kind::Float: sink.real(std::get<4>(v.data)); return;
    case OracleValue::Kind::Number: {
      const auto& n = std::get<5>(v.data);
      if (n.is_max_negative) {
        sink.text("-1e126");
        return;
      }
      if (n.is_integer)
        if (auto i = number_to_i64(n)) {
          sink.integer(*i);
          return;
        }
      sink.text(n.value);
      return;
    }
    case OracleValue::Kind::Date: write_date_cell(std::get<6>(v.data), sink, style); return;
    case OracleValue::Kind::Timestamp: write_timestamp_cell(std::get<7>(v.data), sink, style); return;
    case OracleValue::Kind::RowId: {
      auto t = rowid_to_text(std::get<8>(v.data));
      if (t) sink.text(*t);
      else sink.null();
      return;
    }
    case OracleValue::Kind::Boolean: sink.boolean(std::get<9>(v.data)); return;
    case OracleValue::Kind::Lob: {
      const auto& l = std::get<10>(v.data);
      if (style.lob_placeholder && l.form != LobValue::Form::Null) {
        sink.text("<LOB>");
        return;
      }
      switch (l.form) {
        case LobValue::Form::Null: sink.null(); return;
        case LobValue::Form::Empty: sink.text(""); return;
        case LobValue::Form::Inline:
          if (l.inline_data) sink.bytes(std::span<const std::uint8_t>(*l.inline_data));
          else sink.null();
          return;
        case LobValue::Form::Locator:
          sink.text(fmt::format("({} locator, {} bytes)", oracle_type_sql_name(l.locator->oracle_type), l.locator->size));
          return;
      }
      return;
    }
    case OracleValue::Kind::Json: {
      // A document nested deeper than a result holds is kept as its text: the cell is never lost.
      const std::string doc = write_json(std::get<11>(v.data));
      if (!sink.json(doc)) sink.text(doc);
      return;
    }
    case OracleValue::Kind::Vector: {
      const auto& vec = std::get<12>(v.data);
      std::string out;
      JsonWriter w(out);
      if (vec.sparse) {
        w.begin_array();
        w.value(std::int64_t(vec.sparse_data.num_dimensions));
        w.begin_array();
        for (auto i : vec.sparse_data.indices) w.value(std::int64_t(i));
        w.end_array();
        elements(w, vec.sparse_data.values);
        w.end_array();
      } else {
        elements(w, vec.dense);
      }
      if (!sink.json(out)) sink.text(out);
      return;
    }
    case OracleValue::Kind::Cursor: sink.text(fmt::format("(cursor {})", std::get<13>(v.data).cursor_id)); return;
    case OracleValue::Kind::Collection: {
      const auto& o = *std::get<14>(v.data);
      if (const OracleValue* raw = db_object_get(o, "_raw_data"); raw && raw->kind() == OracleValue::Kind::Bytes) {
        sink.bytes(std::span<const std::uint8_t>(std::get<2>(raw->data)));
        return;
      }
      sink.text(fmt::format("({})", o.type_name));
      return;
    }
  }
  sink.null();
}

CellValue to_cell_value(const OracleValue& v) {
  CellValueSink s;
  write_cell(v, s);
  return std::move(s.value);
}

std::string_view oracle_type_sql_name(OracleType t) noexcept {
  switch (t) {
    case OracleType::Varchar: return "VARCHAR2";
    case OracleType::Number: return "NUMBER";
    case OracleType::BinaryInteger: return "BINARY_INTEGER";
    case OracleType::Long: return "LONG";
    case OracleType::Rowid: return "ROWID";
    case OracleType::Date: return "DATE";
    case OracleType::Raw: return "RAW";
    case OracleType::LongRaw: return "LONG RAW";
    case OracleType::Char: return "CHAR";
    case OracleType::BinaryFloat: return "BINARY_FLOAT";
    case OracleType::BinaryDouble: return "BINARY_DOUBLE";
    case OracleType::Cursor: return "REF CURSOR";
    case OracleType::Object: return "OBJECT";
    case OracleType::Clob: return "CLOB";
    case OracleType::Blob: return "BLOB";
    case OracleType::Bfile: return "BFILE";
    case OracleType::Json: return "JSON";
    case OracleType::Vector: return "VECTOR";
    case OracleType::Timestamp: return "TIMESTAMP";
    case OracleType::TimestampTz: return "TIMESTAMP WITH TIME ZONE";
    case OracleType::IntervalYm: return "INTERVAL YEAR TO MONTH";
    case OracleType::IntervalDs: return "INTERVAL DAY TO SECOND";
    case OracleType::Urowid: return "UROWID";
    case OracleType::TimestampLtz: return "TIMESTAMP WITH LOCAL TIME ZONE";
    case OracleType::Boolean: return "BOOLEAN";
  }
  return "UNKNOWN";
}

QueryResult to_query_result(const ThinQueryResult& r, const std::vector<ColumnInfo>& shown) {
  const auto& cols = shown.empty() ? r.columns : shown;
  QueryResult q;
  q.columns.reserve(cols.size());
  for (const auto& c : cols) q.columns.push_back(Column{c.name, std::string(oracle_type_sql_name(c.oracle_type)), c.nullable});
  q.rows.reserve(r.rows.size(), cols.size());
  for (const auto& row : r.rows) {
    q.rows.begin_row();
    for (const auto& v : row.values) write_cell(v, q.rows);
    q.rows.end_row();
  }
  return q;
}

}  // namespace lumvex::oracle_thin
