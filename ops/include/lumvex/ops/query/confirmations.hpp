#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lumvex/core/app_error.hpp"
#include "lumvex/core/encoding.hpp"

namespace lumvex::ops {

// Where a statement runs: the session's current database and schema. A token issued for one
// target cannot be spent after the session has switched to another.
struct QueryTarget {
  std::string database;
  std::string schema;
  bool operator==(const QueryTarget&) const = default;
};

struct PendingConfirmation {
  std::string session;
  std::string sql;
  QueryTarget target;
  std::chrono::steady_clock::time_point expires_at;
};

// Single-use tokens for statements the classifier flagged. Safe to share between threads.
class ConfirmationStore {
 public:
  static constexpr std::chrono::seconds kTtl{300};

  explicit ConfirmationStore(const Clock& clock = SystemClock::instance()) : clock_(&clock) {}

  // 24 random bytes as 32 characters of unpadded URL-safe base64. Fails only when the
  // system's random source does.
  Result<std::string> issue(std::string_view session, std::string_view sql, const QueryTarget& target);
  // Succeeds once for a live token of the same session, SQL (byte for byte) and target.
  // A token that was found is spent whatever the outcome.
  VoidResult consume(std::string_view token, std::string_view session, std::string_view sql,
                     const QueryTarget& target);

  std::size_t pending_count() const;

 private:
  void purge_expired(std::chrono::steady_clock::time_point now);

  const Clock* clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, PendingConfirmation> pending_;
};

std::shared_ptr<ConfirmationStore> confirmation_store_new(const Clock& clock = SystemClock::instance());
Result<std::string> issue_confirmation_token(ConfirmationStore& store, std::string_view session, std::string_view sql,
                                     const QueryTarget& target = {});
VoidResult consume_confirmation_token(ConfirmationStore& store, std::string_view token, std::string_view session,
                                      std::string_view sql, const QueryTarget& target = {});

}  // namespace lumvex::ops
