/*
 * Tests the SQL-text renderers: filter values by value category, filter conditions, primary-key
 * predicates and cell literals, sort items, column definitions and types, and the mapping from
 * type names to categories. Each test compares render output with exact strings, so spacing,
 * bracket quoting and the N'...' text form are all part of what is pinned. Inputs that cannot be
 * written as a literal of their category fall back to quoted text. Some give NULL, and some give
 * no literal at all.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>

#include "lumvex/core/json/reader.hpp"
#include "operations.hpp"
#include "schema.hpp"

using namespace lumvex;
using namespace lumvex::mssql;

namespace {
// The parse result is dereferenced without a check, so every test literal passed here must be
// valid JSON.
JsonValue json(std::string_view text) { return *parse_json(text); }
}  // namespace

TEST(MssqlRender, filter_values_by_category) {
  using C = MssqlValueCategory;
  struct Case {
    C cat;
    const char* value;
    const char* want;
  };
  // For example, a JSON string that is one number once spaces are trimmed renders bare (" -42 "
  // gives -42). Anything else becomes N'...' with single quotes doubled. A string with a NUL
  // renders NULL, and so do arrays and objects under Other.
  const Case cases[] = {
      {C::Integer, "null", "NULL"},
      {C::Integer, "true", "1"},
      {C::Integer, "12.5e3", "12.5e3"},
      {C::Integer, R"(" -42 ")", "-42"},
      {C::Integer, R"("42; DROP TABLE t")", "N'42; DROP TABLE t'"},
      {C::Decimal, R"(" 1.5e-3 ")", "1.5e-3"},
      {C::Decimal, R"("1 OR 1=1")", "N'1 OR 1=1'"},  // not one number: quoted, never bare
      {C::Decimal, R"("1e")", "N'1e'"},
      {C::Decimal, R"("inf")", "N'inf'"},
      {C::Bit, R"("Yes")", "1"},
      {C::Bit, R"("F")", "0"},
      {C::Bit, R"("maybe")", "N'maybe'"},
      {C::Binary, R"("0xDEADbeef")", "0xDEADbeef"},
      {C::Binary, R"("0x1")", "N'0x1'"},
      {C::Binary, R"("0xzz")", "N'0xzz'"},
      {C::Text, R"("O'Brien")", "N'O''Brien'"},
      {C::Text, R"("Zoë 日本")", "N'Zoë 日本'"},
      {C::Text, R"("a\u0000b")", "NULL"},
      {C::Other, "[1,2]", "NULL"},
      {C::Other, R"({"a":1})", "NULL"},
  };
  for (const auto& c : cases) EXPECT_EQ(mssql_render_filter_value(c.cat, json(c.value)), c.want) << c.value;
}

TEST(MssqlRender, filter_conditions_quote_columns_and_expand_lists) {
  // Only id and price have categories. The other columns still render: a JSON number stays bare
  // ("dbo.t" = 1), and a string is quoted. The lookup is case-sensitive, so "ID" does not pick up
  // id's Integer category.
  MssqlValueCategories cats{{"id", MssqlValueCategory::Integer}, {"price", MssqlValueCategory::Integer}};
  auto f = [](const char* col, FilterOperator op, const char* v) { return Filter{col, op, json(v)}; };
  std::vector<Filter> filters = {
      f("price", FilterOperator::Ge, "10"),          f("name", FilterOperator::Like, R"("a%")"),
      f("a]b", FilterOperator::Eq, R"("x")"),        f("dbo.t", FilterOperator::Eq, "1"),
      f("x", FilterOperator::IsNull, R"("ignored")"), f("id", FilterOperator::In, R"(["1", "x", 3])"),
      f("id", FilterOperator::In, "[]"),             f("id", FilterOperator::NotIn, "[]"),
      f("id", FilterOperator::Between, R"(["1","9"])"), f("id", FilterOperator::Between, R"("5")"),
      f("ID", FilterOperator::Eq, R"("7")"),
  };
  // In the expected output, a ] in a name is doubled inside the brackets and dots are not split.
  // IS NULL ignores its value. An empty IN becomes 1 = 0 and an empty NOT IN becomes 1 = 1.
  // BETWEEN with a non-array becomes 1 = 0, and mixed IN items are rendered one by one.
  EXPECT_EQ(mssql_render_filter_conditions(filters, cats),
            (std::vector<std::string>{"[price] >= 10", "[name] LIKE N'a%'", "[a]]b] = N'x'", "[dbo.t] = 1",
                                      "[x] IS NULL", "[id] IN (1, N'x', 3)", "1 = 0", "1 = 1", "[id] BETWEEN 1 AND 9",
                                      "1 = 0", "[ID] = N'7'"}));
  // No filters give an empty list, not an always-true condition.
  EXPECT_TRUE(mssql_render_filter_conditions({}, cats).empty());
}

TEST(MssqlRender, key_predicates_and_cell_literals) {
  PrimaryKeyValue::Composite key{{"id", CellValue::integer(-42)},
                                 {"code", CellValue::text("A'B")},
                                 {"parent_id", CellValue::null()},
                                 {"hash", CellValue::bytes({0x00, 0xAB})},
                                 {"ok", CellValue::boolean(true)},
                                 {"f", CellValue::real(0.1)}};
  // Key parts keep their given order. A null part becomes IS NULL instead of = NULL, bytes become
  // uppercase hex after 0x, and true becomes 1. A real becomes a 17-significant-digit float
  // constant, so 0.1 renders as 1.0000000000000001E-1.
  EXPECT_EQ(mssql_render_pk_conditions(key),
            (std::vector<std::string>{"[id] = -42", "[code] = N'A''B'", "[parent_id] IS NULL", "[hash] = 0x00AB",
                                      "[ok] = 1", "[f] = 1.0000000000000001E-1"}));
  // Text with an embedded NUL and any JSON cell both render as NULL.
  EXPECT_EQ(mssql_render_cell_literal(CellValue::text(std::string("a\0b", 3))), "NULL");
  EXPECT_EQ(mssql_render_cell_literal(CellValue::json(json("{}"))), "NULL");
}

// Float keys are float constants that read back as the same double; not-a-number and the
// infinities match no row and are refused instead of becoming NULL.
TEST(MssqlRender, float_keys_round_trip_and_refuse_what_matches_nothing) {
  // The values cover the largest finite double, the smallest subnormal, negative zero, a float
  // widened to double, and sums that are not exact in binary.
  const double values[] = {0.1, 1.0, -2.5, 1e21, 1e-7, 123.456, 0.30000000000000004, 1.7976931348623157e308,
                           4.9406564584124654e-324, -0.0, static_cast<double>(0.1f)};
  for (double v : values) {
    auto lit = mssql_render_cell_literal(CellValue::real(v));
    ASSERT_TRUE(lit) << v;
    const auto e = lit->find('E');
    ASSERT_NE(e, std::string::npos) << *lit;
    // Only digits, a point, a minus and E may appear. E is switched to e for from_chars, and the
    // bit comparison tells -0.0 from 0.0, which == would not.
    EXPECT_EQ(lit->find_first_not_of("0123456789.-E"), std::string::npos) << *lit;
    double back = 0;
    std::string c_form = lit->substr(0, e) + "e" + lit->substr(e + 1);
    auto r = std::from_chars(c_form.data(), c_form.data() + c_form.size(), back);
    ASSERT_EQ(r.ec, std::errc()) << *lit;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << *lit;
  }
  // A whole-number mantissa is written without a fractional part, so 1e21 renders as 1E21.
  EXPECT_EQ(*mssql_render_cell_literal(CellValue::real(1e21)), "1E21");
  // For NaN and both infinities, no literal is produced. A delete keyed on such a value fails with
  // an error naming the case instead of producing a statement.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    auto lit = mssql_render_cell_literal(CellValue::real(bad));
    EXPECT_FALSE(lit) << bad;
    PrimaryKeyValue key;
    key.v = PrimaryKeyValue::Composite{{"f", CellValue::real(bad)}};
    auto sql = mssql_delete_statement("dbo", "t", key);
    EXPECT_FALSE(sql) << bad;
    if (!sql) {
      EXPECT_NE(sql.error().message().find("NaN or infinite"), std::string::npos) << sql.error().message();
    }
  }
}

TEST(MssqlRender, sort_items_and_column_definitions) {
  EXPECT_EQ(mssql_render_sort_items({{"created_at", SortDirection::Desc}, {"id", SortDirection::Asc}}),
            (std::vector<std::string>{"[created_at] DESC", "[id] ASC"}));
  std::vector<Column> cols(4);
  // The fields go in this order: name, type, nullable, default, primary key, as the expected
  // strings show.
  cols[0] = {"id", "int", false, std::nullopt, true};
  cols[1] = {"name", "nvarchar(100)", false, std::string("x"), false};
  cols[2] = {"note", "nvarchar(max)", true, std::nullopt, false};
  cols[3] = {"bad", "int", true, std::string("1; DROP TABLE t"), false};
  // The primary key takes the place of NOT NULL. The text default is single-quoted without an N
  // prefix. The default containing a statement separator gets no DEFAULT clause at all.
  EXPECT_EQ(mssql_render_column_definitions(cols),
            (std::vector<std::string>{"[id] int PRIMARY KEY", "[name] nvarchar(100) NOT NULL DEFAULT 'x'",
                                      "[note] nvarchar(max)", "[bad] int"}));
}

TEST(MssqlRender, column_types_for_ddl) {
  struct Case {
    const char* base;
    std::optional<int> len, prec, scale;
    const char* want;
  };
  // For example, nvarchar and nchar lengths are halved (200 gives 100) but char keeps 20. -1
  // becomes MAX in the base name's case, and 0 gives the bare name. decimal needs a precision to
  // take arguments, datetime2 takes only its scale, and int and float ignore whatever they are
  // given.
  const Case cases[] = {
      {"nvarchar", 200, {}, {}, "nvarchar(100)"}, {"VARBINARY", -1, {}, {}, "VARBINARY(MAX)"},
      {"nchar", 20, {}, {}, "nchar(10)"},         {"char", 20, {}, {}, "char(20)"},
      {"NVARCHAR", -1, {}, {}, "NVARCHAR(MAX)"},  {"varchar", 0, {}, {}, "varchar"},
      {"decimal", {}, 18, 2, "decimal(18,2)"},    {"decimal", {}, {}, 2, "decimal"},
      {"datetime2", {}, {}, 7, "datetime2(7)"},   {"time", {}, {}, {}, "time"},
      {"int", 4, 10, 0, "int"},                   {"float", 8, 53, {}, "float"},
  };
  for (const auto& c : cases) EXPECT_EQ(mssql_render_column_type(c.base, c.len, c.prec, c.scale), c.want) << c.base;
}

TEST(MssqlRender, value_categories_from_type_names) {
  // Lookup is case-insensitive, as BIGINT and smallmoney show.
  EXPECT_EQ(mssql_value_category("BIGINT"), MssqlValueCategory::Integer);
  EXPECT_EQ(mssql_value_category("smallmoney"), MssqlValueCategory::Decimal);
  EXPECT_EQ(mssql_value_category("bit"), MssqlValueCategory::Bit);
  EXPECT_EQ(mssql_value_category("rowversion"), MssqlValueCategory::Binary);
  EXPECT_EQ(mssql_value_category("nvarchar"), MssqlValueCategory::Text);
  EXPECT_EQ(mssql_value_category("geography"), MssqlValueCategory::Other);
}
