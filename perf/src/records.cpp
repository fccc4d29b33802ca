/*
 * Writes the monitoring records as JSON through a JsonWriter. Each json_write overload emits one
 * object with fixed member names. The snapshot overload nests its lists and connection stats
 * through those same overloads, so changing one record's shape changes it both alone and inside a
 * snapshot. The *_to_value functions run the matching json_write inside build_json_value to
 * produce a JsonValue, and the two vector helpers collect those values into arrays.
 */
#include "lumvex/perf/records.hpp"

#include "lumvex/core/json/writer.hpp"

namespace lumvex::perf {
namespace {

// Optional members that are left out when absent.
void maybe(JsonWriter& w, std::string_view name, const std::optional<std::string>& v) {
  if (v) w.member(name, *v);
}

// Writes the key, then every item through its own json_write overload. An empty vector still
// yields an empty array, so the key is always present.
template <class T>
void list(JsonWriter& w, std::string_view name, const std::vector<T>& items) {
  w.key(name);
  w.begin_array();
  for (const auto& i : items) json_write(w, i);
  w.end_array();
}

// If building fails, an empty object is returned instead of an error, so callers always get a
// value.
template <class T>
JsonValue to_value(const T& v) {
  auto built = build_json_value([&](JsonWriter& w) { json_write(w, v); });
  return built ? std::move(*built) : JsonValue::object();
}

}  // namespace

void json_write(JsonWriter& w, const ActiveProcess& v) {
  w.begin_object();
  w.member("pid", v.pid);
  w.member("user", v.user);
  maybe(w, "database", v.database);
  maybe(w, "host", v.host);
  w.member("command", v.command);
  w.member("state", v.state);
  w.member("time_seconds", v.time_seconds);
  maybe(w, "sql", v.sql);
  maybe(w, "wait_type", v.wait_type);
  maybe(w, "blocked_by", v.blocked_by);
  maybe(w, "info", v.info);
  // own is written only when true, so readers must treat its absence as false.
  if (v.own) w.member("own", true);
  w.end_object();
}

void json_write(JsonWriter& w, const LockInfo& v) {
  w.begin_object();
  w.member("pid", v.pid);
  w.member("lock_type", v.lock_type);
  w.member("lock_mode", v.lock_mode);
  maybe(w, "object", v.object);
  w.member("status", v.status);
  maybe(w, "blocked_by", v.blocked_by);
  w.end_object();
}

void json_write(JsonWriter& w, const BlockingChain& v) {
  w.begin_object();
  w.member("blocker_pid", v.blocker_pid);
  maybe(w, "blocker_sql", v.blocker_sql);
  w.key("blocked_pids");
  w.begin_array();
  for (const auto& p : v.blocked_pids) w.value(p);
  w.end_array();
  w.key("blocked_sqls");
  w.begin_array();
  // A missing statement is written as null instead of being skipped, keeping each entry at the
  // same index as its pid in blocked_pids.
  for (const auto& s : v.blocked_sqls) {
    if (s) w.value(*s); else w.null();
  }
  w.end_array();
  // Written unconditionally, like the pid, while blocker_sql is left out when absent.
  w.member("wait_time_seconds", v.wait_time_seconds);
  w.end_object();
}

void json_write(JsonWriter& w, const ServerParam& v) {
  w.begin_object();
  w.member("name", v.name);
  w.member("value", v.value);
  maybe(w, "description", v.description);
  w.member("category", v.category);
  w.end_object();
}

void json_write(JsonWriter& w, const ConnectionStats& v) {
  w.begin_object();
  w.member("max_connections", v.max_connections);
  w.member("current_connections", v.current_connections);
  w.member("active_queries", v.active_queries);
  w.member("idle_connections", v.idle_connections);
  w.member("waiting_on_locks", v.waiting_on_locks);
  w.end_object();
}

void json_write(JsonWriter& w, const PermissionError& v) {
  w.begin_object();
  w.member("area", v.area);
  w.member("message", v.message);
  w.member("required_privilege", v.required_privilege);
  w.member("grant_sql", v.grant_sql);
  w.end_object();
}

void json_write(JsonWriter& w, const TopQuery& v) {
  w.begin_object();
  w.member("digest", v.digest);
  w.member("sql_text", v.sql_text);
  w.member("call_count", v.call_count);
  w.member("total_exec_ms", v.total_exec_ms);
  w.member("avg_exec_ms", v.avg_exec_ms);
  w.member("max_exec_ms", v.max_exec_ms);
  w.member("rows_examined", v.rows_examined);
  w.member("rows_sent", v.rows_sent);
  w.member("no_index_used", v.no_index_used);
  w.member("no_good_index_used", v.no_good_index_used);
  w.end_object();
}

// Every list key is written even when empty, and connection_stats is always a nested object, so
// the snapshot's shape never varies.
void json_write(JsonWriter& w, const PerfSnapshot& v) {
  w.begin_object();
  list(w, "processes", v.processes);
  list(w, "locks", v.locks);
  list(w, "blocking_chains", v.blocking_chains);
  list(w, "server_params", v.server_params);
  w.key("connection_stats");
  json_write(w, v.connection_stats);
  list(w, "permission_errors", v.permission_errors);
  list(w, "top_queries", v.top_queries);
  w.end_object();
}

// All three members are always written, failed kills included.
void json_write(JsonWriter& w, const KillResult& v) {
  w.begin_object();
  w.member("pid", v.pid);
  w.member("success", v.success);
  w.member("message", v.message);
  w.end_object();
}

void json_write(JsonWriter& w, const QuerySampleResult& v) {
  w.begin_object();
  w.member("sql", v.sql);
  w.member("reason", v.reason);
  w.end_object();
}

JsonValue perf_snapshot_to_value(const PerfSnapshot& v) { return to_value(v); }
JsonValue active_process_to_value(const ActiveProcess& v) { return to_value(v); }
JsonValue lock_info_to_value(const LockInfo& v) { return to_value(v); }
JsonValue blocking_chain_to_value(const BlockingChain& v) { return to_value(v); }
JsonValue server_param_to_value(const ServerParam& v) { return to_value(v); }
JsonValue connection_stats_to_value(const ConnectionStats& v) { return to_value(v); }
JsonValue permission_error_to_value(const PermissionError& v) { return to_value(v); }
JsonValue top_query_to_value(const TopQuery& v) { return to_value(v); }
JsonValue kill_result_to_value(const KillResult& v) { return to_value(v); }
JsonValue query_sample_result_to_value(const QuerySampleResult& v) { return to_value(v); }

// Each element goes through active_process_to_value, so an element that fails to build becomes an
// empty object and the array keeps its length.
JsonValue active_processes_to_value(const std::vector<ActiveProcess>& v) {
  JsonValue::Array out;
  for (const auto& p : v) out.push_back(active_process_to_value(p));
  return JsonValue::array(std::move(out));
}

JsonValue kill_results_to_value(const std::vector<KillResult>& v) {
  JsonValue::Array out;
  for (const auto& k : v) out.push_back(kill_result_to_value(k));
  return JsonValue::array(std::move(out));
}

}  // namespace lumvex::perf
