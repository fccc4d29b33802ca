/*
 * Unit tests for the MySQL driver's SQL rendering, which need no server. They cover mapping column
 * type names to literal kinds, rendering filter and cell values as SQL literals, quoting
 * identifiers, and building WHERE, ORDER BY, SET and key clauses. They also cover column
 * definitions, type-text validation, binding key values as parameters and the fixed driver
 * metadata. Values are written as JSON text and parsed by json_of.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lumvex/core/json/reader.hpp"
#include "sql.hpp"

namespace lumvex::mysql {
namespace {

// The parse result is dereferenced without a check, so every test string must be valid JSON.
JsonValue json_of(std::string_view text) { return *parse_json(text); }

TEST(MysqlLiterals, literal_kind_follows_the_base_type_name) {
  struct Case {
    const char* type;
    MysqlLiteralKind kind;
  };
  // The kind follows the base name before any parenthesis, ignoring case and surrounding spaces.
  // tinyint(1) counts as Integer while boolean is Boolean, and an empty name falls to Other.
  const Case cases[] = {
      {"int unsigned", MysqlLiteralKind::Integer},   {"  BIGINT(20) ", MysqlLiteralKind::Integer},
      {"tinyint(1)", MysqlLiteralKind::Integer},     {"year", MysqlLiteralKind::Integer},
      {"decimal(10,2)", MysqlLiteralKind::Decimal},  {"double", MysqlLiteralKind::Decimal},
      {"enum('a','b')", MysqlLiteralKind::Text},     {"datetime(6)", MysqlLiteralKind::Text},
      {"json", MysqlLiteralKind::Text},              {"boolean", MysqlLiteralKind::Boolean},
      {"bit(1)", MysqlLiteralKind::Binary},          {"varbinary(16)", MysqlLiteralKind::Binary},
      {"geometry", MysqlLiteralKind::Other},         {"", MysqlLiteralKind::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(mysql_literal_kind(c.type), c.kind) << c.type;
}

TEST(MysqlLiterals, filter_literal_by_column_kind) {
  using K = MysqlLiteralKind;
  struct Case {
    K kind;
    const char* value_json;
    const char* literal;
  };
  // A string becomes a bare literal only when its trimmed text reads as the column's kind;
  // otherwise it is quoted, with quotes and backslashes doubled. Decimal rejects nan, inf and
  // "1,5", and Binary needs 0x followed by an even, non-zero count of hex digits. JSON numbers and
  // booleans pass bare even for Text, while arrays, objects, null and strings with a NUL give
  // NULL.
  const Case cases[] = {
      {K::Integer, R"(" 42 ")", "42"},        {K::Integer, R"("4 2")", "'4 2'"},
      {K::Integer, R"("-7")", "-7"},          {K::Integer, R"("-")", "'-'"},
      {K::Integer, R"("")", "''"},            {K::Integer, R"("1; DROP TABLE t")", "'1; DROP TABLE t'"},
      {K::Decimal, R"("1e3")", "1e3"},        {K::Decimal, R"("nan")", "'nan'"},
      {K::Decimal, R"("inf")", "'inf'"},      {K::Decimal, R"("1,5")", "'1,5'"},
      {K::Decimal, R"("-2.5")", "-2.5"},      {K::Boolean, R"("Yes")", "TRUE"},
      {K::Boolean, R"(" f ")", "FALSE"},      {K::Boolean, R"("maybe")", "'maybe'"},
      {K::Binary, R"("0xABCD")", "0xABCD"},   {K::Binary, R"("0xABC")", "'0xABC'"},
      {K::Binary, R"("0x")", "'0x'"},         {K::Binary, R"(" 0xAB")", "' 0xAB'"},
      {K::Binary, R"("0xZZ")", "'0xZZ'"},     {K::Text, R"("42")", "'42'"},
      {K::Text, "12", "12"},                  {K::Text, "true", "TRUE"},
      {K::Integer, "[1,2]", "NULL"},          {K::Other, R"({"a":1})", "NULL"},
      {K::Other, "null", "NULL"},             {K::Text, R"("O'Re\\ly")", R"('O''Re\\ly')"},
      {K::Text, R"("a\u0000b")", "NULL"},     {K::Integer, R"("\\'; DROP TABLE t; --")", R"('\\''; DROP TABLE t; --')"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mysql_render_filter_literal(c.kind, json_of(c.value_json)), c.literal) << c.value_json;
}

TEST(MysqlLiterals, cell_literals) {
  EXPECT_EQ(mysql_render_cell_literal(CellValue::null()), "NULL");
  EXPECT_EQ(mysql_render_cell_literal(CellValue::boolean(true)), "TRUE");
  EXPECT_EQ(mysql_render_cell_literal(CellValue::integer(-3)), "-3");
  EXPECT_EQ(mysql_render_cell_literal(CellValue::real(2.5)), "2.5");
  // Reals get their shortest text: 1.0 gives 1, and 1e21 is written out in full digits rather than
  // in exponent form.
  EXPECT_EQ(mysql_render_cell_literal(CellValue::real(1.0)), "1");
  EXPECT_EQ(mysql_render_cell_literal(CellValue::real(1e21)), "1000000000000000000000");
  EXPECT_EQ(mysql_render_cell_literal(CellValue::real(std::numeric_limits<double>::quiet_NaN())), "NaN");
  EXPECT_EQ(mysql_render_cell_literal(CellValue::real(-std::numeric_limits<double>::infinity())), "-inf");
  // The C++ text O'Re\ly is rendered with its quote doubled and its backslash doubled.
  EXPECT_EQ(mysql_render_cell_literal(CellValue::text("O'Re\\ly")), "'O''Re\\\\ly'");
  // JSON and bytes cells have no literal form and become NULL.
  EXPECT_EQ(mysql_render_cell_literal(CellValue::json(json_of("{}"))), "NULL");
  EXPECT_EQ(mysql_render_cell_literal(CellValue::bytes({1, 2})), "NULL");
}

TEST(MysqlClauses, identifiers_are_backtick_quoted_with_inner_backticks_doubled) {
  EXPECT_EQ(mysql_quote_identifier("a`b"), "`a``b`");
  EXPECT_EQ(mysql_quote_identifier(""), "``");
  EXPECT_EQ(mysql_table_ref("s", "t`"), "`s`.`t```");
  EXPECT_EQ(mysql_use_statement("we`ird"), "USE `we``ird`");
}

TEST(MysqlClauses, where_clause_renders_each_operator) {
  FilterKinds kinds{{"id", MysqlLiteralKind::Integer}};
  auto f = [](const char* col, FilterOperator op, const char* value) { return Filter{col, op, json_of(value)}; };
  std::vector<Filter> filters = {
      f("id", FilterOperator::Eq, R"(" 42 ")"),     f("ID", FilterOperator::Eq, R"("42")"),
      f("n", FilterOperator::IsNull, R"("ignored")"), f("id", FilterOperator::In, R"(["1","x"])"),
      f("id", FilterOperator::NotIn, "[]"),         f("id", FilterOperator::Between, R"(["1","9"])"),
      f("id", FilterOperator::Between, R"("5")"),   f("c`x", FilterOperator::Like, R"("%a%")"),
  };
  // Kinds are looked up by exact name: "id" is Integer, so 42 goes bare, while "ID" and the
  // unknown "n" are quoted as text. IsNull ignores its value, an empty NotIn gives TRUE, and a
  // Between without a two-item array gives FALSE.
  EXPECT_EQ(mysql_where_clause(filters, kinds),
            "WHERE `id` = 42 AND `ID` = '42' AND `n` IS NULL AND `id` IN (1, 'x') AND TRUE AND `id` BETWEEN 1 AND 9 "
            "AND FALSE AND `c``x` LIKE '%a%'");
  EXPECT_EQ(mysql_where_clause({}, kinds), "");
  // An empty In list leaves WHERE FALSE, so no row can match.
  EXPECT_EQ(mysql_where_clause({f("id", FilterOperator::In, "[]")}, kinds), "WHERE FALSE");
}

TEST(MysqlClauses, order_by_key_and_set) {
  EXPECT_EQ(mysql_order_by_clause({{"a", SortDirection::Asc}, {"b", SortDirection::Desc}}), "ORDER BY `a` ASC, `b` DESC");
  EXPECT_EQ(mysql_order_by_clause({}), "");
  PrimaryKeyValue::Composite key{{"id", CellValue::integer(7)}, {"n", CellValue::null()}, {"j", CellValue::json(json_of("1"))}};
  // A null key part becomes IS NULL, while a JSON part, having no literal, gives = NULL.
  EXPECT_EQ(mysql_render_key_condition(key), "`id` = 7 AND `n` IS NULL AND `j` = NULL");
  RowValues changes{{"a", json_of("1")}, {"b", json_of(R"("x'y")")}, {"c", json_of("null")}};
  // SET values render like literals, so JSON null becomes NULL and the inner quote is doubled.
  EXPECT_EQ(mysql_render_set_entries(changes), "`a` = 1, `b` = 'x''y', `c` = NULL");
}

TEST(MysqlClauses, column_definitions) {
  Column key{"id", "INT", false, std::nullopt, true};
  Column name{"name", "VARCHAR(20)", false, std::string("it's"), false};
  Column bad_default{"x", "TEXT", true, std::string("1; DROP TABLE t"), false};
  // A primary key gets PRIMARY KEY without NOT NULL, a non-nullable column gets NOT NULL, and a
  // default is quoted.
  EXPECT_EQ(mysql_render_column_definition(key), "`id` INT PRIMARY KEY");
  EXPECT_EQ(mysql_render_column_definition(name), "`name` VARCHAR(20) NOT NULL DEFAULT 'it''s'");
  // The default in bad_default is left out entirely rather than rendered.
  EXPECT_EQ(mysql_render_column_definition(bad_default), "`x` TEXT");
}

TEST(MysqlClauses, type_texts_must_be_type_names) {
  const std::string long_name(256, 'a');
  struct Case {
    std::string text;
    bool valid;
  };
  // Valid text is a letter-led name with optional further words and one parenthesized list of
  // numbers or quoted strings. Spaces may follow commas or precede the parenthesis. Names may
  // reach 256 characters but not 257. Trailing spaces, comments, extra clauses and unbalanced,
  // empty or dangling lists all fail.
  const std::vector<Case> cases = {
      {"INT", true},
      {"int unsigned", true},
      {"decimal(10, 2)", true},
      {"decimal (10,2)", true},
      {"enum('a','b''c')", true},
      {"enum('')", true},
      {"VARCHAR(255) CHARACTER SET utf8mb4", true},
      {"DOUBLE PRECISION", true},
      {long_name, true},
      {"", false},
      {"INT ", false},
      {"1INT", false},
      {"INT, b INT", false},
      {"INT) ; DROP TABLE t; --", false},
      {"enum('a\\')", false},
      {"enum('a'", false},
      {"enum('a'')", false},
      {"enum()", false},
      {"enum('a',)", false},
      {"INT -- x", false},
      {"TEXT DEFAULT 'x'", false},
      {"VARCHAR(1)(2)", false},
      {long_name + "a", false},
      // Far past any bound: once crashed the checker by its recursion depth.
      {"enum(" + std::string(50000, '7') + ")", false},
      {"enum('" + std::string(50000, 'x') + "')", false},
      {std::string(50000, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(mysql_valid_type_text(c.text), c.valid) << c.text.substr(0, 60);
}

TEST(MysqlClauses, key_values_travel_as_bound_parameters) {
  PrimaryKeyValue::Composite key{{"id", CellValue::integer(7)},   {"f", CellValue::real(16777216.0)},
                                 {"s", CellValue::text("a'b")},   {"b", CellValue::boolean(true)},
                                 {"n", CellValue::null()},        {"j", CellValue::json(json_of("1"))}};
  std::vector<Param> params;
  // Each scalar key part becomes ? and appends a Param in column order, with the boolean bound as
  // int64 1. Null and JSON parts add no parameter, so six columns give four params.
  EXPECT_EQ(mysql_bound_key_condition(key, params),
            "`id` = ? AND `f` = ? AND `s` = ? AND `b` = ? AND `n` IS NULL AND `j` = NULL");
  EXPECT_EQ(params, (std::vector<Param>{std::int64_t{7}, 16777216.0, std::string("a'b"), std::int64_t{1}}));
}

TEST(MysqlMetadata, fixed_types_operators_and_capabilities) {
  auto m = mysql_metadata();
  // Two calls give equal values.
  EXPECT_EQ(m, mysql_metadata());
  EXPECT_EQ(m.database_type, "mysql");
  ASSERT_EQ(m.type_definitions.size(), 14u);
  EXPECT_EQ(m.type_definitions.front().id, "INT");
  EXPECT_EQ(m.type_definitions.back().id, "BLOB");
  EXPECT_EQ(m.type_definitions[12].label, "JSON");
  for (const auto& t : m.type_definitions) {
    // Only DECIMAL has precision, and only VARCHAR and CHAR have a length.
    EXPECT_EQ(t.has_precision, t.id == "DECIMAL") << t.id;
    EXPECT_EQ(t.has_length, t.id == "VARCHAR" || t.id == "CHAR") << t.id;
  }
  ASSERT_EQ(m.operators.size(), 14u);
  EXPECT_EQ(m.operators.front(), "=");
  EXPECT_EQ(m.operators.back(), "REGEXP");
  // Capabilities are compared field by field in declaration order.
  EXPECT_EQ(m.capabilities, (Capabilities{false, true, true, true, false}));
}

}  // namespace
}  // namespace lumvex::mysql
