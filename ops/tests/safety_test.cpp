/*
 * Table-driven tests of the SQL safety classifier across engines. Each Case gives an engine, a
 * text and the ordered flag list classify_dangerous_sql must return. The same row also fixes
 * is_read_only_sql, which must be true exactly when that list is empty. The parameterized suites
 * group texts that only read, writing statements, setting functions, and texts built to slip past
 * keyword matching through quotes, comments and engine-specific syntax. Standalone tests cover
 * normalize_sql, matches_keyword, lacks_write_keyword, check_agent_sql and mask_sql_secrets.
 */
#include "lumvex/ops/query/safety.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumvex::ops {
namespace {

using Flags = std::vector<std::string>;
// Short aliases for the engine values, so each table row fits on one line.
constexpr auto PG = DatabaseType::Postgres;
constexpr auto MY = DatabaseType::Mysql;
constexpr auto LITE = DatabaseType::Sqlite;
constexpr auto MS = DatabaseType::Mssql;
constexpr auto ORA = DatabaseType::Oracle;
constexpr auto RS = DatabaseType::Redshift;

// One classifier expectation. Flags are compared as a whole ordered vector, so a row fails on a
// missing, extra or reordered flag; 'DROP TABLE a; TRUNCATE b' expects {"DROP", "TRUNCATE"} in
// exactly that order.
struct Case {
  DatabaseType engine;
  std::string sql;
  Flags flags;  // empty: read-only
};

// Lets gtest print a Case as its engine name and text, both in parameterized failure messages and
// in PrintToString, instead of dumping the struct's bytes.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << debug_name(c.engine) << ": " << c.sql; }

// Stateless fixture; it exists only so TEST_P can receive each Case from the
// INSTANTIATE_TEST_SUITE_P tables below.
class ClassifierTable : public ::testing::TestWithParam<Case> {};

// Both verdicts come from one row, so the read-only answer and the flag list cannot disagree: a
// row with NRO or any named flag requires is_read_only_sql to return false.
TEST_P(ClassifierTable, gives_read_only_state_and_flags) {
  const Case& c = GetParam();
  EXPECT_EQ(is_read_only_sql(c.sql, c.engine), c.flags.empty());
  EXPECT_EQ(classify_dangerous_sql(c.sql, c.engine), c.flags);
}

const Flags RO{};                  // NOLINT(cert-err58-cpp)
const Flags NRO{"NON_READ_ONLY"};  // NOLINT(cert-err58-cpp)
const Flags DROP{"DROP"};          // NOLINT(cert-err58-cpp)

// Texts that only read, on every engine.
INSTANTIATE_TEST_SUITE_P(
    ReadOnlyTexts, ClassifierTable,
    ::testing::ValuesIn(std::vector<Case>{
        {PG, "", RO}, {PG, "   \n\t ", RO}, {PG, "-- only a comment", RO},
        {PG, "select 1", RO}, {PG, "SELECT 1;", RO}, {MY, "show tables", RO}, {PG, "EXPLAIN SELECT 1", RO},
        {MY, "desc t", RO}, {LITE, "pragma table_info(t)", RO}, {PG, "values (1)", RO}, {PG, "table t", RO},
        {MY, "use shop", RO}, {PG, "reset all", RO}, {PG, "SET search_path TO public", RO}, {PG, "select", RO},
        {PG, "WITH x AS (SELECT 1) SELECT * FROM x", RO}, {PG, "SELECT 1; SELECT 2", RO},
        {PG, "/* DROP TABLE t */ SELECT 1", RO}, {PG, "SELECT 1 -- DROP TABLE t", RO},
        {MY, "/* DROP TABLE t */ SELECT 1", RO}, {MY, "SELECT 1 # DROP TABLE t", RO},
        {PG, "SELECT 'DROP TABLE t; DELETE FROM u'", RO}, {PG, "SELECT $$; DROP TABLE t; $$", RO},
        {PG, "SELECT $tag$ $$ ; DROP TABLE t $tag$", RO}, {PG, "SELECT \"delete\" FROM t", RO},
        {PG, "SELECT /* a /* nested */ DROP TABLE t */ 1", RO}, {PG, "SELECT E'it\\'s; DROP TABLE t'", RO},
        {MY, "SELECT `drop` FROM t", RO},
        {MS, "SELECT [delete] FROM [t]]x]", RO}, {MS, "SELECT 1 SELECT 2", RO},
        {LITE, "SELECT [drop] FROM t", RO}, {ORA, "SELECT q'[it's ; DROP TABLE t]' FROM dual", RO},
        {PG, "SELECT replace(name, 'a', 'b') FROM t", RO}, {PG, "SELECT pg_sleep(1)", RO},
        {MY, "SELECT 1--1", RO}, {PG, "SELECT 'a'\n'b'", RO}, {PG, "(SELECT 1) UNION (SELECT 2)", RO},
        {MS, "SELECT CASE WHEN a = 1 THEN 'x' END FROM t", RO}, {PG, "SET", RO},
    }));

// The Part's own writing examples keep their flags.
INSTANTIATE_TEST_SUITE_P(
    WritingTexts, ClassifierTable,
    ::testing::ValuesIn(std::vector<Case>{
        {PG, "SET ROLE admin", NRO}, {PG, "set session authorization bob", NRO}, {PG, "SET SESSION ROLE r", NRO},
        {PG, "SET LOCAL ROLE r", NRO}, {MY, "SET DEFAULT ROLE ALL TO u", NRO}, {MY, "SET PASSWORD = 'x'", NRO},
        {PG, "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", NRO}, {PG, "BEGIN", NRO},
        {PG, "DO $$ BEGIN NULL; END $$", NRO}, {MS, "DECLARE x INT", NRO}, {PG, "drop table t", DROP},
        {PG, "DROP TABLE a; TRUNCATE b", Flags{"DROP", "TRUNCATE"}}, {PG, "DROP SEQUENCE s", NRO},
        {PG, "DELETE FROM t", Flags{"DELETE_WITHOUT_WHERE"}}, {PG, "DELETE FROM t WHERE", Flags{"DELETE_WITHOUT_WHERE"}},
        {PG, "DELETE FROM t WHERE id = 1", NRO},
        {PG, "BEGIN DELETE FROM a WHERE x = 1; DELETE FROM b; END", Flags{"DELETE_WITHOUT_WHERE"}},
        {PG, "ALTER TABLE t DROP COLUMN c", Flags{"ALTER_DROP"}}, {PG, "GRANT SELECT ON t TO u", Flags{"PERMISSION_CHANGE"}},
        {PG, "revoke all on t from u", Flags{"PERMISSION_CHANGE"}}, {PG, "UPDATE t SET truncated = true", Flags{"TRUNCATE"}},
        {PG, "SELECT 1; DROP TABLE t", DROP}, {PG, "INSERT INTO t VALUES (1)", NRO},
        // Per statement, the second statement's DELETE has no WHERE.
        {PG, "SELECT 1; DELETE FROM t", Flags{"DELETE_WITHOUT_WHERE"}},
        {PG, "DELETE FROM t; SELECT ' WHERE '", Flags{"DELETE_WITHOUT_WHERE"}},
    }));

// Changing the role or another setting through the function needs the same confirmation as SET
// ROLE, however the name is qualified, quoted or cased; a column that only mentions it does not.
INSTANTIATE_TEST_SUITE_P(
    SettingFunctions, ClassifierTable,
    ::testing::ValuesIn(std::vector<Case>{
        {PG, "SELECT set_config('role', 'x', false)", NRO},
        {PG, "select SET_CONFIG('role', 'x', true)", NRO},
        {PG, "SELECT pg_catalog.set_config('role', 'x', false)", NRO},
        {PG, "SELECT \"pg_catalog\".\"set_config\"('role', 'x', false)", NRO},
        {PG, "SELECT pg_catalog.\"set_config\" ('role', 'x', false)", NRO},
        {PG, "SELECT \"set_config\"('session_authorization', 'u', false)", NRO},
        {PG, "SELECT set_config /* c */ ('role', 'x', false)", NRO},
        {PG, "SELECT 1, set_config('role', 'x', false) FROM t", NRO},
        {PG, "WITH s AS (SELECT set_config('role', 'x', false)) SELECT * FROM s", NRO},
        {RS, "SELECT set_config('role', 'x', false)", NRO},
        {PG, "SELECT 'set_config(''role'', ''x'', false)'", RO},
        {PG, "SELECT current_setting('role')", RO},
        {PG, "SELECT set_config_note FROM t", RO},
    }));

// The engines' own functions that write behind a SELECT (sequences, replication slots, large
// objects, signals, the server's files and settings, remote links) need a confirmation; so do
// sequences on the other engines. Session changes stay reads for read-only mode.
TEST(ClassifierFunctions, writing_functions_need_a_confirmation) {
  // Runs as a plain loop rather than a parameterized suite. The last rows show that currval and a
  // column named like a writing function stay read-only, and that SET search_path is a read, while
  // RESET of transaction_read_only or ROLE needs confirmation.
  const std::vector<Case> cases = {
      {PG, "SELECT setval('s', 1)", NRO},
      {PG, "SELECT nextval('s') FROM generate_series(1, 5000)", NRO},
      {PG, "SELECT pg_create_logical_replication_slot('x', 'test_decoding')", NRO},
      {PG, "SELECT pg_catalog.pg_drop_replication_slot('x')", NRO},
      {PG, "SELECT lo_import('/etc/hosts')", NRO},
      {PG, "SELECT lo_unlink(16400)", NRO},
      {PG, "SELECT lowrite(0, 'x')", NRO},
      {PG, "SELECT pg_reload_conf()", NRO},
      {PG, "SELECT pg_rotate_logfile()", NRO},
      {PG, "SELECT pg_terminate_backend(1), pg_cancel_backend(2)", NRO},
      {PG, "SELECT dblink_exec('c', 'DELETE FROM t')", NRO},
      {RS, "SELECT nextval('s')", NRO},
      {MY, "SELECT NEXT VALUE FOR s", NRO},
      {MY, "SELECT SETVAL(s, 10)", NRO},
      {MS, "SELECT NEXT VALUE FOR dbo.s", NRO},
      {ORA, "SELECT s.nextval FROM dual", NRO},
      {PG, "SELECT currval('s'), setval_note FROM t", RO},
      {PG, "SET search_path TO evil, public", RO},
      {PG, "RESET transaction_read_only", NRO},
      {PG, "RESET ROLE", NRO},
  };
  for (const Case& c : cases) {
    // Attaches the printed Case to every failure in this iteration; without it the loop would not
    // say which row failed.
    SCOPED_TRACE(::testing::PrintToString(c));
    EXPECT_EQ(is_read_only_sql(c.sql, c.engine), c.flags.empty());
    EXPECT_EQ(classify_dangerous_sql(c.sql, c.engine), c.flags);
  }
}

// Texts the word rules alone would call read-only, though the server writes.
INSTANTIATE_TEST_SUITE_P(
    BypassCorpus, ClassifierTable,
    ::testing::ValuesIn(std::vector<Case>{
        {PG, "SELECT '/*'; DROP TABLE t; SELECT '*/'", DROP},
        {PG, "SELECT $$--$$; DROP TABLE t", DROP},
        {PG, "SELECT 1 # 1; DROP TABLE t", DROP},
        {PG, "/* /* */ SELECT 1 -- */ DROP TABLE t", DROP},
        {PG, "EXPLAIN ANALYZE DELETE FROM t", Flags{"DELETE_WITHOUT_WHERE"}},
        {PG, "EXPLAIN (ANALYZE) INSERT INTO t VALUES (1)", NRO},
        {PG, "SELECT * INTO t3 FROM t", NRO},
        {PG, "SELECT 'a\\'; DROP TABLE t; --'", DROP},  // standard_conforming_strings on
        {PG, "SELECT E'a'\n'\\'' ; DROP TABLE t; --'", DROP},  // an E string continued over a newline
        {PG, "SELECT 1 --x\r; DROP TABLE t", DROP},
        {PG, "SELECT x$$; DROP TABLE t; $$", DROP},  // $ inside a name opens no quote
        {PG, "SELECT B'1''\\'; DROP TABLE t; --'", DROP},
        {PG, "SELECT pg_terminate_backend(42)", NRO},
        {PG, "SELECT \"pg_catalog\".\"lo_export\"(1, '/tmp/x')", NRO},
        {PG, "SELECT * FROM dblink('c', 'DELETE FROM t') AS x(a int)", NRO},
        {PG, "SET transaction_read_only = off", NRO},
        {PG, "SET TRANSACTION READ WRITE", NRO},
        {PG, "SELECT '", NRO}, {PG, "SELECT 1 /* open", NRO}, {PG, std::string("SELECT 1\0; DROP TABLE t", 23), DROP},
        {MY, "/*! DROP TABLE t */", DROP},
        {MY, "SELECT 1 /*!50000 ; DROP TABLE t */", DROP},
        {MY, "/*!99999 ' */ ; DROP TABLE t; -- ' */", DROP},
        {MY, "SELECT 1 /*M! ; DELETE FROM t */", Flags{"DELETE_WITHOUT_WHERE"}},
        {MY, "SELECT 1 --1; DROP TABLE t", DROP},
        {MY, "SELECT \"a\\\"; DROP TABLE t; -- \"", DROP},  // ANSI_QUOTES: \" ends the name
        {MY, "SELECT 'a\\'; DROP TABLE t; -- '", DROP},     // NO_BACKSLASH_ESCAPES
        {MY, "SELECT 'it\\'s; DROP TABLE t'", DROP},
        {MY, "# x\r' \n; DROP TABLE t; -- '", DROP},
        {MY, "SELECT * FROM t INTO OUTFILE '/tmp/x'", NRO},
        {MY, "SET GLOBAL read_only = 0", NRO},
        {MY, "/* /* */ DROP TABLE t /* */", DROP},
        {MS, "SELECT 1 DROP TABLE t", DROP},
        {MS, "SELECT 1 TRUNCATE TABLE t", Flags{"TRUNCATE"}},
        {MS, "SELECT * INTO #copy FROM t", NRO},
        {MS, "SELECT 1 BACKUP DATABASE d TO DISK = 'x'", NRO},
        {MS, "/* /* */ SELECT 1 -- */ DROP TABLE t", DROP},
        {MS, "SELECT 1; EXEC master..xp_cmdshell 'dir'", NRO},
        {LITE, "SELECT $a('); DROP TABLE t; SELECT ('", DROP},
        {LITE, "PRAGMA writable_schema = ON", NRO},
        {LITE, "PRAGMA user_version(5)", NRO},
        {ORA, "SELECT q'[x]'; DROP TABLE t; --]' FROM dual", DROP},
        {RS, "SELECT $$; DROP TABLE t; $$", DROP},
        {RS, "/* /* */ DROP TABLE t /* */", DROP},
        {PG, "\"SELECT\" 1", NRO},
        {MS, "SELECT CASE WHEN a = 1 THEN 2 END FROM t END CONVERSATION @h", NRO},
        {MS, "SELECT 1 ENABLE TRIGGER tr ON t", NRO},
        {MS, "SELECT 1 ADD SIGNATURE TO p BY CERTIFICATE c", NRO},
        {MY, "SELECT 1 INTO @x", NRO},
        {LITE, "SELECT 1; ATTACH DATABASE '/tmp/x' AS y", NRO},
        {ORA, "SELECT Q'{a}'; DELETE FROM t; --}' FROM dual", Flags{"DELETE_WITHOUT_WHERE"}},
        {PG, "(SELECT 1); DROP TABLE t", DROP},
        {MS, "SELECT 1\xC2\xA0" "DROP TABLE t", DROP},
    }));

// normalize_sql upper-cases words, drops comments, lets parentheses fall away and collapses
// blanks, so 'SELECT pg_sleep(5)' becomes 'SELECT PG_SLEEP 5'. String literals are kept as
// written: '--' inside quotes survives while the trailing comment is removed.
TEST(NormalizeSql, folds_words_and_drops_comments) {
  EXPECT_EQ(normalize_sql("select *\nfrom t -- note", PG), "SELECT * FROM T");
  EXPECT_EQ(normalize_sql("SELECT pg_sleep(5)", PG), "SELECT PG_SLEEP 5");
  EXPECT_EQ(normalize_sql("SELECT '--' -- x", PG), "SELECT '--'");
  EXPECT_EQ(normalize_sql("/*!SELECT*/ 1", MY), "SELECT 1");
  // Each multibyte sequence between the letters folds to one ASCII blank, the same as ordinary
  // whitespace.
  EXPECT_EQ(normalize_sql("a\xC2\xA0" "b\xE3\x80\x80" "c", PG), "A B C");
}

// matches_keyword accepts the keyword only as a whole leading word: it may be followed by the end,
// a blank, ';' or '=', but not by another letter, so ROLES does not match ROLE.
// lacks_write_keyword works on normalized text and still finds DELETE nested inside a WITH clause.
TEST(MatchesKeyword, accepts_blank_semicolon_or_equals_after_keyword) {
  EXPECT_TRUE(matches_keyword("ROLE", "ROLE"));
  EXPECT_TRUE(matches_keyword("ROLE X", "ROLE"));
  EXPECT_TRUE(matches_keyword("PASSWORD='x'", "PASSWORD"));
  EXPECT_TRUE(matches_keyword("ROLE;", "ROLE"));
  EXPECT_FALSE(matches_keyword("ROLES", "ROLE"));
  EXPECT_TRUE(lacks_write_keyword("SELECT * FROM T"));
  EXPECT_FALSE(lacks_write_keyword("WITH D AS DELETE FROM T"));
}

// The expected result of check_agent_sql for one text: the matched construct's name in upper case,
// or nullopt when nothing matches.
struct AgentCase {
  std::string sql;
  std::optional<std::string> hit;
};

// Matches are whole words, so 'sleepy' is no hit. A commented-out call is ignored, but quotes that
// merely contain comment markers do not hide a call placed between them. Multi-word entries such
// as INTO OUTFILE match, and so do dotted names like DBMS_LOCK.SLEEP behind a schema prefix.
TEST(CheckAgentSql, names_first_side_channel_in_table_order) {
  const std::vector<AgentCase> cases = {
      {"SELECT pg_sleep(5)", "PG_SLEEP"},
      {"select * from t into outfile '/tmp/x'", "INTO OUTFILE"},
      {"COPY t TO PROGRAM 'x'", "TO PROGRAM"},
      {"EXEC master..xp_cmdshell 'dir'", "XP_CMDSHELL"},
      {"SELECT sleepy FROM t", std::nullopt},
      {"SELECT 1", std::nullopt},
      {"SELECT dblink_connect('c')", "DBLINK_CONNECT"},
      {"SELECT sys.dbms_lock.sleep(1) FROM dual", "DBMS_LOCK.SLEEP"},
      {"SELECT '/*', pg_sleep(5), '*/'", "PG_SLEEP"},
      {"/* pg_sleep(5) */ SELECT 1", std::nullopt},
  };
  // Every text is checked as Postgres; streaming the text into the failure message shows which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(check_agent_sql(c.sql, PG), c.hit) << c.sql;
}

// Only the literal after PASSWORD or IDENTIFIED BY is replaced with '***'. An N prefix stays, and
// a backslash-escaped quote inside a MySQL literal is masked along with it. A bare Oracle password
// becomes a quoted mask. The word PASSWORD inside an ordinary string is left alone.
TEST(MaskSqlSecrets, hides_password_literals_only) {
  EXPECT_EQ(mask_sql_secrets("ALTER ROLE bob WITH PASSWORD 'hunter2'", PG), "ALTER ROLE bob WITH PASSWORD '***'");
  EXPECT_EQ(mask_sql_secrets("CREATE USER 'u'@'%' IDENTIFIED BY 's3cr\\'et'", MY),
            "CREATE USER 'u'@'%' IDENTIFIED BY '***'");
  EXPECT_EQ(mask_sql_secrets("ALTER USER scott IDENTIFIED BY tiger", ORA), "ALTER USER scott IDENTIFIED BY '***'");
  EXPECT_EQ(mask_sql_secrets("CREATE LOGIN l WITH PASSWORD = N'pw'", MS), "CREATE LOGIN l WITH PASSWORD = N'***'");
  EXPECT_EQ(mask_sql_secrets("SELECT 'PASSWORD'", PG), "SELECT 'PASSWORD'");
}

}  // namespace
}  // namespace lumvex::ops
