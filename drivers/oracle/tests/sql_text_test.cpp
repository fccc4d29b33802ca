/*
 * Checks the Oracle driver's SQL text builders: identifier quoting, literals from JSON and cell
 * values, type classification and type grammar, filter, key, paging and column-definition SQL, and
 * the trimming of user statements before they are sent. Most tests are tables of inputs and
 * expected SQL run in a loop, with the input echoed when a case fails. The random test reads each
 * built condition back with its own small tokenizer, so a value that escaped its quotes would show
 * up as an extra token.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/oracle/sql_text.hpp"

using namespace lumvex;
using namespace lumvex::oracle;

namespace {

// Parses test JSON and flags a parse failure as a test error; the null fallback lets the rest of
// the case run instead of dereferencing an empty result.
JsonValue sqlt_json(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : JsonValue::null();
}

// Folds success and failure into one string so a table can hold both. A Query error gives its bare
// message and any other error its general message, both after an 'error: ' prefix.
std::string sqlt_condition(const Filter& f, const LiteralKindMap& kinds = {}) {
  auto r = render_filter_condition(f, kinds);
  if (r) return *r;
  const auto* q = r.error().get_if<errors::Query>();
  return "error: " + (q ? q->message : r.error().message());
}

TEST(OracleSqlText, identifier_quoting_refuses_what_cannot_be_a_name) {
  EXPECT_EQ(quote_oracle_identifier("emp").value(), "\"emp\"");
  EXPECT_EQ(quote_oracle_identifier("Ä b").value(), "\"Ä b\"");
  // The length-taking string constructor is needed to keep the embedded NUL. An empty name, a
  // double quote and a NUL are all refused, since none can sit inside a quoted Oracle name.
  for (std::string bad : {std::string(), std::string("EMP\"X"), std::string("A\0B", 3)})
    EXPECT_FALSE(quote_oracle_identifier(bad)) << bad;
  EXPECT_EQ(qualified_table_name("HR", "EMP").value(), "\"HR\".\"EMP\"");
  EXPECT_FALSE(qualified_table_name("HR", "EMP\"X"));
}

TEST(OracleSqlText, json_and_key_literals) {
  struct Case {
    const char* json;
    const char* want;
  } json_cases[] = {{"null", "NULL"},        {"true", "1"},        {"false", "0"},   {"1.50", "1.50"},
                    {"1e3", "1e3"},          {"\"O'Brien\"", "'O''Brien'"},         {"\"a\\u0000b\"", "NULL"},
                    {"[1,2]", "NULL"},       {"{\"a\":1}", "NULL"}};
  // Booleans become 1 and 0, and numbers keep their JSON text, so 1.50 stays 1.50. Quotes are
  // doubled. A string holding a NUL, an array or an object has no literal and falls back to NULL.
  for (const auto& c : json_cases) EXPECT_EQ(json_value_to_oracle_literal(sqlt_json(c.json)), c.want) << c.json;

  const double inf = std::numeric_limits<double>::infinity();
  struct KeyCase {
    CellValue v;
    const char* want;
  } key_cases[] = {
      {CellValue::null(), "NULL"},
      {CellValue::boolean(true), "1"},
      {CellValue::integer(-42), "-42"},
      {CellValue::real(1.0), "1"},
      {CellValue::real(0.1), "0.1"},
      {CellValue::real(1e20), "100000000000000000000"},
      {CellValue::real(1.5e-7), "0.00000015"},
      {CellValue::real(-2.5e-5), "-0.000025"},
      {CellValue::real(std::nan("")), "BINARY_DOUBLE_NAN"},
      {CellValue::real(inf), "BINARY_DOUBLE_INFINITY"},
      {CellValue::real(-inf), "-BINARY_DOUBLE_INFINITY"},
      {CellValue::text("it's"), "'it''s'"},
      {CellValue::json(sqlt_json(R"({"a":"b'c"})")), R"('{"a":"b''c"}')"},
      {CellValue::bytes({0x00, 0xab, 0x10}), "HEXTORAW('00AB10')"},
  };
  // Reals print without an exponent, so 1.5e-7 becomes 0.00000015 and 1e20 its 21 digits. NaN and
  // the infinities map to the BINARY_DOUBLE constants, JSON cells are serialized and then quoted,
  // and bytes become uppercase hex inside HEXTORAW.
  for (const auto& c : key_cases) EXPECT_EQ(key_value_to_text(c.v), c.want) << c.want;
}

TEST(OracleSqlText, type_kinds) {
  struct Case {
    const char* type;
    LiteralKind kind;
  } cases[] = {{"NUMBER(10,2)", LiteralKind::Numeric},  {" binary_double ", LiteralKind::Numeric},
               {"BOOLEAN", LiteralKind::Boolean},       {"RAW(16)", LiteralKind::Raw},
               {"LONG RAW", LiteralKind::Raw},          {"LONG", LiteralKind::Text},
               {"TIMESTAMP(6) WITH TIME ZONE", LiteralKind::Text}, {"VARCHAR2(20)", LiteralKind::Text},
               {"SDO_GEOMETRY", LiteralKind::Other},    {"", LiteralKind::Other}};
  // Classification ignores case and surrounding blanks, as ' binary_double ' shows. LONG RAW is
  // raw while plain LONG is text, and an empty or unknown type is Other.
  for (const auto& c : cases) EXPECT_EQ(classify_oracle_type(c.type), c.kind) << c.type;
}

TEST(OracleSqlText, filter_literals_per_kind) {
  struct Case {
    LiteralKind kind;
    const char* json;
    const char* want;
  } cases[] = {
      {LiteralKind::Numeric, "\" 42 \"", "42"},       {LiteralKind::Numeric, "\"-1.5e3\"", "-1.5e3"},
      {LiteralKind::Numeric, "\"abc\"", "'abc'"},     {LiteralKind::Numeric, "\"inf\"", "'inf'"},
      {LiteralKind::Numeric, "\"1; DROP\"", "'1; DROP'"},
      {LiteralKind::Numeric, "false", "0"},           {LiteralKind::Boolean, "\"Yes\"", "TRUE"},
      {LiteralKind::Boolean, "\"maybe\"", "'maybe'"}, {LiteralKind::Boolean, "false", "FALSE"},
      {LiteralKind::Raw, "\"0x0a1B\"", "HEXTORAW('0a1B')"}, {LiteralKind::Raw, "\"0xABC\"", "'0xABC'"},
      {LiteralKind::Raw, "\"0x\"", "'0x'"},           {LiteralKind::Raw, "\"0xZZ\"", "'0xZZ'"},
      {LiteralKind::Text, "\"10\"", "'10'"},          {LiteralKind::Other, "null", "NULL"},
  };
  // A numeric string is trimmed and sent bare, so ' 42 ' gives 42, while 'abc', 'inf' and '1;
  // DROP' stay quoted text. Raw takes 0x followed by an even, non-zero count of hex digits and
  // drops the prefix; 0xABC, 0x and 0xZZ stay text.
  for (const auto& c : cases) EXPECT_EQ(render_filter_literal(c.kind, sqlt_json(c.json)), c.want) << c.json;
}

TEST(OracleSqlText, filter_conditions_are_valid_sql) {
  // Only ID and NAME have kinds; a column missing from the map has its value rendered as text.
  const LiteralKindMap kinds{{"ID", LiteralKind::Numeric}, {"NAME", LiteralKind::Text}};
  struct Case {
    Filter f;
    const char* want;
  } cases[] = {
      {{"ID", FilterOperator::Eq, sqlt_json("\"10\"")}, "\"ID\" = 10"},
      {{"NAME", FilterOperator::Eq, sqlt_json("\"10\"")}, "\"NAME\" = '10'"},
      {{"id", FilterOperator::Eq, sqlt_json("\"10\"")}, "\"id\" = '10'"},  // kind map is case-sensitive
      {{"ID", FilterOperator::In, sqlt_json("[1, 2]")}, "\"ID\" IN (1, 2)"},
      {{"ID", FilterOperator::NotIn, sqlt_json("[\"3\"]")}, "\"ID\" NOT IN (3)"},
      {{"ID", FilterOperator::In, sqlt_json("5")}, "\"ID\" IN (5)"},
      {{"ID", FilterOperator::In, sqlt_json("[]")}, "1 = 0"},
      {{"ID", FilterOperator::NotIn, sqlt_json("[]")}, "1 = 1"},
      {{"ID", FilterOperator::Between, sqlt_json("[1, \"9\"]")}, "\"ID\" BETWEEN 1 AND 9"},
      {{"ID", FilterOperator::Between, sqlt_json("3")}, "1 = 0"},
      {{"NAME", FilterOperator::Like, sqlt_json("\"A%\"")}, "\"NAME\" LIKE 'A%'"},
      {{"NAME", FilterOperator::ILike, sqlt_json("\"a%\"")}, "UPPER(\"NAME\") LIKE UPPER('a%')"},
      {{"NAME", FilterOperator::IsNull, sqlt_json("\"ignored\"")}, "\"NAME\" IS NULL"},
      {{"N\"X", FilterOperator::Eq, sqlt_json("1")}, "error: Oracle identifier must not contain '\"' or NUL"},
  };
  // An empty IN becomes the always-false 1 = 0 and an empty NOT IN the always-true 1 = 1, so the
  // SQL stays valid. A scalar IN value acts as a one-element list, and BETWEEN without a
  // two-element array is false. ILIKE upper-cases both sides, and IS NULL ignores its value.
  for (const auto& c : cases) EXPECT_EQ(sqlt_condition(c.f, kinds), c.want) << c.want;
  // No filters give an empty string rather than a bare WHERE, and several filters are joined with
  // AND in the order given.
  EXPECT_EQ(render_where_clause({}, kinds).value(), "");
  EXPECT_EQ(render_where_clause({cases[0].f, cases[3].f}, kinds).value(), "WHERE \"ID\" = 10 AND \"ID\" IN (1, 2)");
  EXPECT_EQ(render_order_by({}).value(), "");
  EXPECT_EQ(render_order_by({{"A", SortDirection::Asc}, {"b", SortDirection::Desc}}).value(),
            "ORDER BY \"A\" ASC, \"b\" DESC");
}

TEST(OracleSqlText, primary_key_predicates) {
  PrimaryKeyValue composite{PrimaryKeyValue::Composite{{"ID", CellValue::integer(5)}, {"CODE", CellValue::null()}}};
  // Each key column becomes one comparison joined by AND; a null key value needs IS NULL because =
  // NULL never matches.
  EXPECT_EQ(build_pk_predicate(composite).value(), "\"ID\" = 5 AND \"CODE\" IS NULL");
  PrimaryKeyValue raw{PrimaryKeyValue::Composite{{"K", CellValue::bytes({1, 2})}}};
  EXPECT_EQ(build_pk_predicate(raw).value(), "\"K\" = HEXTORAW('0102')");
  auto single = build_pk_predicate(PrimaryKeyValue{PrimaryKeyValue::Single{CellValue::integer(1)}});
  ASSERT_FALSE(single);
  // A single key is refused because the predicate needs column names, and an empty composite is
  // refused because it leaves no predicate to build.
  EXPECT_EQ(single.error().message(), AppError::query("Single-value PK not supported. Use Composite format with column names.").message());
  auto empty = build_pk_predicate(PrimaryKeyValue{PrimaryKeyValue::Composite{}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), AppError::query("Primary key must have at least one column."));
}

TEST(OracleSqlText, page_and_count_statements) {
  struct Case {
    const char* what;
    TablePageQuery page;
    std::vector<std::string> keys;
    const char* sql;
    const char* unordered;
  };
  // Page numbers start at 1: page 2 with a size of 10 gives OFFSET (2 - 1) * 10 = 10, and a
  // default query gives OFFSET 0 and 50 rows.
  TablePageQuery second;
  second.page = 2;
  second.page_size = 10;
  TablePageQuery sorted;
  sorted.sort = {{"NAME", SortDirection::Desc}};
  TablePageQuery filtered;
  filtered.filters = {{"N", FilterOperator::Eq, JsonValue::string("5")}};
  // Key columns order the page ascending when no sort is given, and an explicit sort replaces
  // them. Without keys the page orders by ROWID, and only then is an unordered variant offered for
  // sources that have no ROWID.
  const Case cases[] = {
      {"keyed", second, {"A", "b"}, R"(SELECT * FROM "Hr"."Emp" ORDER BY "A" ASC, "b" ASC OFFSET 10 ROWS FETCH NEXT 10 ROWS ONLY)", ""},
      {"no key", TablePageQuery{}, {}, R"(SELECT * FROM "Hr"."Emp" ORDER BY ROWID OFFSET 0 ROWS FETCH NEXT 50 ROWS ONLY)",
       R"(SELECT * FROM "Hr"."Emp" OFFSET 0 ROWS FETCH NEXT 50 ROWS ONLY)"},
      {"sort given", sorted, {"A"}, R"(SELECT * FROM "Hr"."Emp" ORDER BY "NAME" DESC OFFSET 0 ROWS FETCH NEXT 50 ROWS ONLY)", ""},
      {"filtered", filtered, {"A"}, R"(SELECT * FROM "Hr"."Emp" WHERE "N" = 5 ORDER BY "A" ASC OFFSET 0 ROWS FETCH NEXT 50 ROWS ONLY)", ""},
  };
  const LiteralKindMap kinds{{"N", LiteralKind::Numeric}};
  for (const auto& c : cases) {
    auto sql = build_oracle_page_sql("Hr", "Emp", c.page, kinds, c.keys);
    ASSERT_TRUE(sql) << c.what;
    EXPECT_EQ(sql->page, c.sql) << c.what;
    EXPECT_EQ(sql->unordered, c.unordered) << c.what;
  }
  EXPECT_EQ(build_oracle_count_sql("Hr", "Emp", {}, kinds).value(), R"(SELECT COUNT(*) FROM "Hr"."Emp")");
  EXPECT_EQ(build_oracle_count_sql("Hr", "Emp", filtered.filters, kinds).value(),
            R"(SELECT COUNT(*) FROM "Hr"."Emp" WHERE "N" = 5)");
  // Any name that cannot be quoted makes the builder fail rather than emit SQL, whether it is the
  // table, a key column or an empty schema.
  EXPECT_FALSE(build_oracle_page_sql("Hr", "E\"mp", TablePageQuery{}, kinds, {}));
  EXPECT_FALSE(build_oracle_page_sql("Hr", "Emp", TablePageQuery{}, kinds, {"bad\"key"}));
  EXPECT_FALSE(build_oracle_count_sql("", "Emp", {}, kinds));
}

TEST(OracleSqlText, type_grammar) {
  // Accepted types include argument lists with an optional negative scale, CHAR or BYTE length
  // units, and multi-word names.
  for (const char* ok : {"NUMBER", "number(10,2)", "NUMBER(10, -2)", "VARCHAR2(20 CHAR)", "varchar2(20 byte)",
                         "CHAR(1)", "NVARCHAR2(5)", "RAW(16)", "TIMESTAMP(6) WITH TIME ZONE",
                         "TIMESTAMP WITH LOCAL TIME ZONE", "INTERVAL DAY(2) TO SECOND(6)", "INTERVAL YEAR TO MONTH",
                         "LONG RAW", "DOUBLE PRECISION", "CLOB", "BINARY_DOUBLE", "FLOAT(126)"})
    EXPECT_TRUE(is_oracle_type_text(ok)) << ok;
  // Rejected texts include anything after the type itself, such as DEFAULT, CHECK, a closing
  // parenthesis or a second statement. Unknown names, unknown units, wrong argument counts and
  // unfinished phrases are rejected as well.
  for (const char* bad : {"", "NUMBER(10,2) DEFAULT 1", "VARCHAR2(20) CHECK (1=1)", "INT) , X INT", "FOO",
                          "NUMBER(", "VARCHAR2(20 WORDS)", "DATE WITH TIME ZONE", "CLOB(10)", "NUMBER(1,2,3)",
                          "TIMESTAMP WITH TIME", "VARCHAR2(20); DROP TABLE X"})
    EXPECT_FALSE(is_oracle_type_text(bad)) << bad;
}

TEST(OracleSqlText, column_definitions) {
  // Fields are name, type, nullable flag, default and primary-key flag, as the rendered text below
  // bears out.
  std::vector<Column> cols{{"ID", "NUMBER(10)", false, std::nullopt, true},
                           {"CODE", "VARCHAR2(5)", false, std::nullopt, true},
                           {"NAME", "VARCHAR2(20)", false, std::string("x"), false},
                           {"NOTE", "CLOB", true, std::nullopt, false}};
  auto defs = render_column_definitions(cols);
  ASSERT_TRUE(defs);
  // Key columns get PRIMARY KEY without a separate NOT NULL; other non-null columns get NOT NULL
  // before their quoted default.
  EXPECT_EQ(*defs, (std::vector<std::string>{"\"ID\" NUMBER(10) PRIMARY KEY", "\"CODE\" VARCHAR2(5) PRIMARY KEY",
                                             "\"NAME\" VARCHAR2(20) NOT NULL DEFAULT 'x'", "\"NOTE\" CLOB"}));
  auto bad = render_column_definitions({{"X", "INT) , Y INT", true, std::nullopt, false}});
  ASSERT_FALSE(bad);
  // The type is checked against the same grammar as above, so a type that would close the column
  // list is refused and quoted back in the error.
  EXPECT_EQ(bad.error(), AppError::query("Unsupported column type: INT) , Y INT"));
}

TEST(OracleSqlText, statement_to_send) {
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"SELECT 1 FROM DUAL;", "SELECT 1 FROM DUAL"},
      {"  select 1 from dual ;; ", "select 1 from dual"},
      {"SELECT 'a;b' FROM dual", "SELECT 'a;b' FROM dual"},
      {"SELECT q'[x;y]' FROM dual;", "SELECT q'[x;y]' FROM dual"},
      {"SELECT \"a;b\" FROM t -- c;d\n;", "SELECT \"a;b\" FROM t"},
      {"/* x; */ SELECT 1 FROM DUAL", "/* x; */ SELECT 1 FROM DUAL"},
      {"INSERT INTO T VALUES (1); INSERT INTO T VALUES (2);",
       "BEGIN\nINSERT INTO T VALUES (1); INSERT INTO T VALUES (2);\nEND;"},
      {"BEGIN NULL; END;", "BEGIN NULL; END;"},
      {"declare x number; begin x := 1; end;", "declare x number; begin x := 1; end;"},
      {"CREATE OR REPLACE PROCEDURE p IS BEGIN NULL; END p;", "CREATE OR REPLACE PROCEDURE p IS BEGIN NULL; END p;"},
      {"CREATE PACKAGE BODY k AS END k;", "CREATE PACKAGE BODY k AS END k;"},
      {"create editionable trigger t before insert on x begin null; end;",
       "create editionable trigger t before insert on x begin null; end;"},
      {"CREATE TABLE T (A INT);", "CREATE TABLE T (A INT)"},
      {"   ", ""},
  };
  // Trailing semicolons and blanks are stripped, along with a trailing line comment. Semicolons
  // inside strings, q-quoted strings, quoted names and comments do not count. Several plain
  // statements are wrapped in one BEGIN ... END block. PL/SQL blocks and CREATE PROCEDURE, PACKAGE
  // BODY and TRIGGER keep the final semicolon their syntax needs, and blank text gives an empty
  // string.
  for (const auto& c : cases) EXPECT_EQ(oracle_statement_to_send(c.sql), c.want) << c.sql;
}

// A small independent reader of Oracle text: quoted names, strings (with '' inside) and
// q-quoted strings as single tokens.
std::vector<std::string> sqlt_quoted_tokens(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '"') {
      std::size_t e = s.find('"', i + 1);
      out.emplace_back(s.substr(i, e - i + 1));
      i = e + 1;
    } else if (s[i] == '\'') {
      // Inside a string, a quote followed by another quote is an escaped pair and is stepped over
      // by 2, and the first lone quote ends the token, so 'it''s' comes out as one token.
      std::size_t e = i + 1;
      while (e < s.size() && !(s[e] == '\'' && (e + 1 >= s.size() || s[e + 1] != '\''))) e += s[e] == '\'' ? 2 : 1;
      out.emplace_back(s.substr(i, e - i + 1));
      i = e + 1;
    } else {
      // Characters outside quotes are skipped, so only quoted pieces are returned.
      ++i;
    }
  }
  return out;
}

TEST(OracleSqlText, random_names_and_values_stay_one_quoted_token) {
  // A fixed seed makes every run draw the same 500 cases.
  std::mt19937 rng(20261216);
  // The alphabet holds both quote kinds, statement and comment starters, parentheses, a backslash,
  // a newline and the q-quote letters, all of which matter to Oracle's text grammar.
  const std::string alphabet = "aZ9_ $'\";-*/()\n,.%\\q[]";
  auto random_text = [&] {
    std::string s;
    const std::size_t n = 1 + rng() % 12;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 500; ++round) {
    const std::string name = random_text();
    const std::string value = random_text();
    Filter f{name, FilterOperator::Eq, JsonValue::string(value)};
    // With an empty kind map, every value renders as a quoted text literal.
    auto cond = render_filter_condition(f, {});
    // A name holding a double quote cannot be quoted and must fail. Every other name must give
    // exactly two quoted tokens: the name, and the value with each quote doubled, so no part of
    // either is read as SQL.
    if (name.find('"') != std::string::npos) {
      EXPECT_FALSE(cond);
      continue;
    }
    ASSERT_TRUE(cond);
    auto toks = sqlt_quoted_tokens(*cond);
    ASSERT_EQ(toks.size(), 2u) << *cond;
    EXPECT_EQ(toks[0], "\"" + name + "\"");
    std::string quoted = "'";
    for (char c : value) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    EXPECT_EQ(toks[1], quoted + "'");
  }
}

}  // namespace
