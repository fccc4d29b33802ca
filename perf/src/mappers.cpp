/*
 * Turns monitoring answers, held as column names plus one text per cell, into the monitor's
 * records. Every mapper reads cells by column name through Reader, which uses row_get_text and the
 * lenient parsers. A missing column, a short row or an unreadable number therefore yields an empty
 * string, nullopt or 0 rather than an error. The per-engine mappers differ only in which column
 * names they read and how they combine cells, and the collect helpers and MySQL readers loop those
 * same lookups over a whole table.
 */
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "lumvex/perf/rows.hpp"

namespace lumvex::perf {
namespace {

using Cols = std::vector<std::string>;

// Folds only A to Z, so bytes outside ASCII must match exactly; differing lengths fail at once.
bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Turns empty text into nullopt, so an empty cell and an absent column look the same to callers.
std::optional<std::string> opt(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Holds references to one table's columns and one row, so it must not outlive them; each accessor
// is a column lookup plus one conversion.
struct Reader {
  const Cols& c;
  const TextRow& r;
  std::string text(std::string_view n) const { return row_get_text(c, r, n); }
  std::optional<std::string> optional(std::string_view n) const { return opt(text(n)); }
  std::int64_t integer(std::string_view n) const { return parse_perf_int(text(n)); }
  double number(std::string_view n) const { return parse_perf_number(text(n)); }
};

}  // namespace

// The first column whose name matches wins, even when a later duplicate would lie within the row;
// a match past the end of the row gives the empty string.
std::string row_get_text(const std::vector<std::string>& columns, const TextRow& row, std::string_view name) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!ascii_iequal(columns[i], name)) continue;
    return i < row.size() ? row[i] : std::string();
  }
  return {};
}

std::int64_t parse_perf_int(std::string_view text) noexcept {
  if (text.empty()) return 0;
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  // Checks the characters itself before calling from_chars, so text such as 12a, a bare sign or
  // spaces gives 0 rather than a prefix; a value outside 64 bits also gives 0.
  for (char ch : digits)
    if (ch < '0' || ch > '9') return 0;
  // Read with the sign so that the most negative value fits.
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t out = 0;
  // For example, -9223372036854775808 parses to the minimum, while 9223372036854775808 overflows
  // and yields 0.
  auto [p, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), out);
  if (ec != std::errc() || p != signed_text.data() + signed_text.size()) return 0;
  return out;
}

double parse_perf_number(std::string_view text) noexcept {
  if (text.empty()) return 0.0;
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // A second sign, as in --5 or +-5, is refused here; otherwise from_chars would accept the minus
  // that remains after the plus is removed.
  if (body.empty() || body.front() == '+' || body.front() == '-') return 0.0;
  // from_chars would also take "nan(chars)" and hex forms: keep to the plain ones.
  for (char ch : body)
    if (ch == '(' || ch == ' ' || ch == 'x' || ch == 'X') return 0.0;
  double out = 0.0;
  // The general format accepts fixed and exponent forms, so 1.5, 2e3 and inf all read in full;
  // trailing text leaves p short and gives 0.0.
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), out, std::chars_format::general);
  if (p != body.data() + body.size()) return 0.0;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero, as a decimal reader rounds them.
    out = std::abs(out) >= 1.0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return 0.0;
  }
  return negative ? -out : out;
}

// One millisecond is 10^9 picoseconds, so 2500000000 becomes 2.5.
double picoseconds_to_ms(std::string_view text) noexcept { return parse_perf_number(text) / 1000000000.0; }

// Casts through uint64_t so negative ids keep their bits: -1 gives ffffffffffffffff, 255 gives ff,
// and unparseable text gives 0. The result is at most sixteen hex digits, which fit the 17-byte
// buffer.
std::string queryid_hex(std::string_view text) {
  auto bits = static_cast<std::uint64_t>(parse_perf_int(text));
  char buf[17];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, bits, 16);
  return std::string(buf, p);
}

// A case-sensitive substring test against fixed fragments of server error messages; a single hit
// is enough.
bool is_permission_error(std::string_view text) {
  static constexpr std::string_view kNeedles[] = {
      "denied",       "permission",  "privilege", "Access denied", "insufficient", "must be member of role",
      "ORA-00942",    "ORA-01031",   "\"pg_stat_statements\" does not exist"};
  for (auto n : kNeedles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

bool is_hex_digest(std::string_view text) {
  if (text.empty()) return false;
  for (char ch : text) {
    const bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Only ASC or DESC can come back, so the result can be pasted into an ORDER BY clause; empty or
// unknown text gives DESC.
std::string_view order_direction(std::string_view order) noexcept {
  return ascii_iequal(order, "asc") ? "ASC" : "DESC";
}

ActiveProcess map_mssql_process(const Cols& c, const TextRow& r) {
  Reader x{c, r};
  ActiveProcess p;
  p.pid = x.text("session_id");
  p.user = x.text("login_name");
  p.database = x.optional("db_name");
  p.host = x.optional("host_name");
  p.command = x.text("command");
  p.state = x.text("status");
  p.time_seconds = x.integer("elapsed_secs");
  p.sql = x.optional("sql_text");
  p.wait_type = x.optional("wait_type");
  return p;
}

ActiveProcess map_mysql_process(const Cols& c, const TextRow& r) {
  Reader x{c, r};
  ActiveProcess p;
  p.pid = x.text("ID");
  p.user = x.text("USER");
  p.database = x.optional("DB");
  p.host = x.optional("HOST");
  p.command = x.text("COMMAND");
  p.state = x.text("STATE");
  p.time_seconds = x.integer("TIME");
  p.sql = x.optional("INFO");
  return p;
}

ActiveProcess map_oracle_process(const Cols& c, const TextRow& r) {
  Reader x{c, r};
  ActiveProcess p;
  // Oracle sessions are named SID,SERIAL#, for example 123,45678, and have no database field. A
  // wait is shown as class:event unless the class is Idle.
  p.pid = x.text("SID") + "," + x.text("SERIAL#");
  p.user = x.text("USERNAME");
  p.host = x.optional("MACHINE");
  p.command = x.text("STATUS");
  p.state = x.text("STATE");
  p.time_seconds = x.integer("SECONDS_IN_WAIT");
  p.sql = x.optional("SQL_TEXT");
  auto wait_class = x.text("WAIT_CLASS");
  if (!wait_class.empty() && wait_class != "Idle") p.wait_type = wait_class + ":" + x.text("EVENT");
  return p;
}

ActiveProcess map_postgres_process(const Cols& c, const TextRow& r) {
  Reader x{c, r};
  ActiveProcess p;
  p.pid = x.text("pid");
  p.user = x.text("usename");
  p.database = x.optional("datname");
  p.host = x.optional("client_addr");
  // Postgres has a single state column, which is copied into both command and state.
  p.command = x.text("state");
  p.state = p.command;
  p.time_seconds = x.integer("duration_secs");
  p.sql = x.optional("query");
  auto wait_kind = x.text("wait_event_type");
  if (!wait_kind.empty()) p.wait_type = wait_kind + ":" + x.text("wait_event");
  return p;
}

LockInfo map_mssql_lock(const Cols& c, const TextRow& r) {
  Reader x{c, r};
  return LockInfo{x.text("pid"), x.text("resource_type"), x.text("request_mode"), x.optional("object"),
                  x.text("status"), std::nullopt};
}

LockInfo map_mysql_lock(const Cols& c, const TextRow& r) {
  Reader x{c, r};
  LockInfo l{x.text("THREAD_ID"), x.text("LOCK_TYPE"), x.text("LOCK_MODE"), std::nullopt, x.text("LOCK_STATUS"),
             std::nullopt};
  // MariaDB's lock view names the table already qualified, with no schema column.
  auto name = x.text("OBJECT_NAME");
  auto schema = x.text("OBJECT_SCHEMA");
  // With schema shop and name orders the object is shop.orders; with no name the object stays
  // nullopt even when a schema is present.
  if (!name.empty()) l.object = schema.empty() ? name : schema + "." + name;
  return l;
}

LockInfo map_oracle_lock(const Cols& c, const TextRow& r) {
  Reader x{c, r};
  // Oracle rows carry no status or mode column, so every lock is reported as WAITING, its mode is
  // the requested mode prefixed with request=, and its object is ID1:ID2.
  return LockInfo{x.text("SID"), x.text("TYPE"), "request=" + x.text("REQUEST"), x.text("ID1") + ":" + x.text("ID2"),
                  "WAITING", std::nullopt};
}

LockInfo map_postgres_lock(const Cols& c, const TextRow& r) {
  Reader x{c, r};
  return LockInfo{x.text("pid"), x.text("locktype"), x.text("mode"), x.optional("object"), x.text("status"),
                  x.optional("blocked_by")};
}

ServerParam map_mssql_server_param(const Cols& c, const TextRow& r) {
  Reader x{c, r};
  return ServerParam{x.text("name"), x.text("value"), x.optional("description"), "general"};
}

ServerParam map_mysql_server_param(const Cols& c, const TextRow& r) {
  Reader x{c, r};
  auto name = x.text("Variable_name");
  auto category = param_category(name);
  // MySQL settings get a category from their name, while the other engines use general or the
  // server's own category column.
  return ServerParam{std::move(name), x.text("Value"), std::nullopt, std::move(category)};
}

ServerParam map_oracle_server_param(const Cols& c, const TextRow& r) {
  Reader x{c, r};
  return ServerParam{x.text("NAME"), x.text("VALUE"), x.optional("DESCRIPTION"), "general"};
}

ServerParam map_postgres_server_param(const Cols& c, const TextRow& r) {
  Reader x{c, r};
  auto value = x.text("setting");
  auto unit = x.text("unit");
  // The unit is appended after a space, so a setting of 128 with unit 8kB reads 128 8kB.
  if (!unit.empty()) value += " " + unit;
  return ServerParam{x.text("name"), std::move(value), x.optional("short_desc"), x.text("category")};
}

TopQuery map_mssql_top_query(const Cols& c, const TextRow& r) {
  Reader x{c, r};
  TopQuery q;
  q.digest = x.text("digest");
  q.sql_text = x.text("sql_text");
  q.call_count = x.integer("call_count");
  q.total_exec_ms = x.number("total_exec_ms");
  q.avg_exec_ms = x.number("avg_exec_ms");
  q.max_exec_ms = x.number("max_exec_ms");
  q.rows_examined = x.integer("rows_examined");
  q.rows_sent = x.integer("rows_sent");
  return q;
}

TopQuery map_mysql_top_query(const Cols& c, const TextRow& r) {
  Reader x{c, r};
  TopQuery q;
  q.digest = x.text("DIGEST");
  q.sql_text = x.text("DIGEST_TEXT");
  q.call_count = x.integer("COUNT_STAR");
  // MySQL timers are in picoseconds and are converted here to milliseconds.
  q.total_exec_ms = picoseconds_to_ms(x.text("SUM_TIMER_WAIT"));
  q.avg_exec_ms = picoseconds_to_ms(x.text("AVG_TIMER_WAIT"));
  q.max_exec_ms = picoseconds_to_ms(x.text("MAX_TIMER_WAIT"));
  q.rows_examined = x.integer("SUM_ROWS_EXAMINED");
  q.rows_sent = x.integer("SUM_ROWS_SENT");
  q.no_index_used = x.integer("SUM_NO_INDEX_USED");
  q.no_good_index_used = x.integer("SUM_NO_GOOD_INDEX_USED");
  return q;
}

TopQuery map_oracle_top_query(const Cols& c, const TextRow& r) {
  Reader x{c, r};
  TopQuery q;
  q.digest = x.text("SQL_ID");
  q.sql_text = x.text("SQL_TEXT");
  q.call_count = x.integer("EXECUTIONS");
  q.total_exec_ms = x.number("TOTAL_EXEC_MS");
  q.avg_exec_ms = x.number("AVG_EXEC_MS");
  // Oracle's disk reads fill rows_examined, and max_exec_ms and the index counters stay 0.
  q.rows_examined = x.integer("DISK_READS");
  q.rows_sent = x.integer("ROWS_PROCESSED");
  return q;
}

TopQuery map_postgres_top_query(const Cols& c, const TextRow& r) {
  Reader x{c, r};
  TopQuery q;
  // The signed queryid becomes lower-case hex text of its bit pattern; rows_examined and the index
  // counters stay 0.
  q.digest = queryid_hex(x.text("queryid"));
  q.sql_text = x.text("query");
  q.call_count = x.integer("calls");
  q.total_exec_ms = x.number("total_ms");
  q.avg_exec_ms = x.number("mean_ms");
  q.max_exec_ms = x.number("max_ms");
  q.rows_sent = x.integer("rows");
  return q;
}

namespace {
template <class F>
std::vector<TopQuery> collect(const TextTable& t, F map) {
  std::vector<TopQuery> out;
  out.reserve(t.rows.size());
  for (const auto& r : t.rows) out.push_back(map(t.columns, r));
  return out;
}
}  // namespace

std::vector<TopQuery> collect_mssql_top_queries(const TextTable& t) { return collect(t, map_mssql_top_query); }
std::vector<TopQuery> collect_mysql_top_queries(const TextTable& t) { return collect(t, map_mysql_top_query); }
std::vector<TopQuery> collect_oracle_top_queries(const TextTable& t) { return collect(t, map_oracle_top_query); }
std::vector<TopQuery> collect_postgres_top_queries(const TextTable& t) { return collect(t, map_postgres_top_query); }

std::int64_t mysql_variable_value(const TextTable& t, std::string_view name) {
  for (const auto& r : t.rows)
    if (row_get_text(t.columns, r, "Variable_name") == name) return parse_perf_int(row_get_text(t.columns, r, "Value"));
  return 0;
}

bool setup_consumer_enabled(const TextTable& t, std::string_view consumer) {
  for (const auto& r : t.rows)
    if (row_get_text(t.columns, r, "NAME") == consumer) return ascii_iequal(row_get_text(t.columns, r, "ENABLED"), "yes");
  return false;
}

}  // namespace lumvex::perf
