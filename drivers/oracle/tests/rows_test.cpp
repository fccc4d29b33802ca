#include <gtest/gtest.h>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/oracle/rows.hpp"
#include "lumvex/oracle/sql_text.hpp"
#include "lumvex/oracle_thin/types/cells.hpp"

using namespace lumvex;
using namespace lumvex::oracle;
using oracle_thin::OracleValue;

namespace {

JsonValue::Object object_of(std::string_view json) {
  auto v = parse_json(json);
  EXPECT_TRUE(v.has_value());
  return v->as_object();
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

TEST(OracleRowStatements, InsertOfTheEmpRow) {
  auto row = object_of(R"({"NAME":"O'Brien","AGE":42,"ACTIVE":true,"NOTE":null})");
  auto cols = build_oracle_insert_columns(row);
  ASSERT_TRUE(cols);
  std::string sql = "INSERT INTO " + quote_oracle_identifier("HR").value() + "." + quote_oracle_identifier("EMP").value() +
                    " (" + join(*cols) + ") VALUES (" + join(render_oracle_insert_values(row)) + ")";
  EXPECT_EQ(sql, R"(INSERT INTO "HR"."EMP" ("NAME", "AGE", "ACTIVE", "NOTE") VALUES ('O''Brien', 42, 1, NULL))");
}

TEST(OracleRowStatements, LiteralsKeepReceivedNumberText) {
  auto row = object_of(
      R"({"a":1.50,"b":0,"c":1e3,"d":1234567890123456789012345,"e":false,"f":[1],"g":{"x":1},"h":"a\u0000b","i":""})");
  row[1].value = JsonValue::number_text("-0");  // the reader here writes -0 as 0; the literal keeps what it is given
  EXPECT_EQ(join(render_oracle_insert_values(row)), "1.50, -0, 1e3, 1234567890123456789012345, 0, NULL, NULL, NULL, ''");
}

TEST(OracleRowStatements, SetListKeepsOrder) {
  auto changes = object_of(R"({"TITLE":"Lead","SALARY":5000})");
  EXPECT_EQ(join(build_oracle_set_list(changes).value()), R"("TITLE" = 'Lead', "SALARY" = 5000)");
  EXPECT_TRUE(build_oracle_set_list({}).value().empty());
  EXPECT_TRUE(build_oracle_insert_columns({}).value().empty());
  EXPECT_TRUE(render_oracle_insert_values({}).empty());
}

TEST(OracleRowStatements, NamesThatCannotBeQuotedAreRefused) {
  // Doubling a quote would make two adjacent identifiers: EMP"X would address EMP.
  for (std::string bad : {std::string("a\"b"), std::string("EMP\"X"), std::string("a\0b", 3), std::string()})
    EXPECT_FALSE(quote_oracle_identifier(bad)) << bad;
  EXPECT_EQ(quote_oracle_identifier("mixed Case").value(), "\"mixed Case\"");
  EXPECT_FALSE(build_oracle_insert_columns(object_of(R"({"ok":1,"a\"b":2})")));
  EXPECT_FALSE(build_oracle_set_list(object_of(R"({"a\"b":2})")));
}

std::vector<std::vector<std::string>> cells(const ResultRows& rows) {
  std::vector<std::vector<std::string>> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::vector<std::string> r;
    for (std::size_t c = 0; c < rows[i].size(); ++c) r.emplace_back(rows[i].cell(c).json());
    out.push_back(std::move(r));
  }
  return out;
}

TEST(OracleResultRows, ThinRowsAreWidenedOrCut) {
  std::vector<std::vector<OracleValue>> in{{OracleValue::string("a"), OracleValue::integer(2)},
                                           {OracleValue::string("b"), OracleValue::null(), OracleValue::integer(3),
                                            OracleValue::integer(4)},
                                           {}};
  ResultRows out;
  convert_thin_rows(in, 3, oracle_thin::write_cell, out);
  using R = std::vector<std::string>;
  EXPECT_EQ(cells(out), (std::vector<R>{R{"\"a\"", "2", "null"}, R{"\"b\"", "null", "3"}, R{"null", "null", "null"}}));
  ResultRows none;
  convert_thin_rows(in, 0, oracle_thin::write_cell, none);
  EXPECT_EQ(cells(none), (std::vector<R>{R{}, R{}, R{}}));
  ResultRows empty;
  convert_thin_rows({}, 3, oracle_thin::write_cell, empty);
  EXPECT_EQ(empty.size(), 0u);
}

TEST(OracleResultRows, ThickCellsByIndex) {
  ThickCellReader read = [](std::size_t i, CellSink& s) { s.integer(static_cast<std::int64_t>(i * 10)); };
  ResultRows out;
  collect_thick_row_cells(read, 0, 3, out);
  collect_thick_row_cells(read, 0, 0, out);
  collect_thick_row_cells(read, 2, 1, out);
  using R = std::vector<std::string>;
  EXPECT_EQ(cells(out), (std::vector<R>{R{"0", "10", "20"}, R{}, R{}}));
}

TEST(OracleCatalogLists, CommaSplits) {
  using V = std::vector<std::string>;
  struct Case {
    std::string in;
    V want;
  } cases[] = {{"ID,NAME", {"ID", "NAME"}},  {" ID , NAME ", {"ID", "NAME"}}, {"ID,,NAME", {"ID", "", "NAME"}},
               {"", {""}},                   {"A,", {"A", ""}},               {"A,\u3000B\u00a0", {"A", "B"}}};
  for (const auto& c : cases) EXPECT_EQ(oracle_split_comma_list(c.in), c.want) << c.in;
}

}  // namespace
