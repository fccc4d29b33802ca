// Settings, AI settings, preferences and reload over the real server with the real Sdk.
#include "lumvex/sdk/ai.hpp"
#include "lumvex/sdk/ai_reload.hpp"
#include "lumvex/core/http/whatwg_url.hpp"
#include "routes/ai_base_url.hpp"
#include "settings_http_fixture.hpp"

namespace lumvex::server::routes::settings_testing {
namespace {

// This is compared byte for byte with the whole response, so member order, number formatting and
// the absence of spaces all count.
constexpr std::string_view kDefaultSettingsBody =
    R"({"data":{"theme":"system","font_size":"medium","spacing":"comfortable","border_radius":"medium",)"
    R"("page_size":50,"query_timeout":30,"read_only":false,"default_select_limit":1000,)"
    R"("disable_animations":false,"preset":null,"idle_timeout_minutes":10}})";

// Strings come back unquoted and other values as written by write_json, so page_size 50 gives "50"
// and a null preset gives "null". "<absent>" covers a missing data object as well as a missing
// member.
std::string settings_member(const SettingsReply& r, std::string_view name) {
  const JsonValue* d = r.data();
  const JsonValue* v = d ? d->find(name) : nullptr;
  if (!v) return "<absent>";
  if (v->is_string()) return v->as_string();
  return write_json(*v);
}

TEST_F(SettingsHttp, settings_public_defaults_then_a_saved_theme_survives_a_restart) {
  // File storage keeps the data folder inside dir_, so the second start below reads what the first
  // one wrote.
  start({.storage = "filesystem"});
  auto first = call("GET", "/api/settings-public");
  ASSERT_EQ(first.status, 200u);
  EXPECT_EQ(first.body, kDefaultSettingsBody);
  const auto token = connect();
  auto saved = call("POST", "/api/settings", R"({"theme":"dark"})", token);
  ASSERT_EQ(saved.status, 200u) << saved.body;
  EXPECT_EQ(saved.body, R"({"data":{"saved":true}})");
  // The save is written out explicitly before the restart, so the check below reads it back from
  // the data folder.
  flush();
  start({.storage = "filesystem"});
  auto after = call("GET", "/api/settings-public");
  EXPECT_EQ(settings_member(after, "theme"), "dark");
  EXPECT_EQ(settings_member(after, "page_size"), "50");
}

// Each row is one POST against the settings left by the rows before it.
TEST_F(SettingsHttp, settings_patches_merge_refuse_and_reset_members) {
  start();
  const auto token = connect();
  struct Case {
    std::string body;
    unsigned status;
    std::string member;
    std::string expected;  // the member's value in the following GET
  };
  // The table traces as follows. idle_timeout_minutes 5000 is stored as 1440. page_size accepts 0
  // and 4294967295 but refuses 4294967296, -1, 2.5 and "25", and each refusal leaves 4294967295 in
  // place. A wrongly typed theme leaves spacing at the compact value set earlier. An unknown
  // member, an array and a bare number get 200 and change nothing visible, while two concatenated
  // objects are refused.
  const std::vector<Case> cases = {
      {R"({"theme":"dark","page_size":25})", 200, "theme", "dark"},
      {R"({"spacing":"compact"})", 200, "page_size", "25"},  // unnamed members stay
      {R"({"theme":null})", 200, "theme", "system"},         // null returns to the default
      {R"({"preset":"ocean"})", 200, "preset", "ocean"},
      {R"({"preset":null})", 200, "preset", "null"},
      {R"({"idle_timeout_minutes":5000})", 200, "idle_timeout_minutes", "1440"},
      {R"({"page_size":0})", 200, "page_size", "0"},
      {R"({"page_size":4294967295})", 200, "page_size", "4294967295"},
      {R"({"page_size":4294967296})", 500, "page_size", "4294967295"},
      {R"({"page_size":-1})", 500, "page_size", "4294967295"},
      {R"({"page_size":2.5})", 500, "page_size", "4294967295"},
      {R"({"page_size":"25"})", 500, "page_size", "4294967295"},
      {R"({"read_only":1})", 500, "read_only", "false"},
      {R"({"theme":5})", 500, "spacing", "compact"},
      {R"({"x":1})", 200, "x", "<absent>"},
      {R"([1,2])", 200, "spacing", "compact"},
      {R"(7)", 200, "spacing", "compact"},
      {R"({"a":1} {"b":2})", 500, "spacing", "compact"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/settings", c.body, token);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    // Every refusal in this table surfaces as a 500 with the generic "Internal error" message and
    // no detail about the bad member.
    if (c.status == 500) {
      EXPECT_EQ(r.message(), "Internal error") << c.body;
    }
    auto got = call("GET", "/api/settings", {}, token);
    EXPECT_EQ(settings_member(got, c.member), c.expected) << c.body;
  }
  // An empty body is not one JSON value; it is refused before anything is read.
  auto empty = call("POST", "/api/settings", "", token, {{"Content-Type", "application/json"}});
  EXPECT_EQ(empty.status, 500u);
}

TEST_F(SettingsHttp, base_url_rules) {
  // The entries are written with spaces, mixed case and an empty item. The cases show they are
  // trimmed, compared without case and skipped when empty, so corp.example.com and llm.internal
  // are allowed.
  SettingsEnvVar allow("LUMVEXDB_AI_BASE_URL_ALLOWLIST", "  Corp.Example.COM , ,llm.internal ");
  struct Case {
    std::string url;
    std::string refusal;  // empty: accepted
  };
  const std::string http_only = "AI base_url must use https (http only permitted for loopback)";
  const auto not_listed = [](const std::string& host) {
    return "AI base_url host '" + host +
           "' is not in the vendor allowlist (set LUMVEXDB_AI_BASE_URL_ALLOWLIST to permit additional hosts)";
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", "AI base_url is not a valid URL"},
      {"api.openai.com:443", "AI base_url must include a host"},
      {"/v1/chat", "AI base_url is not a valid URL"},
      {"http://localhost:11434/v1", ""},
      {"http://LOCALHOST./v1", ""},
      {"http://127.0.0.1:8080/v1", ""},
      {"http://127.255.0.9/v1", ""},
      {"http://127.1:9999/v1", ""},
      {"http://2130706433/", ""},
      {"http://[::1]:8080/v1", ""},
      {"http://[0:0::1]/v1", ""},
      {"http://10.0.0.1/v1", http_only},
      {"http://192.168.1.4/v1", http_only},
      {"http://[::ffff:127.0.0.1]/v1", http_only},
      {"http://localhost.evil.example/v1", http_only},
      {"http://localhostx/v1", http_only},
      {"https://localhost/v1", ""},
      {"https://[::1]/v1", ""},
      {"http://user@localhost/v1", "AI base_url must not embed credentials"},
      {"https://:pw@api.openai.com/v1", "AI base_url must not embed credentials"},
      {"https://u:p@api.openai.com/v1", "AI base_url must not embed credentials"},
      {"ftp://api.openai.com/", "AI base_url scheme must be https"},
      {"ws://localhost/", "AI base_url scheme must be https"},
      {"file:///etc/passwd", "AI base_url must include a host"},
      {"https://api.openai.com/v1", ""},
      {"https://API.OpenAI.com./v1", ""},
      {"https://api.anthropic.com", ""},
      {"https://generativelanguage.googleapis.com/v1beta", ""},
      {"https://myres.openai.azure.com/openai", ""},
      {"https://evilopenai.azure.com/", not_listed("evilopenai.azure.com")},
      {"https://openai.azure.com.evil.example/", not_listed("openai.azure.com.evil.example")},
      {"https://bedrock-runtime.us-east-1.amazonaws.com", ""},
      {"https://bedrock-runtime.ap-northeast-1.amazonaws.com", ""},
      {"https://bedrock.us-gov-west-1.amazonaws.com", ""},
      {"https://bedrock-runtime.a-b-c-d-1.amazonaws.com", not_listed("bedrock-runtime.a-b-c-d-1.amazonaws.com")},
      {"https://bedrock-runtime.us-east-1a.amazonaws.com", not_listed("bedrock-runtime.us-east-1a.amazonaws.com")},
      {"https://bedrock-runtime.US-east-1.amazonaws.com", ""},  // the URL parser lower-cases the host
      {"https://s3.us-east-1.amazonaws.com", not_listed("s3.us-east-1.amazonaws.com")},
      {"https://us-central1-aiplatform.googleapis.com/v1", ""},
      {"https://europe.aiplatform.googleapis.com/v1", ""},
      {"https://aiplatform.googleapis.com/v1", not_listed("aiplatform.googleapis.com")},
      {"https://corp.example.com/v1", ""},
      {"https://gw.corp.example.com/v1", ""},
      {"https://xcorp.example.com/v1", not_listed("xcorp.example.com")},
      {"https://llm.internal:8443/v1", ""},
      {"https://10.0.0.1/v1", not_listed("10.0.0.1")},
      {"https://[2001:db8::1]/v1", not_listed("[2001:db8::1]")},
      {"https://[2001:DB8:0:0:0:0:0:1]/v1", not_listed("[2001:db8::1]")},
      {"https://attacker.example./v1", not_listed("attacker.example")},
      {"https://b\xc3\xbc" "cher.example/", "AI base_url is not a valid URL"},
      {"https://[1::2::3]/", "AI base_url is not a valid URL"},
  };
  // validate_ai_base_url is called directly, without the server. Each refusal is an
  // errors::Internal whose message must match exactly.
  for (const auto& c : cases) {
    auto r = validate_ai_base_url(c.url);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.has_value()) << c.url << ": " << (r ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r.has_value()) << c.url;
      ASSERT_TRUE(r.error().is<errors::Internal>()) << c.url;
      EXPECT_EQ(r.error().get_if<errors::Internal>()->message, c.refusal) << c.url;
    }
  }
  // An allow-list entry with a port never matches.
  SettingsEnvVar with_port("LUMVEXDB_AI_BASE_URL_ALLOWLIST", "corp.example.com:443");
  EXPECT_FALSE(validate_ai_base_url("https://corp.example.com/v1"));
}

// The hosts on the right were produced once by Node 20's URL class (new URL(u).hostname).
TEST(BaseUrlHosts, parse_as_a_browser_does) {
  // Unlike in the refusal messages above, the parsed host keeps a trailing dot. IPv6 hosts keep
  // their brackets and are lower-cased with the longest zero run compressed, and short IPv4 forms
  // are expanded to four parts.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://[0:0::1]/", "[::1]"},
      {"http://[::ffff:127.0.0.1]/", "[::ffff:7f00:1]"},
      {"https://[2001:DB8:0:0:0:0:0:1]/", "[2001:db8::1]"},
      {"http://127.1:9999/v1", "127.0.0.1"},
      {"http://2130706433/", "127.0.0.1"},
      {"https://API.OpenAI.com./v1", "api.openai.com."},
      {"http://LOCALHOST./v1", "localhost."},
      {"https://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},
      {"https://[0:0:0:0:0:0:0:0]/", "[::]"},
      {"https://[1:2:3:4:5:6:7:8]/", "[1:2:3:4:5:6:7:8]"},
  };
  for (const auto& [url, host] : cases) {
    auto parsed = http::parse_whatwg_url(url);
    ASSERT_TRUE(parsed && parsed->host) << url;
    EXPECT_EQ(*parsed->host, host) << url;
  }
  // Two "::", nine groups, a three-part embedded IPv4 and a non-hex digit each make parsing fail.
  for (auto bad : {"https://[1::2::3]/", "https://[1:2:3:4:5:6:7:8:9]/", "https://[::1.2.3]/", "https://[g::1]/"})
    EXPECT_FALSE(http::parse_whatwg_url(bad)) << bad;
}

TEST_F(SettingsHttp, aws_region_names) {
  // The cases accept two or three lower-case letter groups followed by a number. They refuse four
  // groups, a letter after the number, upper case, an empty group, a missing number and the empty
  // string.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"us-east-1", true}, {"us-gov-west-1", true}, {"ap-northeast-1", true}, {"eu-central-1", true},
      {"us-east", false},  {"a-b-c-d-1", false},    {"us-east-1a", false},   {"US-east-1", false},
      {"us--1", false},    {"us-east-", false},     {"", false},
  };
  for (const auto& [label, ok] : cases) EXPECT_EQ(is_aws_region_name(label), ok) << label;
}

std::string ai_member(const SettingsReply& r, std::string_view name) { return settings_member(r, name); }

TEST_F(SettingsHttp, ai_settings_keep_the_key_in_the_secret_store_and_never_show_it) {
  start();
  const auto token = connect();
  // The key is recognisable, so the final search of the log text can find any copy of it.
  const std::string key = "sk-planted-secret-0123456789";
  auto saved = call("POST", "/api/settings/ai",
                    R"({"provider":"openai","model":"gpt-x","api_key":")" + key + R"(","base_url":"https://api.openai.com/v1"})",
                    token);
  ASSERT_EQ(saved.status, 200u) << saved.body;
  auto got = call("GET", "/api/settings/ai", {}, token);
  EXPECT_EQ(got.body,
            R"({"data":{"provider":"openai","model":"gpt-x","base_url":"https://api.openai.com/v1","region":null,)"
            R"("has_api_key":true,"has_secret_store":true,"autonomous_default":true,)"
            R"("approve_every_query_default":false,"max_tables":null}})");
  // The key lives in the secret store under ai:<provider>:api-key; the GET above reports only
  // has_api_key.
  auto stored = wiring_->sdk->secret_store->get_secret("ai:openai:api-key");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->view(), key);

  // Without api_key the flag is the store's answer for the provider now saved.
  auto other = call("POST", "/api/settings/ai", R"({"provider":"anthropic"})", token);
  ASSERT_EQ(other.status, 200u);
  EXPECT_EQ(ai_member(call("GET", "/api/settings/ai", {}, token), "has_api_key"), "false");
  // Switching back to the first provider without a key finds its key still in that provider's
  // slot, so the flag returns to true.
  call("POST", "/api/settings/ai", R"({"provider":"openai"})", token);
  EXPECT_EQ(ai_member(call("GET", "/api/settings/ai", {}, token), "has_api_key"), "true");

  // Refusals change nothing; a body quoting the key keeps it out of the log.
  struct Refusal {
    std::string body;
    unsigned status;
    std::string message;
  };
  // The first refusal comes from base_url validation and gets 400 with the validator's message. A
  // repeated api_key, a non-string api_key and trailing text after the object get 500. The
  // provider check after the loop shows that none of them was applied.
  const std::vector<Refusal> refusals = {
      {R"({"provider":"openai","api_key":")" + key + R"(","base_url":"http://10.0.0.1/v1"})", 400,
       "AI base_url must use https (http only permitted for loopback)"},
      {R"({"api_key":")" + key + R"(","api_key":"x"})", 500, "Internal error"},
      {R"({"api_key":5,"model":")" + key + R"("})", 500, "Internal error"},
      {R"({"provider":"openai","api_key":")" + key + R"("} trailing)", 500, "Internal error"},
  };
  for (const auto& c : refusals) {
    auto r = call("POST", "/api/settings/ai", c.body, token);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.message(), c.message);
  }
  EXPECT_EQ(ai_member(call("GET", "/api/settings/ai", {}, token), "provider"), "openai");
  // 127.1 is a loopback spelling, so plain http is accepted. The preference rows below check that
  // this provider stays saved.
  auto loopback = call("POST", "/api/settings/ai", R"({"provider":"openai-generic","base_url":"http://127.1:8080/v1"})", token);
  EXPECT_EQ(loopback.status, 200u) << loopback.body;

  // The preferences are kept by a POST and reset only by DELETE.
  struct Pref {
    std::string body;
    unsigned status;
    std::string max_tables;
  };
  // max_tables is kept between 1 and 1000, so 0 becomes 1, and both 1001 and the largest 64-bit
  // value become 1000. A three-element array is read as autonomous_default,
  // approve_every_query_default and max_tables, in that order. A negative limit, a string flag or
  // a two-element array is refused and the 7 stays. A POST without max_tables sets it back to
  // null.
  const std::vector<Pref> prefs = {
      {R"({"autonomous_default":false,"approve_every_query_default":true,"max_tables":25})", 200, "25"},
      {R"({"autonomous_default":false,"approve_every_query_default":true,"max_tables":0})", 200, "1"},
      {R"({"autonomous_default":false,"approve_every_query_default":true,"max_tables":1001})", 200, "1000"},
      {R"({"autonomous_default":false,"approve_every_query_default":true,"max_tables":18446744073709551615})", 200,
       "1000"},
      {R"([false,true,7])", 200, "7"},
      {R"({"autonomous_default":false,"approve_every_query_default":true,"max_tables":-1})", 500, "7"},
      {R"({"autonomous_default":"yes","approve_every_query_default":true})", 500, "7"},
      {R"([false,true])", 500, "7"},
      {R"({"autonomous_default":false,"approve_every_query_default":true})", 200, "null"},
  };
  for (const auto& p : prefs) {
    auto r = call("POST", "/api/settings/ai/preferences", p.body, token);
    EXPECT_EQ(r.status, p.status) << p.body << r.body;
    auto g = call("GET", "/api/settings/ai", {}, token);
    EXPECT_EQ(ai_member(g, "max_tables"), p.max_tables) << p.body;
    EXPECT_EQ(ai_member(g, "autonomous_default"), "false") << p.body;
    EXPECT_EQ(ai_member(g, "provider"), "openai-generic") << p.body;
  }

  // A save without provider writes the "default" slot; DELETE removes it with the provider's.
  call("POST", "/api/settings/ai", R"({"api_key":")" + key + R"("})", token);
  call("POST", "/api/settings/ai", R"({"provider":"openai","api_key":")" + key + R"("})", token);
  auto deleted = call("DELETE", "/api/settings/ai", {}, token);
  ASSERT_EQ(deleted.status, 200u);
  EXPECT_EQ(deleted.body, R"({"data":{"disabled":true}})");
  auto cleared = call("GET", "/api/settings/ai", {}, token);
  EXPECT_EQ(cleared.body,
            R"({"data":{"provider":null,"model":null,"base_url":null,"region":null,"has_api_key":false,)"
            R"("has_secret_store":true,"autonomous_default":true,"approve_every_query_default":false,"max_tables":null}})");
  // Both slots written just above must be gone after the DELETE. get_secret still succeeds but
  // holds no value.
  for (auto name : {"ai:openai:api-key", "ai:default:api-key"}) {
    auto left = wiring_->sdk->secret_store->get_secret(name);
    ASSERT_TRUE(left);
    EXPECT_FALSE(left->has_value()) << name;
  }
  // The log text covers every request since SetUp, including the refusals whose bodies quoted the
  // key.
  EXPECT_EQ(log_text().find(key), std::string::npos);
}

// A key typed for one server is not sent to another: a save that moves the base URL to a
// new scheme, host or port without a key drops the stored one.
TEST_F(SettingsHttp, a_new_base_url_origin_drops_the_stored_key) {
  start();
  const auto token = connect();
  const std::string first = "http://127.0.0.1:8081/v1";
  struct Case {
    std::string name;
    std::string save;  // the request after the key was stored with provider openai-generic at `first`
    bool key_kept;
  };
  // Each case first stores k1 at first again, so the cases do not depend on one another. The
  // origin is compared on the parsed URL, which is why 127.1:8081 with another path counts as the
  // same origin. A key sent in the same request is kept even though the origin changed.
  const std::vector<Case> cases = {
      {"same origin, other path", R"({"provider":"openai-generic","base_url":"http://127.0.0.1:8081/other"})", true},
      {"same origin spelt another way", R"({"provider":"openai-generic","base_url":"http://127.1:8081/v1/"})", true},
      {"another port", R"({"provider":"openai-generic","base_url":"http://127.0.0.1:8082/v1"})", false},
      {"another scheme", R"({"provider":"openai-generic","base_url":"https://127.0.0.1:8081/v1"})", false},
      {"another host", R"({"provider":"openai-generic","base_url":"http://localhost:8081/v1"})", false},
      {"no base URL any more", R"({"provider":"openai-generic"})", false},
      {"a new key in the same request", R"({"provider":"openai-generic","base_url":"http://[::1]:9/v1","api_key":"k2"})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(call("POST", "/api/settings/ai",
                   R"({"provider":"openai-generic","api_key":"k1","base_url":")" + first + R"("})", token)
                  .status,
              200u);
    auto r = call("POST", "/api/settings/ai", c.save, token);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(ai_member(call("GET", "/api/settings/ai", {}, token), "has_api_key"), c.key_kept ? "true" : "false");
    auto stored = wiring_->sdk->secret_store->get_secret("ai:openai-generic:api-key");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->has_value(), c.key_kept);
    // Without the key the reload cannot build a provider that would send it anywhere.
    auto reload = call("POST", "/api/ai/reload", {}, token);
    EXPECT_EQ(settings_member(reload, "enabled"), c.key_kept ? "true" : "false") << reload.body;
  }

  // Switching providers: the other provider's key was saved with a base URL this profile no
  // longer holds, so it follows only to that provider's own default address.
  ASSERT_EQ(call("POST", "/api/settings/ai", R"({"provider":"anthropic","api_key":"ka"})", token).status, 200u);
  ASSERT_EQ(call("POST", "/api/settings/ai", R"({"provider":"openai-generic","base_url":")" + first + R"("})", token)
                .status,
            200u);
  ASSERT_EQ(call("POST", "/api/settings/ai", R"({"provider":"anthropic"})", token).status, 200u);
  EXPECT_EQ(ai_member(call("GET", "/api/settings/ai", {}, token), "has_api_key"), "true");
  ASSERT_EQ(call("POST", "/api/settings/ai", R"({"provider":"openai-generic"})", token).status, 200u);
  ASSERT_EQ(call("POST", "/api/settings/ai", R"({"provider":"anthropic","base_url":"https://127.0.0.1:8443"})", token)
                .status,
            200u);
  EXPECT_EQ(ai_member(call("GET", "/api/settings/ai", {}, token), "has_api_key"), "false");
  auto gone = wiring_->sdk->secret_store->get_secret("ai:anthropic:api-key");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

// GET /api/ai/providers activates the stored settings while no provider is installed, and
// answers each outcome in the form the page reads.
TEST_F(SettingsHttp, providers_route_activates_the_stored_settings) {
  // The flag is atomic because the test thread sets it while the store reads it on the io_context
  // threads. Only get_secret is refused while the flag is set; set_secret and remove_secret pass
  // through, so saving settings still works.
  std::atomic<bool> refuse_as_locked{false};
  class LockedOnDemand final : public SecretStore {
   public:
    LockedOnDemand(std::shared_ptr<SecretStore> inner, std::atomic<bool>& locked) : inner_(std::move(inner)), locked_(locked) {}
    Result<std::optional<SecretString>> get_secret(std::string_view key) override {
      if (locked_) return fail(AppError(errors::Locked{}));
      return inner_->get_secret(key);
    }
    VoidResult set_secret(std::string_view key, std::string_view value) override { return inner_->set_secret(key, value); }
    VoidResult remove_secret(std::string_view key) override { return inner_->remove_secret(key); }

   private:
    std::shared_ptr<SecretStore> inner_;
    std::atomic<bool>& locked_;
  };
  SettingsStart o;
  o.wrap_secrets = [&refuse_as_locked](std::shared_ptr<SecretStore> inner) -> std::shared_ptr<SecretStore> {
    return std::make_shared<LockedOnDemand>(std::move(inner), refuse_as_locked);
  };
  start(o);
  const auto token = connect();
  struct Case {
    std::string name;
    std::string settings;
    bool locked;
    std::string data;
  };
  // No case before the last installs a registry, so every GET tries activation again. The last
  // case reuses the base URL of the locked case, whose key stays stored.
  const std::vector<Case> cases = {
      {"nothing chosen", R"({})", false, R"({"enabled":false})"},
      {"no factory", R"({"provider":"OpenAI"})", false, R"({"enabled":false,"error":"Unknown provider"})"},
      {"the factory refuses", R"({"provider":"anthropic"})", false,
       R"({"enabled":false,"error":"AI service error: Anthropic provider requires an API key"})"},
      {"secrets locked", R"({"provider":"openai-generic","model":"m","base_url":"http://127.0.0.1:9/v1","api_key":"k"})",
       true, R"({"enabled":false,"locked":true})"},
      {"made", R"({"provider":"openai-generic","model":"m","base_url":"http://127.0.0.1:9/v1"})", false,
       R"({"enabled":true,"providers":[{"provider_type":"openai","display_name":"OpenAI-compatible","models":["m"]}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(call("POST", "/api/settings/ai", c.settings, token).status, 200u);
    // The flag is raised only after the save and cleared right after the GET, so only the
    // providers route sees a locked store.
    refuse_as_locked = c.locked;
    auto r = call("GET", "/api/ai/providers", {}, token);
    refuse_as_locked = false;
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(write_json(*r.data()), c.data);
  }
  // Installed now: later settings wait for a reload.
  ASSERT_EQ(call("POST", "/api/settings/ai", R"({"provider":"OpenAI"})", token).status, 200u);
  // The unknown provider saved above is not activated; the answer still lists the provider
  // installed by the last case.
  auto again = call("GET", "/api/ai/providers", {}, token);
  EXPECT_EQ(write_json(*again.data()), cases.back().data);
}

TEST_F(SettingsHttp, providers_route_in_server_mode_installs_no_user_settings) {
  start({.desktop = false});
  const auto token = connect();
  ASSERT_EQ(call("POST", "/api/settings/ai", R"({"provider":"openai-generic","base_url":"http://127.0.0.1:9/v1"})", token)
                .status,
            200u);
  auto r = call("GET", "/api/ai/providers", {}, token);
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(write_json(*r.data()), R"({"enabled":false,"providers":[]})");
  // Server mode leaves the registry slot empty even though valid settings were saved.
  EXPECT_FALSE(wiring_->sdk->ai_registry_slot->get());
}

// The REST AI routes' engine: "AI not configured" before anything about the session, then
// the session's table limit.
TEST_F(SettingsHttp, ai_engine_with_settings_checks_providers_first_then_applies_the_table_limit) {
  start();
  const auto token = connect();
  // Runs the engine lookup on io_ and blocks the test thread until it has a result.
  auto engine = [&](std::string t) {
    return boost::asio::co_spawn(io_, sdk::ai_engine_with_settings(*wiring_->sdk, std::move(t)), boost::asio::use_future)
        .get();
  };
  // With no registry installed, an unknown session and a real one get the same AIServiceError, so
  // the provider check comes before any session lookup.
  for (const std::string& t : {std::string("no-such-session"), token}) {
    auto none = engine(t);
    ASSERT_FALSE(none);
    const auto* ai = none.error().get_if<errors::AIServiceError>();
    ASSERT_NE(ai, nullptr) << none.error().debug_string();
    EXPECT_EQ(ai->reason, "No AI provider configured");
  }
  // An empty registry counts as configured, so the session check is reached and an unknown token
  // now gives SessionNotFound.
  wiring_->sdk->ai_registry_slot->set(std::make_shared<ops::ProviderRegistry>());
  EXPECT_TRUE(engine("no-such-session").error().is<errors::SessionNotFound>());
  struct Case {
    std::string prefs;  // empty: none saved
    std::uint32_t limit;
  };
  // With nothing saved the limit is 200. A saved 0 becomes 1, and a later save without max_tables
  // brings back 200.
  for (const auto& c : std::vector<Case>{{"", 200},
                                         {R"({"autonomous_default":true,"approve_every_query_default":false,"max_tables":0})", 1},
                                         {R"({"autonomous_default":true,"approve_every_query_default":false,"max_tables":7})", 7},
                                         {R"({"autonomous_default":true,"approve_every_query_default":false})", 200}}) {
    SCOPED_TRACE(c.prefs);
    if (!c.prefs.empty()) {
      ASSERT_EQ(call("POST", "/api/settings/ai/preferences", c.prefs, token).status, 200u);
    }
    auto e = engine(token);
    ASSERT_TRUE(e) << e.error().debug_string();
    EXPECT_EQ(e->max_tables, c.limit);
  }
}

TEST_F(SettingsHttp, ai_settings_without_a_secret_store) {
  start({.secrets = false});
  const auto token = connect();
  // Without a secret store, a non-empty key is refused, while an empty one is accepted and the
  // provider is still saved.
  auto refused = call("POST", "/api/settings/ai", R"({"provider":"openai","api_key":"sk-1"})", token);
  EXPECT_EQ(refused.status, 500u);
  auto empty_key = call("POST", "/api/settings/ai", R"({"provider":"openai","api_key":""})", token);
  EXPECT_EQ(empty_key.status, 200u);
  auto got = call("GET", "/api/settings/ai", {}, token);
  EXPECT_EQ(ai_member(got, "has_secret_store"), "false");
  EXPECT_EQ(ai_member(got, "has_api_key"), "false");
  EXPECT_EQ(ai_member(got, "provider"), "openai");
}

TEST_F(SettingsHttp, reload_reports_each_outcome_and_keeps_the_registry_while_locked) {
  start();
  const auto token = connect();
  struct Case {
    std::string settings;
    std::string data;
    bool installed;
  };
  // An empty provider name counts as none chosen, and the capitalised name has no factory. Only
  // the last row installs a registry, which stays in the slot for the checks below.
  const std::vector<Case> cases = {
      {R"({})", R"({"enabled":false})", false},
      {R"({"provider":""})", R"({"enabled":false})", false},
      {R"({"provider":"OpenAI"})", R"({"enabled":false,"error":"Unknown provider"})", false},
      {R"({"provider":"openai-generic","base_url":"http://127.0.0.1:9/v1","api_key":"k"})",
       R"({"enabled":true,"provider":"openai-generic"})", true},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(call("POST", "/api/settings/ai", c.settings, token).status, 200u) << c.settings;
    auto r = call("POST", "/api/ai/reload", {}, token);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(write_json(*r.data()), c.data) << c.settings;
    EXPECT_EQ(wiring_->sdk->ai_registry_slot->get() != nullptr, c.installed) << c.settings;
  }
  auto registry = wiring_->sdk->ai_registry_slot->get();
  ASSERT_TRUE(registry);
  const auto listed = registry->list();
  ASSERT_EQ(listed.size(), 1u);
  // No model was saved, so the single listed provider carries the default model checked here. The
  // earlier unknown-provider row left its message in the captured log.
  EXPECT_EQ(listed[0].models, std::vector<std::string>{"gpt-4o-mini"});
  EXPECT_TRUE(sink_->contains("Unknown AI provider"));

  // Anthropic without a model gets an Anthropic model, not the OpenAI default.
  ASSERT_EQ(call("POST", "/api/settings/ai", R"({"provider":"anthropic","api_key":"k"})", token).status, 200u);
  ASSERT_EQ(call("POST", "/api/ai/reload", {}, token).status, 200u);
  auto anthropic = wiring_->sdk->ai_registry_slot->get()->list();
  ASSERT_EQ(anthropic.size(), 1u);
  // Only inequality with that default is checked, not a particular model.
  EXPECT_NE(anthropic[0].models, std::vector<std::string>{"gpt-4o-mini"});

  // Locked: the answer says so and the installed provider stays.
  ASSERT_EQ(call("POST", "/api/settings/ai", R"({"provider":"OpenAI"})", token).status, 200u);
  // The unknown provider saved just above cannot be built. The reload runs directly through the
  // Sdk while the vault is locked, and unlock() runs before the assertions, so the vault is open
  // again whatever they find.
  const auto before = wiring_->sdk->ai_registry_slot->get();
  lock();
  auto locked = boost::asio::co_spawn(io_, sdk::reload_ai_from_settings(*wiring_->sdk, "shared", true),
                                      boost::asio::use_future)
                    .get();
  unlock();
  ASSERT_TRUE(locked.has_value());
  EXPECT_EQ(write_json(*locked), R"({"enabled":false,"locked":true})");
  // The pointer is the same as before the lock: the locked answer left the installed registry in
  // place.
  EXPECT_EQ(wiring_->sdk->ai_registry_slot->get(), before);
}

TEST_F(SettingsHttp, server_mode_answers_not_found_for_desktop_only_settings_routes) {
  start({.desktop = false});
  struct Case {
    std::string method, target, message;
  };
  // These are called with no cookie at all, since server mode sends no launch cookie and no token
  // is given.
  const std::vector<Case> cases = {
      {"GET", "/api/settings-public", "Not found: /api/settings-public"},
      {"GET", "/api/settings/ai-public", "Not found: /api/settings/ai-public"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target);
    EXPECT_EQ(r.status, 404u) << c.target;
    EXPECT_EQ(r.code(), "NOT_FOUND") << c.target;
    EXPECT_EQ(r.message(), c.message) << c.target;
  }
}

}  // namespace
}  // namespace lumvex::server::routes::settings_testing
