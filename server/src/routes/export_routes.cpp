// POST /api/export and GET /api/export/download.
#include <chrono>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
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
// A file is refused past this size, never cut short by choice; one found to be larger once
// its start has gone out ends its answer without the end of the body (see BodyStream), so
// no client takes the part for the file. The answer states the limit in kLimitHeader.
constexpr std::size_t kMaxExportBytes = std::size_t{512} << 20;
constexpr std::string_view kLimitHeader = "X-Export-Max-Bytes";
// Up to this much is gathered before the answer starts: a smaller file goes out whole, with
// its length, and an export that fails this early is answered with its error.
constexpr std::size_t kWholeFileBytes = std::size_t{1} << 20;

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

// How an export that runs beside its answer ended, when it failed.
struct ExportOutcome {
  std::optional<AppError> error;
};

AppError reader_gone() { return errors::Export{"The export's reader went away"}; }

// Hands the pieces of one batch to the answer, each once the connection has room for it.
AsyncVoid hand_over(const BodyStreamWriter& out, std::vector<std::string>& pieces) {
  for (auto& p : pieces) {
    auto sending = out.send(BodyPiece{std::move(p), false});
    if (!co_await std::move(sending)) co_return fail(reader_gone());
  }
  pieces.clear();
  co_return VoidResult{};
}

// Streams the table from the driver into the answer, each batch rendered on the blocking
// pool as it arrives and sent on before the next is read: a reader that takes the file
// slowly holds the read back, so neither the rows nor the file are ever held whole. On
// failure the stream ends without its last piece and `outcome` says why.
Task<void> produce_export(DriverPtr driver, std::string schema, std::string table, ops::ExportFormat format,
                          std::uint32_t rows, BodyStreamWriter out, std::shared_ptr<ExportOutcome> outcome) {
  std::size_t size = 0;
  std::vector<std::string> pieces;
  const ops::ExportStreamWriter* progress = nullptr;
  ops::ExportSink keep = [&pieces, &size, &progress](std::string_view piece) -> VoidResult {
    if (piece.size() > kMaxExportBytes - size) return fail(export_too_large(progress->rows_written()));
    size += piece.size();
    pieces.emplace_back(piece);
    return {};
  };
  ops::ExportStreamWriter writer(format, driver.get(), schema, table, std::move(keep));
  progress = &writer;
  RowBatchSink render = [&writer, &pieces, &out](const QueryResult& batch) -> AsyncVoid {
    auto write = [&writer, &batch] { return writer.write(batch); };
    auto written = co_await run_blocking(std::move(write));
    if (!written) co_return written;
    co_return co_await hand_over(out, pieces);
  };
  auto read = co_await driver->stream_rows(schema, table, rows, render);
  VoidResult done = read;
  if (done) done = writer.finish();
  if (done) done = co_await hand_over(out, pieces);
  if (done) {
    auto ending = out.send(BodyPiece{std::string(), true});
    if (co_await std::move(ending)) co_return;
    done = fail(reader_gone());
  }
  outcome->error = std::move(done.error());
  if (out.is_closed())
    log::debug("lumvexdb_ops::data::export", "export of {}.{} stopped after {} bytes: its reader went away", schema,
               table, size);
  else
    log::warn("lumvexdb_ops::data::export", "export of {}.{} stopped after {} bytes: {}", schema, table, size,
              outcome->error->message());
  out.reset();
}

bool header_safe(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// Runs the export beside its answer. What it writes first is gathered: a small file, or an
// export that fails this early, is answered as a whole; otherwise the answer starts with
// what was gathered and takes the rest as it is written.
Task<HttpResponse> export_response(DriverPtr driver, std::string schema, std::string table, ops::ExportFormat format,
                                   std::uint32_t max_rows) {
  const std::uint32_t rows = std::min(max_rows, kMaxExportRows);
  if (rows < max_rows)
    log::warn("lumvexdb_ops::data::export", "clamped export max_rows {} -> {} (schema={} table={})", max_rows, rows,
              schema, table);
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::string file_name = fmt::format("{}_{:%Y-%m-%d-%H-%M-%S}.{}", table, fmt::gmtime(now), extension(format));
  std::string disposition = attachment_disposition(file_name);
  std::string content_type(ops::export_content_type(format));
  if (!header_safe(content_type) || !header_safe(disposition)) co_return text_response(500, "failed to parse header value");

  auto [out, in] = make_body_stream();
  auto outcome = std::make_shared<ExportOutcome>();
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, produce_export(std::move(driver), std::move(schema), std::move(table), format, rows,
                                           std::move(out), outcome),
                        boost::asio::detached);
  std::vector<std::string> first;
  std::size_t gathered = 0;
  bool whole = false;
  while (gathered < kWholeFileBytes) {
    auto next = in.receive();
    auto piece = co_await std::move(next);
    if (!piece) co_return api_error_response(outcome->error.value_or(AppError::internal("the export stopped")));
    gathered += piece->bytes.size();
    if (!piece->bytes.empty()) first.push_back(std::move(piece->bytes));
    if (piece->last) {
      whole = true;
      break;
    }
  }
  HttpResponse res;
  res.status = 200;
  res.headers.set("Content-Type", std::move(content_type));
  res.headers.set("Content-Disposition", std::move(disposition));
  res.headers.set(kLimitHeader, std::to_string(kMaxExportBytes));
  if (!first.empty()) {
    res.body = std::move(first.front());
    res.body_tail.assign(std::make_move_iterator(first.begin() + 1), std::make_move_iterator(first.end()));
  }
  if (!whole) res.body_stream = std::move(in);
  co_return res;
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
  // Named: g++ 12 destroys by-value arguments twice inside a co_await expression.
  auto exporting = export_response(handles->driver, body->schema, body->table, *format, body->max_rows);
  co_return co_await std::move(exporting);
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
  // Named: g++ 12 destroys by-value arguments twice inside a co_await expression.
  auto exporting = export_response(handles->driver, query->schema, query->table, *format, query->max_rows);
  co_return co_await std::move(exporting);
}

}  // namespace

void register_export_routes(HandlerRegistry& registry, const ContextPtr& ctx) {
  add_handler(registry, "export_handler", &export_handler, ctx);
  add_handler(registry, "export_download_handler", &export_download_handler, ctx);
}

}  // namespace lumvex::server::routes
