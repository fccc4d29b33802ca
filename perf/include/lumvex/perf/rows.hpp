#pragma once
// Monitoring rows as text, and how they become the monitor's records.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/perf/records.hpp"

namespace lumvex::perf {

using TextRow = std::vector<std::string>;

// A monitoring statement's answer: column names and one text per cell.
struct TextTable {
  std::vector<std::string> columns;
  std::vector<TextRow> rows;
  bool operator==(const TextTable&) const = default;
};

// The cell of the first column named `name` (ASCII case ignored); "" when there is none
// or the row is shorter.
std::string row_get_text(const std::vector<std::string>& columns, const TextRow& row, std::string_view name);

// An optional sign and digits that fit in 64 bits; anything else is 0.
std::int64_t parse_perf_int(std::string_view text) noexcept;
// A decimal floating-point text (or inf, infinity, nan in any case); anything else is 0.0.
double parse_perf_number(std::string_view text) noexcept;
double picoseconds_to_ms(std::string_view text) noexcept;
// The two's-complement bit pattern of a signed queryid in lower-case hex.
std::string queryid_hex(std::string_view text);

bool is_permission_error(std::string_view text);
bool is_hex_digest(std::string_view text);
// "ASC" for exactly "asc" in any case, else "DESC".
std::string_view order_direction(std::string_view order) noexcept;

ActiveProcess map_mssql_process(const std::vector<std::string>& columns, const TextRow& row);
ActiveProcess map_mysql_process(const std::vector<std::string>& columns, const TextRow& row);
ActiveProcess map_oracle_process(const std::vector<std::string>& columns, const TextRow& row);
ActiveProcess map_postgres_process(const std::vector<std::string>& columns, const TextRow& row);
LockInfo map_mssql_lock(const std::vector<std::string>& columns, const TextRow& row);
LockInfo map_mysql_lock(const std::vector<std::string>& columns, const TextRow& row);
LockInfo map_oracle_lock(const std::vector<std::string>& columns, const TextRow& row);
LockInfo map_postgres_lock(const std::vector<std::string>& columns, const TextRow& row);
ServerParam map_mssql_server_param(const std::vector<std::string>& columns, const TextRow& row);
ServerParam map_mysql_server_param(const std::vector<std::string>& columns, const TextRow& row);
ServerParam map_oracle_server_param(const std::vector<std::string>& columns, const TextRow& row);
ServerParam map_postgres_server_param(const std::vector<std::string>& columns, const TextRow& row);
TopQuery map_mssql_top_query(const std::vector<std::string>& columns, const TextRow& row);
TopQuery map_mysql_top_query(const std::vector<std::string>& columns, const TextRow& row);
TopQuery map_oracle_top_query(const std::vector<std::string>& columns, const TextRow& row);
TopQuery map_postgres_top_query(const std::vector<std::string>& columns, const TextRow& row);

std::vector<TopQuery> collect_mssql_top_queries(const TextTable& t);
std::vector<TopQuery> collect_mysql_top_queries(const TextTable& t);
std::vector<TopQuery> collect_oracle_top_queries(const TextTable& t);
std::vector<TopQuery> collect_postgres_top_queries(const TextTable& t);

enum class ChainColumns : std::uint8_t { Mssql, Mysql, Postgres, Oracle };
// One chain per blocker, in order of first appearance.
std::vector<BlockingChain> build_blocking_chains(ChainColumns set, const std::vector<std::string>& columns,
                                                 const std::vector<TextRow>& rows);
std::string param_category(std::string_view name);

// Readers of MySQL name/value answers.
std::int64_t mysql_variable_value(const TextTable& t, std::string_view name);
bool setup_consumer_enabled(const TextTable& t, std::string_view consumer);

}  // namespace lumvex::perf
