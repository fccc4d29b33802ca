// Ending one server session.
#include <algorithm>
#include <memory>

#include "lumvex/core/records/responses.hpp"
#include "engines.hpp"
#include "lumvex/perf/monitor.hpp"
#include "statements.hpp"

namespace lumvex::perf {
namespace {

// Runs a statement on the pinned connection when there is one and otherwise through the driver, so
// the check and the kill can share one session.
AsyncResult<StatementResult> run_on(DatabaseDriver& driver, PinnedConnection* pinned, std::string_view sql) {
  if (pinned) co_return co_await pinned->execute_with_limit(sql, 10000, LimitMode::ReadToEnd);
  co_return co_await driver.execute(sql);
}

// Keeps at least one digit, so 0042 becomes 42 and 000 becomes 0.
std::string_view without_leading_zeros(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

// Compares ignoring leading zeros, so a listed pid of 0042 matches an own id of 42.
bool is_own(const DatabaseDriver& driver, std::string_view pid) {
  const auto own = driver.own_session_ids();
  const auto wanted = without_leading_zeros(pid);
  return std::any_of(own.begin(), own.end(), [&](const std::string& id) { return without_leading_zeros(id) == wanted; });
}

// The three texts for ending one session on one engine: an optional existence check, the statement
// that ends the session, and the success message.
struct KillPlan {
  std::string check;  // lists the pid when the server has such a client session; empty: no check
  std::string kill;
  std::string done;
};

// Builds the texts by pasting the pid in; kill_process calls this only after the pid has passed
// its format check. SQLite gets an empty plan.
KillPlan plan_for(DatabaseType type, const std::string& pid) {
  switch (type) {
    case DatabaseType::Postgres:
      return {"SELECT 1 FROM pg_stat_activity WHERE pid = " + pid + " AND " + std::string(sql::kPgClientSessions),
              "SELECT pg_terminate_backend(" + pid + ")", "Process " + pid + " terminated"};
    case DatabaseType::Redshift:
      return {"SELECT 1 FROM pg_stat_activity WHERE pid = " + pid, "SELECT pg_terminate_backend(" + pid + ")",
              "Process " + pid + " terminated"};
    case DatabaseType::Mysql:
      return {"SELECT 1 FROM information_schema.PROCESSLIST WHERE ID = " + pid, "KILL " + pid,
              "Process " + pid + " killed"};
    case DatabaseType::Mssql:
      return {"SELECT 1 FROM sys.dm_exec_sessions WHERE session_id = " + pid + " AND is_user_process = 1",
              "KILL " + pid, "Session " + pid + " killed"};
    // The pid is SID,SERIAL#; the check uses the two halves separately, while the kill passes the
    // whole pair quoted.
    case DatabaseType::Oracle: {
      KillPlan p{"", "ALTER SYSTEM KILL SESSION '" + pid + "' IMMEDIATE", "Session " + pid + " killed"};
      const auto comma = pid.find(',');
      const std::string sid = pid.substr(0, comma), serial = pid.substr(comma + 1);
      // A malformed pair goes to the server as it is, which rejects it.
      if (!sid.empty() && !serial.empty() && serial.find(',') == std::string::npos)
        p.check = "SELECT 1 FROM V$SESSION WHERE SID = " + sid + " AND SERIAL# = " + serial + " AND TYPE = 'USER'";
      return p;
    }
    case DatabaseType::Sqlite: break;
  }
  return {};
}

// Reads the first cell of the first row as text. Only f or false count, so a missing result set or
// an empty table reads as not false.
bool first_cell_false(const StatementResult& r) {
  const QueryResult* rows = r.rows();
  if (!rows) return false;
  const auto text = perf_row_to_strings(rows->rows);
  if (text.empty() || text.front().empty()) return false;
  return text.front().front() == "false" || text.front().front() == "f";
}

}  // namespace

// Sets own on each process and clears it for empty pids, asking the driver for its session ids
// once per process.
void mark_own_sessions(const DatabaseDriver& driver, std::vector<ActiveProcess>& processes) {
  if (driver.database_type() == DatabaseType::Oracle) return;
  for (auto& p : processes) p.own = !p.pid.empty() && is_own(driver, p.pid);
}

bool pid_is_digits(std::string_view pid) noexcept {
  return std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Needs at least one comma and nothing but digits and commas, so 123,45678 passes and 12a,3 fails.
bool pid_is_oracle_form(std::string_view pid) noexcept {
  return pid.find(',') != std::string_view::npos &&
         std::all_of(pid.begin(), pid.end(), [](char c) { return c == ',' || (c >= '0' && c <= '9'); });
}

// Reports failure through the result rather than by failing: every refusal or error ends with
// success false and a message. The steps run in this order: engine support, pid format, pinning,
// the own-session guard, the existence check, the kill, and for the Postgres family the returned
// flag.
Task<KillResult> kill_process(DatabaseDriver& driver, std::string_view pid_text, KillOptions options) {
  KillResult out{std::string(pid_text), false, {}};
  const std::string pid(pid_text);
  const DatabaseType type = driver.database_type();
  if (type == DatabaseType::Sqlite) {
    out.message = "SQLite does not support process management";
    co_return out;
  }
  if (type == DatabaseType::Oracle ? !pid_is_oracle_form(pid) : !pid_is_digits(pid)) {
    out.message = type == DatabaseType::Oracle ? "Invalid PID format. Use SID,SERIAL# (e.g. 123,45678)" : "Invalid PID";
    co_return out;
  }
  const KillPlan plan = plan_for(type, pid);
  // One connection for the check and the kill: the session checked is the one ended.
  std::unique_ptr<PinnedConnection> pinned;
  if (driver.supports_pinning()) {
    auto p = co_await driver.pin_connection();
    if (!p) {
      out.message = p.error().message();
      co_return out;
    }
    pinned = std::move(*p);
  }
  // Oracle pids are skipped here because the driver does not keep its own SID,SERIAL# pairs.
  if (!options.include_own && type != DatabaseType::Oracle && !pid.empty() && is_own(driver, pid)) {
    out.message = "Session " + pid +
                  " is one of LumvexDB's own connections (it runs your queries and this monitor), so it was not ended";
    co_return out;
  }
  if (!plan.check.empty()) {
    auto listed = co_await run_on(driver, pinned.get(), plan.check);
    if (!listed) {
      out.message = listed.error().message();
      co_return out;
    }
    const QueryResult* rows = listed->rows();
    // No rows means no matching client session, so the kill is not sent; a check that returns no
    // result set is treated the same way.
    if (!rows || rows->rows.size() == 0) {
      out.message = "No client session " + pid + " on this server";
      co_return out;
    }
  }
  auto killed = co_await run_on(driver, pinned.get(), plan.kill);
  if (!killed) {
    if (pinned) pinned->mark_broken();
    out.message = killed.error().message();
    co_return out;
  }
  // pg_terminate_backend answers with a boolean, so the statement can succeed while reporting
  // false, which is treated here as a failure.
  if ((type == DatabaseType::Postgres || type == DatabaseType::Redshift) && first_cell_false(*killed)) {
    out.message = "Process " + pid + " was not terminated";
    co_return out;
  }
  out.success = true;
  out.message = plan.done;
  co_return out;
}

}  // namespace lumvex::perf
