#include <gtest/gtest.h>

#include "lumvex/core/json/reader.hpp"
#include "sql.hpp"

namespace lumvex::postgres {
namespace {

JsonValue json_of(std::string_view text) { return *parse_json(text); }

TEST(PostgresSql, quotes_identifiers_and_qualified_names) {
  EXPECT_EQ(quote_identifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(quote_identifier(""), "\"\"");
  EXPECT_EQ(qualified_name("sales", "Order Items"), "\"sales\".\"Order Items\"");
  EXPECT_EQ(use_schema_statement("Sales Data"), "SET search_path TO \"Sales Data\"");
}

TEST(PostgresSql, filter_values_become_parameters_shaped_by_column_category) {
  struct Case {
    LiteralCategory cat;
    const char* value;
    std::optional<std::string> param;
  };
  const Case cases[] = {
      {LiteralCategory::Integer, "\" 42 \"", "42"},
      {LiteralCategory::Text, "\" 42 \"", " 42 "},
      {LiteralCategory::Integer, "\"12a\"", "12a"},
      {LiteralCategory::Numeric, "\"1e3\"", "1e3"},
      {LiteralCategory::Boolean, "\"YES\"", "true"},
      {LiteralCategory::Boolean, "\"on\"", "on"},
      {LiteralCategory::Bytea, "\"0x00fF\"", "\\x00fF"},
      {LiteralCategory::Bytea, "\"0xABC\"", "0xABC"},
      {LiteralCategory::Unmapped, "\"O'Brien\"", "O'Brien"},
      {LiteralCategory::Text, "1.50", "1.50"},
      {LiteralCategory::Text, "null", std::nullopt},
      {LiteralCategory::Text, "[1,2]", std::nullopt},
      {LiteralCategory::Text, "\"a\\u0000b\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_param(c.cat, json_of(c.value)), c.param) << c.value;
}

TEST(PostgresSql, renders_conditions_with_one_parameter_per_value) {
  ColumnCategories cats;
  cats.entries = {{"id", LiteralCategory::Integer}, {"name", LiteralCategory::Text}};
  std::vector<Filter> filters = {
      {"name", FilterOperator::Eq, json_of("\"Bob\"")},
      {"id", FilterOperator::In, json_of("[\"1\", 2, 3]")},
      {"id", FilterOperator::Between, json_of("[1, 9]")},
      {"no\"te", FilterOperator::IsNull, json_of("\"ignored\"")},
      {"id", FilterOperator::NotIn, json_of("[]")},
      {"ID", FilterOperator::Ne, json_of("\"7\"")},
  };
  Params params;
  auto conds = filter_conditions(filters, cats, params);
  // JSON numbers compare as numbers; strings are read as the column's type.
  EXPECT_EQ(conds, (std::vector<std::string>{"\"name\" = $1", "\"id\" IN ($2, $3::numeric, $4::numeric)",
                                             "\"id\" BETWEEN $5::numeric AND $6::numeric", "\"no\"\"te\" IS NULL",
                                             "TRUE", "\"ID\" != $7"}));
  EXPECT_EQ(params, (Params{"Bob", "1", "2", "3", "1", "9", "7"}));
  Params none;
  EXPECT_EQ(where_clause({}, cats, none), "");
}

TEST(PostgresSql, key_conditions_and_assignments_bind_their_values) {
  Params params;
  RowValues changes;
  changes.push_back({"b", json_of("\"O'Brien\"")});
  changes.push_back({"a", json_of("{\"x\":1}")});
  auto sets = set_assignments(changes, params);
  PrimaryKeyValue::Composite key{{"id", CellValue::integer(7)}, {"k", CellValue::null()}};
  auto conds = key_conditions(key, params);
  EXPECT_EQ(sets, (std::vector<std::string>{"\"b\" = $1", "\"a\" = $2"}));
  EXPECT_EQ(conds, (std::vector<std::string>{"\"id\" = $3", "\"k\" IS NULL"}));
  EXPECT_EQ(params, (Params{"O'Brien", "{\"x\":1}", "7"}));
  EXPECT_EQ(placeholder_list(1, 3), (std::vector<std::string>{"$1", "$2", "$3"}));
  EXPECT_TRUE(placeholder_list(1, 0).empty());
}

TEST(PostgresSql, type_texts_must_only_name_a_type) {
  for (const char* ok : {"integer", "varchar(40)", "numeric(10, 2)", "int[]", "text[][]", "double precision",
                         "timestamp(3) with time zone", "public.mood", "character varying(20)"})
    EXPECT_TRUE(is_valid_type_text(ok)) << ok;
  for (const char* bad : {"", "int; DROP TABLE t", "int -- x", "int /* x */", "text DEFAULT 'x'", "int)", "varchar(a)",
                          "int, evil int"})
    EXPECT_FALSE(is_valid_type_text(bad)) << bad;
}

TEST(PostgresSql, column_definitions) {
  EXPECT_EQ(column_definition({"id", "integer", false, std::nullopt, true}), "\"id\" integer PRIMARY KEY");
  EXPECT_EQ(column_definition({"name", "varchar(80)", false, std::nullopt, false}), "\"name\" varchar(80) NOT NULL");
  EXPECT_EQ(column_definition({"note", "text", true, std::string("n/a"), false}), "\"note\" text DEFAULT 'n/a'");
  EXPECT_EQ(column_definition({"x", "text", true, std::string("1; DROP TABLE t"), false}), "\"x\" text");
}

TEST(PostgresSql, metadata_lists_types_operators_and_capabilities) {
  auto m = postgres_metadata();
  EXPECT_EQ(m.database_type, "postgres");
  ASSERT_EQ(m.type_definitions.size(), 18u);
  EXPECT_EQ(m.type_definitions[3].id, "numeric");
  EXPECT_TRUE(m.type_definitions[3].has_precision);
  EXPECT_EQ(m.operators.size(), 14u);
  EXPECT_EQ(m.operators[7], "ILIKE");
  EXPECT_TRUE(m.capabilities.has_separate_databases_and_schemas);
  EXPECT_FALSE(m.capabilities.supports_database_switch);
}

}  // namespace
}  // namespace lumvex::postgres
