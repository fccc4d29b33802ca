/*
 * Exercises the Oracle thin driver end to end against a fake listener, plus its value conversion
 * and error classification on their own. HrSession owns an io_context, the fake listener and a
 * driver made through the factory with the native client reported absent and a thin backend
 * supplied. thin_await runs one task to completion on that context and restarts it, so any number
 * of awaits can follow in sequence. Tests drive catalogue reads, statements, pages and edits, and
 * each test that inspects what the fake recorded closes the driver first. It then searches those
 * records with last_with for the exact SQL, binds and option bits sent.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <limits>

#include <condition_variable>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumvex/core/async/test_context.hpp"
#include "hr_fixture.hpp"
#include "lumvex/oracle/catalog.hpp"
#include "lumvex/oracle/factory.hpp"
#include "lumvex/oracle/thin_driver.hpp"

using namespace lumvex;
using namespace lumvex::oracle;
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The error's own text, without the display prefix of its kind.
std::string thin_err(const AppError& e) {
  // Connection and Query errors carry a bare message field, so comparing it keeps expectations
  // free of the kind's display prefix; any other kind falls back to message(), prefix included.
  if (const auto* c = e.get_if<errors::Connection>()) return c->message;
  if (const auto* q = e.get_if<errors::Query>()) return q->message;
  return e.message();
}

// Precondition: the task must finish during run(), since out is read unconditionally afterwards.
// An exception from the task is rethrown inside the completion handler and so escapes run() into
// the test.
template <class T>
T thin_await(asio::io_context& ioc, Task<T> task) {
  std::optional<T> out;
  // The handler writes into out by reference; out lives until this function returns, which is
  // after run() has drained the handler.
  asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  ioc.run();
  // A context whose run() ran out of work stays stopped; restart lets the next thin_await on the
  // same context run again.
  ioc.restart();
  return std::move(*out);
}

// Both helpers only forward to the HR fixture, so every session in this file uses the same request
// and the same quick driver settings.
ConnectRequest hr_request(std::uint16_t port) { return fake_oracle::hr_connect_request(port); }
ThinDriverConfig quick_config() { return fake_oracle::hr_thin_config(); }

// A thin driver on its own fake listener.
struct HrSession {
  // Builds the named fixture variant's script, "hr" by default; "hr150" and "hr120" below are
  // variants with longer listings.
  explicit HrSession(std::string_view variant = "hr", ThinDriverConfig config = quick_config())
      : HrSession(fake_oracle::hr_script(variant), std::move(config)) {}
  // The fake starts listening first, so its port exists when the request is built. A failed create
  // records a test failure with the error text and leaves driver null, which every test checks
  // before going on.
  explicit HrSession(fake_oracle::Script script, ThinDriverConfig config = quick_config()) : fake(std::move(script)) {
    OracleFactoryOptions o;
    o.client_present = [] { return false; };
    o.thin = make_thin_backend(std::move(config));
    OracleDriverFactory f(std::move(o));
    // The driver is created on the same context that later awaits run on.
    auto made = thin_await(ioc, f.create_driver(hr_request(fake.port())));
    if (!made) ADD_FAILURE() << thin_err(made.error());
    else driver = std::move(*made);
  }
  template <class T>
  T await(Task<T> t) {
    // Each await blocks the test until the task completes, so statements issued through it never
    // overlap.
    return thin_await(ioc, std::move(t));
  }
  // Every execute the fake saw, over all sessions so far.
  std::vector<fake_oracle::SeenExecute> executes(std::size_t sessions = 1) {
    // The sessions count is passed to fake.seen; records of all returned sessions are concatenated
    // in the order seen gives them.
    std::vector<fake_oracle::SeenExecute> out;
    for (auto& s : fake.seen(sessions)) out.insert(out.end(), s.executes.begin(), s.executes.end());
    return out;
  }

  // Members are destroyed in reverse order: the driver first, then the fake listener, then the
  // context.
  lumvex::TestContext ioc;
  fake_oracle::FakeListener fake;
  DriverPtr driver;
};

const fake_oracle::SeenExecute* last_with(const std::vector<fake_oracle::SeenExecute>& all, std::string_view sql) {
  // Keeps overwriting found, so the result is the last match: a text sent twice yields its latest
  // binds and options. The pointer refers into all, which must outlive it.
  const fake_oracle::SeenExecute* found = nullptr;
  for (const auto& e : all)
    if (e.sql == sql) found = &e;
  return found;
}

std::string cell_text(const QueryResult& q, std::size_t row, std::size_t col) {
  // row and col index the result directly; callers assert the row count before reading.
  return q.rows[row].cell(col).text();
}
std::int64_t cell_int(const QueryResult& q, std::size_t row, std::size_t col) {
  return q.rows[row].cell(col).integer();
}


// Coroutines as plain functions: their arguments live in the frame, unlike a lambda's captures.
Task<void> thin_ping_counted(DriverPtr d, std::shared_ptr<int> ok) {
  auto r = co_await d->execute("SELECT 1 FROM DUAL");
  if (r) ++*ok;
}
Task<void> thin_close_driver(DriverPtr d) { co_await d->close(); }
// The timer is a frame local, so it stays alive for the whole race.
Task<bool> thin_stall_loses(DriverPtr d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(200));
  auto stalled = d->execute(fake_oracle::kStallSql);
  // With the || operator the first to complete wins and the other is cancelled; index 1 means the
  // 200 ms timer won, so the stalled statement was abandoned while in flight.
  auto r = co_await (std::move(stalled) || timer.async_wait(asio::use_awaitable));
  co_return r.index() == 1;
}

// The value path: the statement on its own session, decoded into values, each written as a
// cell by the driver's value conversion.
Task<std::optional<ResultRows>> thin_rows_through_values(std::uint16_t port, std::string sql) {
  ConnectRequest request = hr_request(port);
  ThinDriverConfig config = quick_config();
  auto c = co_await thin_connect(request, config);
  if (!c) co_return std::nullopt;
  oracle_thin::StatementOptions options;
  options.prefetch_rows = 10001;
  auto r = co_await oracle_thin::thin_connection_run(**c, std::move(sql), {}, options);
  // The close comes before r is checked, so the connection is closed on a failed run as well; the
  // close's own result is ignored.
  co_await oracle_thin::thin_connection_close(**c, config.close_times);
  if (!r) co_return std::nullopt;
  // The width follows shown when it is non-empty, otherwise the full column list; e.g. with 3
  // shown of 4 columns, each row gets exactly 3 cells.
  const std::size_t width = r->shown.empty() ? r->result.columns.size() : r->shown.size();
  ResultRows out;
  for (const auto& row : r->result.rows) {
    out.begin_row();
    for (std::size_t i = 0; i < width; ++i) {
      // A row carrying fewer values than the width is padded with null cells so every rebuilt row
      // has the same width.
      if (i < row.values.size())
        write_thin_cell(row.values[i], out);
      else
        out.null();
    }
    out.end_row();
  }
  co_return out;
}

}  // namespace

// The second close must also succeed, yet the fake still sees one session that logged off with no
// failure recorded; test_connection is expected to have sent the ping statement.
TEST(ThinDriver, connects_through_the_factory_and_closes_with_one_logoff) {
  HrSession s;
  ASSERT_TRUE(s.driver);
  EXPECT_EQ(s.driver->default_schema(), "HR");
  EXPECT_FALSE(s.driver->supports_pinning());
  EXPECT_TRUE(s.await(s.driver->test_connection()));
  EXPECT_TRUE(s.await(s.driver->close()));
  EXPECT_TRUE(s.await(s.driver->close()));
  auto seen = s.fake.seen(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].logged_off);
  EXPECT_EQ(seen[0].failure, "");
  EXPECT_NE(last_with(seen[0].executes, kOraclePingSql), nullptr);
}

// Only the password differs from the fixture request, so the failure comes from logon; the
// expected text is the thin error's own, with no prefix from thin_err.
TEST(ThinDriver, wrong_password_keeps_the_logon_code) {
  fake_oracle::FakeListener fake(fake_oracle::hr_script());
  lumvex::TestContext ioc;
  auto r = hr_request(fake.port());
  r.password = SecretString(std::string("nope"));
  OracleFactoryOptions o;
  o.client_present = [] { return false; };
  o.thin = make_thin_backend(quick_config());
  OracleDriverFactory f(std::move(o));
  auto made = thin_await(ioc, f.create_driver(r));
  ASSERT_FALSE(made);
  EXPECT_EQ(thin_err(made.error()), "Oracle authentication failed: invalid credentials");
}

TEST(ThinDriver, proxy_logon_over_plain_tcp_only_to_loopback) {
  lumvex::TestContext ioc;
  ConnectRequest r = hr_request(1);
  r.host = "db.example.com";
  // Copies the Oracle options out of the variant, flips one flag and stores them back; std::get
  // throws if the fixture request held another alternative.
  auto o = std::get<OracleAdvancedOptions>(r.advanced_options->v);
  o.use_proxy_auth = true;
  r.advanced_options = AdvancedOptions{o};
  auto p = thin_await(ioc, prepare_thin_params(r, false));
  ASSERT_FALSE(p);
  EXPECT_NE(thin_err(p.error()).find("needs TLS"), std::string::npos);
  r.host = "127.0.0.1";
  auto local = thin_await(ioc, prepare_thin_params(r, false));
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->proxy_auth);
  EXPECT_FALSE(local->tls);
}

// One session walks the whole HR catalogue in turn, so a failure early in the chain stops the rest
// through ASSERT.
TEST(ThinDriver, catalogue_of_the_hr_schema) {
  HrSession s;
  ASSERT_TRUE(s.driver);
  auto schemas = s.await(s.driver->get_schemas());
  ASSERT_TRUE(schemas) << thin_err(schemas.error());
  EXPECT_EQ(*schemas, (std::vector<std::string>{"HR", "SALES"}));

  auto tables = s.await(s.driver->get_tables("HR"));
  ASSERT_TRUE(tables) << thin_err(tables.error());
  ASSERT_EQ(tables->size(), 3u);
  EXPECT_EQ((*tables)[1], (Table{"EMP", TableType::Table, 3, 131072}));
  EXPECT_EQ((*tables)[2], (Table{"EMP_VIEW", TableType::View, std::nullopt, std::nullopt}));

  auto cols = s.await(s.driver->get_columns("HR", "EMP"));
  ASSERT_TRUE(cols) << thin_err(cols.error());
  ASSERT_EQ(cols->size(), 7u);
  EXPECT_EQ((*cols)[0], (Column{"ID", "NUMBER", false, std::nullopt, true}));
  EXPECT_EQ((*cols)[5], (Column{"NOTES", "CLOB", true, std::nullopt, false}));

  auto idx = s.await(s.driver->get_indexes("HR", "EMP"));
  ASSERT_TRUE(idx);
  ASSERT_EQ(idx->size(), 2u);
  EXPECT_EQ((*idx)[1], (Index{"EMP_NAME_DEPT_IX", {"NAME", "DEPT_ID"}, false}));

  auto cons = s.await(s.driver->get_constraints("HR", "EMP"));
  ASSERT_TRUE(cons);
  std::vector<ConstraintType> kinds;
  for (const auto& c : *cons) kinds.push_back(c.constraint_type);
  EXPECT_EQ(kinds, (std::vector<ConstraintType>{ConstraintType::PrimaryKey, ConstraintType::Unique,
                                                ConstraintType::ForeignKey, ConstraintType::Check}));

  auto fks = s.await(s.driver->get_foreign_keys("HR", "EMP"));
  ASSERT_TRUE(fks);
  ASSERT_EQ(fks->size(), 1u);
  EXPECT_EQ((*fks)[0], (ForeignKey{"EMP_DEPT_FK", "DEPT_ID", "DEPT", "ID", "HR", ReferentialAction::NoAction,
                                   std::nullopt}));

  auto view = s.await(s.driver->get_view_definition("HR", "EMP_VIEW"));
  ASSERT_TRUE(view);
  // An existing view comes back wrapped in CREATE VIEW with quoted owner and name; a missing one
  // is a success holding no value, not an error.
  EXPECT_EQ(view->value_or(""), "CREATE VIEW \"HR\".\"EMP_VIEW\" AS\nSELECT id, name FROM emp");
  auto none = s.await(s.driver->get_view_definition("HR", "MISSING"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto ddl = s.await(s.driver->get_table_ddl("HR", "EMP"));
  ASSERT_TRUE(ddl) << thin_err(ddl.error());
  EXPECT_EQ(*ddl, "CREATE TABLE \"HR\".\"EMP\" \n   (\t\"ID\" NUMBER NOT NULL ENABLE\n   ) ;");

  s.await(s.driver->close());
  auto all = s.executes();
  // The column listing for EMP is expected with exactly two binds, schema then table.
  const auto* cols_exec = last_with(all, kOracleColumnSql);
  ASSERT_NE(cols_exec, nullptr);
  EXPECT_EQ(cols_exec->values, (std::vector<std::optional<std::string>>{"HR", "EMP"}));
  EXPECT_EQ(cols_exec->prefetch, 10000u);  // catalogue reads ask for all they can keep
  // The DDL's CLOB is read through a define as LONG, fetch on.
  bool long_define = false;
  for (const auto& e : all)
    if ((e.options & 0x10) && !e.defines.empty() && e.defines[0].type == 8 && (e.options & 0x40)) long_define = true;
  EXPECT_TRUE(long_define);
  // Each DDL transform statement must appear at least once among the executes.
  for (auto t : kOracleDdlTransformSql) EXPECT_NE(last_with(all, t), nullptr) << t;
}

// ManualClock replaces the driver's clock, so time moves only by advance; 299 seconds is inside
// the 300-second window, so the second listing and both counts reuse the first SALES listing.
TEST(ThinDriver, other_schemas_list_from_all_tables_and_are_cached_for_300_seconds) {
  ManualClock clock;
  ThinDriverConfig config = quick_config();
  config.clock = &clock;
  HrSession s("hr", config);
  ASSERT_TRUE(s.driver);
  // Counts only table-list executes bound to SALES with two values, so HR listings and fetches
  // without binds do not add to it.
  auto count_lists = [&] {
    int n = 0;
    for (const auto& e : s.executes())
      if (e.sql == kOracleTableListThinSql && e.values.size() == 2 && e.values[0] == "SALES") ++n;
    return n;
  };
  auto first = s.await(s.driver->get_tables("SALES"));
  ASSERT_TRUE(first) << thin_err(first.error());
  EXPECT_EQ(*first, (std::vector<Table>{{"ORDERS", TableType::Table, 7, std::nullopt}}));
  clock.advance(std::chrono::seconds(299));
  auto cached = s.await(s.driver->get_tables("SALES"));
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, *first);
  // The count's access check reads the same cache; the table is listed, so the count runs.
  auto n = s.await(s.driver->count_rows("SALES", "ORDERS", {}));
  ASSERT_TRUE(n) << thin_err(n.error());
  EXPECT_EQ(*n, 7u);
  // SECRET is absent from the cached SALES listing, so the count is refused with the privilege
  // error naming the quoted table.
  auto denied = s.await(s.driver->count_rows("SALES", "SECRET", {}));
  ASSERT_FALSE(denied);
  EXPECT_EQ(thin_err(denied.error()), "No SELECT privilege on \"SALES\".\"SECRET\"");
  s.await(s.driver->close());
  EXPECT_EQ(count_lists(), 1);
}

// The boundary is inclusive of staleness: 299 seconds reuses the entry, 300 seconds re-reads it,
// giving two listing executes in total.
TEST(ThinDriver, cache_entry_goes_stale_after_300_seconds) {
  ManualClock clock;
  ThinDriverConfig config = quick_config();
  config.clock = &clock;
  HrSession s("hr", config);
  ASSERT_TRUE(s.driver);
  ASSERT_TRUE(s.await(s.driver->get_tables("SALES")));
  clock.advance(std::chrono::seconds(300));
  ASSERT_TRUE(s.await(s.driver->get_tables("SALES")));
  s.await(s.driver->close());
  int n = 0;
  for (const auto& e : s.executes())
    if (e.sql == kOracleTableListThinSql) ++n;
  EXPECT_EQ(n, 2);
}

// Each session is scoped, so its fake and context are gone before the next variant starts; both
// counts exceed one hundred to show the listing is not cut at that size.
TEST(ThinDriver, listings_over_one_hundred_rows_are_whole) {
  {
    HrSession s("hr150");
    ASSERT_TRUE(s.driver);
    auto t = s.await(s.driver->get_tables("HR"));
    ASSERT_TRUE(t) << thin_err(t.error());
    EXPECT_EQ(t->size(), 150u);
  }
  {
    HrSession s("hr120");
    ASSERT_TRUE(s.driver);
    auto names = s.await(s.driver->get_schemas());
    ASSERT_TRUE(names);
    EXPECT_EQ(names->size(), 120u);
  }
}

// kBigSql yields 150 rows. Asking for one row past the limit tells "exactly limit" from "more":
// limit 10 gives 10 rows, truncated; 150 gives 150, not truncated, as no 151st row exists; 149
// gives 149, truncated; 10000 gives all 150.
TEST(ThinDriver, execute_asks_for_one_row_past_the_limit) {
  HrSession s;
  ASSERT_TRUE(s.driver);
  struct Case {
    std::uint32_t limit;
    std::size_t rows;
    bool truncated;
  };
  for (const Case c : {Case{10, 10, true}, Case{150, 150, false}, Case{149, 149, true}, Case{10000, 150, false}}) {
    auto r = s.await(s.driver->execute_with_limit(fake_oracle::kBigSql, c.limit, LimitMode::ReadToEnd));
    ASSERT_TRUE(r) << thin_err(r.error());
    ASSERT_TRUE(r->is_rows());
    EXPECT_EQ(r->rows()->rows.size(), c.rows) << c.limit;
    EXPECT_EQ(r->rows()->truncated, c.truncated) << c.limit;
    EXPECT_EQ(r->rows()->total_rows, c.rows);
  }
  // Without a limit all 150 rows arrive, and the last row's second column reads "row 150".
  auto whole = s.await(s.driver->execute(fake_oracle::kBigSql));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->rows()->rows.size(), 150u);
  EXPECT_EQ(cell_text(*whole->rows(), 149, 1), "row 150");
  s.await(s.driver->close());
  auto all = s.executes();
  std::vector<std::uint64_t> asked;
  for (const auto& e : all)
    if (e.sql == fake_oracle::kBigSql && e.function == 94) asked.push_back(e.prefetch);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), 11u);
}

// Rows past the result's byte limit are read and dropped: the result is cut, and says so.
TEST(ThinDriver, results_past_the_byte_limit_are_cut_with_a_notice) {
  // With a 1000-byte limit, fewer than 150 rows but at least one survive; the kept rows' text size
  // stays within the limit, and the first row is whole.
  ThinDriverConfig config = quick_config();
  config.result_byte_limit = 1000;
  HrSession s("hr", config);
  ASSERT_TRUE(s.driver);
  auto r = s.await(s.driver->execute(fake_oracle::kBigSql));
  ASSERT_TRUE(r && r->is_rows()) << (r ? "" : thin_err(r.error()));
  const QueryResult& q = *r->rows();
  EXPECT_TRUE(q.truncated);
  EXPECT_EQ(q.notice, std::optional<std::string>("Result cut at 1000 bytes; add a LIMIT or select fewer columns"));
  ASSERT_GT(q.rows.size(), 0u);
  EXPECT_LT(q.rows.size(), 150u);
  EXPECT_LE(q.rows.text_size(0, q.rows.size()), 1000u);
  EXPECT_EQ(q.rows[0].json(), R"([1,"row 1"])");
  // The session read the whole answer: the next statement runs on it.
  auto next = s.await(s.driver->execute("SELECT id, name FROM emp"));
  ASSERT_TRUE(next && next->is_rows());
  EXPECT_EQ(next->rows()->rows.size(), 3u);
}

// execute and pages write rows straight into cells: the texts must be those of the values.
TEST(ThinDriver, rows_read_into_cells_match_the_value_path) {
  // Four statements are read both by the driver directly and through thin_rows_through_values;
  // every row's JSON must match, and none may be truncated.
  HrSession s;
  ASSERT_TRUE(s.driver);
  for (std::string_view sql : {fake_oracle::kMixedSql, std::string_view("SELECT * FROM EMP"), fake_oracle::kBigSql,
                               fake_oracle::kManyPacketsSql}) {
    auto direct = s.await(s.driver->execute(sql));
    ASSERT_TRUE(direct && direct->is_rows()) << sql;
    EXPECT_FALSE(direct->rows()->truncated) << sql;
    auto through_values = s.await(thin_rows_through_values(s.fake.port(), std::string(sql)));
    ASSERT_TRUE(through_values) << sql;
    const ResultRows& rows = direct->rows()->rows;
    ASSERT_EQ(rows.size(), through_values->size()) << sql;
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].json(), (*through_values)[i].json()) << sql;
  }
  auto many = s.await(s.driver->execute(fake_oracle::kManyPacketsSql));
  ASSERT_TRUE(many && many->is_rows());
  ASSERT_EQ(many->rows()->rows.size(), 3000u);
  // The 3000-row statement spans many packets; its last row must be intact, date included.
  EXPECT_EQ(many->rows()->rows[2999].json(), R"([3000,"many rows, row number 3000","2000-01-05T00:00:00"])");
  // The texts themselves: hex RAW, dates with a 'T', exact decimals, zone offsets with the
  // zone's own clock time (the wire carries UTC), LONG text.
  auto mixed = s.await(s.driver->execute(fake_oracle::kMixedSql));
  ASSERT_TRUE(mixed && mixed->is_rows());
  const ResultRows& m = mixed->rows()->rows;
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].json(),
            R"([-7,"12.5","plain","AB  ","1992-11-30T15:17:00","2024-03-15T10:30:45.500000",)"
            R"("2024-02-03T03:35:06.000123-00:30","00ab10",-2.5,0.25,"a note"])");
  // Row two checks a 30-digit exact number, string escaping in JSON, year 5, year 1, a 16-byte RAW
  // in hex, a large double and negative zero.
  EXPECT_EQ(m[1].json(),
            R"(["123456789012345678901234567890","-0.001","café \"q\" \\ tab\t","Z","0005-02-03T04:05:06",)"
            R"("0001-01-01T00:00:00.000000","2024-02-02T22:35:06.000000-05:30","ffffffffffffffffffffffffffffffff",)"
            R"(1e+300,-0.0,null])");
  // Row three holds the int64 extremes followed by nulls in every remaining column.
  EXPECT_EQ(m[2].json(), R"([9223372036854775807,-9223372036854775808,null,null,null,null,null,null,null,null,null])");
  auto page = s.await(s.driver->select_rows("HR", "EMP", TablePageQuery{}));
  ASSERT_TRUE(page) << thin_err(page.error());
  auto emp = s.await(thin_rows_through_values(s.fake.port(), "SELECT * FROM EMP"));
  ASSERT_TRUE(emp);
  // A table page must produce the same rows as the value path for the same table.
  EXPECT_EQ(page->rows, *emp);
}

// Each case pairs the typed text with the exact text expected at the fake, and whether a row
// result comes back.
TEST(ThinDriver, statement_texts_as_sent) {
  HrSession s;
  ASSERT_TRUE(s.driver);
  struct Case {
    const char* typed;
    const char* sent;
    bool rows;
  };
  const Case cases[] = {
      {"  select 1 from dual;; ", "select 1 from dual", true},
      {"BEGIN NULL; END;", "BEGIN NULL; END;", false},
      // A block keeps its last semicolon also behind a comment; without it the server fails.
      {"-- note\nBEGIN NULL; END;", "-- note\nBEGIN NULL; END;", false},
      {"/* the list */ (SELECT id, name FROM emp)", "/* the list */ (SELECT id, name FROM emp)", true},
  };
  for (const auto& c : cases) {
    auto r = s.await(s.driver->execute(c.typed));
    // The first case's result is not checked; only that its trimmed text reached the fake.
    if (std::string_view(c.sent) != "select 1 from dual") {
      ASSERT_TRUE(r) << c.typed << ": " << thin_err(r.error());
      EXPECT_EQ(r->is_rows(), c.rows) << c.typed;
    }
  }
  s.await(s.driver->close());
  auto all = s.executes();
  for (const auto& c : cases) EXPECT_NE(last_with(all, c.sent), nullptr) << c.sent;
  // Statements that are not queries commit.
  EXPECT_TRUE(last_with(all, "BEGIN NULL; END;")->options & 0x100);
}

TEST(ThinDriver, pages_filters_and_edits) {
  HrSession s;
  ASSERT_TRUE(s.driver);
  // A default TablePageQuery returns all three EMP rows with a total of 3; the CLOB column is read
  // into its text.
  TablePageQuery all_rows;
  auto page = s.await(s.driver->select_rows("HR", "EMP", all_rows));
  ASSERT_TRUE(page) << thin_err(page.error());
  EXPECT_EQ(page->total_rows, 3u);
  ASSERT_EQ(page->rows.size(), 3u);
  EXPECT_EQ(page->columns[5].data_type, "CLOB");
  EXPECT_EQ(cell_int(*page, 0, 0), 1);
  EXPECT_EQ(cell_text(*page, 0, 1), "King");
  EXPECT_EQ(cell_text(*page, 0, 2), "1992-11-30T15:17:00");
  EXPECT_EQ(cell_text(*page, 0, 3), "2024-02-03T04:05:06.000123");
  EXPECT_EQ(cell_text(*page, 0, 4), "00ab10");
  EXPECT_EQ(cell_text(*page, 0, 5), "first hire");
  EXPECT_EQ(cell_text(*page, 1, 2), "0005-02-03T04:05:06");

  // Page 2 of size 2 over 3 rows holds only the third row, ID 3.
  TablePageQuery second;
  second.page = 2;
  second.page_size = 2;
  auto p2 = s.await(s.driver->select_rows("HR", "EMP", second));
  ASSERT_TRUE(p2) << thin_err(p2.error());
  ASSERT_EQ(p2->rows.size(), 1u);
  EXPECT_EQ(cell_int(*p2, 0, 0), 3);

  // The filter on NAME and the descending sort on ID leave one row, and total_rows counts the
  // filtered set.
  TablePageQuery filtered;
  filtered.filters.push_back(Filter{"NAME", FilterOperator::Eq, JsonValue::string("King")});
  filtered.sort.push_back(SortSpec{"ID", SortDirection::Desc});
  auto p3 = s.await(s.driver->select_rows("HR", "EMP", filtered));
  ASSERT_TRUE(p3) << thin_err(p3.error());
  EXPECT_EQ(p3->total_rows, 1u);
  ASSERT_EQ(p3->rows.size(), 1u);
  EXPECT_EQ(cell_text(*p3, 0, 1), "King");

  // Keys are given as column-name pairs; the single value form without a column name is refused
  // with its own message.
  PrimaryKeyValue key{PrimaryKeyValue::Composite{{"ID", CellValue::integer(1)}}};
  JsonValue::Object changes;
  changes.push_back({"NAME", JsonValue::string("O'Hara")});
  auto upd = s.await(s.driver->update_row("HR", "EMP", key, changes));
  ASSERT_TRUE(upd) << thin_err(upd.error());
  EXPECT_EQ(*upd, 1u);
  PrimaryKeyValue missing{PrimaryKeyValue::Composite{{"ID", CellValue::integer(999)}}};
  auto del = s.await(s.driver->delete_row("HR", "EMP", missing));
  ASSERT_TRUE(del);
  EXPECT_EQ(*del, 0u);
  auto bare = s.await(s.driver->delete_row("HR", "EMP", PrimaryKeyValue{PrimaryKeyValue::Single{CellValue::integer(1)}}));
  ASSERT_FALSE(bare);
  EXPECT_EQ(thin_err(bare.error()), "Single-value PK not supported. Use Composite format with column names.");
  JsonValue::Object row;
  // number_text is sent unquoted, so the INSERT shows VALUES (4, 'Lee'), while the string's quote
  // in O'Hara is doubled in the UPDATE.
  row.push_back({"ID", JsonValue::number_text("4")});
  row.push_back({"NAME", JsonValue::string("Lee")});
  EXPECT_TRUE(s.await(s.driver->insert_row("HR", "EMP", row)));
  s.await(s.driver->close());

  auto seen = s.executes();
  const auto* u = last_with(seen, "UPDATE \"HR\".\"EMP\" SET \"NAME\" = 'O''Hara' WHERE \"ID\" = 1");
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(u->options & 0x100) << "edits commit";
  const auto* d = last_with(seen, "DELETE FROM \"HR\".\"EMP\" WHERE \"ID\" = 999");
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->options & 0x100);
  const auto* i = last_with(seen, "INSERT INTO \"HR\".\"EMP\" (\"ID\", \"NAME\") VALUES (4, 'Lee')");
  ASSERT_NE(i, nullptr);
  EXPECT_TRUE(i->options & 0x100);
  // Page 2 of size 2 becomes OFFSET 2 ROWS FETCH NEXT 2, and the prefetch equals the page size.
  const auto* pg = last_with(seen, "SELECT * FROM \"HR\".\"EMP\" ORDER BY \"ID\" ASC OFFSET 2 ROWS FETCH NEXT 2 ROWS ONLY");
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->prefetch, 2u);
}

// Without a sort, pages follow the key, else ROWID, so consecutive pages neither overlap nor skip.
TEST(ThinDriver, unsorted_pages_follow_the_key_else_rowid) {
  // Two pages of size 2 must together yield IDs 1, 2, 3 once each, showing consecutive pages
  // neither overlap nor skip.
  HrSession s;
  ASSERT_TRUE(s.driver);
  TablePageQuery first;
  first.page_size = 2;
  TablePageQuery second = first;
  second.page = 2;
  std::vector<std::int64_t> ids;
  for (const auto& q : {first, second}) {
    auto page = s.await(s.driver->select_rows("HR", "EMP", q));
    ASSERT_TRUE(page) << thin_err(page.error());
    EXPECT_EQ(page->total_rows, 3u);
    for (std::size_t r = 0; r < page->rows.size(); ++r) ids.push_back(cell_int(*page, r, 0));
  }
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3}));

  struct Case {
    const char* table;
    std::size_t rows;
  };
  // The plain view pages by ROWID; the join view must still return its one row, after a ROWID
  // attempt and a retry without ORDER BY, as the expected texts below show.
  for (const Case c : {Case{"EMP_VIEW", 3}, Case{"EMP_DEPT_V", 1}}) {
    auto page = s.await(s.driver->select_rows("HR", c.table, TablePageQuery{}));
    ASSERT_TRUE(page) << c.table << ": " << thin_err(page.error());
    EXPECT_EQ(page->rows.size(), c.rows) << c.table;
  }
  s.await(s.driver->close());
  const auto seen = s.executes();
  for (const char* sql : {
           R"(SELECT * FROM "HR"."EMP" ORDER BY "ID" ASC OFFSET 0 ROWS FETCH NEXT 2 ROWS ONLY)",
           R"(SELECT * FROM "HR"."EMP" ORDER BY "ID" ASC OFFSET 2 ROWS FETCH NEXT 2 ROWS ONLY)",
           R"(SELECT * FROM "HR"."EMP_VIEW" ORDER BY ROWID OFFSET 0 ROWS FETCH NEXT 50 ROWS ONLY)",
           // A join view has no ROWID: the same page again in the server's order.
           R"(SELECT * FROM "HR"."EMP_DEPT_V" ORDER BY ROWID OFFSET 0 ROWS FETCH NEXT 50 ROWS ONLY)",
           R"(SELECT * FROM "HR"."EMP_DEPT_V" OFFSET 0 ROWS FETCH NEXT 50 ROWS ONLY)",
       })
    EXPECT_NE(last_with(seen, sql), nullptr) << sql;
  // Each of the four pages learns its key and kinds from one catalogue statement (counted by
  // its executes, which carry the binds; the fetches that follow carry none).
  std::size_t with_key = 0, plain = 0;
  for (const auto& e : seen) {
    if (e.values.empty()) continue;
    with_key += e.sql == kOracleColumnWithKeySql;
    plain += e.sql == kOracleColumnSql;
  }
  // Four pages: EMP twice, EMP_VIEW and EMP_DEPT_V. The join view's retry is not counted, so the
  // retried page reused what its first attempt learned.
  EXPECT_EQ(with_key, 4u);
  EXPECT_EQ(plain, 0u);
}

TEST(ThinDriver, create_table_checks_column_types) {
  // The column flagged as key gets PRIMARY KEY inline, and the lower-case table name is sent
  // upper-case and quoted.
  HrSession s;
  ASSERT_TRUE(s.driver);
  std::vector<Column> cols{{"ID", "NUMBER(10)", false, std::nullopt, true}, {"NAME", "VARCHAR2(20)", true, std::nullopt, false}};
  auto made = s.await(s.driver->create_table("HR", "new_t", cols));
  ASSERT_TRUE(made) << thin_err(made.error());
  // A type text carrying SQL is refused with its text echoed, and no execute seen by the fake may
  // contain DROP TABLE.
  auto refused = s.await(s.driver->create_table("HR", "X", {{"A", "INT); DROP TABLE Y; --", true, std::nullopt, false}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(thin_err(refused.error()), "Unsupported column type: INT); DROP TABLE Y; --");
  s.await(s.driver->close());
  const auto seen = s.executes();
  EXPECT_NE(last_with(seen, R"(CREATE TABLE "HR"."NEW_T" ("ID" NUMBER(10) PRIMARY KEY, "NAME" VARCHAR2(20)))"), nullptr);
  for (const auto& e : seen) EXPECT_EQ(e.sql.find("DROP TABLE"), std::string::npos) << e.sql;
}

// Each fault loses the session with a different error, matched by prefix (rfind at 0 means "starts
// with"). A fresh HrSession per case keeps faults apart, and two sessions at the fake show the
// next statement ran on a reopened one.
TEST(ThinDriver, lost_sessions_are_repaired_before_the_next_statement) {
  struct Case {
    std::string_view fault;
    std::string_view error_start;
  };
  const Case cases[] = {
      {fake_oracle::kKilledSql, "ORA-03113"},
      {fake_oracle::kDroppedSql, "Oracle thin client:"},
      {fake_oracle::kVstarSql, "Insufficient privileges: Oracle closed the connection (Query failed"},
  };
  for (const auto& c : cases) {
    HrSession s;
    ASSERT_TRUE(s.driver);
    auto failed = s.await(s.driver->execute(c.fault));
    ASSERT_FALSE(failed) << c.fault;
    EXPECT_EQ(thin_err(failed.error()).rfind(c.error_start, 0), 0u) << thin_err(failed.error());
    auto next = s.await(s.driver->execute("SELECT 1 FROM DUAL"));
    ASSERT_TRUE(next) << c.fault << ": " << thin_err(next.error());
    EXPECT_EQ(cell_int(*next->rows(), 0, 0), 1);
    s.await(s.driver->close());
    auto seen = s.fake.seen(2);
    ASSERT_EQ(seen.size(), 2u) << c.fault;
  }
}

TEST(ThinDriver, a_refused_repair_keeps_the_session_marked_lost) {
  auto attempts = std::make_shared<int>(0);
  ThinDriverConfig config = quick_config();
  // This opener always fails and counts its calls; the driver's first session is still created
  // normally.
  config.open = [attempts](const ConnectRequest&) -> AsyncResult<ThinConnectionPtr> {
    ++*attempts;
    co_return std::unexpected(AppError::connection("listener refused"));
  };
  HrSession s("hr", config);
  ASSERT_TRUE(s.driver);
  ASSERT_FALSE(s.await(s.driver->execute(fake_oracle::kKilledSql)));
  for (int i = 0; i < 2; ++i) {
    auto r = s.await(s.driver->execute("SELECT 1 FROM DUAL"));
    ASSERT_FALSE(r);
    EXPECT_EQ(thin_err(r.error()), "Oracle session was lost; transparent reconnect failed: listener refused");
  }
  // Two attempts for two later statements: one open try per statement after the loss, none for the
  // failed statement itself, and the session stays marked lost after each refusal.
  EXPECT_EQ(*attempts, 2);
}

TEST(ThinDriver, an_abandoned_statement_is_replaced_by_a_fresh_session) {
  HrSession s;
  ASSERT_TRUE(s.driver);
  DriverPtr d = s.driver;
  auto racing = thin_stall_loses(d);
  // true means the timer won and the statement was abandoned; the next statement must then succeed
  // on a second session at the fake.
  EXPECT_TRUE(s.await(std::move(racing)));
  auto next = s.await(s.driver->execute("SELECT 1 FROM DUAL"));
  ASSERT_TRUE(next) << thin_err(next.error());
  EXPECT_EQ(cell_int(*next->rows(), 0, 0), 1);
  s.await(s.driver->close());
  EXPECT_EQ(s.fake.seen(2).size(), 2u);
}

// The fake holds its answer to one text until released, so a second statement queues behind it.
struct ThinHeldAnswer {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  void release() {
    std::lock_guard g(m);
    released = true;
    cv.notify_all();
  }
  bool has_entered() {
    std::lock_guard g(m);
    return entered;
  }
};

fake_oracle::Script thin_script_holding(std::string held_sql, std::shared_ptr<ThinHeldAnswer> hold) {
  fake_oracle::Script script = fake_oracle::hr_script();
  auto base = script.resolve;
  // Held only for an exact match on held_sql; the wait is bounded at 5 seconds so a missing
  // release cannot hang the fake forever. Afterwards the base script answers as usual.
  script.resolve = [base, hold, held_sql](const std::string& sql, const std::vector<std::optional<std::string>>& binds) {
    if (sql == held_sql) {
      std::unique_lock g(hold->m);
      hold->entered = true;
      hold->cv.wait_for(g, std::chrono::seconds(5), [&] { return hold->released; });
    }
    return base(sql, binds);
  };
  return script;
}

// A statement given up before anything of it was sent leaves the session alone: the one it
// waited behind completes, and the next runs on the same session.
TEST(ThinDriver, a_cancel_before_sending_leaves_the_session_alone) {
  // WhileQueued cancels the second statement while the first is still held at the fake; AtHandOver
  // releases the first and cancels the second from the first's completion, just as the session
  // would pass to it.
  enum class When { WhileQueued, AtHandOver };
  for (const When when : {When::WhileQueued, When::AtHandOver}) {
    const std::string label = when == When::WhileQueued ? "while queued" : "at hand-over";
    auto hold = std::make_shared<ThinHeldAnswer>();
    HrSession s(thin_script_holding("SELECT * FROM EMP", hold));
    ASSERT_TRUE(s.driver);
    DriverPtr d = s.driver;
    asio::cancellation_signal cancel_second;
    std::optional<Result<StatementResult>> first, second;
    asio::co_spawn(s.ioc, d->execute("SELECT * FROM EMP"), [&](std::exception_ptr e, Result<StatementResult> r) {
      if (e) std::rethrow_exception(e);
      first = std::move(r);
      if (when == When::AtHandOver) cancel_second.emit(asio::cancellation_type::terminal);
    });
    asio::co_spawn(s.ioc, d->execute("SELECT 'second' FROM DUAL"),
                   asio::bind_cancellation_slot(cancel_second.slot(),
                                                [&](std::exception_ptr e, Result<StatementResult> r) {
                                                  if (e) std::rethrow_exception(e);
                                                  second = std::move(r);
                                                  // The second's completion releases the hold, so in
                                                  // the WhileQueued case the first statement can
                                                  // finish only after the cancelled one completes.
                                                  hold->release();
                                                }));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Runs the context in 10 ms slices until the fake reports the held statement arrived, giving
    // up after 5 seconds.
    while (!hold->has_entered() && std::chrono::steady_clock::now() < deadline)
      s.ioc.run_one_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(hold->has_entered()) << label;
    if (when == When::WhileQueued) cancel_second.emit(asio::cancellation_type::terminal);
    else hold->release();
    s.ioc.run();
    s.ioc.restart();
    ASSERT_TRUE(first && second) << label;
    ASSERT_TRUE(*first) << label << ": " << thin_err(first->error());
    EXPECT_EQ(first->value().rows()->rows.size(), 3u) << label;
    ASSERT_FALSE(*second) << label;
    // Both timings end the same way: a connection error "cancelled", the cancelled text never
    // reached the fake, and the following statement runs on the same single session, which logs
    // off at close.
    EXPECT_EQ(second->error(), AppError::connection("cancelled")) << label;
    auto next = s.await(s.driver->execute("SELECT 1 FROM DUAL"));
    ASSERT_TRUE(next) << label << ": " << thin_err(next.error());
    s.await(s.driver->close());
    auto seen = s.fake.seen(1);
    ASSERT_EQ(seen.size(), 1u) << label;
    EXPECT_EQ(last_with(seen[0].executes, "SELECT 'second' FROM DUAL"), nullptr) << label;
    EXPECT_NE(last_with(seen[0].executes, "SELECT 1 FROM DUAL"), nullptr) << label;
    EXPECT_TRUE(seen[0].logged_off) << label;
  }
}

TEST(ThinDriver, concurrent_statements_take_turns_and_close_waits_for_them) {
  HrSession s;
  ASSERT_TRUE(s.driver);
  DriverPtr d = s.driver;
  auto ok = std::make_shared<int>(0);
  // All 20 pings are spawned before the close, so the close is queued behind them; all 20 must
  // succeed, and overlap false shows the fake never saw two statements at once.
  for (int i = 0; i < 20; ++i) asio::co_spawn(s.ioc, thin_ping_counted(d, ok), asio::detached);
  asio::co_spawn(s.ioc, thin_close_driver(d), asio::detached);
  s.ioc.run();
  s.ioc.restart();
  EXPECT_EQ(*ok, 20);
  auto seen = s.fake.seen(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].overlap);
  EXPECT_TRUE(seen[0].logged_off);
}

TEST(ThinValues, cells_and_integers) {
  using V = oracle_thin::OracleValue;
  // The last two fields print as the zone offset: 0 and -30 give -00:30, 5 and 30 give +05:30; the
  // 123 before them prints as the six-digit fraction .000123.
  oracle_thin::OracleTimestamp ts{2024, 2, 3, 4, 5, 6, 123, 0, -30};
  oracle_thin::OracleTimestamp ts2{2024, 2, 3, 4, 5, 6, 0, 5, 30};
  struct Case {
    V value;
    CellValue cell;
  };
  // RAW prints as lowercase hex, a NUMBER flagged integral becomes an integer cell, one not
  // flagged keeps its decimal text, and an inline LOB with no data shows as <LOB>.
  const Case cases[] = {
      {V::bytes({0x00, 0xAB, 0x10}), CellValue::text("00ab10")},
      {V::number(oracle_thin::OracleNumber{"12.5", false, false}), CellValue::text("12.5")},
      {V::number(oracle_thin::OracleNumber{"42", true, false}), CellValue::integer(42)},
      {V::date(oracle_thin::OracleDate{5, 2, 3, 4, 5, 6}), CellValue::text("0005-02-03T04:05:06")},
      {V::timestamp(ts), CellValue::text("2024-02-03T04:05:06.000123-00:30")},
      {V::timestamp(ts2), CellValue::text("2024-02-03T04:05:06.000000+05:30")},
      {V::lob(oracle_thin::LobValue{oracle_thin::LobValue::Form::Inline, nullptr, std::nullopt}),
       CellValue::text("<LOB>")},
      {V::null(), CellValue::null()},
  };
  for (const auto& c : cases) EXPECT_EQ(thin_value_to_cell(c.value), c.cell);
  struct IntCase {
    V value;
    std::optional<std::int64_t> n;
  };
  // Fractions truncate toward zero (2.9 to 2, -2.9 to -2, -0.5 to 0); whitespace is trimmed and
  // exponents are accepted; trailing junk, a bare sign and null give no value. Out-of-range
  // magnitudes saturate to the int64 limits, and tiny ones give 0.
  const IntCase ints[] = {
      {V::integer(7), 7},          {V::real(2.9), 2},           {V::real(-2.9), -2},
      {V::string(" 15 "), 15},     {V::string("1e3"), 1000},    {V::string("12abc"), std::nullopt},
      {V::null(), std::nullopt},   {V::string("-"), std::nullopt},
      {V::string("2.5"), 2},       {V::string("+2.9e1"), 29},   {V::string("-0.5"), 0},
      {V::string("1e400"), std::numeric_limits<std::int64_t>::max()},
      {V::string("-1e400"), std::numeric_limits<std::int64_t>::min()},
      {V::string("1e-400"), 0},    {V::string("0.0000e-999999999999"), 0},
  };
  for (const auto& c : ints) EXPECT_EQ(thin_value_as_i64(c.value), c.n) << std::get<1>(c.value.data);
  // A process whose locale writes decimals with a comma reads the same numbers.
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  // Two spellings of the German locale are tried because systems name it differently; if neither
  // exists the second half is skipped with a note, not failed.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "de_DE.utf8")) {
    for (const auto& c : ints) EXPECT_EQ(thin_value_as_i64(c.value), c.n) << "de_DE: " << std::get<1>(c.value.data);
    std::setlocale(LC_NUMERIC, before.c_str());
  } else {
    std::printf("note: no de_DE locale here, the comma-locale half did not run\n");
  }
}

// A locked account or an expired password is the connect's failure, with the server's text: the
// user must act on the account, and no query failed.
TEST(ThinDriver, account_errors_at_logon_are_connection_failures) {
  struct Case {
    std::uint32_t code;
    const char* text;
  } cases[] = {
      {28000, "ORA-28000: The account is locked."},
      {28001, "ORA-28001: the password has expired"},
  };
  // Each case sets a logon error on the HR account. Both the factory and a direct thin_connect
  // must report a Connection error whose text is the server's own. ThinErrors below expects
  // ORA-28000 classified on its own to be no connection error, so at logon the kind must not come
  // from that path alone.
  for (const auto& c : cases) {
    auto script = fake_oracle::hr_script();
    auto& hr = script.accounts[std::string(fake_oracle::kHrUser)];
    hr.logon_error = c.code;
    hr.logon_error_text = c.text;
    fake_oracle::FakeListener fake(script);
    lumvex::TestContext ioc;
    OracleFactoryOptions o;
    o.client_present = [] { return false; };
    o.thin = make_thin_backend(quick_config());
    OracleDriverFactory f(std::move(o));
    auto made = thin_await(ioc, f.create_driver(hr_request(fake.port())));
    ASSERT_FALSE(made) << c.code;
    EXPECT_TRUE(made.error().is<errors::Connection>()) << c.code << ": " << made.error().message();
    EXPECT_EQ(thin_err(made.error()), c.text);
    auto again = thin_await(ioc, thin_connect(hr_request(fake.port()), quick_config()));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is<errors::Connection>()) << c.code << ": " << again.error().message();
  }
}

// Codes print zero-padded to five digits after "ORA-", e.g. 942 as ORA-00942. Session-ending codes
// and authentication failures count as connection errors; a missing table and a locked account
// seen after logon do not.
TEST(ThinErrors, classification) {
  using E = oracle_thin::ThinError;
  struct Case {
    E error;
    bool connection;
    std::string text;
  };
  const Case cases[] = {
      {E::oracle(942, "table or view does not exist"), false, "ORA-00942: table or view does not exist"},
      {E::oracle(3113, "end-of-file"), true, "ORA-03113: end-of-file"},
      {E::oracle(28, "killed"), true, "ORA-00028: killed"},
      {E::oracle(28000, "the account is locked"), false, "ORA-28000: the account is locked"},
      {E::invalid_credentials(), true, "Oracle authentication failed: invalid credentials"},
      {E::authentication_failed(""), true, "Oracle authentication failed: "},
  };
  for (const auto& c : cases) {
    AppError a = thin_classify_error(c.error);
    EXPECT_EQ(a.is<errors::Connection>(), c.connection) << c.text;
    EXPECT_EQ(thin_err(a), c.text);
  }
}
