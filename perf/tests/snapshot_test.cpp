/*
 * Checks build_perf_snapshot by replaying canned answers through a ScriptedDriver, then comparing
 * the exact SQL it sent, in order, and the parsed snapshot fields. The golden tests register each
 * engine's recorded statements and results, so the golden list order for an engine must equal the
 * order the builder sends them. The remaining tests cover how refused and non-permission failures
 * are reported per area, and how loose numeric text is read into ConnectionStats. They also cover
 * MySQL 8 lock queries, SQLite's fixed answer, how sort keys and orders map into top-query SQL,
 * and the single warning run_perf_query logs.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "lumvex/core/log.hpp"

#include "golden_statements.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/perf/monitor.hpp"
#include "scripted_driver.hpp"

namespace lumvex::perf {
namespace {

using testing::run;
using testing::ScriptedDriver;
using testing::table;

// Copies a golden statement's columns and rows cell by cell into a TextTable, so the scripted
// driver answers with exactly the recorded result.
TextTable golden_table(const testing::GoldenStatement& g) {
  TextTable t;
  for (auto c : g.columns) t.columns.emplace_back(c);
  for (const auto& r : g.rows) {
    TextRow row;
    for (auto cell : r) row.emplace_back(cell);
    t.rows.push_back(std::move(row));
  }
  return t;
}

// Registers every golden statement whose engine matches, skipping the others, and appends each SQL
// to the caller's want in golden order; tests later compare d.sent to want, so the caller passes
// an empty vector.
ScriptedDriver golden_driver(DatabaseType type, std::string_view engine, std::vector<std::string>& want) {
  ScriptedDriver d(type);
  for (const auto& g : testing::golden_statements()) {
    if (g.engine != engine) continue;
    d.on(std::string(g.sql), golden_table(g));
    want.emplace_back(g.sql);
  }
  return d;
}

TEST(PerfSnapshot, SqlServerReplaysTheGoldenStatements) {
  std::vector<std::string> want;
  auto d = golden_driver(DatabaseType::Mssql, "mssql", want);
  auto s = run(build_perf_snapshot(d));
  ASSERT_TRUE(s);
  EXPECT_EQ(d.sent, want);
  EXPECT_TRUE(s->permission_errors.empty());
  // The fields run max, current, active, idle, waiting, as the NonPermissionFailures test shows by
  // feeding one row per column.
  EXPECT_EQ(s->connection_stats, (ConnectionStats{32767, 12, 3, 9, 1}));
  ASSERT_EQ(s->processes.size(), 1u);
  EXPECT_EQ(s->processes[0].pid, "57");
  EXPECT_FALSE(s->processes[0].wait_type);
  ASSERT_EQ(s->blocking_chains.size(), 1u);
  EXPECT_EQ(s->blocking_chains[0].blocker_pid, "57");
  EXPECT_EQ(s->blocking_chains[0].wait_time_seconds, 4);
  EXPECT_EQ(s->locks.at(0).status, "WAIT");
  EXPECT_EQ(s->server_params.at(0).category, "general");
  EXPECT_DOUBLE_EQ(s->top_queries.at(0).avg_exec_ms, 2.625);
  EXPECT_EQ(s->top_queries.at(0).rows_examined, 80);
}

TEST(PerfSnapshot, OracleReplaysTheGoldenStatements) {
  std::vector<std::string> want;
  auto d = golden_driver(DatabaseType::Oracle, "oracle", want);
  // Guards that the first Oracle golden entry is the long probe statement, since the replay only
  // matches if the probe is sent byte for byte.
  ASSERT_EQ(want.front().size(), 541u);  // the access probe, sent verbatim
  auto s = run(build_perf_snapshot(d));
  ASSERT_TRUE(s);
  EXPECT_EQ(d.sent, want);
  EXPECT_EQ(s->connection_stats.max_connections, 472);
  // Oracle values are compared as joined strings: pid as "123,4567", wait type as class and event
  // around a colon, lock object as two numbers around a colon.
  EXPECT_EQ(s->processes.at(0).pid, "123,4567");
  EXPECT_EQ(s->processes.at(0).wait_type, "User I/O:db file sequential read");
  EXPECT_EQ(s->locks.at(0).object, "65544:1234");
  EXPECT_EQ(s->blocking_chains.at(0).blocker_pid, "123,4567");
  EXPECT_EQ(s->blocking_chains.at(0).blocked_pids.at(0), "124,9");
  EXPECT_EQ(s->top_queries.at(0).max_exec_ms, 0.0);
  EXPECT_EQ(s->top_queries.at(0).rows_examined, 7);
}

TEST(PerfSnapshot, OracleWithoutViewAccessSendsOnlyTheProbe) {
  // Each probe answer here, whether zero, empty, decimal or non-numeric, must be read as "no
  // access", so no further statement is sent.
  for (std::string_view count : {"0", "", "1.0", "word"}) {
    ScriptedDriver d(DatabaseType::Oracle);
    // Only the probe statement gets an answer; a second statement sent would show up in d.sent and
    // fail the size check.
    for (const auto& g : testing::golden_statements())
      if (g.area == "probe") d.on(std::string(g.sql), table({"COUNT(*)"}, {{std::string(count)}}));
    auto s = run(build_perf_snapshot(d));
    ASSERT_TRUE(s);
    EXPECT_EQ(d.sent.size(), 1u);
    ASSERT_EQ(s->permission_errors.size(), 5u);
    std::vector<std::string> areas;
    for (const auto& e : s->permission_errors) areas.push_back(e.area);
    EXPECT_EQ(areas, (std::vector<std::string>{"processes", "connection_stats", "locks", "server_params", "top_queries"}));
    // All five no-access entries share one message and one grant statement, so comparing the first
    // and last checks the shared text.
    EXPECT_EQ(s->permission_errors[0].message, s->permission_errors[4].message);
    EXPECT_EQ(s->permission_errors[0].grant_sql, s->permission_errors[4].grant_sql);
  }
}

// Each engine's refused run must list its areas in send order; MySQL adds a separate
// max_connections area and Redshift has no top_queries area.
TEST(PerfSnapshot, AllRefusedRunsListTheAreasInOrder) {
  struct Case {
    DatabaseType type;
    std::vector<std::string> areas;
  } cases[] = {
      {DatabaseType::Postgres, {"processes", "connection_stats", "locks", "server_params", "top_queries"}},
      {DatabaseType::Redshift, {"processes", "connection_stats", "locks", "server_params"}},
      {DatabaseType::Mysql,
       {"processes", "connection_stats", "max_connections", "locks", "server_params", "top_queries"}},
      {DatabaseType::Mssql, {"processes", "connection_stats", "locks", "server_params", "top_queries"}},
      {DatabaseType::Oracle, {"processes", "connection_stats", "locks", "server_params", "top_queries"}},
  };
  for (const auto& c : cases) {
    ScriptedDriver d(c.type);
    // Every statement fails with this permission text, which each entry then repeats behind the
    // "Query failed: " prefix.
    d.refuse_all("permission denied for view x");
    auto s = run(build_perf_snapshot(d));
    ASSERT_TRUE(s);
    std::vector<std::string> areas;
    for (const auto& e : s->permission_errors) areas.push_back(e.area);
    EXPECT_EQ(areas, c.areas) << static_cast<int>(c.type);
    // Oracle's refused probe answers the fixed no-access entries instead.
    if (c.type != DatabaseType::Oracle) {
      for (const auto& e : s->permission_errors) EXPECT_EQ(e.message, "Query failed: permission denied for view x");
    }
  }
}

// Only the connection-stats statement is answered; the other five fail with a non-permission
// error, which must leave those areas empty without adding permission entries.
TEST(PerfSnapshot, NonPermissionFailuresLeaveAreasEmptyAndGoOn) {
  ScriptedDriver d(DatabaseType::Mssql);
  d.on_prefix("SELECT (SELECT CAST", table({"max_conn", "total", "active", "idle", "waiting"},
                                           {{"500", "+7", "-3", "", "1.5"}}));
  auto s = run(build_perf_snapshot(d));
  ASSERT_TRUE(s);
  EXPECT_EQ(d.sent.size(), 6u);
  EXPECT_TRUE(s->permission_errors.empty());
  // Worked example: "500" gives 500, "+7" gives 7, "-3" stays -3, the empty idle cell gives 0 and
  // the decimal "1.5" for waiting gives 0.
  EXPECT_EQ(s->connection_stats, (ConnectionStats{500, 7, -3, 0, 0}));
}

TEST(PerfSnapshot, MysqlCountersAndWaitingSessions) {
  ScriptedDriver d(DatabaseType::Mysql);
  d.on("SELECT VERSION()", table({"VERSION()"}, {{"8.0.36"}}));
  // Two of these four states must count toward waiting_on_locks, giving the final 2 in the
  // expected stats.
  d.on_prefix("SELECT ID, USER", table({"ID", "STATE"}, {{"1", "Waiting for table metadata lock"},
                                                         {"2", "Locked"},
                                                         {"3", "Sending data"},
                                                         {"4", "LOCKED"}}));
  d.on_prefix("SHOW GLOBAL STATUS", table({"Variable_name", "Value"}, {{"Threads_connected", "12"}}));
  // The max-connections value 151 is taken from the row even though its Variable_name is "other".
  d.on_prefix("SHOW GLOBAL VARIABLES WHERE Variable_name = ", table({"Variable_name", "Value"}, {{"other", "151"}}));
  auto s = run(build_perf_snapshot(d));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->connection_stats, (ConnectionStats{151, 12, 0, 12, 2}));
  // With no key given, top queries sort by total_exec_ms descending, which maps to SUM_TIMER_WAIT
  // DESC; this is the last statement sent.
  EXPECT_EQ(d.sent.back(), mysql_top_queries_sql("total_exec_ms", "desc"));
  EXPECT_TRUE(d.sent.back().ends_with("ORDER BY SUM_TIMER_WAIT DESC LIMIT 25"));
  // The MySQL 8 lock tables are asked, not MariaDB's.
  EXPECT_NE(std::find(d.sent.begin(), d.sent.end(),
                      "SELECT ENGINE_TRANSACTION_ID, OBJECT_SCHEMA, OBJECT_NAME, LOCK_TYPE, LOCK_MODE, LOCK_STATUS, "
                      "THREAD_ID FROM performance_schema.data_locks LIMIT 100"),
            d.sent.end());
}

// MySQL 8 locks come from performance_schema.data_locks: schema and table join with a dot and
// THREAD_ID becomes pid. Empty schema and name leave object unset, and an empty blocking_sql
// leaves blocker_sql unset.
TEST(PerfSnapshot, Mysql8DataLocksRows) {
  ScriptedDriver d(DatabaseType::Mysql);
  d.on("SELECT VERSION()", table({"VERSION()"}, {{"8.0.36"}}));
  d.on_prefix("SELECT ENGINE_TRANSACTION_ID",
              table({"ENGINE_TRANSACTION_ID", "OBJECT_SCHEMA", "OBJECT_NAME", "LOCK_TYPE", "LOCK_MODE", "LOCK_STATUS",
                     "THREAD_ID"},
                    {{"1", "shop", "orders", "RECORD", "X", "WAITING", "48"}, {"2", "", "", "TABLE", "IX", "GRANTED", "47"}}));
  d.on_prefix("SELECT wt.PROCESSLIST_ID",
              table({"waiting_pid", "waiting_sql", "wait_time", "blocking_pid", "blocking_sql"},
                    {{"11", "UPDATE orders SET a = 1", "4", "10", ""}}));
  auto s = run(build_perf_snapshot(d));
  ASSERT_TRUE(s);
  ASSERT_EQ(s->locks.size(), 2u);
  EXPECT_EQ(s->locks[0].object, "shop.orders");
  EXPECT_EQ(s->locks[0].pid, "48");
  EXPECT_FALSE(s->locks[1].object);
  ASSERT_EQ(s->blocking_chains.size(), 1u);
  EXPECT_EQ(s->blocking_chains[0].blocker_pid, "10");
  EXPECT_FALSE(s->blocking_chains[0].blocker_sql);
}

// SQLite sends no statement at all and answers with one "all" permission entry, with every list
// empty and every connection count 0 in the JSON.
TEST(PerfSnapshot, SqliteHasTheSingleAllEntry) {
  ScriptedDriver d(DatabaseType::Sqlite);
  auto s = run(build_perf_snapshot(d));
  ASSERT_TRUE(s);
  EXPECT_TRUE(d.sent.empty());
  EXPECT_EQ(write_json(perf_snapshot_to_value(*s)),
            R"({"processes":[],"locks":[],"blocking_chains":[],"server_params":[],"connection_stats":{)"
            R"("max_connections":0,"current_connections":0,"active_queries":0,"idle_connections":0,)"
            R"("waiting_on_locks":0},"permission_errors":[{"area":"all","message":"SQLite is a single-writer )"
            R"(embedded database with no process monitoring capabilities.","required_privilege":"N/A",)"
            R"("grant_sql":"-- Not applicable for SQLite"}],"top_queries":[]})");
}

// Column names depend on the pg_stat_statements version, compared numerically: "1.10" and "1.77"
// get the *_exec_time names, "1.7" the older *_time names, and an empty version the newer names.
TEST(PerfSnapshot, TopQueryStatements) {
  EXPECT_EQ(postgres_top_queries_sql("1.10", "total_exec_ms", "desc"),
            "SELECT queryid, query, calls, total_exec_time AS total_ms, mean_exec_time  AS mean_ms, max_exec_time   "
            "AS max_ms, rows FROM pg_stat_statements WHERE query NOT ILIKE '%pg_stat_statements%' AND query NOT "
            "ILIKE '%pg_stat_activity%' ORDER BY total_exec_time DESC LIMIT 25");
  struct Case {
    std::string version, key, order, tail;
  } pg[] = {{"1.7", "avg_exec_ms", "ASC", "ORDER BY mean_time ASC LIMIT 25"},
            {"1.0", "max_exec_ms", "x", "ORDER BY max_time DESC LIMIT 25"},
            {"1.8", "rows_sent", "Asc", "ORDER BY rows ASC LIMIT 25"},
            {"1.11", "call_count", "up", "ORDER BY calls DESC LIMIT 25"},
            {"", "rows_examined", "asc", "ORDER BY total_exec_time ASC LIMIT 25"},
            {"1.77", "no_index_used", "", "ORDER BY total_exec_time DESC LIMIT 25"}};
  for (const auto& c : pg)
    EXPECT_TRUE(postgres_top_queries_sql(c.version, c.key, c.order).ends_with(c.tail)) << c.version << c.key;
  EXPECT_NE(postgres_top_queries_sql("1.7", "x", "").find("total_time AS total_ms, mean_time  AS mean_ms, max_time   AS"),
            std::string::npos);
  EXPECT_TRUE(mssql_top_queries_sql("avg_exec_ms", "asc").ends_with("ORDER BY qs.total_elapsed_time / qs.execution_count ASC"));
  // An unknown key falls back to total_elapsed_time, so the key text never reaches the SQL.
  EXPECT_TRUE(mssql_top_queries_sql("bogus'; DROP", "desc").ends_with("ORDER BY qs.total_elapsed_time DESC"));
  // Oracle builds the same statement for max_exec_ms as for avg_exec_ms.
  EXPECT_EQ(oracle_top_queries_sql("max_exec_ms", "desc"), oracle_top_queries_sql("avg_exec_ms", "desc"));
  EXPECT_TRUE(mysql_top_queries_sql("no_index_used", "asc").ends_with("ORDER BY SUM_NO_INDEX_USED ASC LIMIT 25"));
}

// With nothing scripted, the statement fails with a non-permission error. run_perf_query must
// still succeed with an empty table and log exactly one warning, whose first field is the area.
TEST(PerfQuery, NonPermissionFailureLogsOneWarning) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::add_sink(sink);
  ScriptedDriver d(DatabaseType::Postgres);
  auto r = run(run_perf_query(d, "SELECT broken", "locks", "p", "g"));
  log::remove_sink(sink);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->columns.empty() && r->rows.empty());
  int warnings = 0;
  for (const auto& rec : sink->records())
    if (rec.message == "Performance query failed (non-permission)") {
      ++warnings;
      ASSERT_FALSE(rec.fields.empty());
      EXPECT_EQ(rec.fields[0].name, "area");
      EXPECT_EQ(rec.fields[0].value, "locks");
    }
  EXPECT_EQ(warnings, 1);
}

}  // namespace
}  // namespace lumvex::perf
