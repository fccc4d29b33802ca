#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/app_error.hpp"
#include "lumvex/core/cell_value.hpp"
#include "lumvex/core/database_type.hpp"
#include "lumvex/core/driver.hpp"
#include "lumvex/core/json/value.hpp"
#include "lumvex/core/json/writer.hpp"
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

// One file written from the batches a driver streams: the first batch's columns name the
// file's columns, each batch's rows follow the rows before, and finish() closes the file. The
// text is the one the whole-result writers give for all the rows at once.
class ExportStreamWriter {
 public:
  // The SQL form quotes its INSERT target and columns with the driver, which must then be
  // given and outlive the writer; the other forms never read it.
  ExportStreamWriter(ExportFormat format, const DatabaseDriver* driver, std::string_view schema,
                     std::string_view table, ExportSink sink);
  ExportStreamWriter(const ExportStreamWriter&) = delete;
  ExportStreamWriter& operator=(const ExportStreamWriter&) = delete;

  VoidResult write(const QueryResult& batch);
  VoidResult finish();
  std::uint64_t rows_written() const noexcept { return rows_; }

 private:
  void open(const QueryResult& first);
  VoidResult flush();
  VoidResult maybe_flush() { return buf_.size() >= kExportChunkBytes ? flush() : VoidResult{}; }

  ExportFormat format_;
  const DatabaseDriver* driver_;
  std::string schema_;
  std::string table_;
  ExportSink sink_;
  std::string buf_;
  JsonWriter json_;
  bool opened_ = false;
  std::string insert_head_;             // SQL: "INSERT INTO target (columns) VALUES ("
  std::uint64_t rows_ = 0;
};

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
