// Our typed-parameter writer read by an outside client: the parameters go to the test server,
// which hands their type descriptions and values back byte for byte as a result, and
// python3-tds must decode the values we meant.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "fake_server.hpp"
#include "tds/session.hpp"
#include "driver_test_util.hpp"
#include "tds_test_util.hpp"
#include "test_pki.hpp"

using namespace lumvex;
using namespace lumvex::mssql;
using namespace lumvex::mssql::fake;
using lumvex::mssql::testing::run_task;

namespace {

// The interpreter is fixed at this absolute path. Both the availability check and the replay run
// go through it, so a python3 found elsewhere on the PATH is never used.
constexpr const char* kPython = "/usr/bin/python3";

// Runs the interpreter with a bare import of pytds and counts exit status 0 as available. All
// output is thrown away, so a missing module and a missing interpreter both give false.
bool have_pytds() {
  std::string cmd = std::string(kPython) + " -c 'import pytds' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The lines a command prints.
std::vector<std::string> output_lines(const std::string& cmd) {
  std::vector<std::string> lines;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return lines;
  std::string cur;
  std::array<char, 4096> buf;
  // One fgets call stops after 4095 characters, so pieces build up in cur until one ends in a
  // newline. For example, a 5000-character line arrives in two reads and is pushed once. The check
  // after the loop keeps a last line that has no newline. A failed popen returns an empty vector,
  // which the size assertion below reports as "no output".
  while (std::fgets(buf.data(), buf.size(), f)) {
    cur += buf.data();
    if (!cur.empty() && cur.back() == '\n') {
      cur.pop_back();
      lines.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  ::pclose(f);
  return lines;
}

TEST(TdsParameterInterop, python3_tds_decodes_the_parameters_we_write) {
  // Skipping instead of failing lets the suite pass on machines without the Python client, at the
  // cost of not checking interop there.
  if (!have_pytds()) GTEST_SKIP() << "python3-tds is not installed";
  FakeScript s;
  const auto& pki = test_pki();
  s.cert_pem = pki.server_cert_pem;
  s.key_pem = pki.server_key_pem;
  FakeReply replay;
  // Only the reply keyed by the text "SELECT replay" replays parameters. The session below sends
  // "SELECT 1" with the parameters, so the replay comes from whatever the script sends.
  replay.replay_params = true;
  s.replies["SELECT replay"] = replay;
  FakeServer fake(s);
  const std::string ca = write_temp_file("interop-ca.pem", pki.ca_pem);

  // price is magnitude 1234 at scale 2, that is 12.34, declared as decimal(10,2).
  tds::Decimal price;
  price.magnitude = 1234;
  price.scale = 2;
  tds::Decimal coarse;  // travels as 5.100
  coarse.magnitude = 51;
  coarse.scale = 1;
  // fine is -1.2345 (magnitude 12345, scale 4, negative). It is declared with scale 2, yet the
  // expected line reports (10,4), so the value's finer scale wins over the declared one.
  tds::Decimal fine;
  fine.magnitude = 12345;
  fine.scale = 4;
  fine.negative = true;
  // The loop raises magnitude to 10^37, and the subtraction leaves a run of nines, matching the
  // digits in the expected Decimal string at precision 38.
  tds::Decimal wide;  // 38 digits
  wide.magnitude = 1;
  for (int i = 0; i < 37; ++i) wide.magnitude *= 10;
  wide.magnitude -= 1;
  // This is 70000 ASCII letters plus one two-byte UTF-8 character. The expected repr counts 70001,
  // so the client must see characters, not bytes.
  const std::string long_text = std::string(70000, 'x') + "\xc3\xa9";
  struct Case {
    TdsParameter param;
    // Each want is compared as an exact string against one printed line, matched by position in
    // the case list.
    std::string want;  // repr() in python3-tds
  };
  const std::vector<Case> cases = {
      {TdsParameter::int32(7), "7"},
      {TdsParameter::int32(-2147483647 - 1), "-2147483648"},
      {TdsParameter::int64(std::int64_t{1} << 40), "1099511627776"},
      {TdsParameter::bit(true), "True"},
      {TdsParameter::bit(false), "False"},
      {TdsParameter::int32(std::nullopt), "None"},
      {TdsParameter::varbinary(tds::Bytes{0x01, 0x02, 0xFF}), "b'\\x01\\x02\\xff'"},
      {TdsParameter::varbinary(tds::Bytes{}), "b''"},
      {TdsParameter::decimal(price, 10, 2), "Decimal('12.34') (10,2)"},
      {TdsParameter::decimal(coarse, 10, 3), "Decimal('5.1') (10,3)"},
      {TdsParameter::decimal(fine, 10, 2), "Decimal('-1.2345') (10,4)"},
      {TdsParameter::decimal(wide, 38, 0), "Decimal('9999999999999999999999999999999999999') (38,0)"},
      {TdsParameter::float64(1.5), "1.5"},
      {TdsParameter::float64(-0.1), "-0.1"},
      {TdsParameter::nvarchar(std::string("d\xc3\xa9j\xc3\xa0 \xf0\x9f\x98\x80")), "'d\xc3\xa9j\xc3\xa0 \xf0\x9f\x98\x80'"},
      {TdsParameter::nvarchar(std::string()), "''"},
      {TdsParameter::nvarchar(std::nullopt), "None"},
      {TdsParameter::nvarchar(long_text), "str len=70001 head='xxxxxxxxxxxxxxxx'"},
  };

  TdsSessionConfig cfg = lumvex::mssql::testing::session_config(fake, "localhost");
  // Encryption is required, so the parameters reach the server over TLS, and the script gets the
  // CA file to check the same certificate.
  cfg.encryption = TdsEncryptionLevel::Required;
  // run_task blocks until the coroutine ends. Only whether execute_sql succeeded comes back; the
  // rows it returned are not inspected here.
  bool sent = run_task([&]() -> Task<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto sess = co_await TdsSession::open(ex, cfg, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (!sess) co_return false;
    std::vector<TdsParameter> params;
    // The parameters are copied out in case order, so parameter i lines up with output line i
    // below.
    for (const auto& c : cases) params.push_back(c.param);
    auto r = co_await (*sess)->execute_sql("SELECT 1", std::move(params));
    co_await (*sess)->close();
    co_return r.has_value();
  }());
  ASSERT_TRUE(sent);

  // The script path is built from the source-tree macro, so the test does not depend on the
  // working directory.
  const std::string script = std::string(LUMVEX_SOURCE_DIR) + "/drivers/mssql/tests/interop/pytds_replay.py";
  // The 2>&1 folds stderr into the lines, so a Python traceback is captured. When the count is
  // wrong, the assertion prints its last line.
  auto lines = output_lines(std::string(kPython) + " " + script + " " + std::to_string(fake.port()) + " " + ca +
                            " 2>&1");
  // The count is asserted before the loop, so lines[i] is always in range there.
  ASSERT_EQ(lines.size(), cases.size()) << (lines.empty() ? std::string("no output") : lines.back());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], cases[i].want) << "parameter " << i + 1;
  std::filesystem::remove(ca);
}

}  // namespace
