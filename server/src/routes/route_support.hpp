#pragma once
// Shared pieces of the REST route handlers.
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumvex/core/app_error.hpp"
#include "lumvex/core/json/value.hpp"
#include "lumvex/core/records/requests.hpp"
#include "lumvex/server/error_response.hpp"
#include "lumvex/ops/export/result_export.hpp"
#include "lumvex/server/routes/api_routes.hpp"

namespace lumvex::server::routes {

using ContextPtr = std::shared_ptr<const RouteContext>;
using ContextHandler = Task<HttpResponse> (*)(HttpRequest&, AppState, ContextPtr);

// Binds a handler to the shared route context.
void add_handler(HandlerRegistry& registry, const std::string& name, ContextHandler fn, ContextPtr ctx);

// The plain-text refusal of the JSON body reader.
HttpResponse request_read_rejection(const RequestReadError& e);

// True when the body passed the route's limit, whether the serving loop already dropped
// it (its route's limit in the table) or it is simply longer than the handler takes.
inline bool body_over_limit(const HttpRequest& req, std::size_t limit) {
  return req.body_too_large || req.body.size() > limit;
}

// One of read_json_request's readers over a request. A body the serving loop dropped at the
// limit is refused as the reader refuses a long one: the content type is checked first.
template <class T>
std::expected<T, RequestReadError> read_request_record(
    const HttpRequest& req,
    std::expected<T, RequestReadError> (*reader)(std::optional<std::string_view>, std::string_view)) {
  const auto content_type = req.headers.first("content-type");
  if (req.body_too_large)
    return std::unexpected(*check_json_request_head(content_type, std::numeric_limits<std::uint64_t>::max()));
  return reader(content_type, req.body);
}

// Names reach SQL only through the driver's quoting, and a NUL would cut the statement
// text short there: routes refuse such names before building anything.
inline constexpr std::string_view kNulInName = "Schema, table and column names must not contain NUL characters";
inline bool name_holds_nul(std::string_view name) { return name.find('\0') != std::string_view::npos; }
inline bool names_hold_nul(std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (name_holds_nul(n)) return true;
  return false;
}
inline bool member_names_hold_nul(const JsonValue::Object& members) {
  for (const auto& m : members)
    if (name_holds_nul(m.name)) return true;
  return false;
}

// A JSON object from (name, value) pairs, in that order.
JsonValue object_of(std::initializer_list<std::pair<std::string_view, JsonValue>> members);
JsonValue string_array(const std::vector<std::string>& items);

// Holds the session's statement lock and makes sure a usable connection is pinned,
// with the selected schema applied to a new one.
struct PinnedLease {
  async::AsyncMutex::Guard guard;
  ops::PinnedPtr connection;
};
AsyncResult<PinnedLease> lease_pinned(const SessionHandles& handles, std::optional<std::string> schema);

// The session's handles and a query engine of the same database: a switch landing between
// the two reads would pair the old database's connection with the new one's engine.
struct SessionEngine {
  SessionHandles handles;
  ops::QueryEngine engine;
};
AsyncResult<SessionEngine> session_engine(const ContextPtr& ctx, const std::string& token);
// Runs one statement as POST /api/query does: on the pinned connection under the session's
// statement lock; confirmed runs spend the token.
AsyncResult<StatementResult> run_on_session(const SessionHandles& handles, ops::QueryEngine engine,
                                            std::string sql, std::optional<std::string> token, bool confirmed);
void register_ws_routes(HandlerRegistry& registry, const ContextPtr& ctx);
void register_ai_routes(HandlerRegistry& registry, const ContextPtr& ctx);
void register_reset_routes(HandlerRegistry& registry, const ContextPtr& ctx);
void register_graph_routes(HandlerRegistry& registry, const ContextPtr& ctx);
void register_scratchpad_routes(HandlerRegistry& registry, const ContextPtr& ctx);
void register_settings_routes(HandlerRegistry& registry, const ContextPtr& ctx);
void register_state_routes(HandlerRegistry& registry, const ContextPtr& ctx);
void register_saved_connection_routes(HandlerRegistry& registry, const ContextPtr& ctx);
void register_storage_routes(HandlerRegistry& registry, const ContextPtr& ctx);
void register_vault_routes(HandlerRegistry& registry, const ContextPtr& ctx);

void register_connection_routes(HandlerRegistry& registry, const ContextPtr& ctx);
void register_query_routes(HandlerRegistry& registry, const ContextPtr& ctx);
void register_schema_routes(HandlerRegistry& registry, const ContextPtr& ctx);
void register_data_routes(HandlerRegistry& registry, const ContextPtr& ctx);
void register_autocomplete_routes(HandlerRegistry& registry, const ContextPtr& ctx);
void register_export_routes(HandlerRegistry& registry, const ContextPtr& ctx);
void register_download_routes(HandlerRegistry& registry, const ContextPtr& ctx);
void register_import_routes(HandlerRegistry& registry, const ContextPtr& ctx);
void register_entra_routes(HandlerRegistry& registry, const ContextPtr& ctx);
void register_perf_routes(HandlerRegistry& registry, const ContextPtr& ctx);

Result<ops::ExportFormat> parse_export_format(std::string_view text);
// Full Unicode lower-casing.
std::string unicode_lower(std::string_view s);
// The Content-Disposition value of a downloaded file.
std::string attachment_disposition(std::string_view file_name);

// A JSON value of a row key as a cell: integers, finite numbers, texts; anything else as its JSON text.
CellValue json_to_cell_value(const JsonValue& v);

inline constexpr std::size_t kQueryBodyLimit = 1048576;
inline constexpr std::string_view kConnectionTarget = "lumvexdb_server::routes::connection";

}  // namespace lumvex::server::routes
