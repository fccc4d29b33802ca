#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/async.hpp"
#include "lumvex/core/driver.hpp"
#include "lumvex/core/encoding.hpp"
#include "lumvex/core/profile.hpp"
#include "lumvex/core/query_result.hpp"
#include "lumvex/ops/query/confirmations.hpp"
#include "lumvex/ops/query/history.hpp"

namespace lumvex::ops {

struct QueryEngineDefaults {
  std::chrono::milliseconds query_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds cancel_grace{std::chrono::seconds(5)};
  std::uint64_t max_sql_length = 1000000;  // bytes
  std::uint32_t row_limit = 1000;
  std::uint32_t max_fetch_rows = 10000;
  bool read_only = false;
  bool operator==(const QueryEngineDefaults&) const = default;
};

// The profile's choices over the defaults: the time-out (whole seconds, kept within
// 5..3600), the select limit and read-only mode (which can only be switched on here).
QueryEngineDefaults apply_profile_settings(QueryEngineDefaults defaults, const ProfileSettings& profile);

enum class AuditAction : std::uint8_t { Connect, Disconnect, Query, QueryConfirmed };
std::string_view audit_action_text(AuditAction a) noexcept;  // "connect", ..., "query_confirmed"

struct AuditEntry {
  std::chrono::system_clock::time_point timestamp;
  std::string session_id;
  AuditAction action = AuditAction::Query;
  std::string details;
  std::optional<std::uint64_t> duration_ms;
  bool success = true;
};

// Where audit entries go; the SDK hands in the server's audit log or a NoopAuditSink.
class AuditSink {
 public:
  virtual ~AuditSink() = default;
  virtual AsyncVoid record(AuditEntry entry) = 0;
};

class NoopAuditSink final : public AuditSink {
 public:
  AsyncVoid record(AuditEntry entry) override;
};

// The part of the session's AI schema-context cache the engine needs: emptying it after a
// confirmed statement that may have changed the schema.
class SchemaContextInvalidator {
 public:
  virtual ~SchemaContextInvalidator() = default;
  virtual void clear_schema_context() = 0;
};

// The context one request or one agent turn runs SQL in: shared handles of one session.
struct QueryEngine {
  std::string session;
  QueryEngineDefaults settings;
  DriverPtr driver;
  std::shared_ptr<SharedQueryHistory> history;
  std::shared_ptr<AuditSink> audit;
  std::shared_ptr<ConfirmationStore> confirmations;
  std::shared_ptr<SchemaContextInvalidator> schema_cache;
  // The session's current database and schema, to which confirmation tokens are bound.
  QueryTarget target;
  const Clock* clock = &SystemClock::instance();
};

// A private confirmation store (300 s tokens) and no schema cache.
QueryEngine query_engine_new(DriverPtr driver, QueryEngineDefaults settings, std::shared_ptr<AuditSink> audit,
                             std::string session, std::shared_ptr<SharedQueryHistory> history);
QueryEngine query_engine_with_confirmations(QueryEngine engine, std::shared_ptr<ConfirmationStore> store);
QueryEngine query_engine_with_schema_cache(QueryEngine engine, std::shared_ptr<SchemaContextInvalidator> cache);

// The pinned connection is shared so that a statement abandoned at its time-out can finish
// unwinding on it after the caller has moved on; it is marked broken in that case.
using PinnedPtr = std::shared_ptr<PinnedConnection>;

// Length, read-only mode, danger flags (a flagged statement gets a token and does not run),
// then the run under the time-out and the recording.
AsyncResult<StatementResult> execute_query(const QueryEngine& engine, PinnedPtr pinned, std::string_view sql);
// The statement the user confirmed: spends the token when one is given, then length and
// read-only checks and the run; no classification.
AsyncResult<StatementResult> execute_confirmed_query(const QueryEngine& engine, PinnedPtr pinned,
                                                     std::string_view sql, std::optional<std::string_view> token);
// The checks a statement passes before anyone is asked to confirm it (length, read-only
// mode) and its danger flags (empty for a text that does not write). Runs nothing.
Result<std::vector<std::string>> confirmation_flags(const QueryEngine& engine, std::string_view sql);
// The row limit and the time-out with cancel; no checks, no recording.
AsyncResult<StatementResult> run_statement_with_timeout(const QueryEngine& engine, PinnedPtr pinned,
                                                        std::string_view sql);

std::vector<QueryHistoryEntry> query_history_list(const QueryEngine& engine);
void query_history_clear(const QueryEngine& engine);

}  // namespace lumvex::ops
