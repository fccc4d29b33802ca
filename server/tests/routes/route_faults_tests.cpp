// Row edits that must touch one row, and names that must not cut the SQL text, behind the
// real server on each engine: route table, middleware, socket and the session's driver.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "lumvex/core/json/writer.hpp"
#include "lumvex/mysql/mysql_driver.hpp"
#include "lumvex/postgres/postgres_driver.hpp"
#include "route_fixture.hpp"
#include "test_server.hpp"

namespace lumvex::server::routes::testing {
namespace {

namespace st = lumvex::server::testing;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Gives the variable's value, or empty text when it is unset; an empty variable and a missing one
// read the same, so callers test both with empty().
std::string env_or_empty(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// Drives the registered routes through a real TestServer over a socket. The session comes from a
// SQLite sample file or from a PostgreSQL or MySQL server named by environment variables. tables_
// records what a test created so TearDown can drop it from a shared server.
class RouteFaults : public RouteTest {
 protected:
  // The order matters: tables are dropped through the session's driver while the session still
  // exists, then sessions close, then the server stops, and only then does the base TearDown
  // remove the temp folder.
  void TearDown() override {
    // With no token there is no session, and run() would fail its ASSERT on the handle lookup, so
    // the drops are skipped.
    if (!token_.empty()) {
      for (const auto& t : tables_) run("DROP TABLE IF EXISTS " + t);
    }
    // Sessions opened over the socket live on the server's executor: end them while it runs.
    runner_.run(sessions_->close_all());
    // server_ is still null when a test skipped before start_server, for example when open_server
    // found no port variable.
    if (server_) server_->shutdown();
    server_.reset();
    RouteTest::TearDown();
  }

  // The server serves the same registry_ that call() reaches, so socket requests and in-process
  // calls hit the same handlers and the same sessions_. token_ is registered with the server so
  // requests carrying it as a cookie are accepted; the link test calls this with an empty token.
  void start_server() {
    auto config = st::TestServer::plain_config();
    config.handlers = registry_;
    server_ = std::make_unique<st::TestServer>(std::move(config));
    server_->sdk().add_session(token_);
  }
  // The sample file holds t(id, name) with rows (1,'a') and (2,'b'); SQLite's schema for that file
  // is named "main".
  void open_sqlite() {
    token_ = connect_sample();
    schema_ = "main";
    start_server();
  }
  // A session on one of the test servers (scripts/services); false when none is running.
  bool open_server(const std::string& type, const std::string& prefix, std::string schema) {
    // Only the port variable decides whether a server is there; the other variables may be empty
    // and are sent as they are.
    if (env_or_empty(prefix + "PORT").empty()) return false;
    JsonValue body = JsonValue::object();
    body.set("type", JsonValue::string(type));
    body.set("host", JsonValue::string(env_or_empty(prefix + "HOST")));
    // number_text puts the port into the JSON as a number, not a quoted string.
    body.set("port", JsonValue::number_text(env_or_empty(prefix + "PORT")));
    body.set("username", JsonValue::string(env_or_empty(prefix + "USER")));
    body.set("password", JsonValue::string(env_or_empty(prefix + "PASSWORD")));
    body.set("database", JsonValue::string(env_or_empty(prefix + "DATABASE")));
    body.set("ssl_mode", JsonValue::string("disable"));
    // The connect goes straight to the handler through call(), because the server is started only
    // afterwards with the token it returns.
    auto a = call("connect_handler", request("POST", "/api/connect", write_json(body)));
    EXPECT_EQ(a.res.status, 200u) << a.res.body;
    token_ = a.data_text("token");
    schema_ = std::move(schema);
    start_server();
    // False when the connect gave no token; the caller then skips, though the status EXPECT above
    // may already have failed.
    return !token_.empty();
  }

  // One statement on the session's driver, outside the routes under test.
  void run(const std::string& sql) {
    auto handles = sessions_->session_handles(token_);
    ASSERT_TRUE(handles.has_value());
    // A failing ASSERT in this void helper returns only from run(); the calling test goes on with
    // its next step.
    auto r = runner_.run(handles->driver->execute_with_limit(sql, 1, LimitMode::ReadToEnd));
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().debug_string();
  }

  st::Reply over_socket(const std::string& method, const std::string& target, const std::string& body) {
    // Every request, GETs with an empty body included, carries the JSON content type and the
    // session cookie.
    Headers headers = {{"Content-Type", "application/json"}, {"Cookie", "lumvexdb_session=" + token_}};
    return st::send(server_->port(), {method, target, headers, body});
  }
  // The table's rows as JSON texts, sorted: edits may move rows around on the server.
  std::vector<std::string> rows_of(const std::string& table) {
    // A page size of 500 is far above any table here (three rows at most), so one page holds the
    // whole table.
    auto page = over_socket("GET", "/api/data/" + schema_ + "/" + table + "?page_size=500", "");
    EXPECT_EQ(page.status, 200u) << page.body;
    std::vector<std::string> out;
    auto json = parse_json(page.body);
    // An error reply gives an empty list, so the comparison below fails and prints the rows it
    // expected.
    if (!json || !json->find("data")) return out;
    // Each row is an array of cells written back as compact JSON, such as [1,"same"], the same
    // form the expected Rows use.
    for (const auto& row : json->find("data")->find("rows")->as_array()) out.push_back(write_json(row));
    // Sorting makes the comparison a multiset check, so twin rows and rows moved by an edit
    // compare equal.
    std::ranges::sort(out);
    return out;
  }

  // Three tables: a single-column key, a two-column key and none; the same rows each time.
  void reset_tables(const std::string& k, const std::string& c, const std::string& n) {
    // Dropping first gives every case the same starting rows, whatever the case before it changed.
    for (const auto& t : {k, c, n}) run("DROP TABLE IF EXISTS " + t);
    // Table k: key id, and all three rows share grp, so a WHERE on grp alone would match three
    // rows.
    run("CREATE TABLE " + k + " (id integer PRIMARY KEY, grp varchar(10))");
    run("INSERT INTO " + k + " VALUES (1, 'same'), (2, 'same'), (3, 'same')");
    // Table c: key (a, b), and both rows share a=1, so half the key matches two rows.
    run("CREATE TABLE " + c + " (a integer, b varchar(10), v varchar(10), PRIMARY KEY (a, b))");
    run("INSERT INTO " + c + " VALUES (1, 'p', 'x'), (1, 'q', 'y')");
    // Table n: no key, with two identical rows (1,'x') and one unique row (2,'y').
    run("CREATE TABLE " + n + " (a integer, b varchar(10))");
    run("INSERT INTO " + n + " VALUES (1, 'x'), (1, 'x'), (2, 'y')");
  }

  void expect_edits_change_one_row_at_most() {
    // On SQLite ("main") the file is private to the test, so the names are plain. On a shared
    // server the process id is appended, so pid 4242 gives rf_k_4242, rf_c_4242 and rf_n_4242.
    const std::string stem = schema_ == "main" ? "" : "_" + std::to_string(::getpid());
    const std::string k = "rf_k" + stem, c = "rf_c" + stem, n = "rf_n" + stem;
    // Set before anything is created, so TearDown drops the tables even when a case fails partway
    // through.
    tables_ = {k, c, n};
    using Rows = std::vector<std::string>;
    const Rows k_rows = {R"([1,"same"])", R"([2,"same"])", R"([3,"same"])"};
    const Rows c_rows = {R"([1,"p","x"])", R"([1,"q","y"])"};
    const Rows n_rows = {R"([1,"x"])", R"([1,"x"])", R"([2,"y"])"};
    struct Case {
      std::string what;
      std::string method, suffix, table, body;
      unsigned status;
      std::string message;  // a part of the error message; empty on success
      // The table's sorted rows expected after the call, in rows_of's form.
      Rows after;
    };
    const std::string del = "/delete", upd = "/update";
    // Refusals come first. A key map that names a non-key column, adds a column to the key, or
    // covers half of a two-column key is refused with "exactly the primary key". On the keyless
    // table, part of a row is refused with "every column", and a full row matching both twins is
    // refused with a message that names a rollback. Every refusal must leave the rows unchanged.
    // The successes show that key order in the map does not matter and that a full row matching
    // one row edits that row only.
    const std::vector<Case> cases = {
        {"non-key column", "POST", del, k, R"({"primary_key":{"grp":"same"},"confirm":true})", 400,
         "exactly the primary key", k_rows},
        {"non-key column", "PUT", upd, k, R"({"primary_key":{"grp":"same"},"changes":{"grp":"z"}})", 400,
         "exactly the primary key", k_rows},
        {"key and an extra column", "POST", del, k, R"({"primary_key":{"id":1,"grp":"same"},"confirm":true})", 400,
         "exactly the primary key", k_rows},
        {"part of a two-column key", "POST", del, c, R"({"primary_key":{"a":1},"confirm":true})", 400,
         "exactly the primary key", c_rows},
        {"part of a two-column key", "PUT", upd, c, R"({"primary_key":{"a":1},"changes":{"v":"z"}})", 400,
         "exactly the primary key", c_rows},
        {"no key: part of the row", "POST", del, n, R"({"primary_key":{"a":1},"confirm":true})", 400,
         "every column", n_rows},
        {"no key: full row of two twins", "POST", del, n, R"({"primary_key":{"a":1,"b":"x"},"confirm":true})", 400,
         "rolled back", n_rows},
        {"no key: full row of two twins", "PUT", upd, n, R"({"primary_key":{"b":"x","a":1},"changes":{"b":"z"}})",
         400, "rolled back", n_rows},
        {"single key", "PUT", upd, k, R"({"primary_key":{"id":2},"changes":{"grp":"one"}})", 200, "",
         Rows{R"([1,"same"])", R"([2,"one"])", R"([3,"same"])"}},
        {"single key", "POST", del, k, R"({"primary_key":{"id":2},"confirm":true})", 200, "",
         Rows{R"([1,"same"])", R"([3,"same"])"}},
        {"two-column key", "POST", del, c, R"({"primary_key":{"b":"q","a":1},"confirm":true})", 200, "",
         Rows{R"([1,"p","x"])"}},
        {"no key: full row of a single row", "PUT", upd, n, R"({"primary_key":{"a":2,"b":"y"},"changes":{"b":"w"}})",
         200, "", Rows{R"([1,"x"])", R"([1,"x"])", R"([2,"w"])"}},
        {"no key: full row of a single row", "POST", del, n, R"({"primary_key":{"a":2,"b":"y"},"confirm":true})",
         200, "", Rows{R"([1,"x"])", R"([1,"x"])"}},
    };
    for (const auto& cs : cases) {
      // Labels any failure with the case, since the same description appears for more than one
      // method.
      SCOPED_TRACE(cs.what + " " + cs.method + " " + cs.body);
      reset_tables(k, c, n);
      auto reply = over_socket(cs.method, "/api/data/" + schema_ + "/" + cs.table + cs.suffix, cs.body);
      EXPECT_EQ(reply.status, cs.status) << reply.body;
      // Refusals must carry the QUERY_FAILED code and the message fragment; successes are checked
      // by status and rows only.
      if (!cs.message.empty()) {
        EXPECT_NE(reply.body.find("QUERY_FAILED"), std::string::npos) << reply.body;
        EXPECT_NE(reply.body.find(cs.message), std::string::npos) << reply.body;
      }
      // Checked for every case, refusals included, because a refusal must prove that nothing was
      // changed.
      EXPECT_EQ(rows_of(cs.table), cs.after);
    }
  }

  // Null until start_server runs.
  std::unique_ptr<st::TestServer> server_;
  // Empty until a session exists; TearDown uses that to decide whether to drop tables.
  std::string token_;
  // The schema segment of /api/data paths: "main" for SQLite, "public" for PostgreSQL, and the
  // database name for MySQL.
  std::string schema_;
  std::vector<std::string> tables_;
};

TEST_F(RouteFaults, sqlite_row_edits_change_at_most_one_row) {
  open_sqlite();
  expect_edits_change_one_row_at_most();
}

TEST_F(RouteFaults, postgres_row_edits_change_at_most_one_row) {
  // The factory must be in place before the connect, because connect_handler builds the driver
  // through sessions_.
  sessions_->postgres = std::make_shared<postgres::PostgresDriverFactory>();
  if (!open_server("PostgreSQL", "LUMVEX_TEST_PG_", "public")) GTEST_SKIP() << "LUMVEX_TEST_PG_* not set";
  expect_edits_change_one_row_at_most();
}

TEST_F(RouteFaults, mariadb_row_edits_change_at_most_one_row) {
  // The connect type is "mysql" and the schema is the database itself, taken from the same
  // variable the connect uses.
  sessions_->mysql = std::make_shared<mysql::MysqlDriverFactory>();
  if (!open_server("mysql", "LUMVEX_TEST_MYSQL_", env_or_empty("LUMVEX_TEST_MYSQL_DATABASE")))
    GTEST_SKIP() << "LUMVEX_TEST_MYSQL_* not set";
  expect_edits_change_one_row_at_most();
}

// A NUL inside a name is refused by the route that reads it, before any SQL is built.
TEST_F(RouteFaults, names_holding_nul_are_refused_by_every_route) {
  // The open session gives table t with its two rows, which the end of the test checks.
  open_sqlite();
  struct Case {
    std::string method, target, body;
    unsigned status;
    std::string code;
  };
  // This is the six-character JSON escape, not a NUL byte, so the JSON parser is what puts a real
  // NUL into the key or value. In targets the same byte comes as %00.
  const std::string nul = "\\u0000";
  // Cases cover path segments, query strings, and keys in row, changes and primary_key. Data and
  // schema routes answer 400 QUERY_FAILED, export answers 500 EXPORT_FAILED and import answers 400
  // IMPORT_FAILED. The last import case escapes twice, so the NUL appears only when the inner JSON
  // text in data is parsed.
  const std::vector<Case> cases = {
      {"GET", "/api/data/ma%00in/t", "", 400, "QUERY_FAILED"},
      {"GET", "/api/data/main/t%00x", "", 400, "QUERY_FAILED"},
      {"POST", "/api/data/main/t", R"({"row":{"id":9,"na)" + nul + R"(me":"x"}})", 400, "QUERY_FAILED"},
      {"PUT", "/api/data/main/t/update", R"({"primary_key":{"id":1},"changes":{"na)" + nul + R"(me":"x"}})", 400,
       "QUERY_FAILED"},
      {"PUT", "/api/data/main/t/update", R"({"primary_key":{"i)" + nul + R"(d":1},"changes":{"name":"x"}})", 400,
       "QUERY_FAILED"},
      {"POST", "/api/data/main/t%00x/delete", R"({"primary_key":{"id":1},"confirm":true})", 400, "QUERY_FAILED"},
      {"POST", "/api/data/main/t/delete", R"({"primary_key":{"i)" + nul + R"(d":1},"confirm":true})", 400,
       "QUERY_FAILED"},
      {"GET", "/api/schemas/ma%00in/tables", "", 400, "QUERY_FAILED"},
      {"GET", "/api/schemas/main/tables/t%00x/columns", "", 400, "QUERY_FAILED"},
      {"GET", "/api/schemas/main/tables/t%00x/ddl", "", 400, "QUERY_FAILED"},
      {"PUT", "/api/schemas/ma%00in/use", "", 400, "QUERY_FAILED"},
      {"GET", "/api/autocomplete?schema=ma%00in", "", 400, "QUERY_FAILED"},
      {"POST", "/api/export", R"({"schema":"main","table":"t)" + nul + R"(x","format":"csv"})", 500, "EXPORT_FAILED"},
      {"GET", "/api/export/download?schema=main&table=t%00x&format=csv", "", 500, "EXPORT_FAILED"},
      {"POST", "/api/import", R"({"schema":"main","table":"t)" + nul + R"(x","format":"csv","data":"id,name\n9,x\n"})",
       400, "IMPORT_FAILED"},
      {"POST", "/api/import",
       R"({"schema":"main","table":"t","format":"json","data":"[{\"id\":9,\"na\\u0000me\":\"x\"}]"})", 400,
       "IMPORT_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto reply = over_socket(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_NE(reply.body.find(c.code), std::string::npos) << reply.body;
    // Every refusal, whatever its code, must give the same reason.
    EXPECT_NE(reply.body.find("must not contain NUL"), std::string::npos) << reply.body;
  }
  // t still holds exactly its seeded rows, so no insert, update or delete went through.
  EXPECT_EQ(rows_of("t"), (std::vector<std::string>{R"([1,"a"])", R"([2,"b"])"}));
  // After all the refusals the session still answers.
  auto schema = over_socket("GET", "/api/autocomplete?schema=main", "");
  EXPECT_EQ(schema.status, 200u) << "the session still reads: " << schema.body;
}

// A link is followed to where SQLite would open or create the file before the folder check;
// one that cannot be followed to its end is refused.
TEST_F(RouteFaults, sqlite_links_are_checked_where_they_lead_before_connecting) {
  namespace fs = std::filesystem;
  // Started with no session: the connect requests below carry no cookie.
  start_server();
  // A name under /etc that is unique through the process id, so it is absent before the test; it
  // must never come into being.
  const std::string refused = "/etc/lumvex-dangling-" + std::to_string(::getpid()) + ".db";
  const fs::path links = dir_ / "links";
  // The links, in order: an absolute one into /etc; a relative one in sub whose ".." steps reach
  // it; a link to the absolute link; two links that point at each other; one into a missing
  // folder; and an allowed relative link to sub/new.db, which does not exist yet.
  fs::create_directories(links / "sub");
  fs::create_symlink(refused, links / "absolute.db");
  fs::create_symlink(fs::relative(refused, links / "sub"), links / "sub" / "relative.db");
  fs::create_symlink(links / "absolute.db", links / "chain.db");
  fs::create_symlink(links / "loop-b.db", links / "loop-a.db");
  fs::create_symlink(links / "loop-a.db", links / "loop-b.db");
  fs::create_symlink("/nonexistent-lumvex-folder/x.db", links / "nowhere.db");
  fs::create_symlink("sub/new.db", links / "allowed.db");
  const std::string sys = "SQLite path is not permitted under a sensitive system directory";
  const std::string unresolved = "SQLite path is a symbolic link that cannot be resolved";
  struct Case {
    std::string link;
    std::string refusal;  // empty: connects
  };
  // relative.db climbs from links/sub by the link's own "..": only the link text holds them.
  const std::vector<Case> cases = {
      {"absolute.db", sys},     {"sub/relative.db", sys}, {"chain.db", sys},
      {"loop-a.db", unresolved}, {"nowhere.db", unresolved}, {"allowed.db", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    JsonValue body = JsonValue::object();
    body.set("type", JsonValue::string("sqlite"));
    // A SQLite connect carries the file path in the host field.
    body.set("host", JsonValue::string((links / c.link).string()));
    // Asked to make a missing file: the refusals must still make nothing anywhere.
    body.set("create_if_missing", JsonValue::boolean(true));
    auto reply = st::send(server_->port(), {"POST", "/api/connect", {{"Content-Type", "application/json"}}, write_json(body)});
    if (c.refusal.empty()) {
      EXPECT_EQ(reply.status, 200u) << reply.body;
    } else {
      // Refusals answer 502 with the matching reason.
      EXPECT_EQ(reply.status, 502u) << reply.body;
      EXPECT_NE(reply.body.find(c.refusal), std::string::npos) << reply.body;
    }
    // Checked after every case: asking to create the file did not make it, even for the refused
    // links.
    EXPECT_FALSE(fs::exists(refused));
  }
  // The allowed link's target was created under sub, resolved against the link's own folder.
  EXPECT_TRUE(fs::exists(links / "sub" / "new.db")) << "the allowed link's file is where it leads";
  // Removes the file in case a case made it, so later runs start clean.
  fs::remove(refused);
}

}  // namespace
}  // namespace lumvex::server::routes::testing
