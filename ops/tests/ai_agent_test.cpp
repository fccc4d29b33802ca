// The agent loop against a scripted provider, its statement path on a real SQLite file,
// SQL block extraction, result summaries and the fence gate.
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lumvex/core/async/test_context.hpp"
#include "engine_runs.hpp"
#include "lumvex/ops/ai/agent.hpp"
#include "lumvex/ops/ai/registry.hpp"
#include "lumvex/sqlite/sqlite_driver.hpp"

namespace lumvex::ops {
namespace {

namespace asio = boost::asio;

// ---- extraction and summaries ----

TEST(AgentSqlBlocks, ExtractionEdgeCases) {
  struct Case {
    std::string answer;
    std::optional<std::string> sql;
  };
  const Case cases[] = {
      {"```sql\nSELECT 1\n```", "SELECT 1"},
      {"```sql\nSELECT 1\n```\n```sql\nSELECT 2\n```", "SELECT 1"},
      {"```\nselect 1\n```", "select 1"},
      {"```\nThis explains it.\n```", std::nullopt},
      {"```text\nSELECT 1\n```", std::nullopt},
      {"```SQL\nSELECT 1\n```", std::nullopt},
      {"```sqlite\nSELECT 1\n```", "ite\nSELECT 1"},
      {"```\nWITH a AS (SELECT 1) SELECT * FROM a\n```\n```sql\nSELECT 2", "WITH a AS (SELECT 1) SELECT * FROM a"},
      {"```text\nwhy\n```\n```\nSELECT 2\n```", std::nullopt},
      {"```sql\n```", ""},
      {"no fences", std::nullopt},
      {"```sql\n  SELECT 3 \u00a0\n```", "SELECT 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_sql_blocks(c.answer), c.sql) << c.answer;
}

QueryResult numbered_rows(std::size_t n, std::optional<std::uint64_t> total) {
  QueryResult r;
  r.columns = {Column{"id", "integer", false, std::nullopt, true}};
  for (std::size_t i = 0; i < n; ++i) r.rows.push_back(Row{CellValue::integer(static_cast<std::int64_t>(i))});
  r.total_rows = total;
  return r;
}

TEST(AgentSummary, TitleAndCutByRowCap) {
  struct Case {
    std::size_t rows;
    std::optional<std::uint64_t> total;
    std::uint32_t cap;
    std::string title;
    std::optional<std::string> last_line;
  };
  const Case cases[] = {
      {120, std::nullopt, 50, "[Query result: 120 row(s) returned, showing first 50]", "... (70 more rows not shown)"},
      {100, 1000, 50, "[Query result: 1000 row(s) returned, showing first 50]", "... (50 more rows not shown)"},
      {50, std::nullopt, 50, "[Query result: 50 row(s) returned]", std::nullopt},
      {100, 1000, 200, "[Query result: 1000 row(s) returned]", std::nullopt},
  };
  for (const auto& c : cases) {
    AgentConfig config;
    config.max_result_rows = c.cap;
    auto text = summarize_result_for_ai(numbered_rows(c.rows, c.total), config);
    EXPECT_TRUE(text.starts_with(c.title + "\n\n| id |\n| --- |\n| 0 |\n")) << text.substr(0, 120);
    const auto body_lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    const std::size_t shown = std::min<std::size_t>(c.cap, c.rows);
    if (c.last_line) {
      EXPECT_TRUE(text.ends_with("\n" + *c.last_line + "\n")) << text.substr(text.size() - 60);
      EXPECT_EQ(body_lines, 4 + shown + 2);
    } else {
      EXPECT_EQ(body_lines, 4 + shown);
    }
  }
}

TEST(AgentSummary, CellTexts) {
  const std::string long_text(300, 'a');
  std::string multi(199, 'x');
  multi += "\u00e9tail";  // byte 200 is the second byte of the accented letter
  struct Case {
    CellValue cell;
    std::string text;
  };
  const Case cases[] = {
      {CellValue::null(), "NULL"},
      {CellValue::boolean(false), "false"},
      {CellValue::integer(-42), "-42"},
      {CellValue::real(2.5), "2.5"},
      {CellValue::real(1e21), "1000000000000000000000"},
      {CellValue::real(3.0), "3"},
      {CellValue::text(long_text), std::string(200, 'a') + "..."},
      {CellValue::text(std::string(200, 'b')), std::string(200, 'b')},
      {CellValue::text(multi), std::string(199, 'x') + "..."},
      {CellValue::bytes(Bytes(16, 0)), "[BLOB 16 bytes]"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_cell_text(c.cell, 200), c.text);
}

// ---- the fence gate ----

TEST(FenceGate, NeverForwardsABadBlockWhereverThePiecesSplit) {
  const std::string answers[] = {
      "Sure:\n```python\nprint('hi')\n```",
      "```sql\nSELECT 1\n```\nthen ```js\nalert(1)\n```",
      "plain text with `one` and ``two`` backquotes",
      "```sql\nSELECT '```'\n```\n```Rust\nfn main() {}\n```",
      "```\nno tag\n```",
      "ends inside a tag line ```pyth",
      "ends inside an allowed tag line ```sq",
      "```json\n{}\n```",
  };
  for (const auto& a : answers) {
    const auto verdict = find_off_scope_code_language(a);
    for (std::size_t step = 1; step <= 7; ++step) {
      FenceGate gate;
      std::string out;
      for (std::size_t i = 0; i < a.size(); i += step) out += gate.feed(std::string_view(a).substr(i, step));
      out += gate.finish();
      EXPECT_EQ(gate.blocked(), verdict.has_value()) << a << " step " << step;
      if (!verdict) {
        EXPECT_EQ(out, a) << "step " << step;
      } else {
        EXPECT_TRUE(a.starts_with(out)) << out;
        EXPECT_EQ(out.find("```" + *verdict), std::string::npos) << out;
      }
    }
  }
}

// ---- the loop ----

class ScriptedProvider final : public ai::AiProvider {
 public:
  explicit ScriptedProvider(std::vector<std::string> answers) : answers_(std::move(answers)) {}
  std::string id() const override { return "scripted"; }
  std::string display_name() const override { return "Scripted"; }
  std::string model() const override { return "m"; }
  AsyncResult<std::vector<std::string>> list_models() const override { co_return std::vector<std::string>{"m"}; }
  AsyncResult<ai::AiResponse> generate_sql(std::string, std::string) const override { co_return next(); }
  AsyncResult<ai::AiResponse> chat(std::string, std::vector<ai::ChatMessage> messages, std::string) const override {
    record(messages, false);
    co_return next();
  }
  AsyncResult<ai::AiResponse> chat_stream(std::string, std::vector<ai::ChatMessage> messages, std::string,
                                          ai::DeltaSender sender) const override {
    record(messages, true);
    auto answer = next();
    for (std::size_t i = 0; i < answer.content.size(); i += 3) {
      std::string piece = answer.content.substr(i, 3);
      (void)co_await sender.send(std::move(piece));
    }
    co_return answer;
  }
  struct Call {
    std::vector<ai::ChatMessage> messages;
    bool streamed;
  };
  std::vector<Call> calls() const {
    std::lock_guard l(m_);
    return calls_;
  }

 private:
  void record(const std::vector<ai::ChatMessage>& messages, bool streamed) const {
    std::lock_guard l(m_);
    calls_.push_back(Call{messages, streamed});
  }
  ai::AiResponse next() const {
    std::lock_guard l(m_);
    std::string content = index_ < answers_.size() ? answers_[index_] : "done";
    ++index_;
    return ai::AiResponse{content, "m", "scripted", std::nullopt};
  }
  std::vector<std::string> answers_;
  mutable std::mutex m_;
  mutable std::size_t index_ = 0;
  mutable std::vector<Call> calls_;
};

struct LoopRun {
  std::vector<AgentEvent> events;
  std::vector<AgentStatement> statements;
  std::optional<ai::AiResponse> result;
};

template <class T>
const T* as(const AgentEvent& e) {
  return std::get_if<T>(&e);
}

template <class T>
const T* first_of(const std::vector<AgentEvent>& events) {
  for (const auto& e : events)
    if (const auto* t = as<T>(e)) return t;
  return nullptr;
}

// Runs one loop; answer(event) is called for every confirm_request and may answer it.
class AgentLoopTest : public ::testing::Test {
 protected:
  // The answers handed over, in order, for one confirm_request; none closes the approvals.
  using Answerer = std::function<std::vector<AgentApproval>(const agent_event::ConfirmRequest&)>;

  LoopRun run(std::vector<std::string> script, Answerer answer, bool review = false,
              std::function<Result<StatementResult>(const AgentStatement&)> outcome = nullptr) {
    provider = std::make_shared<ScriptedProvider>(std::move(script));
    LoopRun out;
    auto [etx, erx] = async::make_channel<AgentEvent>(kAgentEventCapacity);
    auto [atx, arx] = async::make_channel<AgentApproval>(1);
    AgentTurn turn;
    turn.config.review_all->store(review);
    turn.provider = provider;
    turn.model = "m";
    turn.conversation = {ai::ChatMessage{"user", "go"}};
    turn.system_prompt = "sys";
    turn.database_name = "SQLite";
    turn.database_type = DatabaseType::Sqlite;
    turn.run = [&out, outcome](AgentStatement st) -> AsyncResult<StatementResult> {
      out.statements.push_back(st);
      if (outcome) return [](Result<StatementResult> r) -> AsyncResult<StatementResult> { co_return r; }(outcome(st));
      return [](AgentStatement s) -> AsyncResult<StatementResult> {
        if (s.kind == AgentRunKind::Propose) co_return fail(AppError(errors::ConfirmationRequired{{"NON_READ_ONLY"}, ""}));
        if (s.kind == AgentRunKind::Approve) co_return fail(AppError(errors::ConfirmationRequired{{"NON_READ_ONLY"}, "tok"}));
        co_return StatementResult{AffectedRows{1, 2}};
      }(st);
    };
    turn.events = std::move(etx);
    turn.approvals = std::move(arx);
    lumvex::TestContext io;
    asio::co_spawn(io, run_agent_loop(std::move(turn)), [&](std::exception_ptr e, std::optional<ai::AiResponse> r) {
      if (e) std::rethrow_exception(e);
      out.result = std::move(r);
    });
    auto reader = [&out, &erx, &atx, answer]() -> Task<void> {
      for (;;) {
        auto ev = co_await erx.receive();
        if (!ev) break;
        if (const auto* ask = as<agent_event::ConfirmRequest>(*ev)) {
          auto replies = answer(*ask);
          if (replies.empty()) atx.reset();  // the socket went away
          for (auto& reply : replies) (void)co_await atx.send(std::move(reply));
        }
        out.events.push_back(std::move(*ev));
      }
    };
    asio::co_spawn(io, reader(), asio::detached);
    io.run();
    return out;
  }

  std::shared_ptr<ScriptedProvider> provider;
};

TEST_F(AgentLoopTest, ReadRunsAtOnceAndItsResultGoesBack) {
  auto r = run({"```sql\nSELECT 1\n```", "one row"}, [](const auto&) { return std::vector<AgentApproval>{}; }, false,
               [](const AgentStatement&) -> Result<StatementResult> { return StatementResult{numbered_rows(1, 1)}; });
  ASSERT_EQ(r.statements.size(), 1u);
  EXPECT_EQ(r.statements[0].kind, AgentRunKind::UnapprovedRead);
  std::vector<std::size_t> kinds;
  for (const auto& e : r.events) kinds.push_back(e.index());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), 1u), kinds.end());  // query_execute
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), 2u), kinds.end());  // query_result
  ASSERT_TRUE(as<agent_event::ResponseEnd>(r.events.back()));
  EXPECT_EQ(as<agent_event::ResponseEnd>(r.events.back())->answer.content, "one row");
  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].messages[1].role, "assistant");
  EXPECT_TRUE(calls[1].messages[2].content.starts_with("[Query result: 1 row(s) returned]"));
}

TEST_F(AgentLoopTest, WriteWaitsForItsOwnRequestIdAndSpendsTheToken) {
  std::string asked;
  auto r = run({"```sql\nDELETE FROM t\n```", "deleted"}, [&](const agent_event::ConfirmRequest& c) {
    asked = c.request_id;
    return std::vector<AgentApproval>{{c.request_id, true}};
  });
  ASSERT_EQ(r.statements.size(), 3u);
  EXPECT_EQ(r.statements[0].kind, AgentRunKind::Propose);
  EXPECT_EQ(r.statements[1].kind, AgentRunKind::Approve);
  EXPECT_EQ(r.statements[2].kind, AgentRunKind::ApprovedWrite);
  EXPECT_EQ(r.statements[2].token, "tok");
  EXPECT_EQ(asked.size(), 32u);
  const auto* affected = first_of<agent_event::QueryAffected>(r.events);
  ASSERT_NE(affected, nullptr);
  EXPECT_TRUE(provider->calls()[1].messages.back().content.starts_with("[Query executed successfully. 1 row(s)"));
}

TEST_F(AgentLoopTest, AnswersForOtherIdsAreIgnoredAndADenialReachesTheModel) {
  int asked = 0;
  auto r = run({"```sql\nDELETE FROM t\n```", "ok"}, [&](const agent_event::ConfirmRequest& c) {
    ++asked;
    return std::vector<AgentApproval>{{"x" + c.request_id.substr(1), true}, {c.request_id, false}};
  });
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(r.statements.size(), 1u);  // only the proposal
  EXPECT_EQ(provider->calls()[1].messages.back().content,
            "[The user DENIED execution of that query. Ask how they would like to proceed, or suggest a safer "
            "alternative.]");
}

TEST_F(AgentLoopTest, ClosingWhilePendingRunsNothing) {
  auto r = run({"```sql\nDELETE FROM t\n```", "never"}, [](const auto&) { return std::vector<AgentApproval>{}; });
  EXPECT_EQ(r.statements.size(), 1u);
  EXPECT_EQ(provider->calls().size(), 1u);
  EXPECT_TRUE(as<agent_event::ConfirmRequest>(r.events.back()));
}

TEST_F(AgentLoopTest, ReviewAllAsksForReadsToo) {
  auto r = run({"```sql\nSELECT 1\n```", "ok"}, [](const agent_event::ConfirmRequest& c) {
    EXPECT_EQ(c.dangers, std::vector<std::string>{"REVIEW_REQUESTED"});
    return std::vector<AgentApproval>{{c.request_id, true}};
  }, true, [](const AgentStatement& st) -> Result<StatementResult> {
    if (st.kind == AgentRunKind::Approve) return fail(AppError(errors::ConfirmationRequired{{"REVIEW_REQUESTED"}, "t"}));
    return StatementResult{numbered_rows(1, 1)};
  });
  ASSERT_EQ(r.statements.size(), 2u);
  EXPECT_EQ(r.statements[0].kind, AgentRunKind::Approve);
  EXPECT_EQ(r.statements[1].kind, AgentRunKind::ApprovedRead);
  EXPECT_EQ(r.statements[1].token, "t");
}

TEST_F(AgentLoopTest, SideChannelIsRefusedWithoutAsking) {
  auto r = run({"```sql\nSELECT pg_sleep(10)\n```", "ok"}, [](const auto&) {
    ADD_FAILURE() << "asked";
    return std::vector<AgentApproval>{};
  });
  EXPECT_TRUE(r.statements.empty());
  const auto* err = first_of<agent_event::QueryError>(r.events);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err->error.starts_with("Blocked by safety policy: query uses `PG_SLEEP`")) << err->error;
  EXPECT_TRUE(provider->calls()[1].messages.back().content.starts_with("[Query error: Blocked by safety policy"));
}

TEST_F(AgentLoopTest, IterationLimitEndsWithOneUnstreamedCall) {
  std::vector<std::string> script(11, "```sql\nSELECT 1\n```");
  auto r = run(script, [](const auto&) { return std::vector<AgentApproval>{}; }, false,
               [](const AgentStatement&) -> Result<StatementResult> { return StatementResult{numbered_rows(1, 1)}; });
  EXPECT_EQ(r.statements.size(), 10u);
  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 11u);
  EXPECT_FALSE(calls.back().streamed);
  EXPECT_TRUE(calls.back().messages.back().content.starts_with("[System: Maximum iteration limit reached."));
  ASSERT_TRUE(as<agent_event::ResponseEnd>(r.events.back()));
}

TEST_F(AgentLoopTest, OffTopicAnswerIsRefusedAndNeverStreamed) {
  auto r = run({"Here:\n```python\nimport os\n```"}, [](const auto&) { return std::vector<AgentApproval>{}; });
  std::string streamed;
  for (const auto& e : r.events)
    if (const auto* c = as<agent_event::Chunk>(e)) streamed += c->content;
  EXPECT_EQ(streamed.find("import"), std::string::npos) << streamed;
  EXPECT_NE(streamed.find("**Response blocked.** I'm a database assistant focused on **SQLite**"), std::string::npos);
  ASSERT_TRUE(r.result);
  EXPECT_TRUE(r.result->content.starts_with("I'm a database assistant"));
}

// ---- the statement path on a real SQLite file ----

class AgentSqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    // CTest runs each test in a process of its own, several at once: the file is the process's.
    path_ = std::filesystem::path(::testing::TempDir()) / ("agent_" + std::to_string(::getpid()) + ".db");
    std::filesystem::remove(path_);
    sqlite::SqliteDriverFactory factory;
    ConnectRequest req;
    req.type = DatabaseType::Sqlite;
    req.host = path_.string();
    req.create_if_missing = true;
    auto made = done(factory.create_driver(req));
    ASSERT_TRUE(made) << made.error().message();
    driver = *made;
    auto pin = done(driver->pin_connection());
    ASSERT_TRUE(pin);
    pinned = std::move(*pin);
    engine = query_engine_new(driver, QueryEngineDefaults{}, std::make_shared<NoopAuditSink>(), "s",
                              shared_query_history_new());
    ASSERT_TRUE(done(pinned->execute_with_limit("CREATE TABLE t (id INTEGER)", 0, LimitMode::ReadToEnd)));
  }
  void TearDown() override {
    pinned.reset();
    if (driver) done(driver->close());
    std::filesystem::remove(path_);
  }
  template <class T>
  T done(Task<T> task) {
    return testing::until_done(io, std::move(task));
  }
  Result<StatementResult> agent(std::string sql, AgentRunKind kind, std::optional<std::string> token = std::nullopt) {
    return done(run_agent_statement(engine, pinned, AgentStatement{std::move(sql), kind, std::move(token)}));
  }
  std::int64_t count() {
    auto r = agent("SELECT count(*) FROM t", AgentRunKind::UnapprovedRead);
    return r && r->rows() ? r->rows()->rows[0].cell(0).integer() : -1;
  }
  // What the user's yes gives: the token issued for this very text.
  std::string token_for(const std::string& sql) {
    auto given = agent(sql, AgentRunKind::Approve);
    const auto* need = given ? nullptr : std::get_if<errors::ConfirmationRequired>(&given.error().variant());
    EXPECT_NE(need, nullptr) << sql;
    return need ? need->confirmation_token : std::string();
  }
  Result<StatementResult> approved(const std::string& sql, AgentRunKind kind) { return agent(sql, kind, token_for(sql)); }

  // One agent turn on this file: the model's answers in order, each confirm_request answered
  // by `answer`.
  std::vector<AgentEvent> turn(std::vector<std::string> script,
                               std::function<std::optional<bool>(const agent_event::ConfirmRequest&)> answer) {
    auto provider = std::make_shared<ScriptedProvider>(std::move(script));
    auto [etx, erx] = async::make_channel<AgentEvent>(kAgentEventCapacity);
    auto [atx, arx] = async::make_channel<AgentApproval>(1);
    AgentTurn t;
    t.provider = provider;
    t.model = "m";
    t.conversation = {ai::ChatMessage{"user", "go"}};
    t.database_name = "SQLite";
    t.database_type = DatabaseType::Sqlite;
    t.run = [this](AgentStatement st) { return run_agent_statement(engine, pinned, std::move(st)); };
    t.events = std::move(etx);
    t.approvals = std::move(arx);
    std::vector<AgentEvent> events;
    bool finished = false;
    asio::co_spawn(io, run_agent_loop(std::move(t)), [&](std::exception_ptr e, std::optional<ai::AiResponse>) {
      if (e) std::rethrow_exception(e);
      finished = true;
    });
    bool drained = false;
    auto reader = [&events, &erx, &atx, &drained, answer]() -> Task<void> {
      for (;;) {
        auto ev = co_await erx.receive();
        if (!ev) break;
        if (const auto* ask = std::get_if<agent_event::ConfirmRequest>(&*ev)) {
          auto yes = answer(*ask);
          if (!yes) atx.reset();
          AgentApproval reply{ask->request_id, yes.value_or(false)};
          if (yes) (void)co_await atx.send(std::move(reply));
        }
        events.push_back(std::move(*ev));
      }
      drained = true;
    };
    asio::co_spawn(io, reader(), asio::detached);
    io.restart();
    while (!finished || !drained) io.run_one();
    return events;
  }

  lumvex::TestContext io;
  std::filesystem::path path_;
  DriverPtr driver;
  PinnedPtr pinned;
  QueryEngine engine;
};

TEST_F(AgentSqlite, ReadsSplitOnlyOutsideLiteralsAndLeaveTheConnectionWritable) {
  auto one = agent("SELECT 'a;b' AS x", AgentRunKind::UnapprovedRead);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->rows()->rows[0].cell(0).text(), "a;b");
  auto two = agent("SELECT 1; SELECT 2 AS second", AgentRunKind::UnapprovedRead);
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(two->rows()->columns[0].name, "second");
  // query_only is switched off again after the read.
  EXPECT_TRUE(done(pinned->execute_with_limit("INSERT INTO t VALUES (1)", 0, LimitMode::ReadToEnd)));
  EXPECT_EQ(count(), 1);
}

TEST_F(AgentSqlite, UnapprovedReadsCannotWrite) {
  auto raw = [this](const char* sql) { return done(pinned->execute_with_limit(sql, 10, LimitMode::ReadToEnd)); };
  auto free_pages = [&] {
    auto r = raw("PRAGMA freelist_count");
    return r && r->rows() && r->rows()->rows.size() == 1 ? r->rows()->rows[0].cell(0).integer() : -1;
  };
  // Freed pages that an incremental vacuum would give back: a PRAGMA the text rules take
  // for a read, but one that writes the file.
  ASSERT_TRUE(raw("PRAGMA auto_vacuum = INCREMENTAL"));
  ASSERT_TRUE(raw("VACUUM"));
  ASSERT_TRUE(raw("CREATE TABLE big (b BLOB)"));
  ASSERT_TRUE(raw("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 64) "
                  "INSERT INTO big SELECT randomblob(2000) FROM n"));
  ASSERT_TRUE(raw("DELETE FROM big"));
  const auto freed = free_pages();
  ASSERT_GT(freed, 0);

  struct Case {
    const char* sql;
    AgentRunKind kind;
    bool ok;
  };
  const Case cases[] = {
      {"PRAGMA incremental_vacuum", AgentRunKind::UnapprovedRead, false},
      {"INSERT INTO t VALUES (1)", AgentRunKind::UnapprovedRead, false},
      {"SELECT 1; PRAGMA incremental_vacuum", AgentRunKind::UnapprovedRead, false},
  };
  for (const auto& c : cases) {
    auto r = agent(c.sql, c.kind);
    EXPECT_EQ(r.has_value(), c.ok) << c.sql;
    EXPECT_EQ(free_pages(), freed) << c.sql;
    EXPECT_EQ(count(), 0) << c.sql;
  }
  // The guard is the connection's own switch, on only while the unapproved read runs.
  auto on = agent("PRAGMA query_only", AgentRunKind::UnapprovedRead);
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_EQ(on->rows()->rows[0].cell(0).integer(), 1);
  auto off = approved("PRAGMA query_only", AgentRunKind::ApprovedRead);
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_EQ(off->rows()->rows[0].cell(0).integer(), 0);
  // Reviewed and approved, the same PRAGMA runs.
  EXPECT_TRUE(approved("PRAGMA incremental_vacuum", AgentRunKind::ApprovedRead));
  EXPECT_LT(free_pages(), freed);
}

TEST_F(AgentSqlite, ApprovedTextFailingMidwayIsRolledBackWhole) {
  const std::string sql = "INSERT INTO t VALUES (1); CREATE TABLE made (x); INSERT INTO nowhere VALUES (1)";
  auto proposed = agent(sql, AgentRunKind::Approve);
  ASSERT_FALSE(proposed);
  const auto* need = std::get_if<errors::ConfirmationRequired>(&proposed.error().variant());
  ASSERT_NE(need, nullptr);
  auto r = agent(sql, AgentRunKind::ApprovedWrite, need->confirmation_token);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Query failed: Statement 3 of 3 failed: ")) << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with("The transaction was rolled back: none of the 3 statements was applied."))
      << r.error().message();
  EXPECT_EQ(count(), 0);
  EXPECT_FALSE(pinned->in_transaction());
  auto made = agent("SELECT count(*) FROM sqlite_master WHERE name = 'made'", AgentRunKind::UnapprovedRead);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->rows()->rows[0].cell(0).integer(), 0);
}

TEST_F(AgentSqlite, ApprovedWriteSpendsItsOneTokenForTheWholeText) {
  const std::string sql = "INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)";
  auto proposed = agent(sql, AgentRunKind::Approve);
  ASSERT_FALSE(proposed);
  const auto* need = std::get_if<errors::ConfirmationRequired>(&proposed.error().variant());
  ASSERT_NE(need, nullptr);
  EXPECT_EQ(count(), 0);
  auto ran = agent(sql, AgentRunKind::ApprovedWrite, need->confirmation_token);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(count(), 2);
  EXPECT_FALSE(agent(sql, AgentRunKind::ApprovedWrite, need->confirmation_token));  // single use
  EXPECT_FALSE(agent(sql, AgentRunKind::ApprovedWrite, "made-up"));
  EXPECT_FALSE(agent(sql, AgentRunKind::ApprovedWrite));
  EXPECT_EQ(count(), 2);
}

TEST_F(AgentSqlite, NothingApprovedRunsWithoutTheTokenIssuedForIt) {
  const std::string one = "INSERT INTO t VALUES (1)";
  const std::string two = "INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)";
  const std::string other = token_for("INSERT INTO t VALUES (3)");
  struct Case {
    std::string sql;
    AgentRunKind kind;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {one, AgentRunKind::ApprovedWrite, std::nullopt},
      {two, AgentRunKind::ApprovedWrite, std::nullopt},
      {"SELECT 1", AgentRunKind::ApprovedRead, std::nullopt},
      {one, AgentRunKind::ApprovedWrite, "made-up"},
      {one, AgentRunKind::ApprovedWrite, other},  // issued for another text
      {"SELECT 1", AgentRunKind::ApprovedRead, "made-up"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(agent(c.sql, c.kind, c.token)) << c.sql;
    EXPECT_EQ(count(), 0) << c.sql;
  }
  // Asking runs nothing and issues nothing.
  auto asked = agent(one, AgentRunKind::Propose);
  ASSERT_FALSE(asked);
  const auto* need = std::get_if<errors::ConfirmationRequired>(&asked.error().variant());
  ASSERT_NE(need, nullptr);
  EXPECT_EQ(need->operations, std::vector<std::string>{"NON_READ_ONLY"});
  EXPECT_EQ(need->confirmation_token, "");
  EXPECT_EQ(engine.confirmations->pending_count(), 0u);
  // The token of the yes runs the text once.
  const std::string token = token_for(one);
  EXPECT_TRUE(agent(one, AgentRunKind::ApprovedWrite, token));
  EXPECT_EQ(count(), 1);
  EXPECT_FALSE(agent(one, AgentRunKind::ApprovedWrite, token));
  EXPECT_EQ(count(), 1);
}

TEST_F(AgentSqlite, AnApprovalGivenLongAfterTheQuestionStillRuns) {
  ManualClock clock;
  engine = query_engine_with_confirmations(engine, confirmation_store_new(clock));
  const auto events = turn({"```sql\nINSERT INTO t VALUES (7)\n```", "Added."}, [&](const auto&) {
    clock.advance(std::chrono::minutes(20));  // far past a token's life
    return std::optional<bool>(true);
  });
  EXPECT_EQ(first_of<agent_event::QueryError>(events), nullptr)
      << first_of<agent_event::QueryError>(events)->error;
  ASSERT_NE(first_of<agent_event::QueryAffected>(events), nullptr);
  EXPECT_EQ(count(), 1);
}

}  // namespace
}  // namespace lumvex::ops
