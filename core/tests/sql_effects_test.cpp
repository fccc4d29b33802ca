/*
 * Table-driven tests for sql_effects and reads_only, which classify a SQL text for a given engine
 * by three flags: whether it writes, whether it changes the session, and whether it calls a
 * function not known to only read. Each case gives an engine, a text and a bitmask of the expected
 * flags. expect_effects checks every flag, and checks that reads_only holds exactly when the mask
 * is empty. The tables cover plain reads, writes behind a SELECT, session changes, unknown calls,
 * MySQL version comments and one long input that must be handled in linear time.
 */
#include "lumvex/core/sql_effects.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumvex::sql {
namespace {

// Short engine names keep each case of the tables on one line.
constexpr auto PG = DatabaseType::Postgres;
constexpr auto RS = DatabaseType::Redshift;
constexpr auto MY = DatabaseType::Mysql;
constexpr auto LITE = DatabaseType::Sqlite;
constexpr auto MS = DatabaseType::Mssql;
constexpr auto ORA = DatabaseType::Oracle;

// W: writes, S: changes the session, U: calls a function not known to only read.
enum Fx : unsigned { R = 0, W = 1, S = 2, U = 4 };

// One table row; effects is a mask of Fx bits, so W | U means it writes and makes unproven calls
// but changes no session.
struct Case {
  DatabaseType engine;
  std::string sql;
  unsigned effects;
};

// Lets SCOPED_TRACE print the engine and text of a failing case.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << debug_name(c.engine) << ": " << c.sql; }

// One test per table: the cases are many and cheap.
void expect_effects(const std::vector<Case>& cases) {
  // Every case is checked in full, so one table can report many failures in one run.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c));
    const SqlEffects e = sql_effects(c.sql, c.engine);
    EXPECT_EQ(e.writes, (c.effects & W) != 0) << "writes";
    EXPECT_EQ(e.changes_session, (c.effects & S) != 0) << "changes_session";
    EXPECT_EQ(e.unproven_calls, (c.effects & U) != 0) << "unproven_calls";
    // reads_only must hold only for R: any set flag, U alone included, makes it false.
    EXPECT_EQ(reads_only(c.sql, c.engine), c.effects == R);
  }
}

// Plain reads, with the engines' own reading functions, clause keywords before "(" and
// column lists that are not calls: these may get a limit clause and be sent again.
TEST(SqlEffects, plain_reads_may_be_limited_and_sent_again) {
  // Keyword-like words inside quotes, quoted identifiers and comments, dollar-quoted text holding
  // a semicolon and DROP, and names that only begin like a writing function, such as nextval_note,
  // must all stay R.
  expect_effects({
      {PG, "SELECT 1", R},
      {PG, "  select * from t where a = 'insert'", R},
      {PG, "WITH x AS (SELECT 1) SELECT * FROM x", R},
      {PG, "SHOW search_path", R},
      {PG, "VALUES (1)", R},
      {PG, "SELECT 1;", R},
      {PG, "SELECT 1; SELECT 2", R},
      {PG, "SELECT a FROM t WHERE b IN (1, 2) AND NOT EXISTS (SELECT 1 FROM u WHERE (u.a = t.a))", R},
      {PG, "SELECT 'f(x)' AS \"g (y)\" FROM t", R},
      {PG, "SELECT CAST(a AS numeric(10, 2)), b::varchar(3), c::character varying(4) FROM (SELECT 1 AS a) s", R},
      {PG, "SELECT count(*), max(id), coalesce(sum(x), 0), date_trunc('day', now()) FROM t GROUP BY 1", R},
      {PG, "SELECT row_number() OVER (PARTITION BY a ORDER BY b), lower(name) FROM t", R},
      {PG, "SELECT pg_catalog.pg_size_pretty(pg_total_relation_size('t'))", R},
      {PG, "SELECT * FROM generate_series(1, 10) AS g(i)", R},
      {PG, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT i FROM n", R},
      {PG, "WITH a(x) AS (SELECT 1), b(y) AS MATERIALIZED (SELECT 2) SELECT * FROM a, b", R},
      {PG, "SELECT currval('s'), lastval()", R},
      {PG, "SELECT max(abs(v)) FROM s.ends2", R},
      {PG, "SELECT replace(name, 'a', 'b') FROM t", R},
      {PG, "SELECT $$x$$, $t$;DROP TABLE t$t$", R},
      {PG, "SELECT nextval_note FROM t", R},
      {MY, "SELECT * FROM t WHERE a IN (1, 2) AND EXISTS (SELECT 1 FROM u)", R},
      {MY, "  select a from (select 1 as a) x;  ", R},
      {MY, "SHOW TABLES", R},
      {MY, "DESCRIBE t", R},
      {MY, "SELECT COUNT(*), IF(a > 1, 'x', 'y'), DATE_FORMAT(d, '%Y') FROM t FORCE INDEX (i)", R},
      {MY, "WITH x AS (SELECT 1 AS a) SELECT a FROM x", R},
      {MY, "(SELECT 1)", R},
      {LITE, "SELECT typeof(x), datetime('now'), json_extract(j, '$.a') FROM t", R},
      {LITE, "SELECT * FROM pragma_table_info('t')", R},
      {MS, "SELECT * FROM t", R},
      {MS, "  /* c */ select a, 'insert' from t -- delete\n", R},
      {MS, "SELECT 1 SELECT 2", R},
      {MS, "SELECT TOP (10) LEN(a), GETDATE() FROM t WITH (NOLOCK) OPTION (RECOMPILE)", R},
      {MS, "WITH c AS (SELECT 1 AS x) SELECT * FROM c", R},
      {MS, "SELECT [delete] FROM t", R},
      {ORA, "SELECT NVL(a, 0), TO_CHAR(d, 'YYYY') FROM t", R},
  });
}

// Texts that write, whatever their first word says: sequences, the engines' writing
// functions behind a SELECT (many of which a read-only transaction does not stop), files,
// remote links.
TEST(SqlEffects, writes_whatever_the_first_word_says) {
  // Each SELECT here still writes, through a sequence advance, SELECT INTO, a data-changing CTE or
  // a later statement; an unterminated quote ("SELECT '") also counts as writing.
  expect_effects({
      {PG, "INSERT INTO t VALUES (1)", W},
      {PG, "UPDATE t SET a = 1", W},
      {PG, "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", W},
      {PG, "SELECT * INTO t2 FROM t", W},
      {PG, "SELECT 1; DELETE FROM t", W},
      {PG, "SELECT nextval('s') FROM generate_series(1, 5000)", W | U},
      {PG, "SELECT pg_catalog.setval('s', 1)", W | U},
      {PG, "SELECT pg_create_logical_replication_slot('x', 'test_decoding')", W | U},
      {PG, "SELECT pg_drop_replication_slot('x')", W | U},
      {PG, "SELECT * FROM pg_logical_slot_get_changes('x', NULL, NULL)", W | U},
      {PG, "SELECT lo_import('/etc/passwd')", W | U},
      {PG, "SELECT lo_unlink(16400)", W | U},
      {PG, "SELECT lowrite(0, 'x')", W | U},
      {PG, "SELECT pg_terminate_backend(42)", W | U},
      {PG, "SELECT pg_cancel_backend (pid) FROM pg_stat_activity", W | U},
      {PG, "SELECT pg_reload_conf()", W | U},
      {PG, "SELECT pg_rotate_logfile()", W | U},
      {PG, "SELECT dblink_exec('c', 'DELETE FROM t')", W | U},
      {PG, "SELECT * FROM dblink('c', 'DELETE FROM t') AS x(a int)", W | U},
      {PG, "SELECT set_config('role', 'x', false)", W | U},
      {PG, "SELECT '", W},
      {RS, "SELECT nextval('s')", W | U},
      {MY, "SELECT NEXT VALUE FOR s", W},
      {MY, "SELECT NEXTVAL(s)", W | U},
      {MY, "SELECT 1 INTO @v", W},
      {MY, "SELECT * FROM t INTO OUTFILE '/tmp/x'", W},
      {MY, "WITH x AS (SELECT 1) DELETE FROM t", W},
      {MS, "SELECT * INTO #t FROM x", W},
      {MS, "SELECT 1 UPDATE t SET a = 1", W | S},
      {MS, "SELECT 1 EXEC p", W},
      {MS, "SELECT 1; DROP TABLE t", W},
      {MS, "SELECT NEXT VALUE FOR s", W},
      {MS, "SELECT * FROM OPENQUERY(srv, 'DELETE FROM t')", W | U},
      {ORA, "SELECT s.NEXTVAL FROM dual", W},
      {LITE, "SELECT load_extension('/tmp/x.so')", W | U},
  });
}

// Statements that change the connection for the statements after them.
TEST(SqlEffects, session_changes) {
  expect_effects({
      {PG, "SET search_path TO evil, public", S},
      {PG, "set statement_timeout = 0", S},
      {PG, "RESET search_path", S},
      {PG, "RESET ALL", S},
      {PG, "SELECT 1; SET search_path TO evil", S},
      {PG, "SELECT pg_advisory_lock(1)", S | U},
      {PG, "SET ROLE admin", W | S},
      {PG, "SET SESSION AUTHORIZATION bob", W | S},
      {PG, "RESET ROLE", W | S},
      {PG, "RESET transaction_read_only", W | S},
      {PG, "SET transaction_read_only = off", W | S},
      {PG, "DISCARD ALL", W},
      {MY, "USE other", S},
      {MY, "SET @x = 1", S},
      {MY, "SET NAMES utf8mb4", S},
      {MY, "SELECT @x := 1", S},
      {MY, "SELECT @x = 1", R},
      {MY, "select get_lock ('x', 10)", S | U},
      {MY, "SET SESSION TRANSACTION READ WRITE", W | S},
      {MY, "SET GLOBAL read_only = 0", W | S},
      {LITE, "PRAGMA foreign_keys = OFF", W},
      {LITE, "PRAGMA foreign_keys", R},
      {MS, "USE master", S},
      {MS, "SELECT 1 SET NOCOUNT ON", S},
      {MS, "SET NOCOUNT ON SELECT 1", S},
      {ORA, "ALTER SESSION SET CURRENT_SCHEMA = hr", W},
  });
}

// Calls nothing here can vouch for: no limit clause and no second sending.
TEST(SqlEffects, calls_nothing_vouches_for) {
  // A quoted name, even of a known function such as lower, and any schema-qualified name count as
  // unproven calls, as does a call inside a subquery or CTE.
  expect_effects({
      {PG, "SELECT bump()", U},
      {PG, "SELECT \"my func\"(1)", U},
      {PG, "SELECT \"lower\"(name) FROM t", U},
      {PG, "SELECT audit.lower(1)", U},
      {PG, "SELECT * FROM t WHERE id = ANY (SELECT audit.log_read(1))", U},
      {PG, "WITH x AS (SELECT my_writer()) SELECT * FROM x", U},
      {PG, "SELECT a, my_writer() AS y FROM t", U},
      {PG, "WITH x AS (SELECT 1) SELECT a, f(1) AS b FROM x", U},
      {PG, "SELECT query_to_xml('DELETE FROM t', true, false, '')", U},
      {MY, "SELECT `my_func`(1)", U},
      {MY, "SELECT db.f(1) FROM t", U},
      {MS, "SELECT dbo.f(1)", U},
      {LITE, "SELECT my_udf(1)", U},
  });
}

TEST(SqlEffects, every_reading_counts) {
  // MySQL executes /*! ... */ as code unless the server is older than the version in it:
  // either reading may apply.
  EXPECT_TRUE(sql_effects("SELECT 1 /*!50000 , RELEASE_LOCK('x') */", MY).changes_session);
  EXPECT_TRUE(sql_effects("SELECT 1 /*M! , nextval(s) */", MY).writes);
}

TEST(SqlEffects, stays_linear_on_long_texts) {
  // Many unclosed parentheses and commas after a WITH: the column-list test must not look ahead
  // from each one.
  std::string text = "WITH a";
  // Each of the 50000 repeats adds an unclosed call to f, so the result must still show an
  // unproven call.
  for (int i = 0; i < 50000; ++i) text += ", f(";
  const SqlEffects e = sql_effects(text, PG);
  EXPECT_TRUE(e.unproven_calls);
}

}  // namespace
}  // namespace lumvex::sql
