#include "statement.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "lumvex/core/driver_support/statement_count.hpp"
#include "lumvex/core/sql_text.hpp"

namespace lumvex::postgres {

std::vector<ColumnType> result_types(const pg_result* r, const PgConnection& c, const ValueConversion& values) {
  int n = PQnfields(r);
  std::vector<ColumnType> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(values.column_type(c.type_name(PQftype(r, i)), PQftype(r, i)));
  return out;
}

std::vector<Column> result_columns(const pg_result* r, const PgConnection& c) {
  int n = PQnfields(r);
  std::vector<Column> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    Column col;
    col.name = PQfname(r, i);
    col.data_type = c.type_name(PQftype(r, i));
    col.nullable = true;
    out.push_back(std::move(col));
  }
  return out;
}


std::size_t append_row(ResultRows& rows, const pg_result* r, int row, const std::vector<ColumnType>& types,
                       WireFormat format, const ValueConversion& values) {
  int n = std::min(PQnfields(r), static_cast<int>(types.size()));
  rows.begin_row();
  for (int i = 0; i < n; ++i) {
    std::optional<std::string_view> bytes;
    if (!PQgetisnull(r, row, i)) bytes = std::string_view(PQgetvalue(r, row, i), static_cast<std::size_t>(PQgetlength(r, row, i)));
    values.value(types[static_cast<std::size_t>(i)], bytes, format, rows);
  }
  return rows.end_row();
}

Task<std::expected<StatementResult, ClientError>> run_statement(PgConnection& c, std::string_view sql,
                                                                std::uint32_t limit, LimitMode mode,
                                                                std::size_t byte_limit, const ValueConversion& values,
                                                                DatabaseType dialect) {
  using SteadyClock = std::chrono::steady_clock;
  const auto start = SteadyClock::now();
  SteadyClock::duration converting{};
  // Only the last statement of a text may be stopped: cancelling an earlier one would keep
  // the later ones from running. Unknown count: nothing is stopped.
  std::optional<std::size_t> statements;
  if (mode != LimitMode::ReadToEnd) statements = co_await driver_support::count_statements_for_run(sql, dialect);
  // Rows arrive one at a time whatever the mode, so the row and byte limits hold while
  // reading and no result is ever held whole by the client library.
  auto sent = co_await c.start_simple(sql, true);
  if (!sent) co_return std::unexpected(std::move(sent.error()));

  // `answer` is the last finished row statement; `current` the one whose rows arrive.
  QueryResult answer;
  QueryResult current;
  bool in_set = false;
  bool had_rows = false;
  bool cut = false;
  std::size_t finished = 0;  // statements whose results have ended
  std::uint64_t affected = 0;
  std::optional<ClientError> failure;
  std::vector<ColumnType> types;
  ResultByteBudget budget(byte_limit);
  // Takes one row of the statement whose rows arrive; false once the text may be stopped.
  auto take = [&](const pg_result* res, int row) {
    if (!in_set) {
      // A new statement's rows replace the earlier answer, so drop it now.
      answer = QueryResult{};
      current = QueryResult{};
      budget = ResultByteBudget(byte_limit);
      types = result_types(res, c, values);
      current.columns = result_columns(res, c);
      in_set = true;
    }
    bool keep = current.rows.size() < limit && !budget.full();
    if (keep) {
      auto t0 = SteadyClock::now();
      keep = budget.admit(append_row(current.rows, res, row, types, WireFormat::Text, values));
      if (!keep) {
        current.rows.truncate(current.rows.size() - 1);
        current.notice = budget.notice();
      }
      converting += SteadyClock::now() - t0;
    }
    if (keep) return true;
    current.truncated = true;
    // Past the limit the rest is dropped as it arrives, unless the text can end here.
    return !(statements && finished + 1 >= *statements);
  };
  for (;;) {
    // Rows that have already arrived are taken without suspending.
    std::expected<ResultPtr, ClientError> r = c.ready_row();
    if (!*r) r = co_await c.next_result();
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (!*r) break;
    const pg_result* res = r->get();
    switch (PQresultStatus(res)) {
      case PGRES_SINGLE_TUPLE:
        had_rows = true;
        if (failure) break;
        if (!take(res, 0)) {
          c.abandon_result();
          cut = true;
          goto done;
        }
        break;
      case PGRES_TUPLES_OK: {
        had_rows = true;
        ++finished;
        if (failure) break;
        // Rows in the closing result only when single-row mode was refused.
        bool go_on = true;
        for (int i = 0; go_on && i < PQntuples(res); ++i) go_on = take(res, i);
        // A row statement that sent no row answers with no columns.
        answer = in_set ? std::move(current) : QueryResult{};
        current = QueryResult{};
        in_set = false;
        break;
      }
      case PGRES_COMMAND_OK: {
        ++finished;
        const char* n = PQcmdTuples(const_cast<pg_result*>(res));
        if (n && *n) affected += parse_decimal<std::uint64_t>(n).value_or(0);
        break;
      }
      case PGRES_EMPTY_QUERY: break;
      default:
        if (!failure) failure = client_error_from_result(res);
        break;
    }
  }
done:
  auto elapsed = SteadyClock::now() - start - converting;
  if (cut) {
    answer = std::move(current);
    // The connection goes back to its owner ready for the next statement; a failure here
    // leaves it unread, and a pool then closes it instead of reusing it.
    co_await c.drain();
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (had_rows) {
    answer.total_rows = answer.rows.size();
    answer.execution_time_ms = ms;
    co_return StatementResult{std::move(answer)};
  }
  co_return StatementResult{AffectedRows{affected, ms}};
}

}  // namespace lumvex::postgres
