// GET /api/graph/{schema}: tables, columns and foreign keys of one schema as a diagram.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "lumvex/core/records/requests.hpp"
#include "lumvex/core/records/responses.hpp"
#include "lumvex/server/middleware.hpp"
#include "routes/route_support.hpp"

namespace lumvex::server::routes {

namespace {

constexpr std::uint64_t kDefaultGraphTables = 200;
constexpr std::uint64_t kMaxGraphTables = 1000;

// Session token, query string and session are all checked before the schema name is looked at.
Task<HttpResponse> get_graph_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto token = extract_session_token(req);
  if (!token) co_return api_error_response(token.error());
  auto query = read_graph_query(req.query().value_or(""));
  if (!query) co_return request_read_rejection(query.error());
  auto handles = ctx->sessions->session_handles(*token);
  if (!handles) co_return api_error_response(handles.error());
  // The schema comes from the path; an absent parameter becomes the empty string, and a name
  // holding a NUL byte is refused as a query error.
  const std::string schema = req.path_param("schema").value_or("");
  if (name_holds_nul(schema)) co_return api_error_response(AppError::query(std::string(kNulInName)));
  // An absent limit means 200 tables, and any value is held to 1..1000: 0 becomes 1, 5000 becomes
  // 1000.
  const auto limit = std::clamp<std::uint64_t>(query->limit.value_or(kDefaultGraphTables), 1, kMaxGraphTables);
  auto driver = handles->driver;
  auto listed = co_await driver->get_tables(schema);
  if (!listed) co_return api_error_response(listed.error());
  const auto& tables = *listed;
  std::vector<std::string> names;
  // Only the first limit tables, in the order the driver lists them, are drawn, and columns and
  // foreign keys are fetched for those names alone.
  for (std::size_t i = 0; i < tables.size() && i < limit; ++i) names.push_back(tables[i].name);
  auto columns = co_await driver->get_all_columns(schema, names);
  if (!columns) co_return api_error_response(columns.error());
  auto fks = co_await driver->get_all_foreign_keys(schema, names);
  if (!fks) co_return api_error_response(fks.error());
  // These maps hold views into the driver results above, which stay alive until the response is
  // built.
  std::unordered_map<std::string_view, const std::vector<Column>*> cols_by;
  for (const auto& [name, list] : *columns) cols_by[name] = &list;
  std::unordered_map<std::string_view, const std::vector<ForeignKey>*> fks_by;
  for (const auto& [name, list] : *fks) fks_by[name] = &list;
  const std::unordered_set<std::string_view> shown(names.begin(), names.end());

  GraphData graph;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& name = names[i];
    const std::vector<ForeignKey>* table_fks = fks_by.contains(name) ? fks_by[name] : nullptr;
    // Source columns of this table's foreign keys, used to flag each column that references
    // another table.
    std::unordered_set<std::string_view> fk_columns;
    if (table_fks)
      for (const auto& f : *table_fks) fk_columns.insert(f.column);
    GraphNode node{name, name, {}, tables[i].row_count_estimate};
    if (auto it = cols_by.find(name); it != cols_by.end())
      for (const auto& c : *it->second)
        node.columns.push_back(GraphColumn{c.name, c.data_type, c.is_primary_key, fk_columns.contains(c.name)});
    graph.nodes.push_back(std::move(node));
    if (!table_fks) continue;
    // An edge is kept only when its referenced table is drawn too, so no edge points outside the
    // diagram; the key's name is used twice in each edge.
    for (const auto& f : *table_fks)
      if (shown.contains(f.referenced_table))
        graph.edges.push_back(GraphEdge{f.name, name, f.referenced_table, f.column, f.referenced_column, f.name});
  }
  // The graph is serialized straight into the response writer.
  co_return data_response([&](JsonWriter& w) { json_write(w, graph); });
}

}  // namespace

void register_graph_routes(HandlerRegistry& registry, const ContextPtr& ctx) {
  add_handler(registry, "get_graph_handler", &get_graph_handler, ctx);
}

}  // namespace lumvex::server::routes
