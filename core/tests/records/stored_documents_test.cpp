/*
 * Checks the readers and writers of the stored documents and their parts: the profile, saved
 * connection, advanced options, workspace, graph, tab, scratchpad, UI state and vault records. It
 * covers the defaults filled in for missing members, which optional members are written, and the
 * exact error text for each kind of bad input. Each record may be read from a keyed object or from
 * a positional array, and an array with too many elements is rejected. The last test compares a
 * record's stored text with its API value form, which can differ by an explicit null, and checks
 * that readers accept both forms.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "lumvex/core/records/stored.hpp"

namespace lumvex {
namespace {

// The expected text lists every default member, including "preset":null and an ai object with
// has_api_key false and no provider.
TEST(ProfileDocument, empty_object_and_empty_array_give_the_default_profile) {
  const std::string expected =
      R"({"settings":{"theme":"system","font_size":"medium","spacing":"comfortable","border_radius":"medium",)"
      R"("page_size":50,"query_timeout":30,"read_only":false,"default_select_limit":1000,"disable_animations":false,)"
      R"("preset":null,"idle_timeout_minutes":10},"ui":{"current_schema":null,"selected_table":null,)"
      R"("sidebar_open":true,"active_tab":"data"},"ai":{"has_api_key":false,"autonomous_default":true,)"
      R"("approve_every_query_default":false},"saved_connections":[],"vault_descriptors":[]})";
  // An empty object, an empty array and whitespace around the object all give the default profile.
  for (const char* text : {"{}", "[]", " {}\n"}) {
    auto p = read_profile_json(text);
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(*p, Profile{});
    EXPECT_EQ(write_profile_json(*p), expected);
  }
}

TEST(ProfileDocument, member_rules) {
  // In the array form the first element is read as settings, so theme becomes dark while page_size
  // keeps its default of 50.
  auto p = read_profile_json(R"([{"theme":"dark"}])");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->settings.theme, "dark");
  EXPECT_EQ(p->settings.page_size, 50u);

  // In the object form a top-level "theme" is not a profile member and is ignored, so the theme
  // stays "system". A null storage_vault_id reads as unset. The api_key given in ai is not kept,
  // so has_api_key is still written as false.
  p = read_profile_json(R"({"storage_vault_id":null,"theme":"dark","ai":{"provider":"openai","api_key":"x"}})");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->storage_vault_id);
  EXPECT_EQ(p->settings.theme, "system");
  EXPECT_EQ(json::write_text(p->ai), R"({"provider":"openai","has_api_key":false,"autonomous_default":true,"approve_every_query_default":false})");

  // A repeated key is an error even when its first value is null.
  EXPECT_EQ(read_profile_json(R"({"storage_folder_uid":null,"storage_folder_uid":"f"})").error().text(),
            "duplicate field `storage_folder_uid`");
  // Null is rejected for ai and for saved_connections, even though the optional storage_vault_id
  // takes null as unset.
  EXPECT_EQ(read_profile_json(R"({"ai":null})").error().text(), "invalid type: null, expected struct AISettings");
  EXPECT_EQ(read_profile_json(R"({"saved_connections":null})").error().text(),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(read_profile_json(R"({"storage_vault_id":7})").error().text(),
            "invalid type: integer `7`, expected a string");
  // The profile has eight positional slots, so a ninth element is rejected as trailing characters.
  EXPECT_EQ(read_profile_json(R"([{},{},{},[],[],null,null,null,null])").error().text(), "trailing characters");
  // An enum written as a single-key map with a null value reads as that variant.
  p = read_profile_json(R"({"storage_record_type_default":{"database_credentials":null}})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->storage_record_type_default, VaultRecordType::DatabaseCredentials);
}

TEST(ProfileDocument, idle_timeout_is_capped_at_a_day) {
  // Values above 1440 read as 1440, while 1440 and 0 are kept. In the positional form the eleventh
  // slot holds the idle timeout, so 2000 there is also capped.
  for (auto [text, minutes] : std::vector<std::pair<std::string, std::uint32_t>>{
           {R"({"idle_timeout_minutes":5000})", 1440},
           {R"({"idle_timeout_minutes":1440})", 1440},
           {R"({"idle_timeout_minutes":0})", 0},
           {R"(["system","medium","comfortable","medium",50,30,false,1000,false,null,2000])", 1440}}) {
    auto s = read_profile_settings_json(text);
    ASSERT_TRUE(s) << text;
    EXPECT_EQ(s->idle_timeout_minutes, minutes) << text;
  }
  // A negative value fails as an out-of-range u32 instead of being capped.
  EXPECT_EQ(read_profile_settings_json(R"({"idle_timeout_minutes":-1})").error().text(),
            "invalid value: integer `-1`, expected u32");
}

TEST(SavedConnectionRecord, only_present_optional_members_are_written) {
  // username "" and has_password false are filled in even though the input lacks them.
  const std::string minimal =
      R"({"id":"1","name":"n","database_type":"postgres","host":"h","database":"d","username":"",)"
      R"("has_password":false,"created_at":"c","updated_at":"u","source":"local"})";
  // The null port reads as unset. The unknown "password" member, here an object, is skipped and
  // never written.
  auto c = read_saved_connection_json(R"({"id":"1","name":"n","database_type":"postgres","host":"h","database":"d",)"
                                      R"("created_at":"c","updated_at":"u","port":null,"password":{"x":[1]}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(json::write_text(*c), minimal);

  SavedConnection full = *c;
  full.port = 5432;
  full.ssl_mode = SslMode::Require;
  full.hosts = std::vector<HostEntry>{{"a", std::nullopt}, {"b", 1}};
  full.source = ConnectionSource::Vault;
  full.vault = VaultBinding{"v", "Vault", "r", VaultRecordType::DatabaseCredentials, true};
  full.vqm_record_uid = "q";
  full.record_type_override = VaultRecordType::PamDatabase;
  // The three absent flags of the MSSQL options are left out of the written text.
  full.advanced_options = AdvancedOptions{MssqlAdvancedOptions{"db2", 15, {}, {}, {}, MssqlAuthMode::Windows}};
  const std::string text = json::write_text(full);
  // Members appear in a fixed order (port after host, advanced_options before ssl_mode), not in
  // the order they were assigned.
  EXPECT_EQ(text,
            R"({"id":"1","name":"n","database_type":"postgres","host":"h","port":5432,"database":"d","username":"",)"
            R"("has_password":false,"advanced_options":{"driver":"mssql","failover_partner":"db2",)"
            R"("connect_timeout_secs":15,"auth_mode":"windows"},"ssl_mode":"require",)"
            R"("hosts":[{"host":"a"},{"host":"b","port":1}],"created_at":"c","updated_at":"u","source":"vault",)"
            R"("vault":{"vault_id":"v","vault_name":"Vault","record_uid":"r","record_type":"database_credentials",)"
            R"("has_credentials":true},"vqm_record_uid":"q","record_type_override":"pam_database"})");
  auto back = read_saved_connection_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
}

TEST(SavedConnectionRecord, reading_errors) {
  // Required members are reported in declaration order, so an empty object names id and then name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "missing field `id`"},
      {R"({"id":"1"})", "missing field `name`"},
      {R"({"id":"1","id":2})", "duplicate field `id`"},
      {R"({"username":null})", "invalid type: null, expected a string"},
      {R"({"source":null})", "expected value"},
      {R"({"port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"port":1.5})", "invalid type: floating point `1.5`, expected u16"},
      {R"({"vault":{"vault_id":"v","vault_name":"n","record_uid":"r","record_type":"pam_database"}})",
       "missing field `has_credentials`"},
      {R"({"vault":{"record_type":"pamDatabase"}})",
       "unknown variant `pamDatabase`, expected `pam_database` or `database_credentials`"},
      {R"(["1","n","t","h",null,"d","","false"])", "invalid type: string \"false\", expected a boolean"},
      {"[1]", "invalid type: integer `1`, expected a string"},
      {"\"x\"", "invalid type: string \"x\", expected struct SavedConnection"},
  };
  for (const auto& [text, msg] : cases) {
    auto r = read_saved_connection_json(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), msg) << text;
  }
  // Thirteen positional elements reach updated_at. source is left out and defaults to Local, while
  // the eighteen-element array below has one more element than the seventeen slots.
  auto ok = read_saved_connection_json(R"(["1","n","t","h",null,"d","",false,null,null,null,"c","u"])");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->source, ConnectionSource::Local);
  EXPECT_EQ(read_saved_connection_json(R"(["1","n","t","h",null,"d","",false,null,null,null,"c","u","local",null,null,null,1])")
                .error()
                .text(),
            "trailing characters");
}

// The "driver" tag may come after other members. auth_mode is not a MySQL member and is dropped,
// and the output puts driver first.
TEST(AdvancedOptionsRecord, tag_may_stand_anywhere_and_unknown_members_are_dropped) {
  auto a = read_advanced_options_json(R"({"connect_timeout_secs":10,"driver":"mysql","auth_mode":"windows"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(write_advanced_options_json(*a), R"({"driver":"mysql","connect_timeout_secs":10})");
  // An enum given as a map {"read-write":null} reads as that variant, and a null
  // load_balance_hosts reads as unset.
  a = read_advanced_options_json(R"({"driver":"postgres","target_session_attrs":{"read-write":null},"load_balance_hosts":null})");
  ASSERT_TRUE(a);
  EXPECT_EQ(write_advanced_options_json(*a), R"({"driver":"postgres","target_session_attrs":"read-write"})");
  // In the positional form the first element is the driver, and the rest fill that variant's
  // members in order, so oracle's first member is load_balance.
  a = read_advanced_options_json(R"(["oracle",true])");
  ASSERT_TRUE(a);
  EXPECT_EQ(write_advanced_options_json(*a), R"({"driver":"oracle","load_balance":true})");
  // An empty string is kept as present, not treated as absent.
  a = read_advanced_options_json(R"({"driver":"oracle","connection_string_override":""})");
  ASSERT_TRUE(a);
  EXPECT_EQ(write_advanced_options_json(*a), R"({"driver":"oracle","connection_string_override":""})");
}

TEST(AdvancedOptionsRecord, reading_errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "missing field `driver`"},
      {"[]", "missing field `driver`"},
      {R"({"driver":"mysql","driver":"mysql"})", "duplicate field `driver`"},
      {R"({"driver":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"driver":"sqlite"})", "unknown variant `sqlite`, expected one of `postgres`, `mysql`, `mssql`, `oracle`"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum AdvancedOptions"},
      {R"({"driver":"mysql","connect_timeout_secs":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"driver":"mysql","connect_timeout_secs":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"driver":"mysql","connect_timeout_secs":30.0})", "invalid type: floating point `30.0`, expected u32"},
      {R"({"driver":"mysql","connect_timeout_secs":"30"})", "invalid type: string \"30\", expected u32"},
      {R"({"driver":"mysql","load_balance_hosts":"RANDOM"})",
       "unknown variant `RANDOM`, expected `disable` or `random`"},
      {R"({"driver":"mysql","load_balance_hosts":{}})", "invalid value: map, expected map with a single key"},
      {R"({"driver":"mysql","load_balance_hosts":{"random":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"driver":"mysql","load_balance_hosts":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"driver":"mssql","encrypt":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"driver":"mssql","encrypt":true,"encrypt":false})", "duplicate field `encrypt`"},
      {R"(["mysql",null,null,null])", "invalid length 3, expected 2 elements in sequence"},
  };
  for (const auto& [text, msg] : cases) {
    auto r = read_advanced_options_json(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), msg) << text;
  }
  // Errors found after the object was read point just past it.
  EXPECT_EQ(read_advanced_options_json(R"({"driver":"mysql","connect_timeout_secs":-1} )").error().message(),
            "invalid value: integer `-1`, expected u32 at line 1 column 44");
}

TEST(WorkspaceDocument, defaults_and_optional_members) {
  // Null optional members read as unset, so all three inputs write back only the four default
  // members.
  for (const char* text : {"{}", "[]", R"({"query_editor":null,"ui_state":null,"query_tabs":null,"ai":null})"}) {
    auto w = read_workspace_json(text);
    ASSERT_TRUE(w) << text;
    EXPECT_EQ(write_workspace_json(*w), R"({"schema_version":1,"version":0,"scratchpads":[],"graph":{}})");
  }
  // In the positional form the first two slots are schema_version and version.
  auto w = read_workspace_json("[2,7]");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->schema_version, 2u);
  EXPECT_EQ(w->version, 7u);
  // ai is kept as a raw JSON value, with member order b before a and the number texts as given. An
  // empty query_tabs is present, so it is written.
  w = read_workspace_json(R"({"query_tabs":[],"ai":{"b":1.50,"a":[123456789012345678901234567890]}})");
  ASSERT_TRUE(w);
  EXPECT_EQ(write_workspace_json(*w),
            R"({"schema_version":1,"version":0,"scratchpads":[],"graph":{},"query_tabs":[],)"
            R"("ai":{"b":1.50,"a":[123456789012345678901234567890]}})");
  EXPECT_EQ(read_workspace_json(R"({"scratchpads":null})").error().text(), "invalid type: null, expected a sequence");
  EXPECT_EQ(read_workspace_json(R"({"graph":null})").error().text(), "invalid type: null, expected a map");
  EXPECT_EQ(read_workspace_json(R"({"version":1.5})").error().text(), "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(read_workspace_json(R"({"version":1,"version":2})").error().text(), "duplicate field `version`");
  // In the graph map a repeated key replaces the earlier entry, so "s" keeps only the second
  // entry's viewport and no node positions. Repeated members of a record are an error instead.
  w = read_workspace_json(R"({"graph":{"s":{"node_positions":{"t":[1,2]}},"s":{"viewport":{"x":1,"y":2,"zoom":1.5}}}})");
  ASSERT_TRUE(w);
  ASSERT_EQ(w->graph.size(), 1u);
  EXPECT_TRUE(w->graph["s"].node_positions.empty());
  EXPECT_EQ(w->graph["s"].viewport->zoom, 1.5);
}

TEST(WorkspaceDocument, parts_are_written_as_their_tables_say) {
  QueryTab tab{"1", "t", "select 1", std::nullopt};
  EXPECT_EQ(json::write_text(tab), R"({"id":"1","title":"t","content":"select 1"})");
  // file_path is read as unset even when the input gives it.
  auto t = json::read_text<QueryTab>(R"({"id":"1","title":"t","content":"c","file_path":"/x"})");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->file_path);
  EXPECT_EQ(json::read_text<QueryTab>(R"(["1","t"])").error().text(),
            "invalid length 2, expected struct QueryTab with 4 elements");
  GraphState g;
  // Per the expected text, the whole number 10 is written as 10.0 and the NaN y as null.
  g.node_positions["n"] = NodePosition{10, std::nan("")};
  EXPECT_EQ(json::write_text(g), R"({"node_positions":{"n":{"x":10.0,"y":null}},"viewport":null})");
  // What the writer produces reads back (a non-finite coordinate comes back as NaN).
  auto back = read_graph_state_json(json::write_text(g));
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::isnan(back->node_positions["n"].y));
  EXPECT_EQ(json::read_text<NodePosition>(R"({"x":1})").error().text(), "missing field `y`");
  EXPECT_EQ(json::read_text<Viewport>(R"({"x":1,"y":1})").error().text(), "missing field `zoom`");

  // An absent result and an absent execution time are both left out.
  ScratchpadCell cell{"c", CellType::Markdown, "# t", std::nullopt, std::nullopt};
  EXPECT_EQ(json::write_text(cell), R"({"id":"c","cell_type":"markdown","content":"# t"})");
  // A null result reads as unset, while an execution time of 0 reads as present.
  auto rc = json::read_text<ScratchpadCell>(R"({"id":"c","cell_type":"sql","content":"","result":null,"execution_time_ms":0})");
  ASSERT_TRUE(rc);
  EXPECT_FALSE(rc->result);
  EXPECT_EQ(rc->execution_time_ms, 0u);
  EXPECT_EQ(json::read_text<Scratchpad>(R"({"id":"1","cells":[]})").error().text(), "missing field `title`");
  EXPECT_EQ(json::read_text<Scratchpad>(R"(["1","t",[],"c"])").error().text(),
            "invalid length 4, expected struct Scratchpad with 5 elements");

  Scratchpad pad{"p", "T", {cell, cell}, "c", "u"};
  std::string out;
  JsonWriter w(out);
  // The summary writes the number of cells, here 2, instead of the cells themselves.
  write_scratchpad_summary(w, pad);
  EXPECT_EQ(out, R"({"id":"p","title":"T","cell_count":2,"updated_at":"u"})");

  // selected_table also accepts a positional [schema, table] array.
  auto ui = read_ui_state_json(R"({"selected_table":["public","users"]})");
  ASSERT_TRUE(ui);
  EXPECT_EQ(json::write_text(*ui),
            R"({"current_schema":null,"selected_table":{"schema":"public","table":"users"},"sidebar_open":true,"active_tab":"data"})");
  EXPECT_EQ(read_ui_state_json(R"({"selected_table":{"schema":"s"}})").error().text(), "missing field `table`");
}

TEST(VaultDescriptorRecord, optional_members_are_left_out) {
  // The absent fourth member is left out of the written text.
  VaultDescriptor d{"v", "n", "host", std::nullopt, "c"};
  EXPECT_EQ(json::write_text(d), R"({"vault_id":"v","name":"n","hostname":"host","created_at":"c"})");
  EXPECT_EQ(json::read_text<VaultDescriptor>(R"(["v","n","h"])").error().text(),
            "invalid length 4, expected struct VaultDescriptor with 5 elements");
  EXPECT_EQ(json::read_text<VaultDescriptor>(R"({"vault_id":"v"})").error().text(), "missing field `name`");
}

// The stored document and the API value of the same record, each as its own table says.
TEST(RecordValueForms, stored_text_and_api_value_golden_forms) {
  // Only the members without defaults are set, so every other member keeps its default.
  SavedConnection bare{};
  bare.id = "1";
  bare.name = "n";
  bare.database_type = "postgres";
  bare.host = "h";
  bare.database = "d";
  bare.created_at = "c";
  bare.updated_at = "u";
  const std::string bare_stored =
      R"({"id":"1","name":"n","database_type":"postgres","host":"h","database":"d","username":"",)"
      R"("has_password":false,"created_at":"c","updated_at":"u","source":"local"})";
  // The value form adds "vault":null when there is no binding, while the stored form leaves it
  // out.
  const std::string bare_value =
      R"({"id":"1","name":"n","database_type":"postgres","host":"h","database":"d","username":"",)"
      R"("has_password":false,"created_at":"c","updated_at":"u","source":"local","vault":null})";
  SavedConnection bound = bare;
  bound.vault = VaultBinding{"v", "V", "r", VaultRecordType::DatabaseCredentials, false};
  bound.vqm_record_uid = "q";
  // With a binding, the stored text and the value text are the same.
  const std::string bound_both =
      R"({"id":"1","name":"n","database_type":"postgres","host":"h","database":"d","username":"",)"
      R"("has_password":false,"created_at":"c","updated_at":"u","source":"local","vault":{"vault_id":"v",)"
      R"("vault_name":"V","record_uid":"r","record_type":"database_credentials","has_credentials":false},)"
      R"("vqm_record_uid":"q"})";

  struct Case {
    std::string name;
    std::string stored;
    std::expected<JsonValue, JsonError> value;
    std::string value_text;
  };
  // Each case holds the stored text and the value form of one record, and the value form must
  // write as value_text.
  const std::vector<Case> cases{
      {"connection without binding", json::write_text(bare), saved_connection_to_value(bare), bare_value},
      {"connection with binding", json::write_text(bound), saved_connection_to_value(bound), bound_both},
      {"absent binding", "null", vault_binding_to_value(std::nullopt), "null"},
      {"binding", json::write_text(*bound.vault), vault_binding_to_value(bound.vault),
       R"({"vault_id":"v","vault_name":"V","record_uid":"r","record_type":"database_credentials","has_credentials":false})"},
      {"descriptor without host and device", json::write_text(VaultDescriptor{"v", "n", std::nullopt, std::nullopt, "c"}),
       vault_descriptor_to_value(VaultDescriptor{"v", "n", std::nullopt, std::nullopt, "c"}),
       R"({"vault_id":"v","name":"n","created_at":"c"})"},
      {"descriptor with device", json::write_text(VaultDescriptor{"v", "n", std::nullopt, "dev", "c"}),
       vault_descriptor_to_value(VaultDescriptor{"v", "n", std::nullopt, "dev", "c"}),
       R"({"vault_id":"v","name":"n","device_id":"dev","created_at":"c"})"},
      {"settings without preset", json::write_text(ProfileSettings{}), profile_settings_to_value(ProfileSettings{}),
       json::write_text(ProfileSettings{})},
  };
  EXPECT_EQ(cases[0].stored, bare_stored);
  EXPECT_EQ(cases[1].stored, bound_both);
  // The stored settings text writes an absent preset as "preset":null instead of leaving it out.
  EXPECT_NE(cases.back().stored.find(R"("preset":null)"), std::string::npos);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.value.has_value());
    EXPECT_EQ(write_json(*c.value), c.value_text);
  }
  // The profile writer uses the stored form, so a connection without a binding has no "vault" key.
  EXPECT_EQ(write_profile_json(Profile{.saved_connections = {bare}}).find("\"vault\""), std::string::npos);

  // Readers take both forms of the connection as the same record.
  for (const auto& text : {bare_stored, bare_value}) {
    // The reader takes "vault":null as no binding, so both texts give back the same record.
    auto back = read_saved_connection_json(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bare);
  }
}

}  // namespace
}  // namespace lumvex
