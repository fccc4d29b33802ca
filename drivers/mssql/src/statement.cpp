/*
 * Runs one SQL batch on a TDS session and turns the reply into either a row result or an
 * affected-row count. The statement's leading word, read after blanks and comments, decides which.
 * For row statements only the first result set is kept, and it is cut at the row limit or when the
 * byte budget refuses a row. The rest of the reply is still read. Failures become a query error
 * that also says whether the connection was lost.
 */
#include "statement.hpp"

#include <chrono>

#include "lumvex/core/error_classify.hpp"
#include "lumvex/core/unicode.hpp"
#include "types.hpp"

namespace lumvex::mssql {

namespace {

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::size_t skip_blanks_and_comments(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      ++i;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      auto nl = s.find('\n', i + 2);
      i = nl == std::string_view::npos ? s.size() : nl;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      auto end = s.find("*/", i + 2);
      // An unclosed block comment runs to the end, leaving empty text that is classed as Count.
      i = end == std::string_view::npos ? s.size() : end + 2;
    } else {
      break;
    }
  }
  return i;
}

// Beside its text a cell costs its record in the result; the budget counts both, so a row
// of thousands of NULLs costs what it holds in memory rather than four bytes a cell.
constexpr std::size_t kCellRecordBytes = 12;

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

MssqlStatementKind mssql_statement_kind(std::string_view sql) {
  // The trailing space on most command words stops a longer word from matching: SETUP is not SET.
  // Text matching neither list, such as INSERT, gives Count.
  std::string u = unicode::to_upper(sql.substr(skip_blanks_and_comments(sql)));
  std::string_view s = u;
  for (auto k : {"SELECT", "WITH", "EXEC", "SP_", "EXPLAIN"})
    if (starts(s, k)) return MssqlStatementKind::Rows;
  for (auto k : {"SET ", "USE ", "BEGIN TRAN", "COMMIT", "ROLLBACK", "CREATE ", "ALTER ", "DROP ", "TRUNCATE ",
                 "GRANT ", "REVOKE ", "DENY ", "SAVE TRAN"})
    if (starts(s, k)) return MssqlStatementKind::Command;
  return MssqlStatementKind::Count;
}

// For example, 100 text bytes in 10 cells cost 100 + 10 × 12 = 220.
std::size_t mssql_row_cost(std::size_t text_bytes, std::size_t cells) {
  return text_bytes + cells * kCellRecordBytes;
}

// Returns end_row's figure, which mssql_run_statement passes to mssql_row_cost as the row's text
// bytes.
std::size_t convert_tds_row(ResultRows& out, const std::vector<tds::ColumnDesc>& columns, const tds::RowValues& row) {
  out.begin_row();
  for (std::size_t i = 0; i < row.size(); ++i) convert_tds_value(out, row, columns, i);
  return out.end_row();
}

bool mssql_is_lost_connection(const TdsError& e) {
  // Only I/O failures of the four kinds below count as a lost connection; server errors and other
  // I/O failures do not.
  if (e.kind != TdsError::Kind::Io) return false;
  switch (e.io_kind) {
    case IoFailureKind::ConnectionReset:
    case IoFailureKind::ConnectionAborted:
    case IoFailureKind::BrokenPipe:
    case IoFailureKind::UnexpectedEof:
      return true;
    default:
      return false;
  }
}

driver_support::StatementFailure mssql_statement_failure(const TdsError& e) {
  return {AppError::query(sanitize_tds_error(e, raw_errors_enabled())), mssql_is_lost_connection(e)};
}

Task<driver_support::StatementOutcome> mssql_run_statement(TdsSession& s, std::string_view sql, std::uint32_t limit,
                                                           std::size_t byte_limit) {
  auto start = std::chrono::steady_clock::now();
  auto kind = mssql_statement_kind(sql);
  QueryResult q;
  ResultByteBudget budget(byte_limit);
  std::size_t set_no = 0;
  std::uint64_t kept = 0;
  bool cut = false;
  bool want_rows = kind == MssqlStatementKind::Rows;
  std::vector<tds::ColumnDesc> first_columns;
  TdsRowSink sink;
  // Counts result sets so that on_row can tell the first set from later ones.
  sink.on_columns = [&](const std::vector<tds::ColumnDesc>&) { ++set_no; };
  // Rows past the limit or the budget are dropped as they come; the rest of the reply is
  // still read, so later statements of the batch run to their end.
  sink.on_row = [&](const std::vector<tds::ColumnDesc>& cols, tds::Row& row) {
    // Rows of non-row statements, rows of later sets and rows after a cut are read but not kept.
    if (!want_rows || set_no != 1 || cut) return true;
    // A row arriving after `limit` are kept marks the result truncated. Exactly `limit` rows leave
    // it untruncated, and a limit of 0 truncates at the first row.
    if (kept >= limit) {
      cut = true;
      return true;
    }
    if (row.clipped) {
      // One value alone is larger than the whole budget.
      cut = true;
      q.notice = budget.notice();
      return true;
    }
    if (first_columns.empty()) first_columns = cols;
    q.rows.begin_row();
    for (std::size_t i = 0; i < row.values.size(); ++i) convert_tds_value(q.rows, row.values, cols, i);
    if (!budget.admit(mssql_row_cost(q.rows.end_row(), row.values.size()))) {
      // The refused row was already appended, so it is removed before the result is marked cut.
      q.rows.truncate(q.rows.size() - 1);
      cut = true;
      q.notice = budget.notice();
      return true;
    }
    ++kept;
    return true;
  };
  TdsReadLimits limits;
  // The same byte limit also caps any single value, which the sink then sees as a clipped row.
  limits.max_value_bytes = byte_limit;
  auto r = co_await s.batch(sql, SIZE_MAX, &sink, limits);
  if (!r) co_return std::unexpected(mssql_statement_failure(r.error()));
  // A cancel is reported as not losing the connection.
  if (r->cancelled) co_return std::unexpected(driver_support::StatementFailure{AppError::query("Query cancelled"), false});
  if (r->error) co_return std::unexpected(mssql_statement_failure(tds_errors::server(*r->error)));
  std::uint64_t ms = elapsed_ms(start);
  StatementResult out;
  if (kind == MssqlStatementKind::Rows) {
    // Columns are set only when a row was kept, so an empty result has no columns.
    if (kept > 0) q.columns = mssql_build_result_columns(first_columns);
    q.total_rows = kept;
    q.truncated = cut;
    q.execution_time_ms = ms;
    out.v = std::move(q);
  } else {
    AffectedRows a;
    // Command statements leave affected_rows at its default.
    if (kind == MssqlStatementKind::Count) a.affected_rows = r->affected;
    a.execution_time_ms = ms;
    out.v = a;
  }
  co_return out;
}

}  // namespace lumvex::mssql
