/*
 * Handles failures of pooled statements. after_failure decides whether a failed statement's
 * connection is dropped and whether the statement may be resent. run_with_resend retries once on a
 * freshly acquired connection when the connection was lost and resending is allowed. A pinned
 * connection serializes its statements and marks itself broken on loss, and the cancel handle
 * sends a cancel for a session over another pooled connection.
 */
#include "lumvex/core/driver_support/pooled.hpp"

namespace lumvex::driver_support {

AfterFailure after_failure(bool connection_lost, bool may_resend) {
  if (!connection_lost) return AfterFailure::Answer;
  return may_resend ? AfterFailure::DropAndResend : AfterFailure::DropAndAnswer;
}

AsyncResult<StatementResult> run_with_resend(const ResendHooks& hooks) {
  auto lease = co_await hooks.acquire();
  if (!lease) co_return fail(std::move(lease.error()));
  auto r = co_await hooks.run(*lease);
  if (r) co_return std::move(*r);
  if (!r.error().connection_lost) co_return fail(std::move(r.error().error));
  // The lost connection is discarded and released before any second acquire.
  lease->discard();
  lease->release();
  // There is at most one resend, so a second failure is returned whatever its kind.
  if (after_failure(true, hooks.may_resend()) != AfterFailure::DropAndResend) co_return fail(std::move(r.error().error));
  auto again = co_await hooks.acquire();
  if (!again) co_return fail(std::move(again.error()));
  auto r2 = co_await hooks.run(*again);
  if (!r2) co_return fail(std::move(r2.error().error));
  co_return std::move(*r2);
}

AsyncResult<StatementResult> PooledPinnedConnection::execute_with_limit(std::string_view sql, std::uint32_t limit,
                                                                       LimitMode mode) {
  // Statements on a pinned connection run one at a time, and a failed lock is reported as a
  // cancellation.
  auto guard = co_await op_.lock();
  if (!guard) co_return fail(AppError::query("statement cancelled"));
  auto r = co_await run(sql, limit, mode);
  if (r) co_return std::move(*r);
  // Either the error's own flag or the connection's state is enough to mark it broken.
  if (r.error().connection_lost || connection_broken()) mark_broken();
  co_return fail(std::move(r.error().error));
}

void PooledPinnedConnection::mark_broken() {
  broken_ = true;
  // A statement may still run on it: it is closed when it goes back, never reused.
  close_when_returned();
}

Task<void> PoolCancelHandle::cancel() {
  auto lease = co_await pool_->acquire();
  // If no pooled connection can be had, the cancel is dropped without an error.
  if (!lease) co_return;
  co_await send_(**lease, session_id_);
}

}  // namespace lumvex::driver_support
