/*
 * Table-driven gtest checks of mask_sql_secrets, each case pairing SQL text and an engine with the
 * full text expected back. Only the password values of credential clauses turn into '***'.
 * Keywords, other literals, semicolons and comments stay byte for byte as written. The Oracle
 * table covers IDENTIFIED BY, REPLACE, VALUES and database-link forms, and the second test checks
 * that each engine's own quote escaping is read as part of one literal.
 */
#include <gtest/gtest.h>

#include "lumvex/core/sql_secrets.hpp"

using lumvex::DatabaseType;
using lumvex::mask_sql_secrets;

// Each expected string is the whole statement, so a mask that also swallowed a following keyword,
// a semicolon or the next statement fails. The q-quoted literal and the line comment show that
// lexing comes first: a clause inside them is not touched.
TEST(MaskSqlSecrets, oracle_password_clauses) {
  struct Case {
    const char* sql;
    const char* shown;
  } cases[] = {
      {"ALTER USER scott IDENTIFIED BY tiger", "ALTER USER scott IDENTIFIED BY '***'"},
      {"create user u identified by \"Tiger 1\" account unlock", "create user u identified by '***' account unlock"},
      {"ALTER USER scott IDENTIFIED BY new1 REPLACE old1;", "ALTER USER scott IDENTIFIED BY '***' REPLACE '***';"},
      {"ALTER USER scott IDENTIFIED BY \"n\" REPLACE \"o\"", "ALTER USER scott IDENTIFIED BY '***' REPLACE '***'"},
      // Bare passwords that lex as several touching tokens are hidden whole.
      {"ALTER USER scott IDENTIFIED BY pa#s$1", "ALTER USER scott IDENTIFIED BY '***'"},
      {"ALTER USER scott IDENTIFIED BY 9lives", "ALTER USER scott IDENTIFIED BY '***'"},
      {"ALTER USER scott IDENTIFIED BY VALUES 'S:4F2A;T:99'", "ALTER USER scott IDENTIFIED BY VALUES '***'"},
      {"ALTER USER a IDENTIFIED BY x; ALTER USER b IDENTIFIED BY y", "ALTER USER a IDENTIFIED BY '***'; ALTER USER b IDENTIFIED BY '***'"},
      // A database link keeps the remote account's password in its definition.
      {"CREATE DATABASE LINK l CONNECT TO u IDENTIFIED BY pw USING 'x'",
       "CREATE DATABASE LINK l CONNECT TO u IDENTIFIED BY '***' USING 'x'"},
      {"create shared public database link l connect to u identified by \"p w\" authenticated by a identified by pw2 using 'x'",
       "create shared public database link l connect to u identified by '***' authenticated by a identified by '***' using 'x'"},
      // Literals and comments that only look like the clause stay as written.
      {"SELECT q'[IDENTIFIED BY tiger]' FROM dual", "SELECT q'[IDENTIFIED BY tiger]' FROM dual"},
      {"SELECT 1 FROM dual -- IDENTIFIED BY tiger", "SELECT 1 FROM dual -- IDENTIFIED BY tiger"},
      {"ALTER USER scott IDENTIFIED EXTERNALLY", "ALTER USER scott IDENTIFIED EXTERNALLY"},
  };
  // The input SQL is streamed into the failure message, so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(mask_sql_secrets(c.sql, DatabaseType::Oracle), c.shown) << c.sql;
}

TEST(MaskSqlSecrets, other_engines_keep_their_quoting) {
  // 'a''b' is one Postgres literal with a doubled quote, so all of it becomes '***' while the
  // later 'x' is kept; read as two literals, the output would differ.
  EXPECT_EQ(mask_sql_secrets("ALTER ROLE r PASSWORD 'a''b' VALID UNTIL 'x'", DatabaseType::Postgres),
            "ALTER ROLE r PASSWORD '***' VALID UNTIL 'x'");
  // On MySQL the backslash escapes the inner quote, so 'p\'w' is one literal, masked whole.
  EXPECT_EQ(mask_sql_secrets("SET PASSWORD FOR u = 'p\\'w'", DatabaseType::Mysql), "SET PASSWORD FOR u = '***'");
}
