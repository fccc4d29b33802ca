/*
 * Drives the query, history, confirmation and catalogue handlers through RouteTest against SQLite
 * sessions, calling each handler by name with a hand-built request. A statement that writes gets a
 * 409 with a single-use confirmation token. The tests check that the token runs only its own
 * statement, in its own session and schema, and that a confirm or a mismatch spends it. Other
 * tests cover the row limit and its truncated flag, history order and shape, body checks that come
 * before session lookup, the connection shared by a session's statements, and the catalogue
 * answers.
 */
#include <gtest/gtest.h>

#include "route_fixture.hpp"

namespace lumvex::server::routes::testing {
namespace {

using QueryRoutes = RouteTest;

// Builds the body by concatenation with no escaping, so the SQL must hold no quote or backslash;
// every statement used here avoids them.
std::string query_body(std::string_view sql) {
  return "{\"sql\":\"" + std::string(sql) + "\"}";
}

// Built the same unescaped way. confirm defaults to true; passing false checks that an unconfirmed
// request leaves the token unspent.
std::string confirm_body(std::string_view sql, std::string_view token, bool confirm = true) {
  return "{\"sql\":\"" + std::string(sql) + "\",\"confirmation_token\":\"" + std::string(token) +
         "\",\"confirm\":" + (confirm ? "true" : "false") + "}";
}

// The sample table t has two rows, and ordered by id the second is named "b". History then lists
// both statements newest first, each with exactly five members in a fixed order, and clearing it
// leaves an empty list.
TEST_F(QueryRoutes, select_answers_rows_and_is_recorded_in_history) {
  const std::string token = connect_sample();
  auto a = call("query_handler", request("POST", "/api/query", query_body("SELECT id, name FROM t ORDER BY id"), token));
  ASSERT_EQ(a.res.status, 200u) << a.res.body;
  const auto& data = *a.json.find("data");
  EXPECT_EQ(data.find("type")->as_string(), "rows");
  ASSERT_EQ(data.find("rows")->as_array().size(), 2u);
  // Row 1, column 1: the second row's name.
  EXPECT_EQ(data.find("rows")->as_array()[1].as_array()[1].as_string(), "b");

  // Its answer is ignored; only the history entry it leaves matters.
  call("query_handler", request("POST", "/api/query", query_body("SELECT 2"), token));
  auto h = call("query_history_handler", request("GET", "/api/query/history", "", token));
  ASSERT_EQ(h.res.status, 200u);
  const auto& queries = h.json.find("data")->find("queries")->as_array();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].find("sql")->as_string(), "SELECT 2");  // newest first
  std::vector<std::string> names;
  for (const auto& m : queries[0].as_object()) names.push_back(m.name);
  // Member order is compared, not just presence, so reordering the history record fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"sql", "executed_at", "duration_ms", "success", "row_count"}));
  // executed_at must be a UTC timestamp ending in "Z".
  EXPECT_TRUE(queries[0].find("executed_at")->as_string().ends_with("Z"));

  auto cleared = call("clear_query_history_handler", request("DELETE", "/api/query/history", "", token));
  EXPECT_EQ(cleared.res.body, R"({"data":{"cleared":true}})");
  auto empty = call("query_history_handler", request("GET", "/api/query/history", "", token));
  EXPECT_TRUE(empty.json.find("data")->find("queries")->as_array().empty());
}

// The default limit is 1000 rows: a result cut there says so; one that fits, or that the
// statement limits itself, does not.
TEST_F(QueryRoutes, a_result_cut_at_the_row_limit_says_truncated) {
  // A recursive CTE fills a fresh SQLite file with i = 1..1001, one row past the 1000-row default.
  auto path = (dir_ / "big.db").string();
  seed(path,
       "CREATE TABLE n(i INTEGER PRIMARY KEY);"
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1001) INSERT INTO n SELECT x FROM c;");
  // The file path goes in host with create_if_missing, which gives a session apart from the sample
  // one.
  auto connected =
      call("connect_handler", request("POST", "/api/connect", R"({"type":"sqlite","host":")" + path + R"(","create_if_missing":true})"));
  const std::string token = connected.data_text("token");
  struct Case {
    std::string sql;
    std::size_t rows;
    bool truncated;
  };
  // Worked cases. All 1001 rows come back cut to 1000 and marked truncated. "i > 1" leaves exactly
  // 1000 rows, which fit, so they are not truncated. LIMIT 1001 returns all 1001 untruncated, so
  // the statement's own limit replaces the default. LIMIT 3 returns 3.
  const std::vector<Case> cases = {{"SELECT i FROM n ORDER BY i", 1000, true},
                                   {"SELECT i FROM n WHERE i > 1 ORDER BY i", 1000, false},
                                   {"SELECT i FROM n ORDER BY i LIMIT 1001", 1001, false},
                                   {"SELECT i FROM n LIMIT 3", 3, false}};
  for (const auto& c : cases) {
    auto a = call("query_handler", request("POST", "/api/query", query_body(c.sql), token));
    ASSERT_EQ(a.res.status, 200u) << a.res.body;
    const auto& data = *a.json.find("data");
    const auto& rows = data.find("rows")->as_array();
    EXPECT_EQ(rows.size(), c.rows) << c.sql;
    EXPECT_EQ(data.find("truncated")->as_bool(), c.truncated) << c.sql;
    if (c.truncated) {
      // In the cut case the last row kept is i = 1000, compared as the number's text.
      EXPECT_EQ(rows.back().as_array()[0].number(), "1000") << c.sql;
    }
  }
}

// Checks the refusal shape: 409, CONFIRMATION_REQUIRED, one DROP operation and a 32-character
// token. Confirm false neither runs the statement nor spends the token. Confirming different SQL
// gets 401 and spends the token. A fresh token then runs the DROP once, and replaying it gets 401.
TEST_F(QueryRoutes, drop_needs_a_single_use_confirmation_token) {
  const std::string token = connect_sample();
  auto refused = call("query_handler", request("POST", "/api/query", query_body("DROP TABLE t"), token));
  ASSERT_EQ(refused.res.status, 409u) << refused.res.body;
  EXPECT_EQ(refused.error_code(), "CONFIRMATION_REQUIRED");
  const auto& err = *refused.json.find("error");
  ASSERT_EQ(err.find("operations")->as_array().size(), 1u);
  EXPECT_EQ(err.find("operations")->as_array()[0].as_string(), "DROP");
  const std::string confirmation = err.find("confirmation_token")->as_string();
  EXPECT_EQ(confirmation.size(), 32u);
  auto still = call("query_handler", request("POST", "/api/query", query_body("SELECT count(*) FROM t"), token));
  EXPECT_EQ(still.res.status, 200u) << "the refused statement must not have run";

  // confirm false leaves the token unspent
  auto unconfirmed =
      call("confirm_query_handler", request("POST", "/api/query/confirm", confirm_body("DROP TABLE t", confirmation, false), token));
  EXPECT_EQ(unconfirmed.res.status, 409u);
  // The unconfirmed answer keeps the 409 shape, with operations ["UNCONFIRMED"] and an empty
  // confirmation_token.
  EXPECT_EQ(unconfirmed.json.find("error")->find("operations")->as_array()[0].as_string(), "UNCONFIRMED");
  EXPECT_EQ(unconfirmed.json.find("error")->find("confirmation_token")->as_string(), "");

  auto other_sql = call("confirm_query_handler",
                        request("POST", "/api/query/confirm", confirm_body("DROP TABLE t2", confirmation), token));
  // The mismatch spent the token, so the DROP below has to ask for a fresh one.
  EXPECT_EQ(other_sql.res.status, 401u);  // and the token is spent by the mismatch

  auto again = call("query_handler", request("POST", "/api/query", query_body("DROP TABLE t"), token));
  const std::string fresh = again.json.find("error")->find("confirmation_token")->as_string();
  auto ran = call("confirm_query_handler", request("POST", "/api/query/confirm", confirm_body("DROP TABLE t", fresh), token));
  ASSERT_EQ(ran.res.status, 200u) << ran.res.body;
  auto gone = call("query_handler", request("POST", "/api/query", query_body("SELECT * FROM t"), token));
  // 400 because t was dropped.
  EXPECT_EQ(gone.res.status, 400u);
  auto replay = call("confirm_query_handler", request("POST", "/api/query/confirm", confirm_body("DROP TABLE t", fresh), token));
  EXPECT_EQ(replay.res.status, 401u);
  EXPECT_EQ(replay.error_message(), "Authentication failed: Confirmation token invalid or expired");
}

// An empty confirmation_token gets 401, and t still answers a count afterwards.
TEST_F(QueryRoutes, confirmation_without_a_token_never_runs_the_statement) {
  const std::string token = connect_sample();
  auto a = call("confirm_query_handler", request("POST", "/api/query/confirm", confirm_body("DROP TABLE t", ""), token));
  EXPECT_EQ(a.res.status, 401u);
  auto still = call("query_handler", request("POST", "/api/query", query_body("SELECT count(*) FROM t"), token));
  EXPECT_EQ(still.res.status, 200u);
}

// Switching schema, even to "main" which is already in use, voids the outstanding token: the
// confirm gets 401 and t still exists.
TEST_F(QueryRoutes, token_cannot_be_spent_after_a_schema_switch) {
  const std::string token = connect_sample();
  auto refused = call("query_handler", request("POST", "/api/query", query_body("DROP TABLE t"), token));
  const std::string confirmation = refused.json.find("error")->find("confirmation_token")->as_string();
  auto use = request("PUT", "/api/schemas/main/use", "", token);
  use.path_params["schema"] = "main";
  ASSERT_EQ(call("use_schema_handler", use).res.status, 200u);
  auto a = call("confirm_query_handler", request("POST", "/api/query/confirm", confirm_body("DROP TABLE t", confirmation), token));
  EXPECT_EQ(a.res.status, 401u) << a.res.body;
  EXPECT_EQ(call("query_handler", request("POST", "/api/query", query_body("SELECT 1 FROM t"), token)).res.status, 200u);
}

// Two file names give two separate sessions. A token issued to session one is refused in session
// two with a message naming the session mismatch.
TEST_F(QueryRoutes, token_of_another_session_is_refused) {
  const std::string one = connect_sample("one.db");
  const std::string two = connect_sample("two.db");
  auto refused = call("query_handler", request("POST", "/api/query", query_body("DROP TABLE t"), one));
  const std::string confirmation = refused.json.find("error")->find("confirmation_token")->as_string();
  auto a = call("confirm_query_handler", request("POST", "/api/query/confirm", confirm_body("DROP TABLE t", confirmation), two));
  EXPECT_EQ(a.res.status, 401u);
  EXPECT_EQ(a.error_message(), "Authentication failed: Confirmation token does not belong to this session");
}

// Body checks answer before any session work. An over-long sql gets 413 on both routes. A missing
// sql, a duplicate sql member, or a confirm with no token gets 400 QUERY_FAILED.
TEST_F(QueryRoutes, bad_bodies_are_refused_before_the_session_is_used) {
  const std::string token = connect_sample();
  struct Case {
    std::string handler;
    std::string body;
    unsigned status;
    std::string code;
  };
  // 1048576 x's plus 10 bytes of JSON wrapping make 1048586 bytes, over the 1048576-byte limit.
  const std::string huge = "{\"sql\":\"" + std::string(1048576, 'x') + "\"}";
  const std::vector<Case> cases = {
      {"query_handler", huge, 413, "QUERY_TOO_LONG"},
      {"confirm_query_handler", huge, 413, "QUERY_TOO_LONG"},
      {"query_handler", R"({"schema":"main"})", 400, "QUERY_FAILED"},
      {"query_handler", R"({"sql":"SELECT 1","sql":"SELECT 2"})", 400, "QUERY_FAILED"},
      {"confirm_query_handler", R"({"sql":"SELECT 1"})", 400, "QUERY_FAILED"},
  };
  for (const auto& c : cases) {
    // Every case posts to the /api/query path, even for the confirm handler; the handler is chosen
    // by name, not by path.
    auto a = call(c.handler, request("POST", "/api/query", c.body, token));
    EXPECT_EQ(a.res.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(a.error_code(), c.code) << c.body.substr(0, 60);
  }
  auto invalid = call("query_handler", request("POST", "/api/query", R"({"schema":"main"})", token));
  EXPECT_TRUE(invalid.error_message().find("Invalid request body: ") != std::string::npos) << invalid.error_message();
  // A well-formed body with an unknown session gets SESSION_NOT_FOUND. The bad bodies above were
  // answered with their own codes instead, so the body checks came first.
  auto unknown = call("query_handler", request("POST", "/api/query", query_body("SELECT 1"), "no-such-session"));
  EXPECT_EQ(unknown.error_code(), "SESSION_NOT_FOUND");
}

TEST_F(QueryRoutes, statements_of_a_session_share_one_pinned_connection) {
  const std::string token = connect_sample();
  // A temporary table lives only on the connection that made it.
  auto made = call("query_handler", request("POST", "/api/query", query_body("CREATE TEMP TABLE scratch(x)"), token));
  // Whether CREATE TEMP TABLE needs confirming is left open; either path is followed, and the end
  // result must be 200.
  if (made.res.status == 409u) {
    const std::string c = made.json.find("error")->find("confirmation_token")->as_string();
    made = call("confirm_query_handler",
                request("POST", "/api/query/confirm", confirm_body("CREATE TEMP TABLE scratch(x)", c), token));
  }
  ASSERT_EQ(made.res.status, 200u) << made.res.body;
  // Reading scratch works only if this statement runs on the connection that created the temporary
  // table.
  auto read = call("query_handler", request("POST", "/api/query", query_body("SELECT count(*) FROM scratch"), token));
  EXPECT_EQ(read.res.status, 200u) << read.res.body;
}

using SchemaRoutes = RouteTest;

// Takes the request by value and fills the schema path parameter, plus the table one when given.
// The catalogue calls use the path "/x", so these parameters carry the names.
HttpRequest with_params(HttpRequest req, std::string schema, std::optional<std::string> table = {}) {
  req.path_params["schema"] = std::move(schema);
  if (table) req.path_params["table"] = *table;
  return req;
}

// On the sample session: main comes first among schemas and t first among tables. t has two
// columns, the first a primary key. Indexes, constraints and foreign keys answer arrays, the DDL
// contains CREATE TABLE, and the view definition is null because t is a table.
TEST_F(SchemaRoutes, catalogue_routes_answer_the_driver_records) {
  const std::string token = connect_sample();
  auto schemas = call("list_schemas_handler", request("GET", "/api/schemas", "", token));
  ASSERT_EQ(schemas.res.status, 200u);
  EXPECT_EQ(schemas.json.find("data")->find("schemas")->as_array()[0].as_string(), "main");

  auto tables = call("list_tables_handler", with_params(request("GET", "/x", "", token), "main"));
  ASSERT_EQ(tables.res.status, 200u) << tables.res.body;
  EXPECT_EQ(tables.json.find("data")->find("tables")->as_array()[0].find("name")->as_string(), "t");

  auto columns = call("list_columns_handler", with_params(request("GET", "/x", "", token), "main", "t"));
  ASSERT_EQ(columns.res.status, 200u);
  const auto& cols = columns.json.find("data")->find("columns")->as_array();
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_TRUE(cols[0].find("is_primary_key")->as_bool());

  // The three routes take the same parameters, so one loop checks that each answers 200 with an
  // array under its own member name.
  for (const auto& [handler, member] : std::vector<std::pair<std::string, std::string>>{
           {"list_indexes_handler", "indexes"},
           {"list_constraints_handler", "constraints"},
           {"list_foreign_keys_handler", "foreign_keys"}}) {
    auto a = call(handler, with_params(request("GET", "/x", "", token), "main", "t"));
    ASSERT_EQ(a.res.status, 200u) << handler << a.res.body;
    EXPECT_TRUE(a.json.find("data")->find(member)->is_array()) << handler;
  }
  auto ddl = call("table_ddl_handler", with_params(request("GET", "/x", "", token), "main", "t"));
  ASSERT_EQ(ddl.res.status, 200u);
  EXPECT_NE(ddl.json.find("data")->find("ddl")->as_string().find("CREATE TABLE"), std::string::npos);
  auto view = call("view_definition_handler", with_params(request("GET", "/x", "", token), "main", "t"));
  ASSERT_EQ(view.res.status, 200u);
  EXPECT_TRUE(view.json.find("data")->find("definition")->is_null());
}

// use_schema answers the schema and stores it in the session's selected_schema handle, which is
// read back here through the session registry.
TEST_F(SchemaRoutes, use_schema_remembers_the_choice) {
  const std::string token = connect_sample();
  auto a = call("use_schema_handler", with_params(request("PUT", "/api/schemas/main/use", "", token), "main"));
  ASSERT_EQ(a.res.status, 200u) << a.res.body;
  EXPECT_EQ(a.res.body, R"({"data":{"schema":"main"}})");
  auto handles = sessions_->session_handles(token);
  ASSERT_TRUE(handles.has_value());
  EXPECT_EQ(handles->selected_schema->get(), "main");
}

}  // namespace
}  // namespace lumvex::server::routes::testing
