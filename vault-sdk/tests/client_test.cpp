/*
 * Drives the vault SDK client end to end against a shared fake vault service: each fixture test
 * resets the fake, builds a RiverudUrezedo from a config store and a token, and then checks both
 * the client's results and the fake's transcript of decoded requests. Construction is expected to
 * fill the store with binding entries, and the first fetch completes the binding by swapping the
 * one-time client key for an app key. The bound() helper performs that pair and then resets the
 * fake, so later transcripts hold only the test's own traffic. Scripted answers, seeded folders
 * and records, and behaviour flags on the fake steer the error, key-switch, listing, file and
 * compression cases. One fixture-free test calls the error-answer scan directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "lumvex/core/encoding.hpp"

#include "fake_vault.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/vault_sdk/client.hpp"
#include "lumvex/vault_sdk/crypto.hpp"
#include "lumvex/vault_sdk/operations.hpp"
#include "lumvex/vault_sdk/service.hpp"
#include "lumvex/vault_sdk/transport.hpp"

namespace lumvex::vault_sdk {
namespace {

using K = VaultSdkError::Kind;
using testing::FakeVault;
using testing::ScopedEnv;

// Reads one entry as an optional string by dereferencing the lookup result; an absent key gives
// nullopt, which the tests check with EXPECT_FALSE.
std::optional<std::string> get(const ConfigStorage& s, ConfigKey k) { return *config_storage_get(s, k); }

// Collects the JSON names of the stored entries in the order memory() yields them, so an exact
// vector comparison also pins that order.
std::vector<std::string> keys_of(const ConfigStorage& s) {
  std::vector<std::string> out;
  for (const auto& [k, v] : s.memory()) out.emplace_back(config_key_json_name(k));
  return out;
}

class VaultClient : public ::testing::Test {
 protected:
  // Uses the process-wide fake; a fake that is not running aborts the test, and reset keeps
  // earlier tests' traffic out of this test's transcript.
  void SetUp() override {
    fake_ = &FakeVault::get();
    ASSERT_TRUE(fake_->running());
    fake_->reset();
  }
  // Builds default options on the given store with only the token set and returns the result
  // unchecked, so failure tests can inspect the error.
  Result<RiverudUrezedo> make(ConfigStorage store, const std::string& token) {
    auto o = client_options_new(std::move(store));
    o.token = SecretString(token);
    return RiverudUrezedo::create(std::move(o));
  }
  // A client bound by a first fetch, on a fresh in-memory store.
  RiverudUrezedo bound() {
    auto c = make(ConfigStorage::in_memory(), fake_->token());
    EXPECT_TRUE(c) << c.error().display();
    // The first fetch spends the one-time client key and stores the app key, so the returned
    // client takes the ordinary bound path from then on.
    auto r = get_secrets(*c, {});
    EXPECT_TRUE(r) << r.error().display();
    // Clearing the fake here keeps the binding exchange out of the caller's transcript; request
    // counts such as 2 or 4 in later tests refer only to their own calls.
    fake_->reset();
    return std::move(*c);
  }
  // Walks the transcript from newest to oldest and returns the decrypted body ("opened") of the
  // latest request to the given endpoint, or a default JsonValue when none matches.
  JsonValue last_opened(std::string_view endpoint) {
    auto t = fake_->transcript();
    for (auto it = t.as_array().rbegin(); it != t.as_array().rend(); ++it)
      if (it->find("endpoint")->as_string() == endpoint) return *it->find("opened");
    return JsonValue();
  }
  FakeVault* fake_ = nullptr;
};

TEST_F(VaultClient, binding_fills_the_store_and_first_fetch_completes_it) {
  // Blanks around the token show it is trimmed before parsing; the short region prefix "us"
  // expands to the hostname us.vault.test.
  auto c = make(ConfigStorage::in_memory(), "  " + fake_->token("us") + "  ");
  ASSERT_TRUE(c) << c.error().display();
  // Construction alone writes exactly these five entries; no app key or owner key exists until the
  // first fetch.
  EXPECT_EQ(keys_of(c->config),
            (std::vector<std::string>{"clientId", "clientKey", "privateKey", "serverPublicKeyId", "hostname"}));
  EXPECT_EQ(get(c->config, ConfigKey::Hostname), "us.vault.test");
  EXPECT_EQ(get(c->config, ConfigKey::ServerPublicKeyId), "10");
  auto cid = *get(c->config, ConfigKey::ClientId);
  // 88 characters ending in "==" is the padded base64 length of 64 bytes: ceil(64/3) = 22 groups
  // of 4 gives 88, and 64 mod 3 = 1 leaves two padding signs.
  EXPECT_EQ(cid.size(), 88u);
  EXPECT_TRUE(cid.ends_with("=="));

  auto records = get_secrets(*c, {});
  ASSERT_TRUE(records) << records.error().display();
  EXPECT_FALSE(get(c->config, ConfigKey::ClientKey)) << "the token is spent";
  // 44 characters is padded base64 of a 32-byte key: ceil(32/3) = 11 groups of 4, with one padding
  // sign since 32 mod 3 = 2.
  EXPECT_EQ(get(c->config, ConfigKey::AppKey)->size(), 44u);
  EXPECT_TRUE(get(c->config, ConfigKey::OwnerPublicKey));

  auto t = fake_->transcript().as_array();
  // No reset happened after construction, so the transcript holds the binding fetch and the fetch
  // above.
  ASSERT_EQ(t.size(), 2u) << "bind answer, then one ordinary fetch";
  const std::vector<std::string> wire = {"Content-Type", "Content-Length", "Authorization", "TransmissionKey", "PublicKeyId",
                                         "Accept-Encoding"};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(t[i].find("endpoint")->as_string(), "get_secret");
    EXPECT_EQ(t[i].find("public_key_id")->as_string(), "10");
    EXPECT_EQ(t[i].find("transmission_box_len")->number(), "125");
    std::vector<std::string> ours;
    // Headers outside the wire list are ignored; the filtered list must equal wire exactly, which
    // rules out both reordering and repeats.
    for (const auto& h : t[i].find("header_names")->as_array())
      if (std::find(wire.begin(), wire.end(), h.as_string()) != wire.end()) ours.push_back(h.as_string());
    EXPECT_EQ(ours, wire) << "headers in order, each once";
  }
  // Only the binding request carries the client's public key; the ordinary fetch sends null in
  // that field.
  EXPECT_TRUE(t[0].find("payload")->find("publicKey")->is_string());
  EXPECT_TRUE(t[1].find("payload")->find("publicKey")->is_null());
  // Each request must use a fresh transmission key, nonce and signature rather than reusing the
  // first request's values.
  for (const char* field : {"transmission_key", "nonce", "signature"})
    EXPECT_NE(t[0].find(field)->as_string(), t[1].find(field)->as_string()) << field;
}

TEST_F(VaultClient, construction_paths_keep_the_store_consistent) {
  std::string token = fake_->token();
  auto first = make(ConfigStorage::in_memory(), token);
  ASSERT_TRUE(first);
  auto cid = get(first->config, ConfigKey::ClientId);
  auto pk = get(first->config, ConfigKey::PrivateKey);
  // Same token before any fetch: bound again with a new key, same id.
  auto again = make(first->config, token);
  ASSERT_TRUE(again);
  EXPECT_EQ(get(again->config, ConfigKey::ClientId), cid);
  // Rebinding before any fetch keeps the client id derived from the token but generates a new
  // private key.
  EXPECT_NE(get(again->config, ConfigKey::PrivateKey), pk);
  ASSERT_TRUE(get_secrets(*again, {}));
  // Bound store, same token: nothing changes but the token's own entries.
  auto app = get(again->config, ConfigKey::AppKey);
  auto pk2 = get(again->config, ConfigKey::PrivateKey);
  auto same = make(again->config, token);
  ASSERT_TRUE(same);
  EXPECT_EQ(get(same->config, ConfigKey::AppKey), app);
  EXPECT_EQ(get(same->config, ConfigKey::PrivateKey), pk2);
  // Supplying the token again writes its client key back into the store even though the first
  // fetch had removed it.
  EXPECT_TRUE(get(same->config, ConfigKey::ClientKey));
  // Bound store, no token: path B.
  auto plain = RiverudUrezedo::create(client_options_new(again->config));
  ASSERT_TRUE(plain);
  // Without a token the bound store gains and loses no entries.
  EXPECT_EQ(plain->config.memory().size(), again->config.memory().size());
  // Another token on a bound store.
  auto other = make(again->config, fake_->token());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(),
            "Secret manager creation Error: The provided token does not match the client id and is initiated with a "
            "different token - client ID: " + *cid);
}

TEST_F(VaultClient, construction_failures) {
  // An empty host argument yields a token with no host prefix, so neither the token nor the
  // options name a host.
  std::string bare = fake_->token("");
  auto no_host = make(ConfigStorage::in_memory(), bare);
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().display(),
            "Secret manager creation Error: The hostname must be present in the token or provided as a parameter");
  auto o = client_options_new(ConfigStorage::in_memory());
  o.token = SecretString(bare);
  // An explicit hostname fills in for a token without one and is stored verbatim, case included.
  o.hostname = "EU";
  auto eu = RiverudUrezedo::create(o);
  ASSERT_TRUE(eu);
  EXPECT_EQ(get(eu->config, ConfigKey::Hostname), "EU");
  // The stored client key is the bare token text itself.
  EXPECT_EQ(get(eu->config, ConfigKey::ClientKey), bare);

  // A dotted prefix is taken as the hostname unchanged, unlike the short region prefix that
  // expanded in the binding test.
  auto host_token = make(ConfigStorage::in_memory(), "vault.example.test:" + bare);
  ASSERT_TRUE(host_token);
  EXPECT_EQ(get(host_token->config, ConfigKey::Hostname), "vault.example.test");

  // With neither a token nor stored keys there is nothing to bind with or load, so construction
  // fails.
  auto nothing = RiverudUrezedo::create(client_options_new(ConfigStorage::in_memory()));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().text(), "Failed to load existing secret key and cannot locate One time password");

  {
    // VQM_SKIP_VERIFY must be exactly true or false; any other text fails construction before
    // anything is sent.
    ScopedEnv env("VQM_SKIP_VERIFY", "yes");
    auto bad = make(ConfigStorage::in_memory(), fake_->token());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(),
              "Error parsing VQM_SKIP_VERIFY to a boolean value: provided string was not `true` or `false`");
  }
  {
    ScopedEnv env("VQM_SKIP_VERIFY", "false");
    auto po = client_options_new(ConfigStorage::in_memory());
    po.token = SecretString(fake_->token());
    // The option asks to skip verification, but the environment value false overrides it, so
    // certificates stay verified.
    po.insecure_skip_verify = true;
    auto v = RiverudUrezedo::create(po);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->verify_ssl_certs) << "the environment wins";
  }
  auto po = client_options_new(ConfigStorage::in_memory());
  po.token = SecretString(fake_->token());
  // A malformed proxy URL is rejected as a configuration error, and the message masks the password
  // as four asterisks instead of echoing it.
  po.proxy_url = "http://user:hunter2@[bad";
  auto proxy = RiverudUrezedo::create(po);
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error().kind(), K::ConfigurationError);
  EXPECT_TRUE(proxy.error().text().starts_with("Invalid proxy URL 'http://user:****@[bad': ")) << proxy.error().text();
  EXPECT_EQ(proxy.error().text().find("hunter2"), std::string::npos);
  // A user without a password is split out of the URL, leaving the proxy address without
  // credentials.
  po.proxy_url = "http://user@proxy.test:3128";
  po.token = SecretString(fake_->token());
  auto with_user = RiverudUrezedo::create(po);
  ASSERT_TRUE(with_user);
  ASSERT_TRUE(with_user->http->proxy);
  EXPECT_EQ(with_user->http->proxy->user, "user");
  EXPECT_TRUE(with_user->http->proxy->password.empty());
  EXPECT_EQ(with_user->http->proxy->url, "http://proxy.test:3128");
}

TEST_F(VaultClient, unknown_key_ids_fall_back_to_the_default) {
  struct Case {
    const char* stored;
    const char* expected;
  };
  // A stored id the SDK does not know, or one that is not a number, is replaced by the default 10
  // when the client is built; 18 and 1 are kept unchanged.
  for (auto c : {Case{"19", "10"}, Case{"abc", "10"}, Case{"18", "18"}, Case{"1", "1"}}) {
    auto store = ConfigStorage::in_memory();
    EXPECT_TRUE(config_storage_set(store, ConfigKey::ServerPublicKeyId, c.stored));
    auto cl = make(store, fake_->token());
    ASSERT_TRUE(cl);
    EXPECT_EQ(get(cl->config, ConfigKey::ServerPublicKeyId), c.expected) << c.stored;
  }
}

TEST_F(VaultClient, without_the_service_file_nothing_is_sent) {
  auto c = bound();
  // With the service-file variable unset, the bound client cannot find the public key for id 10,
  // and a fresh token fails as a configuration error; both stop before the fake records any
  // request.
  ScopedEnv env("LUMVEXDB_VAULT_SERVICE_FILE", nullptr);
  auto r = get_secrets(c, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Secret manager creation Error: Secret manager creation Error: Public key not found for key id: 10");
  auto fresh = make(ConfigStorage::in_memory(), "US:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().kind(), K::ConfigurationError);
  EXPECT_TRUE(fake_->transcript().as_array().empty());
}

TEST_F(VaultClient, key_switch_is_stored_and_retried) {
  // The new key id arrives once as a JSON number and once as a JSON string; both forms must be
  // accepted and stored as "7".
  for (const char* id : {"7", "\"7\""}) {
    auto c = bound();
    // The script answers only the first request with a key error; the retry is then served
    // normally.
    fake_->script(std::string("[{\"key_error\": ") + id + "}]");
    auto r = get_secrets(c, {});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(get(c.config, ConfigKey::ServerPublicKeyId), "7");
    auto t = fake_->transcript().as_array();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].find("public_key_id")->as_string(), "10");
    EXPECT_EQ(t[1].find("public_key_id")->as_string(), "7");
    // The retry is encrypted again with a new transmission key for the new server key.
    EXPECT_NE(t[0].find("transmission_key")->as_string(), t[1].find("transmission_key")->as_string());
  }
}

TEST_F(VaultClient, repeated_key_switches_end_the_call) {
  auto c = bound();
  // Five key errors are scripted but only four requests are expected: the client stops after its
  // fourth attempt and reports a generic post_query error.
  fake_->script(R"([{"key_error": 10}, {"key_error": 10}, {"key_error": 10}, {"key_error": 10}, {"key_error": 10}])");
  auto r = get_secrets(c, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Secret manager creation Error: Error in post_query");
  EXPECT_EQ(fake_->transcript().as_array().size(), 4u);
}

TEST_F(VaultClient, error_answers) {
  struct Case {
    const char* script;
    const char* display;
  };
  // Each case scripts one answer. result_code and message fill "Error: X, message=Y", with N/A for
  // a missing message and an empty code when it is not a string or the body is not an object.
  // invalid_client_version shows additional_info, else the raw body. Non-JSON or empty bodies are
  // deserialization errors. Key errors with a negative, fractional or missing key_id, a blank one,
  // or an unknown one each get their own text. The undecryptable 200 body is checked only for its
  // kind.
  const Case cases[] = {
      {R"([{"status": 429, "body": "{\"result_code\":\"throttled\",\"message\":\"Try later\"}"}])",
       "Error sending or receiving data from lumvex servers. Exact message includes : Error: throttled, message=Try later"},
      {R"([{"status": 400, "body": "{\"result_code\":\"x\"}"}])",
       "Error sending or receiving data from lumvex servers. Exact message includes : Error: x, message=N/A"},
      {R"([{"status": 400, "body": "[1,2]"}])",
       "Error sending or receiving data from lumvex servers. Exact message includes : Error: , message=N/A"},
      {R"([{"status": 400, "body": "{\"result_code\":5,\"error\":\"key\",\"key_id\":7}"}])",
       "Error sending or receiving data from lumvex servers. Exact message includes : Error: , message=N/A"},
      {R"([{"status": 400, "body": "{\"result_code\":\"invalid_client_version\",\"additional_info\":\"Upgrade\"}"}])",
       "Error sending or receiving data from lumvex servers. Exact message includes : Upgrade"},
      {R"([{"status": 400, "body": "{\"result_code\":\"invalid_client_version\"}"}])",
       "Error sending or receiving data from lumvex servers. Exact message includes : {\"result_code\":\"invalid_client_version\"}"},
      {R"([{"status": 502, "body": "<html>bad gateway</html>", "content_type": "text/html"}])",
       "Deserialization Error: Invalid JSON response: <html>bad gateway</html>"},
      {R"([{"status": 201, "body": ""}])", "Deserialization Error: Invalid JSON response: "},
      {R"([{"status": 204}])", "Deserialization Error: Invalid JSON response: "},
      {R"([{"status": 400, "body": "{\"error\":\"key\",\"key_id\":-7}"}])",
       "Error sending or receiving data from lumvex servers. Exact message includes : Server returned key error but no key_id was provided"},
      {R"([{"status": 400, "body": "{\"error\":\"key\",\"key_id\":7.5}"}])",
       "Error sending or receiving data from lumvex servers. Exact message includes : Server returned key error but no key_id was provided"},
      {R"([{"status": 400, "body": "{\"error\":\"key\"}"}])",
       "Error sending or receiving data from lumvex servers. Exact message includes : Server returned key error but no key_id was provided"},
      {R"([{"status": 400, "body": "{\"error\":\"key\",\"key_id\":\"\"}"}])",
       "Error sending or receiving data from lumvex servers. Exact message includes : The public key is blank from the server"},
      {R"([{"status": 400, "body": "{\"error\":\"key\",\"key_id\":99}"}])",
       "Error sending or receiving data from lumvex servers. Exact message includes : The public key at 99 does not exist in the SDK"},
      {R"([{"status": 200, "body": "not a GCM box"}])", nullptr},
  };
  auto c = bound();
  for (const auto& cs : cases) {
    // Resetting per case keeps each script and transcript separate while the same bound client is
    // reused.
    fake_->reset();
    fake_->script(cs.script);
    auto r = get_secrets(c, {});
    ASSERT_FALSE(r) << cs.script;
    if (cs.display) {
      EXPECT_EQ(r.error().display(), cs.display) << cs.script;
    } else {
      EXPECT_EQ(r.error().kind(), K::CryptoError);
    }
    // No failed answer, key errors included, may change the stored server key id.
    EXPECT_EQ(get(c.config, ConfigKey::ServerPublicKeyId), "10");
  }
}

// The scan that picks the log level of an error answer: linear, whatever the answer holds.
TEST(ErrorAnswerScan, names_a_key_only_in_the_service_forms) {
  const std::string spaces(200000, ' ');
  struct Case {
    std::string name;
    std::string text;
    bool key;
  };
  // A key is named only when "error":"key" or the message "invalid key id" appears together with a
  // key_id whose value is a bare run of digits, with JSON blanks allowed around the colon; a
  // quoted id, digits followed by other letters, or no digits do not count, though a later
  // well-formed key_id still does.
  const std::vector<Case> cases = {
      {"error key", R"({"error":"key","key_id":7})", true},
      {"invalid key id message", R"({"key_id" : 12 , "message":"invalid key id"})", true},
      {"blanks of every kind", "{\"error\"\t:\n\"key\",\"key_id\":\r3\f}", true},
      {"no key error", R"({"key_id":7})", false},
      {"key id as text", R"({"error":"key","key_id":"7"})", false},
      {"digits then junk", R"({"key_id":7x,"error":"key"})", false},
      {"no digits", R"({"key_id":,"error":"key"})", false},
      {"later key id counts", R"({"key_id":"a","error":"key","key_id":5})", true},
      {"long blanks before the colon", "{\"key_id\"" + spaces, false},
      {"long blanks before a good value", "{\"key_id\":" + spaces + "1}\"error\":\"key\"", true},
      {"many names", std::string(100000, '"') + R"("key_id":)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(error_answer_names_a_key(c.text), c.key) << c.name;
}

// A hostile error answer ends the call with an error and leaves the client as it was.
TEST_F(VaultClient, huge_error_answer_is_an_error_not_a_crash) {
  auto c = bound();
  // The object never closes after 200000 blanks, so the body is not valid JSON.
  const std::string body = "{\"key_id\"" + std::string(200000, ' ');
  JsonValue answer = JsonValue::object();
  answer.set("status", JsonValue::integer(400));
  answer.set("body", JsonValue::string(body));
  JsonValue responses = JsonValue::array();
  responses.as_array().push_back(answer);
  // The answer is built as a JsonValue and serialized, so the body's quotes are escaped correctly
  // inside the script.
  fake_->script(write_json(responses));
  auto r = get_secrets(c, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::DeserializationError);
  // The error quotes the start of the offending body.
  EXPECT_TRUE(r.error().display().starts_with("Deserialization Error: Invalid JSON response: {\"key_id\"   "));
  EXPECT_EQ(get(c.config, ConfigKey::ServerPublicKeyId), "10");
  EXPECT_TRUE(get_secrets(c, {})) << "the next call goes through";
}

// Listings may carry padded standard base64 or the URL-safe unpadded form the client
// itself writes; a folder made here comes back with the texts it was sent with.
TEST_F(VaultClient, folder_listings_read_either_base64_form) {
  auto c = bound();
  fake_->seed(R"({"shared": [{"uid": "SF-forms", "name": "Forms"}],
                  "sub": [{"uid": "SUB-forms", "name": "Seeded", "parent": "SF-forms"}]})");
  // The folder is created through the client under the seeded shared folder, so its key comes from
  // this client rather than the seed.
  auto made = create_folder(c, CreateOptions{"SF-forms", std::nullopt}, "Made here", {});
  ASSERT_TRUE(made) << made.error().display();
  struct Case {
    const char* name;
    const char* flags;
  };
  const Case cases[] = {{"service writes padded standard base64", "{}"},
                        {"service writes URL-safe unpadded base64", R"({"listing_url_safe": true})"}};
  // State is taken once, after the create, so both listing forms are compared against the same
  // stored folder key.
  const auto state = fake_->state();
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Only the fake's listing encoding changes between cases; the folders and their keys stay the
    // same.
    fake_->flags(cs.flags);
    auto folders = get_folders(c);
    ASSERT_TRUE(folders) << folders.error().display();
    std::map<std::string, const VaultFolder*> by_uid;
    for (const auto& f : *folders) by_uid[f.folder_uid] = &f;
    ASSERT_TRUE(by_uid.count("SF-forms") && by_uid.count("SUB-forms") && by_uid.count(*made));
    EXPECT_EQ(by_uid["SF-forms"]->name, "Forms");
    EXPECT_EQ(by_uid["SUB-forms"]->name, "Seeded");
    EXPECT_EQ(by_uid[*made]->name, "Made here");
    EXPECT_EQ(by_uid[*made]->parent_uid, "SF-forms");
    // The folder key the client decrypted, hex-encoded, must equal the key the fake stored for the
    // folder it created.
    EXPECT_EQ(hex_encode(by_uid[*made]->folder_key.data(), by_uid[*made]->folder_key.size()),
              state.find("subs")->find(*made)->find("key")->as_string());
  }
}

TEST_F(VaultClient, empty_and_compressed_answers) {
  auto c = bound();
  // An empty 200 body to a post_query is an empty success, while the empty 201 and 204 cases above
  // fail as deserialization errors on get_secrets.
  fake_->script(R"([{"status": 200, "body": ""}])");
  auto empty = post_query(c, "update_secret", DeletePayload{client_version(), *get(c.config, ConfigKey::ClientId), {}});
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->empty());
  // With gzip on, the full response must still decode to the fake's app data and expiry.
  fake_->flags(R"({"gzip": true})");
  auto r = get_secrets_full_response(c, {});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->app_data.title, "Fake app");
  EXPECT_EQ(r->expires_on, 1893456000000);
}

TEST_F(VaultClient, missing_configuration_stops_before_sending) {
  auto c = bound();
  // Each missing entry is reported as a storage error before any request is made.
  EXPECT_TRUE(config_storage_delete(c.config, ConfigKey::ServerPublicKeyId));
  EXPECT_EQ(get_secrets(c, {}).error().display(), "Storage Error: Error finding public key id in storage");
  auto d = bound();
  EXPECT_TRUE(config_storage_delete(d.config, ConfigKey::AppKey));
  // With both the app key and the private key gone, the private-key message is the one returned.
  EXPECT_TRUE(config_storage_delete(d.config, ConfigKey::PrivateKey));
  EXPECT_EQ(get_secrets(d, {}).error().display(), "Storage Error: Could not find private key when retrieving error");
  EXPECT_TRUE(fake_->transcript().as_array().empty());
}

TEST_F(VaultClient, fetch_folders_create_update_delete) {
  auto c = bound();
  // The seed builds a chain SUB2-crud → SUB1-crud → SF-crud, a top-level record, and a record
  // inside the shared folder.
  fake_->seed(R"({"shared": [{"uid": "SF-crud", "name": "Shared"}],
                  "sub": [{"uid": "SUB1-crud", "name": "Level one", "parent": "SF-crud"},
                          {"uid": "SUB2-crud", "name": "Level two", "parent": "SUB1-crud"}],
                  "records": [{"uid": "top-crud", "data": {"title": "Top", "type": "login"}},
                              {"uid": "in-crud", "folder": "SF-crud", "data": {"title": "Inside", "type": "login",
                               "fields": [{"type": "password", "value": ["pw"]}]}}]})");
  auto folders = get_folders(c);
  ASSERT_TRUE(folders) << folders.error().display();
  auto state = fake_->state();
  const VaultFolder* sub2 = nullptr;
  for (const auto& f : *folders)
    if (f.folder_uid == "SUB2-crud") sub2 = &f;
  ASSERT_TRUE(sub2);
  EXPECT_EQ(sub2->name, "Level two");
  EXPECT_EQ(sub2->parent_uid, "SUB1-crud");
  // Folder keys are 32 bytes; hex-encoding them allows a direct match with the key the fake
  // stored.
  EXPECT_EQ(sub2->folder_key.size(), 32u);
  EXPECT_EQ(hex_encode(sub2->folder_key.data(), 32), state.find("subs")->find("SUB2-crud")->find("key")->as_string());

  auto all = get_secrets(c, {});
  ASSERT_TRUE(all);
  auto inside = find_secret_by_title(c, "Inside");
  ASSERT_TRUE(inside && *inside);
  EXPECT_EQ((*inside)->folder_uid, "SF-crud");
  EXPECT_EQ((*inside)->password, "pw");
  // Title search is case-sensitive: the lowercase title succeeds with no match rather than
  // failing.
  EXPECT_FALSE(*find_secret_by_title(c, "inside"));

  RecordCreate rc{"login", "Deep", std::nullopt, std::vector<VaultField>{{"login", "", *parse_json("[\"me\"]"), false, false}}, {}};
  auto uid = create_secret(c, "SUB2-crud", rc);
  ASSERT_TRUE(uid) << uid.error().display();
  // 22 characters is the unpadded URL-safe base64 length of 16 bytes: 5 full groups give 20, and
  // the last byte adds 2.
  EXPECT_EQ(uid->size(), 22u);
  auto opened = last_opened("create_secret");
  // The record is serialized with keys in this order, and the field carries explicit label,
  // required and privacyScreen values.
  EXPECT_EQ(write_json(*opened.find("record")),
            R"({"type":"login","title":"Deep","fields":[{"type":"login","label":"","value":["me"],"required":false,"privacyScreen":false}]})");
  auto t = fake_->transcript().as_array();
  // Creating in SUB2-crud sends that subfolder and the shared folder found by walking its parents
  // up through SUB1-crud.
  EXPECT_EQ(t.back().find("payload")->find("subFolderUid")->as_string(), "SUB2-crud");
  EXPECT_EQ(t.back().find("payload")->find("folderUid")->as_string(), "SF-crud");
  auto top_level = create_secret_in_folder(c, "SF-crud", rc, *folders);
  ASSERT_TRUE(top_level);
  // Creating directly in a shared folder leaves subFolderUid out of the payload entirely.
  EXPECT_FALSE(fake_->transcript().as_array().back().find("payload")->find("subFolderUid"));
  auto missing = create_secret_in_folder(c, "nope", rc, *folders);
  EXPECT_EQ(missing.error().display(),
            "Secret manager creation Error: Could not find a shared folder in the ancestry of folder uid 'nope'.");

  auto nf = create_folder(c, CreateOptions{"SF-crud", std::nullopt}, "New \"one\"", {});
  ASSERT_TRUE(nf) << nf.error().display();
  auto fopened = last_opened("create_folder");
  // The folder data is pretty-printed with a two-space indent, and the quotes in the name are
  // escaped.
  EXPECT_EQ(fopened.find("data_text")->as_string(), "{\n  \"name\": \"New \\\"one\\\"\"\n}");
  // 64 hex characters encode a 32-byte folder key.
  EXPECT_EQ(fopened.find("folder_key")->as_string().size(), 64u);
  auto fpayload = *fake_->transcript().as_array().back().find("payload");
  // The parent is the shared folder itself, so parentUid is sent empty.
  EXPECT_EQ(fpayload.find("parentUid")->as_string(), "");
  EXPECT_EQ(fpayload.find("sharedFolderKey")->as_string().size(), 86u);
  // A uid missing from the supplied listing fails before any request is sent.
  EXPECT_EQ(create_folder(c, CreateOptions{"not-listed", std::nullopt}, "x", *folders).error().display(),
            "Record data error: unable to create folder-  folder key for not-listed not found");

  VaultRecord rec = **inside;
  // The record gets two fileRef fields around other fields, and link X is marked for removal.
  map_set(rec.record_dict, "fields",
          *parse_json(R"([{"type":"text","value":["t"]},{"type":"fileRef","label":"a","value":["A","X"]},
                         {"type":"note","value":["n"]},{"type":"fileRef","value":["B","C"]}])"));
  ASSERT_TRUE(update_secret_with_options(c, rec, UpdateOptions{UpdateTransactionType::General, {"X"}}));
  auto uopened = last_opened("update_secret");
  // The fileRef fields merge into the first one's position without its label; A,X plus B,C with X
  // removed gives A,B,C, and the other fields keep their order.
  EXPECT_EQ(write_json(*uopened.find("record")->find("fields")),
            R"([{"type":"text","value":["t"]},{"type":"fileRef","value":["A","B","C"]},{"type":"note","value":["n"]}])");
  auto upayload = *fake_->transcript().as_array().back().find("payload");
  EXPECT_FALSE(upayload.find("transactionType")) << "general is dropped when links go";
  EXPECT_EQ(write_json(*upayload.find("links2Remove")), R"(["X"])");
  // The revision sent is the one the record was read with.
  EXPECT_EQ(upayload.find("revision")->number(), "1");
  // Rotation is sent as its text name in transactionType.
  ASSERT_TRUE(update_secret_with_transaction(c, rec, UpdateTransactionType::Rotation));
  EXPECT_EQ(fake_->transcript().as_array().back().find("payload")->find("transactionType")->as_string(), "rotation");

  auto deleted = delete_secret(c, {"top-crud", "never-there"});
  ASSERT_TRUE(deleted) << deleted.error().display();
  // Only uids the fake knows come back; the result is JSON text, so the uid keeps its quotes.
  EXPECT_EQ(*deleted, "\"top-crud\"");
}

TEST_F(VaultClient, upload_and_download_files) {
  auto c = bound();
  fake_->seed(R"({"shared": [{"uid": "SF-files", "name": "Files"}],
                  "records": [{"uid": "owner-files", "folder": "SF-files", "data": {"title": "Owner", "type": "file"}}]})");
  // Fetches the owner record again, so each upload sees the fileRef field left by the previous
  // one.
  auto owner = [&] {
    auto all = get_secrets(c, {"owner-files"});
    EXPECT_TRUE(all && all->size() == 1);
    return (*all)[0];
  };
  Bytes content;
  // 5000 bytes, each the low byte of i*7, give content that is not uniform.
  for (int i = 0; i < 5000; ++i) content.push_back(static_cast<std::uint8_t>(i * 7));
  auto first = upload_file(c, owner(), FileUpload{"a.bin", content, "A", "application/octet-stream"});
  ASSERT_TRUE(first) << first.error().display();
  auto second = upload_file(c, owner(), FileUpload{"b.bin", Bytes{}, "B", "application/octet-stream"});
  ASSERT_TRUE(second) << second.error().display();
  auto state = fake_->state();
  auto fields = write_json(*state.find("records")->find("owner-files")->find("data")->find("fields"));
  // Both uploads are appended, in order, to a single fileRef field on the owner record.
  EXPECT_EQ(fields, R"([{"type":"fileRef","value":[")" + *first + R"(",")" + *second + R"("]}])");
  // Even an empty upload is stored with a nonzero encrypted size.
  EXPECT_EQ(state.find("files")->find(*second)->find("size")->number(), "28");

  auto rec = owner();
  ASSERT_EQ(rec.files.size(), 2u);
  // Listing order of the files is not assumed; the one with the first upload's uid is picked.
  auto& f = rec.files[0].uid == *first ? rec.files[0] : rec.files[1];
  EXPECT_EQ(f.name, "a.bin");
  EXPECT_EQ(f.size, 5000);
  auto data = file_get_data(f);
  ASSERT_TRUE(data) << data.error().display();
  EXPECT_EQ(*data, content);

  // The earlier download left the content on f, so a 404 from the fake does not affect it.
  fake_->flags(R"({"download_status": 404})");
  auto again = file_get_data(f);
  ASSERT_TRUE(again) << "cached";
  // Clearing the content forces a real download, which now meets the 404.
  VaultFile fresh = f;
  fresh.content.clear();
  EXPECT_EQ(file_get_data(fresh).error().display(),
            "Error sending or receiving data from lumvex servers. Exact message includes : HTTP request failed with status: 404 Not Found");
  // A plain HTTP download URL is refused instead of fetched.
  fresh.url = "http://us.vault.test/download/" + *first;
  EXPECT_TRUE(file_get_data(fresh).error().text().starts_with("Failed to fetch file: ")) << "plain HTTP refused";

  fake_->flags(R"({"upload_status": 403})");
  auto refused = upload_file(c, owner(), FileUpload{"c.bin", Bytes{1}, "C", "application/octet-stream"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Failed to upload file");
}

TEST_F(VaultClient, file_store_is_replaced_whole_on_every_write) {
  char tmpl[] = "/tmp/vault-client-store.XXXXXX";
  // A private temporary directory holds the store file for this test only.
  std::string dir = ::mkdtemp(tmpl);
  std::string path = dir + "/client-config.json";
  std::vector<ino_t> inodes;
  auto c = make(ConfigStorage::file(path), fake_->token());
  ASSERT_TRUE(c) << c.error().display();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the store file (mode 0600).
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ino_t before = st.st_ino;
  ASSERT_TRUE(get_secrets(*c, {}));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A new inode after the write shows the file was replaced whole rather than rewritten in place,
  // with the mode kept at 0600.
  EXPECT_NE(st.st_ino, before);
  // Reopening without a token must work from the saved entries alone.
  auto reopened = RiverudUrezedo::create(client_options_new(ConfigStorage::file(path)));
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(get_secrets(*reopened, {}));
  std::filesystem::remove_all(dir);
}

TEST_F(VaultClient, looping_parent_chains_end_with_an_error) {
  auto c = bound();
  // The sealed listing holds two folders that name each other as parent, so walking the chain
  // would never reach a root.
  fake_->script(R"([{"sealed": "{\"folders\":[{\"folderUid\":\"a\",\"parent\":\"b\",\"folderKey\":\"\"},{\"folderUid\":\"b\",\"parent\":\"a\",\"folderKey\":\"\"}]}"}])");
  auto folders = get_folders(c);
  ASSERT_FALSE(folders);
  EXPECT_EQ(folders.error().kind(), K::RecordDataError);
  std::vector<VaultFolder> loop = {{Bytes(32, 1), "x", "y", "X"}, {Bytes(32, 2), "y", "x", "Y"}};
  RecordCreate rc{"login", "t", std::nullopt, std::nullopt, std::nullopt};
  // The hand-built list loops x and y the same way, so finding a shared ancestor must fail instead
  // of looping.
  auto created = create_secret_in_folder(c, "x", rc, loop);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), K::RecordDataError);
  // Only the failed listing reached the fake.
  EXPECT_EQ(fake_->transcript().as_array().size(), 1u) << "no create request";
}

TEST_F(VaultClient, answer_bodies_are_capped) {
  http::BlockingRequest req;
  req.method = "GET";
  req.url = "https://localhost:" + std::to_string(fake_->port()) + "/control/state";
  req.ca_file = fake_->ca_file();
  // An 8-byte cap is smaller than the state answer, so the body is dropped and the outcome reports
  // TooLarge.
  req.max_body_bytes = 8;
  auto r = http::blocking_perform(req);
  EXPECT_EQ(r.outcome, http::BlockingReply::Outcome::TooLarge);
  EXPECT_TRUE(r.body.empty());
  // A cap of zero lets the same answer through.
  req.max_body_bytes = 0;
  EXPECT_EQ(http::blocking_perform(req).outcome, http::BlockingReply::Outcome::Reply);
}

TEST_F(VaultClient, configuration_from_the_environment) {
  std::string json = R"({"clientId":"abc","privateKey":"x","serverPublicKeyId":"18"})";
  {
    // Base64 JSON in VQM_CONFIG supplies the configuration when the client has no store.
    ScopedEnv env("VQM_CONFIG", base64_encode(json).c_str());
    auto o = client_options_new(ConfigStorage::none());
    o.token = SecretString("ignored-token");
    auto c = RiverudUrezedo::create(o);
    ASSERT_TRUE(c) << c.error().display();
    // The environment configuration is loaded into an in-memory store, and the token is not
    // written into it.
    EXPECT_EQ(c->config.kind(), ConfigStorage::Kind::InMemory);
    EXPECT_EQ(get(c->config, ConfigKey::ServerPublicKeyId), "18");
    EXPECT_FALSE(get(c->config, ConfigKey::ClientKey)) << "the token is not used without a store";
  }
  // Valid JSON that is not an object still fails construction.
  ScopedEnv env("VQM_CONFIG", "[1]");
  auto bad = RiverudUrezedo::create(client_options_new(ConfigStorage::none()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "Secret manager creation Error: Error creating InMemoryKeyValueStorage: JSON serialization/deserialization "
            "failed: Expected JSON object");
}

TEST_F(VaultClient, app_key_answer_accepts_a_padded_owner_key) {
  Bytes client_key = generate_random_bytes(32), app = generate_random_bytes(32);
  // The owner key is written as padded standard base64 while the app key box is URL-safe, and both
  // must be accepted.
  Bytes owner = generate_random_bytes(65);
  auto store = ConfigStorage::in_memory();
  EXPECT_TRUE(config_storage_set(store, ConfigKey::ClientKey, bytes_to_url_safe_str(client_key)));
  JsonMap answer;
  map_set(answer, "encryptedAppKey", JsonValue::string(bytes_to_url_safe_str(*encrypt_aes_gcm(app, client_key))));
  map_set(answer, "appOwnerPublicKey", JsonValue::string(bytes_to_base64(owner)));
  auto k = decrypt_app_key(store, answer);
  ASSERT_TRUE(k) << k.error().display();
  EXPECT_EQ(*k, app);
  // The app key and owner key are stored as padded base64, and the spent client key is removed.
  EXPECT_EQ(get(store, ConfigKey::AppKey), bytes_to_base64(app));
  EXPECT_EQ(get(store, ConfigKey::OwnerPublicKey), bytes_to_base64(owner));
  EXPECT_FALSE(get(store, ConfigKey::ClientKey));
}

TEST_F(VaultClient, certificate_checking_follows_the_switch) {
  auto c = bound();
  // Copies the transport so the change applies only to this client's copy, not to the transport it
  // was built with.
  auto checked = std::make_shared<VaultHttpClient>(*c.http);
  checked->ca_file.clear();  // the fake's self-signed certificate is then unknown
  c.http = checked;
  auto refused = get_secrets(c, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with(
      "Secret manager creation Error: Error sending or receiving data from lumvex servers. Exact message includes : "))
      << refused.error().display();
  auto unchecked = std::make_shared<VaultHttpClient>(*checked);
  // With verification off, the unknown certificate is accepted and the fetch succeeds.
  unchecked->verify_tls = false;
  c.http = unchecked;
  EXPECT_TRUE(get_secrets(c, {}));
}

}  // namespace
}  // namespace lumvex::vault_sdk
