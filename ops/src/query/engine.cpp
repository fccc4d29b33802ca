#include "lumvex/ops/query/engine.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumvex/core/log.hpp"
#include "lumvex/core/sql_secrets.hpp"
#include "lumvex/core/sql_effects.hpp"
#include "lumvex/core/sql_text.hpp"
#include "lumvex/ops/query/safety.hpp"

namespace lumvex::ops {
namespace {

namespace asio = boost::asio;

// One statement in flight. The outcome sits under a mutex; the channel only wakes the
// waiter, so a wake-up lost to a time-out race never loses the outcome itself.
struct Flight {
  explicit Flight(const asio::any_io_executor& ex) : wake(ex, 1) {}

  std::optional<Result<StatementResult>> take() {
    std::lock_guard lock(mutex);
    return std::exchange(outcome, std::nullopt);
  }

  std::mutex mutex;
  std::optional<Result<StatementResult>> outcome;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

Task<void> run_detached(std::shared_ptr<Flight> flight, PinnedPtr pinned, DriverPtr driver, std::string sql,
                        std::uint32_t cap, LimitMode mode) {
  Result<StatementResult> r = fail(AppError::internal("statement ended without an outcome"));
  try {
    // Plain statements around co_await: g++ 12 miscompiles it inside conditionals.
    if (pinned) {
      r = co_await pinned->execute_with_limit(sql, cap, mode);
    } else {
      r = co_await driver->execute_with_limit(sql, cap, mode);
    }
  } catch (const std::exception& e) {
    r = fail(AppError::internal(e.what()));
  }
  {
    std::lock_guard lock(flight->mutex);
    flight->outcome = std::move(r);
  }
  flight->wake.try_send(boost::system::error_code{});
}

// Waits for the statement until the deadline; nothing when it is still running then. The
// deadline only posts a wake-up of its own into the same channel: one wait per statement,
// without a group of operations to cancel and gather on every answer.
Task<std::optional<Result<StatementResult>>> await_until(std::shared_ptr<Flight> flight,
                                                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (auto r = flight->take()) co_return r;
  std::optional<asio::steady_timer> timer;
  if (deadline) {
    timer.emplace(co_await asio::this_coro::executor, *deadline);
    timer->async_wait([flight](boost::system::error_code ec) {
      if (!ec) flight->wake.try_send(boost::system::error_code{});
    });
  }
  for (;;) {
    co_await flight->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    if (auto r = flight->take()) {
      if (timer) timer->cancel();
      co_return r;
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return std::nullopt;
  }
}

std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::milliseconds d) {
  const auto now = std::chrono::steady_clock::now();
  if (d.count() < 0 || d > std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::time_point::max() - now)) {
    return std::nullopt;
  }
  return now + d;
}

std::string first_word(std::string_view sql) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t b = 0;
  while (b < sql.size() && blank(sql[b])) ++b;
  std::size_t e = b;
  while (e < sql.size() && !blank(sql[e])) ++e;
  return b == e ? std::string("UNKNOWN") : std::string(sql.substr(b, e - b));
}

VoidResult check_length(const QueryEngine& engine, std::string_view sql) {
  if (sql.size() > engine.settings.max_sql_length) {
    return fail(errors::QueryTooLong{sql.size(), engine.settings.max_sql_length});
  }
  return {};
}

VoidResult check_read_only(const QueryEngine& engine, std::string_view sql) {
  if (engine.settings.read_only && !is_read_only_sql(sql, engine.driver->database_type())) {
    return fail(errors::ReadOnlyMode{first_word(sql)});
  }
  return {};
}

// What the engine reads from a statement's text before it runs it.
struct TextReading {
  VoidResult allowed;              // its length and the read-only mode, when checked
  std::vector<std::string> flags;  // what the user must confirm first, when asked for
  bool reads_only = false;
  std::string limited;  // with the engine's limit clause, for a text that only reads
};

enum class TextChecks : std::uint8_t { None, Allowed, AllowedAndFlags };

TextReading read_statement_text(const QueryEngine& engine, std::string_view sql, TextChecks checks) {
  TextReading out;
  const auto type = engine.driver->database_type();
  if (checks != TextChecks::None) {
    out.allowed = check_length(engine, sql);
    if (out.allowed) out.allowed = check_read_only(engine, sql);
    if (!out.allowed) return out;
  }
  if (checks == TextChecks::AllowedAndFlags) {
    out.flags = classify_dangerous_sql(sql, type);
    if (!out.flags.empty()) return out;
  }
  // A text that may write (or calls a function not known to only read) is never given a limit
  // clause nor stopped early: either would cut or roll back its writes.
  out.reads_only = sql::reads_only(sql, type);
  // One row past the limit is asked for, so a result cut at the limit can say so.
  if (out.reads_only) out.limited = engine.driver->apply_row_limit(sql, engine.settings.row_limit + 1);
  return out;
}

Task<TextReading> read_text_for_run(const QueryEngine& engine, std::string_view sql, TextChecks checks) {
  // A text the length check refuses is not read any further.
  const bool refused = checks != TextChecks::None && sql.size() > engine.settings.max_sql_length;
  if (sql.size() <= kLexOnPoolBytes || refused)
    co_return read_statement_text(engine, sql, checks);
  auto reading = run_blocking([&engine, sql, checks] { return read_statement_text(engine, sql, checks); });
  co_return co_await std::move(reading);
}

// Password literals never reach the history or the audit log.
Task<std::string> masked_for_record(std::string_view sql, DatabaseType type) {
  if (sql.size() <= kLexOnPoolBytes) co_return mask_sql_secrets(sql, type);
  auto masking = run_blocking([sql, type] { return mask_sql_secrets(sql, type); });
  co_return co_await std::move(masking);
}

AsyncResult<StatementResult> run_read_text(const QueryEngine& engine, PinnedPtr pinned, std::string_view sql,
                                           const TextReading& reading);

constexpr std::string_view kOpenTransactionRefusal =
    "Read-only mode cannot run a statement inside an open transaction; commit or roll back first";

bool offers_read_only_transaction(DatabaseType t) {
  return t == DatabaseType::Postgres || t == DatabaseType::Redshift || t == DatabaseType::Mysql;
}

// In read-only mode a pinned statement also runs inside a read-only transaction where the
// engine has one, so a function that writes behind a SELECT is refused by the server.
AsyncResult<StatementResult> run_checked(const QueryEngine& engine, const PinnedPtr& pinned, std::string_view sql,
                                         const TextReading& reading) {
  if (!engine.settings.read_only || !pinned || !offers_read_only_transaction(engine.driver->database_type())) {
    auto plain = co_await run_read_text(engine, pinned, sql, reading);
    co_return plain;
  }
  // Starting the read-only transaction would commit the user's own on MySQL, and the COMMIT
  // after the statement would end it on PostgreSQL.
  if (pinned->in_transaction()) co_return fail(AppError::query(std::string(kOpenTransactionRefusal)));
  auto begun = co_await pinned->execute_with_limit("START TRANSACTION READ ONLY", 0, LimitMode::ReadToEnd);
  if (!begun) co_return fail(std::move(begun.error()));
  auto result = co_await run_read_text(engine, pinned, sql, reading);
  if (pinned->is_usable()) {
    const std::string_view end = result ? "COMMIT" : "ROLLBACK";
    auto ended = co_await pinned->execute_with_limit(end, 0, LimitMode::ReadToEnd);
    if (!ended && result) co_return fail(std::move(ended.error()));
  }
  co_return result;
}

Task<void> record(const QueryEngine& engine, std::string_view sql, const StatementResult& result,
                  AuditAction action) {
  const std::string shown = co_await masked_for_record(sql, engine.driver->database_type());
  std::uint64_t duration = 0;
  std::uint64_t count = 0;
  if (const auto* rows = result.rows()) {
    duration = rows->execution_time_ms;
    count = rows->rows.size();
  } else if (const auto* affected = result.affected()) {
    duration = affected->execution_time_ms;
    count = affected->affected_rows;
  }
  if (engine.history) {
    std::lock_guard lock(engine.history->mutex);
    record_query_history(engine.history->history, shown, duration, true, count, *engine.clock);
  }
  if (engine.audit) {
    // Built as a named value: g++ 12 mishandles aggregate temporaries inside co_await.
    AuditEntry entry;
    entry.timestamp = engine.clock->wall_now();
    entry.session_id = engine.session;
    entry.action = action;
    entry.details = shown;
    entry.duration_ms = duration;
    entry.success = true;
    try {
      // An audit failure never changes the statement's outcome.
      auto recorded = co_await engine.audit->record(std::move(entry));
      if (!recorded) log::warn("lumvexdb_ops::query", "audit record failed: {}", recorded.error().debug_string());
    } catch (const std::exception& e) {
      log::warn("lumvexdb_ops::query", "audit record failed: {}", e.what());
    }
  }
}

}  // namespace

QueryEngineDefaults apply_profile_settings(QueryEngineDefaults defaults, const ProfileSettings& profile) {
  defaults.query_timeout = std::chrono::seconds(std::clamp<std::uint32_t>(profile.query_timeout, 5, 3600));
  defaults.row_limit = profile.default_select_limit;
  defaults.read_only = defaults.read_only || profile.read_only;
  return defaults;
}

std::string_view audit_action_text(AuditAction a) noexcept {
  switch (a) {
    case AuditAction::Connect: return "connect";
    case AuditAction::Disconnect: return "disconnect";
    case AuditAction::Query: return "query";
    case AuditAction::QueryConfirmed: return "query_confirmed";
  }
  return "query";
}

AsyncVoid NoopAuditSink::record(AuditEntry /*entry*/) { co_return VoidResult{}; }

QueryEngine query_engine_new(DriverPtr driver, QueryEngineDefaults settings, std::shared_ptr<AuditSink> audit,
                             std::string session, std::shared_ptr<SharedQueryHistory> history) {
  QueryEngine e;
  e.session = std::move(session);
  e.settings = settings;
  e.driver = std::move(driver);
  e.history = std::move(history);
  e.audit = std::move(audit);
  e.confirmations = confirmation_store_new();
  return e;
}

QueryEngine query_engine_with_confirmations(QueryEngine engine, std::shared_ptr<ConfirmationStore> store) {
  engine.confirmations = std::move(store);
  return engine;
}

QueryEngine query_engine_with_schema_cache(QueryEngine engine, std::shared_ptr<SchemaContextInvalidator> cache) {
  engine.schema_cache = std::move(cache);
  return engine;
}

AsyncResult<StatementResult> run_statement_with_timeout(const QueryEngine& engine, PinnedPtr pinned,
                                                        std::string_view sql) {
  const auto reading = co_await read_text_for_run(engine, sql, TextChecks::None);
  co_return co_await run_read_text(engine, std::move(pinned), sql, reading);
}

namespace {

AsyncResult<StatementResult> run_read_text(const QueryEngine& engine, PinnedPtr pinned, std::string_view sql,
                                           const TextReading& reading) {
  const auto ex = co_await asio::this_coro::executor;
  const std::uint64_t row_limit = engine.settings.row_limit;
  const bool limited_here = reading.reads_only && reading.limited != sql;
  std::string limited = reading.reads_only ? reading.limited : std::string(sql);
  const LimitMode mode = !reading.reads_only ? LimitMode::ReadToEnd : limited_here ? LimitMode::Bounded : LimitMode::MayStop;
  auto cut = [&](Result<StatementResult> r) {
    QueryResult* q = r ? std::get_if<QueryResult>(&r->v) : nullptr;
    if (limited_here && q != nullptr && q->rows.size() > row_limit) {
      q->rows.resize(row_limit);
      q->truncated = true;
      if (q->total_rows) q->total_rows = q->rows.size();
    }
    return r;
  };
  std::unique_ptr<CancelHandle> cancel = pinned ? pinned->cancel_handle() : nullptr;
  auto flight = std::make_shared<Flight>(ex);
  asio::co_spawn(ex, run_detached(flight, pinned, engine.driver, std::move(limited), engine.settings.max_fetch_rows, mode),
                 asio::detached);

  auto done = co_await await_until(flight, deadline_after(engine.settings.query_timeout));
  if (done) co_return cut(std::move(*done));

  const auto timeout_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(engine.settings.query_timeout).count());
  if (pinned && cancel) {
    co_await cancel->cancel();
    auto late = co_await await_until(flight, deadline_after(engine.settings.cancel_grace));
    if (late) {
      // A statement that still completed did run: report that. One stopped by the cancel
      // is the time-out.
      if (*late) co_return cut(std::move(*late));
      co_return fail(errors::QueryTimeout{timeout_secs});
    }
  }
  // Abandoned mid-statement: the connection's state is unknown, so it is never reused.
  if (pinned) pinned->mark_broken();
  co_return fail(errors::QueryTimeout{timeout_secs});
}

}  // namespace

AsyncResult<StatementResult> execute_query(const QueryEngine& engine, PinnedPtr pinned, std::string_view sql) {
  if (!engine.driver || !engine.confirmations) co_return fail(AppError::internal("query engine without a session"));
  auto reading = co_await read_text_for_run(engine, sql, TextChecks::AllowedAndFlags);
  if (!reading.allowed) co_return fail(std::move(reading.allowed.error()));
  if (!reading.flags.empty()) {
    auto token = engine.confirmations->issue(engine.session, sql, engine.target);
    if (!token) co_return fail(std::move(token.error()));
    co_return fail(errors::ConfirmationRequired{std::move(reading.flags), std::move(*token)});
  }
  auto result = co_await run_checked(engine, pinned, sql, reading);
  if (!result) co_return result;
  co_await record(engine, sql, *result, AuditAction::Query);
  co_return result;
}

Result<std::vector<std::string>> confirmation_flags(const QueryEngine& engine, std::string_view sql) {
  if (!engine.driver) return fail(AppError::internal("query engine without a session"));
  if (auto ok = check_length(engine, sql); !ok) return fail(std::move(ok.error()));
  if (auto ok = check_read_only(engine, sql); !ok) return fail(std::move(ok.error()));
  return classify_dangerous_sql(sql, engine.driver->database_type());
}

AsyncResult<StatementResult> execute_confirmed_query(const QueryEngine& engine, PinnedPtr pinned,
                                                     std::string_view sql, std::optional<std::string_view> token) {
  if (!engine.driver || !engine.confirmations) co_return fail(AppError::internal("query engine without a session"));
  if (token) {
    if (auto ok = engine.confirmations->consume(*token, engine.session, sql, engine.target); !ok) {
      co_return fail(std::move(ok.error()));
    }
  }
  auto reading = co_await read_text_for_run(engine, sql, TextChecks::Allowed);
  if (!reading.allowed) co_return fail(std::move(reading.allowed.error()));
  auto result = co_await run_checked(engine, pinned, sql, reading);
  if (!result) co_return result;
  // A text not known to only read may have changed the schema.
  if (engine.schema_cache && !reading.reads_only) engine.schema_cache->clear_schema_context();
  co_await record(engine, sql, *result, AuditAction::QueryConfirmed);
  co_return result;
}

std::vector<QueryHistoryEntry> query_history_list(const QueryEngine& engine) {
  if (!engine.history) return {};
  return list_query_history(*engine.history);
}

void query_history_clear(const QueryEngine& engine) {
  if (engine.history) clear_query_history(*engine.history);
}

}  // namespace lumvex::ops
