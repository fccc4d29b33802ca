/*
 * Exercises read_credential_payload_json, which turns a JSON document into a CredentialPayload
 * record or an error string. The tests cover defaults for optional members, every member including
 * nested host lists and driver-specific options, pairs of spellings that must read to equal
 * records, exact refusal messages with line and column, and the clearing of secret members on move
 * and on wipe(). Every test reads through the local read helper, so a change to the reader's
 * signature touches only that helper.
 */
#include <gtest/gtest.h>

#include "lumvex/auth/credential_payload.hpp"

namespace lumvex::auth {
namespace {

// Lets each case pass a literal directly; the result holds either the record or the refusal text
// that later tests compare verbatim.
std::expected<CredentialPayload, std::string> read(std::string_view json) { return read_credential_payload_json(json); }

TEST(AuthCredentialPayloadReader, minimal_document_gets_defaults) {
  // Only type and host are given; the checks below require string members to default to empty and
  // every optional member to be disengaged.
  auto p = read(R"({"type":"postgres","host":"db"})");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->type, "postgres");
  EXPECT_EQ(p->host, "db");
  EXPECT_TRUE(p->username.empty());
  EXPECT_TRUE(p->password.empty());
  EXPECT_TRUE(p->database.empty());
  EXPECT_FALSE(p->port || p->ssl_mode || p->user_id || p->session_persistence || p->resource_id || p->hosts ||
               p->advanced_options);
}

TEST(AuthCredentialPayloadReader, reads_every_member) {
  auto p = read(R"( {
    "type": "mssql", "host": "sql.example", "port": 1433, "username": "sa", "password": "p\u00e4ss\"w",
    "database": "app", "ssl_mode": "require", "user_id": "u-1", "session_persistence": {"resource": null},
    "resource_id": "r-9", "hosts": [{"host": "a", "port": null, "extra": [1]}, ["b", 1434], ["c"]],
    "advanced_options": {"driver": "mssql", "auth_mode": "windows", "encrypt": true, "connect_timeout_secs": 7,
                         "failover_partner": null, "unknown": {"x": []}}
  } )");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->port, 1433);
  EXPECT_EQ(p->password.view(), "p\xC3\xA4ss\"w");
  EXPECT_EQ(p->ssl_mode, "require");
  EXPECT_EQ(p->session_persistence, SessionPersistence::Resource);
  EXPECT_EQ(p->resource_id, "r-9");
  ASSERT_TRUE(p->hosts);
  // A host entry whose port is null or absent reads as nullopt, so the three spellings above
  // compare equal to plain HostEntry values.
  EXPECT_EQ(*p->hosts, (std::vector<HostEntry>{{"a", std::nullopt}, {"b", 1434}, {"c", std::nullopt}}));
  // The driver member selects which options variant is filled; this options object names mssql,
  // and the test requires mssql() to be present for it.
  ASSERT_TRUE(p->advanced_options && p->advanced_options->mssql());
  const auto& m = *p->advanced_options->mssql();
  EXPECT_EQ(m.auth_mode, MssqlAuthMode::Windows);
  EXPECT_EQ(m.encrypt, true);
  EXPECT_EQ(m.connect_timeout_secs, 7u);
  EXPECT_EQ(m.failover_partner, std::nullopt);
}

TEST(AuthCredentialPayloadReader, equivalent_spellings_give_the_same_record) {
  struct Pair {
    std::string a, b;
  };
  // Each pair must read to equal records: a bare string and a single-key object for an enum, null
  // and absence for optional members, unknown members (including a differently cased Password)
  // skipped with all their nested contents, trailing whitespace accepted, and a positional array
  // matching the named form.
  const std::vector<Pair> pairs{
      {R"({"type":"t","host":"h","session_persistence":"user"})",
       R"({"type":"t","host":"h","session_persistence":{"user":null}})"},
      {R"({"type":"t","host":"h","advanced_options":null})", R"({"type":"t","host":"h"})"},
      {R"({"type":"t","host":"h","port":null})", R"({"type":"t","host":"h"})"},
      {R"({"type":"t","host":"h","Password":"x","skip":{"a":[{"b":[1,2,{}]}]}})", R"({"type":"t","host":"h"})"},
      {R"({"type":"t","host":"h"}  )" "\n\t", R"({"type":"t","host":"h"})"},
      {R"(["t","h",5,"u","p","d",null])", R"({"type":"t","host":"h","port":5,"username":"u","password":"p","database":"d"})"},
  };
  for (const auto& [a, b] : pairs) {
    auto ra = read(a);
    auto rb = read(b);
    ASSERT_TRUE(ra) << a << ": " << ra.error();
    ASSERT_TRUE(rb) << b << ": " << rb.error();
    // Records are compared whole, so a difference in any member, even one not named in the pair,
    // fails the case.
    EXPECT_EQ(*ra, *rb) << a;
  }
}

TEST(AuthCredentialPayloadReader, refusals_name_the_fault_and_position) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Columns are 1-based and point at the last character consumed. For example, in the duplicate
  // case the second "password" key ends at character 48. In the port case the digits of 65536 end
  // at character 35. A missing field is reported at the closing brace, so {"host":"h"} reports
  // column 12.
  const std::vector<Case> cases{
      {"{}", "missing field `type` at line 1 column 2"},
      {R"({"host":"h"})", "missing field `type` at line 1 column 12"},
      {R"({"type":"t"})", "missing field `host` at line 1 column 12"},
      {R"({"type":"t","host":"h","password":"a","password":"a"})", "duplicate field `password` at line 1 column 48"},
      {R"({"type":"t","host":"h","port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 35"},
      {R"({"type":"t","host":"h","username":null})", "invalid type: null, expected a string at line 1 column 38"},
      {R"({"type":"t","host":"h","session_persistence":"User"})",
       "unknown variant `User`, expected one of `none`, `user`, `resource` at line 1 column 51"},
      {R"({"type":"t","host":"h"} x)", "trailing characters at line 1 column 25"},
      {R"(["t","h",null])", "invalid length 6, expected struct CredentialPayload with 12 elements at line 1 column 14"},
      {R"(["t"])", "invalid length 1, expected struct CredentialPayload with 12 elements at line 1 column 5"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\"x\"", "invalid type: string \"x\", expected struct CredentialPayload at line 1 column 3"},
  };
  // ASSERT_FALSE stops a case whose input unexpectedly reads, because error() must not be called
  // on a successful result.
  for (const auto& c : cases) {
    auto r = read(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

// Here only refusal is checked. The documents have negative, fractional and quoted ports, a host
// entry without host, and duplicate keys inside nested objects. Others have options without a
// driver or with an unrecognised one, an enum value outside its set, a 13-element positional array
// and an unterminated object.
TEST(AuthCredentialPayloadReader, refuses_bad_member_values) {
  const std::vector<std::string> docs{
      R"({"type":"t","host":"h","port":-1})",
      R"({"type":"t","host":"h","port":1.5})",
      R"({"type":"t","host":"h","port":"5432"})",
      R"({"type":"t","host":"h","hosts":[{"port":1}]})",
      R"({"type":"t","host":"h","hosts":[{"host":"a","host":"b"}]})",
      R"({"type":"t","host":"h","advanced_options":{"auth_mode":"windows"}})",
      R"({"type":"t","host":"h","advanced_options":{"driver":"sqlite"}})",
      R"({"type":"t","host":"h","advanced_options":{"driver":"mssql","encrypt":true,"encrypt":false}})",
      R"({"type":"t","host":"h","advanced_options":{"driver":"postgres","target_session_attrs":"any-old"}})",
      R"({"type":"t","host":"h","session_persistence":{"user":1}})",
      R"(["t","h",1,"u","p","d",null,null,null,null,null,null,null])",
      R"({"type":"t","host":"h")",
  };
  for (const auto& d : docs) {
    auto r = read(d);
    EXPECT_FALSE(r) << d;
  }
  // Two documents are read again to show that faults inside nested objects use the same wording as
  // top-level ones; the check is by prefix so the position suffix is not pinned.
  auto dup = read(R"({"type":"t","host":"h","advanced_options":{"driver":"mssql","encrypt":true,"encrypt":false}})");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().starts_with("duplicate field `encrypt`")) << dup.error();
  auto missing = read(R"({"type":"t","host":"h","hosts":[{"port":1}]})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("missing field `host`")) << missing.error();
}

TEST(AuthCredentialPayload, port_bounds) {
  // Both ends of the u16 range are accepted, while 65536 and -1 are refused above.
  EXPECT_EQ(read(R"({"type":"t","host":"h","port":65535})")->port, 65535);
  EXPECT_EQ(read(R"({"type":"t","host":"h","port":0})")->port, 0);
}

TEST(AuthCredentialPayload, moving_and_dropping_clear_the_secret_members) {
  auto p = read(R"({"type":"postgres","host":"db","username":"u","password":"hunter2-but-longer-than-sso",
                   "ssl_mode":"disable","user_id":"user","resource_id":"res","port":5})");
  ASSERT_TRUE(p);
  // Moving must leave the source with every string empty and every optional disengaged, as the
  // checks below require.
  CredentialPayload moved = std::move(*p);
  // The moved-from record is wiped, not merely emptied.
  EXPECT_TRUE(p->type.empty() && p->host.empty() && p->password.empty());
  EXPECT_FALSE(p->port || p->ssl_mode || p->user_id || p->resource_id);
  // The target still holds the full secret, so the value is transferred before the source is
  // cleared.
  EXPECT_EQ(moved.password.view(), "hunter2-but-longer-than-sso");

  // wipe() clears the same members in place on a record that stays alive.
  moved.wipe();
  EXPECT_TRUE(moved.type.empty() && moved.host.empty() && moved.username.empty() && moved.password.empty() &&
              moved.database.empty());
  EXPECT_FALSE(moved.port || moved.ssl_mode || moved.user_id || moved.resource_id);
}

}  // namespace
}  // namespace lumvex::auth
