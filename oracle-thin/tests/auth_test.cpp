/*
 * Checks the authentication messages against golden values from an independent script. Each test
 * builds requests with write_auth_request, decodes them into key, value and flag maps, and feeds
 * server replies made by reply() to parse_auth_response. The exchange must run in order: a
 * phase-one request, a reply with the session key and verifier data, a phase-two request with the
 * derived keys, and then a reply carrying the server proof. Further tests cover reply faults,
 * request byte layouts, host fact fallbacks and the ALTER SESSION time-zone text.
 */
#include <gtest/gtest.h>

#include <map>

#include "fake_listener/wire.hpp"
#include "golden.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/oracle_thin/messages/auth.hpp"

using namespace lumvex::oracle_thin;
using namespace lumvex::oracle_thin::testing;

namespace {

// Looks up a golden value; map::at throws if the key is absent, which fails the test.
const std::string& g(const std::string& k) { return golden().at(k); }

// Builds a reply body: two zero bytes, the message type (8 unless a test passes another), the pair
// count, and each key, value and flag.
SharedBytes reply(const std::vector<std::tuple<std::string, std::string, std::uint32_t>>& pairs, unsigned type = 8) {
  fake_oracle::Out o;
  o.be16(0).u8(type).ub(pairs.size());
  for (const auto& [k, v, f] : pairs) o.pair(k, v, f);
  return std::make_shared<const Bytes>(o.b);
}

struct Request {
  unsigned code = 0;
  std::string user;
  std::uint64_t mode = 0;
  std::vector<std::string> keys;
  std::map<std::string, std::string> values;
  std::map<std::string, std::uint64_t> flags;
};

// Skips the 8-byte packet header and two more bytes and checks for the marker 3. It then reads the
// function code, the user presence flag, the mode and the pair count, and after them the user name
// and the pairs. The last check fails the test if any byte is left unread.
Request decode(const Bytes& packet) {
  Bytes body(packet.begin() + 8, packet.end());
  fake_oracle::In in{body};
  Request r;
  in.p = 2;
  EXPECT_EQ(in.u8(), 3);
  r.code = in.u8();
  in.u8();
  in.u8();  // token number (field version 24)
  const bool has_user = in.u8() == 1;
  in.ub();
  r.mode = in.ub();
  in.u8();
  const auto n = in.ub();
  in.u8();
  in.u8();
  if (has_user) r.user = in.counted();
  for (std::uint64_t i = 0; i < n; ++i) {
    std::string k, v;
    std::uint64_t f;
    in.pair(k, v, f);
    r.keys.push_back(k);
    r.values[k] = v;
    r.flags[k] = f;
  }
  EXPECT_EQ(in.p, body.size());
  return r;
}

// Fixed host facts; the offset of 5 h 30 min is what produces the +05:30 zone expected in phase
// two.
HostFacts facts() {
  HostFacts f;
  f.term = "xterm";
  f.user = "alice";
  f.executable_path = "/opt/app/bin/lumvexdb";
  f.host_name = "box";
  f.pid = 4242;
  f.utc_offset_seconds = 5 * 3600 + 30 * 60;
  return f;
}

}  // namespace

TEST(AuthVectors, phase_two_values_match_the_independent_script) {
  struct Case {
    const char* name;
    std::uint32_t verifier;
    const char* password;
    std::size_t sesskey_chars;
  } cases[] = {{"v11g", 6949, "tiger", 96}, {"v12c", 18453, "epsilon", 64}};
  for (const auto& c : cases) {
    const std::string n = c.name;
    auto m = new_auth_message("SCOTT", lumvex::SecretString(c.password), facts(), counter_random());
    auto caps = new_protocol_capabilities();
    // Phase one uses function code 118 and mode 1 and sends the five identity pairs in this order.
    Request one = decode(*write_auth_request(m, caps, true));
    EXPECT_EQ(one.code, 118u);
    EXPECT_EQ(one.mode, 1u);
    EXPECT_EQ(one.keys, (std::vector<std::string>{"AUTH_TERMINAL", "AUTH_PROGRAM_NM", "AUTH_MACHINE", "AUTH_PID", "AUTH_SID"}));
    EXPECT_EQ(one.values["AUTH_PROGRAM_NM"], "lumvexdb");
    EXPECT_EQ(one.values["AUTH_PID"], "4242");
    std::vector<std::tuple<std::string, std::string, std::uint32_t>> pairs = {
        {"AUTH_SESSKEY", g(n + ".sesskey"), 0}, {"AUTH_VFR_DATA", g(n + ".vfr"), c.verifier}};
    if (c.verifier == 18453) {
      pairs.emplace_back("AUTH_PBKDF2_CSK_SALT", g(n + ".csk_salt"), 0);
      pairs.emplace_back("AUTH_PBKDF2_VGEN_COUNT", "4096", 0);
      pairs.emplace_back("AUTH_PBKDF2_SDER_COUNT", "+3", 0);
    }
    ASSERT_TRUE(parse_auth_response(m, reply(pairs))) << n;
    EXPECT_EQ(hex_upper(*m.encoded_client_key), g(n + ".encoded_client_key")) << n;
    EXPECT_EQ(hex_upper(m.combo_key->view()), g(n + ".combo_key")) << n;
    // After the reply, phase two uses function code 115 and mode 257 and carries the session key,
    // the password and the ALTER SESSION text.
    Request two = decode(*write_auth_request(m, caps, true));
    EXPECT_EQ(two.code, 115u);
    EXPECT_EQ(two.mode, 257u);
    EXPECT_EQ(two.values["AUTH_SESSKEY"], g(n + ".encoded_client_key").substr(0, c.sesskey_chars)) << n;
    EXPECT_EQ(two.flags["AUTH_SESSKEY"], 1u);
    if (c.verifier == 18453) {
      EXPECT_EQ(two.values["AUTH_PBKDF2_SPEEDY_KEY"], g(n + ".speedy_key"));
    }
    EXPECT_EQ(two.values["AUTH_PASSWORD"], g(n + ".password")) << n;
    // The SQL text ends with a NUL byte.
    EXPECT_EQ(two.values["AUTH_ALTER_SESSION"], std::string("ALTER SESSION SET TIME_ZONE='+05:30'") + '\0');
    EXPECT_EQ(two.flags["AUTH_ALTER_SESSION"], 1u);
    EXPECT_EQ(two.values["SESSION_CLIENT_DRIVER_NAME"], "orelink : 0.1.6");

    // The server proof: honest, tampered, missing.
    auto honest = m;
    // Each proof case starts from its own copy of m, so one check cannot affect another; only the
    // honest proof moves phase to 2.
    EXPECT_TRUE(parse_auth_response(honest, reply({{"AUTH_SVR_RESPONSE", g(n + ".server_response"), 0}}))) << n;
    EXPECT_EQ(honest.phase, 2);
    std::string bad = g(n + ".server_response");
    // Flips one hex character of the proof so that it no longer matches.
    bad[40] = bad[40] == '0' ? '1' : '0';
    auto tampered = m;
    EXPECT_EQ(parse_auth_response(tampered, reply({{"AUTH_SVR_RESPONSE", bad, 0}})).error().text(),
              "authentication failed: Invalid server response");
    auto missing = m;
    EXPECT_EQ(parse_auth_response(missing, reply({{"AUTH_SESSION_ID", "1", 0}})).error().text(),
              "authentication failed: Invalid server response");
    // A completed exchange refuses any further request.
    EXPECT_EQ(write_auth_request(honest, caps, true).error().text(), "protocol error: Authentication already complete");
  }
}

// Each case fails at a different check, which shows their order: AUTH_VFR_DATA first, then
// AUTH_SESSKEY, the verifier type, the hex, and the ciphertext size (40 hex characters are 20
// bytes). The PBKDF2 count comes last, and a non-numeric count is treated as missing. Message type
// 4 is reported as a server error.
TEST(AuthReplies, faults_of_the_phase_one_reply) {
  struct Case {
    std::vector<std::tuple<std::string, std::string, std::uint32_t>> pairs;
    unsigned type;
    const char* text;
  } cases[] = {
      {{}, 8, "authentication failed: Missing AUTH_VFR_DATA"},
      {{{"AUTH_VFR_DATA", "AB", 0}}, 8, "authentication failed: Missing AUTH_SESSKEY"},
      {{{"AUTH_VFR_DATA", "AB", 0}, {"AUTH_SESSKEY", "00", 0}}, 8, "unsupported verifier type: 0x0"},
      {{{"AUTH_VFR_DATA", "ABC", 6949}}, 8, "protocol error: Invalid AUTH_VFR_DATA hex: odd length 3"},
      {{{"AUTH_VFR_DATA", "ab", 6949}, {"AUTH_SESSKEY", std::string(40, '0'), 0}}, 8,
       "protocol error: Ciphertext length must be a multiple of 16 bytes, got 20"},
      {{{"AUTH_VFR_DATA", "ab", 18453}, {"AUTH_SESSKEY", std::string(64, '0'), 0}}, 8,
       "authentication failed: Missing AUTH_PBKDF2_VGEN_COUNT"},
      {{{"AUTH_VFR_DATA", "ab", 18453}, {"AUTH_SESSKEY", std::string(64, 'a'), 0}, {"AUTH_PBKDF2_VGEN_COUNT", "x1", 0}}, 8,
       "authentication failed: Missing AUTH_PBKDF2_VGEN_COUNT"},
      {{}, 4, "authentication failed: Server returned error"},
  };
  for (const auto& c : cases) {
    auto m = new_auth_message("u", lumvex::SecretString("p"), facts(), counter_random());
    auto r = parse_auth_response(m, reply(c.pairs, c.type));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
  auto m = new_auth_message("u", lumvex::SecretString("p"), facts(), counter_random());
  // A reply that stops right after a pair count of 3 fails on the length indicator instead of with
  // an authentication message.
  auto big = std::make_shared<const Bytes>(hex("0000 08 03"));
  EXPECT_EQ(parse_auth_response(m, big).error().kind, ThinErrorKind::InvalidLengthIndicator);
}

TEST(AuthRequests, empty_user_and_proxy_layouts) {
  auto m = new_auth_message("", lumvex::SecretString(""), facts(), counter_random());
  Bytes p = *write_auth_request(m, new_protocol_capabilities(), true);
  // flags, 3, 118, 1, token, presence 0, user length 0, mode 1, 1, five pairs, 1, 1
  EXPECT_EQ(Bytes(p.begin() + 8, p.begin() + 23), hex("0000 03 76 01 00 00 00 0101 01 0105 01 01"));
  auto proxy = new_auth_message("app", lumvex::SecretString(""), facts(), counter_random());
  // A proxy exchange needs no session key. Its phase-one reply may hold only verifier data and
  // derives no combo key; phase two starts with AUTH_PROXY_INJECT, and an empty final reply is
  // accepted.
  proxy.proxy_auth = true;
  ASSERT_TRUE(parse_auth_response(proxy, reply({{"AUTH_VFR_DATA", "AB", 18453}})));
  EXPECT_FALSE(proxy.combo_key);
  Request two = decode(*write_auth_request(proxy, new_protocol_capabilities(), true));
  EXPECT_EQ(two.keys.front(), "AUTH_PROXY_INJECT");
  EXPECT_EQ(two.keys.size(), 5u);
  ASSERT_TRUE(parse_auth_response(proxy, reply({})));  // no proof is asked of the proxy
  auto no_key = new_auth_message("u", lumvex::SecretString("p"), facts(), counter_random());
  // Forcing phase 1 without a parsed reply leaves no client key to send.
  no_key.phase = 1;
  EXPECT_EQ(write_auth_request(no_key, new_protocol_capabilities(), true).error().text(),
            "protocol error: Client session key not generated");
}

// Empty facts fall back to fixed names, and a user value that is not valid UTF-8 is replaced by
// username.
TEST(AuthIdentity, host_fact_fallbacks) {
  HostFacts none;
  auto m = new_auth_message("u", lumvex::SecretString("p"), none, counter_random());
  EXPECT_EQ(m.terminal, "unknown");
  EXPECT_EQ(m.program_name, "orelink");
  EXPECT_EQ(m.machine, "localhost");
  EXPECT_EQ(m.os_user, "unknown");
  HostFacts f;
  f.user = std::string("\xFF");
  f.username = "bob";
  EXPECT_EQ(new_auth_message("u", lumvex::SecretString("p"), f).os_user, "bob");
}

// Without ORA_SDTZ, the offset is written as a signed HH:MM. An accepted ORA_SDTZ is used as
// given. The last two values are rejected in favour of the offset, with a warning that names
// ORA_SDTZ, and their text never reaches the log.
TEST(AlterSession, time_zone_text_from_offset_or_a_checked_ora_sdtz) {
  auto capture = std::make_shared<lumvex::log::CaptureSink>();
  // The capture sink is added for this test only and removed at its end, and each case clears it
  // first.
  lumvex::log::add_sink(capture);
  struct Case {
    std::optional<std::string> sdtz;
    std::int32_t offset;
    const char* zone;
    bool warns;
  } cases[] = {
      {std::nullopt, 5 * 3600 + 30 * 60, "+05:30", false},
      {std::nullopt, -30 * 60, "-00:30", false},
      {"", 0, "", false},
      {"-07:00", 0, "-07:00", false},
      {"Europe/Berlin", 0, "Europe/Berlin", false},
      {"Etc/GMT+5", 0, "Etc/GMT+5", false},
      {"UTC'; DROP TABLE x; --", 3600, "+01:00", true},
      {"a b", 0, "+00:00", true},
  };
  for (const auto& c : cases) {
    capture->clear();
    HostFacts f;
    f.ora_sdtz = c.sdtz;
    f.utc_offset_seconds = c.offset;
    EXPECT_EQ(alter_session_time_zone(f), std::string("ALTER SESSION SET TIME_ZONE='") + c.zone + "'" + '\0');
    EXPECT_EQ(capture->contains("ORA_SDTZ"), c.warns) << c.zone;
    EXPECT_FALSE(capture->contains("DROP"));
  }
  lumvex::log::remove_sink(capture);
}
