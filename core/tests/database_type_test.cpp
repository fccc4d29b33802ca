/*
 * Pins how text turns into a DatabaseType and the fixed per-type tables. Parsing accepts several
 * spellings for each type in any letter case. A padded text, an abbreviation or an unknown name is
 * refused with a message that carries the lower-cased input. The table test fixes one member's
 * numeric value, the display, debug and wire names, and the default ports, where one type has no
 * port at all.
 */
#include <gtest/gtest.h>

#include "lumvex/core/database_type.hpp"

using namespace lumvex;

TEST(DatabaseType, parses_accepted_spellings_in_any_case) {
  struct Case {
    const char* text;
    DatabaseType want;
  } cases[] = {
      {"postgres", DatabaseType::Postgres}, {"PostgreSQL", DatabaseType::Postgres},  {"POSTGRES", DatabaseType::Postgres},
      {"MariaDB", DatabaseType::Mysql},     {"sqlite3", DatabaseType::Sqlite},       {"SQL-Server", DatabaseType::Mssql},
      {"sqlserver", DatabaseType::Mssql},   {"Oracle", DatabaseType::Oracle},        {"Amazon Redshift", DatabaseType::Redshift},
  };
  // Each assertion streams the input text, so a failing spelling is named in the output.
  for (const auto& c : cases) {
    auto r = parse_database_type(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(DatabaseType, refuses_other_texts_with_the_lowered_text) {
  // Only exact spellings pass, so no trimming happens: a space where a hyphen or nothing is
  // expected, a short form, and a leading or trailing space are all refused.
  for (const char* t : {"sql server", "pg", " postgres", "postgres "}) EXPECT_FALSE(parse_database_type(t)) << t;
  EXPECT_EQ(parse_database_type("Foo").error(), "Unknown database type: foo");
  // Full Unicode lower-casing, not ASCII only.
  EXPECT_EQ(parse_database_type("ÄBC").error(), "Unknown database type: äbc");
}

TEST(DatabaseType, tables_are_fixed) {
  // Fixes the member's underlying value at 5, so reordering the enum members fails this check.
  EXPECT_EQ(static_cast<int>(DatabaseType::Redshift), 5);
  EXPECT_EQ(display_name(DatabaseType::Mssql), "SQL Server");
  EXPECT_EQ(debug_name(DatabaseType::Mssql), "Mssql");
  EXPECT_EQ(display_name(DatabaseType::Redshift), "Amazon Redshift");
  EXPECT_EQ(wire_name(DatabaseType::Redshift), "redshift");
  // A type with no network server has an empty optional for its port, not zero.
  EXPECT_FALSE(default_port(DatabaseType::Sqlite).has_value());
  EXPECT_EQ(default_port(DatabaseType::Redshift), 5439);
  EXPECT_EQ(default_port(DatabaseType::Oracle), 1521);
}
