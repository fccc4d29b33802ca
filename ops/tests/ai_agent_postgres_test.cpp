// The agent's approved multi-statement texts on a real PostgreSQL (LUMVEX_TEST_PG_*), checked
// through a libpq connection of the test's own; skipped when none is configured.
#ifdef LUMVEX_OPS_HAVE_LIBPQ

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <libpq-fe.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lumvex/core/async/test_context.hpp"
#include "engine_runs.hpp"
#include "lumvex/ops/ai/agent.hpp"
#include "lumvex/postgres/postgres_driver.hpp"

namespace lumvex::ops {
namespace {

namespace asio = boost::asio;

const char* agent_pg_env(const char* name) { return std::getenv(name); }

class AgentPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!agent_pg_env("LUMVEX_TEST_PG_HOST") || !agent_pg_env("LUMVEX_TEST_PG_PORT"))
      GTEST_SKIP() << "LUMVEX_TEST_PG_* not set (run scripts/services start)";
    const char* keys[] = {"host", "port", "user", "password", "dbname", "connect_timeout", nullptr};
    const char* values[] = {agent_pg_env("LUMVEX_TEST_PG_HOST"), agent_pg_env("LUMVEX_TEST_PG_PORT"),
                            agent_pg_env("LUMVEX_TEST_PG_USER"), agent_pg_env("LUMVEX_TEST_PG_PASSWORD"),
                            agent_pg_env("LUMVEX_TEST_PG_DATABASE"), "10", nullptr};
    check_.reset(PQconnectdbParams(keys, values, 0));
    ASSERT_EQ(PQstatus(check_.get()), CONNECTION_OK) << PQerrorMessage(check_.get());
    PQsetNoticeProcessor(check_.get(), [](void*, const char*) {}, nullptr);
    schema_ = "agent_ms_" + std::to_string(::getpid());
    ASSERT_EQ(scalar("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE; CREATE SCHEMA " + schema_ + "; CREATE TABLE " +
                     schema_ + ".t (id int PRIMARY KEY); SELECT 'ok'"),
              "ok");

    ConnectRequest req;
    req.type = DatabaseType::Postgres;
    req.host = agent_pg_env("LUMVEX_TEST_PG_HOST");
    req.port = static_cast<std::uint16_t>(std::atoi(agent_pg_env("LUMVEX_TEST_PG_PORT")));
    req.username = agent_pg_env("LUMVEX_TEST_PG_USER");
    req.password = SecretString(agent_pg_env("LUMVEX_TEST_PG_PASSWORD") ? agent_pg_env("LUMVEX_TEST_PG_PASSWORD") : "");
    req.database = agent_pg_env("LUMVEX_TEST_PG_DATABASE");
    req.ssl_mode = SslMode::Disable;
    auto made = done(postgres::PostgresDriverFactory().create_driver(req));
    ASSERT_TRUE(made) << made.error().message();
    driver_ = *made;
    auto pin = done(driver_->pin_connection());
    ASSERT_TRUE(pin) << pin.error().message();
    pinned_ = std::move(*pin);
    engine_ = query_engine_new(driver_, QueryEngineDefaults{}, std::make_shared<NoopAuditSink>(), "agent-pg",
                               shared_query_history_new());
  }
  void TearDown() override {
    pinned_.reset();
    if (driver_) done(driver_->close());
    if (check_) scalar("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE; SELECT 'ok'");
  }

  template <class T>
  T done(Task<T> task) {
    return testing::until_done(io_, std::move(task));
  }
  // The first cell of the last result, as text; "ERROR: ..." when the text failed.
  std::string scalar(const std::string& sql) {
    PGresult* res = PQexec(check_.get(), sql.c_str());
    std::string out;
    if (PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) > 0)
      out = PQgetisnull(res, 0, 0) ? "NULL" : PQgetvalue(res, 0, 0);
    else if (PQresultStatus(res) != PGRES_TUPLES_OK && PQresultStatus(res) != PGRES_COMMAND_OK)
      out = std::string("ERROR: ") + PQresultErrorMessage(res);
    PQclear(res);
    return out;
  }
  std::string rows() { return scalar("SELECT coalesce(string_agg(id::text, ',' ORDER BY id), '') FROM " + schema_ + ".t"); }
  std::string table_exists(const std::string& name) {
    return scalar("SELECT (to_regclass('" + schema_ + "." + name + "') IS NOT NULL)::text");
  }
  // The schema name stands in for "S" in the case texts.
  std::string in_schema(std::string sql) const {
    for (auto at = sql.find("S."); at != std::string::npos; at = sql.find("S.", at + schema_.size()))
      sql.replace(at, 1, schema_);
    return sql;
  }
  Result<StatementResult> agent(std::string sql, AgentRunKind kind, std::optional<std::string> token = std::nullopt) {
    return done(run_agent_statement(engine_, pinned_, AgentStatement{std::move(sql), kind, std::move(token)}));
  }
  // What the agent does for a write the user approved: a token for it, spent on the run.
  Result<StatementResult> approve_and_run(const std::string& sql) {
    auto proposed = agent(sql, AgentRunKind::Approve);
    const auto* need = proposed ? nullptr : std::get_if<errors::ConfirmationRequired>(&proposed.error().variant());
    if (need == nullptr) {
      ADD_FAILURE() << "no confirmation asked for " << sql;
      return proposed;
    }
    return agent(sql, AgentRunKind::ApprovedWrite, need->confirmation_token);
  }

  std::unique_ptr<PGconn, decltype(&PQfinish)> check_{nullptr, &PQfinish};
  std::string schema_;
  lumvex::TestContext io_;
  DriverPtr driver_;
  PinnedPtr pinned_;
  QueryEngine engine_;
};

TEST_F(AgentPostgres, ApprovedTextIsAppliedWholeOrNotAtAll) {
  struct Case {
    std::string sql;
    std::string error;  // the start of the error, empty when the text succeeds
    std::string rows;   // then in S.t
    std::string made;   // "true" when S.made exists afterwards
  };
  const Case cases[] = {
      {"INSERT INTO S.t VALUES (1); INSERT INTO S.t VALUES (1)", "Statement 2 of 2 failed: ", "", "false"},
      {"CREATE TABLE S.made (x int); INSERT INTO S.t VALUES (2); INSERT INTO S.missing VALUES (1)",
       "Statement 3 of 3 failed: ", "", "false"},
      // A deferred check fails only at COMMIT.
      {"CREATE TABLE S.made (x int UNIQUE DEFERRABLE INITIALLY DEFERRED); INSERT INTO S.made VALUES (1), (1)",
       "COMMIT failed: ", "", "false"},
      {"INSERT INTO S.t VALUES (3); UPDATE S.t SET id = 4 WHERE id = 3", "", "4", "false"},
      {"CREATE TABLE S.made (x int); INSERT INTO S.t VALUES (5); INSERT INTO S.made VALUES (5)", "", "4,5", "true"},
  };
  for (const auto& c : cases) {
    const std::string sql = in_schema(c.sql);
    auto r = approve_and_run(sql);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << sql << ": " << r.error().message();
      ASSERT_NE(r->affected(), nullptr) << sql;
      EXPECT_EQ(r->affected()->affected_rows, 1u) << sql;
    } else {
      ASSERT_FALSE(r) << sql;
      const std::string message = r.error().message();
      EXPECT_TRUE(message.starts_with("Query failed: " + c.error)) << message;
      EXPECT_TRUE(message.ends_with("The transaction was rolled back: none of the " +
                                    std::to_string(std::count(sql.begin(), sql.end(), ';') + 1) +
                                    " statements was applied."))
          << message;
    }
    EXPECT_EQ(rows(), c.rows) << sql;
    EXPECT_EQ(table_exists("made"), c.made) << sql;
    // The session's connection is left outside any transaction and goes on working.
    EXPECT_FALSE(pinned_->in_transaction()) << sql;
    auto next = agent("SELECT 1", AgentRunKind::UnapprovedRead);
    EXPECT_TRUE(next) << sql << ": " << next.error().message();
  }
}

TEST_F(AgentPostgres, TextThatManagesItsOwnTransactionSaysWhatStaysApplied) {
  struct Case {
    std::string sql;
    std::string error;
    std::string rows;
  };
  const Case cases[] = {
      {"BEGIN; INSERT INTO S.t VALUES (7); COMMIT; INSERT INTO S.t VALUES (7)",
       "Statement 4 of 4 failed: duplicate key", "7"},
      {"INSERT INTO S.t VALUES (7); BEGIN; INSERT INTO S.t VALUES (8); COMMIT",
       "Statement 1 of 4 failed: duplicate key", "7"},
      {"INSERT INTO S.t VALUES (9); INSERT INTO S.t VALUES (9); COMMIT", "Statement 2 of 3 failed: duplicate key",
       "7,9"},
  };
  const std::string tails[] = {
      "The 3 statements before it ran and stay applied.",
      "Nothing ran before it; the 3 statements after it did not run.",
      "The 1 statement before it ran and stays applied; the 1 statement after it did not run.",
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string sql = in_schema(cases[i].sql);
    auto r = approve_and_run(sql);
    ASSERT_FALSE(r) << sql;
    const std::string message = r.error().message();
    EXPECT_TRUE(message.starts_with("Query failed: " + cases[i].error)) << message;
    EXPECT_TRUE(message.ends_with(tails[i])) << message;
    EXPECT_EQ(rows(), cases[i].rows) << sql;
  }
}

TEST_F(AgentPostgres, OneTokenRunsTheTextOnce) {
  const std::string sql = in_schema("INSERT INTO S.t VALUES (1); INSERT INTO S.t VALUES (2)");
  auto proposed = agent(sql, AgentRunKind::Approve);
  ASSERT_FALSE(proposed);
  const auto* need = std::get_if<errors::ConfirmationRequired>(&proposed.error().variant());
  ASSERT_NE(need, nullptr);
  const std::string token = need->confirmation_token;
  EXPECT_EQ(rows(), "");
  ASSERT_TRUE(agent(sql, AgentRunKind::ApprovedWrite, token));
  EXPECT_EQ(rows(), "1,2");
  EXPECT_TRUE(done(pinned_->execute_with_limit(in_schema("DELETE FROM S.t"), 0, LimitMode::ReadToEnd)));
  EXPECT_FALSE(agent(sql, AgentRunKind::ApprovedWrite, token));
  EXPECT_FALSE(agent(in_schema("INSERT INTO S.t VALUES (3); SELECT 1"), AgentRunKind::ApprovedWrite, token));
  EXPECT_EQ(rows(), "");
}

}  // namespace
}  // namespace lumvex::ops

#endif
