/*
 * Unit tests for the text-row helpers of the perf monitor: number parsing, digests,
 * permission-error detection, column lookup, the per-database row mappers, parameter categories,
 * blocking-chain grouping and the MySQL status readers. Each case fixes the exact result for edge
 * inputs, so changes to a helper show up here.
 */
#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "lumvex/perf/monitor.hpp"

namespace lumvex::perf {
namespace {

// Only an optional sign followed by digits that fit in int64 parses. A leading space, a decimal
// point, an exponent, trailing letters or a bare sign all give 0. One past INT64_MAX and the
// largest 64-bit unsigned value both overflow and give 0, not a clamped value.
TEST(PerfRows, IntegerRule) {
  struct Case {
    std::string_view in;
    std::int64_t want;
  } cases[] = {{"42", 42}, {"+42", 42}, {"-3", -3}, {" 42", 0}, {"4.2", 0}, {"", 0}, {"+", 0}, {"1e3", 0},
               {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
               {"9223372036854775808", 0}, {"18446744073709551615", 0}, {"12a", 0}};
  for (const auto& c : cases) EXPECT_EQ(parse_perf_int(c.in), c.want) << c.in;
}

TEST(PerfRows, NumbersAndPicoseconds) {
  // 1500000000 picoseconds divided by 10^9 gives 1.5 ms. Text that doesn't parse gives 0.0.
  EXPECT_DOUBLE_EQ(picoseconds_to_ms("1500000000"), 1.5);
  EXPECT_DOUBLE_EQ(picoseconds_to_ms("abc"), 0.0);
  EXPECT_DOUBLE_EQ(parse_perf_number("+2.5e1"), 25.0);
  // A leading space is rejected, yet the words "NaN" and "-Infinity" parse as special values.
  EXPECT_DOUBLE_EQ(parse_perf_number(" 1"), 0.0);
  EXPECT_TRUE(std::isnan(parse_perf_number("NaN")));
  EXPECT_TRUE(std::isinf(parse_perf_number("-Infinity")));
  EXPECT_DOUBLE_EQ(parse_perf_number("12"), 12.0);
}

// The queryid is read as a signed 64-bit integer and printed as unsigned lower-case hex. -1
// becomes sixteen f's and -2 ends in e. Empty or non-numeric text gives "0".
TEST(PerfRows, QueryidDigest) {
  struct Case {
    std::string_view in, want;
  } cases[] = {{"255", "ff"}, {"-1", "ffffffffffffffff"}, {"-2", "fffffffffffffffe"}, {"0", "0"}, {"", "0"}, {"x", "0"}};
  for (const auto& c : cases) EXPECT_EQ(queryid_hex(c.in), c.want) << c.in;
}

// The cases fix which error texts count as missing privileges. The pg_stat_statements message
// counts only with the relation name quoted. "Access denied" counts in neither casing tried.
TEST(PerfRows, PermissionNeedlesAndDigests) {
  struct Case {
    std::string_view text;
    bool want;
  } cases[] = {
      {"Query failed: permission denied for table x", true},
      {"ORA-00942: table or view does not exist", true},
      {"ORA-01031: insufficient privileges", true},
      {"relation \"pg_stat_statements\" does not exist", true},
      {"relation pg_stat_statements does not exist", false},
      {"ACCESS DENIED", false},
      {"Access Denied", false},
      {"must be member of role \"x\"", true},
      {"syntax error at or near", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_permission_error(c.text), c.want) << c.text;
  // A digest must be non-empty and contain hex digits only, in either case. A quote or a 'g'
  // fails.
  EXPECT_TRUE(is_hex_digest("09afAF"));
  EXPECT_FALSE(is_hex_digest(""));
  EXPECT_FALSE(is_hex_digest("abg"));
  EXPECT_FALSE(is_hex_digest("ab'"));
  // Only "asc" in any case gives ASC. "ascending" and the empty text both fall back to DESC.
  EXPECT_EQ(order_direction("Asc"), "ASC");
  EXPECT_EQ(order_direction("ascending"), "DESC");
  EXPECT_EQ(order_direction(""), "DESC");
}

TEST(PerfRows, RowGetText) {
  std::vector<std::string> cols{"WAITING_PID", "a", "A", "\xc3\x84"};
  // Column names match regardless of ASCII case, and the first match wins. "A" finds column "a" at
  // index 1 before "A" at index 2.
  EXPECT_EQ(row_get_text(cols, {"1", "first", "second", "u"}, "waiting_pid"), "1");
  EXPECT_EQ(row_get_text(cols, {"1", "first", "second", "u"}, "A"), "first");
  // A row shorter than the matched column's index gives the empty text rather than failing.
  EXPECT_EQ(row_get_text(cols, {"1"}, "a"), "");
  // These bytes do not match the fourth column's bytes, so the lookup finds nothing.
  EXPECT_EQ(row_get_text(cols, {"1", "2", "3", "u"}, "\xc3\xa4"), "");
  EXPECT_EQ(row_get_text(cols, {"1"}, "missing"), "");
}

TEST(PerfRows, Mappers) {
  // command copies state, and wait_type joins the event type and the event with a colon. "+42"
  // passes the integer rule. An empty datname and a missing host column both leave the optional
  // empty.
  auto pg = map_postgres_process({"pid", "usename", "datname", "state", "wait_event_type", "wait_event", "duration_secs"},
                                 {"12", "u", "", "active", "Lock", "relation", "+42"});
  EXPECT_EQ(pg.command, "active");
  EXPECT_EQ(pg.state, "active");
  EXPECT_EQ(pg.wait_type, "Lock:relation");
  EXPECT_EQ(pg.time_seconds, 42);
  EXPECT_FALSE(pg.database);
  EXPECT_FALSE(pg.host);

  auto ora = map_oracle_process({"SID", "SERIAL#", "WAIT_CLASS", "EVENT"}, {"123", "4567", "Other", ""});
  // The Oracle pid is SID and SERIAL# joined by a comma. An empty event still leaves the trailing
  // colon, as in "Other:".
  EXPECT_EQ(ora.pid, "123,4567");
  EXPECT_EQ(ora.wait_type, "Other:");
  // Only the exact class "Idle" drops the wait type; "IDLE" keeps it, as "IDLE:e".
  EXPECT_FALSE(map_oracle_process({"WAIT_CLASS"}, {"Idle"}).wait_type);
  EXPECT_EQ(map_oracle_process({"WAIT_CLASS", "EVENT"}, {"IDLE", "e"}).wait_type, "IDLE:e");

  auto ol = map_oracle_lock({"SID", "TYPE", "REQUEST", "ID1", "ID2"}, {"5", "TX", "6", "65544", "1234"});
  // The requested mode is shown as "request=" plus the raw number. The object is ID1:ID2, which is
  // ":" when both are missing.
  EXPECT_EQ(ol.lock_mode, "request=6");
  EXPECT_EQ(ol.object, "65544:1234");
  EXPECT_EQ(ol.status, "WAITING");
  EXPECT_EQ(map_oracle_lock({}, {}).object, ":");

  // Schema and name are joined with a dot. An empty name leaves no object at all.
  EXPECT_EQ(map_mysql_lock({"OBJECT_SCHEMA", "OBJECT_NAME"}, {"shop", "orders"}).object, "shop.orders");
  EXPECT_FALSE(map_mysql_lock({"OBJECT_SCHEMA", "OBJECT_NAME"}, {"shop", ""}).object);
  // MariaDB's lock view: the table comes qualified and there is no schema column.
  EXPECT_EQ(map_mysql_lock({"OBJECT_NAME"}, {"`app`.`t`"}).object, "`app`.`t`");

  // The unit is appended after a space only when it is non-empty.
  EXPECT_EQ(map_postgres_server_param({"name", "setting", "unit"}, {"shared_buffers", "16384", "8kB"}).value,
            "16384 8kB");
  EXPECT_EQ(map_postgres_server_param({"name", "setting", "unit"}, {"x", "4096", ""}).value, "4096");

  // SUM_TIMER_WAIT is in picoseconds, so 1500000000 gives 1.5 ms. A COUNT_STAR beyond int64
  // becomes 0.
  auto my = map_mysql_top_query({"SUM_TIMER_WAIT", "COUNT_STAR", "DIGEST"}, {"1500000000", "18446744073709551615", "ab"});
  EXPECT_DOUBLE_EQ(my.total_exec_ms, 1.5);
  EXPECT_EQ(my.call_count, 0);
  EXPECT_EQ(map_postgres_top_query({"queryid"}, {"-2"}).digest, "fffffffffffffffe");
  auto mp = map_mysql_process({"time"}, {"12"});
  EXPECT_EQ(mp.time_seconds, 12);
  // The MySQL time column must be a whole number; "12.5" gives 0.
  EXPECT_EQ(map_mysql_process({"time"}, {"12.5"}).time_seconds, 0);
}

// The category follows the name's exact lower-case text. Upper-case "MAX_CONNECTIONS" and unlisted
// names such as max_allowed_packet fall back to "general".
TEST(PerfRows, ParamCategories) {
  struct Case {
    std::string_view name, want;
  } cases[] = {{"max_connections", "connections"},   {"wait_timeout", "connections"},
               {"interactive_timeout", "connections"}, {"lock_wait_timeout", "connections"},
               {"innodb_lock_wait_timeout", "connections"}, {"thread_cache_size", "connections"},
               {"innodb_buffer_pool_size", "memory"}, {"tmp_table_size", "memory"},
               {"max_heap_table_size", "memory"},     {"sort_buffer_size", "memory"},
               {"join_buffer_size", "memory"},        {"table_open_cache", "memory"},
               {"innodb_log_file_size", "io"},        {"innodb_io_capacity", "io"},
               {"max_allowed_packet", "general"},     {"MAX_CONNECTIONS", "general"},
               {"table_locks", "locks"},              {"ratio", "io"},
               {"binlog_format", "io"}};
  for (const auto& c : cases) EXPECT_EQ(param_category(c.name), c.want) << c.name;
}

TEST(PerfRows, BlockingChains) {
  // No columns and no rows give no chains.
  EXPECT_TRUE(build_blocking_chains(ChainColumns::Postgres, {}, {}).empty());
  std::vector<std::string> pg{"waiting_pid", "waiting_sql", "wait_time", "blocker_pid", "blocker_sql"};
  // Rows are grouped by blocker pid in first-seen order. Waiting pids are kept with repeats, so
  // 101 appears twice. The first row's empty blocker_sql wins over later non-empty ones. The wait
  // time is the largest of the group, here 5, 12 and 3 giving 12. A negative time, such as -7,
  // becomes 0.
  auto chains = build_blocking_chains(ChainColumns::Postgres, pg,
                                      {{"101", "UPDATE a", "5", "9", ""},
                                       {"102", "", "12", "9", "LOCK t"},
                                       {"101", "UPDATE a", "3", "9", "x"},
                                       {"103", "q", "-7", "8", "y"}});
  ASSERT_EQ(chains.size(), 2u);
  EXPECT_EQ(chains[0].blocker_pid, "9");
  EXPECT_FALSE(chains[0].blocker_sql);
  EXPECT_EQ(chains[0].blocked_pids, (std::vector<std::string>{"101", "102", "101"}));
  EXPECT_EQ(chains[0].blocked_sqls[1], std::nullopt);
  EXPECT_EQ(chains[0].wait_time_seconds, 12);
  EXPECT_EQ(chains[1].wait_time_seconds, 0);
  EXPECT_EQ(chains[1].blocker_sql, "y");

  auto mssql = build_blocking_chains(ChainColumns::Mssql, {"waiting_pid", "blocker_pid", "blocker_sql", "wait_secs"},
                                     {{"51", "52", "SELECT", "1.5"}});
  // The blocker text is left out here even though a blocker_sql column is supplied. The fractional
  // wait "1.5" gives 0 under the integer rule.
  EXPECT_FALSE(mssql.at(0).blocker_sql);
  EXPECT_EQ(mssql.at(0).wait_time_seconds, 0);

  auto ora = build_blocking_chains(
      ChainColumns::Oracle, {"WAITING_SID", "WAITING_SERIAL", "BLOCKER_SID", "BLOCKER_SERIAL", "WAIT_SECS"},
      {{"45", "678", "12", "345", "9"}});
  // Oracle pids are SID and serial joined by a comma, so an empty row gives ",". MySQL gives the
  // empty text.
  EXPECT_EQ(ora.at(0).blocker_pid, "12,345");
  EXPECT_EQ(ora.at(0).blocked_pids.at(0), "45,678");
  EXPECT_EQ(build_blocking_chains(ChainColumns::Oracle, {}, {{}}).at(0).blocker_pid, ",");
  EXPECT_EQ(build_blocking_chains(ChainColumns::Mysql, {}, {{}}).at(0).blocker_pid, "");
}

TEST(PerfRows, MysqlReaders) {
  TextTable status{{"Variable_name", "Value"}, {{"max_connections", "151"}, {"max_connections", "9"}, {"x", "1.5"}}};
  // The first row with an exact-case name wins, so 151 rather than 9. "1.5" gives 0, and the
  // upper-case name finds nothing.
  EXPECT_EQ(mysql_variable_value(status, "max_connections"), 151);
  EXPECT_EQ(mysql_variable_value(status, "x"), 0);
  EXPECT_EQ(mysql_variable_value(status, "MAX_CONNECTIONS"), 0);
  struct Case {
    std::string_view enabled;
    bool want;
  } cases[] = {{"YES", true}, {"yes", true}, {"Yes", true}, {"NO", false}, {"YES ", false}, {"", false}};
  for (const auto& c : cases)
    EXPECT_EQ(setup_consumer_enabled(TextTable{{"NAME", "ENABLED"}, {{"h", std::string(c.enabled)}}}, "h"), c.want);
  EXPECT_FALSE(setup_consumer_enabled(TextTable{{"NAME", "ENABLED"}, {{"H", "YES"}}}, "h"));
  EXPECT_FALSE(setup_consumer_enabled(TextTable{}, "h"));
}

}  // namespace
}  // namespace lumvex::perf
