#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/app_error.hpp"
#include "lumvex/core/async.hpp"
#include "lumvex/core/json/value.hpp"

namespace lumvex::auth {

enum class AuditAction : std::uint8_t {
  Connect = 0,
  Disconnect,
  Query,
  QueryConfirmed,
  SelectRows,
  InsertRow,
  UpdateRow,
  DeleteRow,
  Export,
  Import,
  SchemaDiscovery,
  SessionExpired,
};

// "connect", "query_confirmed", ...: the written (JSON) name.
std::string_view audit_action_name(AuditAction a) noexcept;
// "Connect", "QueryConfirmed", ...: the name used in the diagnostic log.
std::string_view audit_action_debug_name(AuditAction a) noexcept;

using AuditTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct AuditEntry {
  AuditTime timestamp{};
  std::string session_id;  // the full session token; logs only ever see its short id
  AuditAction action = AuditAction::Connect;
  std::string details;
  std::uint64_t duration_ms = 0;
  bool success = false;
  bool operator==(const AuditEntry&) const = default;
};

// The JSON object of an entry: timestamp, session_id (the short id, never the token),
// action, details, duration_ms, success.
JsonValue audit_entry_to_json(const AuditEntry& entry);
// RFC 3339 UTC with a 3, 6 or 9 digit fraction only when the sub-second part is not zero.
std::string format_audit_timestamp(AuditTime t);

// Where components record audited actions.
class AuditSink {
 public:
  virtual ~AuditSink() = default;
  virtual AsyncVoid record(AuditEntry entry) = 0;
};

// The last 1000 audited actions of all sessions, in memory only.
class AuditLog final : public AuditSink {
 public:
  static constexpr std::size_t kMaxEntries = 1000;

  AuditLog();
  ~AuditLog() override;
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  AsyncVoid record(AuditEntry entry) override;
  // The synchronous form of record; never fails.
  void append(AuditEntry entry);
  // Copies of the session's entries (exact byte match), newest first, at most limit.
  std::vector<AuditEntry> list(std::string_view session_token, std::size_t limit) const;
  std::size_t size() const;
  std::size_t max_entries() const noexcept { return kMaxEntries; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<AuditLog> audit_log_new();
inline std::vector<AuditEntry> audit_log_list(const AuditLog& log, std::string_view session_token, std::size_t limit) {
  return log.list(session_token, limit);
}

// First 4 bytes of SHA-256 of the text, as 8 lowercase hex characters.
std::string short_session_id(std::string_view token);

}  // namespace lumvex::auth
