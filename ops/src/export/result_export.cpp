/*
 * Turns query results into CSV, JSON or SQL INSERT text, either streamed in chunks through an
 * ExportSink or gathered into one string. ExportStreamWriter keeps a single buffer: open writes
 * the header once from the first batch's columns, write appends each row in the chosen format,
 * reading cells through CellView, and finish closes the JSON array and flushes. The write_*
 * functions run one whole result through a fresh writer, and the export_* functions collect its
 * chunks in memory. csv_cell_text, sql_literal and cell_to_json render single CellValues by the
 * same rules as the row paths.
 */
#include "lumvex/ops/export/result_export.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "lumvex/core/encoding.hpp"
#include "lumvex/core/json/writer.hpp"

namespace lumvex::ops {
namespace {

// A field starting with tab, carriage return, +, -, = or @ gets a leading apostrophe, so a
// spreadsheet does not treat it as a formula: =1+2 is written as '=1+2. guarded owns the prefixed
// copy that text then views, so it must live through the quoting below.
void append_csv_text(std::string& out, std::string_view text) {
  std::string guarded;
  if (!text.empty()) {
    const char c = text[0];
    if (c == '\t' || c == '\r' || c == '+' || c == '-' || c == '=' || c == '@') {
      guarded.reserve(text.size() + 1);
      guarded.push_back('\'');
      guarded.append(text);
      text = guarded;
    }
  }
  // A field containing a comma, quote, newline or carriage return is wrapped in quotes with inner
  // quotes doubled: a,"b" becomes "a,""b""". Any other field is written bare.
  if (text.find_first_of(",\"\n\r") == std::string_view::npos) {
    out.append(text);
    return;
  }
  out.push_back('"');
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void append_csv_cell(std::string& out, const CellValue& cell) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Null writes nothing, leaving an empty field between the commas.
        if constexpr (std::is_same_v<T, CellValue::Null>) {
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          // Integers skip the formula guard, so -5 stays -5, while the text "-5" becomes '-5.
          out.append(std::to_string(v));
        } else if constexpr (std::is_same_v<T, double>) {
          out.append(float_text(v));
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_csv_text(out, v);
        } else if constexpr (std::is_same_v<T, JsonValue>) {
          // JSON text is always wrapped in quotes with inner quotes doubled, whatever it contains,
          // and gets no formula guard.
          const std::string json = lumvex::write_json(v);
          out.push_back('"');
          for (char c : json) {
            if (c == '"') out.push_back('"');
            out.push_back(c);
          }
          out.push_back('"');
        } else {
          // The remaining alternative, the byte payload, is written as the marker [BLOB] rather
          // than as its bytes.
          out.append("[BLOB]");
        }
      },
      cell.v);
}

// The same text as append_csv_cell gives for the cell's value, read from the row's own
// text: no value is built for a text, number or JSON cell.
void append_csv_view(std::string& out, const CellView& cell) {
  switch (cell.kind()) {
    case CellKind::Null: return;
    case CellKind::Bool: out.append(cell.boolean() ? "true" : "false"); return;
    case CellKind::Int: out.append(cell.json()); return;
    case CellKind::Float: out.append(float_text(cell.real())); return;
    case CellKind::Text:
      if (cell.plain_text()) append_csv_text(out, cell.text_view());
      else append_csv_text(out, cell.text());
      return;
    case CellKind::Json:
      // The row keeps the compact text the JSON writer gives.
      out.push_back('"');
      for (char c : cell.json()) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
      }
      out.push_back('"');
      return;
    case CellKind::Bytes: out.append("[BLOB]"); return;
  }
}

// Standard SQL quoting doubles each single quote, so O'Brien becomes 'O''Brien'.
void append_quoted_doubling(std::string& out, std::string_view text) {
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
}

// A string literal that reads back as exactly text on the engine.
void append_string_literal(std::string& out, std::string_view text, DatabaseType engine) {
  switch (engine) {
    case DatabaseType::Postgres:
      // An E'' literal means the same whatever standard_conforming_strings says.
      if (text.find('\\') != std::string_view::npos) {
        out.push_back('E');
        out.push_back('\'');
        for (char c : text) {
          if (c == '\'' || c == '\\') out.push_back(c);
          out.push_back(c);
        }
        out.push_back('\'');
        return;
      }
      return append_quoted_doubling(out, text);
    case DatabaseType::Mysql:
      // MySQL reads backslash escapes, so control bytes, quotes and backslashes are escaped rather
      // than doubled: it's becomes 'it\'s'.
      out.push_back('\'');
      for (char c : text) {
        switch (c) {
          case '\0': out.append("\\0"); break;
          case '\n': out.append("\\n"); break;
          case '\r': out.append("\\r"); break;
          case '\x1a': out.append("\\Z"); break;
          case '\\': out.append("\\\\"); break;
          case '\'': out.append("\\'"); break;
          case '"': out.append("\\\""); break;
          default: out.push_back(c);
        }
      }
      out.push_back('\'');
      return;
    case DatabaseType::Mssql:
      out.push_back('N');  // keeps characters outside the column's code page
      return append_quoted_doubling(out, text);
    case DatabaseType::Sqlite:
    case DatabaseType::Oracle:
    case DatabaseType::Redshift:
      return append_quoted_doubling(out, text);
  }
  // Reached only for a value outside the listed engines, which gets standard quoting.
  append_quoted_doubling(out, text);
}

void append_sql_literal(std::string& out, const CellValue& cell, DatabaseType engine) {
  // SQL Server and Oracle get 1 and 0 for booleans; every other engine gets TRUE and FALSE.
  const bool numeric_bools = engine == DatabaseType::Mssql || engine == DatabaseType::Oracle;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Binary cells are exported as NULL, so their content is not carried into the script.
        if constexpr (std::is_same_v<T, CellValue::Null> || std::is_same_v<T, Bytes>) {
          out.append("NULL");
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(numeric_bools ? (v ? "1" : "0") : (v ? "TRUE" : "FALSE"));
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out.append(std::to_string(v));
        } else if constexpr (std::is_same_v<T, double>) {
          // Only PostgreSQL and Redshift quote non-finite values; for other engines float_text's
          // NaN, inf or -inf is written as it stands.
          if (!std::isfinite(v) && (engine == DatabaseType::Postgres || engine == DatabaseType::Redshift)) {
            // Bare NaN or inf would be read as column names.
            out.append(std::isnan(v) ? "'NaN'" : (v > 0 ? "'Infinity'" : "'-Infinity'"));
          } else {
            out.append(float_text(v));
          }
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_string_literal(out, v, engine);
        } else {
          // The remaining JSON alternative becomes a string literal holding its written text.
          append_string_literal(out, lumvex::write_json(v), engine);
        }
      },
      cell.v);
}

// Declared ahead because write_json_view hands JSON cells to it.
void write_json_cell(JsonWriter& w, const CellValue& cell);

void append_sql_view(std::string& out, const CellView& cell, DatabaseType engine) {
  switch (cell.kind()) {
    // Integers are written from the row's own text, unquoted.
    case CellKind::Int: out.append(cell.json()); return;
    case CellKind::Text:
      if (cell.plain_text()) append_string_literal(out, cell.text_view(), engine);
      else append_string_literal(out, cell.text(), engine);
      return;
    case CellKind::Json: append_string_literal(out, cell.json(), engine); return;
    case CellKind::Null:
    // Null and binary cells both become NULL, matching append_sql_literal.
    case CellKind::Bytes: out.append("NULL"); return;
    case CellKind::Bool:
    case CellKind::Float: return append_sql_literal(out, cell.to_value(), engine);  // no allocation
  }
}

void write_json_view(JsonWriter& w, const CellView& cell) {
  switch (cell.kind()) {
    case CellKind::Null: return w.null();
    case CellKind::Bool: return w.value(cell.boolean());
    case CellKind::Int: return w.value(cell.integer());
    case CellKind::Float: return w.value(cell.real());
    case CellKind::Text:
      if (cell.plain_text()) return w.value(cell.text_view());
      return w.value(cell.text());
    case CellKind::Json: {
      // Laid out by the pretty writer, so it goes through a value.
      const CellValue v = cell.to_value();
      return write_json_cell(w, v);
    }
    case CellKind::Bytes: {
      // Binary data becomes a base64 string, as write_json_cell gives for a Bytes value.
      const Bytes b = cell.bytes();
      return w.value(base64_encode(b.data(), b.size()));
    }
  }
}

void write_json_cell(JsonWriter& w, const CellValue& cell) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, CellValue::Null>) {
          w.null();
        } else if constexpr (std::is_same_v<T, Bytes>) {
          w.value(base64_encode(v.data(), v.size()));
        } else {
          w.value(v);
        }
      },
      cell.v);
}

// Runs writer against a sink that appends to one string; a failed writer yields an empty string
// rather than partial output.
std::string collect(const std::function<VoidResult(const ExportSink&)>& writer) {
  std::string out;
  const ExportSink sink = [&out](std::string_view chunk) -> VoidResult {
    out.append(chunk);
    return {};
  };
  // Appending to memory cannot fail.
  if (!writer(sink)) out.clear();
  return out;
}

}  // namespace

// Non-finite values get fixed words. Otherwise to_chars in fixed notation without a precision
// gives the shortest digits that read back to the same double, never with an exponent: 1e300
// prints as a 1 followed by 300 zeros. The longest case, the smallest subnormal with a minus sign,
// needs about 327 characters, which fits in the 400-byte buffer.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::array<char, 400> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

std::string csv_cell_text(const CellValue& cell) {
  std::string out;
  append_csv_cell(out, cell);
  return out;
}

std::string sql_literal(const CellValue& cell, DatabaseType engine) {
  std::string out;
  append_sql_literal(out, cell, engine);
  return out;
}

// Unlike the CSV and SQL paths, NaN and infinities become JSON null, since JSON has no number for
// them; finite doubles are kept as raw number text from append_json_double.
JsonValue cell_to_json(const CellValue& cell) {
  return std::visit(
      [](const auto& v) -> JsonValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, CellValue::Null>) {
          return JsonValue::null();
        } else if constexpr (std::is_same_v<T, bool>) {
          return JsonValue::boolean(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return JsonValue::integer(v);
        } else if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(v)) return JsonValue::null();
          std::string text;
          append_json_double(text, v);
          return JsonValue::number_text(std::move(text));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return JsonValue::string(v);
        } else if constexpr (std::is_same_v<T, JsonValue>) {
          return v;
        } else {
          return JsonValue::string(base64_encode(v.data(), v.size()));
        }
      },
      cell.v);
}

ExportStreamWriter::ExportStreamWriter(ExportFormat format, const DatabaseDriver* driver, std::string_view schema,
                                       std::string_view table, ExportSink sink)
    : format_(format), driver_(driver), schema_(schema), table_(table), sink_(std::move(sink)), json_(buf_, true) {
  buf_.reserve(kExportChunkBytes * 2);
}

// An empty buffer makes no sink call. The buffer is cleared even when the sink fails, and the
// sink's result is returned.
VoidResult ExportStreamWriter::flush() {
  if (buf_.empty()) return {};
  auto r = sink_(buf_);
  buf_.clear();
  return r;
}

// Runs once, on the first batch or on finish: that batch's column names become the CSV header or
// the SQL column list used for every later row. The SQL head quotes schema, table and columns by
// the driver's rules, so driver_ must be set for the SQL format.
void ExportStreamWriter::open(const QueryResult& first) {
  opened_ = true;
  const auto& columns = first.columns;
  switch (format_) {
    case ExportFormat::Csv:
      for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) buf_.push_back(',');
        append_csv_text(buf_, columns[i].name);
      }
      buf_.push_back('\n');
      return;
    case ExportFormat::Json:
      json_.begin_array();
      return;
    case ExportFormat::Sql: {
      std::string names;
      for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) names.append(", ");
        names.append(driver_->quote_identifier(columns[i].name));
      }
      insert_head_ = "INSERT INTO " + driver_->quote_identifier(schema_) + "." + driver_->quote_identifier(table_) +
                     " (" + names + ") VALUES (";
      return;
    }
  }
}

VoidResult ExportStreamWriter::write(const QueryResult& batch) {
  if (!opened_) open(batch);
  const auto& columns = batch.columns;
  // Reused across rows; for each JSON key it holds the column whose value is written.
  std::vector<std::pair<std::string_view, std::size_t>> members;
  for (const RowRef row : batch.rows) {
    const std::size_t n = row.size();
    switch (format_) {
      case ExportFormat::Csv:
        for (std::size_t i = 0; i < n; ++i) {
          if (i > 0) buf_.push_back(',');
          append_csv_view(buf_, row.cell(i));
        }
        buf_.push_back('\n');
        break;
      case ExportFormat::Json:
        members.clear();
        for (std::size_t i = 0; i < n; ++i) {
          // A cell beyond the known columns is given the key ?.
          const std::string_view key = i < columns.size() ? std::string_view(columns[i].name) : "?";
          // A repeated key keeps its first place and takes the later value.
          auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
          if (it != members.end()) it->second = i; else members.emplace_back(key, i);
        }
        json_.begin_object();
        for (const auto& [key, column] : members) {
          json_.key(key);
          write_json_view(json_, row.cell(column));
        }
        json_.end_object();
        break;
      case ExportFormat::Sql:
        buf_.append(insert_head_);
        for (std::size_t i = 0; i < n; ++i) {
          if (i > 0) buf_.append(", ");
          append_sql_view(buf_, row.cell(i), driver_->database_type());
        }
        buf_.append(");\n");
        break;
    }
    ++rows_;
    // A sink failure stops the batch at once; rows_ already counts the row that was being flushed.
    if (auto r = maybe_flush(); !r) return r;
  }
  return {};
}

VoidResult ExportStreamWriter::finish() {
  // With no batch written, opening on an empty result still gives well-formed output: a CSV of one
  // empty line, the JSON [] and an empty SQL script.
  if (!opened_) open(QueryResult{});
  if (format_ == ExportFormat::Json) json_.end_array();
  return flush();
}

namespace {

// The whole result goes through one writer as a single batch, and finish runs only when the write
// succeeded.
VoidResult write_whole(ExportFormat format, const DatabaseDriver* driver, std::string_view schema,
                       std::string_view table, const QueryResult& result, const ExportSink& sink) {
  ExportStreamWriter w(format, driver, schema, table, sink);
  if (auto r = w.write(result); !r) return r;
  return w.finish();
}

}  // namespace

VoidResult write_csv(const QueryResult& result, const ExportSink& sink) {
  // The CSV and JSON formats never read the driver, so none is passed.
  return write_whole(ExportFormat::Csv, nullptr, {}, {}, result, sink);
}

VoidResult write_json(const QueryResult& result, const ExportSink& sink) {
  return write_whole(ExportFormat::Json, nullptr, {}, {}, result, sink);
}

VoidResult write_sql(const DatabaseDriver& driver, std::string_view schema, std::string_view table,
                     const QueryResult& result, const ExportSink& sink) {
  return write_whole(ExportFormat::Sql, &driver, schema, table, result, sink);
}

std::string export_csv(const QueryResult& result) {
  return collect([&](const ExportSink& s) { return write_csv(result, s); });
}

std::string export_json(const QueryResult& result) {
  return collect([&](const ExportSink& s) { return write_json(result, s); });
}

std::string export_sql(const DatabaseDriver& driver, std::string_view schema, std::string_view table,
                       const QueryResult& result) {
  return collect([&](const ExportSink& s) { return write_sql(driver, schema, table, result, s); });
}

std::string_view export_content_type(ExportFormat f) noexcept {
  switch (f) {
    case ExportFormat::Csv: return "text/csv";
    case ExportFormat::Json: return "application/json";
    case ExportFormat::Sql: return "application/sql";
  }
  // Reached only for a value outside ExportFormat.
  return "application/octet-stream";
}

}  // namespace lumvex::ops
