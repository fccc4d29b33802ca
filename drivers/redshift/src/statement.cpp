#include <chrono>

#include <fmt/format.h>

#include "lumvex/core/ascii.hpp"
#include "lumvex/core/driver_support/pooled.hpp"
#include "lumvex/core/error_classify.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/core/sql_effects.hpp"
#include "lumvex/core/sql_text.hpp"
#include "redshift_impl.hpp"

namespace lumvex::redshift {

namespace {
constexpr std::uint32_t kDefaultLimit = 10000;
constexpr const char* kStatementLog = "lumvexdb_drivers::redshift::statement";
constexpr auto kSlowStatement = std::chrono::seconds(1);

// A statement's text may hold a password (ALTER USER ... PASSWORD), so only its first
// word, its length and its time are logged.
void log_statement(std::string_view sql, std::chrono::steady_clock::duration took, bool ok) {
  const auto level = took > kSlowStatement ? log::Level::Warn : log::Level::Debug;
  if (!log::enabled(level, kStatementLog)) return;
  const std::string_view trimmed = trim_ascii(sql);
  std::size_t word = 0;
  while (word < trimmed.size() && word < 16 && ((trimmed[word] | 0x20) >= 'a' && (trimmed[word] | 0x20) <= 'z')) ++word;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  log::emit(level, kStatementLog, took > kSlowStatement ? "slow statement" : "statement",
            {{"kind", ascii_upper(trimmed.substr(0, word))},
             {"length", std::to_string(sql.size())},
             {"elapsed_ms", std::to_string(ms)},
             {"ok", ok ? "true" : "false"}});
}

std::string sanitized(const postgres::ClientError& e) { return sanitize_sql_error(e, raw_errors_enabled()); }
}  // namespace

std::string RedshiftDriver::schema_prefixed(std::string_view sql) const {
  std::optional<std::string> schema;
  {
    std::lock_guard lock(schema_mutex_);
    schema = current_schema_;
  }
  if (!schema) return std::string(sql);
  return postgres::use_schema_statement(*schema) + "; " + std::string(sql);
}

AsyncVoid RedshiftDriver::use_schema(std::string_view schema) {
  // Nothing is sent now: every later statement carries the schema's SET in its own request,
  // so it holds on whichever pooled connection the statement gets.
  {
    std::lock_guard lock(schema_mutex_);
    current_schema_ = std::string(schema);
  }
  co_return VoidResult{};
}

AsyncVoid RedshiftDriver::seed_from_sql(std::string_view) {
  co_return fail(AppError::not_supported(fmt::format("seed_from_sql on {}", debug_name(DatabaseType::Redshift))));
}

AsyncResult<StatementResult> RedshiftDriver::execute(std::string_view sql) {
  co_return co_await execute_with_limit(sql, kDefaultLimit, LimitMode::ReadToEnd);
}

AsyncResult<StatementResult> RedshiftDriver::execute_with_limit(std::string_view sql, std::uint32_t limit,
                                                                LimitMode mode) {
  const std::string text = schema_prefixed(sql);
  const auto pool = pg_->pool();
  driver_support::ResendHooks hooks;
  hooks.acquire = [pool]() -> AsyncResult<async::PooledConnection> {
    auto lease = co_await pool->acquire();
    if (!lease) co_return fail(AppError::connection(sanitized(postgres::pool_client_error(lease.error()))));
    co_return std::move(*lease);
  };
  hooks.run = [&](async::PooledConnection& lease) -> Task<driver_support::StatementOutcome> {
    auto& c = static_cast<postgres::PgConnection&>(*lease);
    auto r = co_await postgres::run_statement(c, text, limit, mode, result_byte_limit_, redshift_value_conversion(),
                                              DatabaseType::Redshift);
    if (!r) {
      driver_support::StatementFailure failure{AppError::query(sanitized(r.error())),
                                               is_postgres_connection_lost(r.error())};
      co_return std::unexpected(std::move(failure));
    }
    co_return std::move(*r);
  };
  // Decided on the caller's text: the schema's SET changes nothing a second run could repeat.
  hooks.may_resend = [sql] { return sql::reads_only(sql, DatabaseType::Redshift); };
  const auto started = std::chrono::steady_clock::now();
  auto result = co_await driver_support::run_with_resend(hooks);
  log_statement(sql, std::chrono::steady_clock::now() - started, result.has_value());
  co_return result;
}

}  // namespace lumvex::redshift
