// The import route on SQLite files, and on the test PostgreSQL and MariaDB servers
// (scripts/services) for transactions and literal quoting.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "lumvex/core/json/writer.hpp"
#include "lumvex/mysql/mysql_driver.hpp"
#include "lumvex/ops/export/result_export.hpp"
#include "lumvex/postgres/postgres_driver.hpp"
#include "route_fixture.hpp"

namespace lumvex::server::routes::testing {
namespace {

std::string env_or_empty(const char* name) {
  // A missing variable reads as empty, which the server tests use to decide to skip themselves.
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A CSV cell quoted the RFC 4180 way.
std::string csv_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Each quote is doubled and the whole cell is wrapped in quotes, so x"y becomes "x""y".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

// Route helpers over the sample SQLite session. schema_ and table_ name the target of every
// import, and tests can retarget them.
class ImportRoutes : public RouteTest {
 protected:
  Answer import(const std::string& token, const std::string& format, const std::string& data, bool confirm = false,
                const std::string& mode = "") {
    // Every field is always sent; an empty mode means the plain append import.
    JsonValue body = JsonValue::object();
    body.set("schema", JsonValue::string(schema_));
    body.set("table", JsonValue::string(table_));
    body.set("format", JsonValue::string(format));
    body.set("data", JsonValue::string(data));
    body.set("mode", JsonValue::string(mode));
    body.set("confirm", JsonValue::boolean(confirm));
    return call("import_handler", request("POST", "/api/import", write_json(body), token));
  }
  Answer query(const std::string& token, const std::string& sql) {
    JsonValue body = JsonValue::object();
    body.set("sql", JsonValue::string(sql));
    return call("query_handler", request("POST", "/api/query", write_json(body), token));
  }

  // Runs a statement through the session's driver, beside the routes.
  Result<StatementResult> run_sql(const std::string& token, const std::string& sql) {
    // Statements here go straight to the session's driver, so they skip the query route's checks,
    // history and audit; an unknown token returns its error.
    auto handles = sessions_->session_handles(token);
    if (!handles) return fail(handles.error());
    auto task = [](DriverPtr driver, std::string text) -> AsyncResult<StatementResult> {
      auto r = co_await driver->execute(text);
      co_return r;
    };
    // The fixture's runner drives the coroutine to completion, so the call blocks until the driver
    // answers.
    return runner_.run(task(handles->driver, sql));
  }
  QueryResult select(const std::string& token, const std::string& sql) {
    auto r = run_sql(token, sql);
    // A failure is recorded but not fatal, and the caller then sees an empty result.
    EXPECT_TRUE(r && r->rows()) << sql << (r ? "" : r.error().debug_string());
    return r && r->rows() ? *r->rows() : QueryResult{};
  }
  void exec(const std::string& token, const std::string& sql) {
    auto r = run_sql(token, sql);
    // A fatal assertion here leaves only this helper, not the test that called it.
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().debug_string();
  }
  // The rows as JSON text, for readable comparisons.
  std::string rows_json(const std::string& token, const std::string& sql) {
    JsonValue::Array rows;
    for (const Row& row : select(token, sql).rows) {
      JsonValue::Array cells;
      // Cells go through cell_to_json, so the comparison sees numbers, strings and nulls as the
      // JSON writer renders them.
      for (const auto& c : row) cells.push_back(ops::cell_to_json(c));
      rows.push_back(JsonValue::array(std::move(cells)));
    }
    return write_json(JsonValue::array(std::move(rows)));
  }
  std::string id_name_rows(const std::string& token) {
    return rows_json(token, "SELECT id, name FROM " + table_ + " ORDER BY id");
  }
  static std::vector<std::string> errors_of(const Answer& a) {
    std::vector<std::string> out;
    const JsonValue* data = a.json.find("data");
    // No data and no errors array both mean no per-row errors.
    const JsonValue* errors = data ? data->find("errors") : nullptr;
    if (!errors) return out;
    for (const auto& e : errors->as_array()) out.push_back(e.as_string());
    return out;
  }
  static std::string imported(const Answer& a) {
    const JsonValue* data = a.json.find("data");
    // rows_imported is read as its number text, so a count compares as "2"; when it is absent the
    // result is an empty string.
    return data && data->find("rows_imported") ? data->find("rows_imported")->number() : "";
  }

  // Every refused overwrite must leave the seeded rows (1,'a'), (2,'b') exactly as they were.
  void expect_refused_overwrites_change_nothing(const std::string& token) {
    struct Case {
      std::string format;
      std::string data;
      std::string message_start;
    };
    // Failures found inside the overwrite transaction carry this prefix; failures found while
    // parsing, before anything is written, do not.
    const std::string rolled_back = "Import error: Overwrite rolled back, table unchanged: ";
    const std::vector<Case> cases = {
        {"csv", "id,name\n5,x\n6,y\n5,z\n", rolled_back + "Line 4: "},
        {"csv", "id,name\n5,x\n\n6,y,extra\n", rolled_back + "Line 4: expected 2 columns, got 3"},
        {"csv", "id,name\n5,\"x\ny\"\n6,\"open\n", rolled_back + "Line 4: unterminated quoted cell"},
        {"csv", "id,nope\n5,x\n", rolled_back + "Line 2: "},
        {"csv", "", "Import error: CSV is empty"},
        {"csv", "id,\"name\n5,x\n", "Import error: Line 1: unterminated quoted cell"},
        {"json", R"([{"id":5,"name":"x"},{"id":5,"name":"y"}])", rolled_back + "Row 1: "},
        {"json", R"([{"id":5,"name":"x"},7])", "Import error: Row 1: expected JSON object"},
        {"json", R"([{"id":5,"name":"x"})", "Import error: Invalid JSON: "},
    };
    // The check relies on the table holding exactly the two seeded rows.
    const std::string before = id_name_rows(token);
    ASSERT_EQ(before, R"([[1,"a"],[2,"b"]])");
    for (const auto& c : cases) {
      auto a = import(token, c.format, c.data, true, "overwrite");
      EXPECT_EQ(a.res.status, 400u) << c.data << a.res.body;
      EXPECT_EQ(a.error_code(), "IMPORT_FAILED") << c.data;
      EXPECT_TRUE(a.error_message().starts_with(c.message_start)) << c.data << "\n" << a.error_message();
      EXPECT_EQ(id_name_rows(token), before) << c.data;
    }
    // A clean overwrite then replaces the rows entirely, showing that the refusals were not caused
    // by overwrite itself failing.
    auto good = import(token, "csv", "id,name\n5,x\n6,y\n", true, "overwrite");
    ASSERT_EQ(good.res.status, 200u) << good.res.body;
    EXPECT_EQ(imported(good), "2");
    EXPECT_EQ(id_name_rows(token), R"([[5,"x"],[6,"y"]])");
  }

  // Texts that end a badly quoted literal early, on some engine or server setting.
  static std::vector<std::string> awkward_texts(const std::string& table) {
    // Each text is built to end or escape a literal under some quoting rule: backslashes, doubled
    // quotes, line breaks, dollar quotes, an E-string prefix, and a tail that would close the
    // literal and start a DROP.
    return {"a\\'b", "'); DROP TABLE " + table + "; --", "back\\\\slash\\", "quote \" and '' two",
            "line\nbreak\r\nend", "$$ dollar $$", "E'x'", "tab\there", "\u00fcnic\u00f8de \u2713"};
  }

  // Overwrites the table (id, v) with the texts as CSV and then as JSON; both read back exactly.
  void expect_texts_round_trip(const std::string& token) {
    const auto texts = awkward_texts(table_);
    std::string csv = "id,v\n";
    JsonValue::Array json;
    JsonValue::Array expected;
    // Ids run from 0, and the same text feeds the CSV cell, the JSON object and the expected row.
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const JsonValue id = JsonValue::integer(static_cast<std::int64_t>(i));
      csv += std::to_string(i) + "," + csv_quoted(texts[i]) + "\n";
      JsonValue row = JsonValue::object();
      row.set("id", id);
      row.set("v", JsonValue::string(texts[i]));
      json.push_back(row);
      expected.push_back(JsonValue::array({id, JsonValue::string(texts[i])}));
    }
    const std::string want = write_json(JsonValue::array(std::move(expected)));
    const std::vector<std::pair<std::string, std::string>> inputs = {{"csv", csv},
                                                                     {"json", write_json(JsonValue::array(json))}};
    for (const auto& [format, data] : inputs) {
      // Each input overwrites the table, so the JSON pass replaces the CSV pass's rows before its
      // own read-back.
      auto a = import(token, format, data, true, "overwrite");
      ASSERT_EQ(a.res.status, 200u) << format << a.res.body;
      EXPECT_EQ(imported(a), std::to_string(texts.size())) << format;
      EXPECT_EQ(rows_json(token, "SELECT id, v FROM " + table_ + " ORDER BY id"), want) << format;
    }
  }

  // SQLite's default schema; the server subclasses change it.
  std::string schema_ = "main";
  std::string table_ = "t";
};

TEST_F(ImportRoutes, csv_follows_rfc4180_and_names_the_line_a_record_starts_on) {
  const std::string token = connect_sample();
  // A quoted cell may hold commas, doubled quotes and line breaks, and a record is named by the
  // line it starts on, as the numbers beside each piece show.
  const std::string data =
      "id,name\r\n"                   // 1
      "10,\"x, y\"\r\n"               // 2
      "11,\"say \"\"hi\"\"\"\n"       // 3
      "\n"                            // 4
      "12,\"two\nlines\"\n"           // 5-6
      "13,a,b\n"                      // 7
      " 14 ,  padded  \n"             // 8
      "15,\" kept \"\n"               // 9
      "16,\"x\"y\n"                   // 10
      "17,\"open\nrest\n";            // 11-12
  // Without confirm or mode this is the append path. It keeps going past bad records and lists
  // them, importing 10, 11, 12, 14 and 15.
  auto a = import(token, "CSV", data);
  ASSERT_EQ(a.res.status, 200u) << a.res.body;
  EXPECT_EQ(imported(a), "5");
  EXPECT_EQ(errors_of(a), (std::vector<std::string>{"Line 7: expected 2 columns, got 3",
                                                    "Line 10: text after the closing quote of a cell",
                                                    "Line 11: unterminated quoted cell"}));
  EXPECT_EQ(id_name_rows(token),
            R"([[1,"a"],[2,"b"],[10,"x, y"],[11,"say \"hi\""],[12,"two\nlines"],[14,"  padded  "],[15," kept "]])");

  auto dup = import(token, "csv", "id,name\n10,again\n");
  ASSERT_EQ(errors_of(dup).size(), 1u);
  EXPECT_TRUE(errors_of(dup)[0].starts_with("Line 2: ")) << errors_of(dup)[0];
  EXPECT_EQ(import(token, "csv", "").error_message(), "Import error: CSV is empty");
}

TEST_F(ImportRoutes, exported_csv_imports_back_to_the_same_rows) {
  const std::string token = connect_sample();
  // These values exercise the CSV writer and reader together: leading zeros in text, commas,
  // quotes, CR LF inside cells, NULL against empty text, the largest 64-bit integer, and both
  // small and large reals.
  seed((dir_ / "sample.db").string(),
       "CREATE TABLE r(id INTEGER PRIMARY KEY, label TEXT, code TEXT, qty INTEGER, price REAL, flag BOOLEAN);"
       "INSERT INTO r VALUES (1, 'plain', '007', 3, 2.5, 1),"
       " (2, 'comma, inside', 'x,y', NULL, NULL, 0),"
       " (3, 'say \"hi\"', '\"', -4, -0.125, NULL),"
       " (4, 'two' || char(10) || 'lines', 'crlf' || char(13) || char(10) || 'end', 0, 1e20, 1),"
       " (5, NULL, '''); DROP TABLE r; --', NULL, NULL, NULL),"
       " (6, 'a\\''b', 'caf\xC3\xA9', 9223372036854775807, 0.1, 0),"
       " (7, ' padded ', ' ', 1, 1.0, 1);");
  table_ = "r";
  const QueryResult before = select(token, "SELECT * FROM r ORDER BY id");
  ASSERT_EQ(before.rows.size(), 7u);
  // The CSV comes from the export code rather than a hand-written literal, so the writer and the
  // reader are tested as a pair.
  const std::string csv = ops::export_csv(before);

  auto a = import(token, "csv", csv, true, "overwrite");
  ASSERT_EQ(a.res.status, 200u) << a.res.body;
  EXPECT_EQ(imported(a), "7");
  EXPECT_TRUE(errors_of(a).empty());
  const QueryResult after = select(token, "SELECT * FROM r ORDER BY id");
  // Row equality covers both values and NULLs, so an empty string read back as NULL, or the
  // reverse, fails here.
  EXPECT_EQ(after.rows, before.rows) << csv << "\n" << ops::export_csv(after);
}

TEST_F(ImportRoutes, csv_cells_are_typed_by_their_column) {
  const std::string token = connect_sample();
  seed((dir_ / "sample.db").string(), "CREATE TABLE typed(code TEXT, n INTEGER, f REAL, b BOOLEAN, d DATE);");
  table_ = "typed";
  const std::string csv =
      "code,n,f,b,d\n"
      "007,007,1e3,TRUE,2024-01-02\n"
      "NULL,NULL,null,NULL,\n"
      "\"\",,+1.5,false,x\n"
      "+7, +-5 ,-2.5e1,yes,\n";
  // In the TEXT column, 007, NULL and an empty quoted cell stay text as written. In the INTEGER
  // and REAL columns, NULL in any case and empty cells become SQL NULL, 007 becomes 7, 1e3 becomes
  // 1000.0 and -2.5e1 becomes -25.0. The cell  +-5  cannot be read as a number, so it is stored as
  // the text +-5 with its spaces trimmed. In the DATE column text stays as given and an empty cell
  // is NULL.
  const std::string want =
      R"([["007","text","7","integer",1000.0,"real",1,"2024-01-02"],)"
      R"(["NULL","text",null,"null",null,"null",null,null],)"
      R"(["","text",null,"null",1.5,"real",0,"x"],)"
      R"(["+7","text","+-5","text",-25.0,"real",0,null]])";
  // The same typing on both paths: row by row and in the overwrite transaction.
  for (const std::string mode : {"", "overwrite"}) {
    // The table is emptied each time so that both modes are compared on the same rows.
    exec(token, "DELETE FROM typed");
    auto a = import(token, "csv", csv, true, mode);
    ASSERT_EQ(a.res.status, 200u) << mode << a.res.body;
    EXPECT_EQ(imported(a), "4") << mode;
    const std::string read =
        "SELECT code, typeof(code), CAST(n AS TEXT), typeof(n), f, typeof(f), b + 0, d FROM typed ORDER BY rowid";
    EXPECT_EQ(rows_json(token, read), want) << mode;
  }

  // A header naming an unknown column fails at the first data line, and the message names the
  // column.
  auto unknown = import(token, "csv", "code,nope\nx,1\n");
  ASSERT_EQ(errors_of(unknown).size(), 1u);
  EXPECT_TRUE(errors_of(unknown)[0].starts_with("Line 2: ")) << errors_of(unknown)[0];
  EXPECT_NE(errors_of(unknown)[0].find("nope"), std::string::npos) << errors_of(unknown)[0];
}

TEST_F(ImportRoutes, refused_overwrite_leaves_the_table_unchanged) {
  const std::string token = connect_sample();
  expect_refused_overwrites_change_nothing(token);
}

TEST_F(ImportRoutes, json_rows_are_all_checked_before_any_is_inserted) {
  const std::string token = connect_sample();
  // The 3 at index 2 fails the shape check, and neither of the two good rows before it is
  // inserted.
  auto a = import(token, "json", R"([{"id":20,"name":"j"},{"id":21,"name":"k"},3])");
  EXPECT_EQ(a.res.status, 400u);
  EXPECT_EQ(a.error_message(), "Import error: Row 2: expected JSON object");
  EXPECT_EQ(id_name_rows(token), R"([[1,"a"],[2,"b"]])");

  // A key collision is not a shape error: the other row goes in, and the collision is listed
  // against index 1.
  auto ok = import(token, "json", R"([{"id":20,"name":"j"},{"id":1,"name":"dup"}])");
  ASSERT_EQ(ok.res.status, 200u) << ok.res.body;
  EXPECT_EQ(imported(ok), "1");
  ASSERT_EQ(errors_of(ok).size(), 1u);
  EXPECT_TRUE(errors_of(ok)[0].starts_with("Row 1: ")) << errors_of(ok)[0];
  // A top-level object instead of an array is refused outright.
  EXPECT_EQ(import(token, "json", "{}").error_code(), "IMPORT_FAILED");
  EXPECT_EQ(import(token, "xml", "x").error_message(), "Import error: Unsupported format: xml");
}

TEST_F(ImportRoutes, overwrite_and_sql_need_confirmation) {
  const std::string token = connect_sample();
  // Mode matches in any case; without confirm the answer is 409, listing the operations that need
  // confirming.
  auto overwrite = import(token, "csv", "id,name\n5,o\n", false, "OVERWRITE");
  EXPECT_EQ(overwrite.res.status, 409u);
  EXPECT_EQ(write_json(*overwrite.json.find("error")->find("operations")), R"(["IMPORT_OVERWRITE"])");
  // For sql with overwrite, only the overwrite is listed.
  auto sql_overwrite = import(token, "sql", "SELECT 1", false, "overwrite");
  EXPECT_EQ(write_json(*sql_overwrite.json.find("error")->find("operations")), R"(["IMPORT_OVERWRITE"])");
  auto sql = import(token, "sql", "SELECT 1", false);
  EXPECT_EQ(write_json(*sql.json.find("error")->find("operations")), R"(["IMPORT_SQL"])");
  EXPECT_EQ(id_name_rows(token), R"([[1,"a"],[2,"b"]])");
}

TEST_F(ImportRoutes, confirmed_script_splits_outside_literals_and_runs_through_the_query_engine) {
  const std::string token = connect_sample();
  // The splitter ignores semicolons inside quoted literals, counts the empty statement 3 in the
  // numbering, and drops a tail that holds only comments.
  const std::string script =
      "INSERT INTO t VALUES (30, 'a;b');"           // 1
      " INSERT INTO t VALUES (31, 'it''s; fine') ;"  // 2
      ";"                                            // 3, empty
      " DROP TABLE IF EXISTS gone;"                  // 4
      " INSERT INTO t VALUES (1, 'dup');"            // 5
      " /* x; */ -- trailing; comment\n";            // 6, comments only
  auto a = import(token, "sql", script, true);
  ASSERT_EQ(a.res.status, 200u) << a.res.body;
  // Statements 1, 2 and 4 count as imported; the duplicate key in statement 5 becomes a listed
  // error rather than a failed request.
  EXPECT_EQ(imported(a), "3");
  auto errors = errors_of(a);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Statement 5: ")) << errors[0];
  EXPECT_EQ(id_name_rows(token), R"([[1,"a"],[2,"b"],[30,"a;b"],[31,"it's; fine"]])");

  // Statements run through the query engine, so they reach the session's history and audit log.
  auto history = call("query_history_handler", request("GET", "/api/query/history", "", token));
  EXPECT_NE(history.res.body.find("DROP TABLE IF EXISTS gone"), std::string::npos) << history.res.body;
  EXPECT_GE(sessions_->audit->count(), 3u);

  // The engine's length limit applies to each statement.
  sessions_->settings.max_sql_length = 20;
  // With max_sql_length at 20, this 48-character statement is over the limit. It comes back as a
  // listed error for statement 1, with status 200 and nothing imported.
  auto long_one = import(token, "sql", "INSERT INTO t VALUES (40, 'far too long for it')", true);
  ASSERT_EQ(long_one.res.status, 200u) << long_one.res.body;
  EXPECT_EQ(imported(long_one), "0");
  ASSERT_EQ(errors_of(long_one).size(), 1u);
  EXPECT_TRUE(errors_of(long_one)[0].starts_with("Statement 1: ")) << errors_of(long_one)[0];
}

TEST_F(ImportRoutes, read_only_mode_refuses_every_import) {
  const std::string token = connect_sample();
  // Read-only mode refuses every format before confirmation or content is looked at, even a script
  // that only selects.
  sessions_->settings.read_only = true;
  struct Case {
    std::string format;
    std::string data;
    bool confirm;
    std::string mode;
  };
  const std::vector<Case> cases = {
      {"csv", "id,name\n5,x\n", false, ""},
      {"csv", "id,name\n5,x\n", true, "overwrite"},
      {"json", R"([{"id":5,"name":"x"}])", false, ""},
      {"sql", "INSERT INTO t VALUES (5, 'x')", true, ""},
      {"sql", "SELECT 1", false, ""},
  };
  for (const auto& c : cases) {
    auto a = import(token, c.format, c.data, c.confirm, c.mode);
    EXPECT_EQ(a.res.status, 403u) << c.format << a.res.body;
    EXPECT_EQ(a.error_code(), "READ_ONLY_MODE") << c.format;
    EXPECT_EQ(a.error_message(), "Read-only mode: operation 'IMPORT' is not permitted") << c.format;
  }
  sessions_->settings.read_only = false;
  // The seeded rows are unchanged once the setting is lifted.
  EXPECT_EQ(id_name_rows(token), R"([[1,"a"],[2,"b"]])");
}

// ---- database servers ----

class ServerImport : public ImportRoutes {
 protected:
  // Connection settings come from environment variables that share a prefix, for example
  // LUMVEX_TEST_PG_HOST. The port is sent as raw number text, and TLS is turned off.
  std::string connect(const std::string& type, const std::string& prefix) {
    JsonValue body = JsonValue::object();
    body.set("type", JsonValue::string(type));
    body.set("host", JsonValue::string(env_or_empty((prefix + "HOST").c_str())));
    body.set("port", JsonValue::number_text(env_or_empty((prefix + "PORT").c_str())));
    body.set("username", JsonValue::string(env_or_empty((prefix + "USER").c_str())));
    body.set("password", JsonValue::string(env_or_empty((prefix + "PASSWORD").c_str())));
    body.set("database", JsonValue::string(env_or_empty((prefix + "DATABASE").c_str())));
    body.set("ssl_mode", JsonValue::string("disable"));
    auto a = call("connect_handler", request("POST", "/api/connect", write_json(body)));
    EXPECT_EQ(a.res.status, 200u) << a.res.body;
    return a.data_text("token");
  }
  void TearDown() override {
    // A skipped test never connected, so token_ is empty and nothing is dropped; drop failures are
    // ignored.
    if (!token_.empty()) {
      for (const auto& t : dropped_) {
        auto dropped = run_sql(token_, "DROP TABLE IF EXISTS " + t);
        (void)dropped;
      }
    }
    ImportRoutes::TearDown();
  }
  // A fresh table of this test; dropped at the end.
  std::string table(const std::string& stem) {
    // The process id keeps concurrent runs on one server apart, and any table left by an earlier
    // run is dropped first.
    std::string name = "imp_" + stem + "_" + std::to_string(::getpid());
    auto dropped = run_sql(token_, "DROP TABLE IF EXISTS " + name);
    (void)dropped;
    dropped_.push_back(name);
    // table_ is retargeted so that import and id_name_rows act on the new table.
    table_ = name;
    return name;
  }
  void seed_id_name(const std::string& text_type, const std::string& suffix = "") {
    const std::string t = table("idname");
    // The table holds the same two seeded rows as the sample table, so the shared refusal checks
    // apply unchanged.
    exec(token_, "CREATE TABLE " + t + "(id integer PRIMARY KEY, name " + text_type + " NOT NULL)" + suffix);
    exec(token_, "INSERT INTO " + t + " VALUES (1, 'a'), (2, 'b')");
  }
  void seed_id_text(const std::string& suffix = "") {
    exec(token_, "CREATE TABLE " + table("texts") + "(id integer PRIMARY KEY, v text)" + suffix);
  }
  // Runs the statement through the query route on the session and returns the first cell of the
  // first row as text, or an empty string when there are no rows.
  std::string setting(const std::string& sql) {
    auto a = query(token_, sql);
    EXPECT_EQ(a.res.status, 200u) << a.res.body;
    const JsonValue* rows = a.json.find("data") ? a.json.find("data")->find("rows") : nullptr;
    return rows && !rows->as_array().empty() ? rows->as_array()[0].as_array()[0].as_string() : "";
  }

  std::string token_;
  std::vector<std::string> dropped_;
};

class PostgresImport : public ServerImport {
 protected:
  void SetUp() override {
    ServerImport::SetUp();
    // Skips unless LUMVEX_TEST_PG_PORT is set; the factory must be in place before connect_handler
    // is called.
    if (env_or_empty("LUMVEX_TEST_PG_PORT").empty()) GTEST_SKIP() << "LUMVEX_TEST_PG_* not set";
    sessions_->postgres = std::make_shared<postgres::PostgresDriverFactory>();
    token_ = connect("PostgreSQL", "LUMVEX_TEST_PG_");
    ASSERT_FALSE(token_.empty());
    // PostgreSQL tables live in public, not in SQLite's main.
    schema_ = "public";
  }
};

TEST_F(PostgresImport, refused_overwrite_leaves_the_table_unchanged) {
  // Creates and seeds a pid-named table before running the shared refusal cases.
  seed_id_name("text");
  expect_refused_overwrites_change_nothing(token_);
}

TEST_F(PostgresImport, texts_round_trip_whatever_the_string_setting) {
  seed_id_text();
  expect_texts_round_trip(token_);
  // The pinned connection the import runs on reads backslashes in plain literals now.
  setting("SET standard_conforming_strings = off");
  ASSERT_EQ(setting("SHOW standard_conforming_strings"), "off");
  expect_texts_round_trip(token_);
}

TEST_F(PostgresImport, cells_keep_their_column_type_and_decimal_digits) {
  const std::string t = table("typed");
  // numeric(30,10) holds more digits than a double can, so the amount reads back exactly only if
  // the cell reaches the server as text; reading it with ::text keeps the comparison exact.
  exec(token_, "CREATE TABLE " + t + "(code text, n integer, amount numeric(30,10), ok boolean)");
  for (const std::string mode : {"", "overwrite"}) {
    exec(token_, "DELETE FROM " + t);
    auto a = import(token_, "csv", "code,n,amount,ok\n007,007,12345678901234567890.0123456789,TRUE\n", true, mode);
    ASSERT_EQ(a.res.status, 200u) << mode << a.res.body;
    EXPECT_TRUE(errors_of(a).empty()) << mode << a.res.body;
    EXPECT_EQ(rows_json(token_, "SELECT code, n, amount::text, ok::text FROM " + t),
              R"([["007",7,"12345678901234567890.0123456789","true"]])")
        << mode;
  }
}

TEST_F(PostgresImport, dollar_quoted_bodies_are_not_split) {
  seed_id_name("text");
  const std::string fn = "imp_fn_" + std::to_string(::getpid());
  // The semicolons inside the $body$ quotes must stay in the function body; only the three
  // top-level statements are split, and all three succeed.
  const std::string script = "CREATE FUNCTION " + fn + "() RETURNS text AS $body$ BEGIN RETURN 'x;y'; END; $body$" +
                             " LANGUAGE plpgsql;\nINSERT INTO " + table_ + " VALUES (40, " + fn + "());\n" +
                             "DROP FUNCTION " + fn + "();";
  auto a = import(token_, "sql", script, true);
  ASSERT_EQ(a.res.status, 200u) << a.res.body;
  EXPECT_EQ(imported(a), "3");
  EXPECT_TRUE(errors_of(a).empty()) << a.res.body;
  EXPECT_EQ(id_name_rows(token_), R"([[1,"a"],[2,"b"],[40,"x;y"]])");
}

class MariadbImport : public ServerImport {
 protected:
  void SetUp() override {
    ServerImport::SetUp();
    if (env_or_empty("LUMVEX_TEST_MYSQL_PORT").empty()) GTEST_SKIP() << "LUMVEX_TEST_MYSQL_* not set";
    sessions_->mysql = std::make_shared<mysql::MysqlDriverFactory>();
    token_ = connect("mysql", "LUMVEX_TEST_MYSQL_");
    ASSERT_FALSE(token_.empty());
    // For MariaDB the schema is the test database itself.
    schema_ = env_or_empty("LUMVEX_TEST_MYSQL_DATABASE");
  }
};

TEST_F(MariadbImport, refused_overwrite_leaves_the_table_unchanged) {
  // InnoDB gives the table transactions, which the overwrite rollback depends on.
  seed_id_name("varchar(20)", " ENGINE=InnoDB");
  expect_refused_overwrites_change_nothing(token_);
}

TEST_F(MariadbImport, texts_round_trip_with_and_without_backslash_escapes) {
  seed_id_text(" ENGINE=InnoDB");
  expect_texts_round_trip(token_);
  // The pinned connection the import runs on now takes backslashes as plain characters.
  setting("SET SESSION sql_mode = CONCAT(@@SESSION.sql_mode, ',NO_BACKSLASH_ESCAPES')");
  ASSERT_NE(setting("SELECT @@SESSION.sql_mode").find("NO_BACKSLASH_ESCAPES"), std::string::npos);
  expect_texts_round_trip(token_);
}

}  // namespace
}  // namespace lumvex::server::routes::testing
