/*
 * Table-driven gtest checks of the SQL text helpers: appending a row limit to the last statement,
 * counting statements, reading referential-action names and turning a column default into an SQL
 * expression or a quoted literal. Cases name an engine wherever lexing matters, since quote
 * escapes and comment markers differ between Postgres, MySQL, SQLite and Oracle. A null
 * expectation means the input must come back unchanged, or, for the optional-returning helpers,
 * that no value comes back.
 */
#include <gtest/gtest.h>

#include "lumvex/core/sql_text.hpp"

using namespace lumvex;

// The clause goes after the last statement's final token, on a new line, ahead of any trailing
// semicolon, comment or locking clause. So "SELECT 1 AS a; -- done" gives "SELECT 1 AS a\nLIMIT
// 100; -- done". The text comes back as given when the last statement is not a plain query,
// already bounds its rows, or fails to lex.
TEST(AppendLimitClause, places_the_clause_on_the_last_statement_with_the_engines_lexer) {
  using enum DatabaseType;
  struct Case {
    const char* sql;
    const char* want;  // nullptr: unchanged
    // Postgres unless a case names another engine, through the aggregate's default member
    // initializer.
    DatabaseType engine = Postgres;
  } cases[] = {
      {"SELECT * FROM t;", "SELECT * FROM t\nLIMIT 100"},
      {"  select 1  ", "select 1\nLIMIT 100"},
      {"SELECT 1 ;;", "SELECT 1\nLIMIT 100"},
      {"WITH x AS (SELECT 1) SELECT * FROM x", "WITH x AS (SELECT 1) SELECT * FROM x\nLIMIT 100"},
      // Trailing comments stay behind the clause, on every engine.
      {"SELECT 1 -- note", "SELECT 1\nLIMIT 100 -- note"},
      {"SELECT 1 AS a; -- done", "SELECT 1 AS a\nLIMIT 100; -- done"},
      {"SELECT 1 AS a; -- done", "SELECT 1 AS a\nLIMIT 100; -- done", Mysql},
      {"SELECT 1 AS a; -- done", "SELECT 1 AS a\nLIMIT 100; -- done", Sqlite},
      {"SELECT 1 # done", "SELECT 1\nLIMIT 100 # done", Mysql},
      {"SELECT 1 /* a; b */", "SELECT 1\nLIMIT 100 /* a; b */"},
      {"/* c */ SELECT 1", "/* c */ SELECT 1\nLIMIT 100"},
      {"-- lead\nSELECT 1", "-- lead\nSELECT 1\nLIMIT 100"},
      // Only the last statement is bounded.
      {"SELECT * FROM big; SELECT 1", "SELECT * FROM big; SELECT 1\nLIMIT 100"},
      {"SET x = 1; SELECT 2", "SET x = 1; SELECT 2\nLIMIT 100"},
      {"SELECT 1; SHOW x", nullptr},
      // Locking clauses follow the limit.
      {"SELECT * FROM t LOCK IN SHARE MODE", "SELECT * FROM t\nLIMIT 100 LOCK IN SHARE MODE", Mysql},
      {"SELECT * FROM t FOR SHARE;", "SELECT * FROM t\nLIMIT 100 FOR SHARE;", Mysql},
      {"SELECT * FROM t FOR KEY SHARE NOWAIT", "SELECT * FROM t\nLIMIT 100 FOR KEY SHARE NOWAIT"},
      {"SELECT a FROM t FOR UPDATE", "SELECT a FROM t\nLIMIT 100 FOR UPDATE"},
      {"SELECT a FROM t FOR UPDATE", nullptr, Oracle},
      // Texts that already bound their rows, words inside strings and subqueries aside.
      {"select * from t limit 5", nullptr},
      {"SELECT * FROM t limit(5)", nullptr},
      {"SELECT a FROM t FETCH FIRST 5 ROWS ONLY", nullptr},
      {"SELECT 'fetch next', 'limit' FROM t", "SELECT 'fetch next', 'limit' FROM t\nLIMIT 100"},
      {"SELECT * FROM (SELECT * FROM t LIMIT 5) s", "SELECT * FROM (SELECT * FROM t LIMIT 5) s\nLIMIT 100"},
      {"SELECT 'a;b' AS x", "SELECT 'a;b' AS x\nLIMIT 100"},
      {"SELECT $$;$$ AS x", "SELECT $$;$$ AS x\nLIMIT 100"},
      {"UPDATE t SET a = 1", nullptr},
      {"(SELECT 1)", nullptr},
      {"   ", nullptr},
      {"SELECT 'open", nullptr},
      // A reading of MySQL's that takes the escape differently would see another text.
      {"SELECT 'a\\'; SELECT 1 -- '", nullptr, Mysql},
  };
  for (const auto& c : cases) {
    // Every case uses the same clause text and only the engine varies. That is why Oracle leaves
    // "FOR UPDATE" alone while Postgres places LIMIT before it.
    std::string got = append_limit_clause(c.sql, "LIMIT 100", c.engine);
    // A null want becomes the input itself, so "unchanged" is compared exactly; debug_name adds
    // the engine to the failure message.
    EXPECT_EQ(got, c.want ? std::string(c.want) : std::string(c.sql)) << c.sql << " on " << debug_name(c.engine);
  }
}

// Empty segments between semicolons and a trailing comment count for nothing: "SELECT 1;; SELECT
// 2;" gives 2. An unterminated literal gives no count at all rather than a guess.
TEST(CountSqlStatements, counts_what_the_engine_runs) {
  using enum DatabaseType;
  struct Case {
    const char* sql;
    std::optional<std::size_t> want;
    DatabaseType engine = Postgres;
  } cases[] = {
      {"SELECT 1", 1},
      {"SELECT 1; SELECT 2", 2},
      {"SELECT 1;; SELECT 2;", 2},
      {"SELECT 1; -- done", 1},
      {"SELECT ';'; SELECT 2 # x", 2, Mysql},
      {"", 0},
      {"SELECT 'open", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(count_sql_statements(c.sql, c.engine), c.want) << c.sql;
}

// Matching ignores case and surrounding spaces, and accepts an underscore where a space goes, as
// "set_null" and " Set Null " show. The words must still be separated: "NOACTION" and the empty
// text give no value.
TEST(ReferentialAction, reads_catalogue_texts) {
  EXPECT_EQ(parse_referential_action("set_null"), ReferentialAction::SetNull);
  EXPECT_EQ(parse_referential_action(" Set Null "), ReferentialAction::SetNull);
  EXPECT_EQ(parse_referential_action("NO ACTION"), ReferentialAction::NoAction);
  EXPECT_EQ(parse_referential_action("cascade"), ReferentialAction::Cascade);
  EXPECT_FALSE(parse_referential_action("NOACTION"));
  EXPECT_FALSE(parse_referential_action(""));
}

// Calls, keywords and numbers (nan included) stay as expressions. Other text becomes a quoted
// literal with inner quotes doubled, and "'a'b'" is treated as already quoted. Text with a
// semicolon or comment marker is refused, and "1e" is not a number, so it is quoted.
TEST(NormalizeColumnDefault, keywords_numbers_and_literals) {
  struct Case {
    std::optional<std::string> in;
    DatabaseType engine;
    std::optional<std::string> want;
  } cases[] = {
      {std::nullopt, DatabaseType::Postgres, std::nullopt},
      {"now()", DatabaseType::Postgres, "now()"},
      {"CURRENT_timestamp", DatabaseType::Postgres, "CURRENT_timestamp"},
      {"-1.5e3", DatabaseType::Postgres, "-1.5e3"},
      {"42", DatabaseType::Postgres, "42"},
      {" 7 ", DatabaseType::Postgres, "7"},
      {"hello", DatabaseType::Postgres, "'hello'"},
      {"it's", DatabaseType::Postgres, "'it''s'"},
      {"'a'b'", DatabaseType::Postgres, "'a''b'"},
      {"", DatabaseType::Postgres, "''"},
      {"1; DROP TABLE t", DatabaseType::Postgres, std::nullopt},
      {"x -- y", DatabaseType::Postgres, std::nullopt},
      {"x /* y", DatabaseType::Postgres, std::nullopt},
      // A trailing backslash must not escape the closing quote on MySQL.
      {"abc\\", DatabaseType::Mysql, "'abc\\\\'"},
      {"a\\' OR 1=1 #", DatabaseType::Mysql, "'a\\\\'' OR 1=1 #'"},
      {"abc\\", DatabaseType::Postgres, "'abc\\'"},
      {"1e", DatabaseType::Postgres, "'1e'"},
      {"nan", DatabaseType::Postgres, "nan"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize_column_default(c.in, c.engine), c.want) << c.in.value_or("<none>");
}
