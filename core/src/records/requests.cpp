#include "lumvex/core/records/requests.hpp"

#include <cctype>

#include "lumvex/core/records/enums.hpp"
#include "records/presence.hpp"

namespace lumvex {

using json::field;
using json::Presence;

namespace {

using namespace records_detail;

// A JSON object member held as an ordered map ("a map" when it is anything else).
struct RowValuesCodec {
  static bool read(JsonReader& r, RowValues& out) {
    const int c = r.peek_ws();
    if (c < 0) return r.fail_peek(json_msg::kEofValue);
    if (c != '{') return r.fail_invalid_type("a map");
    JsonValue v;
    if (!r.read_value(v)) return false;
    out = std::move(v.as_object());
    return true;
  }
  static void write(JsonWriter& w, const RowValues& v) {
    w.begin_object();
    for (const auto& m : v) {
      w.key(m.name);
      w.value(m.value);
    }
    w.end_object();
  }
};

using Name = json::NameTextCodec;
using OptName = json::OptionalNameTextCodec;

constexpr auto kConnectRequest = json::record<ConnectRequestBody>(
    "ConnectRequest", field("type", &ConnectRequestBody::type, R), field<Name>("host", &ConnectRequestBody::host, R),
    field("port", &ConnectRequestBody::port, O), field<OptName>("username", &ConnectRequestBody::username, OD),
    field("password", &ConnectRequestBody::password, OD),
    field<OptName>("database", &ConnectRequestBody::database, OD),
    field<OptName>("ssl_mode", &ConnectRequestBody::ssl_mode, OD), field<OptName>("user_id", &ConnectRequestBody::user_id, OD),
    field("hosts", &ConnectRequestBody::hosts, OD), field("advanced_options", &ConnectRequestBody::advanced_options, OD));
constexpr auto kSwitchDatabase = json::record<SwitchDatabaseRequest>(
    "SwitchDatabaseRequest", field<Name>("database", &SwitchDatabaseRequest::database, R));
constexpr auto kStart = json::record<StartRequest>("StartRequest", field("open_browser", &StartRequest::open_browser, D));
constexpr auto kCallback = json::record<CallbackRequest>("CallbackRequest", field("state", &CallbackRequest::state, R),
                                                         field("code", &CallbackRequest::code, R));
constexpr auto kPoll = json::record<PollRequest>("PollRequest", field("flow_id", &PollRequest::flow_id, R));
constexpr auto kSetLogLevel =
    json::record<SetLogLevelRequest>("SetLogLevelRequest", field("level", &SetLogLevelRequest::level, R));
constexpr auto kOpenUrl = json::record<OpenUrlRequest>("OpenUrlRequest", field("url", &OpenUrlRequest::url, R));
constexpr auto kUrlLogin =
    json::record<UrlLoginBody>("UrlLoginBody", field("credentials", &UrlLoginBody::credentials, R));
constexpr auto kTokenResponse = json::record<TokenResponse>(
    "TokenResponse", field("access_token", &TokenResponse::access_token, R),
    field("expires_in", &TokenResponse::expires_in, O));
constexpr auto kTokenError = json::record<TokenError>("TokenError", field("error", &TokenError::error, O),
                                                      field("error_description", &TokenError::error_description, O));
constexpr auto kQueryTabs = json::record<QueryTabsRequest>("Req", field("tabs", &QueryTabsRequest::tabs, R));
constexpr auto kQueryEditor = json::record<QueryEditorRequest>("Req", field("content", &QueryEditorRequest::content, R));
constexpr auto kAutocomplete = json::record<AutocompleteBody>(
    "AutocompleteBody", field("schema", &AutocompleteBody::schema, OD), field("prefix", &AutocompleteBody::prefix, OD));
constexpr auto kSaveName = json::record<SaveNameRequest>("Req", field("name", &SaveNameRequest::name, D));
constexpr auto kSaveScratchpad = json::record<SaveScratchpadRequest>(
    "SaveScratchpadRequest", field("title", &SaveScratchpadRequest::title, R),
    field("cells", &SaveScratchpadRequest::cells, R));
constexpr auto kGenerateSql = json::record<GenerateSqlRequest>(
    "GenerateSqlRequest", field("provider", &GenerateSqlRequest::provider, R),
    field("model", &GenerateSqlRequest::model, R), field("question", &GenerateSqlRequest::question, R),
    field("schema", &GenerateSqlRequest::schema, R));
constexpr auto kChatMessage = json::record<ChatMessageInput>(
    "ChatMessageInput", field("role", &ChatMessageInput::role, R), field("content", &ChatMessageInput::content, R));
constexpr auto kChat = json::record<ChatRequest>(
    "ChatRequest", field("provider", &ChatRequest::provider, R), field("model", &ChatRequest::model, R),
    field("messages", &ChatRequest::messages, R), field("schema", &ChatRequest::schema, R));
constexpr auto kQuery = json::record<QueryRequest>("QueryRequest", field("sql", &QueryRequest::sql, R),
                                                   field("schema", &QueryRequest::schema, OD));
constexpr auto kConfirm = json::record<ConfirmRequest>(
    "ConfirmRequest", field("sql", &ConfirmRequest::sql, R), field("confirm", &ConfirmRequest::confirm, R),
    field("confirmation_token", &ConfirmRequest::confirmation_token, R), field("schema", &ConfirmRequest::schema, OD));
constexpr auto kInsert =
    json::record<InsertRequest>("InsertRequest", field<RowValuesCodec>("row", &InsertRequest::row, R));
constexpr auto kUpdate = json::record<UpdateRequest>(
    "UpdateRequest", field<RowValuesCodec>("primary_key", &UpdateRequest::primary_key, R),
    field<RowValuesCodec>("changes", &UpdateRequest::changes, R));
constexpr auto kDelete = json::record<DeleteRequest>(
    "DeleteRequest", field<RowValuesCodec>("primary_key", &DeleteRequest::primary_key, R),
    field("confirm", &DeleteRequest::confirm, R));
constexpr auto kAddVault = json::record<AddVaultRequest>(
    "AddVaultRequest", field("name", &AddVaultRequest::name, R), field("token", &AddVaultRequest::token, R));
constexpr auto kFilter = json::record<Filter>("Filter", field("column", &Filter::column, R),
                                              field("operator", &Filter::op, R), field("value", &Filter::value, R));
constexpr auto kSortSpec = json::record<SortSpec>("SortSpec", field<Name>("column", &SortSpec::column, R),
                                                  field("direction", &SortSpec::direction, D));

constexpr auto kExport = json::record<ExportRequest>(
    "ExportRequest", field("schema", &ExportRequest::schema, R), field("table", &ExportRequest::table, R),
    field("format", &ExportRequest::format, R), field("max_rows", &ExportRequest::max_rows, D));
constexpr auto kImport = json::record<ImportRequest>(
    "ImportRequest", field("schema", &ImportRequest::schema, R), field("table", &ImportRequest::table, R),
    field("format", &ImportRequest::format, R), field("data", &ImportRequest::data, R),
    field("mode", &ImportRequest::mode, D), field("confirm", &ImportRequest::confirm, D));
constexpr auto kStash = json::record<StashRequest>("StashRequest", field("filename", &StashRequest::filename, R),
                                                   field("content", &StashRequest::content, R));
constexpr auto kSaveConnection = json::record<SaveConnectionRequest>(
    "SaveConnectionRequest", field("id", &SaveConnectionRequest::id, OD),
    field("name", &SaveConnectionRequest::name, R), field("database_type", &SaveConnectionRequest::database_type, R),
    field<Name>("host", &SaveConnectionRequest::host, R), field("port", &SaveConnectionRequest::port, O),
    field<Name>("database", &SaveConnectionRequest::database, R),
    field<Name>("username", &SaveConnectionRequest::username, D),
    field("password", &SaveConnectionRequest::password, O),
    field("advanced_options", &SaveConnectionRequest::advanced_options, OD),
    field("ssl_mode", &SaveConnectionRequest::ssl_mode, OD), field("hosts", &SaveConnectionRequest::hosts, OD));
constexpr auto kSaveAISettings = json::record<SaveAISettingsRequest>(
    "SaveAISettingsRequest", field("provider", &SaveAISettingsRequest::provider, O),
    field("model", &SaveAISettingsRequest::model, O), field("base_url", &SaveAISettingsRequest::base_url, O),
    field("api_key", &SaveAISettingsRequest::api_key, O), field("region", &SaveAISettingsRequest::region, O));
using OptUsize = json::OptionalCodec<std::uint64_t, json::UsizeCodec>;
constexpr auto kSaveAIPreferences = json::record<SaveAIPreferencesRequest>(
    "SaveAIPreferencesRequest", field("autonomous_default", &SaveAIPreferencesRequest::autonomous_default, R),
    field("approve_every_query_default", &SaveAIPreferencesRequest::approve_every_query_default, R),
    field<OptUsize>("max_tables", &SaveAIPreferencesRequest::max_tables, O));
constexpr auto kSetStorageVault = json::record<SetStorageVaultRequest>(
    "SetStorageVaultRequest", field("vault_id", &SetStorageVaultRequest::vault_id, R),
    field("parent_folder_uid", &SetStorageVaultRequest::parent_folder_uid, R),
    field("record_type_default", &SetStorageVaultRequest::record_type_default, OD));
constexpr auto kSetRecordType = json::record<SetRecordTypeRequest>(
    "SetRecordTypeRequest", field("record_type_default", &SetRecordTypeRequest::record_type_default, R));

}  // namespace

// Type names a type in a declaration, so it cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define LUMVEX_RECORD_CODEC(Type, desc)                                              \
  bool json_read(JsonReader& r, Type& v) { return json::read_record(r, v, desc); } \
  void json_write(JsonWriter& w, const Type& v) { json::write_record(w, v, desc); }
// NOLINTEND(bugprone-macro-parentheses)
LUMVEX_RECORD_CODEC(ConnectRequestBody, kConnectRequest)
LUMVEX_RECORD_CODEC(SwitchDatabaseRequest, kSwitchDatabase)
LUMVEX_RECORD_CODEC(StartRequest, kStart)
LUMVEX_RECORD_CODEC(CallbackRequest, kCallback)
LUMVEX_RECORD_CODEC(PollRequest, kPoll)
LUMVEX_RECORD_CODEC(SetLogLevelRequest, kSetLogLevel)
LUMVEX_RECORD_CODEC(OpenUrlRequest, kOpenUrl)
LUMVEX_RECORD_CODEC(UrlLoginBody, kUrlLogin)
LUMVEX_RECORD_CODEC(TokenResponse, kTokenResponse)
LUMVEX_RECORD_CODEC(TokenError, kTokenError)
LUMVEX_RECORD_CODEC(QueryTabsRequest, kQueryTabs)
LUMVEX_RECORD_CODEC(QueryEditorRequest, kQueryEditor)
LUMVEX_RECORD_CODEC(AutocompleteBody, kAutocomplete)
LUMVEX_RECORD_CODEC(SaveNameRequest, kSaveName)
LUMVEX_RECORD_CODEC(SaveScratchpadRequest, kSaveScratchpad)
LUMVEX_RECORD_CODEC(GenerateSqlRequest, kGenerateSql)
LUMVEX_RECORD_CODEC(ChatMessageInput, kChatMessage)
LUMVEX_RECORD_CODEC(ChatRequest, kChat)
LUMVEX_RECORD_CODEC(QueryRequest, kQuery)
LUMVEX_RECORD_CODEC(ConfirmRequest, kConfirm)
LUMVEX_RECORD_CODEC(InsertRequest, kInsert)
LUMVEX_RECORD_CODEC(UpdateRequest, kUpdate)
LUMVEX_RECORD_CODEC(DeleteRequest, kDelete)
LUMVEX_RECORD_CODEC(AddVaultRequest, kAddVault)
LUMVEX_RECORD_CODEC(Filter, kFilter)
LUMVEX_RECORD_CODEC(SortSpec, kSortSpec)
LUMVEX_RECORD_CODEC(ExportRequest, kExport)
LUMVEX_RECORD_CODEC(ImportRequest, kImport)
LUMVEX_RECORD_CODEC(StashRequest, kStash)
LUMVEX_RECORD_CODEC(SaveConnectionRequest, kSaveConnection)
LUMVEX_RECORD_CODEC(SaveAISettingsRequest, kSaveAISettings)
LUMVEX_RECORD_CODEC(SaveAIPreferencesRequest, kSaveAIPreferences)
LUMVEX_RECORD_CODEC(SetStorageVaultRequest, kSetStorageVault)
LUMVEX_RECORD_CODEC(SetRecordTypeRequest, kSetRecordType)
#undef LUMVEX_RECORD_CODEC

// ---- read_json_request ----

namespace {

bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isalnum(u)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool iends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> content_type) noexcept {
  if (!content_type) return false;
  const std::string_view ct = *content_type;
  for (char c : ct) {
    const auto u = static_cast<unsigned char>(c);
    if (!(c == '\t' || (u >= 0x20 && u < 0x7f))) return false;
  }
  std::size_t i = 0;
  while (i < ct.size() && is_token_char(ct[i])) ++i;
  const std::string_view type = ct.substr(0, i);
  if (type.empty() || i >= ct.size() || ct[i] != '/') return false;
  const std::size_t sub_start = ++i;
  while (i < ct.size() && is_token_char(ct[i])) ++i;
  const std::string_view subtype = ct.substr(sub_start, i - sub_start);
  if (subtype.empty()) return false;
  // What follows must be parameters: optional white space, then ";".
  std::size_t j = i;
  while (j < ct.size() && (ct[j] == ' ' || ct[j] == '\t')) ++j;
  if (j < ct.size() && ct[j] != ';') return false;
  if (!iequals(type, "application")) return false;
  return iequals(subtype, "json") || (subtype.size() > 5 && iends_with(subtype, "+json"));
}

RequestReadError unsupported_content_type() {
  return {RequestReadError::Kind::UnsupportedContentType, 415,
          "Expected request with `Content-Type: application/json`"};
}

RequestReadError body_too_large() {
  return {RequestReadError::Kind::BodyTooLarge, 413, "Failed to buffer the request body: length limit exceeded"};
}

RequestReadError body_unreadable(std::string_view connection_error) {
  return {RequestReadError::Kind::BodyUnreadable, 400,
          "Failed to buffer the request body: " + std::string(connection_error)};
}

RequestReadError request_read_error_from_json(const JsonError& e) {
  if (e.is_syntax())
    return {RequestReadError::Kind::MalformedJson, 400,
            "Failed to parse the request body as JSON: " + e.message_with_path()};
  return {RequestReadError::Kind::InvalidFields, 422,
          "Failed to deserialize the JSON body into the target type: " + e.message_with_path()};
}

std::optional<RequestReadError> check_json_request_head(std::optional<std::string_view> content_type,
                                                        std::optional<std::uint64_t> content_length) {
  if (!is_json_content_type(content_type)) return unsupported_content_type();
  if (content_length && *content_length > kJsonRequestBodyLimit) return body_too_large();
  return std::nullopt;
}

std::string json_message_for_log(std::string_view message) {
  // Masks the text of every `string "..."` quotation: first and last 4 characters of long
  // values survive, short ones become "****".
  std::string out;
  std::size_t i = 0;
  constexpr std::string_view kMarker = "string \"";
  while (i < message.size()) {
    const std::size_t at = message.find(kMarker, i);
    if (at == std::string_view::npos) break;
    out.append(message.substr(i, at - i + kMarker.size()));
    std::size_t j = at + kMarker.size();
    std::string inner;
    while (j < message.size() && message[j] != '"') {
      if (message[j] == '\\' && j + 1 < message.size()) {
        inner.push_back(message[j]);
        ++j;
      }
      inner.push_back(message[j]);
      ++j;
    }
    out.append(mask_session_token(inner));
    i = j;
  }
  out.append(message.substr(std::min(i, message.size())));
  return out;
}

std::expected<ConnectRequestBody, RequestReadError> read_connect_request_json(std::optional<std::string_view> ct,
                                                                              std::string_view body) {
  return read_json_request<ConnectRequestBody>(ct, body);
}
std::expected<StartRequest, RequestReadError> read_start_request_json(std::optional<std::string_view> ct,
                                                                      std::string_view body) {
  return read_json_request<StartRequest>(ct, body);
}
std::expected<CallbackRequest, RequestReadError> read_callback_request_json(std::optional<std::string_view> ct,
                                                                            std::string_view body) {
  return read_json_request<CallbackRequest>(ct, body);
}
std::expected<PollRequest, RequestReadError> read_poll_request_json(std::optional<std::string_view> ct,
                                                                    std::string_view body) {
  return read_json_request<PollRequest>(ct, body);
}
std::expected<SetLogLevelRequest, RequestReadError> read_set_log_level_request_json(std::optional<std::string_view> ct,
                                                                                    std::string_view body) {
  return read_json_request<SetLogLevelRequest>(ct, body);
}
std::expected<OpenUrlRequest, RequestReadError> read_open_url_request_json(std::optional<std::string_view> ct,
                                                                           std::string_view body) {
  return read_json_request<OpenUrlRequest>(ct, body);
}

#define LUMVEX_TEXT_READER(fn, Type) \
  std::expected<Type, JsonError> fn(std::string_view text) { return json::read_text<Type>(text); }
LUMVEX_TEXT_READER(read_switch_database_request_json, SwitchDatabaseRequest)
LUMVEX_TEXT_READER(read_url_login_body_json, UrlLoginBody)
LUMVEX_TEXT_READER(read_token_response_json, TokenResponse)
LUMVEX_TEXT_READER(read_token_error_json, TokenError)
LUMVEX_TEXT_READER(read_query_tabs_request_json, QueryTabsRequest)
LUMVEX_TEXT_READER(read_query_editor_request_json, QueryEditorRequest)
LUMVEX_TEXT_READER(read_autocomplete_body_json, AutocompleteBody)
LUMVEX_TEXT_READER(read_save_name_request_json, SaveNameRequest)
LUMVEX_TEXT_READER(read_save_scratchpad_request_json, SaveScratchpadRequest)
LUMVEX_TEXT_READER(read_generate_sql_request_json, GenerateSqlRequest)
LUMVEX_TEXT_READER(read_chat_request_json, ChatRequest)
LUMVEX_TEXT_READER(read_query_request_json, QueryRequest)
LUMVEX_TEXT_READER(read_confirm_request_json, ConfirmRequest)
LUMVEX_TEXT_READER(read_insert_request_json, InsertRequest)
LUMVEX_TEXT_READER(read_update_request_json, UpdateRequest)
LUMVEX_TEXT_READER(read_delete_request_json, DeleteRequest)
LUMVEX_TEXT_READER(read_add_vault_request_json, AddVaultRequest)
LUMVEX_TEXT_READER(read_export_request_json, ExportRequest)
LUMVEX_TEXT_READER(read_import_request_json, ImportRequest)
LUMVEX_TEXT_READER(read_stash_request_json, StashRequest)
LUMVEX_TEXT_READER(read_save_connection_request_json, SaveConnectionRequest)
LUMVEX_TEXT_READER(read_save_ai_settings_request_json, SaveAISettingsRequest)
LUMVEX_TEXT_READER(read_save_ai_preferences_request_json, SaveAIPreferencesRequest)
LUMVEX_TEXT_READER(read_set_storage_vault_request_json, SetStorageVaultRequest)
LUMVEX_TEXT_READER(read_set_record_type_request_json, SetRecordTypeRequest)
#undef LUMVEX_TEXT_READER

std::expected<std::vector<Filter>, JsonError> read_filter_list_json(std::string_view text) {
  return json::read_text<std::vector<Filter>>(text);
}

std::expected<std::vector<Filter>, JsonError> read_filter_list(std::string_view text) {
  if (text.empty()) return std::vector<Filter>{};
  return read_filter_list_json(text);
}

std::expected<std::vector<SortSpec>, JsonError> read_sort_list(std::string_view text) {
  if (text.empty()) return std::vector<SortSpec>{};
  return json::read_text<std::vector<SortSpec>>(text);
}

}  // namespace lumvex
