/*
 * Declares every HTTP route as a row of methods, a path pattern and one handler name per method,
 * built once into a static table that build_router walks to register handlers on the Router. A row
 * given its own body limit carries that limit and is marked as answering oversized bodies itself;
 * other rows get kStandardBodyLimit. Router::add applies a row's limit only to its POST, PUT and
 * PATCH methods, so read-only methods in a mixed row keep the standard limit.
 */
#include "lumvex/server/router.hpp"

#include <optional>

namespace lumvex::server {

namespace {
// 10 * 1024 * 1024 is 10485760 bytes, the body allowed for saving a scratchpad.
constexpr std::size_t kScratchpadBodyLimit = 10 * 1024 * 1024;
}  // namespace

const std::vector<RouteEntry>& route_table() {
  using V = std::vector<std::string>;
  // A function-local static is built on the first call, with the language's thread-safe
  // initialisation, and every later call returns the same table.
  static const std::vector<RouteEntry> table = [] {
    std::vector<RouteEntry> t;
    // The i-th handler name belongs to the i-th method; a row with fewer names than methods makes
    // Router::add throw from handlers.at. Passing own_limit also sets handler_answers_over_limit,
    // so those handlers see an oversized request instead of the router's 413.
    auto add = [&](V methods, std::string path, V handlers, std::optional<std::size_t> own_limit = std::nullopt) {
      t.push_back(RouteEntry{std::move(methods), std::move(path), std::move(handlers),
                             own_limit.value_or(kStandardBodyLimit), own_limit.has_value()});
    };
    add({"GET"}, "/api/health", {"health_handler"});
    add({"GET"}, "/api/version-check", {"version_check_handler"});
    add({"POST"}, "/api/connect", {"connect_handler"});
    // Both methods reach one handler, listed twice so each method has a name at its own index.
    add({"DELETE", "POST"}, "/api/disconnect", {"disconnect_handler", "disconnect_handler"});
    add({"POST"}, "/api/heartbeat", {"heartbeat_handler"});
    // The small limit reaches POST only: Router::add gives GET the standard limit, and body_limit
    // answers 0 for GET anyway.
    add({"GET", "POST"}, "/api/auth/url-login", {"url_login", "url_login"}, kSmallBodyLimit);
    add({"POST"}, "/api/auth/entra/start", {"entra_start_handler"});
    add({"POST"}, "/api/auth/entra/callback", {"entra_callback_handler"});
    add({"POST"}, "/api/auth/entra/poll", {"entra_poll_handler"});
    add({"POST"}, "/api/demo/connect", {"demo_connect_handler"});
    add({"GET"}, "/api/session", {"session_handler"});
    add({"GET"}, "/api/schemas", {"list_schemas_handler"});
    // A braced segment is a parameter; Router::match stores the percent-decoded text of "{schema}"
    // in path_params under "schema".
    add({"PUT"}, "/api/schemas/{schema}/use", {"use_schema_handler"});
    add({"GET"}, "/api/schemas/{schema}/tables", {"list_tables_handler"});
    // These rows differ only in their last literal, and a route matches only a path with the same
    // number of segments.
    add({"GET"}, "/api/schemas/{schema}/tables/{table}/columns", {"list_columns_handler"});
    add({"GET"}, "/api/schemas/{schema}/tables/{table}/constraints", {"list_constraints_handler"});
    add({"GET"}, "/api/schemas/{schema}/tables/{table}/foreign-keys", {"list_foreign_keys_handler"});
    add({"GET"}, "/api/schemas/{schema}/tables/{table}/indexes", {"list_indexes_handler"});
    add({"GET"}, "/api/schemas/{schema}/tables/{table}/view-definition", {"view_definition_handler"});
    add({"GET"}, "/api/schemas/{schema}/tables/{table}/ddl", {"table_ddl_handler"});
    add({"GET", "POST"}, "/api/autocomplete", {"autocomplete_handler", "autocomplete_handler"}, kSmallBodyLimit);
    add({"POST"}, "/api/query", {"query_handler"}, kRouteBodyLimit);
    add({"POST"}, "/api/query/confirm", {"confirm_query_handler"}, kRouteBodyLimit);
    // GET reads the history and DELETE clears it: two handlers on one pattern.
    add({"GET", "DELETE"}, "/api/query/history", {"query_history_handler", "clear_query_history_handler"});
    add({"GET"}, "/api/data/{schema}/{table}", {"select_rows_handler"});
    // Same pattern as the row above: Router::add merges the two into one route carrying both GET
    // and POST, each with its own limit.
    add({"POST"}, "/api/data/{schema}/{table}", {"insert_row_handler"}, kRouteBodyLimit);
    // With the literal "update" this path has five segments, so it never competes with the
    // four-segment data route.
    add({"PUT"}, "/api/data/{schema}/{table}/update", {"update_row_handler"}, kRouteBodyLimit);
    add({"POST"}, "/api/data/{schema}/{table}/delete", {"delete_row_handler"}, kRouteBodyLimit);
    add({"GET"}, "/api/metadata", {"metadata_handler"});
    add({"GET"}, "/api/databases", {"list_databases_handler"});
    add({"POST"}, "/api/switch-database", {"switch_database_handler"}, kRouteBodyLimit);
    add({"GET"}, "/api/audit", {"audit_log_handler"});
    add({"POST"}, "/api/export", {"export_handler"}, kRouteBodyLimit);
    add({"GET"}, "/api/export/download", {"export_download_handler"});
    // POST stores a download and GET /api/download/{id} fetches it later by id; only the POST
    // takes kStashBodyLimit.
    add({"POST"}, "/api/download", {"stash_download_handler"}, kStashBodyLimit);
    add({"GET"}, "/api/download/{id}", {"download_handler"});
    add({"GET"}, "/api/graph/{schema}", {"get_graph_handler"});
    // The one row with kImportBodyLimit.
    add({"POST"}, "/api/import", {"import_handler"}, kImportBodyLimit);
    add({"GET"}, "/api/perf/snapshot", {"perf_snapshot_handler"});
    add({"GET"}, "/api/perf/processes", {"perf_processes_handler"});
    add({"GET"}, "/api/perf/query-sample", {"perf_query_sample_handler"});
    add({"POST"}, "/api/perf/kill", {"perf_kill_handler"}, kSmallBodyLimit);
    add({"POST"}, "/api/perf/kill-batch", {"perf_kill_batch_handler"}, kSmallBodyLimit);
    add({"GET"}, "/api/oracle/client-status", {"oracle_client_status_handler"});
    add({"POST"}, "/api/ai/generate-sql", {"generate_sql_handler"}, kRouteBodyLimit);
    add({"POST"}, "/api/ai/chat", {"ai_chat_handler"}, kRouteBodyLimit);
    add({"GET"}, "/api/ai/providers", {"list_ai_providers_handler"});
    // Socket routes are registered as GET; Router::match also turns an HTTP/2 extended CONNECT on
    // an /api/ws/ path into GET.
    add({"GET"}, "/api/ws/query", {"ws_query_handler"});
    add({"GET"}, "/api/ws/ai-chat", {"ws_ai_chat_handler"});
    add({"GET"}, "/api/settings", {"get_settings_handler"});
    add({"POST"}, "/api/settings", {"save_settings_handler"}, kRouteBodyLimit);
    add({"GET"}, "/api/settings-public", {"settings_public_handler"});
    // Three methods, one handler each in order; the route limit and the over-limit flag reach only
    // POST, while GET and DELETE keep the standard limit.
    add({"GET", "POST", "DELETE"}, "/api/settings/ai",
        {"get_ai_settings_handler", "save_ai_settings_handler", "delete_ai_settings_handler"}, kRouteBodyLimit);
    add({"GET"}, "/api/settings/ai-public", {"ai_settings_public_handler"});
    add({"POST"}, "/api/settings/ai/preferences", {"save_ai_preferences_handler"},
        kSmallBodyLimit);
    add({"GET", "POST"}, "/api/connections/saved", {"list_saved_connections_handler", "save_connection_handler"},
        kRouteBodyLimit);
    // This path and "/api/connections/saved/{id}" below have four segments each; find_route
    // prefers the literal "from-session" over the parameter.
    add({"POST"}, "/api/connections/saved/from-session", {"save_connection_from_session_handler"}, kRouteBodyLimit);
    add({"POST"}, "/api/ai/reload", {"reload_ai_handler"});
    add({"DELETE"}, "/api/connections/saved/{id}", {"delete_saved_connection_handler"});
    add({"POST"}, "/api/connections/saved/{id}/connect", {"connect_saved_handler"});
    // "saved-public" differs from "saved" as a literal segment, so it is its own three-segment
    // route.
    add({"GET"}, "/api/connections/saved-public", {"list_public_saved_connections_handler"});
    add({"POST"}, "/api/connections/saved-public/{id}/connect", {"connect_public_saved_handler"},
        kSmallBodyLimit);
    add({"GET", "POST"}, "/api/lumvex-vault", {"list_vaults_handler", "add_vault_handler"}, kRouteBodyLimit);
    // The public vault paths differ in their second segment and never match the plain vault
    // routes.
    add({"GET", "POST"}, "/api/lumvex-vault-public", {"list_public_vaults_handler", "add_public_vault_handler"},
        kRouteBodyLimit);
    add({"DELETE"}, "/api/lumvex-vault/{vault_id}", {"remove_vault_handler"});
    add({"DELETE"}, "/api/lumvex-vault-public/{vault_id}", {"remove_public_vault_handler"});
    add({"POST"}, "/api/lumvex-vault/{vault_id}/refresh", {"refresh_vault_handler"});
    add({"POST"}, "/api/lumvex-vault-public/{vault_id}/refresh", {"refresh_public_vault_handler"});
    add({"GET", "POST", "DELETE"}, "/api/storage/vault",
        {"get_storage_vault_handler", "set_storage_vault_handler", "clear_storage_vault_handler"}, kRouteBodyLimit);
    add({"GET"}, "/api/storage/vault/folders", {"list_storage_folders_handler"});
    add({"PATCH"}, "/api/storage/vault/record-type", {"set_storage_record_type_handler"}, kRouteBodyLimit);
    // No own limit: the POST body is held to kStandardBodyLimit and an oversized one gets the
    // router's 413.
    add({"POST"}, "/api/storage/sync", {"storage_sync_handler"});
    add({"POST"}, "/api/storage/sync/cancel", {"cancel_storage_sync_handler"});
    add({"GET"}, "/api/storage/sync/progress", {"storage_sync_progress_handler"});
    add({"DELETE"}, "/api/storage/local", {"clear_local_storage_handler"});
    // GET reads the lock status and POST locks, both with the standard limit.
    add({"GET", "POST"}, "/api/lock", {"get_lock_status_handler", "lock_handler"});
    add({"POST"}, "/api/lock/unlock", {"unlock_handler"});
    add({"POST"}, "/api/reset/factory", {"factory_reset_handler"});
    add({"POST"}, "/api/quit", {"quit_handler"});
    add({"GET", "POST"}, "/api/debug/log-level", {"get_log_level_handler", "set_log_level_handler"});
    add({"POST"}, "/api/debug/open-log-dir", {"open_log_dir_handler"});
    add({"POST"}, "/api/debug/open-url", {"open_url_handler"});
    add({"GET"}, "/api/scratchpads", {"list_scratchpads_handler"});
    // Only PUT takes the scratchpad limit and answers oversized bodies itself; GET and DELETE keep
    // the standard limit.
    add({"GET", "PUT", "DELETE"}, "/api/scratchpads/{id}",
        {"get_scratchpad_handler", "save_scratchpad_handler", "delete_scratchpad_handler"}, kScratchpadBodyLimit);
    add({"GET", "POST"}, "/api/state/ui", {"get_ui_state_handler", "save_ui_state_handler"}, kRouteBodyLimit);
    // The schema parameter lets each schema keep a separate graph state under one route.
    add({"GET", "POST"}, "/api/state/graph/{schema}", {"get_graph_state_handler", "save_graph_state_handler"},
        kRouteBodyLimit);
    add({"GET", "POST"}, "/api/state/query-editor", {"get_query_editor_handler", "save_query_editor_handler"},
        kRouteBodyLimit);
    add({"GET", "POST"}, "/api/state/query-tabs", {"get_query_tabs_handler", "save_query_tabs_handler"},
        kRouteBodyLimit);
    // Rows keep declaration order; when two matching routes rank equal in find_route, the earlier
    // row wins.
    return t;
  }();
  return table;
}

}  // namespace lumvex::server
