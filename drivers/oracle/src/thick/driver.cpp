/*
 * Runs each Oracle thick-client call for a driver as a job on the blocking pool, one at a time per
 * connection. An operation wraps its body in a Job. framed checks the shared ThickState, waits its
 * turn at the connection's gate, hands the gate guard to the job, posts run_job and then waits on
 * the job's done signal. run_job stores the outcome, frees the gate and signals. A wait that ends
 * early abandons the job, which runs on and may have its statement broken. Pinned connections
 * share the same state but track loss and cancels in their own PinnedState, and every connection
 * is registered so an exit handler can break calls still inside the client.
 */
#include "lumvex/oracle/thick_driver.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>

#include "lumvex/core/async/mutex.hpp"
#include "lumvex/core/driver_support/batch_insert.hpp"
#include "lumvex/core/sql_text.hpp"
#include "lumvex/core/unicode.hpp"
#include "lumvex/oracle/rows.hpp"
#include "lumvex/oracle/sql_text.hpp"
#include "lumvex/oracle/thick_ops.hpp"

namespace lumvex::oracle {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;  // NOLINT(google-build-using-namespace)

namespace {

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Returned when a call arrives after close, or is still queued when the connection gets closed.
AppError closed_error() { return AppError::query("DPI-1010: not connected"); }
// The outcome of a job given up before it began, or of an operation whose wait was cut short.
AppError given_up_error() { return AppError::query("The Oracle operation was cancelled"); }

// One operation's call on the pool. The waiting side reads the outcome only once the job
// says it finished; a job given up runs on and its outcome is dropped with it.
struct JobBase {
  virtual ~JobBase() = default;
  virtual void execute(const ThickCall& call) = 0;  // runs the body and keeps its outcome
  virtual void skip(AppError e) = 0;                // keeps e as the outcome
  virtual void release() = 0;                       // drops the body and its argument copies

  // Guards finished and done, which run_job and JobWatch both touch from different threads.
  std::mutex m;
  // Set once by abandon_job; run_job reads it before starting, and the body sees it through
  // ThickCall.
  std::atomic<bool> abandoned{false};
  // Only the close job sets this, letting it pass the closed checks that turn every other job
  // away.
  bool is_close = false;
  bool finished = false;  // under m
  bool lost = false;      // the outcome is a Connection error
  std::unique_ptr<Signal> done;  // the waiting side's; gone once it stopped waiting
  // The connection's gate, held by the job so that run_job frees it on the pool when the body
  // ends, not when the waiter stops waiting; an abandoned job still blocks the next one until it
  // really finishes.
  std::optional<async::AsyncMutex::Guard> gate;
};

template <class T>
struct Job final : JobBase {
  // Body first, then the loss flag: a success or any error other than Connection leaves lost
  // false.
  void execute(const ThickCall& call) override {
    result.emplace(body(call));
    lost = !*result && result->error().template is<errors::Connection>();
  }
  // Used for jobs that never ran the body or whose body threw, so result is set on every path
  // through run_job.
  void skip(AppError e) override { result.emplace(fail(std::move(e))); }
  void release() override { body = nullptr; }

  std::function<Result<T>(const ThickCall&)> body;
  std::optional<Result<T>> result;
};

// The connection and what every operation on it shares.
struct ThickState {
  std::shared_ptr<OracleClient> client;
  async::AsyncMutex gate;  // one client call at a time, in arrival order
  // Set by an unpinned job whose outcome was a Connection error; later unpinned calls then fail
  // before queueing, and close reports the loss.
  std::atomic<bool> connection_lost{false};
  // Set by close_driver or the exit handler; run_job checks it again, so jobs already queued are
  // skipped too.
  std::atomic<bool> closed{false};
  std::mutex m;
  // Read and written under m so a break reaches only the job it was meant for.
  std::shared_ptr<JobBase> running;  // the job inside the client now

  ~ThickState() {
    // The last logoff is network work: never on the thread that let go.
    if (client && client->is_open()) {
      // Moved into the posted closure, which keeps the client alive until close runs on the pool.
      auto last = std::move(client);
      asio::post(blocking_executor(), [last]() { last->close(); });
    }
  }
};

// Every live connection, so that process exit can break the calls still running: the
// blocking pool joins its threads at exit, and a call blocked on the network would hold it.
struct LiveStates {
  std::mutex m;
  std::vector<std::weak_ptr<ThickState>> states;
};
LiveStates& live_states() {
  static auto* live = new LiveStates;  // never destroyed: used from an exit handler
  return *live;
}

void register_state(const std::shared_ptr<ThickState>& st) {
  static std::once_flag once;
  // The exit handler is installed once, on the first connection registered.
  std::call_once(once, [] { std::atexit([] { break_running_thick_calls(); }); });
  LiveStates& live = live_states();
  std::lock_guard lock(live.m);
  // Expired entries are pruned on each registration, so the list holds the live connections plus
  // at most those dropped since the last registration.
  std::erase_if(live.states, [](const std::weak_ptr<ThickState>& w) { return w.expired(); });
  live.states.push_back(st);
}

// Breaks the job's statement if it is the one inside the client; holding the state's lock
// keeps another job from starting in between.
void break_if_running(const std::shared_ptr<ThickState>& st, const std::shared_ptr<JobBase>& job) {
  std::lock_guard lock(st->m);
  // The equality check makes a late break harmless: if the job already ended or another has
  // started, nothing is sent.
  if (st->running && st->running == job) (void)st->client->break_call();
}

void abandon_job(const std::shared_ptr<ThickState>& st, const std::shared_ptr<JobBase>& job) {
  // Only the first abandon acts; later calls from JobWatch or mark_broken return here.
  if (job->abandoned.exchange(true)) return;
  bool inside = false;
  {
    std::lock_guard lock(st->m);
    inside = st->running == job;
  }
  // Only a job already inside the client needs a break. The break is posted to the pool and checks
  // again under the lock, because the job may end before it runs.
  if (inside) asio::post(blocking_executor(), [st, job]() { break_if_running(st, job); });
}

void run_job(const std::shared_ptr<ThickState>& st, const std::shared_ptr<JobBase>& job) {
  // An abandoned job is reported as given up even if the connection has since closed, because this
  // check comes first.
  if (job->abandoned.load()) {
    job->skip(given_up_error());  // given up before it began: nothing is sent
  } else if (st->closed.load() && !job->is_close) {
    job->skip(closed_error());
  } else {
    {
      std::lock_guard lock(st->m);
      // Published before the call so a concurrent cancel or close can find and break it.
      st->running = job;
    }
    try {
      const ThickCall call{*st->client, &job->abandoned};
      job->execute(call);
    } catch (const std::exception& e) {
      // A throwing body becomes a query error, so lost stays false and the connection is not
      // marked lost.
      job->skip(AppError::query(fmt::format("Oracle task failed: {}", e.what())));
    } catch (...) {
      job->skip(AppError::query("Oracle task failed: unknown exception"));
    }
    {
      std::lock_guard lock(st->m);
      // Cleared before the gate is released, so the next job never finds its predecessor still
      // marked as running.
      st->running.reset();
    }
  }
  job->release();  // its copies of the arguments go here, on the pool
  // Dropping the guard lets the next queued job in; it comes after release so the arguments are
  // freed first.
  job->gate.reset();
  // finished is set under the same lock JobWatch::finished takes: either the waiter sees finished,
  // or it has already dropped done and no send happens.
  std::lock_guard lock(job->m);
  job->finished = true;
  if (job->done) job->done->try_send(boost::system::error_code{});
}

// What a pinned connection knows of its statement in flight, for cancel and mark_broken.
struct PinnedState {
  // Set on a Connection-error outcome or by mark_broken and never cleared, so a broken pin stays
  // unusable.
  std::atomic<bool> broken{false};
  std::mutex m;
  // Points at a channel on run_framed's frame; set and cleared under m so a cancel never sends to
  // a frame that has gone.
  Signal* stop = nullptr;            // while its statement waits for the gate
  std::shared_ptr<JobBase> job;      // while its statement runs
};

// Whether the job left its outcome; gives the job up when it did not (the wait was
// cancelled, or the frame is going away).
class JobWatch {
 public:
  JobWatch(std::shared_ptr<ThickState> st, std::shared_ptr<JobBase> job) : st_(std::move(st)), job_(std::move(job)) {}
  JobWatch(const JobWatch&) = delete;
  JobWatch& operator=(const JobWatch&) = delete;
  // A frame destroyed mid-wait still checks the job, and abandons it if it has not finished.
  ~JobWatch() {
    if (!taken_) (void)finished();
  }
  // Also drops done, so run_job will not signal a waiter that has gone; returns whether the
  // outcome is in the job.
  bool finished() {
    taken_ = true;
    bool done = false;
    {
      std::lock_guard lock(job_->m);
      done = job_->finished;
      job_->done.reset();
    }
    if (!done) abandon_job(st_, job_);
    return done;
  }

 private:
  std::shared_ptr<ThickState> st_;
  std::shared_ptr<JobBase> job_;
  bool taken_ = false;
};

// The frame every operation shares: the checks, the gate, the pool hop and the latch. None
// when the job finished (its outcome is in the job), else why it did not run to its end.
Task<std::optional<AppError>> run_framed(std::shared_ptr<ThickState> st, std::shared_ptr<JobBase> job,
                                         std::shared_ptr<PinnedState> pinned) {
  // The close job skips both checks. Pinned statements skip the loss check; their own loss is
  // recorded in PinnedState::broken instead.
  if (!job->is_close && st->closed.load()) co_return closed_error();
  if (!pinned && !job->is_close && st->connection_lost.load())
    co_return AppError::connection(std::string(kOracleConnectionLostMessage));
  auto ex = co_await asio::this_coro::executor;

  std::optional<async::AsyncMutex::Guard> guard;
  if (pinned) {
    // A cancel takes a pinned statement out of the queue rather than break another's.
    Signal stop(ex, 1);
    {
      std::lock_guard lock(pinned->m);
      pinned->stop = &stop;
    }
    auto lock_op = st->gate.lock();
    auto stop_op = stop.async_receive(asio::as_tuple(asio::use_awaitable));
    // Index 0 means the gate was won; if the stop signal wins, the lock attempt is dropped and
    // guard stays empty.
    auto raced = co_await (std::move(lock_op) || std::move(stop_op));
    {
      std::lock_guard lock(pinned->m);
      pinned->stop = nullptr;
    }
    if (raced.index() == 0) guard = std::move(std::get<0>(raced));
  } else {
    guard = co_await st->gate.lock();
  }
  // Nothing was sent to the client, so the statement is reported as given up.
  if (!guard) co_return given_up_error();

  // From here the gate belongs to the job, and run_job releases it on the pool.
  job->gate = std::move(*guard);
  // Created before the job is posted, so run_job finds it unless the wait has already ended.
  job->done = std::make_unique<Signal>(ex, 1);
  Signal& done = *job->done;
  // From here a cancelled or destroyed frame abandons the job through the watch's destructor.
  JobWatch watch(st, job);
  if (pinned) {
    std::lock_guard lock(pinned->m);
    // Recorded for cancel_pinned and mark_broken, which break or abandon the statement while it
    // runs.
    pinned->job = job;
  }
  // Counted: the job hands the connection's gate on and signals through the I/O context.
  post_blocking([st, job]() { run_job(st, job); });
  // The receive's own result is ignored; only watch.finished() says whether the job left an
  // outcome.
  auto waited = co_await done.async_receive(asio::as_tuple(asio::use_awaitable));
  (void)waited;
  if (pinned) {
    std::lock_guard lock(pinned->m);
    // Cleared only if it still holds this job, so another statement of the same pin that stored
    // itself is kept.
    if (pinned->job == job) pinned->job.reset();
  }
  // An unfinished job has just been abandoned here; its outcome, when it comes, is dropped with
  // the job.
  if (!watch.finished()) co_return given_up_error();
  if (job->lost) {
    if (pinned) {
      pinned->broken.store(true);
    } else {
      // Loss on the shared connection fails every later unpinned call; loss on a pinned one only
      // makes that pin unusable.
      st->connection_lost.exchange(true);
    }
  }
  co_return std::nullopt;
}

template <class T>
AsyncResult<T> framed(std::shared_ptr<ThickState> st, std::shared_ptr<Job<T>> job,
                      std::shared_ptr<PinnedState> pinned) {
  std::shared_ptr<JobBase> base = job;
  auto early = co_await run_framed(std::move(st), std::move(base), std::move(pinned));
  if (early) co_return fail(std::move(*early));
  // result is set whenever run_framed returns none, since run_job fills it through execute or skip
  // before marking the job finished.
  co_return std::move(*job->result);
}

template <class T>
std::shared_ptr<Job<T>> make_job(std::function<Result<T>(const ThickCall&)> body) {
  auto job = std::make_shared<Job<T>>();
  job->body = std::move(body);
  return job;
}

class ThickCancelHandle final : public CancelHandle {
 public:
  ThickCancelHandle(std::shared_ptr<ThickState> st, std::shared_ptr<PinnedState> pinned)
      : st_(std::move(st)), pinned_(std::move(pinned)) {}
  Task<void> cancel() override { return cancel_pinned(st_, pinned_); }

 private:
  // A statement still waiting for the gate is taken out of the queue through its stop channel. One
  // already running has its client call broken on the pool. With neither, the cancel does nothing.
  static Task<void> cancel_pinned(std::shared_ptr<ThickState> st, std::shared_ptr<PinnedState> pinned) {
    std::shared_ptr<JobBase> job;
    {
      std::lock_guard lock(pinned->m);
      if (pinned->stop) {
        pinned->stop->try_send(boost::system::error_code{});
        co_return;
      }
      job = pinned->job;
    }
    if (!job) co_return;  // nothing runs: nothing to stop
    std::function<void()> work = [st, job]() { break_if_running(st, job); };
    try {
      co_await run_blocking(std::move(work));
    } catch (...) {
      // A cancel that fails changes nothing.
    }
  }

  std::shared_ptr<ThickState> st_;
  std::shared_ptr<PinnedState> pinned_;
};

class ThickPinnedConnection final : public PinnedConnection {
 public:
  explicit ThickPinnedConnection(std::shared_ptr<ThickState> st)
      : st_(std::move(st)), pinned_(std::make_shared<PinnedState>()) {}

  AsyncResult<StatementResult> execute_with_limit(std::string_view sql, std::uint32_t limit, LimitMode) override {
    // LimitMode is not used; only the limit reaches run_query_blocking.
    return framed<StatementResult>(st_, query_job(std::string(sql), limit), pinned_);
  }
  std::unique_ptr<CancelHandle> cancel_handle() override {
    return std::make_unique<ThickCancelHandle>(st_, pinned_);
  }
  // A statement given up by the session is broken and rolled back, never committed.
  void mark_broken() override {
    // Set before abandoning, so is_usable turns false even when no statement is running.
    pinned_->broken.store(true);
    std::shared_ptr<JobBase> job;
    {
      std::lock_guard lock(pinned_->m);
      job = pinned_->job;
    }
    if (job) abandon_job(st_, job);
  }
  bool is_usable() const override { return !pinned_->broken.load(); }

  // Shared by the pinned and unpinned execute_with_limit; sql is copied into the closure so it
  // outlives the caller's view.
  static std::shared_ptr<Job<StatementResult>> query_job(std::string sql, std::uint32_t limit) {
    return make_job<StatementResult>(
        [sql = std::move(sql), limit](const ThickCall& c) { return run_query_blocking(c, sql, limit); });
  }

 private:
  std::shared_ptr<ThickState> st_;
  std::shared_ptr<PinnedState> pinned_;
};

class OracleThickDriver final : public DatabaseDriver {
 public:
  OracleThickDriver(std::string schema, std::shared_ptr<OracleClient> client)
      : user_schema_(std::move(schema)), st_(std::make_shared<ThickState>()) {
    st_->client = std::move(client);
    // Registers the state so break_running_thick_calls can reach it at exit.
    register_state(st_);
  }

  DatabaseType database_type() const override { return DatabaseType::Oracle; }

  AsyncVoid test_connection() override {
    // run keeps only success or the error; the monostate is dropped.
    return run<std::monostate>([](const ThickCall& c) -> Result<std::monostate> {
      auto r = thick_test_connection_blocking(c.client);
      if (!r) return fail(r.error());
      return std::monostate{};
    });
  }

  AsyncVoid close() override { return close_driver(st_); }

  AsyncResult<std::vector<std::string>> get_schemas() override {
    return framed<std::vector<std::string>>(
        st_, make_job<std::vector<std::string>>([](const ThickCall& c) { return thick_query_schemas(c.client); }),
        nullptr);
  }
  AsyncResult<std::vector<Table>> get_tables(std::string_view schema) override {
    return framed<std::vector<Table>>(st_, make_job<std::vector<Table>>([s = std::string(schema)](const ThickCall& c) {
                                        return thick_query_tables(c.client, s);
                                      }),
                                      nullptr);
  }
  AsyncResult<std::vector<Column>> get_columns(std::string_view schema, std::string_view table) override {
    return framed<std::vector<Column>>(
        st_,
        make_job<std::vector<Column>>([s = std::string(schema), t = std::string(table)](const ThickCall& c) {
          return thick_query_columns(c.client, s, t);
        }),
        nullptr);
  }
  AsyncResult<std::vector<Constraint>> get_constraints(std::string_view schema, std::string_view table) override {
    return framed<std::vector<Constraint>>(
        st_,
        make_job<std::vector<Constraint>>([s = std::string(schema), t = std::string(table)](const ThickCall& c) {
          return thick_query_constraints(c.client, s, t);
        }),
        nullptr);
  }
  AsyncResult<std::vector<ForeignKey>> get_foreign_keys(std::string_view schema, std::string_view table) override {
    return framed<std::vector<ForeignKey>>(
        st_,
        make_job<std::vector<ForeignKey>>([s = std::string(schema), t = std::string(table)](const ThickCall& c) {
          return thick_query_foreign_keys(c.client, s, t);
        }),
        nullptr);
  }
  AsyncResult<std::vector<Index>> get_indexes(std::string_view schema, std::string_view table) override {
    return framed<std::vector<Index>>(
        st_,
        make_job<std::vector<Index>>([s = std::string(schema), t = std::string(table)](const ThickCall& c) {
          return thick_query_indexes(c.client, s, t);
        }),
        nullptr);
  }

  AsyncResult<StatementResult> execute_with_limit(std::string_view sql, std::uint32_t limit, LimitMode) override {
    return framed<StatementResult>(st_, ThickPinnedConnection::query_job(std::string(sql), limit), nullptr);
  }

  bool supports_pinning() const override { return true; }
  AsyncResult<std::unique_ptr<PinnedConnection>> pin_connection() override { return pin(st_); }

  AsyncResult<QueryResult> select_rows(std::string_view schema, std::string_view table,
                                       const TablePageQuery& page) override {
    return framed<QueryResult>(
        st_,
        make_job<QueryResult>([s = std::string(schema), t = std::string(table), p = page](const ThickCall& c) {
          return thick_select_rows_blocking(c.client, s, t, p);
        }),
        nullptr);
  }
  AsyncResult<std::uint64_t> count_rows(std::string_view schema, std::string_view table,
                                        const std::vector<Filter>& filters) override {
    return framed<std::uint64_t>(
        st_,
        make_job<std::uint64_t>([s = std::string(schema), t = std::string(table), f = filters](const ThickCall& c) {
          return thick_count_rows_blocking(c.client, s, t, f);
        }),
        nullptr);
  }
  AsyncVoid insert_row(std::string_view schema, std::string_view table, const RowValues& row) override {
    return run<std::monostate>(
        [s = std::string(schema), t = std::string(table), r = row](const ThickCall& c) -> Result<std::monostate> {
          auto done = thick_insert_row_blocking(c, s, t, r);
          if (!done) return fail(done.error());
          return std::monostate{};
        });
  }
  AsyncResult<InsertOutcomes> insert_rows(std::string_view schema, std::string_view table,
                                          const std::vector<RowValues>& rows) override {
    // Rows without columns have no INSERT of their own to put in a block.
    if (rows.size() < 2 || rows.front().empty() || !driver_support::same_columns(rows))
      co_return co_await DatabaseDriver::insert_rows(schema, table, rows);
    // Rows go in as whole blocks, and insert_in_halves splits a failing block in halves down to
    // single rows.
    driver_support::BatchInsertSteps steps;
    // oracle_block_rows decides how many rows, starting at from, go into one block.
    steps.first_range = [&](std::size_t from) { return oracle_block_rows(rows, from); };
    steps.insert_one = [&](std::size_t i) { return insert_row(schema, table, rows[i]); };
    steps.insert_range = [&](std::size_t from, std::size_t n) -> Task<driver_support::RangeOutcome> {
      // The job keeps copies: a job given up runs on after this frame has gone.
      std::vector<RowValues> part(rows.begin() + static_cast<std::ptrdiff_t>(from),
                                  rows.begin() + static_cast<std::ptrdiff_t>(from + n));
      // Named as a function first: g++ 12 destroys a closure converted inside co_await twice.
      std::function<Result<std::monostate>(const ThickCall&)> body;
      // The closure owns copies of schema and table, since the [&] references above would dangle
      // once this frame is gone.
      body = [s = std::string(schema), t = std::string(table), p = std::move(part)](const ThickCall& c)
          -> Result<std::monostate> {
        auto done = thick_insert_block_blocking(c, s, t, p.data(), p.size());
        if (!done) return fail(done.error());
        return std::monostate{};
      };
      auto r = co_await run<std::monostate>(std::move(body));
      if (r) co_return driver_support::RangeOutcome{};
      // A lost session may have committed the block.
      const bool lost = r.error().is<errors::Connection>();
      // The second field is false when the error is a Connection error, and true for any other
      // failure.
      driver_support::RangeFailure failure{std::move(r.error()), !lost};
      co_return std::unexpected(std::move(failure));
    };
    co_return co_await driver_support::insert_in_halves(rows.size(), steps);
  }
  AsyncResult<std::uint64_t> update_row(std::string_view schema, std::string_view table, const PrimaryKeyValue& key,
                                        const RowValues& changes) override {
    return framed<std::uint64_t>(st_,
                                 make_job<std::uint64_t>([s = std::string(schema), t = std::string(table), k = key,
                                                          ch = changes](const ThickCall& c) {
                                   return thick_update_row_blocking(c, s, t, k, ch);
                                 }),
                                 nullptr);
  }
  AsyncResult<std::uint64_t> delete_row(std::string_view schema, std::string_view table,
                                        const PrimaryKeyValue& key) override {
    return framed<std::uint64_t>(
        st_,
        make_job<std::uint64_t>([s = std::string(schema), t = std::string(table), k = key](const ThickCall& c) {
          return thick_delete_row_blocking(c, s, t, k);
        }),
        nullptr);
  }
  AsyncVoid create_table(std::string_view schema, std::string_view table,
                         const std::vector<Column>& columns) override {
    return run<std::monostate>([s = std::string(schema), t = std::string(table),
                                cols = columns](const ThickCall& c) -> Result<std::monostate> {
      auto done = thick_create_table_blocking(c.client, s, t, cols);
      if (!done) return fail(done.error());
      return std::monostate{};
    });
  }
  AsyncVoid use_schema(std::string_view schema) override {
    // Names that quote_oracle_identifier refuses fail here without touching the connection;
    // use_schema_statement repeats the same quoting, so stmt is set below.
    auto quoted = quote_oracle_identifier(schema);
    if (!quoted) return failed_void(quoted.error());
    auto stmt = use_schema_statement(schema);
    return run<std::monostate>([sql = std::move(*stmt)](const ThickCall& c) -> Result<std::monostate> {
      auto done = thick_execute_statement_blocking(c.client, sql);
      if (!done) return fail(done.error());
      return std::monostate{};
    });
  }
  std::optional<std::string> use_schema_statement(std::string_view schema) const override {
    // The name as stored, like every other name the catalogue hands back.
    auto q = quote_oracle_identifier(schema);
    if (!q) return std::nullopt;
    return "ALTER SESSION SET CURRENT_SCHEMA = " + *q;
  }
  AsyncResult<std::optional<std::string>> get_view_definition(std::string_view schema,
                                                              std::string_view view) override {
    return framed<std::optional<std::string>>(
        st_,
        make_job<std::optional<std::string>>([s = std::string(schema), v = std::string(view)](const ThickCall& c) {
          return thick_query_view_definition(c.client, s, v);
        }),
        nullptr);
  }
  AsyncResult<std::string> get_table_ddl(std::string_view schema, std::string_view table) override {
    return framed<std::string>(st_, make_job<std::string>([s = std::string(schema), t = std::string(table)](
                                                               const ThickCall& c) {
                                 return thick_query_table_ddl(c.client, s, t);
                               }),
                               nullptr);
  }
  DatabaseMetadata get_metadata() const override { return oracle_database_metadata(); }
  // Refused names (empty, '"' or NUL) come back as an empty identifier, which Oracle refuses.
  std::string quote_identifier(std::string_view identifier) const override {
    auto q = quote_oracle_identifier(identifier);
    return q ? *q : std::string("\"\"");
  }
  std::string default_schema() const override { return user_schema_; }
  std::string apply_row_limit(std::string_view sql, std::uint64_t limit) const override {
    // For limit 50 this appends the clause "FETCH FIRST 50 ROWS ONLY".
    return append_limit_clause(sql, fmt::format("FETCH FIRST {} ROWS ONLY", limit), DatabaseType::Oracle);
  }

 private:
  template <class T>
  AsyncVoid run(std::function<Result<T>(const ThickCall&)> body) {
    // Every operation without a result goes through the unpinned frame, and drop_value keeps only
    // success or the error.
    return drop_value<T>(framed<T>(st_, make_job<T>(std::move(body)), nullptr));
  }
  template <class T>
  static AsyncVoid drop_value(AsyncResult<T> op) {
    auto r = co_await std::move(op);
    if (!r) co_return fail(r.error());
    co_return VoidResult{};
  }
  static AsyncVoid failed_void(AppError e) { co_return fail(std::move(e)); }

  static AsyncResult<std::unique_ptr<PinnedConnection>> pin(std::shared_ptr<ThickState> st) {
    // Pinning opens no new session: the pinned connection shares this driver's state and gate.
    std::unique_ptr<PinnedConnection> p = std::make_unique<ThickPinnedConnection>(std::move(st));
    co_return p;
  }

  // Idempotent: marks the connection closed so later calls fail at once, breaks the call
  // running now, then waits its turn and logs off on the pool.
  // A lost connection is still closed (its handles and socket freed) before the loss is
  // reported.
  static AsyncVoid close_driver(std::shared_ptr<ThickState> st) {
    const bool lost = st->connection_lost.load();
    auto lost_error = [] { return fail(AppError::connection(std::string(kOracleConnectionLostMessage))); };
    // A second close does nothing more; it reports the loss again if one was recorded before it
    // began.
    if (st->closed.exchange(true)) co_return lost ? lost_error() : VoidResult{};
    std::shared_ptr<JobBase> running;
    {
      std::lock_guard lock(st->m);
      running = st->running;
    }
    if (running) {
      // The break runs on the pool and is awaited, so the close job below does not queue behind a
      // call blocked on the network.
      std::function<void()> work = [st, running]() { break_if_running(st, running); };
      co_await run_blocking(std::move(work));
    }
    // The logoff is itself a job, so it waits its turn at the gate behind any call still inside
    // the client.
    auto job = make_job<std::monostate>([](const ThickCall& c) -> Result<std::monostate> {
      c.client.close();
      return std::monostate{};
    });
    // is_close lets this job pass the closed flag set above, both in run_framed and in run_job.
    job->is_close = true;
    auto r = co_await framed<std::monostate>(st, job, nullptr);
    // lost was read before closing, so a connection lost earlier reports the loss even when the
    // logoff succeeded.
    if (lost) co_return lost_error();
    if (!r) co_return fail(r.error());
    co_return VoidResult{};
  }

  std::string user_schema_;
  std::shared_ptr<ThickState> st_;
};

}  // namespace

void break_running_thick_calls() {
  // Strong references are collected under the list's lock, then each connection is closed and
  // broken outside it.
  std::vector<std::shared_ptr<ThickState>> states;
  {
    LiveStates& live = live_states();
    std::lock_guard lock(live.m);
    for (auto& w : live.states)
      if (auto st = w.lock()) states.push_back(std::move(st));
  }
  for (auto& st : states) {
    // Marking the connection closed first makes queued jobs skip with the closed error instead of
    // starting after the break.
    st->closed.store(true);
    std::lock_guard lock(st->m);
    if (st->running) (void)st->client->break_call();
  }
}

DatabaseMetadata oracle_database_metadata() {
  DatabaseMetadata m;
  m.database_type = "oracle";
  // Each entry takes an id, a label, a category and the len and prec flags; for example, VARCHAR2
  // sets len and NUMBER sets prec.
  auto def = [](const char* id, const char* label, TypeCategory cat, bool len, bool prec) {
    return TypeDefinition{id, label, cat, len, prec};
  };
  m.type_definitions = {
      def("NUMBER", "Number", TypeCategory::Numeric, false, true),
      def("BINARY_FLOAT", "Binary Float", TypeCategory::Numeric, false, false),
      def("BINARY_DOUBLE", "Binary Double", TypeCategory::Numeric, false, false),
      def("VARCHAR2", "Varchar2", TypeCategory::Text, true, false),
      def("NVARCHAR2", "NVarchar2", TypeCategory::Text, true, false),
      def("CHAR", "Char", TypeCategory::Text, true, false),
      def("CLOB", "CLOB", TypeCategory::Text, false, false),
      def("DATE", "Date", TypeCategory::Datetime, false, false),
      def("TIMESTAMP", "Timestamp", TypeCategory::Datetime, false, false),
      def("BLOB", "BLOB", TypeCategory::Binary, false, false),
      def("RAW", "Raw", TypeCategory::Binary, true, false),
  };
  m.operators = {"=", "!=", "<", ">", "<=", ">=", "LIKE", "NOT LIKE", "IN", "NOT IN", "IS NULL", "IS NOT NULL",
                 "BETWEEN"};
  m.capabilities = Capabilities{true, false, true, true, false};
  return m;
}

DriverPtr make_oracle_thick_driver(std::string user_schema, std::shared_ptr<OracleClient> client) {
  return std::make_shared<OracleThickDriver>(std::move(user_schema), std::move(client));
}

}  // namespace lumvex::oracle
