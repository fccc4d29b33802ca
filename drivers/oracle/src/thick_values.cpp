#include <string_view>

#include "lumvex/oracle/thick_ops.hpp"

namespace lumvex::oracle {
namespace {

bool starts_with_upper(std::string_view type, std::string_view prefix) {
  if (type.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = type[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

// A double holds 15 significant decimal digits exactly; a NUMBER with more would come
// back rounded, and a rounded key matches nothing.
bool fits_double_exactly(std::string_view text) {
  std::size_t digits = 0, zeros = 0;
  bool leading = true;
  for (char c : text) {
    if (c == 'e' || c == 'E') break;
    if (c < '0' || c > '9') continue;
    if (leading && c == '0') continue;
    leading = false;
    if (c == '0') {
      ++zeros;  // trailing zeros are not significant unless a digit follows
    } else {
      digits += zeros + 1;
      zeros = 0;
    }
  }
  return digits <= 15;
}

}  // namespace

void thick_cell_value(const OracleColumn& column, const OracleCell& cell, CellSink& out) {
  if (cell.is_null()) {
    out.null();
    return;
  }
  const std::string_view type = column.type_text;
  if (starts_with_upper(type, "NUMBER")) {
    if (auto i = cell.as_i64()) {
      out.integer(*i);
      return;
    }
    auto text = cell.as_text();
    if (!text) {
      out.null();
      return;
    }
    if (fits_double_exactly(*text)) {
      if (auto d = cell.as_f64()) {
        out.real(*d);
        return;
      }
    }
    out.text(*text);
    return;
  }
  if (starts_with_upper(type, "BINARY_FLOAT") || starts_with_upper(type, "BINARY_DOUBLE")) {
    if (auto d = cell.as_f64()) {
      out.real(*d);
    } else {
      out.null();
    }
    return;
  }
  if (starts_with_upper(type, "RAW") || starts_with_upper(type, "BLOB") || cell.is_bytes()) {
    if (auto b = cell.as_bytes()) {
      out.bytes(std::span<const std::uint8_t>(b->data(), b->size()));
    } else {
      out.null();
    }
    return;
  }
  if (auto t = cell.as_text()) {
    out.text(*t);
  } else {
    out.null();
  }
}

CellValue thick_cell_value(const OracleColumn& column, const OracleCell& cell) {
  CellValueSink sink;
  thick_cell_value(column, cell, sink);
  return std::move(sink.value);
}

std::vector<Column> thick_column_descriptions(const std::vector<OracleColumn>& columns) {
  std::vector<Column> out;
  out.reserve(columns.size());
  for (const auto& c : columns) out.push_back(Column{c.name, c.type_text, true, std::nullopt, false});
  return out;
}

}  // namespace lumvex::oracle
