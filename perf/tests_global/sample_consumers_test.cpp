// The query sample against MariaDB's statement history. It switches the server's
// performance-schema consumers, so CTest runs it alone (RESOURCE_LOCK).
#include <unistd.h>

#include "lumvex/mysql/mysql_driver.hpp"
#include "lumvex/perf/monitor.hpp"
#include "real_env.hpp"

namespace lumvex::perf {
namespace {

using namespace testing;

TEST(PerfMysqlSample, ConsumerStatesDecideTheAnswer) {
  // Needs a live MariaDB described by LUMVEX_TEST_MYSQL_* variables; otherwise the test is
  // skipped, not failed.
  if (!env("LUMVEX_TEST_MYSQL_PORT")) GTEST_SKIP() << "no MariaDB configured (scripts/services)";
  boost::asio::io_context io;
  mysql::MysqlDriverFactory factory;
  auto request = request_for(DatabaseType::Mysql, "LUMVEX_TEST_MYSQL_", *env("LUMVEX_TEST_MYSQL_DATABASE"));
  auto made = run(io, factory.create_driver(request));
  ASSERT_TRUE(made) << made.error().message();
  DriverPtr d = *made;
  auto exec = [&](const std::string& sql) { return run(io, d->execute(sql)); };
  // Switches events_statements_current on its own and both history consumers together, since
  // query_sample's answer depends on that pair of states.
  auto set_consumers = [&](const char* current, const char* history) {
    ASSERT_TRUE(exec(std::string("UPDATE performance_schema.setup_consumers SET ENABLED = '") + current +
                     "' WHERE NAME = 'events_statements_current'"));
    ASSERT_TRUE(exec(std::string("UPDATE performance_schema.setup_consumers SET ENABLED = '") + history +
                     "' WHERE NAME IN ('events_statements_history', 'events_statements_history_long')"));
  };
  // The process id in the table name keeps concurrent runs against one server from sharing a
  // table.
  const std::string table = "perf_sample_" + std::to_string(::getpid());
  ASSERT_TRUE(exec("CREATE TABLE IF NOT EXISTS " + table + " (id INT)"));

  set_consumers("NO", "NO");
  auto both_off = run(io, query_sample(*d, "abc"));
  EXPECT_EQ(both_off.reason,
            "Both events_statements_history and events_statements_history_long consumers are disabled on this "
            "instance.");

  // With history on but current off, the reason must still name the disabled current consumer.
  set_consumers("NO", "YES");
  auto no_current = run(io, query_sample(*d, "abc"));
  ASSERT_TRUE(no_current.reason);
  EXPECT_NE(no_current.reason->find("events_statements_current"), std::string::npos);

  set_consumers("YES", "YES");
  // Running the statement puts it in the digest summary and history, so its digest can be looked
  // up by text and sampled back verbatim.
  ASSERT_TRUE(exec("SELECT COUNT(*) FROM " + table + " WHERE id = 42"));
  auto digest = first_cells(exec("SELECT DIGEST FROM performance_schema.events_statements_summary_by_digest WHERE "
                                 "DIGEST_TEXT LIKE '%" + table + "%' AND DIGEST_TEXT LIKE 'SELECT COUNT%' LIMIT 1"));
  ASSERT_EQ(digest.size(), 1u);
  auto found = run(io, query_sample(*d, digest.front()));
  ASSERT_TRUE(found.sql) << found.reason.value_or("");
  EXPECT_EQ(*found.sql, "SELECT COUNT(*) FROM " + table + " WHERE id = 42");
  // A digest with no history entry gets the aged-out reason rather than a SQL text.
  auto aged = run(io, query_sample(*d, "0123456789abcdef"));
  EXPECT_EQ(aged.reason, "Query has aged out of the history ring buffer \u2014 no recent execution found.");

  // Leaves both consumers off again before dropping the table and closing the driver.
  set_consumers("NO", "NO");
  (void)exec("DROP TABLE IF EXISTS " + table);
  (void)run(io, d->close());
}

}  // namespace
}  // namespace lumvex::perf
