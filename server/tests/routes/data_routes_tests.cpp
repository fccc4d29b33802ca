/*
 * Tests the table data routes and the audit route through the RouteTest fixture. A sample SQLite
 * session is opened, and rows of table t in schema main are read in pages, inserted, updated and
 * deleted by key, with the status, error code and exact body of each answer checked. DataRoutes
 * adds a request builder that fills the schema and table path parameters, plus a helper that reads
 * back the name column so edits are verified by the rows they leave. A direct test pins how JSON
 * values in a row key become typed cells. The audit test fills a fresh log and reads it back as
 * one caller.
 */
#include <gtest/gtest.h>

#include "lumvex/auth/audit.hpp"
#include "route_fixture.hpp"

namespace lumvex::server::routes {
// Declared locally so the key conversion can be called directly, without going through a route.
CellValue json_to_cell_value(const JsonValue& v);
}

namespace lumvex::server::routes::testing {
namespace {

class DataRoutes : public RouteTest {
 protected:
  // Builds a request for /api/data/main/t plus the suffix and an optional query, and sets the same
  // schema and table as the path parameters the handlers read.
  HttpRequest data_request(std::string method, std::string suffix, std::string body, const std::string& token,
                           std::string query = {}) {
    auto r = request(std::move(method), "/api/data/main/t" + suffix + (query.empty() ? "" : "?" + query),
                     std::move(body), token);
    r.path_params["schema"] = "main";
    r.path_params["table"] = "t";
    return r;
  }
  // Reads the first page of t and collects column 1 of each row, which holds the name in the
  // sample table.
  std::vector<std::string> names(const std::string& token) {
    auto a = call("select_rows_handler", data_request("GET", "", "", token));
    std::vector<std::string> out;
    for (const auto& row : a.json.find("data")->find("rows")->as_array()) out.push_back(row.as_array()[1].as_string());
    return out;
  }
};

TEST_F(DataRoutes, page_caps_size_and_floors_page_number) {
  const std::string token = connect_sample();
  std::string many = "INSERT INTO t(name) VALUES ";
  // Appends 600 rows named r0 to r599 after the sample's rows a and b, giving more rows than the
  // largest allowed page.
  for (int i = 0; i < 600; ++i) many += std::string(i ? "," : "") + "('r" + std::to_string(i) + "')";
  seed((dir_ / "sample.db").string(), many + ";");

  struct Case {
    std::string query;
    std::size_t rows;
    std::string first;
  };
  // The default page holds 50 rows, and page_size 1000 is cut to 500. Page 0 is read as the first
  // page. Page 2 of size 1 skips one row, so it starts at b.
  const std::vector<Case> cases = {
      {"", 50, "a"}, {"page_size=1000", 500, "a"}, {"page=0&page_size=2", 2, "a"}, {"page=2&page_size=1", 1, "b"}};
  for (const auto& c : cases) {
    auto a = call("select_rows_handler", data_request("GET", "", "", token, c.query));
    ASSERT_EQ(a.res.status, 200u) << c.query << a.res.body;
    const auto& data = *a.json.find("data");
    std::vector<std::string> members;
    for (const auto& m : data.as_object()) members.push_back(m.name);
    EXPECT_EQ(members, (std::vector<std::string>{"columns", "rows", "total_rows", "truncated", "execution_time_ms"}));
    const auto& rows = data.find("rows")->as_array();
    ASSERT_EQ(rows.size(), c.rows) << c.query;
    EXPECT_EQ(rows[0].as_array()[1].as_string(), c.first) << c.query;
  }
  // A negative or non-numeric page is a 400, and so is sort=id.
  for (const std::string bad : {"page=-1", "page=abc", "sort=id"}) {
    auto a = call("select_rows_handler", data_request("GET", "", "", token, bad));
    EXPECT_EQ(a.res.status, 400u) << bad;
  }
  auto missing = call("select_rows_handler", [&] {
    auto r = data_request("GET", "", "", token);
    r.path_params["table"] = "nope";
    return r;
  }());
  // An unknown table fails as a query with 400 rather than as a missing resource.
  EXPECT_EQ(missing.res.status, 400u) << missing.res.body;
  EXPECT_EQ(missing.error_code(), "QUERY_FAILED");
}

TEST_F(DataRoutes, rows_are_inserted_updated_and_deleted_by_key) {
  const std::string token = connect_sample();
  auto ins = call("insert_row_handler", data_request("POST", "", R"({"row":{"id":7,"name":"seven"}})", token));
  ASSERT_EQ(ins.res.status, 200u) << ins.res.body;
  EXPECT_EQ(ins.res.body, R"({"data":{"inserted":true}})");

  auto upd = call("update_row_handler",
                  data_request("PUT", "/update", R"({"primary_key":{"id":7},"changes":{"name":"SEVEN"}})", token));
  ASSERT_EQ(upd.res.status, 200u) << upd.res.body;
  EXPECT_EQ(upd.res.body, R"({"data":{"updated":true}})");
  EXPECT_EQ(names(token), (std::vector<std::string>{"a", "b", "SEVEN"}));

  auto unconfirmed = call("delete_row_handler",
                          data_request("POST", "/delete", R"({"primary_key":{"id":7},"confirm":false})", token));
  EXPECT_EQ(unconfirmed.res.status, 409u);
  EXPECT_EQ(unconfirmed.json.find("error")->find("operations")->as_array()[0].as_string(), "DELETE_ROW");
  EXPECT_EQ(names(token).size(), 3u);

  auto no_confirm = call("delete_row_handler", data_request("POST", "/delete", R"({"primary_key":{"id":7}})", token));
  EXPECT_EQ(no_confirm.res.status, 400u);

  auto del = call("delete_row_handler",
                  data_request("POST", "/delete", R"({"primary_key":{"id":7},"confirm":true})", token));
  ASSERT_EQ(del.res.status, 200u) << del.res.body;
  EXPECT_EQ(names(token), (std::vector<std::string>{"a", "b"}));

  // A key that matches nothing is an error, not a success that changed nothing.
  auto gone = call("delete_row_handler",
                   data_request("POST", "/delete", R"({"primary_key":{"id":7},"confirm":true})", token));
  EXPECT_EQ(gone.res.status, 404u) << gone.res.body;
  EXPECT_EQ(gone.error_code(), "NOT_FOUND");
  auto stale = call("update_row_handler",
                    data_request("PUT", "/update", R"({"primary_key":{"id":7},"changes":{"name":"x"}})", token));
  EXPECT_EQ(stale.res.status, 404u) << stale.res.body;
}

TEST_F(DataRoutes, edit_bodies_are_checked_before_the_session) {
  const std::string token = connect_sample();
  auto plain = data_request("POST", "", R"({"row":{"name":"plain"}})", token);
  // A text/plain Content-Type is still read as JSON for edit bodies.
  plain.headers.set("Content-Type", "text/plain");
  EXPECT_EQ(call("insert_row_handler", plain).res.status, 200u);

  struct Case {
    std::string handler;
    std::string body;
    unsigned status;
  };
  // A row given as an array, a missing row and missing changes are 400s. A body of over 2 MiB is
  // refused with 500.
  const std::vector<Case> cases = {
      {"insert_row_handler", R"({"row":[1,"x"]})", 400},
      {"insert_row_handler", R"({})", 400},
      {"update_row_handler", R"({"primary_key":{"id":1}})", 400},
      {"insert_row_handler", "{\"row\":{\"name\":\"" + std::string(2 * 1048576, 'x') + "\"}}", 500},
  };
  for (const auto& c : cases) {
    auto a = call(c.handler, data_request("POST", "", c.body, token));
    EXPECT_EQ(a.res.status, c.status) << c.body.substr(0, 40);
  }
}

TEST_F(DataRoutes, read_only_mode_refuses_row_edits_before_the_database) {
  const std::string token = connect_sample();
  // Read-only is turned on in the store's settings after connecting, so it applies to a session
  // that already exists.
  sessions_->settings.read_only = true;
  struct Case {
    std::string handler;
    std::string method;
    std::string suffix;
    std::string body;
    std::string operation;
  };
  const std::vector<Case> cases = {
      {"insert_row_handler", "POST", "", R"({"row":{"id":7,"name":"seven"}})", "INSERT"},
      {"update_row_handler", "PUT", "/update", R"({"primary_key":{"id":1},"changes":{"name":"z"}})", "UPDATE"},
      {"delete_row_handler", "POST", "/delete", R"({"primary_key":{"id":1},"confirm":true})", "DELETE"},
  };
  for (const auto& c : cases) {
    auto a = call(c.handler, data_request(c.method, c.suffix, c.body, token));
    EXPECT_EQ(a.res.status, 403u) << c.handler << a.res.body;
    EXPECT_EQ(a.error_code(), "READ_ONLY_MODE") << c.handler;
    EXPECT_EQ(a.error_message(), "Read-only mode: operation '" + c.operation + "' is not permitted") << c.handler;
  }
  EXPECT_EQ(names(token), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(call("select_rows_handler", data_request("GET", "", "", token)).res.status, 200u) << "reading still works";
}

TEST(RowKeys, json_values_become_cells_by_their_written_form) {
  // Parses the JSON text, then converts the parsed value, so each case shows the cell chosen for
  // that written form.
  auto cell = [](std::string_view json) { return json_to_cell_value(parse_json(json).value()); };
  EXPECT_EQ(cell("7"), CellValue::integer(7));
  // A number becomes an integer only when written without a point or exponent and it fits 64 bits.
  // -0 becomes integer 0.
  EXPECT_EQ(cell("-0"), CellValue::integer(0));
  EXPECT_EQ(cell("\"7\""), CellValue::text("7"));
  EXPECT_EQ(cell("0.5"), CellValue::real(0.5));
  EXPECT_EQ(cell("1.0"), CellValue::real(1.0));
  EXPECT_EQ(cell("1e2"), CellValue::real(100.0));
  // 9223372036854775808 is 2^63, one past the signed 64-bit maximum, so it becomes a real. 1e400
  // overflows a double and is kept as its text.
  EXPECT_EQ(cell("9223372036854775808"), CellValue::real(9223372036854775808.0));
  EXPECT_EQ(cell("1e400"), CellValue::text("1e400"));
  // Arrays become text in compact JSON form, without the space that was written.
  EXPECT_EQ(cell("[1, 2]"), CellValue::text("[1,2]"));
  EXPECT_EQ(cell("null"), CellValue::null());
  EXPECT_EQ(cell("true"), CellValue::boolean(true));
}

TEST_F(DataRoutes, audit_lists_only_the_callers_newest_entries) {
  auto log = auth::audit_log_new();
  state_.audit_log = log;
  // Four entries for the caller's session and one for another session; the request asks for 3.
  for (int i = 0; i < 4; ++i) {
    auth::AuditEntry e;
    e.session_id = "mine-token-0001";
    e.details = "entry " + std::to_string(i);
    e.success = true;
    log->append(e);
  }
  auth::AuditEntry other;
  other.session_id = "other-token-0002";
  log->append(other);

  auto a = call("audit_log_handler", request("GET", "/api/audit?limit=3", "", std::string("mine-token-0001")));
  ASSERT_EQ(a.res.status, 200u) << a.res.body;
  const auto& data = *a.json.find("data");
  // data has exactly two members, with entries first.
  ASSERT_EQ(data.as_object().size(), 2u);
  EXPECT_EQ(data.as_object()[0].name, "entries");
  // count is the number returned, 3, not the 4 stored for this session, and entry 3, appended
  // last, comes first.
  EXPECT_EQ(data.find("count")->number(), "3");
  EXPECT_EQ(data.find("entries")->as_array()[0].find("details")->as_string(), "entry 3");
  // The session id appears only in shortened form, never as the full token.
  EXPECT_EQ(a.res.body.find("mine-token-0001"), std::string::npos) << "the token itself is never written";
  EXPECT_EQ(data.find("entries")->as_array()[0].find("session_id")->as_string(),
            auth::short_session_id("mine-token-0001"));

  auto none = call("audit_log_handler", request("GET", "/api/audit?limit=0", "", std::string("mine-token-0001")));
  EXPECT_EQ(none.json.find("data")->find("count")->number(), "0");
  // limit=0 gives an empty result with count 0, while a negative limit is a 400.
  EXPECT_EQ(call("audit_log_handler", request("GET", "/api/audit?limit=-1", "", std::string("x"))).res.status, 400u);
}

}  // namespace
}  // namespace lumvex::server::routes::testing
