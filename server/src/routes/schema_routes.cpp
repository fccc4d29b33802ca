// GET /api/schemas, PUT /api/schemas/{schema}/use and the catalogue routes under
// /api/schemas/{schema}/tables.
#include <string>
#include <utility>

#include "lumvex/core/records/responses.hpp"
#include "lumvex/server/middleware.hpp"
#include "routes/route_support.hpp"

namespace lumvex::server::routes {
namespace {

// Wraps a catalogue list in a one-member object whose key is member. For example, member "tables"
// with two items gives {"tables":[...two entries written by json_write_list...]}.
template <class T>
HttpResponse list_response(std::string_view member, const std::vector<T>& items) {
  return data_response([&](JsonWriter& w) {
    w.begin_object();
    w.key(member);
    json_write_list(w, items);
    w.end_object();
  });
}

// Path parameters of a catalogue route, plus the session's driver. A route without {schema} or
// {table} holds "" for that name. driver stays null until catalog_target has passed every check.
struct CatalogTarget {
  std::string schema;
  std::string table;
  DriverPtr driver;
};

// Token, session driver and the path parameters of a catalogue route.
Result<CatalogTarget> catalog_target(const HttpRequest& req, const ContextPtr& ctx) {
  auto token = extract_session_token(req);
  if (!token) return fail(token.error());
  // Absent path parameters default to "", so routes that lack {table} (schema and table lists) can
  // share this helper. Only the driver slot is filled later.
  CatalogTarget target{req.path_param("schema").value_or(""), req.path_param("table").value_or(""), nullptr};
  // The token is checked first, then embedded NULs in either name, and only then the session
  // store. A name with a NUL is refused as a query error without any session lookup.
  if (names_hold_nul({target.schema, target.table})) return fail(AppError::query(std::string(kNulInName)));
  // session_handles resolves the token to the session's handles. Only the driver is moved out
  // here; the selected schema and pinned connection are left behind.
  auto handles = ctx->sessions->session_handles(*token);
  if (!handles) return fail(handles.error());
  target.driver = std::move(handles->driver);
  return target;
}

// Uses catalog_target only for the token and driver; both path names are ignored. The reply is
// {"schemas":[names...]} built with string_array.
Task<HttpResponse> list_schemas_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto target = catalog_target(req, ctx);
  if (!target) co_return api_error_response(target.error());
  auto names = co_await target->driver->get_schemas();
  if (!names) co_return api_error_response(names.error());
  co_return data_response(object_of({{"schemas", string_array(*names)}}));
}

// Does not use catalog_target, because it needs the selected_schema and pinned handles as well as
// the driver. Steps run in order: switch the driver, record the selection, then move the pinned
// connection.
Task<HttpResponse> use_schema_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  std::string schema = req.path_param("schema").value_or("");
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  if (name_holds_nul(schema)) co_return api_error_response(AppError::query(std::string(kNulInName)));
  auto handles = ctx->sessions->session_handles(*token);
  if (!handles) co_return api_error_response(handles.error());
  auto used = co_await handles->driver->use_schema(schema);
  if (!used) co_return api_error_response(used.error());
  // Recorded only after the driver accepted the schema, so a refused switch leaves the session's
  // selection unchanged.
  handles->selected_schema->set(schema);
  // When the driver returns no statement, the pinned connection is left untouched and the reply is
  // still a success.
  if (auto stmt = handles->driver->use_schema_statement(schema)) {
    // Holding the pinned mutex keeps the statement from interleaving with other work on that
    // connection. A failed lock or an absent connection skips the step.
    auto guard = co_await handles->pinned->mutex.lock();
    if (guard && handles->pinned->connection) {
      // The pinned connection follows the new schema; a failure leaves it where it was.
      auto applied = co_await handles->pinned->connection->execute_with_limit(*stmt, 1, LimitMode::ReadToEnd);
      (void)applied;
    }
  }
  // The reply echoes the requested name, even when the pinned connection kept its old schema.
  co_return data_response(object_of({{"schema", JsonValue::string(schema)}}));
}

// Passes only the schema; any {table} value is ignored.
Task<HttpResponse> list_tables_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto t = catalog_target(req, ctx);
  if (!t) co_return api_error_response(t.error());
  auto items = co_await t->driver->get_tables(t->schema);
  if (!items) co_return api_error_response(items.error());
  co_return list_response("tables", *items);
}

// Passes schema and table to the driver; an absent table reaches it as "".
Task<HttpResponse> list_columns_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto t = catalog_target(req, ctx);
  if (!t) co_return api_error_response(t.error());
  auto items = co_await t->driver->get_columns(t->schema, t->table);
  if (!items) co_return api_error_response(items.error());
  co_return list_response("columns", *items);
}

// Same flow as columns, answered under the member "indexes".
Task<HttpResponse> list_indexes_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto t = catalog_target(req, ctx);
  if (!t) co_return api_error_response(t.error());
  auto items = co_await t->driver->get_indexes(t->schema, t->table);
  if (!items) co_return api_error_response(items.error());
  co_return list_response("indexes", *items);
}

// Same flow, answered under the member "constraints".
Task<HttpResponse> list_constraints_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto t = catalog_target(req, ctx);
  if (!t) co_return api_error_response(t.error());
  auto items = co_await t->driver->get_constraints(t->schema, t->table);
  if (!items) co_return api_error_response(items.error());
  co_return list_response("constraints", *items);
}

// Same flow, answered under the member "foreign_keys".
Task<HttpResponse> list_foreign_keys_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto t = catalog_target(req, ctx);
  if (!t) co_return api_error_response(t.error());
  auto items = co_await t->driver->get_foreign_keys(t->schema, t->table);
  if (!items) co_return api_error_response(items.error());
  co_return list_response("foreign_keys", *items);
}

// The driver's result is an optional definition inside a Result. Only the outer Result can fail.
Task<HttpResponse> view_definition_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto t = catalog_target(req, ctx);
  if (!t) co_return api_error_response(t.error());
  auto def = co_await t->driver->get_view_definition(t->schema, t->table);
  if (!def) co_return api_error_response(def.error());
  // *def tests the inner optional and **def is its text. An empty optional is answered as JSON
  // null rather than as an error.
  JsonValue text = *def ? JsonValue::string(**def) : JsonValue::null();
  co_return data_response(object_of({{"definition", std::move(text)}}));
}

// Unlike the view definition, the DDL is answered directly as a string, with no null case.
Task<HttpResponse> table_ddl_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto t = catalog_target(req, ctx);
  if (!t) co_return api_error_response(t.error());
  auto ddl = co_await t->driver->get_table_ddl(t->schema, t->table);
  if (!ddl) co_return api_error_response(ddl.error());
  co_return data_response(object_of({{"ddl", JsonValue::string(*ddl)}}));
}

}  // namespace

// Each handler is added under the text of its own function name, and all of them share ctx.
void register_schema_routes(HandlerRegistry& registry, const ContextPtr& ctx) {
  add_handler(registry, "list_schemas_handler", &list_schemas_handler, ctx);
  add_handler(registry, "use_schema_handler", &use_schema_handler, ctx);
  add_handler(registry, "list_tables_handler", &list_tables_handler, ctx);
  add_handler(registry, "list_columns_handler", &list_columns_handler, ctx);
  add_handler(registry, "list_constraints_handler", &list_constraints_handler, ctx);
  add_handler(registry, "list_foreign_keys_handler", &list_foreign_keys_handler, ctx);
  add_handler(registry, "list_indexes_handler", &list_indexes_handler, ctx);
  add_handler(registry, "view_definition_handler", &view_definition_handler, ctx);
  add_handler(registry, "table_ddl_handler", &table_ddl_handler, ctx);
}

}  // namespace lumvex::server::routes
