/*
 * Pins the exact JSON text written for response records: statement results, cell values, catalogue
 * entries, database metadata and small status records. It also checks the plain texts made for
 * performance rows and the host allow-list test for opened links. The value-building functions are
 * compared against the writer so both produce the same text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/records/responses.hpp"

namespace lumvex {
namespace {

// Writes any record that has a json_write overload into a fresh string.
template <class T>
std::string text(const T& v) {
  std::string out;
  JsonWriter w(out);
  json_write(w, v);
  return out;
}

TEST(StatementResultJson, golden_forms) {
  // A statement result writes its kind as type first, then the members of the wrapped result
  // inline.
  EXPECT_EQ(text(StatementResult{AffectedRows{3, 12}}), R"({"type":"affected","affected_rows":3,"execution_time_ms":12})");
  // A default QueryResult writes total_rows as null, truncated as false and a time of 0.
  QueryResult empty;
  empty.columns.push_back(Column{"id", "integer", false, std::nullopt, true});
  EXPECT_EQ(text(StatementResult{empty}),
            R"({"type":"rows","columns":[{"name":"id","data_type":"integer","nullable":false,"default_value":null,)"
            R"("is_primary_key":true}],"rows":[],"total_rows":null,"truncated":false,"execution_time_ms":0})");
  QueryResult page;
  page.total_rows = 42;
  page.truncated = true;
  page.execution_time_ms = 7;
  EXPECT_EQ(text(page), R"({"columns":[],"rows":[],"total_rows":42,"truncated":true,"execution_time_ms":7})");
}

TEST(CellValueJson, every_kind) {
  // Integers cover the full 64-bit range exactly; whole reals keep ".0"; NaN and infinities become
  // null as JSON has no form for them; large and small magnitudes use exponent form; -0.0 keeps
  // its sign; JSON cells keep their key order and number text; bytes become integer arrays.
  Row row = {CellValue::null(),
             CellValue::boolean(true),
             CellValue::integer(-42),
             CellValue::real(2.5),
             CellValue::text("abc"),
             CellValue::integer(std::numeric_limits<std::int64_t>::min()),
             CellValue::integer(std::numeric_limits<std::int64_t>::max()),
             CellValue::real(2.0),
             CellValue::real(std::nan("")),
             CellValue::real(-std::numeric_limits<double>::infinity()),
             CellValue::real(1e16),
             CellValue::real(-0.0),
             CellValue::json(JsonValue::string("hello")),
             CellValue::json(*parse_json(R"({"b":1.50,"a":[1]})")),
             CellValue::bytes({0, 127, 255}),
             CellValue::bytes({})};
  EXPECT_EQ(text(row),
            R"([null,true,-42,2.5,"abc",-9223372036854775808,9223372036854775807,2.0,null,null,1e+16,-0.0,)"
            R"("hello",{"b":1.50,"a":[1]},[0,127,255],[]])");
  // A tiny real is written in exponent form, 1e-6, not as a long decimal.
  EXPECT_EQ(write_json(cell_value_to_value(CellValue::real(0.000001)).value()), "1e-6");
}

TEST(CatalogueJson, optional_members_are_null_or_left_out) {
  // An absent row_count_estimate is written as null, but an absent size_bytes is left out
  // entirely.
  EXPECT_EQ(text(Table{"t", TableType::View, std::nullopt, std::nullopt}),
            R"({"name":"t","table_type":"view","row_count_estimate":null})");
  EXPECT_EQ(text(Table{"t", TableType::Table, -1, 8192}),
            R"({"name":"t","table_type":"table","row_count_estimate":-1,"size_bytes":8192})");
  // An empty default_value is written as "", distinct from null.
  EXPECT_EQ(text(Column{"c", "text", true, std::string(), false}),
            R"({"name":"c","data_type":"text","nullable":true,"default_value":"","is_primary_key":false})");
  // on_delete uses the SQL spelling with a blank; the absent last member is left out while
  // referenced_schema is written as null.
  EXPECT_EQ(text(ForeignKey{"fk", "a", "t", "b", std::nullopt, ReferentialAction::NoAction, std::nullopt}),
            R"({"name":"fk","column":"a","referenced_table":"t","referenced_column":"b","referenced_schema":null,)"
            R"("on_delete":"NO ACTION"})");
  EXPECT_EQ(text(Constraint{"pk", ConstraintType::PrimaryKey, {}}),
            R"({"name":"pk","constraint_type":"primary_key","columns":[]})");
  EXPECT_EQ(text(Index{"i", {"a", "b"}, true}), R"({"name":"i","columns":["a","b"],"is_unique":true})");
  std::string list;
  JsonWriter w(list);
  // An empty list is written as [] rather than skipped.
  json_write_list(w, std::vector<Table>{});
  EXPECT_EQ(list, "[]");
}

TEST(MetadataJson, all_members_always_written) {
  DatabaseMetadata m;
  m.database_type = "sqlite";
  m.type_definitions.push_back(TypeDefinition{"JSON", "json", TypeCategory::Json, false, false});
  // Every capability flag is written even when false.
  EXPECT_EQ(text(m),
            R"({"database_type":"sqlite","type_definitions":[{"id":"JSON","label":"json","category":"json",)"
            R"("has_length":false,"has_precision":false}],"operators":[],"capabilities":{"supports_schemas":false,)"
            R"("supports_database_switch":false,"supports_create_table":false,"supports_foreign_keys":false,)"
            R"("has_separate_databases_and_schemas":false}})");
  EXPECT_EQ(write_json(database_metadata_to_value(m).value()), text(m));
}

}  // namespace
}  // namespace lumvex

namespace lumvex {
namespace {

TEST(SmallResponseRecords, golden_forms) {
  // All token counts are written, as null when unknown.
  EXPECT_EQ(text(TokenUsage{}), R"({"prompt_tokens":null,"completion_tokens":null,"total_tokens":null})");
  EXPECT_EQ(text(TokenUsage{std::nullopt, std::nullopt, 30}),
            R"({"prompt_tokens":null,"completion_tokens":null,"total_tokens":30})");
  EXPECT_EQ(text(AutocompleteSuggestions{}), R"({"tables":[],"columns":[]})");
  EXPECT_EQ(text(GraphData{}), R"({"nodes":[],"edges":[]})");
  GraphData g;
  g.nodes.push_back(GraphNode{"t", "t", {GraphColumn{"id", "int", true, false}}, std::nullopt});
  g.edges.push_back(GraphEdge{"fk", "t", "u", "uid", "id", "fk"});
  EXPECT_EQ(text(g),
            R"({"nodes":[{"id":"t","name":"t","columns":[{"name":"id","data_type":"int","is_primary_key":true,)"
            R"("is_foreign_key":false}],"row_count":null}],"edges":[{"id":"fk","source":"t","target":"u",)"
            R"("source_column":"uid","target_column":"id","label":"fk"}]})");
  StorageVaultSummary s{"v", "V", "f", VaultRecordType::DatabaseCredentials, std::nullopt};
  // last_sync_report is left out while absent and written as an object once set.
  EXPECT_EQ(text(s), R"({"vault_id":"v","vault_name":"V","folder_uid":"f","record_type_default":"database_credentials"})");
  s.last_sync_report = SyncReport{};
  EXPECT_EQ(text(s), R"({"vault_id":"v","vault_name":"V","folder_uid":"f","record_type_default":"database_credentials",)"
                     R"("last_sync_report":{"pushed":0,"updated":0,"deleted":0,"errors":[]}})");
  EXPECT_EQ(text(FactoryResetReport{}),
            R"({"master_key_deleted":false,"secrets_file_deleted":false,"files_removed":0,)"
            R"("legacy_keychain_entries_deleted":0,"extra_paths_wiped":0,"errors":[]})");
  EXPECT_EQ(text(SharedFolderInfo{"u", "n", true}), R"({"folder_uid":"u","name":"n","is_lumvex_drive":true})");
}

TEST(PerfRowTexts, one_text_per_cell) {
  // Each cell becomes plain text unlike its JSON form: null is empty, bytes are 0x plus upper-case
  // hex, whole reals drop ".0", 1e20 is spelled out in full and NaN is written as NaN.
  auto rows = perf_row_to_strings({{CellValue::null(), CellValue::boolean(false), CellValue::integer(-42),
                                    CellValue::real(0.5), CellValue::text("x"), CellValue::json(*parse_json(R"({"a":1})")),
                                    CellValue::bytes({0x00, 0x0f}), CellValue::real(2.0), CellValue::real(1e20),
                                    CellValue::real(0.1), CellValue::real(std::nan("")),
                                    CellValue::integer(std::numeric_limits<std::int64_t>::min())}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"", "false", "-42", "0.5", "x", R"({"a":1})", "0x000F", "2",
                                                "100000000000000000000", "0.1", "NaN", "-9223372036854775808"}));
  // No rows give no texts.
  EXPECT_TRUE(perf_row_to_strings({}).empty());
}

TEST(OpenUrlAllowList, host_matches_entry_or_subdomain) {
  // A host passes when it equals an entry or ends with a dot plus the entry; a shared ending
  // without the dot, the entry as a leading part, and an empty host are all refused.
  EXPECT_TRUE(host_in_allow_list("oracle.com"));
  EXPECT_TRUE(host_in_allow_list("www.oracle.com"));
  EXPECT_TRUE(host_in_allow_list("a.b.oracle.com"));
  EXPECT_FALSE(host_in_allow_list("eviloracle.com"));
  EXPECT_FALSE(host_in_allow_list("oracle.com.evil.net"));
  EXPECT_FALSE(host_in_allow_list(""));
}

}  // namespace
}  // namespace lumvex
