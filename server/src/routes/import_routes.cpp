// POST /api/import: CSV rows, JSON objects or an SQL script into the session's database.
#include <charconv>
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/ops/export/result_export.hpp"
#include "lumvex/ops/query/safety.hpp"
#include "lumvex/server/middleware.hpp"
#include "routes/route_support.hpp"

namespace lumvex::server::routes {
namespace {

constexpr std::size_t kImportBodyLimit = 52428800;

AppError import_error(std::string detail) { return errors::Import{std::move(detail)}; }

std::string_view trim_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string clean_cell(std::string_view cell) {
  cell = trim_space(cell);
  while (!cell.empty() && cell.front() == '"') cell.remove_prefix(1);
  while (!cell.empty() && cell.back() == '"') cell.remove_suffix(1);
  return std::string(cell);
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

JsonValue csv_cell_value(std::string_view cell) {
  if (cell.empty() || iequals_ascii(cell, "null")) return JsonValue::null();
  std::string_view digits = cell;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    std::string_view signed_text = cell.front() == '+' ? cell.substr(1) : cell;
    std::int64_t i = 0;
    auto [p, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), i);
    if (ec == std::errc() && p == signed_text.data() + signed_text.size()) return JsonValue::integer(i);
  }
  std::string_view float_text = cell.front() == '+' ? cell.substr(1) : cell;
  double d = 0;
  auto [p, ec] = std::from_chars(float_text.data(), float_text.data() + float_text.size(), d);
  if (!float_text.empty() && p == float_text.data() + float_text.size() &&
      (ec == std::errc() || ec == std::errc::result_out_of_range)) {
    if (ec != std::errc() || !std::isfinite(d)) return JsonValue::null();
    return JsonValue::number_text(ops::float_text(d));
  }
  if (iequals_ascii(cell, "true")) return JsonValue::boolean(true);
  if (iequals_ascii(cell, "false")) return JsonValue::boolean(false);
  return JsonValue::string(std::string(cell));
}

namespace {

struct ImportOutcome {
  std::uint64_t rows = 0;
  std::vector<std::string> errors;
};

AsyncResult<ImportOutcome> import_csv(const DriverPtr& driver, const ImportRequest& req) {
  if (req.data.empty()) co_return fail(import_error("CSV is empty"));
  std::string_view data = req.data;
  if (data.ends_with('\n')) data.remove_suffix(1);
  auto lines = split(data, '\n');
  for (auto& l : lines)
    if (l.ends_with('\r')) l.remove_suffix(1);
  std::vector<std::string> header;
  for (auto c : split(lines[0], ',')) header.push_back(clean_cell(c));

  ImportOutcome out;
  for (std::size_t n = 1; n < lines.size(); ++n) {
    const std::size_t line_no = n + 1;
    if (trim_space(lines[n]).empty()) continue;
    auto cells = split(lines[n], ',');
    if (cells.size() != header.size()) {
      out.errors.push_back(fmt::format("Line {}: expected {} columns, got {}", line_no, header.size(), cells.size()));
      continue;
    }
    JsonValue row = JsonValue::object();
    for (std::size_t i = 0; i < cells.size(); ++i) row.set(header[i], csv_cell_value(clean_cell(cells[i])));
    auto done = co_await driver->insert_row(req.schema, req.table, row.as_object());
    if (done) {
      ++out.rows;
    } else {
      out.errors.push_back(fmt::format("Line {}: {}", line_no, done.error().message()));
    }
  }
  co_return out;
}

AsyncResult<ImportOutcome> import_json(const DriverPtr& driver, const ImportRequest& req) {
  auto parsed = json::read_text<JsonValue>(req.data);
  if (!parsed || !parsed->is_array())
    co_return fail(import_error("Invalid JSON: " + (parsed ? std::string("expected a JSON array") : parsed.error().message())));
  ImportOutcome out;
  const auto& items = parsed->as_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_object()) co_return fail(import_error(fmt::format("Row {}: expected JSON object", i)));
    auto done = co_await driver->insert_row(req.schema, req.table, items[i].as_object());
    if (done) {
      ++out.rows;
    } else {
      out.errors.push_back(fmt::format("Row {}: {}", i, done.error().message()));
    }
  }
  co_return out;
}

// Confirmed scripts run writing statements, but never the destructive kinds: those must
// go through the query confirmation one by one.
AsyncResult<ImportOutcome> import_sql(const DriverPtr& driver, const ImportRequest& req) {
  ImportOutcome out;
  auto pieces = split(req.data, ';');
  for (std::size_t n = 0; n < pieces.size(); ++n) {
    std::string piece(trim_space(pieces[n]));
    if (piece.empty()) continue;
    auto flags = ops::classify_dangerous_sql(piece, driver->database_type());
    const bool destructive = !flags.empty() && !(flags.size() == 1 && flags[0] == ops::kFlagNonReadOnly);
    if (destructive) {
      out.errors.push_back(fmt::format(
          "Statement {}: blocked dangerous operation ({}) \u2014 use confirmed import for destructive SQL", n + 1,
          fmt::join(flags, ", ")));
      continue;
    }
    auto ran = co_await driver->execute(piece);
    if (ran) {
      ++out.rows;
    } else {
      out.errors.push_back(fmt::format("Statement {}: {}", n + 1, ran.error().message()));
    }
  }
  co_return out;
}

Task<HttpResponse> import_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  if (req.body.size() > kImportBodyLimit)
    co_return api_error_response(import_error("Request body too large (max 50MB)"));
  auto body = read_import_request_json(req.body);
  if (!body) co_return api_error_response(import_error("Invalid request: " + body.error().message()));
  const std::string format = unicode_lower(body->format);
  if (format != "csv" && format != "json" && format != "sql")
    co_return api_error_response(import_error("Unsupported format: " + format));
  const bool overwrite = unicode_lower(body->mode) == "overwrite";
  auto handles = ctx->sessions->session_handles(*token);
  if (!handles) co_return api_error_response(handles.error());
  const DriverPtr driver = handles->driver;

  if (!body->confirm && (overwrite || format == "sql")) {
    AppError confirm = errors::ConfirmationRequired{{overwrite ? "IMPORT_OVERWRITE" : "IMPORT_SQL"}, ""};
    co_return api_error_response(confirm);
  }
  if (overwrite) {
    const std::string clear =
        "DELETE FROM " + driver->quote_identifier(body->schema) + "." + driver->quote_identifier(body->table);
    auto cleared = co_await driver->execute(clear);
    if (!cleared) co_return api_error_response(import_error("Failed to clear table: " + cleared.error().message()));
  }
  Result<ImportOutcome> outcome = ImportOutcome{};
  if (format == "csv") {
    outcome = co_await import_csv(driver, *body);
  } else if (format == "json") {
    outcome = co_await import_json(driver, *body);
  } else {
    outcome = co_await import_sql(driver, *body);
  }
  if (!outcome) co_return api_error_response(outcome.error());
  co_return data_response(object_of(
      {{"rows_imported", JsonValue::unsigned_integer(outcome->rows)}, {"errors", string_array(outcome->errors)}}));
}

}  // namespace

void register_import_routes(HandlerRegistry& registry, const ContextPtr& ctx) {
  add_handler(registry, "import_handler", &import_handler, ctx);
}

}  // namespace lumvex::server::routes
