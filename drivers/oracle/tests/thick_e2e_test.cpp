// The thick driver end to end: factory, loader and client layer over the stand-in client
// library, which logs every call it gets.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "lumvex/core/log.hpp"
#include "lumvex/oracle/factory.hpp"
#include "lumvex/oracle/oci_thick.hpp"

using namespace lumvex;
using namespace lumvex::oracle;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const fs::path kE2eRoot = LUMVEX_FAKE_CLNTSH_ROOT;

struct ClntshScript {
  explicit ClntshScript(const std::string& script) {
    char tmpl[] = "/tmp/orathick-e2e.XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::ofstream(dir / "script.json") << script;
    ::setenv("LUMVEX_FAKE_CLNTSH_SCRIPT", (dir / "script.json").c_str(), 1);
    ::setenv("LUMVEX_FAKE_CLNTSH_LOG", (dir / "calls.log").c_str(), 1);
  }
  ~ClntshScript() {
    ::unsetenv("LUMVEX_FAKE_CLNTSH_SCRIPT");
    ::unsetenv("LUMVEX_FAKE_CLNTSH_LOG");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::vector<std::string> calls() const {
    std::ifstream in(dir / "calls.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::size_t index_of(const std::string& line, std::size_t from = 0) const {
    auto c = calls();
    for (std::size_t i = from; i < c.size(); ++i)
      if (c[i] == line) return i;
    return c.size();
  }
  fs::path dir;
};

constexpr const char* kE2eScript = R"({"statements": [
  {"sql": "SELECT SYS_CONTEXT('USERENV', 'CURRENT_SCHEMA') AS s FROM DUAL", "type": "select",
   "columns": [{"name": "S"}], "rows": [["hr"]]},
  {"sql": "SELECT ID, NAME FROM EMP", "type": "select",
   "columns": [{"name": "ID", "type": "NUMBER", "precision": 10}, {"name": "NAME", "type": "VARCHAR2", "size": 20}],
   "rows": [["1", "Ada"], ["2", null]]},
  {"sql": "UPDATE \"HR\".\"EMP\" SET \"NAME\" = 'Bo' WHERE \"ID\" = 2", "type": "update", "row_count": 1},
  {"sql": "UPDATE \"HR\".\"EMP\" SET \"NAME\" = 'Bo' WHERE \"ID\" = 99", "type": "update", "row_count": 0},
  {"sql": "UPDATE SLOW SET A = 1", "type": "update", "block": true}
]})";

template <class T>
T e2e_wait(asio::io_context& io, Task<T> t) {
  auto f = asio::co_spawn(io, std::move(t), asio::use_future);
  return f.get();
}

TEST(OracleThickEndToEnd, connect_query_edit_break_and_close_through_the_client_library) {
  ClntshScript fake(kE2eScript);
  auto sink = std::make_shared<log::CaptureSink>();
  log::set_filter("info");
  log::add_sink(sink);

  OracleFactoryOptions options;
  options.thick = oci_thick_backend(kE2eRoot / "fake_clntsh_good");
  options.client_present = [] { return true; };
  OracleDriverFactory factory(std::move(options));
  ConnectRequest request;
  request.type = DatabaseType::Oracle;
  request.host = "db1";
  request.username = "scott";
  request.password = SecretString("tiger");
  request.database = "ORCLPDB1";
  request.ssl_mode = SslMode::Disable;

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  auto made = e2e_wait(io, factory.create_driver(request));
  ASSERT_TRUE(made) << made.error().message();
  DriverPtr driver = *made;
  EXPECT_TRUE(sink->contains("Oracle driver mode resolved"));
  bool thick = false;
  for (const auto& r : sink->records())
    if (r.message == "Oracle driver mode resolved")
      for (const auto& [k, v] : r.fields) thick = thick || (k == "effective" && v == "Thick");
  EXPECT_TRUE(thick);
  EXPECT_EQ(driver->default_schema(), "HR");

  auto rows = e2e_wait(io, driver->execute("SELECT ID, NAME FROM EMP;"));
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_TRUE(rows->rows());
  EXPECT_EQ(rows->rows()->rows.size(), 2u);
  EXPECT_EQ(rows->rows()->rows[0][0], CellValue::integer(1));
  EXPECT_EQ(rows->rows()->rows[1][1], CellValue::null());
  EXPECT_EQ(rows->rows()->columns[0].data_type, "NUMBER(10)");

  const PrimaryKeyValue key{PrimaryKeyValue::Composite{{"ID", CellValue::integer(2)}}};
  const RowValues change{{"NAME", JsonValue::string("Bo")}};
  EXPECT_EQ(e2e_wait(io, driver->update_row("HR", "EMP", key, change)).value(), 1u);
  const std::size_t edit = fake.index_of("OCIStmtExecute UPDATE \"HR\".\"EMP\" SET \"NAME\" = 'Bo' WHERE \"ID\" = 2");
  EXPECT_LT(fake.index_of("OCITransCommit", edit), fake.calls().size());
  const PrimaryKeyValue missing{PrimaryKeyValue::Composite{{"ID", CellValue::integer(99)}}};
  EXPECT_EQ(e2e_wait(io, driver->update_row("HR", "EMP", missing, change)).value(), 0u);

  // A statement broken through the pinned connection's cancel handle: rolled back, not committed.
  auto pinned = e2e_wait(io, driver->pin_connection());
  ASSERT_TRUE(pinned);
  std::shared_ptr<PinnedConnection> p(std::move(*pinned));
  auto slow = asio::co_spawn(io, p->execute_with_limit("UPDATE SLOW SET A = 1", 10, LimitMode::ReadToEnd),
                             asio::use_future);
  for (int i = 0; i < 500 && fake.index_of("OCIStmtExecute UPDATE SLOW SET A = 1") == fake.calls().size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto handle = p->cancel_handle();
  e2e_wait(io, handle->cancel());
  auto broken = slow.get();
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message().find("ORA-01013"), std::string::npos);
  const std::size_t at = fake.index_of("OCIStmtExecute UPDATE SLOW SET A = 1");
  const std::size_t brk = fake.index_of("OCIBreak", at);
  const std::size_t rb = fake.index_of("OCITransRollback", at);
  EXPECT_LT(brk, fake.calls().size());
  EXPECT_LT(rb, fake.calls().size());
  EXPECT_EQ(fake.index_of("OCITransCommit", at), fake.calls().size());

  EXPECT_TRUE(e2e_wait(io, driver->close()));
  EXPECT_LT(fake.index_of("OCISessionEnd"), fake.calls().size());
  EXPECT_TRUE(e2e_wait(io, driver->close()));
  auto after = e2e_wait(io, driver->execute("SELECT ID, NAME FROM EMP"));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is<errors::Query>());

  p.reset();
  driver.reset();
  work.reset();
  runner.join();
  log::remove_sink(sink);
}

}  // namespace
