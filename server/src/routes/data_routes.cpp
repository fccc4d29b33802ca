// GET|POST /api/data/{schema}/{table}, PUT .../update, POST .../delete, GET /api/audit.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>

#include "lumvex/auth/audit.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/records/responses.hpp"
#include "lumvex/server/middleware.hpp"
#include "routes/route_support.hpp"

namespace lumvex::server::routes {

namespace {
// Whether a JSON number's decimal magnitude is below one (its first significant digit
// stands after the decimal point once the exponent is applied).
bool number_underflows(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  const auto e = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    for (char c : digits) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1LL << 40);
    if (negative) exponent = -exponent;
  }
  const auto dot = mantissa.find('.');
  const std::size_t int_digits = dot == std::string_view::npos ? mantissa.size() : dot;
  for (std::size_t i = 0; i < mantissa.size(); ++i) {
    if (mantissa[i] < '1' || mantissa[i] > '9') continue;
    const long long place = i < int_digits ? static_cast<long long>(int_digits - i - 1)
                                           : -static_cast<long long>(i - int_digits);
    return place + exponent < 0;
  }
  return true;
}
}  // namespace

CellValue json_to_cell_value(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      return CellValue::null();
    case JsonValue::Kind::Bool:
      return CellValue::boolean(v.as_bool());
    case JsonValue::Kind::String:
      return CellValue::text(v.as_string());
    case JsonValue::Kind::Number: {
      const std::string& text = v.number();
      const char* first = text.data();
      const char* last = text.data() + text.size();
      if (text.find_first_of(".eE") == std::string::npos) {
        std::int64_t i = 0;
        auto [p, ec] = std::from_chars(first, last, i);
        if (ec == std::errc() && p == last) return CellValue::integer(i);
      }
      double d = 0;
      auto [p, ec] = std::from_chars(first, last, d);
      if (ec == std::errc() && p == last && std::isfinite(d)) return CellValue::real(d);
      // libstdc++ reports an underflow (1e-400) as out of range too: that is a zero,
      // only an overflow stays text.
      if (ec == std::errc::result_out_of_range && p == last && number_underflows(text))
        return CellValue::real(text.front() == '-' ? -0.0 : 0.0);
      return CellValue::text(text);
    }
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object:
      break;
  }
  return CellValue::text(write_json(v));
}

namespace {

constexpr std::uint32_t kMaxPageSize = 500;

struct DataTarget {
  std::string schema;
  std::string table;
  DriverPtr driver;
};

Result<DataTarget> data_target(const HttpRequest& req, const ContextPtr& ctx, const std::string& token) {
  DataTarget target{req.path_param("schema").value_or(""), req.path_param("table").value_or(""), nullptr};
  if (names_hold_nul({target.schema, target.table})) return fail(AppError::query(std::string(kNulInName)));
  auto handles = ctx->sessions->session_handles(token);
  if (!handles) return fail(handles.error());
  target.driver = std::move(handles->driver);
  return target;
}

// Row edits write: in the profile's read-only mode they are refused before the database is asked.
AsyncVoid refuse_when_read_only(const ContextPtr& ctx, const std::string& token, std::string_view operation) {
  auto engine = co_await ctx->sessions->build_query_engine(token);
  if (!engine) co_return fail(engine.error());
  if (engine->settings.read_only) co_return fail(errors::ReadOnlyMode{std::string(operation)});
  co_return VoidResult{};
}

PrimaryKeyValue composite_key(const RowValues& members) {
  PrimaryKeyValue::Composite pairs;
  pairs.reserve(members.size());
  for (const auto& m : members) pairs.emplace_back(m.name, json_to_cell_value(m.value));
  return PrimaryKeyValue{std::move(pairs)};
}

bool edit_column_names_hold_nul(const InsertRequest& r) { return member_names_hold_nul(r.row); }
bool edit_column_names_hold_nul(const UpdateRequest& r) {
  return member_names_hold_nul(r.primary_key) || member_names_hold_nul(r.changes);
}
bool edit_column_names_hold_nul(const DeleteRequest& r) { return member_names_hold_nul(r.primary_key); }

// The edit routes' body checks: size, then the record, then its column names.
template <class T, class Reader>
Result<T> read_edit_body(const HttpRequest& req, Reader reader) {
  if (body_over_limit(req, kQueryBodyLimit)) return fail(AppError::internal("Request body too large"));
  auto body = reader(req.body);
  if (!body) return fail(AppError::query("Invalid request body: " + body.error().message()));
  if (edit_column_names_hold_nul(*body)) return fail(AppError::query(std::string(kNulInName)));
  return std::move(*body);
}

Task<HttpResponse> select_rows_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto page = read_table_page_query(req.query().value_or(""));
  if (!page) co_return request_read_rejection(page.error());
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  auto target = data_target(req, ctx, *token);
  if (!target) co_return api_error_response(target.error());
  TablePageQuery q = std::move(*page);
  q.page_size = std::min(q.page_size, kMaxPageSize);
  if (q.page == 0) q.page = 1;
  auto rows = co_await target->driver->select_rows(target->schema, target->table, q);
  if (!rows) co_return api_error_response(rows.error());
  const QueryResult& page_rows = *rows;
  const JsonWrite write_page = [&page_rows](JsonWriter& w) { json_write(w, page_rows); };
  co_return data_response(write_page);
}

Task<HttpResponse> insert_row_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  auto body = read_edit_body<InsertRequest>(req, &read_insert_request_json);
  if (!body) co_return api_error_response(body.error());
  auto target = data_target(req, ctx, *token);
  if (!target) co_return api_error_response(target.error());
  auto writable = co_await refuse_when_read_only(ctx, *token, "INSERT");
  if (!writable) co_return api_error_response(writable.error());
  auto done = co_await target->driver->insert_row(target->schema, target->table, body->row);
  if (!done) co_return api_error_response(done.error());
  co_return data_response(object_of({{"inserted", JsonValue::boolean(true)}}));
}

Task<HttpResponse> update_row_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  auto body = read_edit_body<UpdateRequest>(req, &read_update_request_json);
  if (!body) co_return api_error_response(body.error());
  PrimaryKeyValue key = composite_key(body->primary_key);
  auto target = data_target(req, ctx, *token);
  if (!target) co_return api_error_response(target.error());
  auto writable = co_await refuse_when_read_only(ctx, *token, "UPDATE");
  if (!writable) co_return api_error_response(writable.error());
  auto done = co_await target->driver->update_row(target->schema, target->table, key, body->changes);
  if (!done) co_return api_error_response(done.error());
  // A key that matches no row changed nothing: say so instead of reporting success.
  if (*done == 0) co_return api_error_response(AppError::not_found("no row matches the primary key"));
  co_return data_response(object_of({{"updated", JsonValue::boolean(true)}}));
}

Task<HttpResponse> delete_row_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  auto body = read_edit_body<DeleteRequest>(req, &read_delete_request_json);
  if (!body) co_return api_error_response(body.error());
  if (!body->confirm) {
    AppError unconfirmed = errors::ConfirmationRequired{{"DELETE_ROW"}, ""};
    co_return api_error_response(unconfirmed);
  }
  PrimaryKeyValue key = composite_key(body->primary_key);
  auto target = data_target(req, ctx, *token);
  if (!target) co_return api_error_response(target.error());
  auto writable = co_await refuse_when_read_only(ctx, *token, "DELETE");
  if (!writable) co_return api_error_response(writable.error());
  auto done = co_await target->driver->delete_row(target->schema, target->table, key);
  if (!done) co_return api_error_response(done.error());
  if (*done == 0) co_return api_error_response(AppError::not_found("no row matches the primary key"));
  co_return data_response(object_of({{"deleted", JsonValue::boolean(true)}}));
}

Task<HttpResponse> audit_log_handler(HttpRequest& req, AppState state, ContextPtr /*ctx*/) {
  auto query = read_audit_query(req.query().value_or(""));
  if (!query) co_return request_read_rejection(query.error());
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  JsonValue::Array entries;
  if (state.audit_log) {
    for (const auto& e : auth::audit_log_list(*state.audit_log, *token, query->limit)) {
      entries.push_back(auth::audit_entry_to_json(e));
    }
  }
  const auto count = entries.size();
  co_return data_response(object_of(
      {{"entries", JsonValue::array(std::move(entries))}, {"count", JsonValue::unsigned_integer(count)}}));
}

}  // namespace

void register_data_routes(HandlerRegistry& registry, const ContextPtr& ctx) {
  add_handler(registry, "select_rows_handler", &select_rows_handler, ctx);
  add_handler(registry, "insert_row_handler", &insert_row_handler, ctx);
  add_handler(registry, "update_row_handler", &update_row_handler, ctx);
  add_handler(registry, "delete_row_handler", &delete_row_handler, ctx);
  add_handler(registry, "audit_log_handler", &audit_log_handler, ctx);
}

}  // namespace lumvex::server::routes
