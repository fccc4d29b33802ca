#include "lumvex/core/driver_support/statement_count.hpp"

#include "lumvex/core/sql_text.hpp"

namespace lumvex::driver_support {

Task<std::optional<std::size_t>> count_statements_for_run(std::string_view sql, DatabaseType engine) {
  if (sql.size() <= kLexOnPoolBytes) co_return count_sql_statements(sql, engine);
  auto counting = run_blocking([sql, engine] { return count_sql_statements(sql, engine); });
  co_return co_await std::move(counting);
}

}  // namespace lumvex::driver_support
