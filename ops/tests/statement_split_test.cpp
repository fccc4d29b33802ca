/*
 * Checks split_sql_statements on each engine. The text is cut at every semicolon outside literals,
 * quoted names, comments, and dollar or q-quotes. Each piece keeps its surrounding blanks and any
 * comment inside it. A piece holding only blanks or comments comes back empty, a trailing
 * semicolon yields a final empty piece, and an empty text yields one empty piece.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumvex/ops/query/safety.hpp"

namespace lumvex::ops {
namespace {

struct SplitCase {
  DatabaseType engine;
  std::string sql;
  std::vector<std::string> pieces;
};

TEST(StatementSplit, cuts_only_at_separators_the_server_would_see) {
  const std::vector<SplitCase> cases = {
      {DatabaseType::Sqlite, "", {""}},
      {DatabaseType::Sqlite, "SELECT 1", {"SELECT 1"}},
      {DatabaseType::Sqlite, "a;;b;", {"a", "", "b", ""}},
      {DatabaseType::Sqlite, "INSERT INTO t VALUES ('x;y');SELECT 2", {"INSERT INTO t VALUES ('x;y')", "SELECT 2"}},
      {DatabaseType::Sqlite, "SELECT 'it''s;' ;x", {"SELECT 'it''s;' ", "x"}},
      {DatabaseType::Sqlite, "SELECT \"a;b\", [c;d], `e;f`; x", {"SELECT \"a;b\", [c;d], `e;f`", " x"}},
      {DatabaseType::Sqlite, "SELECT 1 -- no; split\n; x", {"SELECT 1 -- no; split\n", " x"}},
      {DatabaseType::Sqlite, "SELECT /* ; */ 1; /* only ; a comment */ ; -- tail;", {"SELECT /* ; */ 1", "", ""}},
      {DatabaseType::Postgres,
       "CREATE FUNCTION f() RETURNS int AS $body$ BEGIN RETURN 1; END; $body$ LANGUAGE plpgsql; SELECT f()",
       {"CREATE FUNCTION f() RETURNS int AS $body$ BEGIN RETURN 1; END; $body$ LANGUAGE plpgsql", " SELECT f()"}},
      {DatabaseType::Postgres, "SELECT $$a;b$$; SELECT E'x\\';y'", {"SELECT $$a;b$$", " SELECT E'x\\';y'"}},
      {DatabaseType::Mysql, "SELECT 'a\\';b'; SELECT \"c;d\" # e;f\n", {"SELECT 'a\\';b'", " SELECT \"c;d\" # e;f\n"}},
      {DatabaseType::Mssql, "SELECT [x;]]y]; SELECT 2", {"SELECT [x;]]y]", " SELECT 2"}},
      {DatabaseType::Oracle, "SELECT q'[a;b]' FROM dual; x", {"SELECT q'[a;b]' FROM dual", " x"}},
      // An unterminated literal runs to the end: the rest is one piece the server refuses.
      {DatabaseType::Sqlite, "SELECT 'open; x", {"SELECT 'open; x"}},
  };
  for (const auto& c : cases) {
    auto pieces = split_sql_statements(c.sql, c.engine);
    // Copying into strings lets the whole list be compared at once, whatever element type the
    // splitter returns.
    std::vector<std::string> got(pieces.begin(), pieces.end());
    EXPECT_EQ(got, c.pieces) << debug_name(c.engine) << ": " << c.sql;
  }
}

}  // namespace
}  // namespace lumvex::ops
