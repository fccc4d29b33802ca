/*
 * Declares the data kept per user profile and per workspace: display and query settings, UI state,
 * AI preferences, saved connections, vault descriptors, scratchpads, query tabs and graph layouts.
 * Every struct is a plain aggregate with in-class defaults and a defaulted ==, so equality
 * compares all members in order. Adding a field therefore changes what counts as equal. A Profile
 * nests ProfileSettings, UiState and AISettings, and a Workspace nests Scratchpads (with their
 * cells), GraphStates and QueryTabs. The free functions give default values, map
 * SessionPersistence to and from text, and derive storage namespaces and masked tokens.
 */
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/app_error.hpp"
#include "lumvex/core/connection.hpp"
#include "lumvex/core/json/value.hpp"

namespace lumvex {

// Each field has an initializer, so a default-constructed ProfileSettings is already a complete
// settings set with theme "system", font size "medium" and a page size of 50.
struct ProfileSettings {
  std::string theme = "system";
  std::string font_size = "medium";
  std::string spacing = "comfortable";
  std::string border_radius = "medium";
  // These counts are unsigned 32-bit, so negative values cannot be held.
  std::uint32_t page_size = 50;
  std::uint32_t query_timeout = 30;  // seconds
  bool read_only = false;
  std::uint32_t default_select_limit = 1000;
  bool disable_animations = false;
  std::optional<std::string> preset;
  std::uint32_t idle_timeout_minutes = 10;
  bool operator==(const ProfileSettings&) const = default;
};

struct SelectedTable {
  std::string schema;
  std::string table;
  bool operator==(const SelectedTable&) const = default;
};

struct UiState {
  std::optional<std::string> current_schema;
  // The schema and table are set or cleared together, as one optional pair.
  std::optional<SelectedTable> selected_table;
  bool sidebar_open = true;
  std::string active_tab = "data";
  bool operator==(const UiState&) const = default;
};

// AI preferences; the API key itself lives in the secret store.
struct AISettings {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> region;
  bool has_api_key = false;
  bool autonomous_default = true;
  bool approve_every_query_default = false;
  // An empty optional means no table count was given, which is distinct from 0.
  std::optional<std::uint64_t> max_tables;
  bool operator==(const AISettings&) const = default;
};

struct VaultDescriptor {
  std::string vault_id;
  std::string name;
  std::optional<std::string> hostname;
  std::optional<std::string> device_id;
  std::string created_at;
  bool operator==(const VaultDescriptor&) const = default;
};

struct Profile {
  ProfileSettings settings;
  UiState ui;
  AISettings ai;
  std::vector<SavedConnection> saved_connections;
  std::vector<VaultDescriptor> vault_descriptors;
  // The storage fields stay empty until a vault, folder or record type is chosen.
  std::optional<std::string> storage_vault_id;
  std::optional<std::string> storage_folder_uid;
  std::optional<VaultRecordType> storage_record_type_default;
  bool operator==(const Profile&) const = default;
};

enum class CellType : std::uint8_t { Sql = 0, Markdown = 1 };

struct ScratchpadCell {
  std::string id;
  CellType cell_type = CellType::Sql;
  std::string content;
  // Comparing cells compares results as JsonValue trees. Numbers compare by exact text, so "1.0"
  // and "1" differ, and object members compare in order.
  std::optional<JsonValue> result;
  std::optional<std::uint64_t> execution_time_ms;
  bool operator==(const ScratchpadCell&) const = default;
};

struct Scratchpad {
  std::string id;
  std::string title;
  std::vector<ScratchpadCell> cells;
  std::string created_at;
  std::string updated_at;
  bool operator==(const Scratchpad&) const = default;
};

struct QueryTab {
  std::string id;
  std::string title;
  std::string content;
  std::optional<std::string> file_path;  // "filePath" in JSON
  bool operator==(const QueryTab&) const = default;
};

struct NodePosition {
  double x = 0;
  double y = 0;
  bool operator==(const NodePosition&) const = default;
};
struct Viewport {
  double x = 0;
  double y = 0;
  double zoom = 1;
  bool operator==(const Viewport&) const = default;
};
struct GraphState {
  // An ordered map keeps one position per key, and iteration is sorted by key.
  std::map<std::string, NodePosition> node_positions;
  std::optional<Viewport> viewport;
  bool operator==(const GraphState&) const = default;
};

struct Workspace {
  // This is the layout version, which is kept apart from the change counter below.
  std::uint32_t schema_version = 1;
  std::uint64_t version = 0;  // raised by one on every stored change
  std::vector<Scratchpad> scratchpads;
  std::map<std::string, GraphState> graph;  // by schema name
  std::optional<std::string> query_editor;
  std::optional<UiState> ui_state;
  std::optional<std::vector<QueryTab>> query_tabs;
  // AI workspace data is kept as an untyped JSON tree, so any shape is stored and compared as
  // written.
  std::optional<JsonValue> ai;
  bool operator==(const Workspace&) const = default;
};

std::string default_theme();
std::string default_font_size();  // also the default border radius
std::string default_spacing();
std::string default_active_tab();
ProfileSettings profile_settings_default();
UiState ui_state_default();
Workspace workspace_default();

// "none" is the incognito mode.
enum class SessionPersistence : std::uint8_t { None = 0, User = 1, Resource = 2 };
std::string_view session_persistence_text(SessionPersistence p) noexcept;
// This is the inverse of session_persistence_text; an empty optional means the text names no mode.
std::optional<SessionPersistence> parse_session_persistence(std::string_view text) noexcept;

// "shared", a hashed user id, "_r_" + hashed resource id, or "_i_" + incognito id.
Result<std::string> resolve_storage_namespace(std::optional<SessionPersistence> persistence,
                                              std::optional<std::string_view> user_id,
                                              std::optional<std::string_view> resource_id,
                                              std::optional<std::string_view> incognito_id);
// First 12 lowercase hex digits of SHA-256.
std::string hash_namespace_id(std::string_view identifier);
// "****" for at most 8 bytes, else first 4 + "..." + last 4 characters.
std::string mask_session_token(std::string_view token);

}  // namespace lumvex
