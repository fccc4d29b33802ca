/*
 * Plain records that one monitoring pass fills for a database server: its sessions, locks,
 * blocking chains, settings, connection counts, refused areas and heaviest statements, all
 * gathered in PerfSnapshot, plus the outcomes of ending a session and of sampling a query. Each
 * record has a json_write overload that streams it through a JsonWriter and a *_to_value function
 * that builds a JsonValue tree instead, so callers can choose between streaming and an in-memory
 * value. Most records compare memberwise through a defaulted operator==, but TopQuery and
 * PerfSnapshot define none.
 */
#pragma once
// The performance monitor's records and their JSON form.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumvex/core/json/value.hpp"

namespace lumvex {
// Declared only, so the json_write overloads can take a writer by reference without this header
// including its definition.
class JsonWriter;
}

namespace lumvex::perf {

struct ActiveProcess {
  // Kept as text because engines differ: the mappers write a number for most engines and a
  // SID,SERIAL# pair such as 123,45678 for Oracle.
  std::string pid;
  std::string user;
  std::optional<std::string> database;
  std::optional<std::string> host;
  std::string command;
  std::string state;
  // Seconds as the server reports them; 0 when the cell is missing or is not an integer.
  std::int64_t time_seconds = 0;
  std::optional<std::string> sql;
  std::optional<std::string> wait_type;
  std::optional<std::string> blocked_by;
  std::optional<std::string> info;
  // One of the program's own connections (written only when true).
  bool own = false;
  bool operator==(const ActiveProcess&) const = default;
};

struct LockInfo {
  std::string pid;
  std::string lock_type;
  std::string lock_mode;
  std::optional<std::string> object;
  std::string status;
  std::optional<std::string> blocked_by;
  bool operator==(const LockInfo&) const = default;
};

struct BlockingChain {
  std::string blocker_pid;
  std::optional<std::string> blocker_sql;
  std::vector<std::string> blocked_pids;
  // Parallel to blocked_pids: entry i is the statement of waiter i, or nullopt when the server
  // gave none.
  std::vector<std::optional<std::string>> blocked_sqls;
  // The longest wait among this blocker's waiters, not their sum.
  std::int64_t wait_time_seconds = 0;
  bool operator==(const BlockingChain&) const = default;
};

struct ServerParam {
  std::string name;
  std::string value;
  std::optional<std::string> description;
  std::string category;
  bool operator==(const ServerParam&) const = default;
};

struct ConnectionStats {
  std::int64_t max_connections = 0;
  std::int64_t current_connections = 0;
  std::int64_t active_queries = 0;
  std::int64_t idle_connections = 0;
  std::int64_t waiting_on_locks = 0;
  bool operator==(const ConnectionStats&) const = default;
};

struct PermissionError {
  std::string area;
  std::string message;
  std::string required_privilege;
  std::string grant_sql;
  bool operator==(const PermissionError&) const = default;
};

// Times are in milliseconds whatever unit the engine reports, and counters that an engine does not
// supply stay 0.
struct TopQuery {
  std::string digest;
  std::string sql_text;
  std::int64_t call_count = 0;
  double total_exec_ms = 0.0;
  double avg_exec_ms = 0.0;
  double max_exec_ms = 0.0;
  std::int64_t rows_examined = 0;
  std::int64_t rows_sent = 0;
  std::int64_t no_index_used = 0;
  std::int64_t no_good_index_used = 0;
};

struct PerfSnapshot {
  std::vector<ActiveProcess> processes;
  std::vector<LockInfo> locks;
  std::vector<BlockingChain> blocking_chains;
  std::vector<ServerParam> server_params;
  ConnectionStats connection_stats;
  std::vector<PermissionError> permission_errors;
  std::vector<TopQuery> top_queries;
};

struct KillResult {
  std::string pid;
  bool success = false;
  std::string message;
  bool operator==(const KillResult&) const = default;
};

struct QuerySampleResult {
  std::optional<std::string> sql;
  std::optional<std::string> reason;
  bool operator==(const QuerySampleResult&) const = default;
};

void json_write(JsonWriter& w, const ActiveProcess& v);
void json_write(JsonWriter& w, const LockInfo& v);
void json_write(JsonWriter& w, const BlockingChain& v);
void json_write(JsonWriter& w, const ServerParam& v);
void json_write(JsonWriter& w, const ConnectionStats& v);
void json_write(JsonWriter& w, const PermissionError& v);
void json_write(JsonWriter& w, const TopQuery& v);
void json_write(JsonWriter& w, const PerfSnapshot& v);
void json_write(JsonWriter& w, const KillResult& v);
void json_write(JsonWriter& w, const QuerySampleResult& v);

JsonValue perf_snapshot_to_value(const PerfSnapshot& v);
JsonValue active_process_to_value(const ActiveProcess& v);
JsonValue lock_info_to_value(const LockInfo& v);
JsonValue blocking_chain_to_value(const BlockingChain& v);
JsonValue server_param_to_value(const ServerParam& v);
JsonValue connection_stats_to_value(const ConnectionStats& v);
JsonValue permission_error_to_value(const PermissionError& v);
JsonValue top_query_to_value(const TopQuery& v);
JsonValue kill_result_to_value(const KillResult& v);
JsonValue query_sample_result_to_value(const QuerySampleResult& v);
// A list as an array of the element objects, in list order.
JsonValue active_processes_to_value(const std::vector<ActiveProcess>& v);
JsonValue kill_results_to_value(const std::vector<KillResult>& v);

}  // namespace lumvex::perf
