#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumvex/core/cell_sink.hpp"
#include "lumvex/core/cell_value.hpp"

namespace lumvex::postgres {

using Oid = std::uint32_t;

enum class WireFormat : std::uint8_t { Text = 0, Binary = 1 };

// The display name of a built-in type ("INT4", "TIMESTAMPTZ", "INT4[]"), or empty for a
// type outside the list (enums, domains, extension types, xml, ...).
std::string_view builtin_type_name(Oid oid) noexcept;

// A result column's type as the conversion needs it, worked out once per result.
struct ColumnType {
  std::string name;
  Oid oid = 0;
  std::uint8_t kind = 0;
};
ColumnType column_type(std::string_view type_name, Oid oid);

// One value of a result row, converted by its column's type name. Never fails: a value
// that cannot be read becomes Null or a text form.
CellValue column_value(const ColumnType& type, std::optional<std::string_view> bytes, WireFormat format);
// The same conversion into a result's rows (or any sink), with no value in between.
void column_value(const ColumnType& type, std::optional<std::string_view> bytes, WireFormat format, CellSink& out);
CellValue column_value(std::string_view type_name, Oid oid, std::optional<std::string_view> bytes,
                       WireFormat format);

// How the values of a result become cells: each column's type worked out once per
// result, then every value of it written into a sink. Drivers of servers that speak this
// protocol give their own.
struct ValueConversion {
  ColumnType (*column_type)(std::string_view type_name, Oid oid);
  void (*value)(const ColumnType& type, std::optional<std::string_view> bytes, WireFormat format, CellSink& out);
};
const ValueConversion& postgres_value_conversion() noexcept;

// The text of a value whose type has no conversion of its own.
CellValue fallback_text(Oid oid, std::optional<std::string_view> bytes, WireFormat format);
void fallback_text(Oid oid, std::optional<std::string_view> bytes, WireFormat format, CellSink& out);

// "\x" followed by two lower-case hex digits per byte.
std::string bytea_text(std::string_view bytes);

// The server's text form of a binary-format value, for the types we can decode (used for
// array elements and for binary values whose binary form is not text).
std::optional<std::string> binary_to_text(Oid oid, std::string_view bytes);

// Whether a value of the type is read from its binary form (arrays by their element);
// every other type must be asked for in text format.
bool has_binary_decoder(Oid oid) noexcept;

bool is_valid_utf8(std::string_view s) noexcept;

}  // namespace lumvex::postgres
