/*
 * Tests the interactive sign-in flow. entra_authorize_url checks a loopback redirect and records a
 * pending flow. entra_complete_sign_in exchanges the code for that flow at a token endpoint.
 * entra_poll_flow reports Pending, Failed or Ready and hands a Ready token out once. Fixture tests
 * share a FakeTokenEndpoint, a manual clock that drives the ten-minute expiry, and the EntraState
 * built from both. Local helpers decode form bodies and query strings and build unsigned tokens
 * with chosen claims. Further tests cover an unreachable endpoint and configuration read from
 * environment variables.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <openssl/sha.h>

#include "fake_token_endpoint.hpp"
#include "lumvex/auth/entra.hpp"
#include "lumvex/core/encoding.hpp"
#include "test_support.hpp"

namespace lumvex::auth {
namespace {

using namespace std::chrono_literals;
using testing::FakeTokenEndpoint;
using testing::LogCapture;
using testing::run_sync;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Decodes form-encoded text: '+' becomes a space and %XX becomes one byte, while a '%' without two
// following characters is copied literally.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits on '&' and then on the first '=', keeping pairs in their original order so tests can
// compare parameter order; empty input gives no pairs and the loop ends after the last segment.
Pairs form_pairs(std::string_view s) {
  Pairs out;
  while (!s.empty()) {
    auto amp = s.find('&');
    auto pair = s.substr(0, amp);
    auto eq = pair.find('=');
    out.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
  return out;
}

// Returns the first value with that name, or the marker <absent>, which no expected value here
// equals, so a missing parameter shows up as a mismatch.
std::string value_of(const Pairs& p, std::string_view name) {
  for (const auto& [k, v] : p) {
    if (k == name) return v;
  }
  return "<absent>";
}

std::vector<std::string> names_of(const Pairs& p) {
  std::vector<std::string> out;
  for (const auto& kv : p) out.push_back(kv.first);
  return out;
}

// Builds a three-part token: a fixed header segment, the given claims as unpadded URL-safe base64,
// and a dummy signature segment. The claims tests vary only the middle segment.
std::string jwt_with_claims(std::string_view claims_json) {
  return "eyJhbGciOiJub25lIn0." +
         base64_encode(claims_json, Base64Alphabet::UrlSafe, Base64Padding::Unpadded) + ".sig";
}

// Members initialise in declaration order, so endpoint is already listening when state reads its
// authority, and clock exists before state receives it.
class AuthEntraTest : public ::testing::Test {
 protected:
  FakeTokenEndpoint endpoint;
  // The manual clock moves only when a test calls advance, which makes the expiry boundaries
  // exact.
  std::shared_ptr<ManualClock> clock = testing::manual_clock();
  std::shared_ptr<EntraState> state = entra_pending_flows_new(
      EntraConfig{"11111111-2222-3333-4444-555555555555", "contoso", endpoint.authority()}, clock);

  // On failure the EXPECT records the error and an empty EntraStart is returned, so the calling
  // test goes on and fails at its later checks.
  EntraStart start(std::string_view redirect = "http://localhost:5173") {
    auto s = entra_authorize_url(*state, redirect);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? *s : EntraStart{};
  }
  // Takes everything after the first '?'; because npos + 1 wraps to 0, a URL without '?' would be
  // parsed whole.
  static Pairs query_of(const std::string& url) { return form_pairs(std::string_view(url).substr(url.find('?') + 1)); }
  // run_sync blocks until the asynchronous completion yields its VoidResult, so tests can check
  // the endpoint and the flow right afterwards.
  VoidResult complete(const std::string& oauth_state, std::string code = "the-code") {
    return run_sync(entra_complete_sign_in(state, oauth_state, SecretString(std::move(code))));
  }
};

// The accepted forms show that the host is matched without regard to case, a trailing slash is
// optional and user info is allowed. The refused forms show that only plain http with no path,
// query or fragment passes, and that the IPv6 loopback is not accepted.
TEST_F(AuthEntraTest, accepts_only_loopback_origin_roots) {
  for (std::string_view ok : {"http://localhost:5173", "http://LOCALHOST:8080/", "http://127.0.0.1:9/",
                              "http://user:pw@localhost:1/"}) {
    EXPECT_TRUE(entra_authorize_url(*state, ok)) << ok;
  }
  // Refused redirects must not create flows, checked by comparing the count before and after; an
  // unparsable URI gets its own message.
  const auto before = state->flow_count();
  for (std::string_view bad : {"https://localhost:8080/", "http://localhost:8080/callback", "http://localhost:8080/?a=1",
                               "http://localhost:8080/#x", "http://[::1]:8080/", "http://evil.example/"}) {
    auto r = entra_authorize_url(*state, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), AppError::auth("redirect URI must be a loopback origin root (http://localhost:<port>/)"));
  }
  auto unparsable = entra_authorize_url(*state, "//localhost:8080/");
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error(), AppError::auth("invalid redirect URI"));
  EXPECT_EQ(state->flow_count(), before);
}

TEST_F(AuthEntraTest, authorize_url_carries_pkce_parameters_in_order) {
  auto s1 = start("http://localhost:5173");
  auto s2 = start("http://localhost:5173");
  // 43 characters is the unpadded URL-safe base64 length of 32 bytes (32 * 4 / 3 rounded up), the
  // same length as the SHA-256 challenge below.
  EXPECT_EQ(s1.flow_id.size(), 43u);
  EXPECT_NE(s1.flow_id, s2.flow_id);
  EXPECT_TRUE(s1.auth_url.starts_with(endpoint.authority() + "/contoso/oauth2/v2.0/authorize?")) << s1.auth_url;
  const auto q = query_of(s1.auth_url);
  // Names are compared as a sequence, so the test pins parameter order as well as presence.
  EXPECT_EQ(names_of(q), (std::vector<std::string>{"client_id", "response_type", "response_mode", "redirect_uri",
                                                   "scope", "state", "code_challenge", "code_challenge_method",
                                                   "prompt"}));
  EXPECT_EQ(value_of(q, "client_id"), "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(value_of(q, "response_type"), "code");
  EXPECT_EQ(value_of(q, "response_mode"), "query");
  EXPECT_EQ(value_of(q, "redirect_uri"), "http://localhost:5173");  // as passed, no slash added
  EXPECT_EQ(value_of(q, "scope"), "https://database.windows.net//.default");
  EXPECT_EQ(value_of(q, "state").size(), 43u);
  // The state sent in the URL differs from the flow_id returned to the caller, so the value the
  // browser carries is not the handle used for polling.
  EXPECT_NE(value_of(q, "state"), s1.flow_id);
  EXPECT_EQ(value_of(q, "code_challenge").size(), 43u);
  EXPECT_EQ(value_of(q, "code_challenge_method"), "S256");
  EXPECT_EQ(value_of(q, "prompt"), "select_account");
}

// Authority, tenant and the fixed path are joined with single slashes and no normalisation, so an
// empty tenant yields a double slash rather than an error.
TEST_F(AuthEntraTest, tenant_and_authority_are_joined_verbatim) {
  auto default_tenant = entra_pending_flows_new(EntraConfig{"c", "organizations", "https://login.example"}, clock);
  auto s = entra_authorize_url(*default_tenant, "http://localhost:1/");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->auth_url.starts_with("https://login.example/organizations/oauth2/v2.0/authorize?")) << s->auth_url;

  auto empty_tenant = entra_pending_flows_new(EntraConfig{"c", "", "https://login.example"}, clock);
  s = entra_authorize_url(*empty_tenant, "http://localhost:1/");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->auth_url.starts_with("https://login.example//oauth2/v2.0/authorize?")) << s->auth_url;

  // An authority that is not a URL is reported as an Internal error, not an Auth error, and no
  // flow is stored for it.
  auto broken = entra_pending_flows_new(EntraConfig{"c", "t", "not a url"}, clock);
  auto b = entra_authorize_url(*broken, "http://localhost:1/");
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().is<errors::Internal>());
  EXPECT_TRUE(b.error().get_if<errors::Internal>()->message.starts_with("failed to build Entra authorize URL: "));
  EXPECT_EQ(broken->flow_count(), 0u);
}

TEST_F(AuthEntraTest, successful_exchange_is_handed_out_once) {
  LogCapture logs;
  auto s = start("http://localhost:5173");
  const auto q = query_of(s.auth_url);
  const auto token = jwt_with_claims(R"({"preferred_username":"ada@example.com","upn":"other"})");
  // The reply carries both name claims; the test expects preferred_username to take precedence
  // over upn.
  endpoint.reply_with(200, R"({"token_type":"Bearer","access_token":")" + token + R"(","expires_in":3599})");

  ASSERT_TRUE(entra_poll_flow(*state, s.flow_id));
  EXPECT_TRUE(std::holds_alternative<EntraPollStatus::Pending>(entra_poll_flow(*state, s.flow_id)->v));
  // The code holds a space and an '&', so reading it back intact after form_decode shows it was
  // percent-encoded in the request body instead of splitting the form.
  auto done = complete(value_of(q, "state"), "code with spaces&more");
  ASSERT_TRUE(done) << done.error().message();

  const auto reqs = endpoint.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/contoso/oauth2/v2.0/token");
  EXPECT_EQ(reqs[0].content_type, "application/x-www-form-urlencoded");
  const auto form = form_pairs(reqs[0].body);
  EXPECT_EQ(names_of(form), (std::vector<std::string>{"client_id", "grant_type", "code", "redirect_uri",
                                                      "code_verifier", "scope"}));
  EXPECT_EQ(value_of(form, "grant_type"), "authorization_code");
  EXPECT_EQ(value_of(form, "code"), "code with spaces&more");
  EXPECT_EQ(value_of(form, "redirect_uri"), "http://localhost:5173");
  // The challenge in the URL is the S256 digest of the verifier sent here.
  const auto verifier = value_of(form, "code_verifier");
  ASSERT_EQ(verifier.size(), 43u);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  EXPECT_EQ(value_of(q, "code_challenge"),
            base64_encode(digest, sizeof digest, Base64Alphabet::UrlSafe, Base64Padding::Unpadded));

  auto ready = entra_poll_flow(*state, s.flow_id);
  ASSERT_TRUE(ready);
  const auto* r = std::get_if<EntraPollStatus::Ready>(&ready->v);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->token.access_token.view(), token);
  EXPECT_EQ(r->token.expires_in, 3599u);
  EXPECT_EQ(r->token.upn, "ada@example.com");
  // A Ready token is removed when handed out, so polling the same flow again gives not_found.
  auto again = entra_poll_flow(*state, s.flow_id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), AppError::not_found("sign-in flow not found or expired"));

  // Exactly one event comes from the entra log target, and no captured record anywhere may contain
  // the access token text.
  auto events = logs.from("lumvexdb_auth::entra");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "Entra interactive sign-in completed");
  for (const auto& rec : logs.all()) EXPECT_EQ(log::format_body(rec).find(token), std::string::npos);
}

TEST_F(AuthEntraTest, refusal_is_recorded_with_at_most_300_characters) {
  auto s = start();
  // The description is 299 'd's, a two-byte é and 200 'x's. The expected text keeps 300 characters
  // (301 bytes), so the 300 limit counts characters and does not split the é.
  const std::string description = std::string(299, 'd') + "\xC3\xA9" + std::string(200, 'x');
  endpoint.reply_with(400, R"({"error":"invalid_grant","error_description":")" + description + R"("})");
  auto r = complete(value_of(query_of(s.auth_url), "state"));
  const std::string expected = "Microsoft sign-in failed: " + std::string(299, 'd') + "\xC3\xA9";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::auth(expected));
  // The refusal is both returned from complete and stored on the flow, so a later poll reports
  // Failed with the same text.
  auto polled = entra_poll_flow(*state, s.flow_id);
  ASSERT_TRUE(polled);
  const auto* f = std::get_if<EntraPollStatus::Failed>(&polled->v);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->message, expected);
}

TEST_F(AuthEntraTest, refusal_texts_fall_back_in_order) {
  struct Case {
    unsigned status;
    std::string body;
    std::string message;
  };
  // The text is error_description when that is a string, otherwise error when that is a string,
  // otherwise the bare prefix. A non-JSON body, a non-string error, a missing error and text after
  // the object all give the bare prefix, whatever the status.
  const std::vector<Case> cases{
      {401, R"({"error":"invalid_client","error_description":null})", "Microsoft sign-in failed: invalid_client"},
      {500, "<html>oops</html>", "Microsoft sign-in failed"},
      {400, R"({"error":5})", "Microsoft sign-in failed"},
      {400, R"({"other":"x"})", "Microsoft sign-in failed"},
      {400, R"({"error":"a"} trailing)", "Microsoft sign-in failed"},
  };
  for (const auto& c : cases) {
    auto s = start();
    endpoint.reply_with(c.status, c.body);
    auto r = complete(value_of(query_of(s.auth_url), "state"));
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), AppError::auth(c.message)) << c.body;
  }
}

TEST_F(AuthEntraTest, unexpected_success_reply_leaves_flow_pending) {
  // A 200 reply without a string access_token, with a negative expires_in, with trailing text, or
  // not JSON at all gets one generic message. Unlike a refusal status, the flow stays Pending
  // rather than Failed.
  for (std::string body : {R"({"expires_in":5})", R"({"access_token":1})", R"({"access_token":"t","expires_in":-1})",
                           R"({"access_token":"t"} x)", "not json"}) {
    auto s = start();
    endpoint.reply_with(200, body);
    auto r = complete(value_of(query_of(s.auth_url), "state"));
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error(), AppError::auth("Microsoft sign-in service returned an unexpected response")) << body;
    EXPECT_TRUE(std::holds_alternative<EntraPollStatus::Pending>(entra_poll_flow(*state, s.flow_id)->v));
  }
}

// An unknown state and a flow older than 600 s both give not_found. The expired flow is also
// removed and no token request is sent, so expiry is checked before any exchange.
TEST_F(AuthEntraTest, unknown_or_expired_flows_are_not_found) {
  auto r = complete("no-such-state");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::not_found("sign-in flow not found or expired"));

  auto s = start();
  clock->advance(601s);
  r = complete(value_of(query_of(s.auth_url), "state"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::not_found("sign-in flow not found or expired"));
  EXPECT_EQ(state->flow_count(), 0u);
  EXPECT_TRUE(endpoint.requests().empty());
}

// Expiry applies to Ready flows too: a token obtained at time 0 is not handed out at 601 s.
TEST_F(AuthEntraTest, ready_flow_older_than_ten_minutes_is_not_handed_out) {
  auto s = start();
  endpoint.reply_with(200, R"({"access_token":"tok"})");
  ASSERT_TRUE(complete(value_of(query_of(s.auth_url), "state")));
  clock->advance(601s);
  auto p = entra_poll_flow(*state, s.flow_id);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), AppError::not_found("sign-in flow not found or expired"));
}

TEST_F(AuthEntraTest, start_sweeps_flows_older_than_ten_minutes) {
  // Two flows start at t=0. At t=600 the third start keeps both, since they are exactly 600 s old,
  // giving 3. At t=601 the fourth start removes the first two and leaves the third (1 s old) and
  // the fourth, giving 2. A flow must therefore be strictly older than 600 s to be swept.
  start();
  start();
  clock->advance(600s);
  start();  // the first two are exactly 600 s old: kept
  EXPECT_EQ(state->flow_count(), 3u);
  clock->advance(1s);
  start();
  EXPECT_EQ(state->flow_count(), 2u);
}

TEST_F(AuthEntraTest, second_refused_exchange_keeps_first_token) {
  auto s = start();
  const auto st = value_of(query_of(s.auth_url), "state");
  // The first exchange succeeds; a later refused exchange on the same state must not overwrite it,
  // and a null expires_in must read as nullopt.
  endpoint.reply_with(200, R"({"access_token":"first","expires_in":null})");
  ASSERT_TRUE(complete(st));
  endpoint.reply_with(400, R"({"error":"invalid_grant"})");
  EXPECT_FALSE(complete(st));
  auto p = entra_poll_flow(*state, s.flow_id);
  ASSERT_TRUE(p);
  const auto* r = std::get_if<EntraPollStatus::Ready>(&p->v);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->token.access_token.view(), "first");
  EXPECT_EQ(r->token.expires_in, std::nullopt);
}

TEST(AuthEntraUnreachable, send_failure_names_the_fault_and_keeps_flow) {
  // A listener that is closed again at once: its port refuses connections.
  std::string authority;
  {
    // Destroying this endpoint at the end of the block closes its listener, so its port then
    // refuses connections.
    FakeTokenEndpoint gone;
    authority = gone.authority();
  }
  auto state = entra_pending_flows_new(EntraConfig{"c", "t", authority});
  auto s = entra_authorize_url(*state, "http://127.0.0.1:4000/");
  ASSERT_TRUE(s);
  // Reads the state straight from the URL as 43 characters after "state=", relying on it being
  // fixed-length URL-safe text that needs no unescaping.
  const auto q = std::string_view(s->auth_url).substr(s->auth_url.find("state=") + 6, 43);
  auto r = run_sync(entra_complete_sign_in(state, std::string(q), SecretString("c")));
  ASSERT_FALSE(r);
  const auto& msg = r.error().get_if<errors::Auth>()->message;
  EXPECT_TRUE(msg.starts_with("could not reach the Microsoft sign-in service: ")) << msg;
  // The message must carry detail about the connection failure after the fixed prefix.
  EXPECT_GT(msg.size(), std::string("could not reach the Microsoft sign-in service: ").size());
  // A transport failure leaves the flow Pending, as an unexpected success reply does.
  EXPECT_TRUE(std::holds_alternative<EntraPollStatus::Pending>(entra_poll_flow(*state, s->flow_id)->v));
}

TEST(AuthEntraClaims, reads_the_first_string_name_claim) {
  struct Case {
    std::string token;
    std::optional<std::string> user;
  };
  // Claims are tried as preferred_username, then upn, then unique_name, and non-string values are
  // skipped. A non-object payload, padded base64, an undecodable segment or a token without dots
  // gives nullopt. A two-part token is still read from its second segment.
  const std::vector<Case> cases{
      {jwt_with_claims(R"({"preferred_username":"a@x","upn":"b@x"})"), "a@x"},
      {jwt_with_claims(R"({"preferred_username":5,"upn":"b@x"})"), "b@x"},
      {jwt_with_claims(R"({"unique_name":"c@x"})"), "c@x"},
      {jwt_with_claims(R"({"upn":null})"), std::nullopt},
      {jwt_with_claims(R"(["upn"])"), std::nullopt},
      {"header." + base64_encode(std::string_view(R"({"upn":"padded"})"), Base64Alphabet::UrlSafe,
                                 Base64Padding::Padded),
       std::nullopt},
      {"no-dots-at-all", std::nullopt},
      {"a.!!!.c", std::nullopt},
      {"a." + base64_encode(std::string_view(R"({"upn":"two-part"})"), Base64Alphabet::UrlSafe, Base64Padding::Unpadded),
       "two-part"},
  };
  for (const auto& c : cases) EXPECT_EQ(entra_user_from_claims(c.token), c.user) << c.token;
}

// The test changes process-wide environment variables and uses EXPECT rather than ASSERT, so the
// unsetenv calls still run when a check fails.
TEST(AuthEntraConfigEnv, reads_variables_verbatim_and_defaults_the_rest) {
  ::setenv("LUMVEXDB_ENTRA_CLIENT_ID", " spaced ", 1);
  ::setenv("LUMVEXDB_ENTRA_TENANT", "", 1);
  ::setenv("LUMVEXDB_ENTRA_AUTHORITY", "http://127.0.0.1:1\xFF", 1);
  auto c = entra_config_from_env();
  EXPECT_EQ(c.client_id, " spaced ");
  EXPECT_EQ(c.tenant, "");
  // An authority containing a 0xFF byte is not used and the default takes its place. The other two
  // values are kept exactly as given, including the surrounding spaces and the empty tenant.
  EXPECT_EQ(c.authority, entra_config_default().authority);
  ::unsetenv("LUMVEXDB_ENTRA_CLIENT_ID");
  ::unsetenv("LUMVEXDB_ENTRA_TENANT");
  ::unsetenv("LUMVEXDB_ENTRA_AUTHORITY");
  c = entra_config_from_env();
  // With all three variables unset, the whole config equals entra_config_default().
  EXPECT_EQ(c, entra_config_default());
  EXPECT_EQ(c.tenant, "organizations");
  EXPECT_EQ(c.client_id.size(), 36u);
  EXPECT_TRUE(c.authority.starts_with("https://"));
}

}  // namespace
}  // namespace lumvex::auth
