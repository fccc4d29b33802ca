#pragma once
// Request bodies of the REST routes and the common request reader.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/catalog.hpp"
#include "lumvex/core/connection.hpp"
#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/record.hpp"
#include "lumvex/core/profile.hpp"
#include "lumvex/core/records/stored.hpp"
#include "lumvex/core/secret_string.hpp"

namespace lumvex {

// ---- read_json_request: content type, size limit, plain-text rejections ----

inline constexpr std::size_t kJsonRequestBodyLimit = 2097152;

struct RequestReadError {
  enum class Kind : std::uint8_t {
    UnsupportedContentType,  // 415
    BodyTooLarge,            // 413
    BodyUnreadable,          // 400
    MalformedJson,           // 400
    InvalidFields,           // 422
    InvalidQuery,            // 400
  };
  Kind kind = Kind::MalformedJson;
  unsigned status = 400;
  std::string body;  // sent as text/plain; charset=utf-8
  static constexpr std::string_view kContentType = "text/plain; charset=utf-8";
  bool operator==(const RequestReadError&) const = default;
};

// application/json or application/*+json, parameters allowed, case-insensitive.
bool is_json_content_type(std::optional<std::string_view> content_type) noexcept;
RequestReadError unsupported_content_type();
RequestReadError body_too_large();
RequestReadError body_unreadable(std::string_view connection_error);
RequestReadError request_read_error_from_json(const JsonError& e);
// The 415 / 413 checks that come before the body is read (the server may call this as
// soon as it has the headers, with the announced length).
std::optional<RequestReadError> check_json_request_head(std::optional<std::string_view> content_type,
                                                        std::optional<std::uint64_t> content_length);

// The whole of read_json_request once the body is collected.
template <class T>
std::expected<T, RequestReadError> read_json_request(std::optional<std::string_view> content_type,
                                                     std::string_view body) {
  if (!is_json_content_type(content_type)) return std::unexpected(unsupported_content_type());
  if (body.size() > kJsonRequestBodyLimit) return std::unexpected(body_too_large());
  auto r = json::read_text<T>(body, /*track_path=*/true);
  if (!r) return std::unexpected(request_read_error_from_json(r.error()));
  return std::move(*r);
}

// A message safe to log: quoted string values in it are masked.
std::string json_message_for_log(std::string_view message);

// ---- connection, sign-in and debug bodies ----

// The body of POST /api/connect as written; the route turns it into a ConnectRequest.
struct ConnectRequestBody {
  std::string type;
  std::string host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> username;
  std::optional<SecretString> password;
  std::optional<std::string> database;
  std::optional<std::string> ssl_mode;
  std::optional<std::string> user_id;
  std::optional<std::vector<HostEntry>> hosts;
  std::optional<AdvancedOptions> advanced_options;
  bool operator==(const ConnectRequestBody&) const = default;
};
struct SwitchDatabaseRequest {
  std::string database;
  bool operator==(const SwitchDatabaseRequest&) const = default;
};
struct StartRequest {
  bool open_browser = false;
  bool operator==(const StartRequest&) const = default;
};
struct CallbackRequest {
  std::string state;
  std::string code;
  bool operator==(const CallbackRequest&) const = default;
};
struct PollRequest {
  std::string flow_id;
  bool operator==(const PollRequest&) const = default;
};
struct SetLogLevelRequest {
  std::string level;
  bool operator==(const SetLogLevelRequest&) const = default;
};
struct OpenUrlRequest {
  std::string url;
  bool operator==(const OpenUrlRequest&) const = default;
};

// ---- login and token endpoint replies ----

struct UrlLoginBody {
  SecretString credentials;  // the encoded credential payload, as received
  bool operator==(const UrlLoginBody&) const = default;
};
struct TokenResponse {
  SecretString access_token;
  std::optional<std::uint64_t> expires_in;
  bool operator==(const TokenResponse&) const = default;
};
struct TokenError {
  std::optional<std::string> error;
  std::optional<std::string> error_description;
  bool operator==(const TokenError&) const = default;
};

// ---- editor state, autocomplete, save name ----

struct QueryTabsRequest {  // "struct Req"
  std::vector<QueryTab> tabs;
  bool operator==(const QueryTabsRequest&) const = default;
};
struct QueryEditorRequest {  // "struct Req"
  std::string content;
  bool operator==(const QueryEditorRequest&) const = default;
};
struct AutocompleteBody {
  std::optional<std::string> schema;
  std::optional<std::string> prefix;
  bool operator==(const AutocompleteBody&) const = default;
};
inline constexpr std::string_view kDefaultSavedConnectionName = "My Connection";
struct SaveNameRequest {  // "struct Req"
  std::string name{kDefaultSavedConnectionName};
  bool operator==(const SaveNameRequest&) const = default;
};

// ---- scratchpad and AI ----

struct SaveScratchpadRequest {
  std::string title;
  std::vector<ScratchpadCell> cells;
  bool operator==(const SaveScratchpadRequest&) const = default;
};
struct GenerateSqlRequest {
  std::string provider;
  std::string model;
  std::string question;
  std::string schema;
  bool operator==(const GenerateSqlRequest&) const = default;
};
struct ChatMessageInput {
  std::string role;
  std::string content;
  bool operator==(const ChatMessageInput&) const = default;
};
struct ChatRequest {
  std::string provider;
  std::string model;
  std::vector<ChatMessageInput> messages;
  std::string schema;
  bool operator==(const ChatRequest&) const = default;
};

// ---- rows, query, confirmation ----

struct QueryRequest {
  std::string sql;
  std::optional<std::string> schema;
  bool operator==(const QueryRequest&) const = default;
};
struct ConfirmRequest {
  std::string sql;
  bool confirm = false;
  std::string confirmation_token;
  std::optional<std::string> schema;
  bool operator==(const ConfirmRequest&) const = default;
};
struct InsertRequest {
  RowValues row;
  bool operator==(const InsertRequest&) const = default;
};
struct UpdateRequest {
  RowValues primary_key;
  RowValues changes;
  bool operator==(const UpdateRequest&) const = default;
};
struct DeleteRequest {
  RowValues primary_key;
  bool confirm = false;
  bool operator==(const DeleteRequest&) const = default;
};

// ---- vault ----

struct AddVaultRequest {
  std::string name;
  SecretString token;
  bool operator==(const AddVaultRequest&) const = default;
};

// ---- export, import, download ----

struct ExportRequest {
  std::string schema;
  std::string table;
  std::string format;
  std::uint32_t max_rows = 10000;
  bool operator==(const ExportRequest&) const = default;
};
struct ImportRequest {
  std::string schema;
  std::string table;
  std::string format;
  std::string data;
  std::string mode;
  bool confirm = false;
  bool operator==(const ImportRequest&) const = default;
};
struct StashRequest {
  std::string filename;
  std::string content;
  bool operator==(const StashRequest&) const = default;
};

// ---- saved connections, AI settings, storage vault ----

struct SaveConnectionRequest {
  std::optional<std::string> id;
  std::string name;
  std::string database_type;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string database;
  std::string username;
  std::optional<SecretString> password;
  std::optional<AdvancedOptions> advanced_options;
  std::optional<SslMode> ssl_mode;
  std::optional<std::vector<HostEntry>> hosts;
  bool operator==(const SaveConnectionRequest&) const = default;
};
struct SaveAISettingsRequest {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<SecretString> api_key;
  std::optional<std::string> region;
  bool operator==(const SaveAISettingsRequest&) const = default;
};
struct SaveAIPreferencesRequest {
  bool autonomous_default = false;
  bool approve_every_query_default = false;
  std::optional<std::uint64_t> max_tables;
  bool operator==(const SaveAIPreferencesRequest&) const = default;
};
struct SetStorageVaultRequest {
  std::string vault_id;
  std::string parent_folder_uid;
  std::optional<VaultRecordType> record_type_default;
  bool operator==(const SetStorageVaultRequest&) const = default;
};
struct SetRecordTypeRequest {
  VaultRecordType record_type_default = VaultRecordType::PamDatabase;
  bool operator==(const SetRecordTypeRequest&) const = default;
};

// Codecs (object or array form).
// Type names a type in a declaration, so it cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define LUMVEX_DECLARE_JSON_RECORD(Type)   \
  bool json_read(JsonReader& r, Type& v); \
  void json_write(JsonWriter& w, const Type& v);
// NOLINTEND(bugprone-macro-parentheses)
LUMVEX_DECLARE_JSON_RECORD(ConnectRequestBody)
LUMVEX_DECLARE_JSON_RECORD(SwitchDatabaseRequest)
LUMVEX_DECLARE_JSON_RECORD(StartRequest)
LUMVEX_DECLARE_JSON_RECORD(CallbackRequest)
LUMVEX_DECLARE_JSON_RECORD(PollRequest)
LUMVEX_DECLARE_JSON_RECORD(SetLogLevelRequest)
LUMVEX_DECLARE_JSON_RECORD(OpenUrlRequest)
LUMVEX_DECLARE_JSON_RECORD(UrlLoginBody)
LUMVEX_DECLARE_JSON_RECORD(TokenResponse)
LUMVEX_DECLARE_JSON_RECORD(TokenError)
LUMVEX_DECLARE_JSON_RECORD(QueryTabsRequest)
LUMVEX_DECLARE_JSON_RECORD(QueryEditorRequest)
LUMVEX_DECLARE_JSON_RECORD(AutocompleteBody)
LUMVEX_DECLARE_JSON_RECORD(SaveNameRequest)
LUMVEX_DECLARE_JSON_RECORD(SaveScratchpadRequest)
LUMVEX_DECLARE_JSON_RECORD(GenerateSqlRequest)
LUMVEX_DECLARE_JSON_RECORD(ChatMessageInput)
LUMVEX_DECLARE_JSON_RECORD(ChatRequest)
LUMVEX_DECLARE_JSON_RECORD(QueryRequest)
LUMVEX_DECLARE_JSON_RECORD(ConfirmRequest)
LUMVEX_DECLARE_JSON_RECORD(InsertRequest)
LUMVEX_DECLARE_JSON_RECORD(UpdateRequest)
LUMVEX_DECLARE_JSON_RECORD(DeleteRequest)
LUMVEX_DECLARE_JSON_RECORD(AddVaultRequest)
LUMVEX_DECLARE_JSON_RECORD(Filter)
LUMVEX_DECLARE_JSON_RECORD(SortSpec)
LUMVEX_DECLARE_JSON_RECORD(ExportRequest)
LUMVEX_DECLARE_JSON_RECORD(ImportRequest)
LUMVEX_DECLARE_JSON_RECORD(StashRequest)
LUMVEX_DECLARE_JSON_RECORD(SaveConnectionRequest)
LUMVEX_DECLARE_JSON_RECORD(SaveAISettingsRequest)
LUMVEX_DECLARE_JSON_RECORD(SaveAIPreferencesRequest)
LUMVEX_DECLARE_JSON_RECORD(SetStorageVaultRequest)
LUMVEX_DECLARE_JSON_RECORD(SetRecordTypeRequest)
#undef LUMVEX_DECLARE_JSON_RECORD

// Whole-body readers under read_json_request (content type, limit, field path).
std::expected<ConnectRequestBody, RequestReadError> read_connect_request_json(std::optional<std::string_view> content_type, std::string_view body);
std::expected<StartRequest, RequestReadError> read_start_request_json(std::optional<std::string_view> content_type, std::string_view body);
std::expected<CallbackRequest, RequestReadError> read_callback_request_json(std::optional<std::string_view> content_type, std::string_view body);
std::expected<PollRequest, RequestReadError> read_poll_request_json(std::optional<std::string_view> content_type, std::string_view body);
std::expected<SetLogLevelRequest, RequestReadError> read_set_log_level_request_json(std::optional<std::string_view> content_type, std::string_view body);
std::expected<OpenUrlRequest, RequestReadError> read_open_url_request_json(std::optional<std::string_view> content_type, std::string_view body);

// Whole-text readers of the first layer (no content-type check, no field path).
std::expected<SwitchDatabaseRequest, JsonError> read_switch_database_request_json(std::string_view text);
std::expected<UrlLoginBody, JsonError> read_url_login_body_json(std::string_view text);
std::expected<TokenResponse, JsonError> read_token_response_json(std::string_view text);
std::expected<TokenError, JsonError> read_token_error_json(std::string_view text);
std::expected<QueryTabsRequest, JsonError> read_query_tabs_request_json(std::string_view text);
std::expected<QueryEditorRequest, JsonError> read_query_editor_request_json(std::string_view text);
std::expected<AutocompleteBody, JsonError> read_autocomplete_body_json(std::string_view text);
std::expected<SaveNameRequest, JsonError> read_save_name_request_json(std::string_view text);
std::expected<SaveScratchpadRequest, JsonError> read_save_scratchpad_request_json(std::string_view text);
std::expected<GenerateSqlRequest, JsonError> read_generate_sql_request_json(std::string_view text);
std::expected<ChatRequest, JsonError> read_chat_request_json(std::string_view text);
std::expected<QueryRequest, JsonError> read_query_request_json(std::string_view text);
std::expected<ConfirmRequest, JsonError> read_confirm_request_json(std::string_view text);
std::expected<InsertRequest, JsonError> read_insert_request_json(std::string_view text);
std::expected<UpdateRequest, JsonError> read_update_request_json(std::string_view text);
std::expected<DeleteRequest, JsonError> read_delete_request_json(std::string_view text);
std::expected<AddVaultRequest, JsonError> read_add_vault_request_json(std::string_view text);
std::expected<std::vector<Filter>, JsonError> read_filter_list_json(std::string_view text);
std::expected<ExportRequest, JsonError> read_export_request_json(std::string_view text);
std::expected<ImportRequest, JsonError> read_import_request_json(std::string_view text);
std::expected<StashRequest, JsonError> read_stash_request_json(std::string_view text);
std::expected<SaveConnectionRequest, JsonError> read_save_connection_request_json(std::string_view text);
std::expected<SaveAISettingsRequest, JsonError> read_save_ai_settings_request_json(std::string_view text);
std::expected<SaveAIPreferencesRequest, JsonError> read_save_ai_preferences_request_json(std::string_view text);
std::expected<SetStorageVaultRequest, JsonError> read_set_storage_vault_request_json(std::string_view text);
std::expected<SetRecordTypeRequest, JsonError> read_set_record_type_request_json(std::string_view text);

// ---- query strings ----

// application/x-www-form-urlencoded pairs in order ("+" is a blank, %XX a byte,
// bytes that are not UTF-8 become U+FFFD).
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

struct AuditQuery {
  std::uint64_t limit = 100;
  bool operator==(const AuditQuery&) const = default;
};
struct GraphQuery {
  std::optional<std::uint64_t> limit;
  bool operator==(const GraphQuery&) const = default;
};
struct ExportDownloadQuery {
  std::string schema;
  std::string table;
  std::string format;
  std::uint32_t max_rows = 10000;
  bool operator==(const ExportDownloadQuery&) const = default;
};
struct VaultFoldersQuery {
  std::string vault_id;
  bool operator==(const VaultFoldersQuery&) const = default;
};

// Each takes the text after the first "?" (empty when there is none).
std::expected<AuditQuery, RequestReadError> read_audit_query(std::string_view query);
std::expected<GraphQuery, RequestReadError> read_graph_query(std::string_view query);
std::expected<ExportDownloadQuery, RequestReadError> read_export_download_query(std::string_view query);
std::expected<VaultFoldersQuery, RequestReadError> read_vault_folders_query(std::string_view query);
std::expected<TablePageQuery, RequestReadError> read_table_page_query(std::string_view query);
// Every pair; a repeated name keeps its last value.
std::map<std::string, std::string> read_query_parameter_map(std::string_view query);
// The "filters" parameter: empty text gives no filters.
std::expected<std::vector<Filter>, JsonError> read_filter_list(std::string_view text);
// The "sort" parameter, as JSON text like "filters" ([{"column": "name", "direction":
// "desc"}]): empty text gives no sort.
std::expected<std::vector<SortSpec>, JsonError> read_sort_list(std::string_view text);

}  // namespace lumvex
