/*
 * Keeps one-time confirmation tokens for statements the user must approve. issue binds a fresh
 * random token to the session, the exact SQL text and the target, and consume accepts it once for
 * that same triple. Every access to pending_ holds mutex_, and entries past their kTtl deadline
 * are purged on each issue and consume.
 */
#include "lumvex/ops/query/confirmations.hpp"

#include <array>
#include <cstdint>

#include <openssl/rand.h>

namespace lumvex::ops {

Result<std::string> ConfirmationStore::issue(std::string_view session, std::string_view sql, const QueryTarget& target) {
  // 24 random bytes give a 32-character URL-safe token with no padding. A failed random source
  // refuses the request rather than issuing a token.
  std::array<std::uint8_t, 24> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return fail(AppError::internal("random source failed"));
  }
  std::string token = base64_encode(bytes.data(), bytes.size(), Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
  std::lock_guard lock(mutex_);
  purge_expired(clock_->monotonic_now());
  pending_[token] = PendingConfirmation{std::string(session), std::string(sql), target, clock_->monotonic_now() + kTtl};
  return token;
}

VoidResult ConfirmationStore::consume(std::string_view token, std::string_view session, std::string_view sql,
                                      const QueryTarget& target) {
  std::lock_guard lock(mutex_);
  purge_expired(clock_->monotonic_now());
  const auto it = pending_.find(std::string(token));
  if (it == pending_.end()) return fail(AppError::auth("Confirmation token invalid or expired"));
  // The entry is erased before the comparisons, so any use spends the token, even one with the
  // wrong session or SQL.
  const PendingConfirmation entry = std::move(it->second);
  pending_.erase(it);
  if (entry.session != session) return fail(AppError::auth("Confirmation token does not belong to this session"));
  if (entry.sql != sql || entry.target != target) {
    return fail(AppError::auth("Confirmation SQL does not match the pending prompt"));
  }
  return {};
}

std::size_t ConfirmationStore::pending_count() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

// An entry counts as expired once now reaches expires_at.
void ConfirmationStore::purge_expired(std::chrono::steady_clock::time_point now) {
  std::erase_if(pending_, [now](const auto& kv) { return kv.second.expires_at <= now; });
}

std::shared_ptr<ConfirmationStore> confirmation_store_new(const Clock& clock) {
  return std::make_shared<ConfirmationStore>(clock);
}

Result<std::string> issue_confirmation_token(ConfirmationStore& store, std::string_view session, std::string_view sql,
                                     const QueryTarget& target) {
  return store.issue(session, sql, target);
}

VoidResult consume_confirmation_token(ConfirmationStore& store, std::string_view token, std::string_view session,
                                      std::string_view sql, const QueryTarget& target) {
  return store.consume(token, session, sql, target);
}

}  // namespace lumvex::ops
