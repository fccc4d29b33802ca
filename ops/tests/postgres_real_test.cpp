// Against a real PostgreSQL started by scripts/services (LUMVEX_TEST_PG_* variables); skipped
// when none is configured.
#ifdef LUMVEX_OPS_HAVE_LIBPQ

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <libpq-fe.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lumvex/core/async/test_context.hpp"
#include "lumvex/ops/export/result_export.hpp"
#include "lumvex/ops/query/engine.hpp"
#include "lumvex/ops/query/safety.hpp"
#include "lumvex/postgres/postgres_driver.hpp"
#include "engine_runs.hpp"
#include "stub_driver.hpp"

namespace lumvex::ops {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T>
T run(Task<T> task) {
  lumvex::TestContext io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  return std::move(*out);
}

const char* env(const char* name) { return std::getenv(name); }

// Password and database may be unset; host, port and user must all be present.
bool configured() { return env("LUMVEX_TEST_PG_HOST") && env("LUMVEX_TEST_PG_PORT") && env("LUMVEX_TEST_PG_USER"); }

using ConnPtr = std::unique_ptr<PGconn, decltype(&PQfinish)>;

ConnPtr connect_pg() {
  // Both arrays end with nullptr, and libpq stops reading at the first null keyword.
  const char* keys[] = {"host", "port", "user", "password", "dbname", "connect_timeout", nullptr};
  const char* values[] = {env("LUMVEX_TEST_PG_HOST"), env("LUMVEX_TEST_PG_PORT"), env("LUMVEX_TEST_PG_USER"),
                          env("LUMVEX_TEST_PG_PASSWORD"), env("LUMVEX_TEST_PG_DATABASE"), "10", nullptr};
  // The final 0 tells libpq not to expand dbname as a connection string.
  ConnPtr c(PQconnectdbParams(keys, values, 0), &PQfinish);
  // A failed connection is recorded as a test failure but still returned, so later statements on
  // it fail too.
  if (PQstatus(c.get()) != CONNECTION_OK) ADD_FAILURE() << PQerrorMessage(c.get());
  return c;
}

// Runs one text the way a driver sends free-form SQL (simple query protocol).
Result<StatementResult> exec_text(PGconn* conn, const std::string& sql) {
  // With several statements in one text, PQexec stops at the first error and returns only the last
  // result. Callers therefore judge effects by reading the server's state, not by this result.
  PGresult* res = PQexec(conn, sql.c_str());
  const auto status = PQresultStatus(res);
  Result<StatementResult> out = StatementResult{AffectedRows{}};
  if (status == PGRES_TUPLES_OK) {
    QueryResult q;
    for (int c = 0; c < PQnfields(res); ++c) q.columns.push_back(Column{PQfname(res, c), "", true, {}, false});
    for (int r = 0; r < PQntuples(res); ++r) {
      Row row;
      for (int c = 0; c < PQnfields(res); ++c) {
        if (PQgetisnull(res, r, c)) {
          row.push_back(CellValue::null());
          continue;
        }
        // Values arrive as text, whatever the column type.
        const std::string v = PQgetvalue(res, r, c);
        switch (PQftype(res, c)) {
          // Only these type codes are converted, to integer, boolean or real cells. Everything
          // else, numeric and jsonb included, stays text. strtod also reads the server's "NaN" and
          // "-Infinity" spellings.
          case 20: case 21: case 23: row.push_back(CellValue::integer(std::stoll(v))); break;
          case 16: row.push_back(CellValue::boolean(v == "t")); break;
          case 700: case 701: row.push_back(CellValue::real(std::strtod(v.c_str(), nullptr))); break;
          default: row.push_back(CellValue::text(v));
        }
      }
      q.rows.push_back(std::move(row));
    }
    out = StatementResult{std::move(q)};
  } else if (status == PGRES_COMMAND_OK) {
    const char* n = PQcmdTuples(res);
    // PQcmdTuples gives an empty string for commands with no row count, and those report 0.
    out = StatementResult{AffectedRows{n && *n ? std::stoull(n) : 0, 0}};
  } else {
    out = fail(AppError::query(PQresultErrorMessage(res)));
  }
  // Freed on every path, after the strings above were copied into the result.
  PQclear(res);
  return out;
}

// A pinned connection that owns one libpq connection for its lifetime, so settings such as
// search_path persist between calls. The limit and mode are ignored, so every text is read to its
// end. The blocking libpq work runs through run_blocking.
class PgPinned : public PinnedConnection {
 public:
  PgPinned() : conn_(connect_pg()) {}
  AsyncResult<StatementResult> execute_with_limit(std::string_view sql, std::uint32_t, LimitMode) override {
    std::string text(sql);
    // The text is copied into the lambda because the string_view need not outlive the suspension.
    auto work = [this, text] { return exec_text(conn_.get(), text); };
    auto r = co_await run_blocking(work);
    co_return r;
  }
  // Holds libpq's cancel object, taken from the connection and freed with the handle. cancel()
  // sends the request on a blocking thread and ignores any error text written to err.
  class Cancel : public CancelHandle {
   public:
    explicit Cancel(PGcancel* c) : c_(c) {}
    ~Cancel() override { PQfreeCancel(c_); }
    Task<void> cancel() override {
      auto work = [this] {
        char err[256];
        PQcancel(c_, err, sizeof err);
      };
      co_await run_blocking(work);
    }

   private:
    PGcancel* c_;
  };
  // PQgetCancel takes its own copy of what a cancel needs, so the handle works while the
  // connection is busy in PQexec.
  std::unique_ptr<CancelHandle> cancel_handle() override { return std::make_unique<Cancel>(PQgetCancel(conn_.get())); }
  void mark_broken() override { broken = true; }
  bool is_usable() const override { return !broken && PQstatus(conn_.get()) == CONNECTION_OK; }
  // Used to find this connection's row in pg_stat_activity.
  int backend_pid() const { return PQbackendPID(conn_.get()); }

  bool broken = false;

 private:
  ConnPtr conn_;
};

// Each unpinned statement opens a new connection, runs, and closes it when `once` leaves scope.
// Session settings therefore never carry over from one such statement to the next.
class PgDriver : public testing::StubDriver {
 public:
  AsyncResult<StatementResult> execute_with_limit(std::string_view sql, std::uint32_t limit, LimitMode mode) override {
    PgPinned once;
    auto r = co_await once.execute_with_limit(sql, limit, mode);
    co_return r;
  }
};

// Keeps every audit entry so tests can count and inspect them.
class RecordingAudit : public AuditSink {
 public:
  AsyncVoid record(AuditEntry e) override {
    entries.push_back(std::move(e));
    co_return VoidResult{};
  }
  std::vector<AuditEntry> entries;
};

// The admin connection is separate from the connections under test. Its reads see only committed
// changes, which is what fingerprint() compares.
class PostgresReal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!configured()) GTEST_SKIP() << "LUMVEX_TEST_PG_* not set (run scripts/services start)";
    admin_ = connect_pg();
    reset();
  }

  void TearDown() override {
    if (admin_) {
      // admin_ is still null after a skip, so nothing is dropped then.
      EXPECT_TRUE(exec_text(admin_.get(), S("DROP SCHEMA IF EXISTS ops_probe CASCADE")));
    }
  }

  // Each test process works in a schema of its own, so tests may run in parallel.
  static std::string S(std::string sql) {
    // Built once per process from the pid, so parallel test processes never share a schema.
    static const std::string schema = "ops_probe_" + std::to_string(::getpid());
    // The search resumes past the inserted name, so the "ops_probe" inside "ops_probe_1234" is not
    // replaced again.
    for (std::size_t at = sql.find("ops_probe"); at != std::string::npos; at = sql.find("ops_probe", at + schema.size())) {
      // 9 is the length of "ops_probe". With pid 1234, "ops_probe.t" becomes "ops_probe_1234.t".
      sql.replace(at, 9, schema);
    }
    return sql;
  }

  void reset() {
    // Quiets the notice from DROP IF EXISTS, then rebuilds t with rows 1, 2, 3 and an empty t2.
    ASSERT_TRUE(exec_text(admin_.get(),
                          S("SET client_min_messages = warning; DROP SCHEMA IF EXISTS ops_probe CASCADE; CREATE SCHEMA ops_probe;"
                            "CREATE TABLE ops_probe.t (id int); INSERT INTO ops_probe.t VALUES (1), (2), (3);"
                            "CREATE TABLE ops_probe.t2 (id int);")));
  }

  std::string scalar_text(const std::string& sql) {
    auto r = exec_text(admin_.get(), sql);
    // "?" stands for a failed query or no rows, and "-" for SQL NULL. The cell must be text, which
    // the callers ensure with ::text casts or string_agg.
    if (!r || !r->rows() || r->rows()->rows.empty()) return "?";
    const auto& cell = r->rows()->rows[0][0];
    return cell.is_null() ? "-" : std::get<std::string>(cell.v);
  }

  // Tables of the probe schema and the contents of t: what any write would change.
  std::string fingerprint() {
    // A fresh schema gives "t,t2:1,2,3"; after DROP TABLE t it gives "t2:-".
    std::string tables = scalar_text(
        S("SELECT string_agg(table_name::text, ',' ORDER BY table_name) FROM information_schema.tables"
          " WHERE table_schema = 'ops_probe'"));
    std::string rows = "-";
    // Table t is read only while it exists, as in "t" or "t,t2,t3", so its absence gives "-"
    // instead of a failed query.
    if (tables == "t" || tables.starts_with("t,")) {
      rows = scalar_text(S("SELECT string_agg(id::text, ',' ORDER BY id) FROM ops_probe.t"));
    }
    return tables + ":" + rows;
  }

  ConnPtr admin_{nullptr, &PQfinish};
};

struct ProofCase {
  std::string setup;  // run first on the same connection
  std::string sql;
  bool writes;
};

// Each case records whether the server really changes anything. Any case that writes must be
// refused by is_read_only_sql. Cases that don't write leave the classifier's answer unchecked.
TEST_F(PostgresReal, classifier_verdicts_match_what_the_server_does) {
  const std::vector<ProofCase> cases = {
      {"", "SELECT '/*'; DROP TABLE t; SELECT '*/'", true},
      {"", "SELECT $$--$$; DROP TABLE t", true},
      {"", "SELECT 1 # 1; DROP TABLE t", true},
      {"", "/* /* */ SELECT 1 -- */ DROP TABLE t", true},
      {"", "EXPLAIN ANALYZE DELETE FROM t", true},
      {"", "SELECT * INTO t3 FROM t", true},
      {"", "SELECT E'a'\n'\\'' ; DROP TABLE t; --'", true},
      {"", "SELECT 1 --x\r; DROP TABLE t", true},
      {"SET standard_conforming_strings = off", "SELECT 'a\\'; DROP TABLE t; --'", false},
      {"", "SELECT 'a\\'; DROP TABLE t; --'", true},
      {"", "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", true},
      {"", "SELECT 'DROP TABLE t; DELETE FROM t2'", false},
      {"", "SELECT $tag$ $$ ; DROP TABLE t $tag$", false},
      {"", "SELECT /* a /* nested */ DROP TABLE t */ 1", false},
      {"", "SELECT E'it\\'s; DROP TABLE t'", false},
      {"", "SELECT 'a'\n'b'; SELECT 2", false},
      {"", "SHOW search_path", false},
      {"", "EXPLAIN SELECT * FROM t", false},
      {"", "SET search_path TO ops_probe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    reset();
    const std::string before = fingerprint();
    // A fresh connection per case keeps a setup setting, such as standard_conforming_strings, out
    // of later cases.
    ConnPtr conn = connect_pg();
    // Points unqualified names like t at the probe schema.
    ASSERT_TRUE(exec_text(conn.get(), S("SET search_path TO ops_probe")));
    if (!c.setup.empty()) {
      ASSERT_TRUE(exec_text(conn.get(), c.setup));
    }
    // Errors here are only traced; the verdict comes from comparing fingerprints below.
    const auto outcome = exec_text(conn.get(), c.sql);
    SCOPED_TRACE(outcome ? std::string("ran") : outcome.error().message());
    const bool wrote = fingerprint() != before;
    EXPECT_EQ(wrote, c.writes) << "the server's behaviour is not what the case says";
    if (wrote) {
      EXPECT_FALSE(is_read_only_sql(c.sql, DatabaseType::Postgres));
    }
  }
}

// Runs the engine over PgDriver with one PgPinned connection. The search_path is set once on that
// connection and stays for every pinned run.
class PostgresEngine : public PostgresReal {
 protected:
  void SetUp() override {
    PostgresReal::SetUp();
    if (IsSkipped()) return;
    pinned = std::make_shared<PgPinned>();
    const std::string path = S("SET search_path TO ops_probe");
    ASSERT_TRUE(run(pinned->execute_with_limit(path, 0, LimitMode::MayStop)));
    engine = query_engine_new(std::make_shared<PgDriver>(), QueryEngineDefaults{}, audit, "session-pg",
                              shared_query_history_new());
    engine.target = QueryTarget{env("LUMVEX_TEST_PG_DATABASE"), S("ops_probe")};
  }

  bool user_runs_here(const std::string& sql) {
    lumvex::TestContext io;
    auto r = testing::user_runs(io, engine, pinned, sql);
    // Keeps only whether the run succeeded and drops the error.
    return r.has_value();
  }

  std::shared_ptr<PgPinned> pinned;
  std::shared_ptr<RecordingAudit> audit = std::make_shared<RecordingAudit>();
  QueryEngine engine;
};

TEST_F(PostgresEngine, drop_needs_a_token_and_runs_once_with_it) {
  const std::string sql = "DROP TABLE t";
  const std::string before = fingerprint();
  auto r = run(execute_query(engine, pinned, sql));
  // The first run is refused, asking for confirmation of DROP with a 32-character token, and
  // changes nothing.
  ASSERT_FALSE(r);
  const auto* need = r.error().get_if<errors::ConfirmationRequired>();
  ASSERT_NE(need, nullptr);
  EXPECT_EQ(need->operations, std::vector<std::string>{"DROP"});
  ASSERT_EQ(need->confirmation_token.size(), 32U);
  EXPECT_EQ(fingerprint(), before);

  ASSERT_TRUE(run(execute_confirmed_query(engine, pinned, sql, need->confirmation_token)));
  // Only t2 is left, and it has no rows to show.
  EXPECT_EQ(fingerprint(), "t2:-");
  ASSERT_EQ(audit->entries.size(), 1U);
  EXPECT_EQ(audit->entries[0].action, AuditAction::QueryConfirmed);
  EXPECT_EQ(audit->entries[0].details, sql);
  // The token works once: reusing it fails and adds no audit entry.
  EXPECT_FALSE(run(execute_confirmed_query(engine, pinned, sql, need->confirmation_token)));
  EXPECT_EQ(audit->entries.size(), 1U);
}

TEST_F(PostgresEngine, functions_that_write_behind_a_select_wait_for_confirmation) {
  // Makes a sequence and a large object holding 'kept', and returns the object's id as text.
  const std::string lo = scalar_text(S("CREATE SEQUENCE ops_probe.s; SELECT lo_from_bytea(0, 'kept')::text"));
  ASSERT_NE(lo, "?");
  auto state = [&] {
    // Combines the sequence's last_value and is_called with whether the large object still exists,
    // so any of the calls below would show up here.
    return scalar_text(S("SELECT last_value || '/' || is_called FROM ops_probe.s")) + " " +
           scalar_text("SELECT count(*)::text FROM pg_largeobject_metadata WHERE oid = " + lo);
  };
  const std::string before = state();
  // Each text is a SELECT whose function changes server state. Each must be held back as
  // NON_READ_ONLY, with the state unchanged.
  const std::string cases[] = {
      S("SELECT setval('ops_probe.s', 42)"),
      S("SELECT nextval('ops_probe.s') FROM generate_series(1, 3)"),
      "SELECT lo_unlink(" + lo + ")",
      "SELECT lowrite(lo_open(" + lo + ", 131072), 'x')",
      "SELECT pg_cancel_backend(pg_backend_pid())",
  };
  for (const auto& sql : cases) {
    auto r = run(execute_query(engine, pinned, sql));
    ASSERT_FALSE(r) << sql;
    const auto* need = r.error().get_if<errors::ConfirmationRequired>();
    ASSERT_NE(need, nullptr) << sql << ": " << r.error().message();
    EXPECT_EQ(need->operations, std::vector<std::string>{"NON_READ_ONLY"}) << sql;
    EXPECT_EQ(state(), before) << sql;
  }
  // Confirmed, it runs.
  EXPECT_TRUE(user_runs_here(cases[0]));
  EXPECT_EQ(scalar_text(S("SELECT last_value::text FROM ops_probe.s")), "42");
}

TEST_F(PostgresEngine, pinned_sleep_times_out_and_leaves_backend_idle) {
  // A 60-second sleep against a 2-second timeout. The run must fail at or after 2s and before the
  // cancel grace period ends.
  engine.settings.query_timeout = 2s;
  const auto start = std::chrono::steady_clock::now();
  auto r = run(execute_query(engine, pinned, "SELECT pg_sleep(60)"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError(errors::QueryTimeout{2}));
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 2s + engine.settings.cancel_grace);
  // A cancelled query must not mark the connection broken.
  EXPECT_FALSE(pinned->broken);
  auto state = exec_text(admin_.get(), "SELECT state FROM pg_stat_activity WHERE pid = " +
                                           std::to_string(pinned->backend_pid()));
  ASSERT_TRUE(state && state->rows() && state->rows()->rows.size() == 1);
  // "idle" shows the cancel reached the server and the sleep ended, so the next query on the same
  // connection runs.
  EXPECT_EQ(std::get<std::string>(state->rows()->rows[0][0].v), "idle");
  EXPECT_TRUE(run(execute_query(engine, pinned, "SELECT 1")));
}

TEST_F(PostgresEngine, read_only_mode_runs_reads_in_a_read_only_transaction) {
  // The function inserts into t, so calling it writes even though the text is a SELECT.
  ASSERT_TRUE(exec_text(admin_.get(), S("CREATE FUNCTION ops_probe.bump() RETURNS int LANGUAGE sql AS "
                                         "'INSERT INTO ops_probe.t VALUES (99) RETURNING 1'")));
  engine.settings.read_only = true;
  const std::string before = fingerprint();
  // The classifier cannot see into the function; the server's read-only transaction can.
  auto r = run(execute_query(engine, pinned, "SELECT bump()"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("read-only transaction"), std::string::npos) << r.error().message();
  EXPECT_EQ(fingerprint(), before);
  EXPECT_TRUE(run(execute_query(engine, pinned, "SELECT count(*) FROM t")));
  const std::string path = S("SET search_path TO ops_probe");
  // Setting search_path is still allowed in read-only mode.
  EXPECT_TRUE(run(execute_query(engine, pinned, path)));
  // RESET inside the engine's read-only transaction would make it read-write for the rest.
  for (const char* sql : {"RESET transaction_read_only; SELECT bump()", "RESET ROLE; SELECT 1"}) {
    auto reset = run(execute_query(engine, pinned, sql));
    ASSERT_FALSE(reset) << sql;
    // Each RESET text is refused as ReadOnlyMode before it runs, so bump() never inserts.
    EXPECT_TRUE(reset.error().is<errors::ReadOnlyMode>()) << sql << ": " << reset.error().message();
    EXPECT_EQ(fingerprint(), before) << sql;
  }
}

// The engine over the real PostgreSQL driver and its pinned connection, with the default
// settings the query routes use.
class PostgresDriverEngine : public PostgresReal {
 protected:
  void SetUp() override {
    PostgresReal::SetUp();
    if (IsSkipped()) return;
    ConnectRequest req;
    req.type = DatabaseType::Postgres;
    req.host = env("LUMVEX_TEST_PG_HOST");
    // atoi yields 0 for unreadable text.
    req.port = static_cast<std::uint16_t>(std::atoi(env("LUMVEX_TEST_PG_PORT")));
    req.username = env("LUMVEX_TEST_PG_USER");
    // An unset password becomes an empty secret.
    req.password = SecretString(env("LUMVEX_TEST_PG_PASSWORD") ? env("LUMVEX_TEST_PG_PASSWORD") : "");
    req.database = env("LUMVEX_TEST_PG_DATABASE");
    req.ssl_mode = SslMode::Disable;
    auto made = until_done(postgres::PostgresDriverFactory().create_driver(req));
    ASSERT_TRUE(made) << made.error().message();
    driver = *made;
    auto pin = until_done(driver->pin_connection());
    ASSERT_TRUE(pin) << pin.error().message();
    pinned = std::move(*pin);
    engine = query_engine_new(driver, QueryEngineDefaults{}, audit, "session-pg", shared_query_history_new());
    engine.target = QueryTarget{env("LUMVEX_TEST_PG_DATABASE"), S("ops_probe")};
  }
  void TearDown() override {
    // The pinned connection is released before the driver closes. The base class then drops the
    // schema over its own connection.
    pinned.reset();
    if (driver) until_done(driver->close());
    PostgresReal::TearDown();
  }

  template <class T>
  T until_done(Task<T> task) {
    return testing::until_done(io, std::move(task));
  }
  Result<StatementResult> user_runs(const std::string& sql) { return testing::user_runs(io, engine, pinned, sql); }

  // count(*) is cast to text so scalar_text can read it.
  std::string count_of(const std::string& table) { return scalar_text(S("SELECT count(*)::text FROM " + table)); }

  lumvex::TestContext io;
  DriverPtr driver;
  PinnedPtr pinned;
  std::shared_ptr<RecordingAudit> audit = std::make_shared<RecordingAudit>();
  QueryEngine engine;
};

TEST_F(PostgresDriverEngine, writes_are_never_cut_and_plain_reads_are) {
  // t2 gets 3503 rows, the count every write below copies.
  ASSERT_TRUE(exec_text(admin_.get(), S("INSERT INTO ops_probe.t2 SELECT generate_series(1, 3503)")));
  struct Case {
    std::string sql;
    std::size_t rows;    // rows answered (0: an affected count is expected)
    bool truncated;
    std::string table;   // then holds `count` rows
    std::string count;
  };
  // The two plain writes report 3503 affected rows and copy everything, taking t3 to 3503 and then
  // 7006. The INSERT with RETURNING answers all 3503 rows uncut, taking t3 to 10509. A write
  // followed by a large read still inserts, giving t 4 rows, while its answer stops at 10000 rows
  // flagged truncated. A plain read stops at 1000.
  const std::vector<Case> cases = {
      {S("SELECT * INTO ops_probe.t3 FROM ops_probe.t2"), 0, false, "ops_probe.t3", "3503"},
      {S("WITH s AS (SELECT id FROM ops_probe.t2) INSERT INTO ops_probe.t3 SELECT id FROM s"), 0, false,
       "ops_probe.t3", "7006"},
      {S("WITH ins AS (INSERT INTO ops_probe.t3 SELECT id FROM ops_probe.t2 RETURNING id) SELECT id FROM ins"), 3503,
       false, "ops_probe.t3", "10509"},
      {S("INSERT INTO ops_probe.t VALUES (4); SELECT generate_series(1, 30000) AS g"), 10000, true, "ops_probe.t",
       "4"},
      {S("SELECT * FROM ops_probe.t2"), 1000, true, "ops_probe.t2", "3503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = user_runs(c.sql);
    ASSERT_TRUE(r) << r.error().message();
    if (c.rows == 0) {
      ASSERT_TRUE(r->affected());
      EXPECT_EQ(r->affected()->affected_rows, 3503U);
    } else {
      ASSERT_TRUE(r->rows());
      EXPECT_EQ(r->rows()->rows.size(), c.rows);
      EXPECT_EQ(r->rows()->truncated, c.truncated);
    }
    EXPECT_EQ(count_of(c.table), c.count);
  }

  // A long plain read is limited on the server, so it ends at once.
  const auto start = std::chrono::steady_clock::now();
  // Fifty million rows end within 5 seconds only if the limit is applied on the server.
  auto cut = user_runs("SELECT generate_series(1, 50000000) AS g");
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->rows()->rows.size(), 1000U);
  EXPECT_TRUE(cut->rows()->truncated);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(PostgresDriverEngine, a_read_calling_a_function_that_writes_runs_whole) {
  ASSERT_TRUE(exec_text(admin_.get(), S("CREATE SEQUENCE ops_probe.s; CREATE FUNCTION ops_probe.bump() RETURNS int "
                                         "LANGUAGE sql AS 'INSERT INTO ops_probe.t2 VALUES (1) RETURNING 1'")));
  struct Case {
    std::string sql;
    std::string check;  // what the calls changed
    std::string want;
  };
  const Case cases[] = {
      {S("SELECT nextval('ops_probe.s') FROM generate_series(1, 5000)"), S("SELECT last_value::text FROM ops_probe.s"),
       "5000"},
      // A function nothing can vouch for gets no limit clause either.
      {S("SELECT ops_probe.bump() FROM generate_series(1, 2000)"), S("SELECT count(*)::text FROM ops_probe.t2"),
       "2000"},
  };
  for (const auto& c : cases) {
    auto r = user_runs(c.sql);
    ASSERT_TRUE(r) << c.sql << ": " << r.error().message();
    ASSERT_TRUE(r->rows()) << c.sql;
    // Run to its end, as a text that writes: every call made, every row answered up to the
    // fetch cap.
    EXPECT_EQ(std::to_string(r->rows()->rows.size()), c.want) << c.sql;
    EXPECT_EQ(scalar_text(c.check), c.want) << c.sql;
  }
}

TEST_F(PostgresDriverEngine, read_only_mode_leaves_the_users_transaction_alone) {
  // Opens the user's own transaction on the pinned connection, holding an uncommitted insert.
  ASSERT_TRUE(until_done(pinned->execute_with_limit("BEGIN", 0, LimitMode::ReadToEnd)));
  ASSERT_TRUE(until_done(pinned->execute_with_limit(S("INSERT INTO ops_probe.t VALUES (42)"), 0, LimitMode::ReadToEnd)));
  ASSERT_TRUE(pinned->in_transaction());
  engine.settings.read_only = true;
  auto r = until_done(execute_query(engine, pinned, S("SELECT count(*) FROM ops_probe.t")));
  ASSERT_FALSE(r);
  // Read-only mode refuses to run inside the user's transaction and leaves it open.
  EXPECT_EQ(r.error(), AppError::query("Read-only mode cannot run a statement inside an open transaction; "
                                       "commit or roll back first"));
  EXPECT_TRUE(pinned->in_transaction());
  ASSERT_TRUE(until_done(pinned->execute_with_limit("ROLLBACK", 0, LimitMode::ReadToEnd)));
  // After the rollback, t is back to its three rows.
  EXPECT_EQ(count_of("ops_probe.t"), "3");

  // With the transaction ended, reads run again inside the engine's own read-only one.
  EXPECT_FALSE(pinned->in_transaction());
  auto again = until_done(execute_query(engine, pinned, S("SELECT count(*) FROM ops_probe.t")));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(pinned->in_transaction());
}

TEST_F(PostgresReal, exported_insert_script_replays_with_psql_to_the_same_rows) {
  // The source rows hold edge values: the largest int8, quotes and backslashes, escape sequences,
  // non-ASCII text, a numeric with more digits than a double holds, NaN, -Infinity and -0.0
  // floats, JSON, and NULLs.
  ASSERT_TRUE(exec_text(admin_.get(),
                        S("CREATE TABLE ops_probe.src (id int8, name text, price numeric, ok bool, ratio float8, doc jsonb);"
                        "CREATE TABLE ops_probe.dst (LIKE ops_probe.src);"
                        "INSERT INTO ops_probe.src VALUES"
                        " (9223372036854775807, 'O''Brien \\ back\\slash', 1.50, true, 0.1, '{\"a\": [1, 2.50]}'),"
                        " (-1, E'line\\nbreak\\ttab \"q\"', 12345678901234567890.123, false, 'NaN', 'null'),"
                        " (0, 'ünïcødé ✓', NULL, NULL, '-Infinity', NULL),"
                        " (NULL, '', 0, false, -0.0, '[]')")));
  auto rows = exec_text(admin_.get(), S("SELECT * FROM ops_probe.src"));
  ASSERT_TRUE(rows && rows->rows());
  // Numeric and jsonb columns come back from exec_text as text cells, so the script carries them
  // as quoted literals.
  const std::string script = export_sql(PgDriver(), S("ops_probe"), "dst", *rows->rows());
  // The file name includes the per-process schema name, so parallel processes write separate
  // files.
  const std::string path = ::testing::TempDir() + S("ops_probe.sql");
  std::ofstream(path, std::ios::binary) << script;

  ::setenv("PGPASSWORD", env("LUMVEX_TEST_PG_PASSWORD"), 1);
  // -X skips any psqlrc file, and ON_ERROR_STOP=1 makes the first failing statement give psql a
  // nonzero exit.
  const std::string cmd = std::string("psql -X -q -v ON_ERROR_STOP=1 -h ") + env("LUMVEX_TEST_PG_HOST") + " -p " +
                          env("LUMVEX_TEST_PG_PORT") + " -U " + env("LUMVEX_TEST_PG_USER") + " -d " +
                          env("LUMVEX_TEST_PG_DATABASE") + " -f " + path + " > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << script;
  // EXCEPT ALL in both directions counts rows missing from either table, duplicates included. The
  // sum is 0 only when both tables hold the same rows the same number of times.
  auto diff = exec_text(admin_.get(),
                        S("SELECT (SELECT count(*) FROM (SELECT * FROM ops_probe.src EXCEPT ALL SELECT * FROM ops_probe.dst) a)"
                          " + (SELECT count(*) FROM (SELECT * FROM ops_probe.dst EXCEPT ALL SELECT * FROM ops_probe.src) b)"));
  ASSERT_TRUE(diff && diff->rows());
  // The sum of two counts is an int8, which exec_text turns into an integer cell.
  EXPECT_EQ(diff->rows()->rows[0][0], CellValue::integer(0)) << script;
}

}  // namespace
}  // namespace lumvex::ops

#endif
