/*
 * Tests the MSSQL driver at two levels. Pure text builders are called directly: statement kind,
 * row-limit rewriting, paging, count, edit and DDL texts, metadata, and the catalogue row
 * decoders. Driver operations run against FakeServer through with_driver. The fake scripts map
 * exact statement texts to replies, so each test pins the precise SQL the driver sends, and after
 * a run the recorded connections are searched for batches, RPC statements, parameters, reset flags
 * and attentions. The pinned-connection tests check that session state stays on the pin and is
 * reset before reuse, and that cancel and mark_broken, called from other tasks and threads, end a
 * running statement. FakeOrders answers INSERT texts like a small table, so the per-row outcomes
 * of insert_rows can be compared with what was stored.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumvex/core/async/test_context.hpp"
#include "catalog.hpp"
#include "ddl.hpp"
#include "driver.hpp"
#include "fake_server.hpp"
#include "lumvex/mssql/mssql_driver.hpp"
#include "operations.hpp"
#include "row_limit.hpp"
#include "statement.hpp"
#include "driver_test_util.hpp"
#include "tds_test_util.hpp"

using namespace lumvex;
using namespace lumvex::mssql;
using namespace lumvex::mssql::fake;
using lumvex::mssql::testing::request;
using lumvex::mssql::testing::rss_kb;
using lumvex::mssql::testing::run_task;
using lumvex::mssql::testing::with_driver;

namespace {

// ---------- pure text work ----------

TEST(MssqlStatementKind, leading_word_decides) {
  struct Case {
    std::string sql;
    MssqlStatementKind kind;
  };
  using K = MssqlStatementKind;
  // Leading blanks and comments are skipped before the first word is read. Command is chosen only
  // when a plain space follows SET or BEGIN, so a tab there gives Count, as does a bare SET. An
  // empty or blank text, or a comment that never closes, also gives Count. A statement that begins
  // with WITH is Rows even when the CTE feeds a DELETE, and a text that begins with INSERT stays
  // Count even if a SELECT follows.
  const std::vector<Case> cases = {
      {"select 1", K::Rows},
      {"  -- note\n/* x */SELECT 1", K::Rows},
      {"EXECUTE dbo.p", K::Rows},
      {"sp_who", K::Rows},
      {"WITH c AS (SELECT * FROM t) DELETE FROM c", K::Rows},
      {"SET NOCOUNT ON", K::Command},
      {"SET\tNOCOUNT ON", K::Count},
      {"SET", K::Count},
      {"BEGIN TRANSACTION", K::Command},
      {"SAVE TRANSACTION s", K::Command},
      {"BEGIN\tTRAN", K::Count},
      {"DROP TABLE t", K::Command},
      {"CREATE TABLE t (a int)", K::Command},
      {"INSERT INTO t VALUES (1); SELECT * FROM t", K::Count},
      {"", K::Count},
      {"   ", K::Count},
      {"/* never ends SELECT", K::Count},
  };
  for (const auto& c : cases) EXPECT_EQ(mssql_statement_kind(c.sql), c.kind) << c.sql;
}

TEST(MssqlRowLimit, top_goes_after_the_first_top_level_select_or_nowhere) {
  struct Case {
    std::string in, out;
  };
  // The limit goes after SELECT and any DISTINCT or ALL, even when a comment sits between them,
  // and only into the first top-level SELECT. Leading blanks and trailing semicolons are cut, so "
  // select a from t ;;  " becomes "select TOP (50) a from t ". The text is left unchanged when it
  // already has a top-level TOP, OFFSET or UNION, starts with a comment, writes rows, or uses top,
  // @offset or fetch next in the positions shown. A subquery's TOP, a bracketed [union] or the
  // literal 'top' does not block the limit.
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", "   "},
      {"  select a from t ;;  ", "select TOP (50) a from t "},
      {"SELECT DISTINCT name FROM t", "SELECT DISTINCT TOP (50) name FROM t"},
      {"SELECT ALL name FROM t", "SELECT ALL TOP (50) name FROM t"},
      {"SELECT /* c */ DISTINCT a FROM t", "SELECT /* c */ DISTINCT TOP (50) a FROM t"},
      {"SELECT /* c */ a FROM t", "SELECT TOP (50) /* c */ a FROM t"},
      {"SELECT TOP 10 a FROM t", "SELECT TOP 10 a FROM t"},
      {"SELECT a FROM (SELECT TOP 10 a FROM t) x", "SELECT TOP (50) a FROM (SELECT TOP 10 a FROM t) x"},
      {"SELECT a FROM t UNION ALL SELECT a FROM u", "SELECT a FROM t UNION ALL SELECT a FROM u"},
      {"SELECT a FROM t ORDER BY a OFFSET 5 ROWS", "SELECT a FROM t ORDER BY a OFFSET 5 ROWS"},
      {"SELECT 'fetch next' AS x", "SELECT 'fetch next' AS x"},
      {"SELECT 'top' AS x, [union] AS y", "SELECT TOP (50) 'top' AS x, [union] AS y"},
      {"SELECT t.top FROM t", "SELECT t.top FROM t"},
      {"SELECT @offset", "SELECT @offset"},
      {"WITH c AS (SELECT 1 AS a) SELECT a FROM c", "WITH c AS (SELECT 1 AS a) SELECT TOP (50) a FROM c"},
      {"WITH top AS (SELECT 1 AS a) SELECT a FROM top", "WITH top AS (SELECT 1 AS a) SELECT a FROM top"},
      {"WITH c AS (SELECT 1 AS a) UPDATE t SET a = 1", "WITH c AS (SELECT 1 AS a) UPDATE t SET a = 1"},
      {"-- c\nSELECT 1", "-- c\nSELECT 1"},
      {"SELECT 1; SELECT 2", "SELECT TOP (50) 1; SELECT 2"},
      {"SELECT 'abc", "SELECT TOP (50) 'abc"},
      {"SELECTED a", "SELECTED a"},
      {"select distinct a from t", "select distinct TOP (50) a from t"},
      // Writes keep every row.
      {"WITH c AS (SELECT * FROM s) INSERT INTO t SELECT * FROM c",
       "WITH c AS (SELECT * FROM s) INSERT INTO t SELECT * FROM c"},
      {"SELECT * INTO b FROM big", "SELECT * INTO b FROM big"},
      {"WITH c AS (SELECT 1 a) MERGE t USING c ON 1=0 WHEN NOT MATCHED THEN INSERT VALUES (1)",
       "WITH c AS (SELECT 1 a) MERGE t USING c ON 1=0 WHEN NOT MATCHED THEN INSERT VALUES (1)"},
      {"WITH c AS (SELECT 1 a) DELETE FROM c", "WITH c AS (SELECT 1 a) DELETE FROM c"},
      {"SELECT 'into' AS x", "SELECT TOP (50) 'into' AS x"},
  };
  for (const auto& c : cases) EXPECT_EQ(mssql_apply_row_limit(c.in, 50), c.out) << c.in;
  // A limit of 0 is still written, so the statement returns no rows rather than all of them.
  EXPECT_EQ(mssql_apply_row_limit("SELECT 1", 0), "SELECT TOP (0) 1");
}

TEST(MssqlRowLimit, a_megabyte_statement_is_rewritten_quickly) {
  // Built from repeated literals until it passes 1 MiB. Only the start of the result is checked,
  // since the limit goes right after the first SELECT.
  std::string big = "SELECT a FROM t WHERE x IN (";
  while (big.size() < (1u << 20)) big += "'abc', 12345, ";
  big += "1)";
  auto t0 = std::chrono::steady_clock::now();
  auto out = mssql_apply_row_limit(big, 10);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(out.starts_with("SELECT TOP (10) a"));
  EXPECT_LT(ms, 200);  // generous for a loaded CI machine; the bench has the real figure
}

TEST(MssqlStatements, paging_and_counting_texts) {
  MssqlValueCategories cats = {{"id", MssqlValueCategory::Integer}, {"flag", MssqlValueCategory::Bit}};
  TablePageQuery p;
  p.page = 1;
  p.page_size = 100;
  // With no filters, the count text keeps a trailing space where a WHERE clause would go, and the
  // page text has two spaces before ORDER BY; the fake matches texts exactly, so these spaces
  // matter. With neither a sort nor a key, the order is ORDER BY (SELECT NULL), because OFFSET
  // needs an ORDER BY.
  EXPECT_EQ(mssql_count_statement("s", "t", {}, {}), "SELECT COUNT_BIG(*) AS cnt FROM [s].[t] ");
  EXPECT_EQ(mssql_page_statement("s", "t", p, {}),
            "SELECT * FROM [s].[t]  ORDER BY (SELECT NULL) OFFSET 0 ROWS FETCH NEXT 100 ROWS ONLY");
  // No sort asked for: the key keeps each row in its place from page to page.
  EXPECT_EQ(mssql_page_statement("s", "t", p, {}, {"id", "x]y"}),
            "SELECT * FROM [s].[t]  ORDER BY [id] ASC, [x]]y] ASC OFFSET 0 ROWS FETCH NEXT 100 ROWS ONLY");
  // Page 3 of size 50 skips (3 - 1) × 50 = 100 rows. The id filter " 10 " has the Integer
  // category, so it is trimmed and written bare.
  p.page = 3;
  p.page_size = 50;
  p.sort = {{"name", SortDirection::Desc}};
  p.filters = {{"id", FilterOperator::Gt, JsonValue::string(" 10 ")}};
  EXPECT_EQ(mssql_page_statement("dbo", "t", p, cats),
            "SELECT * FROM [dbo].[t] WHERE [id] > 10 ORDER BY [name] DESC OFFSET 100 ROWS FETCH NEXT 50 ROWS ONLY");
  // The Bit category turns "Yes" into 1, a column with no category gets an N'' literal with its
  // quote doubled, IsNull takes no value, and every identifier has each ] doubled inside its
  // brackets.
  std::vector<Filter> f = {{"flag", FilterOperator::Eq, JsonValue::string("Yes")},
                           {"n", FilterOperator::Eq, JsonValue::string("O'Brien")},
                           {"x]y", FilterOperator::IsNull, JsonValue()}};
  EXPECT_EQ(mssql_count_statement("dbo", "Order]s", f, cats),
            "SELECT COUNT_BIG(*) AS cnt FROM [dbo].[Order]]s] WHERE [flag] = 1 AND [n] = N'O''Brien' AND [x]]y] IS NULL");
}

TEST(MssqlStatements, edits_and_refused_keys) {
  // Every edit text starts with SET NOCOUNT OFF, so the server reports the affected count even if
  // the session had NOCOUNT on. A JSON true becomes 1, strings become N'' literals with their
  // quotes doubled, and a row with no values inserts DEFAULT VALUES.
  RowValues row;
  row.emplace_back("id", JsonValue::integer(7));
  row.emplace_back("name", JsonValue::string("O'Hara"));
  row.emplace_back("active", JsonValue::boolean(true));
  EXPECT_EQ(mssql_insert_statement("dbo", "t", row),
            "SET NOCOUNT OFF; INSERT INTO [dbo].[t] ([id], [name], [active]) VALUES (7, N'O''Hara', 1)");
  EXPECT_EQ(mssql_insert_statement("dbo", "t", RowValues{}), "SET NOCOUNT OFF; INSERT INTO [dbo].[t] DEFAULT VALUES");
  // A null key part is matched with IS NULL, whereas a null change is assigned with = NULL.
  PrimaryKeyValue key{PrimaryKeyValue::Composite{{"a", CellValue::text("x")}, {"b", CellValue::null()}}};
  EXPECT_EQ(*mssql_delete_statement("dbo", "t", key),
            "SET NOCOUNT OFF; DELETE FROM [dbo].[t] WHERE [a] = N'x' AND [b] IS NULL");
  RowValues changes;
  changes.emplace_back("qty", JsonValue());
  PrimaryKeyValue id5{PrimaryKeyValue::Composite{{"id", CellValue::integer(5)}}};
  EXPECT_EQ(*mssql_update_statement("dbo", "t", id5, changes),
            "SET NOCOUNT OFF; UPDATE [dbo].[t] SET [qty] = NULL WHERE [id] = 5");
  // Only Composite keys are accepted: a Single key and a Composite key with no columns are both
  // refused as query errors, with the texts shown.
  auto single = mssql_update_statement("dbo", "t", PrimaryKeyValue{PrimaryKeyValue::Single{CellValue::integer(1)}}, changes);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message(), AppError::query("Single-value primary key not supported. Use Composite format.").message());
  auto empty = mssql_delete_statement("dbo", "t", PrimaryKeyValue{PrimaryKeyValue::Composite{}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), AppError::query("Primary key must have at least one column.").message());
}

TEST(MssqlStatements, create_table_accepts_only_plain_type_texts) {
  struct Case {
    std::string type;
    bool ok;
  };
  // A type text passes only as a name with an optional (n), (n,m) or MAX argument, in either case.
  // A semicolon, a comment, a trailing clause, a third argument, a stray ) or a missing name makes
  // it invalid.
  const std::vector<Case> cases = {
      {"int", true},         {"nvarchar(100)", true}, {"decimal(10,2)", true}, {"varbinary(MAX)", true},
      {"nvarchar(max)", true}, {"", false},           {"int; DROP TABLE x", false}, {"int)--", false},
      {"varchar(10) COLLATE x", false}, {"decimal(1,2,3)", false}, {"int /* c */", false}, {"(1)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mssql_is_valid_type_text(c.type), c.ok) << c.type;
  // The third field marks nullability and the fifth marks a primary key. The key column is written
  // with PRIMARY KEY and no NOT NULL; the other column gets NOT NULL and its default as a quoted
  // literal.
  std::vector<Column> cols = {{"id", "int", true, std::nullopt, true}, {"name", "nvarchar(50)", false, "Bob", false}};
  EXPECT_EQ(*mssql_create_table_statement("dbo", "people", cols),
            "CREATE TABLE [dbo].[people] ([id] int PRIMARY KEY, [name] nvarchar(50) NOT NULL DEFAULT 'Bob')");
  // One column with a bad type text refuses the whole statement rather than dropping just that
  // column.
  cols[1].data_type = "int) ; DROP TABLE y --";
  EXPECT_FALSE(mssql_create_table_statement("dbo", "people", cols));
}

TEST(MssqlMetadata, types_operators_capabilities_and_quoting) {
  // The metadata lists 28 types in a fixed order. Length applies only to the six character and
  // binary types, and precision only to decimal and numeric. Bracketing doubles each ] and leaves
  // [ and dots unchanged, so "s.t" stays a single identifier.
  auto m = mssql_metadata();
  EXPECT_EQ(m.database_type, "mssql");
  ASSERT_EQ(m.type_definitions.size(), 28u);
  EXPECT_EQ(m.type_definitions.front().id, "int");
  EXPECT_EQ(m.type_definitions.back().label, "XML");
  std::vector<std::string> with_length, with_precision;
  for (const auto& t : m.type_definitions) {
    if (t.has_length) with_length.push_back(t.id);
    if (t.has_precision) with_precision.push_back(t.id);
  }
  EXPECT_EQ(with_length, (std::vector<std::string>{"varchar", "nvarchar", "char", "nchar", "varbinary", "binary"}));
  EXPECT_EQ(with_precision, (std::vector<std::string>{"decimal", "numeric"}));
  EXPECT_EQ(m.operators, (std::vector<std::string>{"=", "!=", "<", ">", "<=", ">=", "LIKE", "NOT LIKE", "IN", "NOT IN",
                                                   "IS NULL", "IS NOT NULL", "BETWEEN"}));
  EXPECT_EQ(m.capabilities, (Capabilities{true, true, true, true, true}));
  EXPECT_EQ(mssql_bracket_identifier("a]b"), "[a]]b]");
  EXPECT_EQ(mssql_bracket_identifier("[t]"), "[[t]]]");
  EXPECT_EQ(mssql_bracket_identifier("s.t"), "[s.t]");
}

// A bit column of length 1, as the index decoder expects for is_unique.
tds::ColumnDesc bit_column(std::string name) {
  tds::ColumnDesc c;
  c.name = std::move(name);
  c.type.type = tds::kBitN;
  c.type.max_len = 1;
  c.flags = 1;
  return c;
}
// An IntN column of length 8, the 64-bit width that the table decoder needs before it accepts a
// size or an estimate.
tds::ColumnDesc bigint_column(std::string name) {
  tds::ColumnDesc c;
  c.name = std::move(name);
  c.type.type = tds::kIntN;
  c.type.max_len = 8;
  c.flags = 1;
  return c;
}

TEST(MssqlCatalogRows, decoders_keep_readable_rows_and_drop_the_rest) {
  TdsColumns cc = {nvarchar_column("cname"), nvarchar_column("ctype"), nvarchar_column("nullable"),
                   nvarchar_column("cdefault"), int_column("is_pk")};
  // Builds one column-catalogue row with id as the name and no default, varying only the type,
  // nullable and is_pk cells.
  auto col = [&](tds::Value type, std::string nullable, tds::Value pk) {
    return mssql_decode_column_row(cc, {std::string("id"), type, nullable, tds::Value{}, pk});
  };
  // nullable is true only for the exact text YES. is_pk is true only for a 32-bit 1, and a null
  // is_pk reads as false.
  EXPECT_TRUE(col(std::string("int"), "YES", std::int32_t{1})->nullable);
  EXPECT_FALSE(col(std::string("int"), "yes", std::int32_t{1})->nullable);
  EXPECT_TRUE(col(std::string("int"), "NO", std::int32_t{1})->is_primary_key);
  EXPECT_FALSE(col(std::string("int"), "NO", std::int32_t{2})->is_primary_key);
  EXPECT_FALSE(col(std::string("int"), "NO", tds::Value{})->is_primary_key);
  EXPECT_FALSE(col(std::string("int"), "NO", std::int64_t{1}));  // another family drops the row
  EXPECT_FALSE(col(tds::Value{}, "NO", std::int32_t{1}));

  // A null is_unique reads as false, and the column list is split on commas with empty pieces
  // kept. A null column list drops the row.
  TdsColumns ic = {nvarchar_column("index_name"), bit_column("is_unique"), nvarchar_column("cols")};
  auto ix = mssql_decode_index_row(ic, {std::string("ix"), tds::Value{}, std::string("a,,b")});
  ASSERT_TRUE(ix);
  EXPECT_FALSE(ix->is_unique);
  EXPECT_EQ(ix->columns, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_FALSE(mssql_decode_index_row(ic, {std::string("ix"), true, tds::Value{}}));

  TdsColumns tc = {nvarchar_column("tname"), nvarchar_column("ttype"), int_column("row_estimate"),
                   bigint_column("size_bytes")};
  // The lower-case type text "view" gives TableType::Table here, while "VIEW" in the catalogue
  // test below gives a view.
  auto t = mssql_decode_table_row(tc, {std::string("v"), std::string("view"), std::int32_t{3}, std::int64_t{8192}});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->table_type, TableType::Table);
  EXPECT_FALSE(t->row_count_estimate);  // a 32-bit value is not the 64-bit estimate
  EXPECT_EQ(t->size_bytes, 8192);

  TdsColumns fc = {nvarchar_column("constraint_name"), nvarchar_column("column_name"),
                   nvarchar_column("referenced_table"), nvarchar_column("referenced_column"),
                   nvarchar_column("referenced_schema"), int_column("on_delete_code"), int_column("on_update_code")};
  // Delete code 1 maps to Cascade, update code 4 leaves on_update empty, and a null
  // referenced_schema stays empty. Splitting an empty column list gives one empty name.
  auto fk = mssql_decode_foreign_key_row(fc, {std::string("fk"), std::string("c"), std::string("p"), std::string("id"),
                                              tds::Value{}, std::int32_t{1}, std::int32_t{4}});
  ASSERT_TRUE(fk);
  EXPECT_EQ(fk->on_delete, ReferentialAction::Cascade);
  EXPECT_FALSE(fk->on_update);
  EXPECT_FALSE(fk->referenced_schema);
  EXPECT_EQ(mssql_split_column_list(""), (std::vector<std::string>{""}));
}

// Gives the DDL test's numeric catalogue columns their IntN widths of 2 and 1 bytes, matching the
// int16 and uint8 values placed in the rows.
tds::ColumnDesc typed_column(std::string name, std::uint8_t type, std::uint32_t len) {
  tds::ColumnDesc c;
  c.name = std::move(name);
  c.type.type = type;
  c.type.max_len = len;
  c.flags = 1;
  return c;
}

TEST(MssqlDdl, statement_from_the_catalogue_answers) {
  // The five sets are read in order as column, primary key, unique, foreign key and check rows.
  std::array<TdsResultSet, 5> a;
  a[0].columns = {nvarchar_column("col_name"), nvarchar_column("type_name"), typed_column("max_length", tds::kIntN, 2),
                  typed_column("num_precision", tds::kIntN, 1), typed_column("num_scale", tds::kIntN, 1),
                  bit_column("is_nullable"), bit_column("is_identity"), bigint_column("ident_seed"),
                  bigint_column("ident_incr"), nvarchar_column("default_def")};
  // Every column row gets seed 100 and a null increment. For the identity column this prints as
  // IDENTITY(100,1); the other columns show neither value.
  auto col = [](std::string n, std::string t, std::int16_t len, std::uint8_t p, std::uint8_t s, tds::Value nul,
                bool ident, tds::Value def) {
    return tds::RowValues{n, t, len, p, s, nul, ident, std::int64_t{100}, tds::Value{}, def};
  };
  // max_length -1 prints as (MAX), and decimal takes (precision,scale) = (10,2). A null
  // is_nullable leaves out both NULL and NOT NULL, and a default is written after DEFAULT exactly
  // as stored. The last row has a null name, so it is dropped.
  a[0].rows = {col("id", "int", 4, 10, 0, false, true, tds::Value{}),
               col("na]me", "nvarchar", -1, 0, 0, true, false, std::string("(N'x')")),
               col("price", "decimal", 9, 10, 2, tds::Value{}, false, tds::Value{}),
               {tds::Value{}, std::string("int")}};
  a[1].columns = {nvarchar_column("pk_name"), nvarchar_column("col_name")};
  a[1].rows = {{std::string("PK_t"), std::string("id")}};
  a[2].columns = {nvarchar_column("uq_name"), nvarchar_column("col_name")};
  // Unique rows that share a name form one constraint listing both columns in row order.
  a[2].rows = {{std::string("UQ_a"), std::string("na]me")}, {std::string("UQ_a"), std::string("price")}};
  a[3].columns = {nvarchar_column("fk_name"), nvarchar_column("col_name"), nvarchar_column("ref_schema"),
                  nvarchar_column("ref_table"), nvarchar_column("ref_col"), int_column("on_delete_code"),
                  int_column("on_update_code")};
  // FK_x has a null referenced schema, so it is left out of the DDL. For FK_p, delete code 1 gives
  // ON DELETE CASCADE and update code 0 adds nothing.
  a[3].rows = {{std::string("FK_p"), std::string("id"), std::string("dbo"), std::string("p"), std::string("pid"),
                std::int32_t{1}, std::int32_t{0}},
               {std::string("FK_x"), std::string("id"), tds::Value{}, std::string("x"), std::string("xid"),
                std::int32_t{0}, std::int32_t{0}}};
  a[4].columns = {nvarchar_column("chk_name"), nvarchar_column("chk_def")};
  a[4].rows = {{std::string("CK_price"), std::string("([price]>(0))")}};
  auto ddl = mssql_build_table_ddl("dbo", "t", a);
  ASSERT_TRUE(ddl);
  EXPECT_EQ(*ddl,
            "CREATE TABLE [dbo].[t] (\n"
            "    [id] int IDENTITY(100,1) NOT NULL,\n"
            "    [na]]me] nvarchar(MAX) DEFAULT (N'x') NULL,\n"
            "    [price] decimal(10,2),\n"
            "    CONSTRAINT [PK_t] PRIMARY KEY ([id]),\n"
            "    CONSTRAINT [UQ_a] UNIQUE ([na]]me], [price]),\n"
            "    CONSTRAINT [FK_p] FOREIGN KEY ([id]) REFERENCES [dbo].[p] ([pid]) ON DELETE CASCADE,\n"
            "    CONSTRAINT [CK_price] CHECK ([price]>(0))\n"
            ");");
  // Five empty sets give a query error rather than a CREATE TABLE with no columns.
  std::array<TdsResultSet, 5> none;
  EXPECT_EQ(mssql_build_table_ddl("s", "t", none).error().message(),
            AppError::query("table [s].[t] has no readable columns").message());
}

// ---------- against the fake server ----------

FakeReply rows_of(std::size_t n, std::string column = "n") {
  // One int column with the given name, holding the values 0 to n-1, one per row.
  FakeReply r;
  FakeResultSet s;
  s.columns.push_back(int_column(std::move(column)));
  for (std::size_t i = 0; i < n; ++i) s.rows.push_back({static_cast<std::int32_t>(i)});
  r.sets.push_back(std::move(s));
  return r;
}

// A reply that carries only a row count and no result set.
FakeReply counted(std::uint64_t n) {
  FakeReply r;
  r.count = n;
  return r;
}

// Collects every statement text from every connection, in connection order and then in send order;
// all_rpcs does the same for RPC statements.
std::vector<std::string> all_batches(const FakeServer& f) {
  std::vector<std::string> out;
  for (const auto& c : f.connections())
    for (const auto& b : c.batches) out.push_back(b);
  return out;
}
std::vector<std::string> all_rpcs(const FakeServer& f) {
  std::vector<std::string> out;
  for (const auto& c : f.connections())
    for (const auto& b : c.rpc_statements) out.push_back(b);
  return out;
}
std::size_t count_of(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), s));
}

TEST(MssqlExecute, row_limits_shapes_and_counts) {
  FakeScript s;
  s.replies["SELECT six"] = rows_of(6);
  s.replies["SELECT five"] = rows_of(5);
  s.replies["SELECT none"] = FakeReply{};
  s.replies["SELECT none"].sets.push_back(FakeResultSet{{int_column("n")}, {}});
  FakeReply two = rows_of(1, "a");
  two.sets.push_back(rows_of(3, "b").sets[0]);
  s.replies["SELECT 1; SELECT 2"] = two;
  FakeReply counts;
  s.replies["UPDATE t SET a = 1"] = counted(4);
  s.replies["SET NOCOUNT ON"] = counted(0);
  FakeReply bad;
  bad.error = tds::ServerMessage{102, 1, 15, "Incorrect syntax near 'x'.", "fake", "", 1};
  s.replies["SELECT x x"] = bad;
  FakeServer fake(s);
  with_driver(fake, [&](DatabaseDriver& d) -> Task<void> {
    struct Case {
      std::string sql;
      std::uint32_t limit;
      std::size_t rows;
      bool truncated;
      bool has_columns;
    };
    // A limit of 5 on six rows keeps 5 and sets truncated, five rows under a limit of 5 are not
    // truncated, and a limit of 0 keeps no rows and no columns yet still counts as truncated. A
    // set with a column but no rows reports no columns. Of two sets, only the first is returned,
    // with its one row. In every case total_rows equals the number of rows kept.
    const std::vector<Case> cases = {
        {"SELECT six", 5, 5, true, true},  {"SELECT five", 5, 5, false, true}, {"SELECT six", 0, 0, true, false},
        {"SELECT none", 5, 0, false, false}, {"SELECT 1; SELECT 2", 10, 1, false, true},
    };
    for (const auto& c : cases) {
      auto r = co_await d.execute_with_limit(c.sql, c.limit, LimitMode::MayStop);
      EXPECT_TRUE(r && r->is_rows()) << c.sql;
      if (!r || !r->is_rows()) continue;
      const auto& q = *r->rows();
      EXPECT_EQ(q.rows.size(), c.rows) << c.sql;
      EXPECT_EQ(q.total_rows, c.rows) << c.sql;
      EXPECT_EQ(q.truncated, c.truncated) << c.sql;
      EXPECT_EQ(!q.columns.empty(), c.has_columns) << c.sql;
    }
    auto two_sets = co_await d.execute_with_limit("SELECT 1; SELECT 2", 10, LimitMode::MayStop);
    EXPECT_EQ(two_sets->rows()->columns[0].name, "a");
    // An UPDATE comes back as an affected-row result carrying the reply's count, and SET NOCOUNT
    // ON as one carrying 0.
    auto upd = co_await d.execute_with_limit("UPDATE t SET a = 1", 10, LimitMode::MayStop);
    EXPECT_TRUE(upd && upd->affected());
    if (upd && upd->affected()) {
      EXPECT_EQ(upd->affected()->affected_rows, 4u);
    }
    auto set = co_await d.execute_with_limit("SET NOCOUNT ON", 10, LimitMode::MayStop);
    EXPECT_TRUE(set && set->affected() && set->affected()->affected_rows == 0);
    // A server error becomes a query error whose text is the error number, a colon and the
    // server's message.
    auto err = co_await d.execute_with_limit("SELECT x x", 10, LimitMode::MayStop);
    EXPECT_FALSE(err);
    if (!err) {
      EXPECT_EQ(err.error().message(), AppError::query("102: Incorrect syntax near 'x'.").message());
    }
  });
  // User statements travel as plain batches, never through sp_executesql.
  auto batches = all_batches(fake);
  // SELECT six ran in two cases and was sent as a plain batch both times.
  EXPECT_EQ(count_of(batches, "SELECT six"), 2u);
  EXPECT_EQ(count_of(batches, "UPDATE t SET a = 1"), 1u);
  EXPECT_EQ(count_of(all_rpcs(fake), "SELECT six"), 0u);
}

// test_connection sends SELECT 1 as an RPC, adding one to the earlier count. After the script
// fails that statement and the pooled session is dropped, a new session logs in but the statement
// fails. The error is then of kind Connection and carries the server's message.
TEST(MssqlDriverTest, test_connection_runs_a_statement_and_reports_its_failure) {
  FakeServer fake(FakeScript{});
  with_driver(fake, [&](DatabaseDriver& d) -> Task<void> {
    auto before = count_of(all_rpcs(fake), "SELECT 1");
    EXPECT_TRUE(co_await d.test_connection());
    EXPECT_EQ(count_of(all_rpcs(fake), "SELECT 1"), before + 1);
    // A server that takes logins but fails statements fails the test.
    FakeScript failing;
    FakeReply bad;
    bad.error = tds::ServerMessage{942, 1, 16, "Database is in single-user mode.", "fake", "", 1};
    failing.replies["SELECT 1"] = bad;
    fake.set_script(failing);
    fake.drop_all();
    auto r = co_await d.test_connection();
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind(), AppErrorKind::Connection) << r.error().debug_string();
      EXPECT_NE(r.error().message().find("Database is in single-user mode."), std::string::npos)
          << r.error().message();
    }
  });
}

// Both replies are set to drop the link partway through (drop_after_rows), so both statements
// fail. The SELECT is sent twice, the original and one retry. The UPDATE is sent only once, even
// though it ends in a SELECT.
TEST(MssqlExecute, a_lost_read_is_sent_once_more_and_a_lost_write_is_not) {
  FakeScript s;
  FakeReply drop = rows_of(1);
  drop.drop_after_rows = 3;
  s.replies["SELECT * FROM t"] = drop;
  s.replies["UPDATE t SET a = 1 SELECT 1"] = drop;
  FakeServer fake(s);
  with_driver(fake, [&](DatabaseDriver& d) -> Task<void> {
    auto r = co_await d.execute_with_limit("SELECT * FROM t", 10, LimitMode::MayStop);
    EXPECT_FALSE(r);
    auto w = co_await d.execute_with_limit("UPDATE t SET a = 1 SELECT 1", 10, LimitMode::MayStop);
    EXPECT_FALSE(w);
  });
  auto batches = all_batches(fake);
  EXPECT_EQ(count_of(batches, "SELECT * FROM t"), 2u);
  EXPECT_EQ(count_of(batches, "UPDATE t SET a = 1 SELECT 1"), 1u);
}

TEST(MssqlPinned, state_stays_on_the_pin_and_never_reaches_the_next_borrower) {
  FakeScript s;
  s.replies["SELECT * INTO #t FROM x"] = counted(2);
  s.replies["SELECT * FROM #t"] = rows_of(2);
  FakeServer fake(s);
  with_driver(fake, [&](DatabaseDriver& d) -> Task<void> {
    {
      // The pin is held only inside this block; leaving the block returns the connection.
      auto pin = co_await d.pin_connection();
      EXPECT_TRUE(pin);
      if (!pin) co_return;
      EXPECT_TRUE(co_await (*pin)->execute_with_limit("SET NOCOUNT ON", 10, LimitMode::MayStop));
      EXPECT_TRUE(co_await (*pin)->execute_with_limit("SELECT * INTO #t FROM x", 10, LimitMode::MayStop));
      auto r = co_await (*pin)->execute_with_limit("SELECT * FROM #t", 10, LimitMode::MayStop);
      EXPECT_TRUE(r && r->rows() && r->rows()->rows.size() == 2);
    }
    // The returned connection is reset before anyone else uses it.
    auto after = co_await d.execute_with_limit("SELECT 1", 10, LimitMode::MayStop);
    EXPECT_TRUE(after);
    // The same holds for state left by a pooled statement.
    EXPECT_TRUE(co_await d.execute_with_limit("USE other", 10, LimitMode::MayStop));
    EXPECT_TRUE(co_await d.execute_with_limit("SELECT 1", 10, LimitMode::MayStop));
  });
  bool use_seen = false;
  // resets runs parallel to batches, so resets[i + 1] tells whether the request after USE other on
  // the same connection asked the server to reset the session first.
  for (const auto& c : fake.connections()) {
    auto it = std::find(c.batches.begin(), c.batches.end(), "USE other");
    if (it == c.batches.end()) continue;
    use_seen = true;
    auto i = static_cast<std::size_t>(it - c.batches.begin());
    ASSERT_GT(c.batches.size(), i + 1);
    EXPECT_TRUE(c.resets[i + 1]) << c.batches[i + 1];
  }
  EXPECT_TRUE(use_seen);
  bool pinned_seen = false;
  for (const auto& c : fake.connections()) {
    auto it = std::find(c.batches.begin(), c.batches.end(), "SELECT * FROM #t");
    if (it == c.batches.end()) continue;
    pinned_seen = true;
    // All three on one connection, and the next request on it carries RESETCONNECTION.
    EXPECT_EQ(count_of(c.batches, "SET NOCOUNT ON"), 1u);
    EXPECT_EQ(count_of(c.batches, "SELECT * INTO #t FROM x"), 1u);
    auto i = static_cast<std::size_t>(it - c.batches.begin());
    ASSERT_GT(c.batches.size(), i + 1);
    EXPECT_TRUE(c.resets[i + 1]) << c.batches[i + 1];
  }
  EXPECT_TRUE(pinned_seen);
}

// BEGIN TRAN leaves the pin inside a transaction. After the pin is released, the test waits 200 ms
// and expects fewer open connections than while it was held, so the connection was closed rather
// than put back.
TEST(MssqlPinned, a_connection_returned_inside_a_transaction_is_closed) {
  FakeServer fake(FakeScript{});
  std::size_t open_in_tx = 0;
  with_driver(fake, [&](DatabaseDriver& d) -> Task<void> {
    {
      auto pin = co_await d.pin_connection();
      EXPECT_TRUE(pin);
      if (!pin) co_return;
      EXPECT_TRUE(co_await (*pin)->execute_with_limit("BEGIN TRAN", 10, LimitMode::MayStop));
      EXPECT_TRUE((*pin)->in_transaction());
      open_in_tx = fake.open_connections();
    }
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer t(ex, std::chrono::milliseconds(200));
    co_await t.async_wait(boost::asio::use_awaitable);
    EXPECT_LT(fake.open_connections(), open_in_tx);
  });
}

TEST(MssqlPinned, a_lost_link_makes_the_pin_unusable_and_cancel_stops_a_statement) {
  FakeScript s;
  FakeReply drop = rows_of(1);
  drop.drop_after_rows = 2;
  s.replies["SELECT dropped"] = drop;
  FakeReply endless = rows_of(1);
  endless.endless = true;
  s.replies["SELECT forever"] = endless;
  FakeServer fake(s);
  with_driver(fake, [&](DatabaseDriver& d) -> Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto pin = co_await d.pin_connection();
    EXPECT_TRUE(pin);
    if (!pin) co_return;
    auto handle = (*pin)->cancel_handle();
    EXPECT_TRUE(handle);
    auto ex = co_await boost::asio::this_coro::executor;
    // Cancels 100 ms after the statement starts. && runs both tasks together and waits for both,
    // so r is the statement's result.
    auto stop_later = [&]() -> Task<void> {
      boost::asio::steady_timer t(ex, std::chrono::milliseconds(100));
      co_await t.async_wait(boost::asio::use_awaitable);
      co_await handle->cancel();
    };
    auto r = co_await ((*pin)->execute_with_limit("SELECT forever", 10, LimitMode::MayStop) && stop_later());
    EXPECT_FALSE(r);
    // A cancelled statement fails but leaves the pin usable, as the next SELECT 1 shows, whereas a
    // link dropped in the middle of a reply leaves it unusable.
    EXPECT_TRUE((*pin)->is_usable());
    auto next = co_await (*pin)->execute_with_limit("SELECT 1", 10, LimitMode::MayStop);
    EXPECT_TRUE(next && next->rows() && next->rows()->rows.size() == 1);

    auto lost = co_await (*pin)->execute_with_limit("SELECT dropped", 10, LimitMode::MayStop);
    EXPECT_FALSE(lost);
    EXPECT_FALSE((*pin)->is_usable());
    pin->reset();
    co_await handle->cancel();  // outlived its connection: nothing happens
  });
  // Only the first cancel reached the server as an attention; the cancel made after reset sent
  // none.
  int attentions = 0;
  for (const auto& c : fake.connections()) attentions += c.attentions;
  EXPECT_EQ(attentions, 1);
}

// The engine cancels and drops pinned connections from tasks that may run on other threads
// than the statement: none of it may touch a session that is gone or race its reader.
TEST(MssqlPinned, cancels_and_ends_from_other_threads_race_nothing) {
  FakeScript s;
  FakeReply endless = rows_of(1);
  endless.endless = true;
  s.replies["SELECT forever"] = endless;
  FakeServer fake(s);
  // Four threads run io below, so timers, cancels and the statement's reader may each run on a
  // different thread.
  lumvex::TestContext io;
  std::atomic<int> cancelled{0};
  constexpr int kRounds = 12;
  auto body = [&]() -> Task<void> {
    MssqlDriverFactory factory;
    auto d = co_await factory.create_driver(request(fake.port()));
    EXPECT_TRUE(d);
    if (!d) co_return;
    for (int round = 0; round < kRounds; ++round) {
      auto pin = co_await (*d)->pin_connection();
      EXPECT_TRUE(pin);
      if (!pin) break;
      // The handle is a shared_ptr copied into each cancel task, so those tasks can still call it
      // after pin has been reset.
      std::shared_ptr<CancelHandle> handle = (*pin)->cancel_handle();
      // Cancels from plain handlers of the multi-threaded context, one of them after the
      // pinned connection has been dropped.
      auto fire = [&io, handle](int delay_ms) {
        boost::asio::co_spawn(
            io,
            [handle, delay_ms]() -> Task<void> {
              auto ex = co_await boost::asio::this_coro::executor;
              boost::asio::steady_timer t(ex, std::chrono::milliseconds(delay_ms));
              co_await t.async_wait(boost::asio::use_awaitable);
              co_await handle->cancel();
            },
            boost::asio::detached);
      };
      // Two cancels at 20 and 21 ms race each other and the mark_broken task, which also fires at
      // 20 ms.
      fire(20);
      fire(21);
      // The engine gives up on a running statement from its own task: the connection is
      // marked not to be reused while the reader is still at work.
      PinnedConnection* raw = pin->get();
      boost::asio::co_spawn(
          io,
          [raw]() -> Task<void> {
            auto ex = co_await boost::asio::this_coro::executor;
            boost::asio::steady_timer t(ex, std::chrono::milliseconds(20));
            co_await t.async_wait(boost::asio::use_awaitable);
            raw->mark_broken();
          },
          boost::asio::detached);
      // A cancel that went missing would leave the statement running for ever.
      using namespace boost::asio::experimental::awaitable_operators;
      auto guard = [&]() -> Task<void> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::seconds(10));
        co_await t.async_wait(boost::asio::use_awaitable);
      };
      // || ends as soon as either task finishes. Index 0 means the statement ended within the 10
      // seconds, and a failed result there counts as a cancel.
      auto outcome = co_await ((*pin)->execute_with_limit("SELECT forever", 10, LimitMode::MayStop) || guard());
      EXPECT_EQ(outcome.index(), 0u) << "round " << round << ": the cancel was lost";
      if (outcome.index() == 0 && !std::get<0>(outcome)) ++cancelled;
      // After each round the connection is unusable, whether the cancel or mark_broken reached it
      // first.
      EXPECT_FALSE((*pin)->is_usable());
      // Two cancels with no delay race the reset of the pin a few lines below, covering a cancel
      // that arrives after its connection has been dropped.
      fire(0);
      fire(0);
      pin->reset();
    }
    co_await (*d)->close();
  };
  boost::asio::co_spawn(io, body(), boost::asio::detached);
  std::vector<std::thread> threads;
  // run returns only when nothing is left to run, so the joins wait for the body and for every
  // detached cancel. cancelled must then be 12, one per round.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(cancelled.load(), kRounds);
}

// With a one-second connect time-out, a server that goes silent after the driver was created makes
// pin_connection fail, and the test expects that within 5 seconds.
TEST(MssqlPinned, pinning_a_silent_server_ends_at_the_connect_time_out) {
  FakeServer fake(FakeScript{});
  run_task([&]() -> Task<int> {
    MssqlDriverFactory factory;
    auto req = request(fake.port());
    std::get<MssqlAdvancedOptions>(req.advanced_options->v).connect_timeout_secs = 1;
    auto d = co_await factory.create_driver(req);
    EXPECT_TRUE(d);
    if (!d) co_return 0;
    FakeScript silent;
    silent.fault = Fault::Silent;
    fake.set_script(silent);
    fake.drop_all();
    // The pooled connection is gone, so the pin needs a new one from a server that never answers.
    auto t0 = std::chrono::steady_clock::now();
    auto pin = co_await (*d)->pin_connection();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_FALSE(pin);
    EXPECT_LE(secs, 5);
    co_await (*d)->close();
    co_return 0;
  }());
}

// Replies are keyed by exact statement text, so each text here is exactly what the driver must
// send.
FakeScript catalog_script() {
  FakeScript s;
  FakeReply tables;
  FakeResultSet t;
  t.columns = {nvarchar_column("tname"), nvarchar_column("ttype"), bigint_column("row_estimate"),
               bigint_column("size_bytes")};
  t.rows.push_back({std::string("orders"), std::string("BASE TABLE"), std::int64_t{12}, std::int64_t{16384}});
  t.rows.push_back({std::string("v"), std::string("VIEW"), std::int64_t{0}, std::int64_t{0}});
  // A row with a null table name is dropped by the listing.
  t.rows.push_back({tds::Value{}, std::string("VIEW"), std::int64_t{0}, std::int64_t{0}});
  tables.sets.push_back(t);
  s.replies[std::string(catalog_sql::kTables)] = tables;
  FakeReply cols;
  FakeResultSet c;
  c.columns = {nvarchar_column("cname"), nvarchar_column("ctype"), nvarchar_column("nullable"),
               nvarchar_column("cdefault"), int_column("is_pk")};
  c.rows.push_back({std::string("id"), std::string("int"), std::string("NO"), tds::Value{}, std::int32_t{1}});
  c.rows.push_back({std::string("name"), std::string("nvarchar"), std::string("YES"), tds::Value{}, std::int32_t{0}});
  cols.sets.push_back(c);
  s.replies[std::string(catalog_sql::kColumns)] = cols;
  FakeReply bad;
  bad.error = tds::ServerMessage{229, 1, 14, "The SELECT permission was denied.", "fake", "", 1};
  // The server refuses the databases query.
  s.replies[std::string(catalog_sql::kDatabases)] = bad;
  FakeReply count;
  FakeResultSet n;
  n.columns = {bigint_column("cnt")};
  // 3,000,000,000 is above the largest signed 32-bit value, 2,147,483,647, so the count must pass
  // through as a 64-bit value.
  n.rows.push_back({std::int64_t{3000000000}});
  count.sets.push_back(n);
  s.replies["SELECT COUNT_BIG(*) AS cnt FROM [dbo].[orders] WHERE [id] > 5"] = count;
  // The count text for a table with no filter keeps its trailing space, as the paging test above
  // shows.
  s.replies["SELECT COUNT_BIG(*) AS cnt FROM [dbo].[empty] "] = count;
  FakeReply page = rows_of(2, "id");
  // Page 2 of size 2 skips 2 rows; the filter value "5" is written bare and the sort runs down by
  // id. This is the exact text select_rows must send.
  s.replies["SELECT * FROM [dbo].[orders] WHERE [id] > 5 ORDER BY [id] DESC OFFSET 2 ROWS FETCH NEXT 2 ROWS ONLY"] = page;
  // Updating id 1 reports 1 row and updating id 9 reports 0.
  s.replies["SET NOCOUNT OFF; UPDATE [dbo].[orders] SET [name] = N'x' WHERE [id] = 1"] = counted(1);
  s.replies["SET NOCOUNT OFF; UPDATE [dbo].[orders] SET [name] = N'x' WHERE [id] = 9"] = counted(0);
  return s;
}

TEST(MssqlCatalog, exact_texts_with_nvarchar_parameters_and_decoded_rows) {
  FakeServer fake(catalog_script());
  with_driver(fake, [&](DatabaseDriver& d) -> Task<void> {
    auto t = co_await d.get_tables("dbo");
    EXPECT_TRUE(t);
    if (t) {
      // The listing keeps orders and v with their estimates and sizes and drops the row with no
      // name.
      EXPECT_EQ(*t, (std::vector<Table>{{"orders", TableType::Table, 12, 16384}, {"v", TableType::View, 0, 0}}));
    }
    auto c = co_await d.get_columns("dbo", "orders");
    EXPECT_TRUE(c && c->size() == 2 && (*c)[0].is_primary_key && !(*c)[1].is_primary_key);
    auto none = co_await d.get_columns("dbo", "missing");
    auto ddl = co_await d.get_table_ddl("dbo", "v");
    EXPECT_FALSE(ddl);
    if (!ddl) {
      EXPECT_EQ(ddl.error().message(), AppError::query("table not found: [dbo].[v]").message());
    }
    // A refused catalogue query reports the server's error number and message.
    auto dbs = co_await d.get_databases();
    EXPECT_FALSE(dbs);
    if (!dbs) {
      EXPECT_EQ(dbs.error().message(), AppError::query("229: The SELECT permission was denied.").message());
    }
  });
  bool seen = false;
  // kColumns is sent as an RPC whose parameters are the statement, its declaration, and the schema
  // and table as @P1 and @P2, both declared nvarchar(max).
  for (const auto& c : fake.connections())
    for (std::size_t i = 0; i < c.rpc_statements.size(); ++i) {
      if (c.rpc_statements[i] != catalog_sql::kColumns) continue;
      seen = true;
      const auto& p = c.rpc_params[i];
      ASSERT_EQ(p.size(), 4u);  // statement, declaration, @P1, @P2
      EXPECT_EQ(p[1].value, "@P1 nvarchar(max),@P2 nvarchar(max)");
      EXPECT_EQ(p[2].name, "@P1");
      EXPECT_EQ(p[2].value, "dbo");
    }
  EXPECT_TRUE(seen);
}

TEST(MssqlPaging, a_filtered_sorted_page_with_a_big_count_and_edits_report_counts) {
  FakeServer fake(catalog_script());
  with_driver(fake, [&](DatabaseDriver& d) -> Task<void> {
    TablePageQuery p;
    p.page = 2;
    p.page_size = 2;
    p.sort = {{"id", SortDirection::Desc}};
    p.filters = {{"id", FilterOperator::Gt, JsonValue::string("5")}};
    // select_rows sends the count and page texts scripted in catalog_script, so the page's total
    // is the count of 3,000,000,000.
    auto r = co_await d.select_rows("dbo", "orders", p);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (r) {
      EXPECT_EQ(r->total_rows, 3000000000u);
      EXPECT_EQ(r->rows.size(), 2u);
    }
    auto n = co_await d.count_rows("dbo", "orders", p.filters);
    EXPECT_TRUE(n && *n == 3000000000u);

    RowValues changes;
    changes.emplace_back("name", JsonValue::string("x"));
    PrimaryKeyValue k1{PrimaryKeyValue::Composite{{"id", CellValue::integer(1)}}};
    PrimaryKeyValue k9{PrimaryKeyValue::Composite{{"id", CellValue::integer(9)}}};
    PrimaryKeyValue single{PrimaryKeyValue::Single{CellValue::integer(1)}};
    // An update that matches a row returns 1 and one that matches none returns 0, the counts the
    // fake sent.
    auto hit = co_await d.update_row("dbo", "orders", k1, changes);
    EXPECT_TRUE(hit && *hit == 1u);
    auto miss = co_await d.update_row("dbo", "orders", k9, changes);
    EXPECT_TRUE(miss && *miss == 0u);
    // Statements are tallied before the refused calls, so the final check can show that none of
    // those calls reached the server.
    auto before = fake.connections();
    std::size_t sent_before = 0;
    for (const auto& c : before) sent_before += c.rpc_statements.size() + c.batches.size();
    // A Single key is refused before any text is sent.
    auto refused = co_await d.delete_row("dbo", "orders", single);
    EXPECT_FALSE(refused);
    // A key that is not a finite number matches no row: refused, not sent as NULL.
    for (double bad : {std::nan(""), HUGE_VAL}) {
      PrimaryKeyValue k{PrimaryKeyValue::Composite{{"score", CellValue::real(bad)}}};
      auto gone = co_await d.delete_row("dbo", "orders", k);
      EXPECT_FALSE(gone) << bad;
      auto changed = co_await d.update_row("dbo", "orders", k, changes);
      EXPECT_FALSE(changed) << bad;
    }
    std::size_t sent_after = 0;
    for (const auto& c : fake.connections()) sent_after += c.rpc_statements.size() + c.batches.size();
    EXPECT_EQ(sent_after, sent_before);
  });
}

// The table (id INT PRIMARY KEY, v NVARCHAR(40) NOT NULL) as the fake keeps it. It reads the
// INSERTs insert_row sends; several in one text go in whole or not at all only inside the
// driver's transaction, as on a server, where each statement of a batch commits on its own.
class FakeOrders {
 public:
  // Parses each INSERT in the text in turn. A text with no INSERT returns nullopt, so the resolver
  // gives no reply of its own for it.
  std::optional<FakeReply> answer(const std::string& sql) {
    static const std::string kInsert = "INSERT INTO [dbo].[t] ([id], [v]) VALUES (";
    std::vector<std::pair<std::int64_t, std::optional<std::string>>> rows;
    for (std::size_t at = sql.find(kInsert); at != std::string::npos; at = sql.find(kInsert, at)) {
      at += kInsert.size();
      const std::size_t comma = sql.find(", ", at);
      // The id runs up to the next ", "; stoll throws if the text there is not a number.
      const std::int64_t id = std::stoll(sql.substr(at, comma - at));
      at = comma + 2;
      std::optional<std::string> v;
      // A NULL value is taken as it stands; anything else must be an N'' literal.
      if (sql.compare(at, 5, "NULL)") == 0) {
        at += 5;
      } else {
        EXPECT_EQ(sql.compare(at, 2, "N'"), 0) << sql.substr(at, 20);
        v.emplace();
        // The loop stops at a quote not followed by another quote. A doubled quote adds one ' and
        // skips its partner, so N'a''b' gives a'b. at += 2 then skips the closing quote and the ).
        for (at += 2; !(sql[at] == '\'' && sql[at + 1] != '\''); ++at) {
          v->push_back(sql[at]);
          if (sql[at] == '\'') ++at;
        }
        at += 2;
      }
      rows.emplace_back(id, std::move(v));
    }
    if (rows.empty()) return std::nullopt;
    // The text counts as all-or-nothing only when it is wrapped in the driver's TRY, TRANSACTION
    // and CATCH form.
    const bool atomic = sql.find("BEGIN TRY BEGIN TRANSACTION; ") != std::string::npos &&
                        sql.ends_with("COMMIT TRANSACTION; END TRY BEGIN CATCH IF @@TRANCOUNT > 0 ROLLBACK "
                                      "TRANSACTION; THROW; END CATCH");
    std::lock_guard lock(m_);
    largest_ = std::max(largest_, rows.size());
    // Rows go into a copy, kept. At the first NULL value or repeated id, the reply is that error.
    // Outside a transaction the rows before it stay stored; inside one, none of the text's rows
    // are stored. Rows after the error are not applied in either case.
    auto kept = stored_;
    for (const auto& [id, v] : rows) {
      std::optional<tds::ServerMessage> refused;
      if (!v) refused = tds::ServerMessage{515, 2, 16, "Cannot insert the value NULL into column 'v'"};
      else if (kept.contains(id)) refused = tds::ServerMessage{2627, 1, 14, "Violation of PRIMARY KEY constraint"};
      if (refused) {
        if (!atomic) stored_ = kept;
        FakeReply r;
        r.error = refused;
        return r;
      }
      kept[id] = *v;
    }
    // A text whose rows all succeed reports a count of 1, whatever the number of rows.
    stored_ = kept;
    FakeReply r;
    r.count = 1;
    return r;
  }
  std::map<std::int64_t, std::string> stored() const {
    std::lock_guard lock(m_);
    return stored_;
  }
  std::size_t largest_batch() const {
    std::lock_guard lock(m_);
    return largest_;
  }

 private:
  // m_ guards stored_ and largest_ for answer and for the two readers.
  mutable std::mutex m_;
  std::map<std::int64_t, std::string> stored_;
  std::size_t largest_ = 0;
};

// A batch of rows goes as batches of at most 1,000 INSERTs, each row with the outcome it
// would have alone.
TEST(MssqlRows, batches_of_inserts_give_each_row_its_own_outcome) {
  constexpr std::size_t kRows = 2500;
  struct Case {
    const char* what;
    std::vector<std::size_t> bad;  // rows whose NOT NULL column gets a NULL
    std::vector<std::size_t> again;  // rows that repeat the key of the row before
  };
  std::vector<std::size_t> every(kRows);
  for (std::size_t i = 0; i < kRows; ++i) every[i] = i;
  // The cases are: no failures, one NULL in the middle, a NULL in every row, and row 1999
  // repeating the id of row 1998.
  const std::vector<Case> cases = {
      {"all good", {}, {}}, {"one bad row in the middle", {kRows / 2}, {}}, {"all bad", every, {}},
      {"a repeated key late in a batch", {}, {1999}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto table = std::make_shared<FakeOrders>();
    FakeScript script;
    script.resolve = [table](const std::string& sql) { return table->answer(sql); };
    FakeServer fake(script);
    std::vector<RowValues> rows;
    std::map<std::int64_t, std::string> want;
    std::vector<std::size_t> want_failed;
    for (std::size_t i = 0; i < kRows; ++i) {
      const bool bad = std::find(c.bad.begin(), c.bad.end(), i) != c.bad.end();
      const bool again = std::find(c.again.begin(), c.again.end(), i) != c.again.end();
      // A repeated row takes the id of the row before it, so row 1999 gets id 1998 and fails on
      // the primary key, while row 1998 is stored.
      const auto id = static_cast<std::int64_t>(again ? i - 1 : i);
      const std::string v = "O'Brien " + std::to_string(i);
      RowValues row;
      row.emplace_back("id", JsonValue::integer(id));
      row.emplace_back("v", bad ? JsonValue::null() : JsonValue::string(v));
      rows.push_back(std::move(row));
      // Failed rows are expected in index order and must be absent from the table; every other row
      // must be stored with its value.
      if (bad || again) want_failed.push_back(i);
      else want[id] = v;
    }
    with_driver(fake, [&](DatabaseDriver& d) -> Task<void> {
      auto out = co_await d.insert_rows("dbo", "t", rows);
      EXPECT_TRUE(out) << (out ? "" : out.error().message());
      if (!out) co_return;
      std::vector<std::size_t> failed;
      for (std::size_t i = 0; i < out->size(); ++i) {
        if (const AppError* e = out->error(i)) {
          failed.push_back(i);
          // Every failure in a case has the same cause: the NULL in the bad-row cases, the key in
          // the repeat case.
          const std::string_view said = c.again.empty() ? "Cannot insert the value NULL" : "PRIMARY KEY";
          EXPECT_NE(e->message().find(said), std::string::npos) << i << ": " << e->message();
        }
      }
      EXPECT_EQ(out->size(), kRows);
      EXPECT_EQ(failed, want_failed);
    });
    EXPECT_EQ(table->stored(), want);
    // No text held more than kMaxBatchInserts rows, and when no row was bad at least one text held
    // several rows, so the rows went in batches rather than one at a time.
    EXPECT_LE(table->largest_batch(), kMaxBatchInserts);
    if (c.bad.empty()) {
      EXPECT_GT(table->largest_batch(), 1u) << "rows go in batches";
    }
  }
}

// Five select_rows calls on the empty table run at once through &&, and each must return an empty
// page within 5 seconds.
TEST(MssqlPaging, five_concurrent_empty_pages_finish_on_the_five_connection_pool) {
  FakeServer fake(catalog_script());
  with_driver(fake, [&](DatabaseDriver& d) -> Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    TablePageQuery p;
    auto one = [&]() -> Task<bool> {
      auto r = co_await d.select_rows("dbo", "empty", p);
      co_return r.has_value() && r->rows.empty();
    };
    auto t0 = std::chrono::steady_clock::now();
    auto [a, b, c, e, f] = co_await (one() && one() && one() && one() && one());
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(a && b && c && e && f);
    EXPECT_LT(secs, 5);
  });
}

// One row of an int and a 40-character text is repeated 1,000,000 times. Keeping 10 rows with
// truncated set, while resident memory grows by less than 50 MiB, shows that the rows past the
// limit were not held.
TEST(MssqlMemory, a_million_rows_with_limit_ten_keep_memory_flat) {
  FakeScript s;
  FakeReply million = rows_of(1);
  million.sets[0].columns.push_back(nvarchar_column("t"));
  million.sets[0].rows[0].push_back(std::string(40, 'x'));
  million.repeat_rows = 1000000;
  s.replies["SELECT * FROM big"] = million;
  FakeServer fake(s);
  with_driver(fake, [&](DatabaseDriver& d) -> Task<void> {
    std::size_t before = rss_kb();
    auto r = co_await d.execute_with_limit("SELECT * FROM big", 10, LimitMode::MayStop);
    std::size_t after = rss_kb();
    EXPECT_TRUE(r && r->rows());
    if (r && r->rows()) {
      EXPECT_EQ(r->rows()->rows.size(), 10u);
      EXPECT_TRUE(r->rows()->truncated);
    }
    EXPECT_LT(after > before ? after - before : 0, 50u * 1024);
  });
}

}  // namespace
