/*
 * Checks that statement and query results turn into fixed golden JSON text by three routes, and
 * that all three agree byte for byte: the direct writer, building a JsonValue and writing it, and
 * the "data"-wrapped take form. The shared builders every_kind_result and deep_result are paired
 * with the golden strings kColumns, kEveryKindMembers and kDeepMembers, so several tests compare
 * against one text. Further tests check that the cell and row size estimates equal the lengths
 * actually written, and that the byte budget admits only a prefix of rows and names its limit.
 * They also check that single cells become values that keep their number text and kind, and that
 * the value builder turns unparseable raw output into an error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/record.hpp"
#include "lumvex/core/records/responses.hpp"

namespace lumvex {
namespace {

// Appends s to an empty string n times, so n of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// 63 objects each holding an array: 126 containers around the innermost number.
JsonValue nested_126() {
  // The innermost number is built from its text, so the golden text expects "1.50" with its
  // trailing zero rather than "1.5".
  JsonValue v = JsonValue::number_text("1.50");
  for (int i = 0; i < 63; ++i) {
    // Each pass moves the value built so far into a one-element array and puts that array under
    // the single key "k", so the first pass's wrapper ends up innermost.
    v = JsonValue::object({{"k", JsonValue::array({std::move(v)})}});
  }
  return v;
}
// Text that nested_126 must write: 63 openings `{"k":[`, the number, then 63 closings `]}`, in the
// same nesting order the loop builds.
const std::string kNested126 = repeat(R"({"k":[)", 63) + "1.50" + repeat("]}", 63);

// Builds one row with the edge values of every scalar cell kind, one row of JSON cells, one empty
// row, and extreme metadata values.
QueryResult every_kind_result() {
  QueryResult r;
  r.columns.push_back(Column{"id", "integer", false, std::nullopt, true});
  // The name with embedded quotes checks string escaping. This column has a default value while
  // the first one has none, so the golden text shows one "default_value" as null and one as a
  // string.
  r.columns.push_back(Column{"note \"q\"", "jsonb", true, std::string("'{}'::jsonb"), false});
  r.rows.push_back({CellValue::null(), CellValue::boolean(false),
                    CellValue::integer(std::numeric_limits<std::int64_t>::min()), CellValue::real(0.1 + 0.2),
                    CellValue::real(1e15), CellValue::real(1.5e-7), CellValue::real(-0.0),
                    CellValue::real(std::numeric_limits<double>::infinity()),
                    CellValue::text("tab\there \xc3\xa9 \x01"), CellValue::bytes({0, 9, 255})});
  // The JSON cell keeps its member order (z before a), the 30-digit integer and the text -1.0E+2
  // exactly as parsed, and a JSON null cell is written as null.
  r.rows.push_back(
      {CellValue::json(*parse_json(R"({"z":[1,{"y":null,"x":[true,"s"]}],"a":123456789012345678901234567890,"e":-1.0E+2})")),
       CellValue::json(*parse_json("[]")), CellValue::json(*parse_json("{}")), CellValue::json(JsonValue::null())});
  // A row with no cells is written as [].
  r.rows.push_back({});
  r.total_rows = 3;
  r.truncated = true;
  // The uint64 maximum checks that the full unsigned range is written as 18446744073709551615 and
  // not as a signed or floating value.
  r.execution_time_ms = std::numeric_limits<std::uint64_t>::max();
  return r;
}

// Ends with a comma because it is only the leading part of the members, and "rows" follows it.
const std::string kColumns =
    R"("columns":[{"name":"id","data_type":"integer","nullable":false,"default_value":null,"is_primary_key":true},)"
    R"({"name":"note \"q\"","data_type":"jsonb","nullable":true,"default_value":"'{}'::jsonb","is_primary_key":false}],)";
// Holds the members without braces, so callers can put "type" in front or append "notice" after.
const std::string kEveryKindMembers =
    kColumns +
    R"("rows":[[null,false,-9223372036854775808,0.30000000000000004,1000000000000000.0,1.5e-7,-0.0,null,)"
    "\"tab\\there \xc3\xa9 \\u0001\""
    R"(,[0,9,255]],[{"z":[1,{"y":null,"x":[true,"s"]}],"a":123456789012345678901234567890,"e":-1.0E+2},[],{},null],[]],)"
    R"("total_rows":3,"truncated":true,"execution_time_ms":18446744073709551615)";

// One json column and one row holding the 126-deep value. total_rows is left unset, and the golden
// text shows it as null.
QueryResult deep_result() {
  QueryResult r;
  r.columns.push_back(Column{"doc", "json", true, std::nullopt, false});
  r.rows.push_back({CellValue::json(nested_126())});
  return r;
}
const std::string kDeepMembers =
    R"("columns":[{"name":"doc","data_type":"json","nullable":true,"default_value":null,"is_primary_key":false}],)"
    R"("rows":[[)" + kNested126 + R"(]],"total_rows":null,"truncated":false,"execution_time_ms":0)";

// The value form and the text form of each result give the same bytes, and neither changed.
TEST(ResultValues, value_form_matches_text_form_byte_for_byte) {
  // Each case pairs a result with the one golden text that all three writing routes must produce.
  struct Case {
    std::string name;
    StatementResult result;
    std::string golden;
  };
  const std::vector<Case> cases{
      {"rows of every kind", StatementResult{every_kind_result()}, R"({"type":"rows",)" + kEveryKindMembers + "}"},
      {"json cell 126 deep", StatementResult{deep_result()}, R"({"type":"rows",)" + kDeepMembers + "}"},
      {"affected", StatementResult{AffectedRows{0, 0}}, R"({"type":"affected","affected_rows":0,"execution_time_ms":0})"},
      {"no columns", StatementResult{QueryResult{}},
       R"({"type":"rows","columns":[],"rows":[],"total_rows":null,"truncated":false,"execution_time_ms":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_statement_result_json(c.result), c.golden);
    // Returns an expected value, so a failure carries an error whose message is shown before the
    // test stops.
    auto value = statement_result_to_value(c.result);
    ASSERT_TRUE(value.has_value()) << value.error().message();
    EXPECT_EQ(write_json(*value), c.golden);
    // The answer the query route writes straight into its body, with the rows let go.
    StatementResult taken = c.result;
    // take_statement_data_json consumes its argument, so it is given a copy and c.result stays
    // whole for the other checks.
    EXPECT_EQ(take_statement_data_json(std::move(taken)), R"({"data":)" + c.golden + "}");
  }
}

// Only a result cut by bytes gains a member, "notice", after the five; every other keeps its form.
TEST(ResultValues, a_result_cut_by_bytes_carries_its_notice_last) {
  // Copy of the shared fixture, with only the notice set.
  QueryResult cut = every_kind_result();
  cut.notice = "Result cut at 4 MiB; add a LIMIT or select fewer columns";
  // "notice" comes after execution_time_ms, so readers of the five earlier members see the same
  // prefix.
  const std::string golden =
      R"({"type":"rows",)" + kEveryKindMembers + R"(,"notice":"Result cut at 4 MiB; add a LIMIT or select fewer columns"})";
  EXPECT_EQ(write_statement_result_json(StatementResult{cut}), golden);
  EXPECT_EQ(write_json(*statement_result_to_value(StatementResult{cut})), golden);
  // The temporary can be consumed directly, because cut is not used afterwards.
  EXPECT_EQ(take_statement_data_json(StatementResult{cut}), R"({"data":)" + golden + "}");
}

// The budget counts what the writer writes, so a result cut at N bytes is N bytes of rows.
TEST(ResultValues, json_sizes_are_the_written_lengths) {
  // The rows are turned into a plain vector so the deep row and an escape-heavy row can be
  // appended.
  std::vector<Row> rows = every_kind_result().rows.to_rows();
  rows.push_back(deep_result().rows[0]);
  // The explicit length 11 is needed because the string holds a \0 in the middle, and building
  // from the bare literal would stop there. The string also covers quote, backslash, the short
  // escapes, slash, \x1f and \x7f.
  rows.push_back({CellValue::integer(0), CellValue::integer(-7), CellValue::integer(std::numeric_limits<std::int64_t>::max()),
                  CellValue::text(std::string("\"\\\b\f\n\r\t/\x1f\x7f\0", 11)), CellValue::bytes({10, 99, 100, 0}),
                  CellValue::json(*parse_json(R"({"a\"b":"\u0001","c":[]})"))});
  for (const auto& row : rows) {
    for (const auto& cell : row) {
      std::string text;
      JsonWriter w(text);
      json_write(w, cell);
      // The estimate must equal the written length exactly, not just bound it, because the budget
      // counts these sizes.
      EXPECT_EQ(cell_json_size(cell), text.size()) << text;
    }
    std::string text;
    JsonWriter w(text);
    json_write(w, row);
    EXPECT_EQ(row_json_size(row), text.size() + 1) << text;  // and its comma in the rows array
  }
}

// Feeds row sizes to a budget in order and checks which rows are admitted and what the notice
// says.
TEST(ResultValues, byte_budget_keeps_a_prefix_and_names_its_limit) {
  struct Case {
    std::size_t limit;
    std::vector<std::size_t> rows;
    std::vector<bool> admitted;
    std::string notice;
  };
  // Traces with a limit of 10: 4 is admitted (total 4), 6 brings the total to exactly 10 and is
  // admitted, then 1 would give 11 and is refused. In the second case 7 would give 11 and is
  // refused, and the later 1 is refused too, so only a prefix is kept. In the third case 11 alone
  // is over the limit.
  const std::vector<Case> cases{
      {10, {4, 6, 1}, {true, true, false}, "Result cut at 10 bytes; add a LIMIT or select fewer columns"},
      {10, {4, 7, 1}, {true, false, false}, "Result cut at 10 bytes; add a LIMIT or select fewer columns"},
      {10, {11, 1}, {false, false}, "Result cut at 10 bytes; add a LIMIT or select fewer columns"},
      {kResultByteLimit, {kResultByteLimit, 0}, {true, true}, "Result cut at 256 MiB; add a LIMIT or select fewer columns"},
      {kResultByteLimit, {std::numeric_limits<std::size_t>::max()}, {false},
       "Result cut at 256 MiB; add a LIMIT or select fewer columns"},
  };
  for (const auto& c : cases) {
    ResultByteBudget budget(c.limit);
    for (std::size_t i = 0; i < c.rows.size(); ++i) EXPECT_EQ(budget.admit(c.rows[i]), c.admitted[i]) << c.limit << "/" << i;
    // The notice is checked even in the fourth case, where every row was admitted, so notice()
    // names the limit whether or not anything was refused.
    EXPECT_EQ(budget.notice(), c.notice);
  }
}

// A query result on its own has no "type" member, so the value is an object with exactly five
// members.
TEST(ResultValues, query_result_keeps_five_members_and_deep_cells) {
  for (const auto& [result, golden] : {std::pair{every_kind_result(), "{" + kEveryKindMembers + "}"},
                                       std::pair{deep_result(), "{" + kDeepMembers + "}"}}) {
    EXPECT_EQ(write_query_result_json(result), golden);
    auto value = query_result_to_value(result);
    ASSERT_TRUE(value.has_value()) << value.error().message();
    EXPECT_EQ(write_json(*value), golden);
    ASSERT_TRUE(value->is_object());
    EXPECT_EQ(value->as_object().size(), 5u);
  }
}

// Each cell must become a value of the given kind and write back as the given text.
TEST(ResultValues, cells_keep_number_texts_and_kinds) {
  struct Case {
    CellValue cell;
    JsonValue::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases{
      {CellValue::null(), JsonValue::Kind::Null, "null"},
      {CellValue::boolean(true), JsonValue::Kind::Bool, "true"},
      {CellValue::integer(std::numeric_limits<std::int64_t>::max()), JsonValue::Kind::Number, "9223372036854775807"},
      {CellValue::real(2.0), JsonValue::Kind::Number, "2.0"},
      {CellValue::real(0.000001), JsonValue::Kind::Number, "1e-6"},
      {CellValue::real(std::nan("")), JsonValue::Kind::Null, "null"},
      {CellValue::text("\"x\""), JsonValue::Kind::String, R"("\"x\"")"},
      {CellValue::json(JsonValue::string("hello")), JsonValue::Kind::String, R"("hello")"},
      {CellValue::json(JsonValue::number_text("1.50")), JsonValue::Kind::Number, "1.50"},
      {CellValue::json(nested_126()), JsonValue::Kind::Object, kNested126},
      {CellValue::bytes({}), JsonValue::Kind::Array, "[]"},
  };
  for (const auto& c : cases) {
    auto v = cell_value_to_value(c.cell);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    EXPECT_EQ(write_json(*v), c.text);
  }
  // A real cell's number value holds its text, here "2.5".
  EXPECT_EQ(cell_value_to_value(CellValue::real(2.5))->number(), "2.5");
}

// A record whose writer places text that is not JSON.
struct BrokenRecord {
  // Text the writer inserts without parsing it.
  std::string raw;
};
// Always fails, because only writing this record is exercised.
bool json_read(JsonReader&, BrokenRecord&) { return false; }
// Writes "ok":true and then splices raw verbatim after "raw", so any malformation in raw reaches
// the value builder.
void json_write(JsonWriter& w, const BrokenRecord& v) {
  w.begin_object();
  w.key("ok");
  w.value(true);
  w.key("raw");
  w.raw(v.raw);
  w.end_object();
}

TEST(ValueBuilder, failure_is_an_error_never_null) {
  // The raw text ends right after a colon, and the builder must report an error with the
  // end-of-input text instead of returning a null value.
  auto bad = json::to_value(BrokenRecord{"{\"a\":"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), json_msg::kEofValue);

  // Well-formed raw text becomes part of the value, with the number text 2.50 kept.
  auto good = json::to_value(BrokenRecord{R"({"a":[1,2.50]})"});
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(write_json(*good), R"({"ok":true,"raw":{"a":[1,2.50]}})");
}

TEST(ValueBuilder, lists_build_one_element_per_item) {
  // Each list item becomes one array element in order, and an empty list gives [].
  auto v = list_to_value(std::vector<Index>{Index{"i", {"a"}, true}, Index{"j", {}, false}});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write_json(*v), R"([{"name":"i","columns":["a"],"is_unique":true},{"name":"j","columns":[],"is_unique":false}])");
  EXPECT_EQ(write_json(*list_to_value(std::vector<Table>{})), "[]");
}

}  // namespace
}  // namespace lumvex
