/*
 * Tests kill_process, query_sample and list_processes against a ScriptedDriver. The driver answers
 * statements scripted by exact text (on) or by prefix (on_prefix) and records what was sent:
 * d.sent for ordinary calls and d.sent_pinned for the pinned connection. Each case builds a fresh
 * driver, scripts replies, drives the coroutine with run, and then compares both the result and
 * the exact list of statements sent. A change in SQL text, in the order of checks or in which
 * connection is used therefore fails a test.
 */
#include <gtest/gtest.h>

#include "lumvex/perf/monitor.hpp"
#include "scripted_driver.hpp"

namespace lumvex::perf {
namespace {

using testing::run;
using testing::ScriptedDriver;
using testing::table;

// A one-row answer to the "SELECT 1 FROM ..." existence check, meaning the target session was
// found.
const TextTable kListed = table({"?column?"}, {{"1"}});
// The same check with no rows, meaning the target is not a listed client session.
const TextTable kNotListed = table({"?column?"});

// For a valid PID, each engine sends an existence check and then the kill, both on the pinned
// connection. Malformed PIDs fail with "Invalid PID" before any statement is sent.
TEST(PerfKill, RulesPerEngine) {
  // Expected outcome for one PID on one engine. The pid is echoed back unchanged in KillResult.
  struct Case {
    DatabaseType type;
    std::string pid;
    // An empty list means nothing may reach the pinned connection, as for every rejected PID.
    std::vector<std::string> pinned;  // statements sent on the pinned connection
    bool success;
    std::string message;
  } cases[] = {
      {DatabaseType::Mysql, "123",
       {"SELECT 1 FROM information_schema.PROCESSLIST WHERE ID = 123", "KILL 123"}, true, "Process 123 killed"},
      {DatabaseType::Mssql, "57",
       {"SELECT 1 FROM sys.dm_exec_sessions WHERE session_id = 57 AND is_user_process = 1", "KILL 57"}, true,
       "Session 57 killed"},
      {DatabaseType::Postgres, "4242",
       {"SELECT 1 FROM pg_stat_activity WHERE pid = 4242 AND (backend_type = 'client backend' OR (backend_type IS "
        "NULL AND usesysid IS NOT NULL))",
        "SELECT pg_terminate_backend(4242)"},
       true, "Process 4242 terminated"},
      {DatabaseType::Redshift, "77",
       {"SELECT 1 FROM pg_stat_activity WHERE pid = 77", "SELECT pg_terminate_backend(77)"}, true,
       "Process 77 terminated"},
      {DatabaseType::Oracle, "123,45678",
       {"SELECT 1 FROM V$SESSION WHERE SID = 123 AND SERIAL# = 45678 AND TYPE = 'USER'",
        "ALTER SYSTEM KILL SESSION '123,45678' IMMEDIATE"},
       true, "Session 123,45678 killed"},
      {DatabaseType::Oracle, "1,2,3", {"ALTER SYSTEM KILL SESSION '1,2,3' IMMEDIATE"}, true, "Session 1,2,3 killed"},
      {DatabaseType::Mysql, "12a", {}, false, "Invalid PID"},
      {DatabaseType::Postgres, "-1", {}, false, "Invalid PID"},
      {DatabaseType::Mssql, "1 2", {}, false, "Invalid PID"},
      {DatabaseType::Redshift, "1.5", {}, false, "Invalid PID"},
      {DatabaseType::Postgres, "\xd9\xa1", {}, false, "Invalid PID"},
      {DatabaseType::Oracle, "123", {}, false, "Invalid PID format. Use SID,SERIAL# (e.g. 123,45678)"},
      {DatabaseType::Oracle, "12a,5", {}, false, "Invalid PID format. Use SID,SERIAL# (e.g. 123,45678)"},
  };
  // All four prefixes are scripted for every case, so each engine finds a reply whatever
  // statements it chooses to send.
  for (const auto& c : cases) {
    ScriptedDriver d(c.type);
    d.on_prefix("SELECT 1 FROM", kListed);
    d.on_prefix("KILL", table({}));
    d.on_prefix("ALTER SYSTEM", table({}));
    // Postgres and Redshift read the boolean that pg_terminate_backend returns; here it is "true",
    // so the kill counts as done.
    d.on_prefix("SELECT pg_terminate_backend", table({"pg_terminate_backend"}, {{"true"}}));
    auto r = run(kill_process(d, c.pid));
    EXPECT_EQ(r, (KillResult{c.pid, c.success, c.message})) << c.pid;
    EXPECT_EQ(d.sent_pinned, c.pinned) << c.pid;
    // Kill traffic must never go through the shared, unpinned path.
    EXPECT_TRUE(d.sent.empty());
  }
}

// Covers the refusal paths in turn: target not found, server reports false, own connection,
// unsupported engine, and a kill the server rejects.
TEST(PerfKill, RefusesWhatIsNotAClientSessionOrIsOwn) {
  {
    ScriptedDriver d(DatabaseType::Postgres);
    d.on_prefix("SELECT 1 FROM", kNotListed);
    auto r = run(kill_process(d, "99"));
    EXPECT_FALSE(r.success);
    // A missing row stops after the check, so no pg_terminate_backend is sent.
    EXPECT_EQ(d.sent_pinned.size(), 1u);  // the check only: no kill sent
  }
  {
    // The server answers false (the session went between check and kill).
    ScriptedDriver d(DatabaseType::Postgres);
    d.on_prefix("SELECT 1 FROM", kListed);
    // Even after a found session, a "false" from the server makes the kill fail.
    d.on_prefix("SELECT pg_terminate_backend", table({"pg_terminate_backend"}, {{"false"}}));
    EXPECT_FALSE(run(kill_process(d, "99")).success);
  }
  for (bool include_own : {false, true}) {
    ScriptedDriver d(DatabaseType::Mysql);
    // The driver's own ids are "7" and "8". The pid "007" still matches 7, so the own-connection
    // check compares numerically, not as text.
    d.set_own_ids({"7", "8"});
    d.on_prefix("SELECT 1 FROM", kListed);
    d.on_prefix("KILL", table({}));
    // With include_own false, the kill is refused before anything is pinned (0 statements). With
    // include_own true, it goes through as check plus KILL (2 statements). The refusal message
    // quotes the pid as given, "007".
    auto r = run(kill_process(d, "007", KillOptions{include_own}));
    EXPECT_EQ(r.success, include_own);
    if (!include_own) {
      EXPECT_EQ(r.message,
                "Session 007 is one of LumvexDB's own connections (it runs your queries and this monitor), so it was "
                "not ended");
    }
    EXPECT_EQ(d.sent_pinned.size(), include_own ? 2u : 0u);
  }
  {
    ScriptedDriver d(DatabaseType::Sqlite);
    auto r = run(kill_process(d, ""));
    EXPECT_EQ(r, (KillResult{"", false, "SQLite does not support process management"}));
    // SQLite is answered immediately, without pinning a connection.
    EXPECT_EQ(d.pins, 0);
  }
  {
    ScriptedDriver d(DatabaseType::Mysql);
    d.on_prefix("SELECT 1 FROM", kListed);
    // The exact-text error for "KILL 5" must reach the caller. Its message is prefixed "Query
    // failed: ".
    d.on("KILL 5", AppError::query("Access denied; you need (at least one of) the SUPER privilege(s)"));
    auto r = run(kill_process(d, "5"));
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.message.starts_with("Query failed: Access denied")) << r.message;
  }
}

// query_sample is MySQL-only. Other engines return a fixed reason and no SQL, without sending
// anything.
TEST(PerfSample, FixedReasonsAndDigestCheck) {
  for (auto type : {DatabaseType::Postgres, DatabaseType::Redshift, DatabaseType::Mssql, DatabaseType::Oracle,
                    DatabaseType::Sqlite}) {
    ScriptedDriver d(type);
    auto r = run(query_sample(d, "zz"));
    EXPECT_FALSE(r.sql);
    ASSERT_TRUE(r.reason);
    EXPECT_TRUE(d.sent.empty());
  }
  // An empty digest, one with a quote, or one with a space is rejected before any statement is
  // sent, because the digest is placed inside a quoted literal.
  for (std::string_view digest : {"", "ab'", "a b"}) {
    ScriptedDriver d(DatabaseType::Mysql);
    auto r = run(query_sample(d, digest));
    EXPECT_EQ(r, (QuerySampleResult{std::nullopt, "Invalid digest format"}));
    EXPECT_TRUE(d.sent.empty());
  }
}

// Covers how the two performance_schema consumers decide which history tables are read, and in
// what order.
TEST(PerfSample, MysqlConsumerStates) {
  const std::string consumers =
      "SELECT NAME, ENABLED FROM performance_schema.setup_consumers WHERE NAME IN ('events_statements_history', "
      "'events_statements_history_long')";
  const std::string long_q = "SELECT SQL_TEXT FROM performance_schema.events_statements_history_long WHERE DIGEST = "
                             "'ABcd' AND SQL_TEXT IS NOT NULL ORDER BY TIMER_WAIT DESC LIMIT 1";
  const std::string thread_q = "SELECT SQL_TEXT FROM performance_schema.events_statements_history WHERE DIGEST = "
                               "'ABcd' AND SQL_TEXT IS NOT NULL ORDER BY TIMER_WAIT DESC LIMIT 1";
  struct Case {
    // The first value of the pair is the long-history consumer and the second the per-thread one.
    // nullopt scripts the consumers query to fail, and the monitor then tries both tables.
    std::optional<std::pair<std::string, std::string>> enabled;  // long, per-thread; none: check refused
    std::optional<std::string> long_row, thread_row;
    std::vector<std::string> sent;
    QuerySampleResult want;
  } cases[] = {
      {std::pair{"NO", "NO"}, {}, {}, {consumers},
       {{}, "Both events_statements_history and events_statements_history_long consumers are disabled on this "
            "instance."}},
      {std::pair{"YES", "NO"}, {}, {}, {consumers, long_q},
       {{}, "Query has aged out of the history ring buffer \u2014 no recent execution found."}},
      {std::pair{"NO", "YES"}, {}, {}, {consumers, thread_q},
       {{}, "events_statements_history_long is disabled on this instance (common on Aurora/RDS). Query may have "
            "aged out of the per-thread history buffer."}},
      {std::nullopt, {}, {}, {consumers, long_q, thread_q},
       {{}, "Query has aged out of the history ring buffer \u2014 no recent execution found."}},
      {std::pair{"YES", "YES"}, "", "SELECT 2", {consumers, long_q, thread_q}, {"SELECT 2", {}}},
      {std::pair{"yes", "yes"}, "SELECT 1", "SELECT 2", {consumers, long_q}, {"SELECT 1", {}}},
  };
  for (const auto& c : cases) {
    ScriptedDriver d(DatabaseType::Mysql);
    d.on("SELECT VERSION()", table({"VERSION()"}, {{"8.0.36"}}));
    if (c.enabled)
      d.on(consumers, table({"NAME", "ENABLED"}, {{"events_statements_history_long", c.enabled->first},
                                                  {"events_statements_history", c.enabled->second}}));
    else
      d.on(consumers, AppError::query("SELECT command denied to user"));
    d.on(long_q, c.long_row ? table({"SQL_TEXT"}, {{*c.long_row}}) : table({"SQL_TEXT"}));
    d.on(thread_q, c.thread_row ? table({"SQL_TEXT"}, {{*c.thread_row}}) : table({"SQL_TEXT"}));
    auto r = run(query_sample(d, "ABcd"));
    EXPECT_EQ(r, c.want);
    // d.sent[0] is the VERSION() probe, so the comparison starts after it.
    std::vector<std::string> sent(d.sent.begin() + 1, d.sent.end());  // after the version probe
    EXPECT_EQ(sent, c.sent);
  }
}

// Covers list_processes: empty results for engines or logins without access, errors for refusals,
// and the rows for MSSQL.
TEST(PerfProcesses, PerEngine) {
  {
    ScriptedDriver d(DatabaseType::Sqlite);
    auto r = run(list_processes(d));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(d.sent.empty());
  }
  {
    ScriptedDriver d(DatabaseType::Oracle);
    // An Oracle privilege probe of "0" gives an empty list after that single statement, without
    // querying V$SESSION.
    d.on_prefix("SELECT COUNT(*)", table({"COUNT(*)"}, {{"0"}}));
    auto r = run(list_processes(d));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(d.sent.size(), 1u);
  }
  for (auto type : {DatabaseType::Mysql, DatabaseType::Mssql, DatabaseType::Redshift}) {
    ScriptedDriver d(type);
    // A refused query surfaces as an errors::Query error, not as an empty list.
    d.refuse_all("Access denied; you need the PROCESS privilege");
    auto r = run(list_processes(d));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<errors::Query>());
  }
  {
    ScriptedDriver d(DatabaseType::Mssql);
    // Only two columns are supplied, and rows still come through. The pids keep server order, so
    // "60" comes first.
    d.on_prefix("SELECT r.session_id",
                table({"session_id", "elapsed_secs"}, {{"60", "9"}, {"61", "2"}}));
    auto r = run(list_processes(d));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].pid, "60");
    // The statement the listing sends must not select r.cpu_time.
    EXPECT_EQ(d.sent.at(0).find("r.cpu_time"), std::string::npos);
  }
}

}  // namespace
}  // namespace lumvex::perf
