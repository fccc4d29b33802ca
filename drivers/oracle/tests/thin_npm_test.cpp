#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "hr_fixture.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/oracle/catalog.hpp"
#include "lumvex/oracle/factory.hpp"
#include "lumvex/oracle/thin_driver.hpp"

using namespace lumvex;
using namespace lumvex::oracle;
namespace asio = boost::asio;

namespace {

const std::string kOracledbDir = std::string(LUMVEX_SOURCE_DIR) + "/oracle-thin/tests/npm";

std::string oracledb_query(std::uint16_t port, const std::string& sql) {
  const std::string cmd = "cd '" + kOracledbDir + "' && timeout 30 node query.js " + std::to_string(port) + " hr '" +
                          std::string(fake_oracle::kHrPassword) + "' \"" + sql + "\" 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::array<char, 4096> buf{};
  while (std::fgets(buf.data(), int(buf.size()), p)) out += buf.data();
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The same statement through our driver, written as the npm script prints it.
std::string our_rows(fake_oracle::FakeListener& fake, const std::string& sql) {
  asio::io_context ioc;
  ThinDriverConfig config = fake_oracle::hr_thin_config();
  std::string out;
  auto body = [&]() -> Task<void> {
    ConnectRequest request = fake_oracle::hr_connect_request(fake.port());
    auto opened = co_await fake_oracle::open_hr_thin_driver(request, config);
    if (!opened) {
      out = "ERR " + opened.error().message();
      co_return;
    }
    DriverPtr d = *opened;
    auto res = co_await d->execute(sql);
    co_await d->close();
    if (!res || !res->is_rows()) {
      out = "ERR " + (res ? std::string("no rows") : res.error().message());
      co_return;
    }
    const QueryResult& q = *res->rows();
    std::string names = "[";
    for (std::size_t i = 0; i < q.columns.size(); ++i) names += (i ? ",\"" : "\"") + q.columns[i].name + "\"";
    std::string rows;
    q.rows.append_text(rows, 0, q.rows.size());
    out = "OK {\"names\":" + names + "],\"rows\":[" + rows + "]}";
  };
  asio::co_spawn(ioc, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.run();
  return out;
}

}  // namespace

class ThinAgainstOracledb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kOracledbDir + "/node_modules/oracledb"))
      GTEST_SKIP() << "the npm test client is not installed (scripts/setup installs it)";
  }
};

// The independent client reads the fixture's answers as we do: rows past its first fetch come
// through fetch calls, ours in the one execute.
TEST_F(ThinAgainstOracledb, same_rows_for_the_fixture_statements) {
  auto script = fake_oracle::hr_script("hr120");
  script.oob = false;
  script.nsi_flags = 0x04;
  fake_oracle::FakeListener fake(script);
  for (std::string sql : {std::string(fake_oracle::kBigSql), std::string("SELECT id, name FROM emp"),
                          std::string(kOracleSchemaListSql)}) {
    const std::string theirs = oracledb_query(fake.port(), sql);
    ASSERT_EQ(theirs.rfind("OK ", 0), 0u) << sql << ": " << theirs;
    EXPECT_EQ(our_rows(fake, sql), theirs) << sql;
  }
  const std::string wrong = oracledb_query(fake.port(), "SELECT * FROM missing");
  EXPECT_NE(wrong.find("ORA-00942"), std::string::npos) << wrong;
}
