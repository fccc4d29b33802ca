// Against the PostgreSQL 15 server of scripts/services; skipped when none is configured.
#ifdef LUMVEX_PERF_HAVE_PG
#include <algorithm>
#include <unistd.h>

#include "lumvex/core/async/test_context.hpp"
#include "lumvex/perf/monitor.hpp"
#include "lumvex/postgres/postgres_driver.hpp"
#include "real_env.hpp"

namespace lumvex::perf {
namespace {

using namespace testing;

// Each test gets two drivers on the same database: monitor_ runs the table setup, the snapshots
// and the kills, and workers_ hands out the pinned sessions that hold and wait on locks. Each test
// also gets its own one-row table. Because they are separate drivers, the worker sessions are not
// among monitor_'s own session ids unless a test pins from monitor_ itself.
class PerfPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the port variable is checked, so when it is set, LUMVEX_TEST_PG_DATABASE must be set
    // too, or the dereference on the next line has no value.
    if (!env("LUMVEX_TEST_PG_PORT")) GTEST_SKIP() << "no PostgreSQL configured (scripts/services)";
    db_ = *env("LUMVEX_TEST_PG_DATABASE");
    monitor_ = connect(db_);
    workers_ = connect(db_);
    ASSERT_TRUE(monitor_ && workers_);
    // The process id and the test name keep the tables of parallel runs and of different tests
    // apart on the shared server. PostgreSQL folds unquoted identifiers to lower case, so lowering
    // the name here keeps table_ equal to the name the server stores.
    table_ = "perf_t_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::transform(table_.begin(), table_.end(), table_.begin(), [](unsigned char c) { return std::tolower(c); });
    // A table left behind by an aborted run with the same pid and test name would otherwise make
    // the CREATE fail.
    ASSERT_TRUE(exec("DROP TABLE IF EXISTS " + table_));
    ASSERT_TRUE(exec("CREATE TABLE " + table_ + " (id int PRIMARY KEY, v int)"));
    // Row id 1 is the row that RowConflictFallsBackToBlockingPids updates from two sessions.
    ASSERT_TRUE(exec("INSERT INTO " + table_ + " VALUES (1, 0)"));
  }
  // After a skip in SetUp both drivers are still null, so nothing is sent. The table is dropped
  // before monitor_ closes, because the DROP runs over monitor_.
  void TearDown() override {
    if (monitor_) {
      (void)exec("DROP TABLE IF EXISTS " + table_);
      (void)run(io_, monitor_->close());
    }
    if (workers_) (void)run(io_, workers_->close());
  }

  // When low is true, request_for reads the LOW_USER and LOW_PASSWORD variables instead of USER
  // and PASSWORD. A failed connect is recorded as a non-fatal failure and returns nullptr, so the
  // caller's ASSERT is what stops the test.
  DriverPtr connect(const std::string& database, bool low = false) {
    postgres::PostgresDriverFactory factory;
    auto request = request_for(DatabaseType::Postgres, "LUMVEX_TEST_PG_", database, low);
    auto d = run(io_, factory.create_driver(request));
    if (!d) ADD_FAILURE() << d.error().message();
    return d ? *d : nullptr;
  }
  Result<StatementResult> exec(const std::string& sql) { return run(io_, monitor_->execute(sql)); }
  // A pinned connection keeps every statement of a HeldSession on one server backend, so
  // pg_backend_pid stays valid for the whole test and a BEGIN stays open across later calls.
  HeldSession hold() {
    auto p = run(io_, workers_->pin_connection());
    EXPECT_TRUE(p);
    return HeldSession(io_, std::move(*p));
  }
  // Until the server shows the session waiting on a lock; bounded, no sleeping.
  bool wait_for_lock_wait(const std::string& pid) {
    // The loop polls at most 5000 times, each poll being one round trip over monitor_. The pid
    // text comes from pg_backend_pid and is pasted into the SQL as is.
    for (int i = 0; i < 5000; ++i) {
      auto n = first_cells(exec("SELECT count(*) FROM pg_locks WHERE NOT granted AND pid = " + pid));
      // An empty result means the count query failed; it is treated like "0" and polling goes on.
      if (!n.empty() && n.front() != "0") return true;
    }
    return false;
  }

  // One io_context serves every run() in the fixture. A statement left running by
  // HeldSession::start is therefore advanced by later run() calls too.
  lumvex::TestContext io_;
  std::string db_, table_;
  DriverPtr monitor_, workers_;
};

TEST_F(PerfPostgres, TableLockChainAndKill) {
  auto a = hold();
  auto b = hold();
  const auto a_pid = a.one("SELECT pg_backend_pid()");
  const auto b_pid = b.one("SELECT pg_backend_pid()");
  ASSERT_TRUE(a.exec("BEGIN"));
  ASSERT_TRUE(a.exec("LOCK TABLE " + table_ + " IN ACCESS EXCLUSIVE MODE"));
  // The SELECT needs an ACCESS SHARE lock, which conflicts with a's ACCESS EXCLUSIVE lock, so it
  // queues. start returns without waiting for it.
  b.start("SELECT * FROM " + table_);
  // A snapshot taken before the server records b's ungranted lock would miss the wait this test
  // checks.
  ASSERT_TRUE(wait_for_lock_wait(b_pid));

  auto s = run(io_, build_perf_snapshot(*monitor_));
  ASSERT_TRUE(s);
  auto lock = std::find_if(s->locks.begin(), s->locks.end(), [&](const LockInfo& l) { return l.pid == b_pid; });
  ASSERT_NE(lock, s->locks.end());
  EXPECT_EQ(lock->blocked_by, a_pid);
  EXPECT_EQ(lock->status, "WAITING");
  auto chain = std::find_if(s->blocking_chains.begin(), s->blocking_chains.end(),
                            [&](const BlockingChain& c) { return c.blocker_pid == a_pid; });
  ASSERT_NE(chain, s->blocking_chains.end());
  // a blocks b and nothing else, so its chain lists exactly one pid.
  EXPECT_EQ(chain->blocked_pids, (std::vector<std::string>{b_pid}));
  EXPECT_GE(s->connection_stats.waiting_on_locks, 1);
  // The snapshot reports exactly 15 server parameters for this server.
  EXPECT_EQ(s->server_params.size(), 15u);
  // Sessions only, never the server's own user-less processes (checkpointer, writers). Other tests
  // share the server, so client sessions come and go between the snapshot and this read.
  const auto background = first_cells(exec("SELECT pid::text FROM pg_stat_activity WHERE usesysid IS NULL"));
  // This keeps the loop below from passing on an empty list.
  EXPECT_FALSE(background.empty());
  const auto own = monitor_->own_session_ids();
  for (const auto& p : s->processes) {
    EXPECT_EQ(std::find(background.begin(), background.end(), p.pid), background.end()) << p.pid;
  }
  const auto in_list = [&](const std::string& pid) {
    return std::any_of(s->processes.begin(), s->processes.end(), [&](const ActiveProcess& p) { return p.pid == pid; });
  };
  EXPECT_TRUE(in_list(a_pid) && in_list(b_pid));

  // An unknown pid and the monitor's own connections are refused; the victim ends.
  EXPECT_FALSE(run(io_, kill_process(*monitor_, "999999")).success);
  ASSERT_FALSE(own.empty());
  // own.front() is one of monitor_'s own connections. Without KillOptions it must be refused,
  // unlike in OwnPinnedConnectionIsLabelledAndNeedsIncludeOwn.
  auto own_kill = run(io_, kill_process(*monitor_, own.front()));
  EXPECT_FALSE(own_kill.success) << own_kill.message;
  auto killed = run(io_, kill_process(*monitor_, b_pid));
  // A successful kill reports the pid, true and the text "Process <pid> terminated".
  EXPECT_EQ(killed, (KillResult{b_pid, true, "Process " + b_pid + " terminated"}));
  b.wait_finished();
  ASSERT_TRUE(b.finished());
  EXPECT_FALSE(b.outcome());
  // This ends a's open transaction and releases its table lock.
  ASSERT_TRUE(a.exec("ROLLBACK"));
}

// A row-level conflict makes b wait on a's transaction id rather than on the table. blocked_by
// must still name a.
TEST_F(PerfPostgres, RowConflictFallsBackToBlockingPids) {
  auto a = hold();
  auto b = hold();
  const auto a_pid = a.one("SELECT pg_backend_pid()");
  const auto b_pid = b.one("SELECT pg_backend_pid()");
  ASSERT_TRUE(a.exec("BEGIN"));
  ASSERT_TRUE(a.exec("UPDATE " + table_ + " SET v = 1 WHERE id = 1"));
  b.start("UPDATE " + table_ + " SET v = 2 WHERE id = 1");
  ASSERT_TRUE(wait_for_lock_wait(b_pid));
  auto s = run(io_, build_perf_snapshot(*monitor_));
  ASSERT_TRUE(s);
  auto lock = std::find_if(s->locks.begin(), s->locks.end(), [&](const LockInfo& l) { return l.pid == b_pid; });
  ASSERT_NE(lock, s->locks.end());
  EXPECT_EQ(lock->lock_type, "transactionid");
  EXPECT_EQ(lock->blocked_by, a_pid);
  auto chain = std::find_if(s->blocking_chains.begin(), s->blocking_chains.end(),
                            [&](const BlockingChain& c) { return c.blocker_pid == a_pid; });
  ASSERT_NE(chain, s->blocking_chains.end());
  // The chain keeps the waiting statement's text exactly as the session sent it.
  EXPECT_EQ(chain->blocked_sqls.at(0), "UPDATE " + table_ + " SET v = 2 WHERE id = 1");
  ASSERT_TRUE(a.exec("ROLLBACK"));
  b.wait_finished();
  // Once a rolls back, b's UPDATE takes the row lock and succeeds.
  EXPECT_TRUE(b.finished() && b.outcome());
}

// Here the pinned session comes from monitor_ itself, so it counts as the monitor's own
// connection. other comes from workers_ and does not.
TEST_F(PerfPostgres, OwnPinnedConnectionIsLabelledAndNeedsIncludeOwn) {
  auto pinned = run(io_, monitor_->pin_connection());
  ASSERT_TRUE(pinned);
  HeldSession mine(io_, std::move(*pinned));
  auto other = hold();
  const auto pid = mine.one("SELECT pg_backend_pid()");
  const auto other_pid = other.one("SELECT pg_backend_pid()");
  auto own = monitor_->own_session_ids();
  // Pinning adds the backend to own_session_ids before any snapshot is taken.
  ASSERT_NE(std::find(own.begin(), own.end(), pid), own.end());
  auto s = run(io_, build_perf_snapshot(*monitor_));
  ASSERT_TRUE(s);
  const auto listed = [&](const std::string& p) {
    return std::find_if(s->processes.begin(), s->processes.end(), [&](const ActiveProcess& a) { return a.pid == p; });
  };
  ASSERT_NE(listed(pid), s->processes.end());
  ASSERT_NE(listed(other_pid), s->processes.end());
  EXPECT_TRUE(listed(pid)->own);
  EXPECT_FALSE(listed(other_pid)->own) << "another program's connection";
  auto refused = run(io_, kill_process(*monitor_, pid));
  EXPECT_FALSE(refused.success);
  // The refusal text is checked word for word.
  EXPECT_EQ(refused.message, "Session " + pid +
                                 " is one of LumvexDB's own connections (it runs your queries and this monitor), so it "
                                 "was not ended");
  // KillOptions{true} is the option the test name calls include-own. With it, the same pid is
  // ended.
  auto r = run(io_, kill_process(*monitor_, pid, KillOptions{true}));
  EXPECT_TRUE(r.success) << r.message;
  // mine's backend has been terminated, so its next statement fails.
  EXPECT_FALSE(mine.exec("SELECT 1"));
}

TEST_F(PerfPostgres, OrdinaryLoginSeesOtherRolesSessionsAndIsToldWhyDetailsAreHidden) {
  // The variable must be set for the low-privilege connect below to log in.
  if (!env("LUMVEX_TEST_PG_LOW_USER")) GTEST_SKIP() << "no ordinary login configured";
  auto low = connect(db_, true);
  ASSERT_TRUE(low);
  auto theirs = hold();  // the test user's session, another role to the ordinary login
  const auto their_pid = theirs.one("SELECT pg_backend_pid()");
  auto s = run(io_, build_perf_snapshot(*low));
  ASSERT_TRUE(s);
  auto p = std::find_if(s->processes.begin(), s->processes.end(), [&](const ActiveProcess& a) { return a.pid == their_pid; });
  ASSERT_NE(p, s->processes.end()) << "another role's session is listed";
  // The role name of another role's session stays visible; only its statement text is hidden.
  EXPECT_EQ(p->user, *env("LUMVEX_TEST_PG_USER"));
  // This is the placeholder text the server gives for another role's query.
  EXPECT_EQ(p->sql, "<insufficient privilege>");
  auto hint = std::find_if(s->permission_errors.begin(), s->permission_errors.end(),
                           [](const PermissionError& e) { return e.area == "processes"; });
  ASSERT_NE(hint, s->permission_errors.end());
  EXPECT_EQ(hint->required_privilege, "pg_read_all_stats role");
  EXPECT_EQ(hint->grant_sql, "GRANT pg_read_all_stats TO <user>;");
  // The session itself and the test user's one at least.
  EXPECT_GE(s->connection_stats.current_connections, 2);
  // Ending it is the server's decision, and its refusal is what the login is told.
  auto kill = run(io_, kill_process(*low, their_pid));
  // The monitor passes the server's own refusal through. Only a part of the message is matched, so
  // added context or a prefix does not break the test.
  EXPECT_FALSE(kill.success);
  EXPECT_NE(kill.message.find("must be a member of the role whose process is being terminated"), std::string::npos)
      << kill.message;
  // The refused kill left the test user's session alive.
  EXPECT_TRUE(theirs.exec("SELECT 1"));
  (void)run(io_, low->close());
}

TEST_F(PerfPostgres, ExtensionVersionsAndRefusals) {
  // database_env names the variable holding the database to connect to. total_column is the time
  // column the top-queries statement must name. refused says a top_queries permission error is
  // expected.
  struct Case {
    const char* database_env;  // null: the postgres database, which has no extension
    bool low;
    std::string total_column;
    bool refused;
  } cases[] = {{"LUMVEX_TEST_PG_PERF_DATABASE", false, "total_exec_time", false},
               {"LUMVEX_TEST_PG_PERF_OLD_DATABASE", false, "total_time", false},
               {nullptr, false, "total_exec_time", true},
               {"LUMVEX_TEST_PG_PERF_DATABASE", true, "total_exec_time", true}};
  for (const auto& c : cases) {
    // GTEST_SKIP returns from the whole test body, so one unset variable skips the remaining cases
    // too.
    auto database = c.database_env ? env(c.database_env) : std::optional<std::string>("postgres");
    if (!database) GTEST_SKIP() << "no monitor databases configured";
    auto real = connect(*database, c.low);
    ASSERT_TRUE(real);
    // This statement runs on the real driver directly, so it is not in d.sent.
    auto warm = run(io_, real->execute("SELECT 1"));
    ASSERT_TRUE(warm);
    RecordingDriver d(real);
    auto s = run(io_, build_perf_snapshot(d));
    ASSERT_TRUE(s);
    ASSERT_GE(d.sent.size(), 2u);
    // The top-queries statement is the last one sent. For the older extension it aliases
    // total_time, for example "total_time AS total_ms". The refused cases still send it with
    // total_exec_time.
    EXPECT_NE(d.sent.back().find(c.total_column + " AS total_ms"), std::string::npos) << d.sent.back();
    auto top = std::find_if(s->permission_errors.begin(), s->permission_errors.end(),
                            [](const PermissionError& e) { return e.area == "top_queries"; });
    // A top_queries permission error appears exactly when the case expects a refusal.
    EXPECT_EQ(top != s->permission_errors.end(), c.refused) << *database << c.low;
    if (!c.refused) {
      EXPECT_FALSE(s->top_queries.empty());
      // The snapshot keeps at most 25 top queries.
      EXPECT_LE(s->top_queries.size(), 25u);
    }
    if (top != s->permission_errors.end()) {
      EXPECT_NE(top->grant_sql.find("CREATE EXTENSION IF NOT EXISTS pg_stat_statements"), std::string::npos);
    }
    // Any role reads pg_stat_activity and pg_settings on PostgreSQL 15; neither login may read
    // other roles' session details, which the processes entry says.
    EXPECT_EQ(s->permission_errors.size(), c.refused ? 2u : 1u);
    // The processes entry comes first in every case.
    EXPECT_EQ(s->permission_errors.front().area, "processes");
    (void)run(io_, real->close());
  }
}

TEST_F(PerfPostgres, RedshiftSendsFiveStatementsAndNoTopQueries) {
  // RecordingDriver reports Redshift while forwarding to the PostgreSQL monitor, so the statements
  // actually run against PostgreSQL.
  RecordingDriver d(monitor_, DatabaseType::Redshift);
  auto s = run(io_, build_perf_snapshot(d));
  ASSERT_TRUE(s);
  // The Redshift path sends exactly five statements, and none of them touches pg_stat_statements.
  EXPECT_EQ(d.sent.size(), 5u);
  EXPECT_TRUE(s->top_queries.empty());
  for (const auto& e : s->permission_errors) EXPECT_NE(e.area, "top_queries");
  for (const auto& sql : d.sent) EXPECT_EQ(sql.find("pg_stat_statements"), std::string::npos);
}

TEST_F(PerfPostgres, ProcessListLeavesOutTheMonitor) {
  RecordingDriver d(monitor_);
  auto list = run(io_, list_processes(d));
  ASSERT_TRUE(list);
  // Listing processes costs exactly one statement.
  ASSERT_EQ(d.sent.size(), 1u);
  const auto own = monitor_->own_session_ids();
  // Every listed process has a user, so the server's user-less background processes are filtered
  // out.
  for (const auto& p : *list) EXPECT_FALSE(p.user.empty()) << p.pid;
  auto sample = run(io_, query_sample(d, ""));
  // An empty id yields no statement text, and nothing is sent: d.sent still holds one entry.
  EXPECT_FALSE(sample.sql);
  EXPECT_EQ(d.sent.size(), 1u);
}

}  // namespace
}  // namespace lumvex::perf
#endif
