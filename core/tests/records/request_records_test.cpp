/*
 * Checks the readers that turn request bodies and query strings into typed request records, and
 * the exact error each one reports. Readers that take a content type return an error with an HTTP
 * status and a body text; the others return an error whose text() has no status and no prefix.
 * Syntax failures map to 400, shape and type failures to 422, a wrong content type to 415, an
 * oversized body to 413 and query-string failures to 400. Records may come as JSON objects or as
 * positional arrays, and the unknown members seen here are skipped.
 */
#include <gtest/gtest.h>

#include "lumvex/core/records/requests.hpp"

namespace lumvex {
namespace {

constexpr std::string_view kJson = "application/json";

TEST(ReadJsonRequest, content_type_must_be_json) {
  // A missing header, other types, a longer subtype and a trailing control byte are all refused
  // with 415.
  for (std::optional<std::string_view> ct : {std::optional<std::string_view>{}, std::optional<std::string_view>{"text/plain"},
                                             std::optional<std::string_view>{"text/json"},
                                             std::optional<std::string_view>{"application/jsonx"},
                                             std::optional<std::string_view>{"application/json\x01"}}) {
    auto r = read_set_log_level_request_json(ct, R"({"level":"info"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 415u);
    EXPECT_EQ(r.error().body, "Expected request with `Content-Type: application/json`");
  }
  // Parameters after a semicolon, upper-case letters, a +json suffix and a blank before the
  // semicolon are all accepted.
  for (std::string_view ct : {"application/json; charset=utf-8", "Application/JSON", "application/vnd.example+json",
                              "application/json ;charset=utf-8"}) {
    EXPECT_TRUE(read_set_log_level_request_json(ct, R"({"level":"info"})")) << ct;
  }
}

TEST(ReadJsonRequest, size_limit_is_two_mebibytes) {
  std::string body = R"({"level":"info"})";
  // Blanks after the object pad the body to exactly the limit, which still passes; one more byte
  // gives 413.
  body.append(kJsonRequestBodyLimit - body.size(), ' ');
  EXPECT_TRUE(read_set_log_level_request_json(kJson, body));
  body.push_back(' ');
  auto r = read_set_log_level_request_json(kJson, body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 413u);
  EXPECT_EQ(r.error().body, "Failed to buffer the request body: length limit exceeded");
  // check_json_request_head judges a declared length alone and returns an error only when it is
  // above the limit.
  EXPECT_EQ(check_json_request_head(kJson, kJsonRequestBodyLimit + 1)->status, 413u);
  EXPECT_FALSE(check_json_request_head(kJson, kJsonRequestBodyLimit));
  // body_unreadable appends the given cause to the buffering message.
  EXPECT_EQ(body_unreadable("connection reset").body, "Failed to buffer the request body: connection reset");
}

TEST(ReadJsonRequest, rejections_carry_status_and_detail) {
  // A status of 0 marks a body that must be accepted. Columns point at the last character read, 0
  // when nothing was read: the 16-character object ends at column 16, so a second value starts at
  // 17, and the repeated key ends at column 23.
  const std::vector<std::tuple<std::string, unsigned, std::string>> cases = {
      {"", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"{\"level\":\"info\"} \n", 0, ""},
      {"{\"level\":\"info\"}{}", 400, "Failed to parse the request body as JSON: trailing characters at line 1 column 17"},
      {"{\"level\":null}", 422,
       "Failed to deserialize the JSON body into the target type: level: invalid type: null, expected a string at line 1 column 13"},
      {"{}", 422, "Failed to deserialize the JSON body into the target type: missing field `level` at line 1 column 2"},
      {"{\"level\":\"info\",\"level\":\"debug\"}", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `level` at line 1 column 23"},
      {"[\"info\"]", 0, ""},
      {"[\"info\",\"x\"]", 400, "Failed to parse the request body as JSON: trailing characters at line 1 column 9"},
      {"{\"level\":\"info\",\"verbose\":{\"a\":[{\"b\":[1,2,{}]}]}}", 0, ""},
  };
  // A one-element array fills the record by position, while a second element counts as trailing
  // characters, a 400 rather than a shape error; unknown nested members are skipped.
  for (const auto& [body, status, text] : cases) {
    auto r = read_set_log_level_request_json(kJson, body);
    if (status == 0) {
      EXPECT_TRUE(r) << body;
      continue;
    }
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().status, status) << body;
    EXPECT_EQ(r.error().body, text) << body;
  }
}

TEST(ConnectRequestRecord, members_and_paths) {
  // Members left out stay empty optionals, and user_id and remember are read along with the
  // connection fields.
  auto r = read_connect_request_json(kJson, R"({"type":"postgres","host":"db.example","user_id":"u","remember":true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, "postgres");
  EXPECT_FALSE(r->port);
  EXPECT_FALSE(r->password);
  EXPECT_EQ(r->user_id, "u");
  // Each hosts entry is itself positional, so ["db1"] gives a host with no port; the password is
  // read through view().
  r = read_connect_request_json(kJson, R"({"type":"p","host":"h","ssl_mode":"Require","hosts":[["db1"]],"password":"pw"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ssl_mode, "Require");
  ASSERT_TRUE(r->hosts);
  EXPECT_EQ((*r->hosts)[0], (HostEntry{"db1", std::nullopt}));
  EXPECT_EQ(r->password->view(), "pw");
  // Unknown keys inside advanced_options are skipped, but a negative timeout fails its u32 member,
  // and the message names the advanced_options path.
  auto e = read_connect_request_json(kJson, R"({"type":"p","host":"h","advanced_options":{"driver":"mysql","x":1,"connect_timeout_secs":-1}})");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().body,
            "Failed to deserialize the JSON body into the target type: advanced_options: invalid value: integer `-1`, "
            "expected u32 at line 1 column 92");
  e = read_connect_request_json(kJson, R"({"host":"h"})");
  EXPECT_EQ(e.error().body,
            "Failed to deserialize the JSON body into the target type: missing field `type` at line 1 column 12");
}

// Client libraries and resolvers read C strings: a NUL would silently cut the text there.
TEST(ConnectRequestRecord, names_and_database_texts_holding_nul_are_refused) {
  // Each body puts an escaped NUL in a different member, and each must be refused with 422 and
  // this text.
  const std::string nul = "invalid value: a text holding a NUL character, expected a name without NUL characters";
  const std::vector<std::string> bodies = {
      R"({"type":"p","host":"h\u0000x"})",
      R"({"type":"p","host":"h","database":"postgres\u0000junk"})",
      R"({"type":"p","host":"h","username":"u\u0000"})",
      R"({"type":"p","host":"h","user_id":"\u0000"})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    auto r = read_connect_request_json(kJson, body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 422u);
    EXPECT_NE(r.error().body.find(nul), std::string::npos) << r.error().body;
  }
  // An explicit null is an absent optional with no text to check, so it passes.
  EXPECT_TRUE(read_connect_request_json(kJson, R"({"type":"p","host":"h","database":null,"username":null})"));
  // A saved connection is connected later: its texts are refused when saved, not cut then.
  for (const char* body : {R"({"name":"n","database_type":"postgres","host":"h\u0000x","database":"d"})",
                           R"({"name":"n","database_type":"postgres","host":"h","database":"d\u0000x"})",
                           R"({"name":"n","database_type":"postgres","host":"h","database":"d","username":"u\u0000"})"}) {
    SCOPED_TRACE(body);
    // This reader takes no content type, and its error text has no status or prefix.
    auto r = read_save_connection_request_json(body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), nul);
  }
  EXPECT_TRUE(read_save_connection_request_json(R"({"name":"n","database_type":"postgres","host":"h","database":"d"})"));
  // Switching database applies the same NUL check to the new name.
  EXPECT_EQ(read_switch_database_request_json(R"({"database":"main\u0000x"})").error().text(), nul);
  EXPECT_EQ(read_switch_database_request_json(R"({"database":"main"})")->database, "main");
}

TEST(RequestRecords, first_layer_readers) {
  // An empty array passes because every member has a default, and the flag then reads false.
  EXPECT_EQ(read_start_request_json(kJson, "[]")->open_browser, false);
  // A string is not taken as a boolean.
  EXPECT_EQ(read_start_request_json(kJson, R"({"open_browser":"true"})").error().status, 422u);
  EXPECT_EQ(read_callback_request_json(kJson, R"({"code":"c"})").error().body,
            "Failed to deserialize the JSON body into the target type: missing field `state` at line 1 column 12");
  EXPECT_EQ(read_poll_request_json(kJson, R"({"flow_id":5})").error().body,
            "Failed to deserialize the JSON body into the target type: flow_id: invalid type: integer `5`, expected a "
            "string at line 1 column 12");
  // The credentials member is required, so an empty array is refused; when present it is kept with
  // its blanks, not trimmed.
  EXPECT_EQ(read_url_login_body_json("[]").error().text(), "invalid length 0, expected struct UrlLoginBody with 1 element");
  EXPECT_EQ(read_url_login_body_json(R"({"credentials":" x "})")->credentials.view(), " x ");
  // The positional token response needs both elements, though null fills the optional expires_in;
  // a fraction is refused for the integer.
  EXPECT_EQ(read_token_response_json(R"(["t",null])")->expires_in, std::nullopt);
  EXPECT_EQ(read_token_response_json(R"(["t"])").error().text(),
            "invalid length 1, expected struct TokenResponse with 2 elements");
  EXPECT_EQ(read_token_response_json(R"({"access_token":"t","expires_in":3599.5})").error().text(),
            "invalid type: floating point `3599.5`, expected u64");
  // Every member of the token error is optional, so an empty object passes.
  EXPECT_TRUE(read_token_error_json("{}"));
  EXPECT_EQ(read_query_tabs_request_json(R"({"tabs":null})").error().text(), "invalid type: null, expected a sequence");
  EXPECT_EQ(read_query_editor_request_json("[]").error().text(), "invalid length 0, expected struct Req with 1 element");
  // A positional array longer than the record is refused as trailing characters, not as a wrong
  // length.
  EXPECT_EQ(read_autocomplete_body_json(R"(["public","us","x"])").error().text(), "trailing characters");
  EXPECT_EQ(read_autocomplete_body_json(R"(["public"])")->schema, "public");
  // An absent name falls back to "My Connection", yet an explicit null is refused.
  EXPECT_EQ(read_save_name_request_json("[]")->name, "My Connection");
  EXPECT_EQ(read_save_name_request_json(R"({"name":null})").error().text(), "invalid type: null, expected a string");
  EXPECT_EQ(read_save_scratchpad_request_json(R"(["t"])").error().text(),
            "invalid length 1, expected struct SaveScratchpadRequest with 2 elements");
  EXPECT_EQ(read_generate_sql_request_json(R"({"question":"q","schema":"s"})").error().text(), "missing field `provider`");
  // Chat messages may be [role, content] pairs, while the object form still needs content.
  auto chat = read_chat_request_json(R"({"provider":"","model":"","messages":[["user","hi"]],"schema":""})");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->messages[0].content, "hi");
  EXPECT_EQ(read_chat_request_json(R"({"provider":"","model":"","messages":[{"role":"u"}],"schema":""})").error().text(),
            "missing field `content`");
  // Member names are case-sensitive, so SQL does not fill sql.
  EXPECT_EQ(read_query_request_json(R"({"SQL":"x"})").error().text(), "missing field `sql`");
  EXPECT_EQ(read_confirm_request_json(R"({"sql":"x","confirm":true})").error().text(),
            "missing field `confirmation_token`");
  // confirm takes only JSON booleans, not 1.
  EXPECT_EQ(read_confirm_request_json(R"({"sql":"x","confirm":1})").error().text(),
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read_delete_request_json(R"({"primary_key":{}})").error().text(), "missing field `confirm`");
  // row must be a JSON object; an array is refused.
  EXPECT_EQ(read_insert_request_json(R"({"row":[]})").error().text(), "invalid type: sequence, expected a map");
  EXPECT_EQ(read_add_vault_request_json(R"({"token":"t"})").error().text(), "missing field `name`");
}

TEST(RequestRecords, row_values_keep_order_and_number_text) {
  // A repeated key keeps its first position but takes the last value, so a ends as 3 and stays
  // ahead of b.
  auto ins = read_insert_request_json(R"({"row":{"a":1,"b":2,"a":3}})");
  ASSERT_TRUE(ins);
  EXPECT_EQ(write_json(JsonValue::object(ins->row)), R"({"a":3,"b":2})");
  // Numbers keep their source text: the long decimal with its trailing zero, the exponent form and
  // -0 come back exactly as read.
  auto upd = read_update_request_json(
      R"({"primary_key":{"id":1},"changes":{"x":123456789012345678901234567890.120,"y":1E+2,"z":-0,"n":null}})");
  ASSERT_TRUE(upd);
  EXPECT_EQ(write_json(JsonValue::object(upd->changes)),
            R"({"x":123456789012345678901234567890.120,"y":1E+2,"z":-0,"n":null})");
}

TEST(FilterList, reads_the_operator_forms) {
  // Three forms are accepted: an object, a [column, operator, value] array, and an operator given
  // as a one-key map such as {"IN":null}.
  auto f = read_filter_list(R"([{"column":"name","operator":"LIKE","value":"%a%"},["age",">",30],)"
                            R"({"column":"c","operator":{"IN":null},"value":[1,2.50]}])");
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), 3u);
  EXPECT_EQ((*f)[1].op, FilterOperator::Gt);
  // The value keeps its number text, so 2.50 is not shortened.
  EXPECT_EQ(write_json((*f)[2].value), "[1,2.50]");
  // An empty string means no filters, but a blank-only string is an EOF error.
  EXPECT_TRUE(read_filter_list("")->empty());
  EXPECT_TRUE(read_filter_list(" [] ")->empty());
  EXPECT_EQ(read_filter_list(R"([{"column":"c","operator":"<>","value":1}])").error().text(),
            "unknown variant `<>`, expected one of `=`, `!=`, `<`, `>`, `<=`, `>=`, `LIKE`, `NOT LIKE`, `ILIKE`, "
            "`IN`, `NOT IN`, `IS NULL`, `IS NOT NULL`, `BETWEEN`");
  // value is required even for IS NULL.
  EXPECT_EQ(read_filter_list(R"([{"column":"c","operator":"IS NULL"}])").error().text(), "missing field `value`");
  EXPECT_EQ(read_filter_list(R"({"column":"c"})").error().text(), "invalid type: map, expected a sequence");
  EXPECT_EQ(read_filter_list(R"([{"column":"c","operator":null,"value":1}])").error().text(), "expected value");
  EXPECT_EQ(read_filter_list("null").error().text(), "invalid type: null, expected a sequence");
  EXPECT_EQ(read_filter_list("  ").error().text(), "EOF while parsing a value");
}

TEST(SortList, reads_columns_and_directions) {
  // direction defaults to asc when left out, and only lower-case names are known.
  auto s = read_sort_list(R"([{"column":"name","direction":"desc"},{"column":"id"}])");
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->size(), 2u);
  EXPECT_EQ((*s)[0], (SortSpec{"name", SortDirection::Desc}));
  EXPECT_EQ((*s)[1], (SortSpec{"id", SortDirection::Asc}));
  EXPECT_TRUE(read_sort_list("")->empty());
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"([{"column":"c","direction":"up"}])", "unknown variant `up`, expected `asc` or `desc`"},
      {R"([{"direction":"asc"}])", "missing field `column`"},
      {R"({"column":"c"})", "invalid type: map, expected a sequence"},
      {"[{\"column\":\"a\\u0000b\"}]", "a name without NUL characters"},
  };
  // Failures are matched by substring, so any prefix or position the reader adds does not matter.
  for (const auto& [text, why] : refused) {
    auto r = read_sort_list(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().text().find(why), std::string::npos) << text << ": " << r.error().text();
  }
  // The sort parameter is percent-decoded and then read as the same JSON list, here one descending
  // sort on v.
  auto page = read_table_page_query("sort=%5B%7B%22column%22%3A%22v%22%2C%22direction%22%3A%22desc%22%7D%5D");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->sort, (std::vector<SortSpec>{{"v", SortDirection::Desc}}));
}

// Turns a result of any record type into an optional error, so failures from different readers fit
// one table.
template <class T>
std::optional<RequestReadError> err(const std::expected<T, RequestReadError>& r) {
  if (r) return std::nullopt;
  return r.error();
}

TEST(QueryStringRecords, parameters_and_rejections) {
  // limit defaults to 100 when absent, and 0 is kept as given.
  EXPECT_EQ(read_audit_query("")->limit, 100u);
  EXPECT_EQ(read_audit_query("limit=0")->limit, 0u);
  // A decoded "+" sign is allowed; a raw "+" in the query is a blank.
  EXPECT_EQ(read_audit_query("limit=%2B5")->limit, 5u);
  // The graph limit is optional, and the unknown t parameter is skipped.
  EXPECT_FALSE(read_graph_query("")->limit);
  EXPECT_EQ(read_graph_query("limit=7&t=1")->limit, 7u);
  // "+" decodes to a blank in values, as %20 does; max_rows defaults to 10000 and accepts the u32
  // maximum.
  EXPECT_EQ(read_export_download_query("schema=my+schema&table=t&format=csv")->schema, "my schema");
  EXPECT_EQ(read_export_download_query("schema=my%20schema&table=t&format=csv")->max_rows, 10000u);
  EXPECT_EQ(read_export_download_query("schema=s&table=t&format=csv&max_rows=4294967295")->max_rows, 4294967295u);
  // A present but empty vault_id passes; only a missing one is refused.
  EXPECT_EQ(read_vault_folders_query("vault_id=")->vault_id, "");
  // Parameter names are case-sensitive: Page is skipped, so page stays 1, and an empty filters
  // value means no filters.
  auto page = read_table_page_query("Page=2&page_size=20&filters=");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->page, 1u);
  EXPECT_EQ(page->page_size, 20u);
  EXPECT_TRUE(page->filters.empty());
  page = read_table_page_query("filters=%5B%7B%22column%22%3A%22a%22%2C%22operator%22%3A%22%3D%22%2C%22value%22%3A1%7D%5D");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->filters.size(), 1u);

  // Signs, repeated keys, empty integers, missing fields and values above u32 all fail; JSON
  // inside sort or filters reports its own member name and position.
  const std::vector<std::pair<std::optional<RequestReadError>, std::string>> cases = {
      {err(read_audit_query("limit=-5")), "limit: invalid digit found in string"},
      {err(read_audit_query("limit=+5")), "limit: invalid digit found in string"},
      {err(read_audit_query("limit=1&limit=2")), "duplicate field `limit`"},
      {err(read_graph_query("limit=")), "limit: cannot parse integer from empty string"},
      {err(read_export_download_query("schema=s&table=t")), "missing field `format`"},
      {err(read_export_download_query("format=f")), "missing field `schema`"},
      {err(read_export_download_query("schema=s&table=t&format=f&max_rows=99999999999")),
       "max_rows: number too large to fit in target type"},
      {err(read_vault_folders_query("")), "missing field `vault_id`"},
      {err(read_table_page_query("page=abc")), "page: invalid digit found in string"},
      {err(read_table_page_query("page_size=4294967296")),
       "page_size: number too large to fit in target type"},
      {err(read_table_page_query("sort=%7B%7D")),
       "sort: invalid type: map, expected a sequence at line 1 column 0"},
      {err(read_table_page_query("filters=%7B%7D")),
       "filters: invalid type: map, expected a sequence at line 1 column 0"},
  };
  // Each failure is a 400 whose body is the fixed prefix followed by the member and the reason.
  for (const auto& [r, detail] : cases) {
    ASSERT_TRUE(r) << detail;
    EXPECT_EQ(r->status, 400u);
    EXPECT_EQ(r->body, "Failed to deserialize query string: " + detail);
  }
  // Unlike the record readers, this map keeps the last of repeated keys, and a key without "="
  // maps to an empty text.
  auto map = read_query_parameter_map("digest=a&digest=b&x");
  EXPECT_EQ(map["digest"], "b");
  EXPECT_EQ(map["x"], "");
  // Empty pieces between && are skipped, giving three pairs; %FF decodes to the three bytes
  // checked next, a malformed escape stays literal and an empty key is kept.
  auto pairs = parse_form_urlencoded("a=%FF&&b=%zz&=v");
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].second, "\xEF\xBF\xBD");
  EXPECT_EQ(pairs[1].second, "%zz");
  EXPECT_EQ(pairs[2].first, "");
}

TEST(RequestRecords, log_form_masks_quoted_strings) {
  // Quoted texts in a parse message are masked with the same four-and-four shape as session
  // tokens: the 20-character value keeps hunt and alue, and a short one becomes ****.
  EXPECT_EQ(json_message_for_log("invalid type: string \"hunter2-secret-value\", expected u16 at line 1 column 3"),
            "invalid type: string \"hunt...alue\", expected u16 at line 1 column 3");
  EXPECT_EQ(json_message_for_log("invalid type: string \"pw\", expected u16"), "invalid type: string \"****\", expected u16");
}

}  // namespace
}  // namespace lumvex

namespace lumvex {
namespace {

TEST(MoreRequestRecords, export_import_stash) {
  // format is not checked against a list; max_rows defaults to 10000 but refuses an explicit null.
  EXPECT_EQ(read_export_request_json(R"({"schema":"s","table":"t","format":"xml"})")->max_rows, 10000u);
  EXPECT_EQ(read_export_request_json(R"({"schema":"s","table":"t","format":"csv","max_rows":null})").error().text(),
            "invalid type: null, expected u32");
  // Two of the four positional members leave format missing, so the array is refused.
  EXPECT_EQ(read_export_request_json(R"(["public","t"])").error().text(),
            "invalid length 2, expected struct ExportRequest with 4 elements");
  // The four elements fill schema, table, format and data; mode then defaults to empty and confirm
  // to false.
  auto imp = read_import_request_json(R"(["s","t","csv","a,b"])");
  ASSERT_TRUE(imp);
  EXPECT_EQ(imp->mode, "");
  EXPECT_FALSE(imp->confirm);
  // A quoted "true" is refused for the boolean confirm.
  EXPECT_EQ(read_import_request_json(R"({"schema":"s","table":"t","format":"csv","data":"","confirm":"true"})").error().text(),
            "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(read_stash_request_json(R"({})").error().text(), "missing field `filename`");
}

TEST(MoreRequestRecords, save_connection_presence_classes) {
  // A null password reads as absent and an absent username as an empty text, while a null username
  // is refused.
  auto r = read_save_connection_request_json(R"({"name":"n","database_type":"postgres","host":"h","database":"d","password":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->username, "");
  EXPECT_FALSE(r->password);
  EXPECT_EQ(read_save_connection_request_json(R"({"name":"n","database_type":"p","host":"h","database":"d","username":null})")
                .error()
                .text(),
            "invalid type: null, expected a string");
  // In the positional form the eight-element array below passes, while the shorter ones here are
  // refused.
  EXPECT_EQ(read_save_connection_request_json("[]").error().text(),
            "invalid length 1, expected struct SaveConnectionRequest with 11 elements");
  EXPECT_EQ(read_save_connection_request_json(R"([null,"n","p","h",null,"d"])").error().text(),
            "invalid length 7, expected struct SaveConnectionRequest with 11 elements");
  EXPECT_TRUE(read_save_connection_request_json(R"([null,"n","p","h",null,"d","u",null])"));
  // ssl_mode names are lower-case only.
  EXPECT_EQ(read_save_connection_request_json(R"({"name":"n","database_type":"p","host":"h","database":"d","ssl_mode":"REQUIRE"})")
                .error()
                .text(),
            "unknown variant `REQUIRE`, expected one of `disable`, `prefer`, `require`");
  EXPECT_EQ(read_switch_database_request_json(R"({"database":5})").error().text(),
            "invalid type: integer `5`, expected a string");
}

TEST(MoreRequestRecords, ai_and_storage_requests) {
  // Every AI settings member is optional, and an empty api_key stays present as an empty text
  // rather than absent.
  EXPECT_TRUE(read_save_ai_settings_request_json("{}"));
  EXPECT_EQ(read_save_ai_settings_request_json("[]").error().text(),
            "invalid length 0, expected struct SaveAISettingsRequest with 5 elements");
  EXPECT_EQ(read_save_ai_settings_request_json(R"({"api_key":""})")->api_key->view(), "");
  EXPECT_EQ(read_save_ai_preferences_request_json(R"({"autonomous_default":true})").error().text(),
            "missing field `approve_every_query_default`");
  // The positional form needs all three members; the object form fails on the missing approve
  // flag.
  EXPECT_EQ(read_save_ai_preferences_request_json("[true,false]").error().text(),
            "invalid length 2, expected struct SaveAIPreferencesRequest with 3 elements");
  EXPECT_EQ(read_save_ai_preferences_request_json(R"([true,false,5000])")->max_tables, 5000u);
  EXPECT_EQ(read_set_storage_vault_request_json(R"(["v"])").error().text(),
            "invalid length 1, expected struct SetStorageVaultRequest with 3 elements");
  EXPECT_FALSE(read_set_storage_vault_request_json(R"({"vault_id":"","parent_folder_uid":"","record_type_default":null})")
                   ->record_type_default);
  // Here null is refused, unlike in the storage vault request above, and the value is read as a
  // one-key map.
  EXPECT_EQ(read_set_record_type_request_json(R"({"record_type_default":null})").error().text(), "expected value");
  EXPECT_EQ(read_set_record_type_request_json(R"({"record_type_default":{"database_credentials":null}})")->record_type_default,
            VaultRecordType::DatabaseCredentials);
}

}  // namespace
}  // namespace lumvex
