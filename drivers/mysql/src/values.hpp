#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection.hpp"
#include "lumvex/core/catalog.hpp"
#include "lumvex/core/cell_sink.hpp"
#include "lumvex/core/cell_value.hpp"
#include "lumvex/core/result_rows.hpp"

namespace lumvex::mysql {

// The upper-case type name of a result column, from its protocol type, flags and length.
std::string mysql_type_name(const FieldInfo& field);

// One value of a fetched row (the text protocol's bytes, none for SQL NULL) as a cell.
// Never fails: what cannot be read as its type becomes Null or the generic text form.
CellValue mysql_column_value(const FieldInfo& field, const std::optional<std::string>& raw);
Row mysql_row_to_values(const std::vector<FieldInfo>& fields, const RawRow& row);
// The conversion of each column, worked out once per result.
std::vector<std::uint8_t> mysql_value_kinds(const std::vector<FieldInfo>& fields);
// One fetched row converted straight into a result's rows; the bytes it adds to the answer.
std::size_t mysql_append_row(ResultRows& rows, const std::vector<std::uint8_t>& kinds, const char* const* row,
                             const unsigned long* lengths, std::size_t n);
// One value's text-protocol bytes converted into a sink, by a kind from mysql_value_kinds.
void mysql_convert_cell(std::uint8_t kind, std::string_view raw, CellSink& out);
std::vector<Row> mysql_rows_to_values(const std::vector<FieldInfo>& fields, const std::vector<RawRow>& rows);

// A result's column list: names and type names; nullable, no default, not a key.
std::vector<Column> mysql_fetched_columns(const std::vector<FieldInfo>& fields);

// "0x" and two upper-case hex digits per byte.
std::string mysql_hex_text(std::string_view bytes);
bool is_valid_utf8(std::string_view s) noexcept;

}  // namespace lumvex::mysql
