#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumvex/core/async.hpp"
#include "lumvex/core/encoding.hpp"
#include "lumvex/core/secret_string.hpp"
#include "lumvex/core/storage_backend.hpp"
#include "lumvex/server/app_state.hpp"
#include "lumvex/server/router.hpp"

namespace lumvex::server {

// The sending end of the one-shot shutdown signal. Sending, or dropping it unsent,
// starts the graceful shutdown.
class ShutdownSender {
 public:
  struct State;
  ShutdownSender();
  ShutdownSender(ShutdownSender&&) noexcept;
  ShutdownSender& operator=(ShutdownSender&&) noexcept;
  ShutdownSender(const ShutdownSender&) = delete;
  ShutdownSender& operator=(const ShutdownSender&) = delete;
  ~ShutdownSender();
  void send();
  std::shared_ptr<State> state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Settings of the serving loop; the defaults are the product's.
struct ServeOptions {
  std::chrono::milliseconds request_head_timeout{30'000};
  // Longest wait for more of a request body; then 408 and the connection is closed.
  std::chrono::milliseconds request_body_timeout{30'000};
  // After the shutdown signal, connections still open after this are closed.
  std::chrono::milliseconds shutdown_grace{10'000};
};

struct LocalServerConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::optional<std::filesystem::path> log_dir;
  std::shared_ptr<LogLevelState> log_level;
  bool standalone = true;
  // The Sdk built by the caller; a minimal one without sessions or storage when absent.
  std::shared_ptr<ServerSdk> sdk;
  // The audit log the Sdk records into; a new one when absent.
  std::shared_ptr<auth::AuditLog> audit_log;
  // The Sdk's storage back-end, when it has one: start-up deletes the legacy session key there.
  StoragePtr storage;
  // The idle time-out the caller already gave the Sdk; read from the environment when absent.
  std::optional<std::uint64_t> session_idle_secs;
  // Handlers of the other subsystems by name.
  HandlerRegistry handlers;
  // Desktop mode: the per-launch secret; made at start when absent.
  std::optional<SecretString> launch_secret;
  std::optional<std::string> public_origin;
  ServeOptions serve;
  // Injected clock for the rate limiters and the wake detector.
  std::shared_ptr<const Clock> clock;
  DesktopOpener open_folder;
  DesktopOpener open_url;
  // Where the version check reads the newest release; the maker's document by default.
  std::optional<std::string> version_url;
  // The wake detector and reaper run only when true (tests drive them by hand).
  bool background_tasks = true;
};

// A spawned task that can be waited for and aborted.
class TaskHandle {
 public:
  struct State;
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  bool valid() const noexcept { return state_ != nullptr; }
  // Blocks until the task has ended (never from an I/O thread).
  void wait() const;
  bool wait_for(std::chrono::milliseconds d) const;
  void abort() const;
  bool finished() const;

 private:
  std::shared_ptr<State> state_;
};

struct ServerHandle {
  ShutdownSender shutdown;
  std::string local_ip;
  std::uint16_t local_port = 0;
  std::string local_addr;  // "127.0.0.1:43123"
  std::shared_ptr<ServerSdk> sdk;
  TaskHandle server_task;
  TaskHandle reaper_task;
  // Desktop mode: "http://127.0.0.1:<port>/?launch=<secret>"; empty in server mode.
  std::string launch_url;
};

struct StartError {
  std::string message;  // the operating system's or the resolver's text
};

// Brings the server up on the calling executor's io_context: the listener is bound
// when this returns.
Task<std::expected<ServerHandle, StartError>> start_local_server(LocalServerConfig config);

// Build values shown in the banner and by the health route.
struct BuildInfo {
  std::string version;
  std::string commit;
  std::string built_at;
};
const BuildInfo& build_info();

// Deletes the legacy session file (LUMVEXDB_SESSION_FILE or /tmp/lumvexdb-sessions.json).
void remove_legacy_session_file();
// Deletes the legacy "sessions/active.json" key of old releases from the storage back-end.
Task<void> remove_legacy_session_key(StorageBackend& storage);

// The session idle time-out start-up computes.
std::uint64_t session_idle_secs_from_env(bool standalone);

}  // namespace lumvex::server
