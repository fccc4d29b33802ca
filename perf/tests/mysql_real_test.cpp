// Against the MariaDB server of scripts/services-mariadb; skipped when none is configured.
#ifdef LUMVEX_PERF_HAVE_MYSQL
#include <algorithm>
#include <chrono>
#include <unistd.h>

#include "lumvex/core/async/test_context.hpp"
#include "lumvex/mysql/mysql_driver.hpp"
#include "lumvex/perf/monitor.hpp"
#include "real_env.hpp"

namespace lumvex::perf {
namespace {

using namespace testing;

// Each test gets two connections. monitor_ runs setup and the monitor's statements, and workers_
// supplies pinned sessions that hold locks and wait on them. Each test uses its own InnoDB table,
// named from the process id and the test name.
class PerfMysql : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port variable decides whether to skip. The database variable is then dereferenced
    // without a check, so it must be set whenever the port is.
    if (!env("LUMVEX_TEST_MYSQL_PORT")) GTEST_SKIP() << "no MariaDB configured (scripts/services)";
    db_ = *env("LUMVEX_TEST_MYSQL_DATABASE");
    // connect(false) uses the normal login. connect(true) is used only for the low-privilege login
    // test.
    monitor_ = connect(false);
    workers_ = connect(false);
    ASSERT_TRUE(monitor_ && workers_);
    table_ = "perf_t_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A table left over from an earlier run with the same name is dropped first.
    ASSERT_TRUE(exec("DROP TABLE IF EXISTS " + table_));
    ASSERT_TRUE(exec("CREATE TABLE " + table_ + " (id INT PRIMARY KEY, v INT) ENGINE=InnoDB"));
    ASSERT_TRUE(exec("INSERT INTO " + table_ + " VALUES (1, 0)"));
  }
  // Runs even after a failed ASSERT. Cleanup results are ignored, and the table is dropped only
  // when monitor_ connected.
  void TearDown() override {
    if (monitor_) {
      (void)exec("DROP TABLE IF EXISTS " + table_);
      (void)run(io_, monitor_->close());
    }
    if (workers_) (void)run(io_, workers_->close());
  }
  // On failure this records the error and returns nullptr, so SetUp's ASSERT stops the test
  // instead of the call aborting it.
  DriverPtr connect(bool low) {
    mysql::MysqlDriverFactory factory;
    auto request = request_for(DatabaseType::Mysql, "LUMVEX_TEST_MYSQL_", db_, low);
    auto d = run(io_, factory.create_driver(request));
    if (!d) ADD_FAILURE() << d.error().message();
    return d ? *d : nullptr;
  }
  // Runs on monitor_, never on a held session, so it sees other sessions' locks from outside.
  Result<StatementResult> exec(const std::string& sql) { return run(io_, monitor_->execute(sql)); }
  // Pins one connection of workers_, so that each held session keeps its own transaction and
  // locks.
  HeldSession hold() {
    auto p = run(io_, workers_->pin_connection());
    EXPECT_TRUE(p);
    return HeldSession(io_, std::move(*p));
  }
  // A loaded machine may take seconds to start the waiting statement. InnoDB's transaction
  // and lock tables are a copy taken anew only when nobody read them for 100 ms, so asked
  // more often the answer would never change.
  bool wait_for(const std::string& count_sql) {
    // Gives up after 30 seconds and returns false, so the caller's ASSERT fails instead of
    // hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto n = first_cells(exec(count_sql));
      // An empty result or a count of "0" means the waiter has not appeared yet.
      if (!n.empty() && n.front() != "0") return true;
      ::usleep(150000);
    }
    return false;
  }

  lumvex::TestContext io_;
  std::string db_, table_;
  DriverPtr monitor_, workers_;
};

// Session a updates row 1 inside an open transaction, and b's update of the same row then waits.
// The snapshot must show the chain a→b, b's waiting lock, a lock-wait count and b's process state.
TEST_F(PerfMysql, CountersCategoriesAndRowConflictChain) {
  auto a = hold();
  auto b = hold();
  const auto a_id = a.one("SELECT CONNECTION_ID()");
  const auto b_id = b.one("SELECT CONNECTION_ID()");
  ASSERT_TRUE(a.exec("BEGIN"));
  ASSERT_TRUE(a.exec("UPDATE " + table_ + " SET v = 1 WHERE id = 1"));
  b.start("UPDATE " + table_ + " SET v = 2 WHERE id = 1");
  // The snapshot is taken only once InnoDB lists b's transaction as LOCK WAIT. Otherwise it could
  // run before b blocks.
  ASSERT_TRUE(wait_for("SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state = 'LOCK WAIT' AND "
                       "trx_mysql_thread_id = " + b_id));

  // Wraps monitor_ so that every statement the monitor sends is recorded in d.sent.
  RecordingDriver d(monitor_);
  auto s = run(io_, build_perf_snapshot(d));
  ASSERT_TRUE(s);
  const auto& c = s->connection_stats;
  // Idle is derived as current minus active. For example, 12 current and 3 active give 9 idle.
  EXPECT_EQ(c.idle_connections, c.current_connections - c.active_queries);
  EXPECT_GT(c.max_connections, 0);
  ASSERT_EQ(s->server_params.size(), 15u);
  for (const auto& p : s->server_params) EXPECT_EQ(p.category, param_category(p.name)) << p.name;
  auto chain = std::find_if(s->blocking_chains.begin(), s->blocking_chains.end(),
                            [&](const BlockingChain& ch) { return ch.blocker_pid == a_id; });
  ASSERT_NE(chain, s->blocking_chains.end());
  EXPECT_EQ(chain->blocked_pids, (std::vector<std::string>{b_id}));
  EXPECT_EQ(chain->blocked_sqls.at(0), "UPDATE " + table_ + " SET v = 2 WHERE id = 1");
  auto lock = std::find_if(s->locks.begin(), s->locks.end(),
                           [&](const LockInfo& l) { return l.pid == b_id && l.status == "WAITING"; });
  ASSERT_NE(lock, s->locks.end());
  // The locked object is named as a backtick-quoted database.table pair.
  EXPECT_EQ(lock->object, "`" + db_ + "`.`" + table_ + "`");
  // The waiter's state does not say "lock": it is counted from the lock waits.
  EXPECT_GE(c.waiting_on_locks, 1);
  auto waiter = std::find_if(s->processes.begin(), s->processes.end(), [&](const ActiveProcess& p) { return p.pid == b_id; });
  ASSERT_NE(waiter, s->processes.end());
  EXPECT_EQ(waiter->state, "Updating");
  for (const auto& e : s->permission_errors) ADD_FAILURE() << e.area << ": " << e.message;
  // MariaDB has no data_locks tables: its InnoDB views were asked instead.
  for (const auto& sql : d.sent) EXPECT_EQ(sql.find("data_lock"), std::string::npos) << sql;

  // Kill: an unknown thread is refused without a KILL; the waiter ends.
  const auto before = d.sent.size();
  // An unknown thread id fails at the existence check, so none of the statements recorded from
  // here on is a KILL.
  EXPECT_FALSE(run(io_, kill_process(d, "987654321")).success);
  for (std::size_t i = before; i < d.sent.size(); ++i) EXPECT_FALSE(d.sent[i].starts_with("KILL"));
  // The monitor's own session is refused by default.
  EXPECT_FALSE(run(io_, kill_process(d, monitor_->own_session_ids().at(0))).success);
  auto killed = run(io_, kill_process(d, b_id));
  EXPECT_EQ(killed, (KillResult{b_id, true, "Process " + b_id + " killed"}));
  b.wait_finished();
  // b's statement ends with an error because its connection was killed.
  EXPECT_TRUE(b.finished() && !b.outcome());
  // Releases a's row lock so that cleanup can drop the table.
  ASSERT_TRUE(a.exec("ROLLBACK"));
}

// a's open transaction has read the table, which holds its metadata lock, so b's ALTER waits. That
// wait is outside InnoDB's row-lock views and must still be counted.
TEST_F(PerfMysql, MetadataLockWaiterIsCounted) {
  auto a = hold();
  auto b = hold();
  const auto b_id = b.one("SELECT CONNECTION_ID()");
  ASSERT_TRUE(a.exec("BEGIN"));
  ASSERT_TRUE(a.exec("SELECT * FROM " + table_));
  b.start("ALTER TABLE " + table_ + " ADD COLUMN w INT");
  ASSERT_TRUE(wait_for("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + b_id +
                       " AND STATE LIKE 'Waiting for table metadata lock%'"));
  auto s = run(io_, build_perf_snapshot(*monitor_));
  ASSERT_TRUE(s);
  EXPECT_GE(s->connection_stats.waiting_on_locks, 1);
  // Rolling back releases the metadata lock, so the ALTER can complete.
  ASSERT_TRUE(a.exec("ROLLBACK"));
  b.wait_finished();
  EXPECT_TRUE(b.finished());
}

// A low-privilege login must get permission errors for at least locks and top_queries. Each error
// carries the matching grant: SELECT on performance_schema for top_queries, and PROCESS for every
// other area.
TEST_F(PerfMysql, LowLoginGetsTheGrantHints) {
  if (!env("LUMVEX_TEST_MYSQL_LOW_USER")) GTEST_SKIP() << "no low login configured";
  auto low = connect(true);
  ASSERT_TRUE(low);
  auto s = run(io_, build_perf_snapshot(*low));
  ASSERT_TRUE(s);
  std::vector<std::string> areas;
  for (const auto& e : s->permission_errors) areas.push_back(e.area);
  EXPECT_NE(std::find(areas.begin(), areas.end(), "locks"), areas.end());
  EXPECT_NE(std::find(areas.begin(), areas.end(), "top_queries"), areas.end());
  for (const auto& e : s->permission_errors) {
    const bool top = e.area == "top_queries";
    EXPECT_EQ(e.grant_sql, top ? "GRANT SELECT ON performance_schema.* TO '<user>'@'%';"
                               : "GRANT PROCESS ON *.* TO '<user>'@'%';");
  }
  // Listing processes still succeeds for the low login, even though parts of the snapshot were
  // refused.
  auto list = run(io_, list_processes(*low));
  EXPECT_TRUE(list);
  (void)run(io_, low->close());
}

}  // namespace
}  // namespace lumvex::perf
#endif
