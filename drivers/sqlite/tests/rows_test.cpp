/*
 * Exercises the SQLite driver's table-page, filter, sort, row-editing, table-creation and metadata
 * calls against a database built with a raw SQLite handle. The fixture writes a 120-row `items`
 * table and an `empty` table through RawDb. It closes that handle, then opens the driver on the
 * same file, so the driver sees the committed schema. Each driver call returns a task that `run`
 * drives to completion. Results are checked either on the returned QueryResult or by reading the
 * file again through RawDb. Each test gets a fresh fixture and temporary directory, so no state
 * carries from one test to the next.
 */
#include <fmt/format.h>

#include "sqlite_test_support.hpp"

namespace lumvex::sqlite {
namespace {
using testing::RawDb;
using testing::SqliteTest;

// Shorthands for JSON values: `str` gives a JSON string and `num` a number kept as its text, so
// values such as "1e400" or a 20-digit integer reach the driver exactly as written.
JsonValue str(std::string s) { return JsonValue::string(std::move(s)); }
JsonValue num(std::string s) { return JsonValue::number_text(std::move(s)); }

// Builds the ordered column/value list taken by insert_row and update_row; the order follows the
// initializer list.
RowValues row_of(std::initializer_list<std::pair<const char*, JsonValue>> members) {
  RowValues out;
  for (const auto& [k, v] : members) out.push_back({k, v});
  return out;
}

// Wraps name/cell pairs in the Composite form of PrimaryKeyValue, the only form the edit calls
// accept, as key_conditions_refuse_single_and_empty_keys shows.
PrimaryKeyValue composite(std::initializer_list<std::pair<const char*, CellValue>> pairs) {
  PrimaryKeyValue::Composite c;
  for (const auto& [k, v] : pairs) c.emplace_back(k, v);
  return PrimaryKeyValue{std::move(c)};
}

class SqliteRows : public SqliteTest {
 protected:
  // The recursive CTE yields x = 1..120. name is 'item 001'..'item 120', flag is 1 for odd x, data
  // holds a blob only at x = 7, score is x / 4.0 (so 120 gives 30.0), and the quoted column
  // "odd""col" is 'five' only at x = 5.
  void SetUp() override {
    path = dir.file("rows.db");
    {
      // The raw handle lives in its own scope so it is closed before the driver opens the file.
      RawDb raw(path);
      raw.exec(
          "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, flag BOOLEAN, data BLOB, score REAL, "
          "\"odd\"\"col\" TEXT);"
          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 120) "
          "INSERT INTO items SELECT x, printf('item %03d', x), x % 2, CASE WHEN x = 7 THEN X'CAFE' END, "
          "x / 4.0, CASE WHEN x = 5 THEN 'five' END FROM c;"
          "CREATE TABLE empty(a INTEGER NOT NULL DEFAULT 3, b TEXT);");
    }
    driver = open(path);
    ASSERT_TRUE(driver);
  }
  void TearDown() override { driver.reset(); }

  // Runs select_rows on the main schema and reports a failure through gtest instead of stopping
  // the test; a failed call yields an empty QueryResult so later checks still run.
  QueryResult page(TablePageQuery q, std::string_view table = "items") {
    auto r = run(driver->select_rows("main", table, q));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : QueryResult{};
  }
  // Reads column 0 of each row as int64; std::get throws if a cell holds another alternative, so
  // use this only on pages whose first column is the integer id.
  std::vector<std::int64_t> ids(const QueryResult& q) {
    std::vector<std::int64_t> out;
    for (const auto& row : q.rows) out.push_back(std::get<std::int64_t>(row[0].v));
    return out;
  }

  std::string path;
  DriverPtr driver;
};

TEST_F(SqliteRows, pages_count_from_one) {
  // Page 0 is read as page 1: both give the same first 50 ids.
  auto first = page({0, 50, {}, {}});
  EXPECT_EQ(ids(first), ids(page({1, 50, {}, {}})));
  EXPECT_EQ(first.rows.size(), 50u);
  // total_rows counts every row of the table, not just the 50 on this page.
  EXPECT_EQ(first.total_rows, 120u);
  EXPECT_FALSE(first.truncated);
  // Page 3 of size 50 starts after 100 rows and holds the remaining 20, beginning at id 101.
  auto third = page({3, 50, {}, {}});
  ASSERT_EQ(third.rows.size(), 20u);
  EXPECT_EQ(ids(third).front(), 101);
  // A page with rows describes result columns, not catalogue ones.
  EXPECT_EQ(third.columns[0], (Column{"id", "INTEGER", true, std::nullopt, false}));
  // Even the largest uint32 page number yields an empty page, so the offset derived from it does
  // not land back inside the table.
  auto far = page({4294967295u, 50, {}, {}});
  EXPECT_TRUE(far.rows.empty());
}

TEST_F(SqliteRows, empty_pages_list_catalogue_columns) {
  // A page size of zero returns no rows, yet the columns still come from the catalogue: all six of
  // items.
  auto none = page({1, 0, {}, {}});
  EXPECT_TRUE(none.rows.empty());
  EXPECT_EQ(none.columns.size(), 6u);
  auto empty = page({1, 50, {}, {}}, "empty");
  // Catalogue columns carry nullability and the declared default text: a is NOT NULL with default
  // "3", b is nullable.
  std::vector<Column> expected = {{"a", "INTEGER", false, "3", false}, {"b", "TEXT", true, "", false}};
  EXPECT_EQ(empty.columns, expected);
  EXPECT_EQ(empty.total_rows, 0u);
}

TEST_F(SqliteRows, filters_write_values_by_column_affinity) {
  struct Case {
    std::vector<Filter> filters;
    std::vector<std::int64_t> ids;
  } cases[] = {
      // As text '115' would sort after every integer and match nothing.
      {{{"id", FilterOperator::Gt, str(" 115 ")}}, {116, 117, 118, 119, 120}},
      {{{"id", FilterOperator::Le, num("2")}}, {1, 2}},
      {{{"flag", FilterOperator::Eq, str("yes")}, {"id", FilterOperator::Lt, str("6")}}, {1, 3, 5}},
      {{{"data", FilterOperator::Eq, str("0xcafe")}}, {7}},
      {{{"score", FilterOperator::Ge, str("29.75")}}, {119, 120}},
      {{{"name", FilterOperator::Like, str("item 01_")}}, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
      {{{"odd\"col", FilterOperator::IsNotNull, JsonValue::null()}}, {5}},
      {{{"data", FilterOperator::IsNull, str("ignored")}, {"id", FilterOperator::Lt, num("3")}}, {1, 2}},
      {{{"id", FilterOperator::In, JsonValue::array({str("3"), num("4")})}}, {3, 4}},
      {{{"id", FilterOperator::NotIn, JsonValue::array({})}, {"id", FilterOperator::Lt, num("2")}}, {1}},
      {{{"id", FilterOperator::Between, JsonValue::array({str("8"), num("10")})}}, {8, 9, 10}},
      {{{"name", FilterOperator::Eq, str("x' OR '1'='1")}}, {}},
  };
  // For each case the filters are combined with AND, and the page ids, its total_rows and a
  // separate count_rows call must all agree. The string values are converted to the column's
  // affinity: " 115 " compares as an integer, "yes" matches flag 1, "0xcafe" matches the blob at
  // id 7, and "29.75" compares as REAL. IsNull ignores its value, NotIn with an empty array
  // excludes nothing, and Between takes a two-element array. A value holding quotes is compared as
  // a literal, so it matches no name.
  for (const auto& c : cases) {
    auto q = page({1, 200, {}, c.filters});
    // The first filter's column names the failing case in the gtest output.
    EXPECT_EQ(ids(q), c.ids) << c.filters[0].column;
    EXPECT_EQ(q.total_rows, c.ids.size());
    auto n = run(driver->count_rows("main", "items", c.filters));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.ids.size());
  }
  // An unknown column fails the whole call with SQLite's own message instead of returning an empty
  // page.
  auto bad = run(driver->select_rows("main", "items", {1, 10, {}, {{"nope", FilterOperator::Eq, num("1")}}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), AppError::query("no such column: nope"));
}

// Without a sort a page goes in key order, else in rowid order; a view has neither.
TEST_F(SqliteRows, pages_keep_their_rows_in_key_order) {
  {
    // keyed has a TEXT primary key inserted out of order. pairs is WITHOUT ROWID, with key (a, b)
    // declared in the reverse of its column order. loose has no key: deleting 3 and inserting it
    // again gives that row the highest rowid. lv is a view over loose.
    RawDb raw(path);
    raw.exec(
        "CREATE TABLE keyed(code TEXT PRIMARY KEY, n INTEGER);"
        "INSERT INTO keyed VALUES ('c', 3), ('a', 1), ('d', 4), ('b', 2);"
        "CREATE TABLE pairs(b INTEGER, a INTEGER, PRIMARY KEY (a, b)) WITHOUT ROWID;"
        "INSERT INTO pairs VALUES (2, 1), (1, 2), (1, 1);"
        "CREATE TABLE loose(n INTEGER);"
        "INSERT INTO loose VALUES (3), (1), (2);"
        "DELETE FROM loose WHERE n = 3; INSERT INTO loose VALUES (3);"
        "CREATE VIEW lv AS SELECT n FROM loose;");
  }
  // Reads one column of the first page as strings, with integers run through to_string, so text
  // and integer cells compare alike.
  auto cells = [&](std::string_view table, std::size_t column) {
    std::vector<std::string> out;
    for (const auto& row : page({1, 10, {}, {}}, table).rows) {
      const CellView c = row.cell(column);
      out.push_back(c.kind() == CellKind::Text ? c.text() : std::to_string(c.integer()));
    }
    return out;
  };
  EXPECT_EQ(cells("keyed", 0), (std::vector<std::string>{"a", "b", "c", "d"}));
  // pairs comes back in (a, b) order: column 1 (a) reads 1, 1, 2, and column 0 (b) reads 1, 2, 1.
  EXPECT_EQ(cells("pairs", 1), (std::vector<std::string>{"1", "1", "2"}));
  EXPECT_EQ(cells("pairs", 0), (std::vector<std::string>{"1", "2", "1"}));
  // loose follows rowid order, so the reinserted 3 comes last.
  EXPECT_EQ(cells("loose", 0), (std::vector<std::string>{"1", "2", "3"}));
  // A view has neither key nor rowid, so only its row count is checked.
  EXPECT_EQ(cells("lv", 0).size(), 3u);
  // An edit keeps the row where it was.
  auto edited = run(driver->update_row("main", "keyed", composite({{"code", CellValue::text("a")}}),
                                       row_of({{"n", num("10")}})));
  ASSERT_TRUE(edited);
  // After n is set to 10 on key 'a', that row is still first, so the order comes from the key, not
  // from the edited value.
  EXPECT_EQ(cells("keyed", 1).front(), "10");
}

// An empty RowValues inserts one row of declared defaults: a takes 3 and b stays NULL.
TEST_F(SqliteRows, a_row_of_defaults_inserts_default_values) {
  ASSERT_TRUE(run(driver->insert_row("main", "empty", RowValues{})));
  RawDb raw(path);
  EXPECT_EQ(raw.column("SELECT a || '/' || ifnull(b, 'null') FROM empty"), "3/null");
}

TEST_F(SqliteRows, sorts_by_each_entry_in_order) {
  // Sort entries apply in order. flag descending puts the odd ids (flag 1) first, then id
  // descending gives 119, 117, 115 on a three-row page.
  auto q = page({1, 3, {{"flag", SortDirection::Desc}, {"id", SortDirection::Desc}}, {}});
  EXPECT_EQ(ids(q), (std::vector<std::int64_t>{119, 117, 115}));
}

// Edits through a table whose name tries to end the statement early.
TEST_F(SqliteRows, edits_by_composite_key_leave_other_tables_intact) {
  // The table name holds a double quote, a semicolon and a comment marker. The driver has to quote
  // it as a single identifier, and the later check that t still has its row proves it did.
  const std::string table = "x\"; DROP TABLE t; --";
  {
    RawDb raw(path);
    raw.exec("CREATE TABLE t(keep); INSERT INTO t VALUES (1);");
    // The raw CREATE doubles the embedded quote to spell the same name.
    raw.exec("CREATE TABLE \"x\"\"; DROP TABLE t; --\"(a TEXT, b INTEGER, v, PRIMARY KEY (a, b))");
  }
  // A key holding a single quote and a backslash must round-trip as bound text for the later
  // update to find it.
  const std::string tricky = "it's \\ here";
  ASSERT_TRUE(run(driver->insert_row("main", table, row_of({{"a", str(tricky)}, {"b", num("1")}, {"v", str("one")}}))));
  ASSERT_TRUE(run(driver->insert_row("main", table, row_of({{"a", str("k2")}, {"b", num("2")}, {"v", JsonValue::null()}}))));
  // v has no declared type. The final typeof check shows how each value is stored: the object as
  // its JSON text, 1e400 as text, the 20-digit integer as a REAL, and true as integer 1.
  ASSERT_TRUE(run(driver->insert_row(
      "main", table,
      row_of({{"a", str("k3")}, {"b", num("3")}, {"v", JsonValue::object({{"n", JsonValue::array({num("1")})}})}}))));
  ASSERT_TRUE(run(driver->insert_row("main", table, row_of({{"a", str("k4")}, {"b", num("4")}, {"v", num("1e400")}}))));
  ASSERT_TRUE(run(driver->insert_row(
      "main", table, row_of({{"a", str("k5")}, {"b", num("5")}, {"v", num("12345678901234567890")}}))));
  ASSERT_TRUE(run(driver->insert_row("main", table, row_of({{"a", str("k6")}, {"b", num("6")}, {"v", JsonValue::boolean(true)}}))));

  // Both parts of the composite key must match; the update reports one changed row.
  auto updated = run(driver->update_row("main", table, composite({{"a", CellValue::text(tricky)}, {"b", CellValue::integer(1)}}),
                                        row_of({{"v", str("upd'ated \\")}})));
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, 1u);
  // Deleting by the full key removes exactly the k2 row.
  auto deleted = run(driver->delete_row("main", table, composite({{"a", CellValue::text("k2")}, {"b", CellValue::integer(2)}})));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 1u);
  // A Json key value compares with NULL and matches nothing.
  auto none = run(driver->delete_row(
      "main", table, composite({{"a", CellValue::json(JsonValue::string("k3"))}, {"b", CellValue::integer(3)}})));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);

  RawDb raw(path);
  // The rows, joined by '|' in b order, show row 1 updated, k2 gone and k3 still present, because
  // its JSON key matched nothing.
  EXPECT_EQ(raw.column("SELECT a || ':' || b || ':' || coalesce(v, 'NULL') || ':' || typeof(v) FROM \"x\"\"; DROP TABLE t; --\" ORDER BY b"),
            "it's \\ here:1:upd'ated \\:text|k3:3:{\"n\":[1]}:text|k4:4:1e400:text|"
            "k5:5:1.23456789012346e+19:real|k6:6:1:integer");
  // t still holds its row, so no part of the table name ran as a statement.
  EXPECT_EQ(raw.column("SELECT keep FROM t"), "1");
}

TEST_F(SqliteRows, key_conditions_refuse_single_and_empty_keys) {
  // The Single form of key is refused outright, even though items has a one-column key.
  auto single = run(driver->delete_row("main", "items", PrimaryKeyValue{PrimaryKeyValue::Single{CellValue::integer(1)}}));
  EXPECT_EQ(single.error(), AppError::query("Single-value primary key not supported. Use Composite format."));
  // A Composite with no entries is refused before any update is tried.
  auto empty = run(driver->update_row("main", "items", PrimaryKeyValue{PrimaryKeyValue::Composite{}}, row_of({{"name", str("x")}})));
  EXPECT_EQ(empty.error(), AppError::query("Primary key must have at least one column."));
  // A Null key value is matched with IS NULL.
  RawDb(path).exec("CREATE TABLE nk(\"odd\"\"col\" TEXT, id INTEGER, name TEXT, PRIMARY KEY (\"odd\"\"col\", id));"
                   "INSERT INTO nk VALUES (NULL, 6, 'x'), ('y', 6, 'y');");
  // Both nk rows share id 6, but only the one whose "odd""col" is NULL is renamed.
  auto by_null = run(driver->update_row("main", "nk", composite({{"odd\"col", CellValue::null()}, {"id", CellValue::integer(6)}}),
                                        row_of({{"name", str("six")}})));
  ASSERT_TRUE(by_null);
  EXPECT_EQ(*by_null, 1u);
  // The key is the table's primary key, no part of it and nothing beside it.
  for (const auto& key : {composite({{"id", CellValue::integer(6)}}),
                          composite({{"odd\"col", CellValue::null()}, {"id", CellValue::integer(6)}, {"name", CellValue::text("six")}})}) {
    // Both a partial key and the key plus an extra column are refused before anything is deleted.
    // The message lists the key columns in key order, unquoted.
    auto refused = run(driver->delete_row("main", "nk", key));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AppError::query("The row key must be exactly the primary key columns: odd\"col, id"));
  }
  // nk still holds both rows, one of them renamed 'six'.
  EXPECT_EQ(RawDb(path).column("SELECT name FROM nk ORDER BY name"), "six|y");
  // An update with nothing to set fails instead of running.
  auto no_changes = run(driver->update_row("main", "items", composite({{"id", CellValue::integer(1)}}), {}));
  EXPECT_FALSE(no_changes);
}

TEST_F(SqliteRows, create_table_writes_column_definitions) {
  // The Column fields are, in order: name, type, nullable, default and primary key.
  std::vector<Column> cols = {
      {"id", "INTEGER", false, std::nullopt, true},
      {"label \"q\"", "VARCHAR(20)", false, "'x'", false},
      {"amount", "DECIMAL(10, 2)", true, "1.5", false},
      {"note", "TEXT", true, "a; DROP TABLE items", false},
  };
  ASSERT_TRUE(run(driver->create_table("main", "new one", cols)));
  auto ddl = run(driver->get_table_ddl("main", "new one"));
  ASSERT_TRUE(ddl);
  // The returned DDL double-quotes identifiers, doubling inner quotes, and ends with a semicolon.
  // The key column gets no NOT NULL, a non-nullable column gets NOT NULL, and defaults are written
  // as given. The one exception is the note default, which is not a plain literal and is left out,
  // without failing the call.
  EXPECT_EQ(*ddl,
            "CREATE TABLE \"new one\" (\"id\" INTEGER PRIMARY KEY, \"label \"\"q\"\"\" VARCHAR(20) NOT NULL DEFAULT "
            "'x', \"amount\" DECIMAL(10, 2) DEFAULT 1.5, \"note\" TEXT);");

  // A type carrying extra SQL, a DEFAULT clause or a trailing word is refused, with the type
  // echoed in the message.
  for (const char* type : {"INTEGER); DROP TABLE items; --", "TEXT DEFAULT (x)", "INT(1) x"}) {
    auto r = run(driver->create_table("main", "bad", {{"c", type, true, std::nullopt, false}}));
    ASSERT_FALSE(r) << type;
    EXPECT_EQ(r.error(), AppError::query(fmt::format("invalid data type: {}", type)));
  }
  // items still exists after the refused types.
  EXPECT_TRUE(run(driver->count_rows("main", "items", {})));
}

TEST_F(SqliteRows, describes_the_engine) {
  // get_metadata is synchronous; the checks pin the list sizes and one sample entry from each
  // list.
  auto m = driver->get_metadata();
  EXPECT_EQ(m.database_type, "sqlite");
  ASSERT_EQ(m.type_definitions.size(), 5u);
  EXPECT_EQ(m.type_definitions[3], (TypeDefinition{"BLOB", "Blob", TypeCategory::Binary, false, false}));
  EXPECT_EQ(m.operators.size(), 14u);
  EXPECT_EQ(m.operators[8], "GLOB");
  EXPECT_EQ(m.capabilities, (Capabilities{false, false, true, true, false}));
  // quote_identifier wraps the name in double quotes and doubles any inner quote, even for an
  // empty name.
  EXPECT_EQ(driver->quote_identifier(""), "\"\"");
  EXPECT_EQ(driver->quote_identifier("a\"b"), "\"a\"\"b\"");
  // SQLite needs no statement to switch schema.
  EXPECT_EQ(driver->use_schema_statement("main"), std::nullopt);
  // apply_row_limit leaves a text that already has a LIMIT unchanged. Otherwise it drops the
  // trailing semicolon and appends LIMIT on a new line.
  EXPECT_EQ(driver->apply_row_limit("SELECT 1 LIMIT 5", 10), "SELECT 1 LIMIT 5");
  EXPECT_EQ(driver->apply_row_limit("SELECT 1;", 10), "SELECT 1\nLIMIT 10");
}

}  // namespace
}  // namespace lumvex::sqlite
