/*
 * Groups the rows of a blocking query into one chain per blocking session, and sorts server
 * setting names into coarse categories by substring. Each engine names the columns of its blocking
 * answer differently, so a per-engine table of column names drives one shared grouping loop.
 * Oracle instead identifies sessions by SID and serial pairs built from fixed columns.
 */
#include <algorithm>
#include <unordered_map>

#include "lumvex/perf/rows.hpp"

namespace lumvex::perf {
namespace {

// Column names of one engine's blocking answer; an empty name is never looked up.
struct ChainNames {
  std::string_view blocker;
  std::string_view blocker_sql;  // empty: the engine gives none
  std::string_view waiting;
  std::string_view waiting_sql;
  std::string_view wait_time;
};

ChainNames names_for(ChainColumns set) {
  switch (set) {
    case ChainColumns::Mssql: return {"blocker_pid", "", "waiting_pid", "waiting_sql", "wait_secs"};
    case ChainColumns::Mysql: return {"blocking_pid", "blocking_sql", "waiting_pid", "waiting_sql", "wait_time"};
    case ChainColumns::Postgres: return {"blocker_pid", "blocker_sql", "waiting_pid", "waiting_sql", "wait_time"};
    case ChainColumns::Oracle: return {"", "blocker_sql", "", "waiting_sql", "wait_secs"};
  }
  return {};
}

}  // namespace

std::vector<BlockingChain> build_blocking_chains(ChainColumns set, const std::vector<std::string>& columns,
                                                 const std::vector<TextRow>& rows) {
  const auto names = names_for(set);
  const bool oracle = set == ChainColumns::Oracle;
  std::vector<BlockingChain> chains;
  // Maps a blocker key to its chain's position, so later rows for the same blocker extend that
  // chain while the vector keeps first-appearance order.
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& r : rows) {
    auto cell = [&](std::string_view n) { return row_get_text(columns, r, n); };
    // Rows that lack the blocker column all share the empty key and so land in one chain.
    std::string key = oracle ? cell("blocker_sid") + "," + cell("blocker_serial") : cell(names.blocker);
    auto [it, fresh] = index.try_emplace(key, chains.size());
    if (fresh) {
      BlockingChain c;
      c.blocker_pid = key;
      if (!names.blocker_sql.empty()) {
        auto sql = cell(names.blocker_sql);
        if (!sql.empty()) c.blocker_sql = std::move(sql);
      }
      chains.push_back(std::move(c));
    }
    auto& chain = chains[it->second];
    chain.blocked_pids.push_back(oracle ? cell("waiting_sid") + "," + cell("waiting_serial") : cell(names.waiting));
    auto waiting_sql = cell(names.waiting_sql);
    chain.blocked_sqls.push_back(waiting_sql.empty() ? std::nullopt : std::optional<std::string>(waiting_sql));
    // For example, waiters 51 (3 s) and 52 (7 s) behind blocker 50 give one chain holding both
    // waiters with a wait of 7; an unreadable time counts as 0.
    chain.wait_time_seconds = std::max(chain.wait_time_seconds, parse_perf_int(cell(names.wait_time)));
  }
  return chains;
}

std::string param_category(std::string_view name) {
  auto has = [&](std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return name.find(n) != std::string_view::npos; });
  };
  // The checks run in this order and the first hit wins, case-sensitively, so
  // innodb_lock_wait_timeout becomes connections, not locks, because timeout is tested first.
  if (has({"connection", "timeout", "thread"})) return "connections";
  if (has({"buffer", "cache", "heap", "tmp", "sort"})) return "memory";
  if (has({"lock"})) return "locks";
  if (has({"io", "log"})) return "io";
  return "general";
}

}  // namespace lumvex::perf
