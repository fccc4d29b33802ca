#include <array>
#include <mutex>

#include <fmt/format.h>

#include "lumvex/auth/audit.hpp"
#include "lumvex/core/encoding.hpp"
#include "lumvex/core/log.hpp"

namespace lumvex::auth {
namespace {

struct ActionNames {
  std::string_view written;
  std::string_view debug;
};

constexpr std::array<ActionNames, 12> kActionNames{{
    {"connect", "Connect"},
    {"disconnect", "Disconnect"},
    {"query", "Query"},
    {"query_confirmed", "QueryConfirmed"},
    {"select_rows", "SelectRows"},
    {"insert_row", "InsertRow"},
    {"update_row", "UpdateRow"},
    {"delete_row", "DeleteRow"},
    {"export", "Export"},
    {"import", "Import"},
    {"schema_discovery", "SchemaDiscovery"},
    {"session_expired", "SessionExpired"},
}};

constexpr std::string_view kAuditTarget = "lumvexdb_auth::audit";

}  // namespace

std::string_view audit_action_name(AuditAction a) noexcept {
  const auto i = static_cast<std::size_t>(a);
  return i < kActionNames.size() ? kActionNames[i].written : std::string_view{};
}

std::string_view audit_action_debug_name(AuditAction a) noexcept {
  const auto i = static_cast<std::size_t>(a);
  return i < kActionNames.size() ? kActionNames[i].debug : std::string_view{};
}

std::string format_audit_timestamp(AuditTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = (t - secs).count();
  const auto days = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss hms{secs - days};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos != 0) {
    // The fewest of 3, 6 or 9 digits that hold the fraction exactly.
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += 'Z';
  return out;
}

JsonValue audit_entry_to_json(const AuditEntry& entry) {
  JsonValue::Object members;
  members.reserve(6);
  members.push_back({"timestamp", JsonValue::string(format_audit_timestamp(entry.timestamp))});
  // The entry holds the session token itself; only its short id may be written out.
  members.push_back({"session_id", JsonValue::string(short_session_id(entry.session_id))});
  members.push_back({"action", JsonValue::string(std::string(audit_action_name(entry.action)))});
  members.push_back({"details", JsonValue::string(entry.details)});
  members.push_back({"duration_ms", JsonValue::unsigned_integer(entry.duration_ms)});
  members.push_back({"success", JsonValue::boolean(entry.success)});
  return JsonValue::object(std::move(members));
}

std::string short_session_id(std::string_view token) { return sha256_hex(token).substr(0, 8); }

// A ring over storage reserved up front, so appending never reallocates.
struct AuditLog::Impl {
  mutable std::mutex mutex;
  std::vector<AuditEntry> ring;
  std::size_t oldest = 0;  // index of the oldest entry once the ring is full

  // i counts from the newest entry (0) back to the oldest.
  const AuditEntry& from_newest(std::size_t i) const {
    const std::size_t n = ring.size();
    return ring[(oldest + n - 1 - i) % n];
  }
};

AuditLog::AuditLog() : impl_(std::make_unique<Impl>()) { impl_->ring.reserve(kMaxEntries); }
AuditLog::~AuditLog() = default;

void AuditLog::append(AuditEntry entry) {
  std::lock_guard lock(impl_->mutex);
  if (log::enabled(log::Level::Debug, kAuditTarget)) {
    log::emit(log::Level::Debug, kAuditTarget, "Audit: " + entry.details,
              {{"action", std::string(audit_action_debug_name(entry.action))},
               {"session", short_session_id(entry.session_id)},
               {"success", entry.success ? "true" : "false"}});
  }
  auto& ring = impl_->ring;
  if (ring.size() < kMaxEntries) {
    ring.push_back(std::move(entry));
  } else {
    // The oldest entry is dropped by being overwritten.
    ring[impl_->oldest] = std::move(entry);
    impl_->oldest = (impl_->oldest + 1) % kMaxEntries;
  }
}

AsyncVoid AuditLog::record(AuditEntry entry) {
  append(std::move(entry));
  co_return VoidResult{};
}

std::vector<AuditEntry> AuditLog::list(std::string_view session_token, std::size_t limit) const {
  std::vector<AuditEntry> out;
  if (limit == 0) return out;
  std::lock_guard lock(impl_->mutex);
  for (std::size_t i = 0; i < impl_->ring.size(); ++i) {
    const auto& e = impl_->from_newest(i);
    if (e.session_id == session_token) {
      out.push_back(e);
      if (out.size() >= limit) break;
    }
  }
  return out;
}

std::size_t AuditLog::size() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ring.size();
}

std::shared_ptr<AuditLog> audit_log_new() { return std::make_shared<AuditLog>(); }

}  // namespace lumvex::auth
