/*
 * Checks the JSON form of each perf record by writing it with write_json and comparing the exact
 * text. The cases pin down member order, that absent optional members are left out, and how nulls,
 * NaN and whole-number doubles are written. An empty PerfSnapshot still writes every list and
 * every zero count.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "lumvex/core/json/writer.hpp"
#include "lumvex/perf/records.hpp"

namespace lumvex::perf {
namespace {

// Comparing whole text strings checks member order as well as the values.
std::string text(const JsonValue& v) { return write_json(v); }

TEST(PerfRecords, JsonFormsKeepMemberOrderAndOmitAbsentOptionals) {
  // Empty optionals are left out of the output entirely. A negative time such as -3 is written as
  // given.
  ActiveProcess bare{"7", "bob", {}, {}, "idle", "idle", -3, {}, {}, {}, {}};
  ActiveProcess full{"7", "bob", "db", "h", "active", "active", 42, "SELECT 1", "Lock:relation", "8", "x"};
  LockInfo lock{"7", "relation", "AccessShareLock", "t", "WAITING", {}};
  // blocker_sql is empty and is omitted. A nullopt inside blocked_sqls is kept as null, so the
  // array stays aligned with blocked_pids.
  BlockingChain chain{"9", {}, {"101", "102"}, {"SELECT 1", std::nullopt}, 12};
  TopQuery top;
  top.digest = "ff";
  top.total_exec_ms = 1500;
  // NaN has no JSON form and must be written as null. A whole double such as 1500 is written as
  // 1500.0.
  top.avg_exec_ms = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    JsonValue value;
    std::string want;
  } cases[] = {
      {active_process_to_value(bare), R"({"pid":"7","user":"bob","command":"idle","state":"idle","time_seconds":-3})"},
      {active_process_to_value(full),
       R"({"pid":"7","user":"bob","database":"db","host":"h","command":"active","state":"active","time_seconds":42,)"
       R"("sql":"SELECT 1","wait_type":"Lock:relation","blocked_by":"8","info":"x"})"},
      {lock_info_to_value(lock),
       R"({"pid":"7","lock_type":"relation","lock_mode":"AccessShareLock","object":"t","status":"WAITING"})"},
      {blocking_chain_to_value(chain),
       R"({"blocker_pid":"9","blocked_pids":["101","102"],"blocked_sqls":["SELECT 1",null],"wait_time_seconds":12})"},
      {top_query_to_value(top),
       R"({"digest":"ff","sql_text":"","call_count":0,"total_exec_ms":1500.0,"avg_exec_ms":null,"max_exec_ms":0.0,)"
       R"("rows_examined":0,"rows_sent":0,"no_index_used":0,"no_good_index_used":0})"},
      {server_param_to_value(ServerParam{"work_mem", "4096 kB", {}, "Resource Usage"}),
       R"({"name":"work_mem","value":"4096 kB","category":"Resource Usage"})"},
      {permission_error_to_value(PermissionError{"locks", "m", "p", "g"}),
       R"({"area":"locks","message":"m","required_privilege":"p","grant_sql":"g"})"},
      {kill_result_to_value(KillResult{"5", false, "Invalid PID"}), R"({"pid":"5","success":false,"message":"Invalid PID"})"},
      {query_sample_result_to_value(QuerySampleResult{{}, "why"}), R"({"sql":null,"reason":"why"})"},
      {perf_snapshot_to_value(PerfSnapshot{}),
       R"({"processes":[],"locks":[],"blocking_chains":[],"server_params":[],"connection_stats":{"max_connections":0,)"
       R"("current_connections":0,"active_queries":0,"idle_connections":0,"waiting_on_locks":0},"permission_errors":[],)"
       R"("top_queries":[]})"},
  };
  // Each value's JSON text must equal its expected string exactly.
  for (const auto& c : cases) EXPECT_EQ(text(c.value), c.want);
}

}  // namespace
}  // namespace lumvex::perf
