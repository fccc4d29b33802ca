/*
 * Checks that ResultRows, a compact row store filled cell by cell through a sink interface, gives
 * the same JSON text and the same values as Row vectors written by the JSON value writer. Each
 * test builds the same data both ways and compares the text, the sizes and equality. rows_json
 * gives the reference text for a vector and the store's own text for a ResultRows, both in
 * brackets. Further tests cover refused JSON cells, cancelled and truncated rows, the size end_row
 * reports, typed cell reads, and a split statement answer whose pieces must join to the one-string
 * answer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lumvex/core/driver_support/test_result_golden.hpp"
#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/records/responses.hpp"
#include "lumvex/core/result_rows.hpp"

namespace lumvex {
namespace {

using driver_support::testing::sink_mismatch;

// Reference text: each Row goes through json_write inside one array, giving the value writer's
// form that the store must match.
std::string rows_json(const std::vector<Row>& rows) {
  std::string out;
  JsonWriter w(out);
  w.begin_array();
  for (const auto& r : rows) json_write(w, r);
  w.end_array();
  return out;
}

// The store's text for rows [0, size) carries no brackets, so they are added here to compare with
// the vector overload.
std::string rows_json(const ResultRows& rows) {
  std::string out = "[";
  rows.append_text(out, 0, rows.size());
  out.push_back(']');
  return out;
}

// Every kind of cell the sinks take: the compact row text must be what the value writer
// writes for the same value.
TEST(ResultRows, cells_are_written_as_the_value_writer_writes_them) {
  // NaN and both infinities have no JSON literal; these cases check only that both paths agree on
  // them.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    // The same lambda feeds one cell to whatever sink sink_mismatch passes in, so one case drives
    // both the store and the reference writer.
    std::function<void(CellSink&)> convert;
  };
  const std::vector<Case> cases = {
      {"null", [](CellSink& s) { s.null(); }},
      {"true", [](CellSink& s) { s.boolean(true); }},
      {"false", [](CellSink& s) { s.boolean(false); }},
      {"int min", [](CellSink& s) { s.integer(std::numeric_limits<std::int64_t>::min()); }},
      {"int max", [](CellSink& s) { s.integer(std::numeric_limits<std::int64_t>::max()); }},
      {"int 0", [](CellSink& s) { s.integer(0); }},
      {"float whole", [](CellSink& s) { s.real(2.0); }},
      {"float big", [](CellSink& s) { s.real(1e16); }},
      {"float small", [](CellSink& s) { s.real(1e-6); }},
      {"float negative zero", [](CellSink& s) { s.real(-0.0); }},
      {"float shortest", [](CellSink& s) { s.real(0.1); }},
      {"float nan", [nan](CellSink& s) { s.real(nan); }},
      {"float inf", [inf](CellSink& s) { s.real(-inf); }},
      {"text empty", [](CellSink& s) { s.text(""); }},
      {"text escapes", [](CellSink& s) { s.text(std::string_view("\"\\\b\f\n\r\t/\x1f\x7f\0", 11)); }},
      {"text utf-8", [](CellSink& s) { s.text("h\xc3\xa9 \xe2\x80\xa8"); }},
      {"bytes", [](CellSink& s) { s.bytes(std::string_view("\x00\x09\x0a\x63\x64\xff", 6)); }},
      {"bytes empty", [](CellSink& s) { s.bytes(std::string_view()); }},
      {"json spaced", [](CellSink& s) { s.json(R"( { "a" : [ 1 , 2.50 , -0 , 1E+2 ] , "b" : { } , "c" : [ ] } )"); }},
      {"json escapes", [](CellSink& s) { s.json(R"({"\u00e9\/":"\u0001\ud83d\ude00","x":"\"\\"})"); }},
      {"json scalar", [](CellSink& s) { s.json(" \"only\" "); }},
      {"json repeated name", [](CellSink& s) { s.json(R"({"a":1,"b":2,"a":3})"); }},
      {"json repeated in many",
       [](CellSink& s) {
         // Builds an object with keys k0 to k19, then repeats k3 at the end: 21 members, with the
         // repeated name far from its first place.
         std::string doc = "{";
         for (int i = 0; i < 20; ++i) doc += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
         doc += "\"k3\":\"last\"}";
         s.json(doc);
       }},
      {"json nested repeat", [](CellSink& s) { s.json(R"([{"a":{"x":1,"x":2}},{"a":1}])"); }},
      {"json deepest", [](CellSink& s) { s.json(std::string(127, '[') + std::string(127, ']')); }},
  };
  // Every case must give no mismatch text; the case name labels any failure.
  for (const auto& c : cases) EXPECT_EQ(sink_mismatch(c.convert), "") << c.name;
}

TEST(ResultRows, json_that_the_reader_refuses_is_refused_and_leaves_no_cell) {
  // 128 opening brackets, one more than the accepted "json deepest" case, so nesting at depth 128
  // is refused.
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  for (std::string_view doc : {std::string_view("{\"a\":}"), std::string_view("[1,]"), std::string_view("01"),
                               std::string_view("\"\x01\""), std::string_view("1 2"), std::string_view(""),
                               std::string_view(too_deep)}) {
    // A single-value sink and the row store must refuse the same documents.
    CellValueSink single;
    EXPECT_FALSE(single.json(doc)) << doc;
    ResultRows rows;
    rows.begin_row();
    rows.integer(1);
    // The refused cell adds nothing to the open row, which still takes "after" and ends as
    // [1,"after"] with two cells.
    EXPECT_FALSE(rows.json(doc)) << doc;
    rows.text("after");
    rows.end_row();
    EXPECT_EQ(rows[0].json(), R"([1,"after"])") << doc;
    EXPECT_EQ(rows[0].size(), 2U);
  }
}

// Seven cells, one of each kind. The 300-character text makes each row large enough that 3000 rows
// span several blocks, and i varies the integer, text, real, boolean and last byte.
Row mixed_row(int i) {
  return {CellValue::integer(i), CellValue::text("name \"" + std::to_string(i) + "\" " + std::string(300, 'x')),
          CellValue::real(i * 0.25), CellValue::null(), CellValue::boolean(i % 2 == 0),
          CellValue::bytes({1, 2, static_cast<std::uint8_t>(i)}), CellValue::json(*parse_json(R"({"n":[1,{"m":null}]})"))};
}

// Enough rows for several blocks: the pieces, a range of them, cut and cancelled rows all
// give the text the value writer gives for the same rows.
TEST(ResultRows, rows_across_blocks_read_and_write_as_the_rows_they_hold) {
  std::vector<Row> plain;
  ResultRows rows;
  // After every seventh row (i = 0, 7, 14, ...) a row is begun and cancelled, which must leave no
  // trace in text, count or values.
  for (int i = 0; i < 3000; ++i) {
    plain.push_back(mixed_row(i));
    rows.push_back(plain.back());
    if (i % 7 == 0) {
      rows.begin_row();
      rows.text("dropped");
      rows.cancel_row();
    }
  }
  ASSERT_GT(rows.text_pieces().size(), 2U);  // several blocks joined by commas
  EXPECT_EQ(rows_json(rows), rows_json(plain));
  // text_size counts the rows' text without the two brackets that rows_json adds, hence the + 2.
  EXPECT_EQ(rows.text_size(0, rows.size()) + 2, rows_json(plain).size());
  EXPECT_TRUE(rows == plain);
  EXPECT_EQ(rows.to_rows(), plain);
  // A chunk of rows, as a stream sends it.
  std::string chunk;
  // Half-open range: rows 1000, 1001 and 1002, matching plain.begin() + 1000 to + 1003.
  rows.append_text(chunk, 1000, 1003);
  EXPECT_EQ("[" + chunk + "]", rows_json(std::vector<Row>(plain.begin() + 1000, plain.begin() + 1003)));
  // Cut back to a prefix, then grown again.
  rows.truncate(1500);
  plain.resize(1500);
  rows.push_back(mixed_row(-1));
  plain.push_back(mixed_row(-1));
  EXPECT_EQ(rows_json(rows), rows_json(plain));
  // The copy is compared while the store is full; clear must then leave the text "[]".
  ResultRows copy = rows;
  EXPECT_TRUE(copy == rows);
  rows.clear();
  EXPECT_EQ(rows_json(rows), "[]");
}

TEST(ResultRows, end_row_counts_what_the_row_adds_to_the_answer) {
  ResultRows rows;
  // A full mixed row, an empty row and a single 70000-character text cell.
  for (const Row& r : {mixed_row(1), Row{}, Row{CellValue::text(std::string(70000, 'y'))}}) {
    rows.begin_row();
    for (const auto& c : r) rows.push_value(c);
    // end_row must report exactly what row_json_size gives for the same Row, the empty row
    // included.
    EXPECT_EQ(rows.end_row(), row_json_size(r));
  }
}

TEST(ResultRows, cell_views_give_back_the_values) {
  ResultRows rows;
  rows.begin_row();
  rows.text("a\"b\n");
  rows.text("plain");
  rows.integer(-42);
  rows.real(2.5);
  rows.bytes(std::string_view("\x00\xff", 2));
  rows.boolean(true);
  rows.end_row();
  const RowRef r = rows[0];
  // text() gives back the unescaped value even when the cell holds a quote and a newline.
  EXPECT_EQ(r.cell(0).text(), "a\"b\n");
  // plain_text is false for cell 0, which holds a quote and a newline, and true for "plain"; cell
  // 1 is then read through text_view.
  EXPECT_FALSE(r.cell(0).plain_text());
  EXPECT_TRUE(r.cell(1).plain_text());
  EXPECT_EQ(r.cell(1).text_view(), "plain");
  EXPECT_EQ(r.cell(2).integer(), -42);
  EXPECT_EQ(r.cell(3).real(), 2.5);
  EXPECT_EQ(r.cell(4).bytes(), (Bytes{0, 255}));
  EXPECT_TRUE(r.cell(5).boolean());
  EXPECT_EQ(r.cell(2).kind(), CellKind::Int);
}

// The pieces of an answer join to exactly the text written in one string.
TEST(ResultRows, answer_pieces_join_to_the_whole_answer) {
  // Zero rows, one row and 2000 rows; 2000 rows are enough to split the tail into more than two
  // pieces.
  for (int n : {0, 1, 2000}) {
    QueryResult q;
    q.columns.push_back(Column{"rows", "TEXT", true, std::nullopt, false});
    for (int i = 0; i < n; ++i) q.rows.push_back(mixed_row(i));
    q.total_rows = static_cast<std::uint64_t>(n);
    q.notice = "cut";
    // The same result is built once as one string and once as pieces. The pieces must join to that
    // string, and their size must equal its length.
    const std::string whole = take_statement_data_json(StatementResult{q});
    const JsonPieces pieces = take_statement_data_pieces(StatementResult{q});
    EXPECT_EQ(pieces.joined(), whole) << n;
    EXPECT_EQ(pieces.size(), whole.size()) << n;
    if (n == 2000) {
      EXPECT_GT(pieces.tail.size(), 2U);
    }
  }
  // A result without rows also goes through the pieces path: AffectedRows{3, 1} becomes
  // affected_rows 3 and execution_time_ms 1.
  const JsonPieces affected = take_statement_data_pieces(StatementResult{AffectedRows{3, 1}});
  EXPECT_EQ(affected.joined(), R"({"data":{"type":"affected","affected_rows":3,"execution_time_ms":1}})");
}

}  // namespace
}  // namespace lumvex
