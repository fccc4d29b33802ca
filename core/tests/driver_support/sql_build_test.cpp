/*
 * Tests the SQL text helpers the drivers share: filter conditions with placeholders, WHERE and
 * ORDER BY clauses, identifier quoting, page offsets, and the type-text check. filter_condition
 * asks a writer for one placeholder per value, in order. The writer here records each value as
 * JSON and numbers the placeholders from 1. The type-text test turns on each TypeTextRules field
 * alone, with texts it should accept and refuse. It then turns them all on together for very long
 * inputs.
 */
#include "lumvex/core/driver_support/sql_build.hpp"

#include <gtest/gtest.h>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/writer.hpp"

using namespace lumvex;
using namespace lumvex::driver_support;

namespace {

// Dereferences the parse result, so each test text must be valid JSON.
JsonValue json(std::string_view text) { return *parse_json(text); }

TEST(FilterCondition, expands_lists_and_ranges_with_one_value_each_in_order) {
  struct Case {
    FilterOperator op;
    const char* value;
    const char* condition;
    const char* values;  // what the writer was given, in order
  };
  // An empty list gives a constant condition. A BETWEEN whose value is not exactly a pair gives
  // FALSE. Null checks write no value.
  const Case cases[] = {
      {FilterOperator::Eq, "5", "c = $1", "5"},
      {FilterOperator::Like, R"("%a")", "c LIKE $1", R"("%a")"},
      {FilterOperator::In, R"([3, "x", null])", "c IN ($1, $2, $3)", R"(3 "x" null)"},
      {FilterOperator::NotIn, "[1, 2]", "c NOT IN ($1, $2)", "1 2"},
      {FilterOperator::In, "7", "c IN ($1)", "7"},  // a single value is a list of one
      {FilterOperator::In, "[]", "FALSE", ""},       // matches no row
      {FilterOperator::NotIn, "[]", "TRUE", ""},     // matches every row
      {FilterOperator::Between, "[9, 1]", "c BETWEEN $1 AND $2", "9 1"},
      {FilterOperator::Between, "[1]", "FALSE", ""},
      {FilterOperator::Between, "[1, 2, 3]", "FALSE", ""},
      {FilterOperator::Between, "5", "FALSE", ""},
      {FilterOperator::IsNull, "[1]", "c IS NULL", ""},  // the value is not used
      {FilterOperator::IsNotNull, "1", "c IS NOT NULL", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> given;
    // Each call records the value and returns $n, n being the count so far, so the placeholders
    // show the order in which values were written.
    auto writer = [&](const JsonValue& v) {
      given.push_back(write_json(v));
      return "$" + std::to_string(given.size());
    };
    Filter f{"col", c.op, json(c.value)};
    // The condition uses the name passed as the second argument, c, not the filter's column text.
    EXPECT_EQ(filter_condition(f, "c", writer), c.condition) << c.value;
    EXPECT_EQ(join(given, " "), c.values) << c.value;
  }
  // No conditions give an empty string, not a bare WHERE; two or more are joined with AND.
  EXPECT_EQ(where_clause({}), "");
  EXPECT_EQ(where_clause({"a", "b"}), "WHERE a AND b");
}

TEST(SqlBuild, quoting_ordering_and_page_offsets) {
  // Quoting doubles the quote character inside the name, and an empty name still gets both quotes.
  EXPECT_EQ(quote_with("a`b", '`'), "`a``b`");
  EXPECT_EQ(quote_with("", '"'), "\"\"");
  auto quote = [](std::string_view s) { return quote_with(s, '"'); };
  EXPECT_EQ(order_by_clause({{"a", SortDirection::Asc}, {"b\"", SortDirection::Desc}}, quote),
            "ORDER BY \"a\" ASC, \"b\"\"\" DESC");
  EXPECT_EQ(order_by_clause({}, quote), "");
  // Pages count from 1 and page 0 acts as page 1, so page 3 of 50 skips 100 rows.
  EXPECT_EQ(page_offset(0, 50), 0u);
  EXPECT_EQ(page_offset(1, 50), 0u);
  EXPECT_EQ(page_offset(3, 50), 100u);
  // (page - 1) times size is computed in 64 bits, so the largest 32-bit page and size do not
  // overflow.
  EXPECT_EQ(page_offset(4294967295u, 4294967295u), 4294967294ull * 4294967295ull);
}

TEST(TypeText, each_rule_widens_only_what_it_names) {
  // All fields value-initialised; the plain case shows that this admits ordinary type texts like
  // "int" and "varchar(20)".
  const TypeTextRules plain{};
  // Builds rules that differ from the defaults only in the field that set changes.
  auto with = [](auto set) {
    TypeTextRules r{};
    set(r);
    return r;
  };
  struct Case {
    const char* name;
    TypeTextRules rules;
    std::vector<std::string> valid;
    std::vector<std::string> invalid;
  };
  // Without flags, a type is words separated by single spaces with at most one parenthesised list
  // of integers after them. Comments, statement separators, quotes, dots and brackets are refused.
  // A length bound of 5 counts the whole text, so "int(1)" with six characters fails. Inside a
  // quoted item a quote is doubled, and a backslash does not escape it.
  const std::vector<Case> cases{
      {"plain",
       plain,
       {"int", "varchar(20)", "numeric (10, 2)", "int unsigned", "tinyint(1) unsigned zerofill", "a1_b"},
       {"", " int", "int ", "1int", "_x", "int,", "int)", "int(", "int()", "int(1,)", "int(a)", "int(1)(2)",
        "int[]", "a.b", "enum('a')", "int\tunsigned", "double precision(10)", "int; DROP TABLE t", "int -- x",
        "int /* x */", "text DEFAULT 'x'", "int, evil int"}},
      {"a length bound", with([](TypeTextRules& r) { r.max_length = 5; }), {"int", "a(1)"}, {"bigint", "int(1)"}},
      {"any white space", with([](TypeTextRules& r) { r.any_white_space = true; }), {"int\tunsigned", "int(\n1 )"},
       {"int\t"}},
      {"leading underscores", with([](TypeTextRules& r) { r.underscore_starts_word = true; }), {"_mood", "int _x"},
       {"__ (1"}},
      {"several words before the list", with([](TypeTextRules& r) { r.several_words_before_list = true; }),
       {"character varying(20)", "timestamp(3) with time zone"}, {"character varying (20) x("}},
      {"qualified names", with([](TypeTextRules& r) { r.dotted_names = true; }),
       {"public.mood", "a.b.c(3)", "numeric(1) a.b"}, {"a.", "a..b", ".a", "a .b"}},
      {"quoted items", with([](TypeTextRules& r) { r.quoted_items = true; }),
       {"enum('a','b''c')", "enum('')", "set('x', 2)"},
       {"enum('a\\')", "enum('a'", "enum('a'')", "enum()", "enum('a',)"}},
      {"at most two items", with([](TypeTextRules& r) { r.max_items = 2; }), {"numeric(10,2)", "varchar(1)"},
       {"numeric(1,2,3)"}},
      {"array suffixes", with([](TypeTextRules& r) { r.array_suffix = true; }),
       {"int[]", "text[][]", "int[3]", "numeric(1)[2]", "double precision[]"},
       {"int[", "int[a]", "int []", "int(1) []", "int[]x"}},
  };
  for (const auto& c : cases) {
    for (const auto& t : c.valid) EXPECT_TRUE(is_type_text(t, c.rules)) << c.name << ": " << t;
    for (const auto& t : c.invalid) EXPECT_FALSE(is_type_text(t, c.rules)) << c.name << ": " << t;
  }
  // Linear work, however long the text: no recursion to run out of.
  const TypeTextRules all{0, true, true, true, true, true, 0, true};
  // With every flag set, a 200000-digit list is scanned to its trailing comma and refused.
  EXPECT_FALSE(is_type_text("enum(" + std::string(200000, '7') + ",)", all));
  // A single 200000-letter word is accepted.
  EXPECT_TRUE(is_type_text(std::string(200000, 'a'), all));
}

}  // namespace
