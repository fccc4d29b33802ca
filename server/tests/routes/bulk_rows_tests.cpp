// Batched imports and streamed exports on SQLite files and the test PostgreSQL server
// (scripts/services): every row of a batch comes out as insert_row alone would have left it,
// errors past the first 100 are counted, and a streamed export is the file one page gave.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "lumvex/core/json/writer.hpp"
#include "lumvex/ops/export/result_export.hpp"
#include "lumvex/postgres/postgres_driver.hpp"
#include "route_fixture.hpp"

namespace lumvex::server::routes::testing {
namespace {

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class BulkRows : public RouteTest {
 protected:
  Answer import_json(const std::string& token, const std::string& table, const std::string& data,
                     bool overwrite = false) {
    JsonValue body = JsonValue::object();
    body.set("schema", JsonValue::string(schema_));
    body.set("table", JsonValue::string(table));
    body.set("format", JsonValue::string("json"));
    body.set("data", JsonValue::string(data));
    body.set("mode", JsonValue::string(overwrite ? "overwrite" : ""));
    body.set("confirm", JsonValue::boolean(overwrite));
    return call("import_handler", request("POST", "/api/import", write_json(body), token));
  }
  Answer export_table(const std::string& token, const std::string& table, const std::string& format,
                      std::uint32_t rows) {
    JsonValue body = JsonValue::object();
    body.set("schema", JsonValue::string(schema_));
    body.set("table", JsonValue::string(table));
    body.set("format", JsonValue::string(format));
    body.set("max_rows", JsonValue::unsigned_integer(rows));
    return call("export_handler", request("POST", "/api/export", write_json(body), token));
  }
  DriverPtr driver(const std::string& token) { return sessions_->session_handles(token).value().driver; }
  void exec(const std::string& token, const std::string& sql) {
    auto task = [](DriverPtr d, std::string text) -> AsyncResult<StatementResult> { co_return co_await d->execute(text); };
    auto r = runner_.run(task(driver(token), sql));
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().debug_string();
  }
  std::string rows_json(const std::string& token, const std::string& sql) {
    auto task = [](DriverPtr d, std::string text) -> AsyncResult<StatementResult> { co_return co_await d->execute(text); };
    auto r = runner_.run(task(driver(token), sql));
    if (!r || !r->rows()) return "error: " + (r ? std::string("no rows") : r.error().debug_string());
    JsonValue::Array rows;
    for (const Row& row : r->rows()->rows) {
      JsonValue::Array cells;
      for (const auto& c : row) cells.push_back(ops::cell_to_json(c));
      rows.push_back(JsonValue::array(std::move(cells)));
    }
    return write_json(JsonValue::array(std::move(rows)));
  }
  // Each row through insert_row alone, in order: the indexes of the rows that failed.
  std::vector<std::size_t> one_at_a_time(const std::string& token, const std::string& table, const std::string& data) {
    auto task = [](DriverPtr d, std::string schema, std::string name, std::string text) -> Task<std::vector<std::size_t>> {
      std::vector<std::size_t> failed;
      const auto rows = parse_json(text).value();
      for (std::size_t i = 0; i < rows.as_array().size(); ++i) {
        auto done = co_await d->insert_row(schema, name, rows.as_array()[i].as_object());
        if (!done) failed.push_back(i);
      }
      co_return failed;
    };
    return runner_.run(task(driver(token), schema_, table, data));
  }
  static std::vector<std::string> errors_of(const Answer& a) {
    std::vector<std::string> out;
    const JsonValue* d = a.json.find("data");
    if (const JsonValue* e = d ? d->find("errors") : nullptr)
      for (const auto& t : e->as_array()) out.push_back(t.as_string());
    return out;
  }
  static std::vector<std::size_t> failed_rows(const Answer& a) {
    std::vector<std::size_t> out;
    for (const auto& e : errors_of(a)) {
      EXPECT_TRUE(e.starts_with("Row ")) << e;
      out.push_back(std::stoul(e.substr(4)));
    }
    return out;
  }

  // Imports the rows into `table` and, one at a time through insert_row, into a copy made by
  // the same statements; both tables (and what each statement list names with {t} besides)
  // must end alike, and the import must report exactly the rows insert_row refused.
  void expect_import_matches_one_at_a_time(const std::string& token, const std::vector<std::string>& create,
                                           const std::string& data, const std::vector<std::string>& compare) {
    auto make = [&](const std::string& t) {
      for (std::string sql : create) {
        for (std::size_t at; (at = sql.find("{t}")) != std::string::npos;) sql.replace(at, 3, t);
        exec(token, sql);
      }
    };
    const std::string a = "bulk_a_" + std::to_string(::getpid()), b = "bulk_b_" + std::to_string(::getpid());
    make(a);
    make(b);
    auto imported = import_json(token, a, data);
    ASSERT_EQ(imported.res.status, 200u) << imported.res.body.substr(0, 500);
    auto reference = one_at_a_time(token, b, data);
    // The answer lists the first 100 failures and counts the rest.
    const JsonValue* rest = imported.json.find("data")->find("errors_not_listed");
    EXPECT_EQ(failed_rows(imported).size() + (rest ? std::stoull(rest->number()) : 0), reference.size());
    if (reference.size() > 100) reference.resize(100);
    EXPECT_EQ(failed_rows(imported), reference) << imported.res.body.substr(0, 500);
    for (std::string sql : compare) {
      std::string sa = sql, sb = sql;
      for (std::size_t at; (at = sa.find("{t}")) != std::string::npos;) sa.replace(at, 3, a);
      for (std::size_t at; (at = sb.find("{t}")) != std::string::npos;) sb.replace(at, 3, b);
      EXPECT_EQ(rows_json(token, sa), rows_json(token, sb)) << sql;
    }
  }

  std::string connect_postgres() {
    JsonValue body = JsonValue::object();
    body.set("type", JsonValue::string("PostgreSQL"));
    for (const auto& [member, variable] : {std::pair{"host", "HOST"}, std::pair{"username", "USER"},
                                           std::pair{"password", "PASSWORD"}, std::pair{"database", "DATABASE"}})
      body.set(member, JsonValue::string(env_text(("LUMVEX_TEST_PG_" + std::string(variable)).c_str())));
    body.set("port", JsonValue::number_text(env_text("LUMVEX_TEST_PG_PORT")));
    body.set("ssl_mode", JsonValue::string("disable"));
    sessions_->postgres = std::make_shared<postgres::PostgresDriverFactory>();
    auto a = call("connect_handler", request("POST", "/api/connect", write_json(body)));
    EXPECT_EQ(a.res.status, 200u) << a.res.body;
    schema_ = "public";
    return a.data_text("token");
  }

  std::string schema_ = "main";
};

// A JSON array of objects {"id": i, <text>: "text i"} for i in [0, n); row dup_at takes
// the id dup_of.
std::string id_rows(std::size_t n, std::size_t dup_at = SIZE_MAX, std::size_t dup_of = 0,
                    std::string_view text = "v") {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    out += fmt::format(R"({{"id":{},"{}":"text {}"}})", i == dup_at ? dup_of : i, text, i);
  }
  return out + "]";
}

TEST_F(BulkRows, errors_past_the_first_hundred_are_counted) {
  const std::string token = connect_sample();
  exec(token, "CREATE TABLE needs (id INTEGER PRIMARY KEY, name TEXT NOT NULL)");
  struct Case {
    std::size_t rows;
    std::size_t listed;
    std::optional<std::uint64_t> not_listed;
  };
  for (const Case c : {Case{100, 100, std::nullopt}, Case{101, 100, 1}, Case{25000, 100, 24900}}) {
    std::string data = "[";
    for (std::size_t i = 0; i < c.rows; ++i) data += i ? ",{}" : "{}";
    auto a = import_json(token, "needs", data + "]");
    ASSERT_EQ(a.res.status, 200u) << a.res.body.substr(0, 300);
    const auto errors = errors_of(a);
    ASSERT_EQ(errors.size(), c.listed) << c.rows;
    EXPECT_EQ(errors.front(), "Row 0: Query failed: NOT NULL constraint failed: needs.name");
    EXPECT_TRUE(errors.back().starts_with("Row " + std::to_string(c.listed - 1) + ": ")) << errors.back();
    const JsonValue* rest = a.json.find("data")->find("errors_not_listed");
    EXPECT_EQ(rest ? std::optional<std::uint64_t>(std::stoull(rest->number())) : std::nullopt, c.not_listed) << c.rows;
  }
}

TEST_F(BulkRows, sqlite_rows_come_out_as_one_at_a_time) {
  const std::string token = connect_sample();
  // Rows 3 and 6 repeat a key; on the first table the conflict rolls back the whole
  // transaction, which must not take the batch's earlier rows with it.
  const std::string data =
      R"([{"id":1,"v":"a"},{"id":2,"v":"b"},{"id":3,"v":null},{"id":1,"v":"again"},{"id":4,"v":"d"},)"
      R"({"id":"five","v":"e"},{"id":2,"v":"dup"},{"id":6,"v":"f"}])";
  const std::vector<std::vector<std::string>> tables = {
      {"CREATE TABLE {t} (id INTEGER PRIMARY KEY ON CONFLICT ROLLBACK, v TEXT)"},
      {"CREATE TABLE {t} (id INTEGER PRIMARY KEY, v TEXT NOT NULL ON CONFLICT FAIL)"},
      {"CREATE TABLE {t} (id INTEGER PRIMARY KEY, v TEXT CHECK (v <> 'd'))"},
  };
  for (const auto& create : tables) {
    SCOPED_TRACE(create[0]);
    expect_import_matches_one_at_a_time(token, create, data, {"SELECT id, v FROM {t} ORDER BY id"});
    exec(token, "DROP TABLE bulk_a_" + std::to_string(::getpid()));
    exec(token, "DROP TABLE bulk_b_" + std::to_string(::getpid()));
  }
}

TEST_F(BulkRows, overwrite_in_batches_names_the_failing_row_and_changes_nothing) {
  const std::string token = connect_sample();
  // Row 777 repeats the key of row 3, within the second multi-row statement.
  auto refused = import_json(token, "t", id_rows(1200, 777, 3, "name"), true);
  EXPECT_EQ(refused.res.status, 400u);
  EXPECT_TRUE(refused.error_message().starts_with("Import error: Overwrite rolled back, table unchanged: Row 777: "))
      << refused.error_message();
  EXPECT_EQ(rows_json(token, "SELECT id, name FROM t ORDER BY id"), R"([[1,"a"],[2,"b"]])");
}

TEST_F(BulkRows, streamed_export_is_the_file_one_page_gave) {
  const std::string token = connect_sample();
  // About 1.5 MB in each form: past what is gathered before the answer starts, so the rest
  // goes out as it is written.
  exec(token, "CREATE TABLE wide (id INTEGER PRIMARY KEY, a TEXT, b REAL, c BLOB, d TEXT)");
  exec(token,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
       "INSERT INTO wide SELECT i, CASE i % 3 WHEN 0 THEN 'x,\"y\"' || i WHEN 1 THEN NULL ELSE '=' || i END, "
       "i / 7.0, CASE WHEN i % 5 = 0 THEN x'00ff' END, hex(randomblob(300)) FROM n");
  auto page = [](DriverPtr d) -> AsyncResult<QueryResult> {
    TablePageQuery q;
    q.page = 1;
    q.page_size = 2400;
    co_return co_await d->select_rows("main", "wide", q);
  };
  const QueryResult whole = runner_.run(page(driver(token))).value();
  ASSERT_EQ(whole.rows.size(), 2400u);
  const DriverPtr d = driver(token);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"csv", ops::export_csv(whole)},
      {"json", ops::export_json(whole)},
      {"sql", ops::export_sql(*d, "main", "wide", whole)},
  };
  for (const auto& [format, want] : cases) {
    auto a = export_table(token, "wide", format, 2400);
    ASSERT_EQ(a.res.status, 200u) << format;
    EXPECT_FALSE(a.cut) << format;
    EXPECT_EQ(a.res.body, want) << format;
  }
  // An empty table still gives the file's frame.
  exec(token, "CREATE TABLE vacant (id INTEGER PRIMARY KEY, a TEXT)");
  EXPECT_EQ(export_table(token, "vacant", "csv", 10).res.body, "id,a\n");
  EXPECT_EQ(export_table(token, "vacant", "json", 10).res.body, "[]");
}

class PostgresBulkRows : public BulkRows {
 protected:
  void SetUp() override {
    BulkRows::SetUp();
    if (env_text("LUMVEX_TEST_PG_PORT").empty()) GTEST_SKIP() << "LUMVEX_TEST_PG_* not set";
    token_ = connect_postgres();
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override {
    if (!token_.empty()) {
      const std::string pid = std::to_string(::getpid());
      for (const std::string& t : {"bulk_a_" + pid, "bulk_b_" + pid, "bulk_a_" + pid + "_log", "bulk_b_" + pid + "_log",
                                  "bulk_export_" + pid}) {
        auto task = [](DriverPtr d, std::string sql) -> AsyncResult<StatementResult> { co_return co_await d->execute(sql); };
        (void)runner_.run(task(driver(token_), "DROP TABLE IF EXISTS " + t + " CASCADE"));
      }
    }
    BulkRows::TearDown();
  }
  std::string token_;
};

// As JSON text: a tab, a backslash before N (COPY's null), two backslashes, a line break.
constexpr const char* kAwkward = "tab\\there, \\\\N and \\\\\\\\ back\\nslash";

TEST_F(PostgresBulkRows, rows_come_out_as_one_at_a_time_on_every_kind_of_table) {
  // Bad rows spread over a batch: halves are tried again until each is found.
  std::string data = "[";
  for (int i = 0; i < 3000; ++i) {
    if (i) data += ",";
    if (i == 5 || i == 1717) data += R"({"id":"not a number","v":"x"})";
    else if (i == 2999) data += R"({"id":7,"v":"dup of 7"})";
    else if (i == 100) data += R"({"id":100,"v":null})";
    else data += fmt::format(R"({{"id":{},"v":"{}"}})", i, i % 4 == 0 ? kAwkward : "plain");
  }
  data += "]";
  struct Case {
    const char* what;
    std::vector<std::string> create;
    std::vector<std::string> compare;
  };
  const std::vector<Case> cases = {
      {"a plain table", {"CREATE TABLE {t} (id int PRIMARY KEY, v text NOT NULL)"},
       {"SELECT id, v FROM {t} ORDER BY id"}},
      {"a table whose rule sends the rows elsewhere",
       {"CREATE TABLE {t}_log (id int, v text)", "CREATE TABLE {t} (id int PRIMARY KEY, v text)",
        "CREATE RULE keep AS ON INSERT TO {t} DO INSTEAD INSERT INTO {t}_log VALUES (NEW.id, NEW.v)"},
       {"SELECT count(*) FROM {t}", "SELECT id, v FROM {t}_log ORDER BY id, v"}},
      {"an identity column that takes no value",
       {"CREATE TABLE {t} (id int GENERATED ALWAYS AS IDENTITY, v text)"}, {"SELECT count(*) FROM {t}"}},
      {"a trigger that refuses some rows",
       {"CREATE TABLE {t} (id int PRIMARY KEY, v text)",
        "CREATE FUNCTION {t}_check() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.id % 1000 = 999 THEN "
        "RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$",
        "CREATE TRIGGER refuse BEFORE INSERT ON {t} FOR EACH ROW EXECUTE FUNCTION {t}_check()"},
       {"SELECT id, v FROM {t} ORDER BY id"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_import_matches_one_at_a_time(token_, c.create, data, c.compare);
    const std::string pid = std::to_string(::getpid());
    for (const char* t : {"bulk_a_", "bulk_b_"}) {
      exec(token_, "DROP TABLE IF EXISTS " + std::string(t) + pid + " CASCADE");
      exec(token_, "DROP TABLE IF EXISTS " + std::string(t) + pid + "_log");
      exec(token_, "DROP FUNCTION IF EXISTS " + std::string(t) + pid + "_check() CASCADE");
    }
  }
}

TEST_F(PostgresBulkRows, streamed_export_is_the_file_one_page_gave) {
  const std::string t = "bulk_export_" + std::to_string(::getpid());
  exec(token_, "CREATE TABLE " + t + " (id int PRIMARY KEY, a text, n numeric, at timestamptz, j jsonb, b bytea)");
  exec(token_, "INSERT INTO " + t +
                   " SELECT i, CASE WHEN i % 3 = 0 THEN NULL ELSE 'x,\"' || i END, i / 7.0, "
                   "timestamptz '2024-01-01 00:00:00+00' + i * interval '1 minute', jsonb_build_object('i', i), "
                   "CASE WHEN i % 4 = 0 THEN '\\x00ff'::bytea END FROM generate_series(1, 2500) i");
  auto page = [](DriverPtr d, std::string table) -> AsyncResult<QueryResult> {
    TablePageQuery q;
    q.page = 1;
    q.page_size = 2300;
    co_return co_await d->select_rows("public", table, q);
  };
  const QueryResult whole = runner_.run(page(driver(token_), t)).value();
  ASSERT_EQ(whole.rows.size(), 2300u);
  const DriverPtr d = driver(token_);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"csv", ops::export_csv(whole)},
      {"json", ops::export_json(whole)},
      {"sql", ops::export_sql(*d, "public", t, whole)},
  };
  for (const auto& [format, want] : cases) {
    auto a = export_table(token_, t, format, 2300);
    ASSERT_EQ(a.res.status, 200u) << format;
    EXPECT_EQ(a.res.body, want) << format;
  }
}

TEST_F(PostgresBulkRows, overwrite_in_batches_names_the_failing_row_and_changes_nothing) {
  const std::string t = "bulk_a_" + std::to_string(::getpid());
  exec(token_, "CREATE TABLE " + t + " (id int PRIMARY KEY, v text)");
  exec(token_, "INSERT INTO " + t + " VALUES (1, 'kept')");
  auto refused = import_json(token_, t, id_rows(1200, 777, 3), true);
  EXPECT_EQ(refused.res.status, 400u);
  EXPECT_TRUE(refused.error_message().starts_with("Import error: Overwrite rolled back, table unchanged: Row 777: "))
      << refused.error_message();
  EXPECT_EQ(rows_json(token_, "SELECT id, v FROM " + t), R"([[1,"kept"]])");
  auto done = import_json(token_, t, id_rows(1200), true);
  ASSERT_EQ(done.res.status, 200u) << done.res.body;
  EXPECT_EQ(rows_json(token_, "SELECT count(*), sum(id) FROM " + t), "[[1200,719400]]");
}

}  // namespace
}  // namespace lumvex::server::routes::testing
