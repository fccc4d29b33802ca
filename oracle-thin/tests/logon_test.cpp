/*
 * Logs the thin client on and off against a scripted fake listener over loopback, then checks what
 * the fake recorded. The records show which checks passed, which phase-two keys arrived and that
 * no password crossed the wire in clear. Table-driven cases also show how handshake answers map to
 * client errors or negotiated values: resends, refusals, redirects, old versions, encryption
 * flags, large SDUs and older field versions. Each case builds a Script, starts a FakeListener on
 * it, calls connect_and_logon, and reads fake.seen() afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_listener/fake_listener.hpp"
#include "thin_client.hpp"

using namespace lumvex::oracle_thin;
using namespace lumvex::oracle_thin::testing;
using fake_oracle::Answer;
using fake_oracle::FakeListener;
using fake_oracle::Proof;
using fake_oracle::Script;

namespace {

// These are the accounts the fake knows. Tests copy this script and change fields per case, except
// the PBKDF2 test, which builds its own.
Script accounts_script() {
  Script s;
  s.accounts["scott"] = {"tiger11g", 6949, "6271691FC55C1F56554A"};
  s.accounts["alt"] = {"alt-pw", 45394, "0A0B0C0D0E0F10111213"};
  s.accounts["hr"] = {"Epsilon#12c", 18453, "EB4FDEC478FB7C7CBFBBAC57BA3EF22C"};
  return s;
}

// The host is fixed at loopback and the service at FREEPDB1. The password is wrapped in a
// SecretString before it reaches the client.
ConnectParams params(std::uint16_t port, std::string user, std::string password) {
  ConnectParams p;
  p.host = "127.0.0.1";
  p.port = port;
  p.service = "FREEPDB1";
  p.user = std::move(user);
  p.password = lumvex::SecretString(password);
  return p;
}

// This is a raw byte search, used to show that a password's clear text never appears in the bytes
// the fake received.
bool contains(const fake_oracle::Bytes& hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

}  // namespace

TEST(LoopbackLogon, every_verifier_type_logs_on_and_off) {
  FakeListener fake(accounts_script());
  struct Case {
    const char* user;
    const char* password;
  } cases[] = {{"scott", "tiger11g"}, {"alt", "alt-pw"}, {"hr", "Epsilon#12c"}};
  for (const auto& c : cases) {
    auto s = connect_and_logon(fake.port(), params(fake.port(), c.user, c.password));
    ASSERT_TRUE(s) << c.user << ": " << s.error().text();
    // A password logon leaves a combo key on the flow; the proxy logon below is expected to leave
    // none.
    EXPECT_TRUE(s->flow->combo_key().has_value());
    EXPECT_TRUE(logoff(*s)) << c.user;
  }
  // Three logons were made, so three records are expected, in the order of the cases.
  const auto seen = fake.seen(3);
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& v : seen) {
    EXPECT_EQ(v.failure, "") << v.user;
    EXPECT_TRUE(v.password_ok && v.speedy_ok && v.logged_off && v.break_check && v.data_types_ok) << v.user;
    EXPECT_FALSE(contains(v.received, "tiger11g") || contains(v.received, "alt-pw") ||
                 contains(v.received, "Epsilon#12c"));
  }
  // The hr logon, the third case, sends seven phase-two keys including AUTH_PBKDF2_SPEEDY_KEY. The
  // scott logon, the first case, sends only six.
  EXPECT_EQ(seen[2].phase_two_keys,
            (std::vector<std::string>{"AUTH_SESSKEY", "AUTH_PBKDF2_SPEEDY_KEY", "AUTH_PASSWORD",
                                      "SESSION_CLIENT_CHARSET", "SESSION_CLIENT_DRIVER_NAME",
                                      "SESSION_CLIENT_VERSION", "AUTH_ALTER_SESSION"}));
  EXPECT_EQ(seen[0].phase_two_keys.size(), 6u);
}

TEST(LoopbackLogon, wrong_password_and_unknown_user_are_refused_by_the_fake) {
  FakeListener fake(accounts_script());
  // A wrong password for either known account and an unknown user must all map to
  // InvalidCredentials on the client, with ORA-01017 recorded by the fake each time.
  for (auto [user, pw] : {std::pair{"hr", "wrong"}, std::pair{"scott", "wrong"}, std::pair{"nobody", "x"}}) {
    auto s = connect_and_logon(fake.port(), params(fake.port(), user, pw));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, ThinErrorKind::InvalidCredentials) << user << ": " << s.error().text();
  }
  for (const auto& v : fake.seen(3)) EXPECT_EQ(v.failure, "ORA-01017");
}

TEST(LoopbackLogon, a_server_without_a_valid_proof_is_refused) {
  // Both a tampered and an omitted server proof must end the logon with the same message, for hr
  // and for scott alike.
  for (Proof p : {Proof::Tampered, Proof::Omitted}) {
    auto script = accounts_script();
    script.proof = p;
    FakeListener fake(script);
    for (auto [user, pw] : {std::pair{"hr", "Epsilon#12c"}, std::pair{"scott", "tiger11g"}}) {
      auto s = connect_and_logon(fake.port(), params(fake.port(), user, pw));
      ASSERT_FALSE(s) << user;
      EXPECT_EQ(s.error().text(), "authentication failed: Invalid server response");
    }
  }
}

// An impostor that does not know the password announces the counts. With a count of 0 no key
// is derived and both ends would hold the zero key: the impostor would read AUTH_PASSWORD. A
// huge count would hold the thread for half an hour. Refused counts end the logon before
// phase two, so the password never leaves.
TEST(LoopbackLogon, pbkdf2_counts_outside_the_accepted_range_end_the_logon_before_the_password_is_sent) {
  // The refused counts bracket the accepted ranges. VGEN 4095 is one below 4096 and SDER 10000001
  // is one above 10000000. VGEN 4097 and SDER 1 sit just inside and must log on.
  struct Case {
    const char* vgen;
    const char* sder;
    const char* refused;  // the count named in the refusal; nullptr: logs on
  } cases[] = {
      {"4096", "0", "AUTH_PBKDF2_SDER_COUNT 0"},
      {"0", "3", "AUTH_PBKDF2_VGEN_COUNT 0"},
      {"1", "3", "AUTH_PBKDF2_VGEN_COUNT 1"},
      {"4095", "3", "AUTH_PBKDF2_VGEN_COUNT 4095"},
      {"2147483647", "3", "AUTH_PBKDF2_VGEN_COUNT 2147483647"},
      {"4294967295", "3", "AUTH_PBKDF2_VGEN_COUNT 4294967295"},
      {"4096", "2147483647", "AUTH_PBKDF2_SDER_COUNT 2147483647"},
      {"4096", "10000001", "AUTH_PBKDF2_SDER_COUNT 10000001"},
      {"4096", "1", nullptr},
      {"4097", "3", nullptr},
  };
  // An accepted case only needs a normal logon and logoff. A refused case must fail with the exact
  // range message before the fake gets any phase-two key.
  for (const auto& c : cases) {
    // Where a count is refused the listener does not know the password, as an impostor would not.
    Script script;
    // The last two fields set the VGEN and SDER counts the fake announces, given as text.
    script.accounts["hr"] = {c.refused ? "not-the-password" : "Epsilon#12c", 18453,
                             "EB4FDEC478FB7C7CBFBBAC57BA3EF22C", c.vgen, c.sder};
    FakeListener fake(script);
    auto s = connect_and_logon(fake.port(), params(fake.port(), "hr", "Epsilon#12c"));
    if (!c.refused) {
      ASSERT_TRUE(s) << c.vgen << "/" << c.sder << ": " << s.error().text();
      EXPECT_TRUE(logoff(*s));
      const auto seen = fake.seen();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_TRUE(seen[0].password_ok && seen[0].logged_off) << c.vgen << "/" << c.sder;
      continue;
    }
    const auto seen = fake.seen();
    ASSERT_EQ(seen.size(), 1u) << c.vgen << "/" << c.sder;
    ASSERT_FALSE(s) << c.vgen << "/" << c.sder;
    EXPECT_EQ(s.error().kind, ThinErrorKind::AuthenticationFailed) << s.error().text();
    // For the case {"4095", "3"} the expected text is "authentication failed: Refused
    // AUTH_PBKDF2_VGEN_COUNT 4095: the logon accepts 4096 to 10000000". For an SDER case the lower
    // bound is 1.
    EXPECT_EQ(s.error().text(), std::string("authentication failed: Refused ") + c.refused + ": the logon accepts " +
                                    (std::string(c.refused).find("VGEN") != std::string::npos ? "4096" : "1") +
                                    " to 10000000");
    // An empty key list shows the logon stopped before phase two. password_read and the byte
    // search show the fake never obtained the password.
    EXPECT_TRUE(seen[0].phase_two_keys.empty()) << c.vgen << "/" << c.sder;
    EXPECT_NE(seen[0].password_read, "Epsilon#12c") << c.vgen << "/" << c.sder;
    EXPECT_FALSE(contains(seen[0].received, "Epsilon#12c"));
  }
}

TEST(LoopbackLogon, proxy_logon_sends_no_keys_and_names_the_user_in_the_descriptor) {
  FakeListener fake(accounts_script());
  // The proxy user text contains parentheses and '=', and the password is empty.
  auto p = params(fake.port(), "app(user)=x", "");
  p.proxy_auth = true;
  auto s = connect_and_logon(fake.port(), p);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_FALSE(s->flow->combo_key().has_value());
  EXPECT_TRUE(logoff(*s));
  const auto seen = fake.seen();
  ASSERT_FALSE(seen.empty());
  // Parentheses and '=' are dropped from the user name in the CID, so "app(user)=x" becomes
  // "appuserx".
  EXPECT_NE(seen[0].descriptor.find("(CID=(PROGRAM=lumvexdb)(HOST=lumvexdb)(USER=appuserx))"), std::string::npos);
  // In place of AUTH_SESSKEY, AUTH_PBKDF2_SPEEDY_KEY and AUTH_PASSWORD, a proxy logon sends
  // AUTH_PROXY_INJECT. The four session keys follow as in a password logon.
  EXPECT_EQ(seen[0].phase_two_keys,
            (std::vector<std::string>{"AUTH_PROXY_INJECT", "SESSION_CLIENT_CHARSET", "SESSION_CLIENT_DRIVER_NAME",
                                      "SESSION_CLIENT_VERSION", "AUTH_ALTER_SESSION"}));
}

TEST(LoopbackHandshake, scripted_answers) {
  struct Case {
    const char* name;
    int resends;
    Answer answer;
    std::uint16_t version;
    bool oob;
    std::uint8_t nsi;
    std::uint32_t sdu;
    std::uint8_t caps;
    const char* error;  // nullptr: logs on
  } cases[] = {
      {"three resends", 3, Answer::Accept, 319, true, 0, 8192, 24, nullptr},
      {"four resends", 4, Answer::Accept, 319, true, 0, 8192, 24,
       "protocol error: Server requested too many resends during connect"},
      {"refuse", 0, Answer::Refuse, 319, true, 0, 8192, 24, "connection refused: Connection refused by server"},
      {"redirect", 0, Answer::Redirect, 319, true, 0, 8192, 24, "connection redirected to: redirect not implemented"},
      {"version 314", 0, Answer::Accept, 314, true, 0, 8192, 24,
       "server protocol version 314 not supported (minimum: 315)"},
      {"version 317 no break check", 0, Answer::Accept, 317, true, 0, 8192, 24, nullptr},
      {"318 without oob", 0, Answer::Accept, 318, false, 0, 8192, 24, nullptr},
      {"nne", 0, Answer::Accept, 319, true, 0x10, 8192, 24,
       "native network encryption and data integrity is required but not supported"},
      {"large sdu capped", 0, Answer::Accept, 319, true, 0, 100000, 24, nullptr},
      {"older field version", 0, Answer::Accept, 319, true, 0, 8192, 12, nullptr},
  };
  // Traced examples: three resends log on but four exceed the limit. Version 314 is below the
  // minimum of 315. NSI flags 0x10 demand encryption and are refused. SDU 100000 and field version
  // 12 are accepted and negotiated as checked below.
  for (const auto& c : cases) {
    auto script = accounts_script();
    script.resends = c.resends;
    script.answer = c.answer;
    script.version = c.version;
    script.oob = c.oob;
    script.nsi_flags = c.nsi;
    script.sdu = c.sdu;
    script.caps_field_version = c.caps;
    FakeListener fake(script);
    auto s = connect_and_logon(fake.port(), params(fake.port(), "hr", "Epsilon#12c"));
    if (c.error) {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(s) << c.name << ": " << s.error().text();
    EXPECT_TRUE(logoff(*s)) << c.name;
    // The negotiated SDU is min(script SDU, 65535), so 100000 becomes 65535 and 8192 stays. The
    // field version is min(caps, 24), so 12 stays 12.
    EXPECT_EQ(s->flow->sdu(), std::min<std::uint32_t>(c.sdu, 65535)) << c.name;
    EXPECT_EQ(s->flow->capabilities().ttc_field_version, std::min<int>(c.caps, 24)) << c.name;
    const auto seen = fake.seen();
    ASSERT_EQ(seen.size(), 1u);
    // Every resend costs one more connect packet, so three resends mean four connect packets.
    EXPECT_EQ(seen[0].connect_packets, c.resends + 1) << c.name;
    // The break check happens only at version 318 or above with OOB. Both "version 317" and "318
    // without oob" log on without it.
    EXPECT_EQ(seen[0].break_check, c.version >= 318 && c.oob) << c.name;
    EXPECT_TRUE(seen[0].data_types_ok) << c.name;
    EXPECT_EQ(seen[0].failure, "") << c.name;
  }
}

// A 200-character service makes the descriptor longer than the 230 bytes a connect packet carries
// inline, so it must follow in a data packet. With one resend there are two connect packets, and
// the descriptor the fake reassembles must equal the one the client builds.
TEST(LoopbackHandshake, long_descriptor_goes_in_a_data_packet_also_on_resend) {
  auto script = accounts_script();
  script.resends = 1;
  FakeListener fake(script);
  auto p = params(fake.port(), "hr", "Epsilon#12c");
  p.service = std::string(200, 'S');
  auto s = connect_and_logon(fake.port(), p);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(logoff(*s));
  const auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].descriptor_in_data_packet);
  EXPECT_EQ(seen[0].connect_packets, 2);
  EXPECT_EQ(seen[0].descriptor, *build_connect_descriptor(p));
}
