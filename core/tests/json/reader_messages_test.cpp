// One table of (input, record, exact message) for the reader and the record layer.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/records/requests.hpp"
#include "lumvex/core/records/stored.hpp"

namespace lumvex {
namespace {

template <class T>
std::string read_message(std::string_view text) {
  auto r = json::read_text<T>(text);
  return r ? std::string("ok") : r.error().message();
}

template <class T>
std::string read_with_path(std::string_view text) {
  // The true argument makes errors record the member path, which message_with_path puts first, as
  // in level: or hosts[1].port:.
  auto r = json::read_text<T>(text, true);
  return r ? std::string("ok") : r.error().message_with_path();
}

// One table row: a name, the input, the reader to run and the exact text it must return.
struct Case {
  const char* name;
  std::string input;
  std::function<std::string(std::string_view)> read;
  std::string expected;
};

std::string as_value(std::string_view t) {
  // Parses into a generic JSON value, so syntax errors are checked apart from any record.
  auto r = parse_json(t);
  return r ? std::string("ok") : r.error().message();
}

const auto kValue = as_value;
const auto kLogLevel = read_with_path<SetLogLevelRequest>;
// In the connect request's array form, two elements fail while a third element of null passes, so
// the port position must be present even though null is accepted there.
const auto kConnect = read_with_path<ConnectRequestBody>;

// The record cases pin presence rules. Null is refused for a required string and for a defaulted
// boolean, a missing or repeated name is reported, and names match with case. An unknown member is
// skipped even when nested 1000 deep, yet an error inside it still carries its path.
TEST(JsonReaderMessages, table_of_inputs_gives_exact_messages) {
  // A column points at the last character read when the error is found, and is 0 before any
  // character on that line; in [1 2] the 2 at column 4 is where a comma or ] was wanted. A record
  // accepts an array of its members in order as well as an object.
  const std::vector<Case> cases = {
      // Syntax vocabulary.
      {"empty input", "", kValue, "EOF while parsing a value at line 1 column 0"},
      {"white space only", " \n ", kValue, "EOF while parsing a value at line 2 column 1"},
      {"unclosed list", "[1", kValue, "EOF while parsing a list at line 1 column 2"},
      {"unclosed object", "{\"a\":1", kValue, "EOF while parsing an object at line 1 column 6"},
      {"unclosed string", "\"ab", kValue, "EOF while parsing a string at line 1 column 3"},
      {"missing colon", "{\"a\" 1}", kValue, "expected `:` at line 1 column 6"},
      {"list without comma", "[1 2]", kValue, "expected `,` or `]` at line 1 column 4"},
      {"object without comma", "{\"a\":1 \"b\":2}", kValue, "expected `,` or `}` at line 1 column 8"},
      {"misspelt literal", "[tru]", kValue, "expected ident at line 1 column 5"},
      {"no value", "[}", kValue, "expected value at line 1 column 2"},
      {"bad escape", "\"\\x\"", kValue, "invalid escape at line 1 column 3"},
      {"leading zero", "01", kValue, "invalid number at line 1 column 2"},
      {"fraction without digits", "1.x", kValue, "invalid number at line 1 column 3"},
      {"control character", "\"a\x01\"", kValue,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"key not a string", "{1:2}", kValue, "key must be a string at line 1 column 2"},
      {"lone trailing surrogate", "\"\\udc00\"", kValue, "lone leading surrogate in hex escape at line 1 column 7"},
      {"surrogate without pair", "\"\\ud800x\"", kValue, "unexpected end of hex escape at line 1 column 8"},
      {"trailing comma in list", "[1,]", kValue, "trailing comma at line 1 column 4"},
      {"trailing comma in object", "{\"a\":1,}", kValue, "trailing comma at line 1 column 8"},
      {"second value", "{} {}", kValue, "trailing characters at line 1 column 4"},
      {"invalid utf-8", "\"\xc3\x28\"", kValue, "invalid unicode code point at line 1 column 4"},
      {"surrogate encoded in utf-8", "\"\xed\xa0\x80\"", kValue, "invalid unicode code point at line 1 column 5"},
      {"too deep", std::string(128, '['), kValue, "recursion limit exceeded at line 1 column 128"},
      {"line counting", "{\n  \"a\": [1,\n   x]}", kValue, "expected value at line 3 column 4"},
      {"number out of range", "[1e400]", read_message<std::vector<double>>, "number out of range at line 1 column 6"},
      {"exponent at the 64-bit edge", "[900e9223372036854775807]", read_message<std::vector<double>>,
       "number out of range at line 1 column 24"},
      // Record layer: presence classes, array form, enumerations.
      {"string body", "\"info\"", kLogLevel,
       "invalid type: string \"info\", expected struct SetLogLevelRequest at line 1 column 6"},
      {"null member", "{\"level\":null}", kLogLevel, "level: invalid type: null, expected a string at line 1 column 13"},
      {"missing member", "{}", kLogLevel, "missing field `level` at line 1 column 2"},
      {"duplicate member", "{\"level\":\"info\",\"level\":\"debug\"}", kLogLevel,
       "duplicate field `level` at line 1 column 23"},
      {"short array", "[]", kLogLevel, "invalid length 0, expected struct SetLogLevelRequest with 1 element at line 1 column 2"},
      {"long array", "[\"info\",\"x\"]", kLogLevel, "trailing characters at line 1 column 9"},
      {"array ends with comma", "[\"info\",]", kLogLevel, "trailing comma at line 1 column 9"},
      {"case-sensitive names", "{\"Level\":\"info\"}", kLogLevel, "missing field `level` at line 1 column 16"},
      {"port too large", "{\"type\":\"postgres\",\"host\":\"h\",\"port\":70000}", kConnect,
       "port: invalid value: integer `70000`, expected u16 at line 1 column 42"},
      {"port as float", "{\"type\":\"postgres\",\"host\":\"h\",\"port\":5432.0}", kConnect,
       "port: invalid type: floating point `5432.0`, expected u16 at line 1 column 43"},
      {"port as string", "{\"type\":\"postgres\",\"host\":\"h\",\"port\":\"5432\"}", kConnect,
       "port: invalid type: string \"5432\", expected u16 at line 1 column 43"},
      {"negative port", "{\"type\":\"p\",\"host\":\"h\",\"port\":-1}", kConnect,
       "port: invalid value: integer `-1`, expected u16 at line 1 column 32"},
      {"missing type before host", "{}", kConnect, "missing field `type` at line 1 column 2"},
      {"host entry without host", "{\"type\":\"p\",\"host\":\"h\",\"hosts\":[{\"host\":\"a\"},{\"port\":1}]}", kConnect,
       "hosts[1]: missing field `host` at line 1 column 55"},
      {"host entry with bad port", "{\"type\":\"p\",\"host\":\"h\",\"hosts\":[{\"host\":\"a\"},{\"host\":\"b\",\"port\":true}]}",
       kConnect, "hosts[1].port: invalid type: boolean `true`, expected u16 at line 1 column 68"},
      {"empty host array", "{\"type\":\"p\",\"host\":\"h\",\"hosts\":[[]]}", kConnect,
       "hosts[0]: invalid length 0, expected struct HostEntry with 2 elements at line 1 column 34"},
      {"connect array needs port", "[\"postgres\",\"db\"]", kConnect,
       "invalid length 2, expected struct ConnectRequest with 10 elements at line 1 column 17"},
      {"connect array with null port", "[\"postgres\",\"db\",null]", kConnect, "ok"},
      {"skipped member may nest deeply",
       "{\"level\":\"info\",\"verbose\":" + std::string(1000, '[') + std::string(1000, ']') + "}", kLogLevel, "ok"},
      {"error inside skipped member has its path", "{\"level\":\"info\",\"verbose\":[1,}", kLogLevel,
       "verbose: expected value at line 1 column 30"},
      {"unknown variant of two", "{\"theme\":\"x\",\"source\":\"remote\"}", read_message<SavedConnection>,
       "unknown variant `remote`, expected `local` or `vault` at line 1 column 30"},
      {"unknown variant of many", "{\"cell_type\":\"SQL\"}", read_message<ScratchpadCell>,
       "unknown variant `SQL`, expected `sql` or `markdown` at line 1 column 18"},
      {"enum as object", "{\"id\":\"1\",\"cell_type\":{\"markdown\":null},\"content\":\"\"}", read_message<ScratchpadCell>, "ok"},
      {"enum object with value", "{\"cell_type\":{\"sql\":1}}", read_message<ScratchpadCell>,
       "invalid type: integer `1`, expected unit at line 1 column 21"},
      {"enum object with two members", "{\"cell_type\":{\"sql\":null,\"x\":null}}", read_message<ScratchpadCell>,
       "expected value at line 1 column 24"},
      {"enum as null", "{\"source\":null}", read_message<SavedConnection>, "expected value at line 1 column 11"},
      {"ssl mode list", "{\"ssl_mode\":\"Require\"}", read_message<SavedConnection>,
       "unknown variant `Require`, expected one of `disable`, `prefer`, `require` at line 1 column 21"},
      {"defaulted then required in array", "[\"theme\",{}]", read_message<Profile>,
       "invalid type: string \"theme\", expected struct ProfileSettings at line 1 column 8"},
      {"saved connection array of four", "[\"1\",\"n\",\"postgres\",\"h\"]", read_message<SavedConnection>,
       "invalid length 5, expected struct SavedConnection with 17 elements at line 1 column 24"},
      {"optional member cannot be left off an array", "[\"i\",\"sql\",\"c\"]", read_message<ScratchpadCell>,
       "invalid length 3, expected struct ScratchpadCell with 5 elements at line 1 column 15"},
      {"null refused for a defaulted boolean", "{\"open_browser\":null}", read_message<StartRequest>,
       "invalid type: null, expected a boolean at line 1 column 20"},
      {"usize text", "{\"max_tables\":-1}", read_message<AISettings>,
       "invalid value: integer `-1`, expected usize at line 1 column 16"},
      {"a map expected", "{\"graph\":[]}", read_message<Workspace>, "invalid type: sequence, expected a map at line 1 column 9"},
      {"row must be an object", "{\"row\":[1]}", read_message<InsertRequest>,
       "invalid type: sequence, expected a map at line 1 column 7"},
      {"f64 expectation", "{\"x\":\"10\",\"y\":1}", read_message<NodePosition>,
       "invalid type: string \"10\", expected f64 at line 1 column 9"},
      {"float found text is positional", "{\"page_size\":1e20}", read_message<ProfileSettings>,
       "invalid type: floating point `100000000000000000000.0`, expected u32 at line 1 column 17"},
      {"negative zero is a float", "{\"page_size\":-0}", read_message<ProfileSettings>,
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 15"},
  };
  // Enumerations accept a name, or an object with one member whose value is null; the
  // unknown-variant message lists the allowed names. A float given where an integer is wanted is
  // shown written out in full, so 1e20 appears as 100000000000000000000.0 and -0 as -0.0. An
  // exponent at the 64-bit maximum is reported as out of range.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.name;
}

TEST(JsonReaderMessages, nesting_budget_allows_127_open_containers) {
  // 127 open brackets parse, while 128 hit the limit, as the table's too-deep case shows.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json(ok).has_value());
  // A record costs one level like any container.
  std::string deep = "{\"level\":\"x\",\"v\":1}";
  EXPECT_TRUE(json::read_text<SetLogLevelRequest>(deep).has_value());
  // The record object uses one level, so 126 arrays inside it total 127 and pass; one more array
  // reaches 128 and fails.
  std::string cell = "{\"id\":\"1\",\"cell_type\":\"sql\",\"content\":\"\",\"result\":" + std::string(126, '[') +
                     std::string(126, ']') + "}";
  EXPECT_TRUE(json::read_text<ScratchpadCell>(cell).has_value());
  std::string too_deep = "{\"id\":\"1\",\"cell_type\":\"sql\",\"content\":\"\",\"result\":" + std::string(127, '[') +
                         std::string(127, ']') + "}";
  auto r = json::read_text<ScratchpadCell>(too_deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "recursion limit exceeded");
}

TEST(JsonReaderMessages, error_category_tells_syntax_from_data) {
  // An unclosed object is a syntax error, while a well-formed object missing a required member is
  // a data error.
  EXPECT_TRUE(json::read_text<SetLogLevelRequest>("{").error().is_syntax());
  EXPECT_FALSE(json::read_text<SetLogLevelRequest>("{}").error().is_syntax());
}

}  // namespace
}  // namespace lumvex
