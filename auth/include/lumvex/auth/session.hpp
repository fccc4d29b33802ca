#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "lumvex/auth/auth_mode.hpp"
#include "lumvex/auth/credential_payload.hpp"
#include "lumvex/auth/store.hpp"
#include "lumvex/core/app_error.hpp"
#include "lumvex/core/async.hpp"

namespace lumvex::auth {

// Credential-delivery configuration, copied into the session manager.
struct AuthConfig {
  AuthMode mode = AuthMode::plain();
  std::uint64_t handoff_token_ttl_secs = 30;
  bool operator==(const AuthConfig&) const = default;
};

inline constexpr std::chrono::seconds kAuthCleanupInterval{60};

// Purges the expired entries of both stores once and logs the non-zero counts.
Task<void> run_auth_cleanup_pass(AuthStore& sessions, AuthStore& handoff_tokens);

// The authentication state the SDK owns. Dropping it stops the clean-up task; the stores
// live on as long as anyone holds them.
class SessionManager {
 public:
  SessionManager(AuthConfig config, std::shared_ptr<AuthStore> sessions,
                 std::shared_ptr<MemoryAuthStore> handoff_tokens, boost::asio::any_io_executor executor,
                 std::chrono::steady_clock::duration interval = kAuthCleanupInterval);
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  const AuthConfig& config() const noexcept { return config_; }
  const std::shared_ptr<AuthStore>& sessions() const noexcept { return sessions_; }
  const std::shared_ptr<MemoryAuthStore>& handoff_tokens() const noexcept { return handoff_tokens_; }

  struct CleanupTask;  // the running task's state; defined where the task runs

 private:
  AuthConfig config_;
  std::shared_ptr<AuthStore> sessions_;
  std::shared_ptr<MemoryAuthStore> handoff_tokens_;
  boost::asio::any_io_executor executor_;
  std::weak_ptr<CleanupTask> cleanup_task_;
};

// Creates the hand-off token store and starts the clean-up task on executor (first pass
// at once, then every 60 s at a fixed rate).
std::unique_ptr<SessionManager> spawn_auth_cleanup_task(boost::asio::any_io_executor executor,
                                                        std::shared_ptr<AuthStore> sessions, AuthConfig config);

// A new session token: 32 bytes from the system's secure random source, URL-safe base64
// without padding (43 characters). A random-source failure is an Internal error; there
// is never a weaker fallback.
Result<std::string> generate_session_token();

// URL-login decoding with the one refusal of Plain mode: SQL Server options asking for an
// Entra access token.
Result<CredentialPayload> reject_aad_token_in_plain_mode(const AuthMode& mode, std::string_view credentials);

}  // namespace lumvex::auth
