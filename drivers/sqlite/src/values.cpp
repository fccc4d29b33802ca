/*
 * Maps declared SQLite column types to reported type names and turns the current row's cells into
 * typed values. describe_result runs once per prepared statement. Its ResultShape then drives
 * fetched_columns, which reports the columns, and append_row, which reads each stepped row. Every
 * cell goes through one value_at template that writes into a sink, so a ResultRows and a single
 * CellValueSink share the same rules for declared type against storage class. Blob cells are
 * spelled as X'..' literals, and text cells that fail the UTF-8 check become null.
 */
#include "values.hpp"

#include <cstring>

namespace lumvex::sqlite {

std::string_view column_type_name_text(ColumnTypeName t) noexcept {
  switch (t) {
    case ColumnTypeName::Null: return "NULL";
    case ColumnTypeName::Integer: return "INTEGER";
    case ColumnTypeName::Real: return "REAL";
    case ColumnTypeName::Text: return "TEXT";
    case ColumnTypeName::Blob: return "BLOB";
    case ColumnTypeName::Numeric: return "NUMERIC";
    case ColumnTypeName::Boolean: return "BOOLEAN";
    case ColumnTypeName::Date: return "DATE";
    case ColumnTypeName::Time: return "TIME";
    case ColumnTypeName::DateTime: return "DATETIME";
    case ColumnTypeName::TinyInt: return "TINYINT";
  }
  // Reached only for a value outside the enumerators, such as one cast from a raw number.
  return "NULL";
}

// Compares against the exact upper-case spellings, so "integer" or " INTEGER" give Null. Null
// itself is left out of the list because the fallback already yields it.
ColumnTypeName parse_column_type_name(std::string_view text) {
  for (auto t : {ColumnTypeName::Integer, ColumnTypeName::Real, ColumnTypeName::Text, ColumnTypeName::Blob,
                 ColumnTypeName::Numeric, ColumnTypeName::Boolean, ColumnTypeName::Date, ColumnTypeName::Time,
                 ColumnTypeName::DateTime, ColumnTypeName::TinyInt})
    if (column_type_name_text(t) == text) return t;
  return ColumnTypeName::Null;
}

ColumnTypeName column_type_name(const char* declared_type) {
  if (!declared_type) return ColumnTypeName::Null;
  // Lower-cases ASCII letters only, so "BigInt" and "BIGINT" both become "bigint".
  std::string t(declared_type);
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto has = [&](std::string_view needle) { return t.find(needle) != std::string::npos; };
  // Only these whole names pick the dedicated kinds. "BOOLEANS" or "DATE(8)" match none of them
  // and go on to the substring tests.
  if (t == "int4" || t == "int8") return ColumnTypeName::Integer;
  if (t == "bool" || t == "boolean") return ColumnTypeName::Boolean;
  if (t == "date") return ColumnTypeName::Date;
  if (t == "time") return ColumnTypeName::Time;
  if (t == "datetime" || t == "timestamp") return ColumnTypeName::DateTime;
  // The substring tests run in a fixed order, so "VARCHAR(20)" gives Text, "BIGINT" and "POINT"
  // give Integer, and a name holding both "int" and "char" counts as Integer.
  if (has("int")) return ColumnTypeName::Integer;
  if (has("char") || has("clob") || has("text")) return ColumnTypeName::Text;
  if (has("blob")) return ColumnTypeName::Blob;
  if (has("real") || has("floa") || has("doub")) return ColumnTypeName::Real;
  // Numeric declarations report the storage class SQLite gives before the first row.
  return ColumnTypeName::Null;
}

ResultShape describe_result(sqlite3_stmt* stmt) {
  ResultShape shape;
  // Zero for a statement that returns no rows, which leaves both vectors empty.
  int n = sqlite3_column_count(stmt);
  shape.names.reserve(static_cast<std::size_t>(n));
  shape.types.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    shape.names.emplace_back(name ? name : "");
    // A column computed from an expression has no declared type, so it is reported as Null and its
    // cells are read by storage class.
    shape.types.push_back(column_type_name(sqlite3_column_decltype(stmt, i)));
  }
  return shape;
}

std::vector<Column> fetched_columns(const ResultShape& shape) {
  std::vector<Column> out;
  out.reserve(shape.names.size());
  // Assumes names and types have equal length, as describe_result builds them.
  for (std::size_t i = 0; i < shape.names.size(); ++i) {
    Column c;
    c.name = shape.names[i];
    c.data_type = std::string(column_type_name_text(shape.types[i]));
    out.push_back(std::move(c));
  }
  return out;
}

std::string blob_literal_text(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Two characters for "X'", one for the closing quote and two per byte: {0xCA, 0xFE} gives
  // "X'CAFE'", and no bytes give "X''".
  out.reserve(3 + 2 * bytes.size());
  out += "X'";
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  out += '\'';
  return out;
}

bool valid_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Eight ASCII bytes at a time: most text is plain ASCII.
    if (end - p >= 8) {
      std::uint64_t word;
      // memcpy avoids an unaligned load. The mask tests the high bit of each of the eight bytes,
      // so a zero result means all eight are ASCII.
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len = 0;
    unsigned cp = 0;
    // 0xC0 and 0xC1 could only start overlong two-byte forms, and bytes above 0xF4 would start
    // code points past U+10FFFF. Both fall to the rejection below, as do stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A truncated sequence at the end of the input is rejected before any continuation byte is
    // read.
    if (static_cast<std::size_t>(end - p) < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    // Rejects overlong three- and four-byte forms and UTF-16 surrogates: E0 80 80 decodes to 0,
    // below 0x800, and ED A0 80 decodes to 0xD800.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    p += len;
  }
  return true;
}

namespace {

template <class Sink>
void blob_cell(sqlite3_value* v, Sink& out) {
  // The blob pointer is taken before the byte count, the order SQLite asks for so the count
  // matches the returned buffer. A zero-length blob may give a null pointer, which is then paired
  // with size zero.
  const void* data = sqlite3_value_blob(v);
  auto n = static_cast<std::size_t>(sqlite3_value_bytes(v));
  std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data), data ? n : 0);
  out.text(blob_literal_text(bytes));
}

// The cell is read through its value once: each sqlite3_column_* call looks the column up
// and checks the statement again. The value is used on the connection's own thread only,
// while the row is current, as the column calls would be.
template <class Sink>
void value_at(sqlite3_stmt* stmt, int position, ColumnTypeName type, Sink& out) {
  sqlite3_value* v = sqlite3_column_value(stmt, position);
  int storage = sqlite3_value_type(v);
  // Each branch ends by returning the sink call. SQL NULL stays null whatever the declared type.
  if (storage == SQLITE_NULL) return out.null();
  // A declared Real, Blob, Boolean, Integer or TinyInt column accepts only its matching storage
  // class and turns others into null: an integer 3 stored under REAL reads as null, not 3.0. Blob
  // columns also take text, spelled as its bytes.
  switch (type) {
    case ColumnTypeName::Real:
      if (storage != SQLITE_FLOAT) return out.null();
      return out.real(sqlite3_value_double(v));
    case ColumnTypeName::Blob:
      if (storage != SQLITE_BLOB && storage != SQLITE_TEXT) return out.null();
      return blob_cell(v, out);
    case ColumnTypeName::Boolean:
      if (storage != SQLITE_INTEGER) return out.null();
      return out.boolean(sqlite3_value_int64(v) != 0);
    case ColumnTypeName::Integer:
    case ColumnTypeName::TinyInt:
      if (storage != SQLITE_INTEGER) return out.null();
      return out.integer(sqlite3_value_int64(v));
    default: break;
  }
  // Every other declared kind, Null included, reads by storage class, so a numeric or date column
  // yields whatever SQLite stored.
  switch (storage) {
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      // The length comes from sqlite3_value_bytes, so text with embedded NUL bytes is kept whole.
      std::string_view s(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
      // Text that is not UTF-8 reads as neither an integer nor a real either.
      if (!valid_utf8(s)) return out.null();
      return out.text(s);
    }
    case SQLITE_INTEGER: return out.integer(sqlite3_value_int64(v));
    case SQLITE_FLOAT: return out.real(sqlite3_value_double(v));
    default: return out.null();
  }
}

CellValue value_at(sqlite3_stmt* stmt, int position, ColumnTypeName type) {
  CellValueSink sink;
  value_at(stmt, position, type, sink);
  // The single-cell path fills one CellValueSink and hands back its value.
  return std::move(sink.value);
}
}  // namespace

CellValue column_value(sqlite3_stmt* stmt, int position, ColumnTypeName type) {
  // sqlite3_data_count is zero when no row is current, so a call before the first step or after
  // the last one gives null.
  if (position < 0 || position >= sqlite3_data_count(stmt)) return CellValue::null();
  return value_at(stmt, position, type);
}


std::size_t append_row(ResultRows& rows, sqlite3_stmt* stmt, const ResultShape& shape, int first, int end) {
  rows.begin_row();
  int count = sqlite3_data_count(stmt);
  for (int i = first; i < end; ++i) {
    // Positions outside the current row still add a null cell, so each row gets end - first cells
    // whenever end exceeds first.
    if (i < 0 || i >= count) {
      rows.null();
      continue;
    }
    // A position beyond the shape's types reads by storage class alone.
    auto t = static_cast<std::size_t>(i) < shape.types.size() ? shape.types[static_cast<std::size_t>(i)]
                                                              : ColumnTypeName::Null;
    value_at(stmt, i, t, rows);
  }
  return rows.end_row();
}

}  // namespace lumvex::sqlite
