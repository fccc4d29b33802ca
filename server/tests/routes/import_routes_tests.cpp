#include <gtest/gtest.h>

#include "lumvex/core/json/writer.hpp"
#include "route_fixture.hpp"

namespace lumvex::server::routes {
JsonValue csv_cell_value(std::string_view cell);
}

namespace lumvex::server::routes::testing {
namespace {

class ImportRoutes : public RouteTest {
 protected:
  Answer import(const std::string& token, const std::string& format, const std::string& data, bool confirm = false,
                const std::string& mode = "") {
    JsonValue body = JsonValue::object();
    body.set("schema", JsonValue::string("main"));
    body.set("table", JsonValue::string("t"));
    body.set("format", JsonValue::string(format));
    body.set("data", JsonValue::string(data));
    body.set("mode", JsonValue::string(mode));
    body.set("confirm", JsonValue::boolean(confirm));
    return call("import_handler", request("POST", "/api/import", write_json(body), token));
  }
  std::string rows(const std::string& token) {
    auto a = call("query_handler", request("POST", "/api/query", R"({"sql":"SELECT id, name FROM t ORDER BY id"})", token));
    return write_json(*a.json.find("data")->find("rows"));
  }
  static std::vector<std::string> errors_of(const Answer& a) {
    std::vector<std::string> out;
    for (const auto& e : a.json.find("data")->find("errors")->as_array()) out.push_back(e.as_string());
    return out;
  }
};

TEST(CsvCells, cells_are_typed_by_the_first_rule_that_fits) {
  struct Case {
    std::string cell;
    std::string json;
  };
  const std::vector<Case> cases = {{"", "null"},   {"NULL", "null"},  {"12", "12"},   {"+12", "12"},
                                   {"-0", "0"},    {"007", "7"},      {"1e3", "1000"}, {"NaN", "null"},
                                   {"TRUE", "true"}, {"abc", "\"abc\""}, {"+", "\"+\""}, {"1.5", "1.5"}};
  for (const auto& c : cases) EXPECT_EQ(write_json(csv_cell_value(c.cell)), c.json) << c.cell;
}

TEST_F(ImportRoutes, csv_rows_are_inserted_and_faulty_lines_reported) {
  const std::string token = connect_sample();
  auto a = import(token, "CSV", "id,name\r\n10,x\n\n11,\"y\",extra\n12,z\n");
  ASSERT_EQ(a.res.status, 200u) << a.res.body;
  EXPECT_EQ(a.json.find("data")->find("rows_imported")->number(), "2");
  EXPECT_EQ(errors_of(a), (std::vector<std::string>{"Line 4: expected 2 columns, got 3"}));
  EXPECT_EQ(rows(token), R"([[1,"a"],[2,"b"],[10,"x"],[12,"z"]])");
  auto dup = import(token, "csv", "id,name\n10,again\n");
  ASSERT_EQ(errors_of(dup).size(), 1u);
  EXPECT_TRUE(errors_of(dup)[0].starts_with("Line 2: ")) << errors_of(dup)[0];
  EXPECT_EQ(import(token, "csv", "").error_message(), "Import error: CSV is empty");
}

TEST_F(ImportRoutes, json_import_stops_at_a_non_object_element) {
  const std::string token = connect_sample();
  auto a = import(token, "json", R"([{"id":20,"name":"j"},{"id":21,"name":"k"},3])");
  EXPECT_EQ(a.res.status, 400u);
  EXPECT_EQ(a.error_message(), "Import error: Row 2: expected JSON object");
  EXPECT_EQ(rows(token), R"([[1,"a"],[2,"b"],[20,"j"],[21,"k"]])");
  EXPECT_EQ(import(token, "json", "{}").error_code(), "IMPORT_FAILED");
  EXPECT_EQ(import(token, "xml", "x").error_message(), "Import error: Unsupported format: xml");
}

TEST_F(ImportRoutes, overwrite_and_sql_need_confirmation) {
  const std::string token = connect_sample();
  auto overwrite = import(token, "csv", "id,name\n5,o\n", false, "OVERWRITE");
  EXPECT_EQ(overwrite.res.status, 409u);
  EXPECT_EQ(overwrite.json.find("error")->find("operations")->as_array()[0].as_string(), "IMPORT_OVERWRITE");
  auto sql = import(token, "sql", "SELECT 1", false);
  EXPECT_EQ(sql.json.find("error")->find("operations")->as_array()[0].as_string(), "IMPORT_SQL");
  EXPECT_EQ(rows(token), R"([[1,"a"],[2,"b"]])");

  auto confirmed = import(token, "csv", "id,name\n5,o\n", true, "overwrite");
  ASSERT_EQ(confirmed.res.status, 200u) << confirmed.res.body;
  EXPECT_EQ(rows(token), R"([[5,"o"]])");
}

TEST_F(ImportRoutes, confirmed_script_runs_writes_but_blocks_destructive_statements) {
  const std::string token = connect_sample();
  auto a = import(token, "sql", "INSERT INTO t VALUES (30,'s');; SELECT 1; DROP TABLE t; DELETE FROM t", true);
  ASSERT_EQ(a.res.status, 200u) << a.res.body;
  EXPECT_EQ(a.json.find("data")->find("rows_imported")->number(), "2");
  auto errors = errors_of(a);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0],
            "Statement 4: blocked dangerous operation (DROP) \u2014 use confirmed import for destructive SQL");
  EXPECT_TRUE(errors[1].starts_with("Statement 5: blocked dangerous operation (DELETE_WITHOUT_WHERE")) << errors[1];
  EXPECT_EQ(rows(token), R"([[1,"a"],[2,"b"],[30,"s"]])");
}

}  // namespace
}  // namespace lumvex::server::routes::testing
