// POST /api/export and GET /api/export/download.
#include <chrono>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "lumvex/core/async.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/ops/export/result_export.hpp"
#include "lumvex/server/middleware.hpp"
#include "routes/route_support.hpp"

namespace lumvex::server::routes {

std::string attachment_disposition(std::string_view file_name) {
  auto plain = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  };
  std::string fallback;
  std::string encoded;
  for (unsigned char c : file_name) {
    fallback += plain(c) ? static_cast<char>(c) : '_';
    if (plain(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  if (fallback.empty()) fallback = "download";
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

Result<ops::ExportFormat> parse_export_format(std::string_view text) {
  std::string lower = unicode_lower(text);
  if (lower == "csv") return ops::ExportFormat::Csv;
  if (lower == "json") return ops::ExportFormat::Json;
  if (lower == "sql") return ops::ExportFormat::Sql;
  return fail(errors::Export{"Unsupported format: " + lower + ". Use csv, json, or sql"});
}

namespace {

constexpr std::uint32_t kMaxExportRows = 1000000;
// The file is held in memory until it has been sent, so its size is bounded; a larger one
// is refused, never cut short.
constexpr std::size_t kMaxExportBytes = std::size_t{512} << 20;

struct ExportFile {
  // The file in the pieces it was written in.
  std::vector<std::string> pieces;
  std::string file_name;
  std::string content_type;
};

std::string_view extension(ops::ExportFormat f) {
  switch (f) {
    case ops::ExportFormat::Csv:
      return "csv";
    case ops::ExportFormat::Json:
      return "json";
    case ops::ExportFormat::Sql:
      return "sql";
  }
  return "txt";
}

AppError export_too_large(std::uint64_t rows) {
  return errors::Export{fmt::format(
      "The export passes the limit of {} bytes within its first {} rows; export fewer rows (max_rows)",
      kMaxExportBytes, rows)};
}

// Streams the table from the driver into the file's pieces, each batch rendered on the
// blocking pool as it arrives: the rows are never held whole beside the file.
AsyncResult<ExportFile> export_table(DriverPtr driver, std::string schema, std::string table, ops::ExportFormat format,
                                     std::uint32_t max_rows) {
  const std::uint32_t rows = std::min(max_rows, kMaxExportRows);
  if (rows < max_rows)
    log::warn("lumvexdb_ops::data::export", "clamped export max_rows {} -> {} (schema={} table={})", max_rows, rows,
              schema, table);
  ExportFile file;
  std::size_t size = 0;
  const ops::ExportStreamWriter* progress = nullptr;
  ops::ExportSink keep = [&file, &size, &progress](std::string_view piece) -> VoidResult {
    if (piece.size() > kMaxExportBytes - size) return fail(export_too_large(progress->rows_written()));
    size += piece.size();
    file.pieces.emplace_back(piece);
    return {};
  };
  ops::ExportStreamWriter writer(format, driver.get(), schema, table, std::move(keep));
  progress = &writer;
  RowBatchSink render = [&writer](const QueryResult& batch) -> AsyncVoid {
    auto write = [&writer, &batch] { return writer.write(batch); };
    co_return co_await run_blocking(std::move(write));
  };
  auto read = co_await driver->stream_rows(schema, table, rows, render);
  if (!read) co_return fail(read.error());
  if (auto closed = writer.finish(); !closed) co_return fail(closed.error());
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  file.file_name = fmt::format("{}_{:%Y-%m-%d-%H-%M-%S}.{}", table, fmt::gmtime(now), extension(format));
  file.content_type = std::string(ops::export_content_type(format));
  co_return file;
}

bool header_safe(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

HttpResponse file_response(ExportFile file) {
  std::string disposition = attachment_disposition(file.file_name);
  if (!header_safe(file.content_type) || !header_safe(disposition))
    return text_response(500, "failed to parse header value");
  HttpResponse res;
  res.status = 200;
  res.headers.set("Content-Type", std::move(file.content_type));
  res.headers.set("Content-Disposition", std::move(disposition));
  if (!file.pieces.empty()) {
    res.body = std::move(file.pieces.front());
    res.body_tail.assign(std::make_move_iterator(file.pieces.begin() + 1), std::make_move_iterator(file.pieces.end()));
  }
  return res;
}

Task<HttpResponse> export_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  if (body_over_limit(req, kQueryBodyLimit)) co_return api_error_response(AppError::internal("Request body too large"));
  auto body = read_export_request_json(req.body);
  if (!body) co_return api_error_response(errors::Export{"Invalid request: " + body.error().message()});
  if (names_hold_nul({body->schema, body->table}))
    co_return api_error_response(errors::Export{"Invalid request: " + std::string(kNulInName)});
  auto format = parse_export_format(body->format);
  if (!format) co_return api_error_response(format.error());
  auto handles = ctx->sessions->session_handles(*token);
  if (!handles) co_return api_error_response(handles.error());
  auto file = co_await export_table(handles->driver, body->schema, body->table, *format, body->max_rows);
  if (!file) co_return api_error_response(file.error());
  co_return file_response(std::move(*file));
}

Task<HttpResponse> export_download_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto query = read_export_download_query(req.query().value_or(""));
  if (!query) co_return request_read_rejection(query.error());
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  if (names_hold_nul({query->schema, query->table}))
    co_return api_error_response(errors::Export{"Invalid request: " + std::string(kNulInName)});
  auto format = parse_export_format(query->format);
  if (!format) co_return api_error_response(format.error());
  auto handles = ctx->sessions->session_handles(*token);
  if (!handles) co_return api_error_response(handles.error());
  auto file = co_await export_table(handles->driver, query->schema, query->table, *format, query->max_rows);
  if (!file) co_return api_error_response(file.error());
  co_return file_response(std::move(*file));
}

}  // namespace

void register_export_routes(HandlerRegistry& registry, const ContextPtr& ctx) {
  add_handler(registry, "export_handler", &export_handler, ctx);
  add_handler(registry, "export_download_handler", &export_download_handler, ctx);
}

}  // namespace lumvex::server::routes
