#include "lumvex/core/records/stored.hpp"

#include <algorithm>

#include "lumvex/core/json/record.hpp"
#include "records/presence.hpp"

namespace lumvex {

using json::field;
using json::Presence;
using json::WriteRule;

namespace {

using namespace records_detail;
constexpr auto kOmit = WriteRule::OmitIfNone;
constexpr auto kAlways = WriteRule::Always;

constexpr auto kHostEntry = json::record<HostEntry>(
    "HostEntry", field("host", &HostEntry::host, R), field("port", &HostEntry::port, OD, kOmit));

constexpr auto kVaultBinding = json::record<VaultBinding>(
    "VaultBinding", field("vault_id", &VaultBinding::vault_id, R), field("vault_name", &VaultBinding::vault_name, R),
    field("record_uid", &VaultBinding::record_uid, R), field("record_type", &VaultBinding::record_type, R),
    field("has_credentials", &VaultBinding::has_credentials, R));

// The stored document leaves an absent "vault" out; the API value writes it as null.
constexpr auto saved_connection_desc(WriteRule vault_rule) {
  return json::record<SavedConnection>(
      "SavedConnection", field("id", &SavedConnection::id, R), field("name", &SavedConnection::name, R),
      field("database_type", &SavedConnection::database_type, R), field("host", &SavedConnection::host, R),
      field("port", &SavedConnection::port, OD, kOmit), field("database", &SavedConnection::database, R),
      field("username", &SavedConnection::username, D), field("has_password", &SavedConnection::has_password, D),
      field("advanced_options", &SavedConnection::advanced_options, OD, kOmit),
      field("ssl_mode", &SavedConnection::ssl_mode, OD, kOmit), field("hosts", &SavedConnection::hosts, OD, kOmit),
      field("created_at", &SavedConnection::created_at, R), field("updated_at", &SavedConnection::updated_at, R),
      field("source", &SavedConnection::source, D), field("vault", &SavedConnection::vault, OD, vault_rule),
      field("vqm_record_uid", &SavedConnection::vqm_record_uid, OD, kOmit),
      field("record_type_override", &SavedConnection::record_type_override, OD, kOmit));
}
constexpr auto kSavedConnection = saved_connection_desc(kOmit);
constexpr auto kSavedConnectionValue = saved_connection_desc(kAlways);

constexpr auto kProfileSettings = json::record<ProfileSettings>(
    "ProfileSettings", field("theme", &ProfileSettings::theme, D), field("font_size", &ProfileSettings::font_size, D),
    field("spacing", &ProfileSettings::spacing, D), field("border_radius", &ProfileSettings::border_radius, D),
    field("page_size", &ProfileSettings::page_size, D), field("query_timeout", &ProfileSettings::query_timeout, D),
    field("read_only", &ProfileSettings::read_only, D),
    field("default_select_limit", &ProfileSettings::default_select_limit, D),
    field("disable_animations", &ProfileSettings::disable_animations, D),
    field("preset", &ProfileSettings::preset, OD, kAlways),
    field("idle_timeout_minutes", &ProfileSettings::idle_timeout_minutes, D));

constexpr auto kSelectedTable = json::record<SelectedTable>(
    "SelectedTable", field("schema", &SelectedTable::schema, R), field("table", &SelectedTable::table, R));

constexpr auto kUiState = json::record<UiState>(
    "UiState", field("current_schema", &UiState::current_schema, OD, kAlways),
    field("selected_table", &UiState::selected_table, OD, kAlways), field("sidebar_open", &UiState::sidebar_open, D),
    field("active_tab", &UiState::active_tab, D));

using OptUsize = json::OptionalCodec<std::uint64_t, json::UsizeCodec>;

constexpr auto kAISettings = json::record<AISettings>(
    "AISettings", field("provider", &AISettings::provider, OD, kOmit), field("model", &AISettings::model, OD, kOmit),
    field("base_url", &AISettings::base_url, OD, kOmit), field("region", &AISettings::region, OD, kOmit),
    field("has_api_key", &AISettings::has_api_key, D), field("autonomous_default", &AISettings::autonomous_default, D),
    field("approve_every_query_default", &AISettings::approve_every_query_default, D),
    field<OptUsize>("max_tables", &AISettings::max_tables, OD, kOmit));

constexpr auto kVaultDescriptor = json::record<VaultDescriptor>(
    "VaultDescriptor", field("vault_id", &VaultDescriptor::vault_id, R), field("name", &VaultDescriptor::name, R),
    field("hostname", &VaultDescriptor::hostname, OD, kOmit), field("device_id", &VaultDescriptor::device_id, OD, kOmit),
    field("created_at", &VaultDescriptor::created_at, R));

constexpr auto kProfile = json::record<Profile>(
    "Profile", field("settings", &Profile::settings, D), field("ui", &Profile::ui, D), field("ai", &Profile::ai, D),
    field("saved_connections", &Profile::saved_connections, D),
    field("vault_descriptors", &Profile::vault_descriptors, D),
    field("storage_vault_id", &Profile::storage_vault_id, OD, kOmit),
    field("storage_folder_uid", &Profile::storage_folder_uid, OD, kOmit),
    field("storage_record_type_default", &Profile::storage_record_type_default, OD, kOmit));

constexpr auto kScratchpadCell = json::record<ScratchpadCell>(
    "ScratchpadCell", field("id", &ScratchpadCell::id, R), field("cell_type", &ScratchpadCell::cell_type, R),
    field("content", &ScratchpadCell::content, R), field("result", &ScratchpadCell::result, O, kOmit),
    field("execution_time_ms", &ScratchpadCell::execution_time_ms, O, kOmit));

constexpr auto kScratchpad = json::record<Scratchpad>(
    "Scratchpad", field("id", &Scratchpad::id, R), field("title", &Scratchpad::title, R),
    field("cells", &Scratchpad::cells, R), field("created_at", &Scratchpad::created_at, R),
    field("updated_at", &Scratchpad::updated_at, R));

constexpr auto kQueryTab = json::record<QueryTab>(
    "QueryTab", field("id", &QueryTab::id, R), field("title", &QueryTab::title, R),
    field("content", &QueryTab::content, R), field("filePath", &QueryTab::file_path, OD, kOmit));

constexpr auto kNodePosition =
    json::record<NodePosition>("NodePosition", field("x", &NodePosition::x, R), field("y", &NodePosition::y, R));

constexpr auto kViewport = json::record<Viewport>("Viewport", field("x", &Viewport::x, R),
                                                  field("y", &Viewport::y, R), field("zoom", &Viewport::zoom, R));

constexpr auto kGraphState = json::record<GraphState>(
    "GraphState", field("node_positions", &GraphState::node_positions, D),
    field("viewport", &GraphState::viewport, OD, kAlways));

constexpr auto kWorkspace = json::record<Workspace>(
    "Workspace", field("schema_version", &Workspace::schema_version, D), field("version", &Workspace::version, D),
    field("scratchpads", &Workspace::scratchpads, D), field("graph", &Workspace::graph, D),
    field("query_editor", &Workspace::query_editor, OD, kOmit), field("ui_state", &Workspace::ui_state, OD, kOmit),
    field("query_tabs", &Workspace::query_tabs, OD, kOmit), field("ai", &Workspace::ai, OD, kOmit));

}  // namespace

// Type names a type in a declaration, so it cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define LUMVEX_RECORD_CODEC(Type, desc)                                              \
  bool json_read(JsonReader& r, Type& v) { return json::read_record(r, v, desc); } \
  void json_write(JsonWriter& w, const Type& v) { json::write_record(w, v, desc); }
// NOLINTEND(bugprone-macro-parentheses)

LUMVEX_RECORD_CODEC(HostEntry, kHostEntry)
LUMVEX_RECORD_CODEC(VaultBinding, kVaultBinding)
LUMVEX_RECORD_CODEC(SavedConnection, kSavedConnection)
LUMVEX_RECORD_CODEC(SelectedTable, kSelectedTable)
LUMVEX_RECORD_CODEC(UiState, kUiState)
LUMVEX_RECORD_CODEC(AISettings, kAISettings)
LUMVEX_RECORD_CODEC(VaultDescriptor, kVaultDescriptor)
LUMVEX_RECORD_CODEC(Profile, kProfile)
LUMVEX_RECORD_CODEC(ScratchpadCell, kScratchpadCell)
LUMVEX_RECORD_CODEC(Scratchpad, kScratchpad)
LUMVEX_RECORD_CODEC(QueryTab, kQueryTab)
LUMVEX_RECORD_CODEC(NodePosition, kNodePosition)
LUMVEX_RECORD_CODEC(Viewport, kViewport)
LUMVEX_RECORD_CODEC(GraphState, kGraphState)
LUMVEX_RECORD_CODEC(Workspace, kWorkspace)
#undef LUMVEX_RECORD_CODEC

bool json_read(JsonReader& r, ProfileSettings& v) {
  if (!json::read_record(r, v, kProfileSettings)) return false;
  v.idle_timeout_minutes = std::min(v.idle_timeout_minutes, kIdleTimeoutMinutesCap);
  return true;
}
void json_write(JsonWriter& w, const ProfileSettings& v) { json::write_record(w, v, kProfileSettings); }

std::expected<Profile, JsonError> read_profile_json(std::string_view text) { return json::read_text<Profile>(text); }
std::string write_profile_json(const Profile& v, bool pretty) { return json::write_text(v, pretty); }
std::expected<Workspace, JsonError> read_workspace_json(std::string_view text) {
  return json::read_text<Workspace>(text);
}
std::string write_workspace_json(const Workspace& v, bool pretty) { return json::write_text(v, pretty); }
std::expected<ProfileSettings, JsonError> read_profile_settings_json(std::string_view text) {
  return json::read_text<ProfileSettings>(text);
}
std::expected<UiState, JsonError> read_ui_state_json(std::string_view text) { return json::read_text<UiState>(text); }
std::expected<GraphState, JsonError> read_graph_state_json(std::string_view text) {
  return json::read_text<GraphState>(text);
}
std::expected<SavedConnection, JsonError> read_saved_connection_json(std::string_view text) {
  return json::read_text<SavedConnection>(text);
}

std::expected<JsonValue, JsonError> saved_connection_to_value(const SavedConnection& v) {
  return build_json_value([&](JsonWriter& w) { json::write_record(w, v, kSavedConnectionValue); });
}
void write_saved_connection_value(JsonWriter& w, const SavedConnection& v) {
  json::write_record(w, v, kSavedConnectionValue);
}
std::expected<JsonValue, JsonError> profile_settings_to_value(const ProfileSettings& v) { return json::to_value(v); }
std::expected<JsonValue, JsonError> vault_descriptor_to_value(const VaultDescriptor& v) { return json::to_value(v); }
std::expected<JsonValue, JsonError> vault_binding_to_value(const std::optional<VaultBinding>& v) {
  return json::to_value(v);
}

std::expected<ProfileSettings, JsonError> profile_settings_from_value(const JsonValue& v) {
  return read_profile_settings_json(write_json(v));
}

void write_scratchpad_summary(JsonWriter& w, const Scratchpad& s) {
  w.begin_object();
  w.member("id", s.id);
  w.member("title", s.title);
  w.member("cell_count", static_cast<std::uint64_t>(s.cells.size()));
  w.member("updated_at", s.updated_at);
  w.end_object();
}

}  // namespace lumvex
