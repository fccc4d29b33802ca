/*
 * Checks that an independent npm client decodes the fake listener's answers to a query. The fake
 * serves a canned seven-column "people" table whose second row is all null after the id, and the
 * client prints it as JSON. The test compares that line exactly, then reads the fake's record for
 * the client's own session query, the test query and the logoff. A second connection asks for an
 * unscripted table to see the error text come through. Each test is skipped when the npm client is
 * not installed.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "fake_listener/fake_listener.hpp"
#include "lumvex/oracle_thin/types/date.hpp"
#include "lumvex/oracle_thin/types/float_rowid.hpp"
#include "lumvex/oracle_thin/types/number.hpp"

using namespace fake_oracle;

namespace {

const std::string kNpmDir = std::string(LUMVEX_SOURCE_DIR) + "/oracle-thin/tests/npm";

// Runs query.js through the shell under a 20-second timeout, with stderr merged into stdout so a
// client error becomes the compared text. The SQL goes inside double quotes in the shell command,
// so it must contain no double quote.
std::string node_query(std::uint16_t port, const std::string& sql) {
  const std::string cmd = "cd '" + kNpmDir + "' && timeout 20 node query.js " + std::to_string(port) +
                          " hr 'Epsilon#12c' \"" + sql + "\" 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  // fgets reads at most 4095 characters per call, so a longer output line arrives over several
  // calls and is concatenated before the trailing newlines are stripped.
  std::array<char, 4096> buf{};
  while (std::fgets(buf.data(), int(buf.size()), p)) out += buf.data();
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Copies an encoder's byte vector into the fake's Bytes type so it can become a cell.
Bytes of(const std::vector<std::uint8_t>& v) { return Bytes(v.begin(), v.end()); }

Script script() {
  Script s;
  s.oob = false;
  s.nsi_flags = 0x04;
  s.accounts["hr"] = {"Epsilon#12c", 18453, "EB4FDEC478FB7C7CBFBBAC57BA3EF22C"};
  namespace ot = lumvex::oracle_thin;
  // Each row gives one cell per column in column order. The second row is -7 followed by six
  // nulls, which the client must print as JSON null.
  Canned people;
  people.columns = {{2, "ID", 10, 0, 22, 0, 0},      {1, "NAME", 0, 0, 120, 30, 1}, {12, "BORN", 0, 0, 7, 0, 0},
                    {180, "SEEN", 0, 6, 11, 0, 0},   {101, "SCORE", 0, 0, 8, 0, 0}, {23, "TAG", 0, 0, 4, 0, 0},
                    {2, "PRICE", 10, 2, 22, 0, 0}};
  // The date, timestamp and double come from the library's own encoders, so the test shows an
  // outside decoder agrees with them. For example, the timestamp's 500000 fraction is read back as
  // ".500Z".
  auto date = ot::encode_date({1992, 11, 30, 15, 17, 0});
  auto ts = ot::encode_timestamp({2024, 3, 15, 10, 30, 45, 500000, 0, 0});
  auto score = ot::encode_binary_double(-2.5);
  people.rows = {{FakeCell::of(of(*ot::encode_number("1"))), FakeCell::text("Ada"),
                  FakeCell::of(Bytes(date.begin(), date.end())), FakeCell::of(Bytes(ts.begin(), ts.end())),
                  FakeCell::of(Bytes(score.begin(), score.end())), FakeCell::of({0xDE, 0xAD, 0xBE, 0xEF}),
                  FakeCell::of(of(*ot::encode_number("12.25")))},
                 {FakeCell::of(of(*ot::encode_number("-7"))), FakeCell::null(), FakeCell::null(), FakeCell::null(),
                  FakeCell::null(), FakeCell::null(), FakeCell::null()}};
  // Only this exact SQL text is answered with rows; the "SELECT * FROM missing" query below gets
  // ORA-00942 instead.
  s.statements["SELECT * FROM people"] = people;
  return s;
}

}  // namespace

class NodeOracledbQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kNpmDir + "/node_modules/oracledb"))
      GTEST_SKIP() << "the npm test client is not installed (scripts/setup installs it)";
  }
};

// The independent client reads the fake's statement answers: its own session query after the
// logon, then a result with every common column type.
TEST_F(NodeOracledbQuery, reads_the_fakes_describe_rows_and_completion) {
  FakeListener fake(script());
  const std::string out = node_query(fake.port(), "SELECT * FROM people");
  const auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(out,
            R"(OK {"names":["ID","NAME","BORN","SEEN","SCORE","TAG","PRICE"],"rows":[[1,"Ada","1992-11-30T15:17:00.000Z","2024-03-15T10:30:45.500Z",-2.5,"deadbeef",12.25],[-7,null,null,null,null,null,null]]})")
      << seen[0].failure;
  EXPECT_TRUE(seen[0].logged_off) << seen[0].failure;
  ASSERT_GE(seen[0].executes.size(), 2u);
  // The client sends its DBTIMEZONE query right after logon, so the test statement is the second
  // execute, not the first.
  EXPECT_EQ(seen[0].executes[0].sql, "SELECT DBTIMEZONE FROM DUAL");
  EXPECT_EQ(seen[0].executes[1].sql, "SELECT * FROM people");
  const std::string wrong = node_query(fake.port(), "SELECT * FROM missing");
  EXPECT_NE(wrong.find("ORA-00942"), std::string::npos) << wrong;
}
