#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lumvex/core/app_error.hpp"
#include "lumvex/core/cell_value.hpp"
#include "lumvex/core/database_type.hpp"
#include "lumvex/core/driver.hpp"
#include "lumvex/core/json/value.hpp"
#include "lumvex/core/query_result.hpp"

namespace lumvex::ops {

enum class ExportFormat : std::uint8_t { Csv, Json, Sql };

// Receives the file in pieces; an error stops the export and is passed on.
using ExportSink = std::function<VoidResult(std::string_view chunk)>;

// The writers stream: rows are rendered into a buffer that goes to the sink whenever it
// passes this size, so a large export is never held twice.
inline constexpr std::size_t kExportChunkBytes = std::size_t{64} * 1024;

VoidResult write_csv(const QueryResult& result, const ExportSink& sink);
VoidResult write_json(const QueryResult& result, const ExportSink& sink);
// One INSERT per row into schema.table; names quoted by the driver, values rendered for the
// driver's engine.
VoidResult write_sql(const DatabaseDriver& driver, std::string_view schema, std::string_view table,
                     const QueryResult& result, const ExportSink& sink);

// The whole file as one text.
std::string export_csv(const QueryResult& result);
std::string export_json(const QueryResult& result);
std::string export_sql(const DatabaseDriver& driver, std::string_view schema, std::string_view table,
                       const QueryResult& result);

std::string csv_cell_text(const CellValue& cell);
// A literal the engine reads back as the same value.
std::string sql_literal(const CellValue& cell, DatabaseType engine);
JsonValue cell_to_json(const CellValue& cell);

// The shortest decimal text that reads back as d, without exponent; NaN, inf, -inf.
std::string float_text(double d);

std::string_view export_content_type(ExportFormat f) noexcept;  // "text/csv", ...

}  // namespace lumvex::ops
