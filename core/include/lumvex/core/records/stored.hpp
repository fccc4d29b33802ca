#pragma once
// JSON forms of the stored documents (profile, workspace) and their parts.
#include <expected>
#include <string>
#include <string_view>

#include "lumvex/core/connection.hpp"
#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/value.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/profile.hpp"
#include "lumvex/core/records/enums.hpp"

namespace lumvex {

inline constexpr std::uint32_t kIdleTimeoutMinutesCap = 1440;

// Record readers/writers (object or array form); found by the record layer through ADL.
bool json_read(JsonReader& r, HostEntry& v);
void json_write(JsonWriter& w, const HostEntry& v);
bool json_read(JsonReader& r, VaultBinding& v);
void json_write(JsonWriter& w, const VaultBinding& v);
bool json_read(JsonReader& r, AdvancedOptions& v);  // tagged by "driver"
void json_write(JsonWriter& w, const AdvancedOptions& v);
bool json_read(JsonReader& r, SavedConnection& v);
void json_write(JsonWriter& w, const SavedConnection& v);
bool json_read(JsonReader& r, ProfileSettings& v);
void json_write(JsonWriter& w, const ProfileSettings& v);
bool json_read(JsonReader& r, SelectedTable& v);
void json_write(JsonWriter& w, const SelectedTable& v);
bool json_read(JsonReader& r, UiState& v);
void json_write(JsonWriter& w, const UiState& v);
bool json_read(JsonReader& r, AISettings& v);
void json_write(JsonWriter& w, const AISettings& v);
bool json_read(JsonReader& r, VaultDescriptor& v);
void json_write(JsonWriter& w, const VaultDescriptor& v);
bool json_read(JsonReader& r, Profile& v);
void json_write(JsonWriter& w, const Profile& v);
bool json_read(JsonReader& r, ScratchpadCell& v);
void json_write(JsonWriter& w, const ScratchpadCell& v);
bool json_read(JsonReader& r, Scratchpad& v);
void json_write(JsonWriter& w, const Scratchpad& v);
bool json_read(JsonReader& r, QueryTab& v);
void json_write(JsonWriter& w, const QueryTab& v);
bool json_read(JsonReader& r, NodePosition& v);
void json_write(JsonWriter& w, const NodePosition& v);
bool json_read(JsonReader& r, Viewport& v);
void json_write(JsonWriter& w, const Viewport& v);
bool json_read(JsonReader& r, GraphState& v);
void json_write(JsonWriter& w, const GraphState& v);
bool json_read(JsonReader& r, Workspace& v);
void json_write(JsonWriter& w, const Workspace& v);

// Whole-text readers (only white space may follow) and writers (compact unless pretty).
std::expected<Profile, JsonError> read_profile_json(std::string_view text);
std::string write_profile_json(const Profile& v, bool pretty = false);
std::expected<Workspace, JsonError> read_workspace_json(std::string_view text);
std::string write_workspace_json(const Workspace& v, bool pretty = false);
std::expected<ProfileSettings, JsonError> read_profile_settings_json(std::string_view text);
std::expected<UiState, JsonError> read_ui_state_json(std::string_view text);
std::expected<GraphState, JsonError> read_graph_state_json(std::string_view text);
std::expected<SavedConnection, JsonError> read_saved_connection_json(std::string_view text);
std::expected<AdvancedOptions, JsonError> read_advanced_options_json(std::string_view text);
std::string write_advanced_options_json(const AdvancedOptions& v);

// The same records as JSON values, for route responses; an error is the value builder's.
std::expected<JsonValue, JsonError> advanced_options_to_value(const AdvancedOptions& v);
// As the stored form, except that a connection without a binding has "vault": null.
std::expected<JsonValue, JsonError> saved_connection_to_value(const SavedConnection& v);
// The same form written as text.
void write_saved_connection_value(JsonWriter& w, const SavedConnection& v);
std::expected<JsonValue, JsonError> profile_settings_to_value(const ProfileSettings& v);
std::expected<JsonValue, JsonError> vault_descriptor_to_value(const VaultDescriptor& v);
// null when there is no binding.
std::expected<JsonValue, JsonError> vault_binding_to_value(const std::optional<VaultBinding>& v);
// A ProfileSettings taken from a parsed value (the settings route merges into one).
std::expected<ProfileSettings, JsonError> profile_settings_from_value(const JsonValue& v);

// {"id","title","cell_count","updated_at"}: the scratchpad listing's entry.
void write_scratchpad_summary(JsonWriter& w, const Scratchpad& s);

}  // namespace lumvex
