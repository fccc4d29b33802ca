#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "fake_listener/fake_listener.hpp"

using fake_oracle::FakeListener;
using fake_oracle::Proof;
using fake_oracle::Script;

namespace {

const std::string kNpmDir = std::string(LUMVEX_SOURCE_DIR) + "/oracle-thin/tests/npm";

// Runs the npm client against the fake and returns its one line of output.
std::string node_run(const std::string& args) {
  const std::string cmd = "cd '" + kNpmDir + "' && timeout 20 node " + args + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), int(buf.size()), p)) out += buf.data();
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string node_logon(std::uint16_t port, const std::string& user, const std::string& password) {
  return node_run("logon.js " + std::to_string(port) + " '" + user + "' '" + password + "'");
}

Script script(Proof proof = Proof::Honest) {
  Script s;
  s.oob = false;
  s.nsi_flags = 0x04;  // native network encryption disabled
  s.proof = proof;
  s.accounts["hr"] = {"Epsilon#12c", 18453, "EB4FDEC478FB7C7CBFBBAC57BA3EF22C"};
  s.accounts["scott"] = {"tiger11g", 6949, "6271691FC55C1F56554A"};
  return s;
}

}  // namespace

class NodeOracledb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kNpmDir + "/node_modules/oracledb"))
      GTEST_SKIP() << "the npm test client is not installed (scripts/setup installs it)";
  }
};

// The npm client runs a statement (SELECT DBTIMEZONE FROM DUAL) right after its logon: that it
// sends one shows it accepted the fake's logon, server proof included.
TEST_F(NodeOracledb, logs_on_with_both_verifier_families_and_is_refused_a_wrong_password) {
  FakeListener fake(script());
  node_logon(fake.port(), "hr", "Epsilon#12c");
  node_logon(fake.port(), "scott", "tiger11g");
  const std::string wrong = node_logon(fake.port(), "hr", "wrong");
  EXPECT_NE(wrong.find("ORA-01017"), std::string::npos) << wrong;
  const auto seen = fake.seen(3);
  ASSERT_EQ(seen.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(seen[i].password_ok && seen[i].speedy_ok && seen[i].logged_on) << seen[i].user << seen[i].failure;
    EXPECT_EQ(seen[i].next_function, 94) << seen[i].user << ": " << seen[i].failure;
    // The logon took calls 1 and 2.
    ASSERT_FALSE(seen[i].executes.empty());
    EXPECT_EQ(seen[i].executes[0].sequence, 3u);
  }
  EXPECT_EQ(seen[2].failure, "ORA-01017");
}

// The fake's cursor accounting and its reading of the close-cursor call agree with the outside
// client: with its statement cache off it closes each cursor with the next call, and the close
// takes a sequence number of its own.
TEST_F(NodeOracledb, closes_its_cursors_as_the_fake_counts_them) {
  auto s = script();
  fake_oracle::Canned one;
  one.columns = {{2, "N", 0, 0, 22, 22, 0}};
  one.rows = {{fake_oracle::FakeCell::of({0xC1, 0x02})}};
  s.statements["SELECT 1 FROM DUAL"] = one;
  s.max_open_cursors = 2;
  FakeListener fake(s);
  const std::string port = std::to_string(fake.port());
  EXPECT_EQ(node_run("repeat.js " + port + " hr 'Epsilon#12c' 'SELECT 1 FROM DUAL' 6"), "OK 6");
  const auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_LE(seen[0].most_open_cursors, 2u);
  ASSERT_GE(seen[0].executes.size(), 7u);
  for (std::size_t i = 1; i < seen[0].executes.size(); ++i) {
    const auto& e = seen[0].executes[i];
    EXPECT_EQ(e.closed_before.size(), 1u) << i;
    EXPECT_NE(e.close_sequence, 0u) << i;
    EXPECT_EQ(e.sequence % 255, (e.close_sequence + 1) % 255) << i;
  }
}

// The fake's logon errors carry their text where the outside client reads it.
TEST_F(NodeOracledb, reads_the_text_of_a_logon_error) {
  auto s = script();
  s.accounts["hr"].logon_error = 28000;
  s.accounts["hr"].logon_error_text = "ORA-28000: The account is locked.";
  FakeListener fake(s);
  EXPECT_EQ(node_logon(fake.port(), "hr", "Epsilon#12c"), "ERR 28000 ORA-28000: The account is locked.");
}

TEST_F(NodeOracledb, refuses_a_tampered_proof) {
  for (Proof p : {Proof::Tampered, Proof::Omitted}) {
    FakeListener fake(script(p));
    const std::string out = node_logon(fake.port(), "hr", "Epsilon#12c");
    EXPECT_EQ(out.substr(0, 4), "ERR ") << out;
    const auto seen = fake.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].password_ok);
    EXPECT_EQ(seen[0].next_function, 0) << "the client went on after a bad proof: " << out;
  }
}
