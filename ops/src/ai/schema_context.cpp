/*
 * Builds the plain-text description of a database schema that the AI engine is given, along with
 * small builders that return a copy of an AiEngine with one setting changed. build_schema_context
 * first asks the optional cache for the scope made from the schema and focus list. On a miss it
 * lists tables through the driver, trims them to max_tables unless a focus list is given, fetches
 * columns, foreign keys and indexes only for the chosen names, and renders one section per table.
 * Progress is reported at 10, 40 and 90 percent, and the finished context is stored back in the
 * cache under the same scope.
 */
#include <algorithm>
#include <unordered_map>

#include "lumvex/core/database_type.hpp"
#include "lumvex/ops/ai/engine.hpp"

namespace lumvex::ops {

AiEngine ai_engine_with_schema_cache(AiEngine engine, std::shared_ptr<SchemaContextCache> cache) {
  engine.schema_cache = std::move(cache);
  return engine;
}

AiEngine ai_engine_with_progress(AiEngine engine, ProgressSender sender) {
  engine.progress = std::move(sender);
  return engine;
}

AiEngine ai_config_with_max_tables(AiEngine engine, std::uint32_t n) {
  // Zero is raised to one, so a context always has room for at least one table.
  engine.max_tables = n == 0 ? 1 : n;
  return engine;
}

std::vector<ProviderInfo> ai_engine_list_providers(const AiEngine& engine) {
  // An engine without a registry lists no providers rather than failing.
  return engine.registry ? engine.registry->list() : std::vector<ProviderInfo>{};
}

void emit_schema_progress(const AiEngine& engine, std::uint32_t percent, std::string_view phase) {
  // Without a progress sender this does nothing; the send result is ignored, so a failed report
  // never stops the schema build.
  if (!engine.progress) return;
  (void)engine.progress->try_send(SchemaProgress{std::string(phase), percent});
}

namespace {

// Only ASCII A to Z are folded to lower case; every other byte must match exactly, so "Users"
// equals "USERS".
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// An empty focus list matches nothing, so callers test for emptiness before relying on this.
bool passes_focus(std::string_view name, const std::vector<std::string>& focus) {
  return std::any_of(focus.begin(), focus.end(), [&](const std::string& f) { return ascii_iequal(name, f); });
}

// Keys are views into the names held by items, so the map is only valid while items lives; here
// the fetched results stay in the coroutine frame until the text is built.
template <class T>
std::unordered_map<std::string_view, const std::vector<T>*> by_table(const TableItems<T>& items) {
  std::unordered_map<std::string_view, const std::vector<T>*> m;
  for (const auto& [name, list] : items) m.emplace(name, &list);
  return m;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

// A missing or empty name list keeps every table. Otherwise names match case-insensitively, and
// the tables' own spelling is returned in table order.
std::vector<std::string> filter_by_name_list(const std::vector<Table>& tables,
                                             const std::optional<std::vector<std::string>>& names) {
  std::vector<std::string> out;
  for (const auto& t : tables)
    if (!names || names->empty() || passes_focus(t.name, *names)) out.push_back(t.name);
  return out;
}

AsyncResult<SchemaContextPtr> build_schema_context(const AiEngine& engine, std::string schema,
                                                   std::optional<std::vector<std::string>> focus) {
  const AiScope scope = ai_scope_new(schema, focus);
  if (engine.schema_cache)
    if (auto hit = engine.schema_cache->get(scope)) co_return hit;
  const DatabaseType type = engine.driver->database_type();
  emit_schema_progress(engine, 10, "Listing tables");
  auto listed = co_await engine.driver->get_tables(schema);
  if (!listed) co_return fail(listed.error());
  std::vector<Table> tables = std::move(*listed);
  const std::size_t total = tables.size();
  // An empty focus list counts as no focus, so the table limit then applies.
  const bool focused = focus && !focus->empty();
  const std::size_t max_tables = std::max<std::uint32_t>(engine.max_tables, 1);
  bool cut_by_limit = false;
  // Example: 250 listed tables with max_tables 100 and no focus keeps the first 100 in driver
  // order, and the header reads "Tables: 250 (showing first 100)". A focus list skips this cut,
  // since focused tables may lie past the limit.
  if (!focused && max_tables < total) {
    tables.resize(max_tables);
    cut_by_limit = true;
  }
  const auto detail_names = filter_by_name_list(tables, focused ? focus : std::nullopt);
  emit_schema_progress(engine, 40, "Fetching columns, keys, and indexes");
  auto columns = co_await engine.driver->get_all_columns(schema, detail_names);
  if (!columns) co_return fail(columns.error());
  auto fks = co_await engine.driver->get_all_foreign_keys(schema, detail_names);
  if (!fks) co_return fail(fks.error());
  auto indexes = co_await engine.driver->get_all_indexes(schema, detail_names);
  if (!indexes) co_return fail(indexes.error());
  emit_schema_progress(engine, 90, "Building context");
  const auto col_map = by_table(*columns);
  const auto fk_map = by_table(*fks);
  const auto idx_map = by_table(*indexes);

  std::string text;
  text += "Database type: " + std::string(display_name(type)) + "\n";
  text += "Schema: " + schema + "\n";
  text += "Tables: " + std::to_string(total);
  if (focused)
    text += " (focused on: " + join(*focus, ", ") + ")";
  else if (cut_by_limit)
    text += " (showing first " + std::to_string(max_tables) + ")";
  text += "\n";
  std::size_t n_cols = 0, n_fks = 0, n_idx = 0;
  for (const auto& t : tables) {
    // The cap is checked before each table, so the last section added may push the text past
    // kSchemaContextByteCap; once it is over, the remaining tables are dropped after a note.
    if (text.size() > kSchemaContextByteCap) {
      text += "\n... (context truncated due to size limit)\n";
      break;
    }
    text += "\n## " + t.name;
    if (t.row_count_estimate) text += " (~" + std::to_string(*t.row_count_estimate) + " rows)";
    text += "\n";
    // With a focus list every table still gets its heading and row estimate, but only focused
    // tables get columns, keys and indexes.
    if (focused && !passes_focus(t.name, *focus)) continue;
    if (auto it = col_map.find(t.name); it != col_map.end()) {
      n_cols += it->second->size();
      text += "Columns:\n";
      for (const auto& c : *it->second) {
        text += "  " + c.name + " " + c.data_type;
        if (c.is_primary_key) text += " PK";
        text += c.nullable ? " NULL\n" : " NOT NULL\n";
      }
    }
    if (auto it = fk_map.find(t.name); it != fk_map.end() && !it->second->empty()) {
      n_fks += it->second->size();
      text += "Foreign Keys:\n";
      for (const auto& f : *it->second) {
        std::string prefix;
        // A target in another schema keeps its schema prefix; a target in the same schema is named
        // by table alone.
        if (f.referenced_schema && *f.referenced_schema != schema) prefix = *f.referenced_schema + ".";
        text += "  " + t.name + "." + f.column + " -> " + prefix + f.referenced_table + "." + f.referenced_column + "\n";
      }
    }
    if (auto it = idx_map.find(t.name); it != idx_map.end() && !it->second->empty()) {
      n_idx += it->second->size();
      text += "Indexes:\n";
      for (const auto& i : *it->second)
        text += "  " + i.name + (i.is_unique ? " UNIQUE" : "") + " (" + join(i.columns, ", ") + ")\n";
    }
  }
  auto ctx = std::make_shared<SchemaContext>();
  ctx->truncated = cut_by_limit || text.size() > kSchemaContextByteCap;
  const std::size_t shown = std::min(max_tables, tables.size());
  // When focused, the count is the number of focus names given, whether or not each matched a
  // table.
  const std::size_t included = focused ? focus->size() : shown;
  const auto counts = std::to_string(n_cols) + " columns, " + std::to_string(n_fks) + " FKs, " +
                      std::to_string(n_idx) + " indexes from `" + schema + "`";
  if (focused)
    ctx->summary = "Focused on " + std::to_string(included) + " table(s), " + counts + " (" + std::to_string(total) +
                   " tables total)";
  else
    ctx->summary = "Loaded " + std::to_string(included) + " tables, " + counts;
  if (ctx->truncated)
    ctx->truncation_warning = "Schema has " + std::to_string(total) + " tables but AI context is limited to " +
                              std::to_string(max_tables) + ". Only the first " + std::to_string(shown) +
                              " tables are included. Narrow your schema selection for better results.";
  ctx->context = std::move(text);
  SchemaContextPtr shared = std::move(ctx);
  if (engine.schema_cache) engine.schema_cache->put(scope, shared);
  co_return shared;
}

}  // namespace lumvex::ops
