#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumvex/core/async.hpp"
#include "lumvex/core/secret_string.hpp"

namespace lumvex::auth {
class AuditLog;
class EntraState;
}  // namespace lumvex::auth

namespace lumvex::server {

class RateLimiter;
class OpenSockets;

// Told when the program locks and when a session ends, so what is bound to a session
// (its sockets) ends with it.
class SessionWatch {
 public:
  virtual ~SessionWatch() = default;
  virtual void program_locked() = 0;
  virtual void session_ended(const std::string& token) = 0;
};

// A stored document that could not be read at start, and where its bytes were kept.
struct UnreadableStoredDocument {
  std::string key;
  std::optional<std::string> kept_as;
};

// What the server core needs of the Sdk (sessions, vault lock, storage repository).
// The sdk module implements it; tests and the headless program use small stand-ins.
class ServerSdk {
 public:
  virtual ~ServerSdk() = default;
  // The session lookup of the middleware: true for a live session, renewing its idle timer.
  virtual Task<bool> session_lookup(const std::string& token) = 0;
  // Liveness without renewal (the session store's touch test).
  virtual Task<bool> store_touch(const std::string& token) = 0;
  virtual bool is_vault_locked() = 0;
  virtual void lock_vault() = 0;
  virtual bool has_secret_store() = 0;
  // "filesystem", "vqm", "memory", "s3"; none without a storage repository.
  virtual std::optional<std::string> storage_backend_name() = 0;
  virtual std::string storage_location() = 0;
  // One reaper pass; the number of sessions reaped.
  virtual Task<std::uint64_t> reap_expired_sessions() = 0;
  // Writes the repository's unsaved documents; success without a repository.
  virtual AsyncVoid flush_dirty_documents() = 0;
  virtual bool has_storage_repository() = 0;
  // Stored documents found unreadable since start (served as defaults, bytes kept aside).
  virtual std::vector<UnreadableStoredDocument> unreadable_documents() { return {}; }
  // From now on tells `watch` of every lock and every session that ends (disconnect,
  // replacement, reaper). Without sessions or a vault there is nothing to tell.
  virtual void set_session_watch(std::weak_ptr<SessionWatch> watch) { (void)watch; }
};

// The desktop's log filter control: the current text and the reload that makes a text active.
class LogLevelState {
 public:
  using Reload = std::function<std::optional<std::string>(const std::string& filter)>;  // error text
  LogLevelState(std::string current, Reload reload) : current_(std::move(current)), reload_(std::move(reload)) {}
  std::string read() const {
    std::lock_guard lock(mu_);
    return current_;
  }
  // Held across the reload so the stored text always names the active filter.
  std::optional<std::string> set(const std::string& text) {
    std::lock_guard lock(mu_);
    if (auto err = reload_(text)) return err;
    current_ = text;
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::string current_;
  Reload reload_;
};

// Opens a folder or page with the desktop user's default application; error text on failure.
using DesktopOpener = std::function<std::optional<std::string>(const std::string& target)>;
// The default opener: xdg-open started with an argument vector (blocks until it exits).
std::optional<std::string> open_with_default_application(const std::string& target);

// The application state; every handler gets its own copy, whose handles share the objects.
struct AppState {
  std::shared_ptr<ServerSdk> sdk;
  std::shared_ptr<RateLimiter> connect_limiter;
  std::shared_ptr<RateLimiter> session_limiter;
  // The open WebSockets, closed when their session ends or the program locks.
  std::shared_ptr<OpenSockets> sockets;
  // The WebSockets' ping interval and silence limit (tests shorten them).
  std::chrono::milliseconds ws_ping_interval{30000};
  std::chrono::milliseconds ws_silence_limit{75000};
  std::shared_ptr<auth::EntraState> entra;
  std::shared_ptr<auth::AuditLog> audit_log;
  std::shared_ptr<LogLevelState> log_level;
  std::optional<std::string> log_dir;
  std::uint64_t session_idle_secs = 120;
  bool standalone = true;
  // The page runs inside the desktop program's window (not a browser of a headless server).
  bool desktop_window = false;
  // The desktop per-launch secret; absent in server mode.
  std::shared_ptr<const SecretString> launch_secret;
  // The origin a reverse proxy or the gateway serves the page from, if any.
  std::optional<std::string> public_origin;
  // The port the listener is bound to (for the Host check); set once the listener is bound.
  std::shared_ptr<std::atomic<std::uint16_t>> bound_port = std::make_shared<std::atomic<std::uint16_t>>(0);
  std::string bind_host = "127.0.0.1";
  // The maker's published version document.
  std::string version_url = "https://lumvexdb.com/pam/lumvexdb/versions.json";
  DesktopOpener open_folder;
  DesktopOpener open_url;
  // Asks the server to shut down gracefully (the quit route).
  std::function<void()> request_shutdown;
};

}  // namespace lumvex::server
