// The query and catalogue routes against the test PostgreSQL server (scripts/services).
#include <gtest/gtest.h>

#include <cstdlib>

#include "lumvex/core/json/writer.hpp"
#include "lumvex/postgres/postgres_driver.hpp"
#include "route_fixture.hpp"

namespace lumvex::server::routes::testing {
namespace {

// Returns the variable's value, or an empty string when it is unset. An unset variable and an
// empty one therefore look the same, and std::string is never built from null.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Runs the route handlers against a live PostgreSQL server described by the LUMVEX_TEST_PG_*
// variables. Each test connects first, and statements that write go through the confirmation-token
// step.
class PostgresRoutes : public RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    // Only the port decides whether the suite runs. The skip comes before the PostgreSQL factory
    // is installed, so a machine without the server skips rather than fails.
    if (env_or_empty("LUMVEX_TEST_PG_PORT").empty()) GTEST_SKIP() << "LUMVEX_TEST_PG_* not set";
    sessions_->postgres = std::make_shared<postgres::PostgresDriverFactory>();
  }
  // Posts a PostgreSQL connect body built from the environment with SSL disabled. It checks that
  // the session reports itself as postgres and returns the session token that later requests
  // carry.
  std::string connect() {
    JsonValue body = JsonValue::object();
    body.set("type", JsonValue::string("PostgreSQL"));
    body.set("host", JsonValue::string(env_or_empty("LUMVEX_TEST_PG_HOST")));
    body.set("port", JsonValue::number_text(env_or_empty("LUMVEX_TEST_PG_PORT")));
    body.set("username", JsonValue::string(env_or_empty("LUMVEX_TEST_PG_USER")));
    body.set("password", JsonValue::string(env_or_empty("LUMVEX_TEST_PG_PASSWORD")));
    body.set("database", JsonValue::string(env_or_empty("LUMVEX_TEST_PG_DATABASE")));
    body.set("ssl_mode", JsonValue::string("disable"));
    auto a = call("connect_handler", request("POST", "/api/connect", write_json(body)));
    // EXPECT rather than ASSERT: a failed connect still returns whatever token text the answer
    // holds, and the checks that follow fail.
    EXPECT_EQ(a.res.status, 200u) << a.res.body;
    EXPECT_EQ(a.data_text("database_type"), "postgres");
    return a.data_text("token");
  }
  // Posts one statement under the session token and returns the whole answer, a 409 refusal
  // included, for the caller to inspect.
  Answer query(const std::string& token, const std::string& sql) {
    JsonValue body = JsonValue::object();
    body.set("sql", JsonValue::string(sql));
    return call("query_handler", request("POST", "/api/query", write_json(body), token));
  }
};

// A DROP is refused with 409 and a 32-character token naming the DROP. It runs only when that
// token is confirmed, and replaying the spent token gets 401.
TEST_F(PostgresRoutes, drop_waits_for_its_token_and_runs_once) {
  const std::string token = connect();
  // The process id gives each run its own table name on the shared server.
  const std::string table = "routes_drop_" + std::to_string(::getpid());
  auto created = query(token, "CREATE TABLE " + table + "(id int)");
  // Even CREATE TABLE is refused at first; its token is lifted straight out of the error object
  // into the confirm body.
  ASSERT_EQ(created.res.status, 409u) << "writing statements need a token: " << created.res.body;
  JsonValue confirm = JsonValue::object();
  confirm.set("sql", JsonValue::string("CREATE TABLE " + table + "(id int)"));
  confirm.set("confirmation_token", *created.json.find("error")->find("confirmation_token"));
  confirm.set("confirm", JsonValue::boolean(true));
  ASSERT_EQ(call("confirm_query_handler", request("POST", "/api/query/confirm", write_json(confirm), token)).res.status, 200u);

  auto drop = query(token, "DROP TABLE " + table);
  ASSERT_EQ(drop.res.status, 409u);
  EXPECT_EQ(write_json(*drop.json.find("error")->find("operations")), R"(["DROP"])");
  const std::string ctoken = drop.json.find("error")->find("confirmation_token")->as_string();
  EXPECT_EQ(ctoken.size(), 32u);
  // The table still answers a count, so the refused DROP did not run.
  EXPECT_EQ(query(token, "SELECT count(*) FROM " + table).res.status, 200u) << "nothing ran";

  confirm.set("sql", JsonValue::string("DROP TABLE " + table));
  confirm.set("confirmation_token", JsonValue::string(ctoken));
  auto ran = call("confirm_query_handler", request("POST", "/api/query/confirm", write_json(confirm), token));
  ASSERT_EQ(ran.res.status, 200u) << ran.res.body;
  // 400 because the confirmed DROP removed the table.
  EXPECT_EQ(query(token, "SELECT count(*) FROM " + table).res.status, 400u);
  auto replay = call("confirm_query_handler", request("POST", "/api/query/confirm", write_json(confirm), token));
  EXPECT_EQ(replay.res.status, 401u);
  // GE, not EQ: the two confirmed statements must have left at least two audit records.
  EXPECT_GE(sessions_->audit->count(), 2u);
}

// After use_schema, the session's connection must report the chosen schema from current_schema(),
// and the schema list must include it. The schema is created and dropped through confirmed
// statements.
TEST_F(PostgresRoutes, selected_schema_applies_to_the_pinned_connection) {
  const std::string token = connect();
  const std::string schema = "routes_schema_" + std::to_string(::getpid());
  auto made = query(token, "CREATE SCHEMA " + schema);
  JsonValue confirm = JsonValue::object();
  confirm.set("sql", JsonValue::string("CREATE SCHEMA " + schema));
  confirm.set("confirmation_token", *made.json.find("error")->find("confirmation_token"));
  confirm.set("confirm", JsonValue::boolean(true));
  ASSERT_EQ(call("confirm_query_handler", request("POST", "/api/query/confirm", write_json(confirm), token)).res.status, 200u);

  // The schema goes both into the path and into path_params, which is what the handler is handed.
  auto use = request("PUT", "/api/schemas/" + schema + "/use", "", token);
  use.path_params["schema"] = schema;
  ASSERT_EQ(call("use_schema_handler", use).res.status, 200u);
  auto current = query(token, "SELECT current_schema()");
  ASSERT_EQ(current.res.status, 200u) << current.res.body;
  // First row, first column: the name that current_schema() returned.
  EXPECT_EQ(current.json.find("data")->find("rows")->as_array()[0].as_array()[0].as_string(), schema);

  auto schemas = call("list_schemas_handler", request("GET", "/api/schemas", "", token));
  // A substring search for the quoted name in the raw body, not a parse of the list.
  EXPECT_NE(schemas.res.body.find("\"" + schema + "\""), std::string::npos);

  // The confirm body is reused: its sql becomes the DROP, the DROP's fresh token replaces the old
  // one, and confirm stays true.
  confirm.set("sql", JsonValue::string("DROP SCHEMA " + schema));
  auto drop = query(token, "DROP SCHEMA " + schema);
  confirm.set("confirmation_token", *drop.json.find("error")->find("confirmation_token"));
  EXPECT_EQ(call("confirm_query_handler", request("POST", "/api/query/confirm", write_json(confirm), token)).res.status, 200u);
}

}  // namespace
}  // namespace lumvex::server::routes::testing
