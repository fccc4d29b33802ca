#include <gtest/gtest.h>

#include "lumvex/core/sql_text.hpp"

using namespace lumvex;

TEST(AppendLimitClause, limits_plain_selects_only) {
  struct Case {
    const char* sql;
    const char* want;  // nullptr: unchanged
  } cases[] = {
      {"SELECT * FROM t;", "SELECT * FROM t\nLIMIT 100"},
      {"  select 1  ", "select 1\nLIMIT 100"},
      {"SELECT 1 ;;", "SELECT 1 \nLIMIT 100"},
      {"WITH x AS (SELECT 1) SELECT * FROM x", "WITH x AS (SELECT 1) SELECT * FROM x\nLIMIT 100"},
      {"SELECT 1 -- note", "SELECT 1 -- note\nLIMIT 100"},
      {"SELECT * FROM t limit(5)", "SELECT * FROM t limit(5)\nLIMIT 100"},
      {"select * from t limit 5", nullptr},
      {"SELECT a FROM t FETCH FIRST 5 ROWS ONLY", nullptr},
      {"SELECT a FROM t FOR UPDATE", nullptr},
      {"UPDATE t SET a = 1", nullptr},
      {"(SELECT 1)", nullptr},
      {"/* c */ SELECT 1", nullptr},
      {"SELECT 'fetch next' FROM t", nullptr},
  };
  for (const auto& c : cases) {
    std::string got = append_limit_clause(c.sql, "LIMIT 100");
    EXPECT_EQ(got, c.want ? std::string(c.want) : std::string(c.sql)) << c.sql;
  }
}

TEST(ReferentialAction, reads_catalogue_texts) {
  EXPECT_EQ(parse_referential_action("set_null"), ReferentialAction::SetNull);
  EXPECT_EQ(parse_referential_action(" Set Null "), ReferentialAction::SetNull);
  EXPECT_EQ(parse_referential_action("NO ACTION"), ReferentialAction::NoAction);
  EXPECT_EQ(parse_referential_action("cascade"), ReferentialAction::Cascade);
  EXPECT_FALSE(parse_referential_action("NOACTION"));
  EXPECT_FALSE(parse_referential_action(""));
}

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
