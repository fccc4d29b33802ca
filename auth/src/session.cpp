#include <atomic>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumvex/auth/session.hpp"
#include "lumvex/core/log.hpp"
#include "random_token.hpp"

namespace lumvex::auth {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kSessionTarget = "lumvexdb_auth::session";

void log_cleaned(std::string_view message, std::uint32_t count) {
  if (log::enabled(log::Level::Info, kSessionTarget)) {
    log::emit(log::Level::Info, kSessionTarget, message, {{"expired", std::to_string(count)}});
  }
}

}  // namespace

Task<void> run_auth_cleanup_pass(AuthStore& sessions, AuthStore& handoff_tokens) {
  // A failing pass of a store is skipped without a word; the next tick tries again.
  auto expired_sessions = co_await sessions.cleanup_expired();
  if (expired_sessions && *expired_sessions != 0) log_cleaned("Cleaned up expired sessions", *expired_sessions);
  auto expired_handoff = co_await handoff_tokens.cleanup_expired();
  if (expired_handoff && *expired_handoff != 0) log_cleaned("Cleaned up expired handoff tokens", *expired_handoff);
}

// Owned by the running coroutine; the manager only keeps a weak reference, so the timer
// never outlives its run time.
struct SessionManager::CleanupTask {
  explicit CleanupTask(asio::strand<asio::any_io_executor> s) : strand(s), timer(s) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::atomic<bool> stopped{false};
};

namespace {

Task<void> cleanup_loop(std::shared_ptr<SessionManager::CleanupTask> task, std::shared_ptr<AuthStore> sessions,
                        std::shared_ptr<AuthStore> handoff_tokens, std::chrono::steady_clock::duration interval) {
  // Fixed rate: the next deadline counts from the previous one, so late ticks fire
  // back to back.
  auto deadline = std::chrono::steady_clock::now();
  while (!task->stopped.load()) {
    task->timer.expires_at(deadline);
    co_await task->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (task->stopped.load()) break;
    try {
      co_await run_auth_cleanup_pass(*sessions, *handoff_tokens);
    } catch (const std::exception& e) {
      log::emit(log::Level::Warn, kSessionTarget, "Session clean-up pass failed", {{"error", e.what()}});
    }
    deadline += interval;
  }
}

}  // namespace

SessionManager::SessionManager(AuthConfig config, std::shared_ptr<AuthStore> sessions,
                               std::shared_ptr<MemoryAuthStore> handoff_tokens, asio::any_io_executor executor,
                               std::chrono::steady_clock::duration interval)
    : config_(std::move(config)),
      sessions_(std::move(sessions)),
      handoff_tokens_(std::move(handoff_tokens)),
      executor_(executor) {
  auto task = std::make_shared<CleanupTask>(asio::make_strand(executor));
  cleanup_task_ = task;
  auto strand = task->strand;
  asio::co_spawn(strand, cleanup_loop(std::move(task), sessions_, handoff_tokens_, interval), asio::detached);
}

SessionManager::~SessionManager() {
  if (auto task = cleanup_task_.lock()) {
    task->stopped.store(true);
    auto strand = task->strand;
    asio::post(strand, [task = std::move(task)] { task->timer.cancel(); });
  }
}

std::unique_ptr<SessionManager> spawn_auth_cleanup_task(asio::any_io_executor executor,
                                                        std::shared_ptr<AuthStore> sessions, AuthConfig config) {
  auto handoff = auth_store_map_new(config.handoff_token_ttl_secs);
  return std::make_unique<SessionManager>(std::move(config), std::move(sessions), std::move(handoff),
                                          std::move(executor));
}

Result<std::string> generate_session_token() { return detail::random_url_token(detail::os_random_fill); }

Result<CredentialPayload> reject_aad_token_in_plain_mode(const AuthMode& mode, std::string_view credentials) {
  auto payload = decode_url_login_credentials(mode, credentials);
  if (!payload) return payload;
  if (mode.is_plain() && payload->advanced_options) {
    const auto* mssql = payload->advanced_options->mssql();
    if (mssql != nullptr && mssql->auth_mode == MssqlAuthMode::AadToken) {
      return fail(AppError::auth(
          "Azure AD tokens require encrypted credential delivery \u2014 this server is running in plain auth mode"));
    }
  }
  return payload;
}

}  // namespace lumvex::auth
