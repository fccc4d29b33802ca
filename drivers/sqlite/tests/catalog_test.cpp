/*
 * Checks the driver's catalogue reads against a schema with doubled quotes in names, composite
 * primary and foreign keys, an expression index, a view and tables named around the sqlite prefix.
 * Each test gets a fresh file: SetUp writes the schema through RawDb and closes it, then opens the
 * driver on it, and TearDown drops the driver. The final test replays each table's DDL into a
 * second file and compares the two catalogues.
 */
#include "sqlite_test_support.hpp"

namespace lumvex::sqlite {
namespace {
using testing::RawDb;
using testing::SqliteTest;

// Tables sqlit, sqliteX and my_sqlite probe which names the table listing treats as internal.
constexpr const char* kSchema = R"sql(
CREATE TABLE "my table" ("the ""id""" INTEGER, "name col" TEXT NOT NULL DEFAULT 'x', untyped,
  PRIMARY KEY ("the ""id""", "name col"));
CREATE TABLE parent(a INTEGER, b INTEGER, PRIMARY KEY (a, b));
CREATE TABLE child(id INTEGER PRIMARY KEY, pa INTEGER, pb INTEGER, other REFERENCES "my table",
  FOREIGN KEY (pa, pb) REFERENCES parent(a, b) ON DELETE CASCADE ON UPDATE SET NULL);
CREATE INDEX child_expr ON child(lower(pa), id);
CREATE UNIQUE INDEX "child ""other""" ON child(other);
CREATE VIEW v AS SELECT id FROM child;
CREATE TABLE sqlit(x);
CREATE TABLE sqliteX(x);
CREATE TABLE my_sqlite(x);
)sql";

class SqliteCatalog : public SqliteTest {
 protected:
  void SetUp() override {
    path = dir.file("cat.db");
    {
      RawDb raw(path);
      raw.exec(kSchema);
    }
    driver = open(path);
    ASSERT_TRUE(driver);
  }
  void TearDown() override { driver.reset(); }

  std::string path;
  DriverPtr driver;
};

std::vector<std::string> names(const std::vector<Table>& tables) {
  std::vector<std::string> out;
  for (const auto& t : tables) out.push_back(t.name);
  return out;
}

TEST_F(SqliteCatalog, lists_user_tables_and_views_by_name) {
  auto tables = run(driver->get_tables("main"));
  ASSERT_TRUE(tables);
  // Only sqliteX is left out, so a table is hidden only when its name starts with sqlite. The
  // expected list is in byte order of names.
  EXPECT_EQ(names(*tables), (std::vector<std::string>{"child", "my table", "my_sqlite", "parent", "sqlit", "v"}));
  for (const auto& t : *tables) {
    EXPECT_EQ(t.table_type, t.name == "v" ? TableType::View : TableType::Table) << t.name;
    EXPECT_EQ(t.row_count_estimate, std::nullopt);
    // dbstat gives every table its pages; a view has none.
    EXPECT_EQ(t.size_bytes.has_value(), t.name != "v") << t.name;
  }
  EXPECT_EQ(run(driver->get_schemas()), (std::vector<std::string>{"main"}));
  EXPECT_EQ(run(driver->get_databases()), (std::vector<std::string>{"main"}));
  // Constraints come back empty for child even though it declares keys.
  EXPECT_EQ(run(driver->get_constraints("main", "child")), std::vector<Constraint>{});
}

TEST_F(SqliteCatalog, reads_columns_with_quoted_names_and_defaults) {
  auto cols = run(driver->get_columns("main", "my table"));
  ASSERT_TRUE(cols);
  // Key columns carry true in the last field, the untyped column reports an empty type, and the
  // default keeps its quotes as written.
  std::vector<Column> expected = {
      {"the \"id\"", "INTEGER", true, "", true},
      {"name col", "TEXT", false, "'x'", true},
      {"untyped", "", true, "", false},
  };
  EXPECT_EQ(*cols, expected);
  // An unknown table gives an empty list rather than an error.
  auto missing = run(driver->get_columns("main", "no such"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

TEST_F(SqliteCatalog, reads_foreign_keys_per_column_pair) {
  auto fks = run(driver->get_foreign_keys("main", "child"));
  ASSERT_TRUE(fks);
  // A composite key yields one entry per column pair under the same fk_N name. A reference without
  // columns leaves the target column empty and both actions NoAction.
  std::vector<ForeignKey> expected = {
      {"fk_0", "pa", "parent", "a", std::nullopt, ReferentialAction::Cascade, ReferentialAction::SetNull},
      {"fk_0", "pb", "parent", "b", std::nullopt, ReferentialAction::Cascade, ReferentialAction::SetNull},
      {"fk_1", "other", "my table", "", std::nullopt, ReferentialAction::NoAction, ReferentialAction::NoAction},
  };
  EXPECT_EQ(*fks, expected);
}

TEST_F(SqliteCatalog, reads_indexes_including_expression_and_automatic_ones) {
  auto child = run(driver->get_indexes("main", "child"));
  ASSERT_TRUE(child);
  // The expression part of child_expr is reported as an empty column name. Child has no automatic
  // index because its INTEGER PRIMARY KEY needs none, while parent's composite key gives
  // sqlite_autoindex_parent_1.
  std::vector<Index> expected = {
      {"child \"other\"", {"other"}, true},
      {"child_expr", {"", "id"}, false},
  };
  EXPECT_EQ(*child, expected);
  auto parent = run(driver->get_indexes("main", "parent"));
  ASSERT_TRUE(parent);
  EXPECT_EQ(*parent, (std::vector<Index>{{"sqlite_autoindex_parent_1", {"a", "b"}, true}}));
}

TEST_F(SqliteCatalog, returns_stored_ddl_and_view_definitions) {
  auto ddl = run(driver->get_table_ddl("main", "parent"));
  ASSERT_TRUE(ddl);
  // Table DDL ends with ';' while the view definition comes back without one.
  EXPECT_EQ(*ddl, "CREATE TABLE parent(a INTEGER, b INTEGER, PRIMARY KEY (a, b));");
  auto view = run(driver->get_view_definition("main", "v"));
  ASSERT_TRUE(view);
  EXPECT_EQ(*view, "CREATE VIEW v AS SELECT id FROM child");
  auto not_view = run(driver->get_view_definition("main", "child"));
  ASSERT_TRUE(not_view);
  EXPECT_EQ(*not_view, std::nullopt);
  // An index name and a string holding quotes are both looked up literally as table names and
  // reported as not found.
  EXPECT_EQ(run(driver->get_table_ddl("main", "child_expr")).error(),
            AppError::query("table or view not found: child_expr"));
  EXPECT_EQ(run(driver->get_table_ddl("main", "x' OR '1'='1")).error(),
            AppError::query("table or view not found: x' OR '1'='1"));
}

TEST_F(SqliteCatalog, bulk_reads_keep_the_order_of_names) {
  // Results follow the order of the names given, not name order. An empty name list gives an empty
  // result.
  auto all = run(driver->get_all_columns("main", {"parent", "my table"}));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].first, "parent");
  EXPECT_EQ((*all)[1].second.size(), 3u);
  auto none = run(driver->get_all_indexes("main", {}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SqliteCatalog, generated_ddl_rebuilds_the_same_catalogue) {
  auto tables = run(driver->get_tables("main"));
  ASSERT_TRUE(tables);
  auto copy = open(dir.file("copy.db"));
  ASSERT_TRUE(copy);
  for (const auto& t : *tables) {
    auto ddl = run(driver->get_table_ddl("main", t.name));
    ASSERT_TRUE(ddl) << t.name;
    exec_ok(*copy, *ddl);
  }
  auto copied = run(copy->get_tables("main"));
  ASSERT_TRUE(copied);
  EXPECT_EQ(names(*copied), names(*tables));
  for (const auto& t : *tables) {
    // Columns, foreign keys and the DDL text itself must match table by table.
    EXPECT_EQ(run(copy->get_columns("main", t.name)), run(driver->get_columns("main", t.name))) << t.name;
    EXPECT_EQ(run(copy->get_foreign_keys("main", t.name)), run(driver->get_foreign_keys("main", t.name))) << t.name;
    EXPECT_EQ(run(copy->get_table_ddl("main", t.name)), run(driver->get_table_ddl("main", t.name))) << t.name;
  }
}

}  // namespace
}  // namespace lumvex::sqlite
