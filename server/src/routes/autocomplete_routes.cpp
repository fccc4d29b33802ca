// GET|POST /api/autocomplete and POST /api/heartbeat.
#include <string>
#include <utility>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "lumvex/core/async.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/core/records/responses.hpp"
#include "lumvex/server/middleware.hpp"
#include "routes/route_support.hpp"

namespace lumvex::server::routes {
namespace {

// A POST body over 64 KiB is refused before it is parsed as JSON.
constexpr std::size_t kAutocompleteBodyLimit = 65536;
// The schema and the prefix are each limited to 256 bytes of UTF-8, which is their std::string
// size and not a count of characters.
constexpr std::size_t kAutocompleteInputLimit = 256;

}  // namespace

// Decodes the text as UTF-8 and lowercases it with ICU's root locale, so the result does not
// depend on the machine's locale. For example, "Orders" becomes "orders".
std::string unicode_lower(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The caller must pass a prefix that is already lowercased. Only table names are lowered here, and
// the original name is kept in the result. An empty prefix matches every table.
std::vector<std::string> names_with_prefix(const std::vector<Table>& tables, std::string_view lowered_prefix) {
  std::vector<std::string> out;
  for (const auto& t : tables)
    if (unicode_lower(t.name).starts_with(lowered_prefix)) out.push_back(t.name);
  return out;
}

// Keeps every table when names is absent or empty. Otherwise it keeps only the tables whose name
// equals a listed name, ignoring case. Table order is preserved.
std::vector<std::string> filter_by_name_list(const std::vector<Table>& tables,
                                             const std::optional<std::vector<std::string>>& names) {
  std::vector<std::string> out;
  for (const auto& t : tables) {
    bool keep = !names || names->empty();
    // The !keep test also guards the dereference: when names is absent, keep is already true, so
    // the loop never touches *names.
    for (std::size_t i = 0; !keep && i < names->size(); ++i) keep = iequals(t.name, (*names)[i]);
    if (keep) out.push_back(t.name);
  }
  return out;
}

// Entries that are not strings are dropped without an error.
std::vector<std::string> json_array_to_strings(const JsonValue::Array& items) {
  std::vector<std::string> out;
  for (const auto& v : items)
    if (v.is_string()) out.push_back(v.as_string());
  return out;
}

namespace {

struct AutocompleteInput {
  std::optional<std::string> schema;
  std::optional<std::string> prefix;
};

Result<AutocompleteInput> autocomplete_input(const HttpRequest& req) {
  AutocompleteInput in;
  auto params = read_query_parameter_map(req.query().value_or(""));
  auto schema = params.find("schema");
  auto prefix = params.find("prefix");
  // The query string takes precedence. If it holds either field, the whole body is ignored, even a
  // field that appears only in the body.
  if (schema != params.end() || prefix != params.end()) {
    if (req.method == "POST")
      log::debug("lumvexdb_server::routes::schema",
                 "autocomplete: client sent both query-string and POST \u2014 query string wins, body ignored");
    if (schema != params.end()) in.schema = schema->second;
    if (prefix != params.end()) in.prefix = prefix->second;
    return in;
  }
  // A GET, or a POST with an empty body, gives an input with both fields unset. An empty body that
  // is flagged too large still goes on to the limit check and is refused there.
  if (req.method != "POST" || (req.body.empty() && !req.body_too_large)) return in;
  if (body_over_limit(req, kAutocompleteBodyLimit))
    return fail(AppError::query("Failed to read request body: length limit exceeded"));
  auto body = read_autocomplete_body_json(req.body);
  if (!body) return fail(AppError::query("Invalid JSON body: " + body.error().message()));
  in.schema = std::move(body->schema);
  in.prefix = std::move(body->prefix);
  return in;
}

Task<HttpResponse> autocomplete_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  // The session is resolved before the input is read, so an invalid session is reported ahead of
  // any input error.
  auto handles = ctx->sessions->session_handles(*token);
  if (!handles) co_return api_error_response(handles.error());
  auto input = autocomplete_input(req);
  if (!input) co_return api_error_response(input.error());
  if (input->schema && name_holds_nul(*input->schema))
    co_return api_error_response(AppError::query(std::string(kNulInName)));
  const std::size_t s = input->schema ? input->schema->size() : 0;
  const std::size_t p = input->prefix ? input->prefix->size() : 0;
  // For example, a 300-byte prefix with a 10-byte schema gives QueryTooLong{300, 256}.
  if (s > kAutocompleteInputLimit || p > kAutocompleteInputLimit) {
    AppError too_long = errors::QueryTooLong{std::max(s, p), kAutocompleteInputLimit};
    co_return api_error_response(too_long);
  }
  const DriverPtr& driver = handles->driver;
  const std::string schema = input->schema ? *input->schema : driver->default_schema();
  auto tables = co_await driver->get_tables(schema);
  if (!tables) co_return api_error_response(tables.error());
  // The prefix is lowered once here. When it is absent it becomes "", which matches every table
  // and column.
  const std::string prefix = unicode_lower(input->prefix.value_or(""));

  AutocompleteSuggestions out;
  out.tables = names_with_prefix(*tables, prefix);
  // Columns are fetched for every table, not only those matching the prefix, one awaited call at a
  // time. Matches are reported as "table.column".
  for (const auto& t : *tables) {
    auto columns = co_await driver->get_columns(schema, t.name);
    if (!columns) continue;  // a table whose columns cannot be read offers none
    for (const auto& c : *columns)
      if (unicode_lower(c.name).starts_with(prefix)) out.columns.push_back(t.name + "." + c.name);
  }
  co_return data_response(object_of({{"tables", string_array(out.tables)}, {"columns", string_array(out.columns)}}));
}

Task<HttpResponse> heartbeat_handler(HttpRequest& req, AppState state, ContextPtr ctx) {
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  // The lookup only confirms that the session is valid; the returned document is not used.
  auto doc = co_await ctx->sessions->session_lookup(*token);
  if (!doc) co_return api_error_response(doc.error());
  const std::uint64_t ttl = state.session_idle_secs;  // start-up already chose the server-mode value
  co_return data_response(
      object_of({{"ok", JsonValue::boolean(true)}, {"idle_ttl_secs", JsonValue::unsigned_integer(ttl)}}));
}

Task<HttpResponse> oracle_client_status_handler(HttpRequest& /*req*/, AppState /*state*/, ContextPtr ctx) {
  // The first probe loads the client library from disk: not on an I/O thread.
  std::function<bool()> probe = ctx->oracle_client_present;
  bool found = false;
  // When no probe is installed, the answer is found false.
  if (probe) found = co_await run_blocking(std::move(probe));
  co_return data_response(object_of({{"found", JsonValue::boolean(found)}}));
}

}  // namespace

void register_autocomplete_routes(HandlerRegistry& registry, const ContextPtr& ctx) {
  add_handler(registry, "oracle_client_status_handler", &oracle_client_status_handler, ctx);
  add_handler(registry, "autocomplete_handler", &autocomplete_handler, ctx);
  add_handler(registry, "heartbeat_handler", &heartbeat_handler, ctx);
}

}  // namespace lumvex::server::routes
