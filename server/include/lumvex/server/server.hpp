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

inline constexpr std::size_t kDefaultMaxConnections = 512;

// Settings of the serving loop; the defaults are the product's.
struct ServeOptions {
  std::chrono::milliseconds request_head_timeout{30'000};
  // Longest wait for more of a request body (an idle limit, not a total); then 408 and the
  // connection is closed.
  std::chrono::milliseconds request_body_timeout{30'000};
  // Longest a write of an answer or of an upgraded socket may make no progress; then the
  // connection is closed. Long answers are bounded by progress, never by a total.
  std::chrono::milliseconds write_stall_timeout{30'000};
  // Open connections at most (LUMVEXDB_MAX_CONNECTIONS). At the cap a new connection closes
  // the one that has done the least: one that never proved a session before one that did
  // (and that only while it is idle), then the longest without finishing a request; with
  // none that may go, accepting waits.
  std::size_t max_connections = kDefaultMaxConnections;
  // What all connections together keep of request bodies, header lists and unsent answers,
  // and of that what connections that never proved a session may keep. Past it the oldest
  // unauthenticated holders are closed; a request that still finds no room is refused.
  std::size_t memory_budget = std::size_t{256} * 1024 * 1024;
  std::size_t unauthenticated_memory_budget = std::size_t{64} * 1024 * 1024;
  // Pause after an accept error other than a refused, reset or aborted connection.
  std::chrono::milliseconds accept_error_pause{1'000};
  // After the shutdown signal, connections still open after this are closed.
  std::chrono::milliseconds shutdown_grace{10'000};

  // HTTP/2 only (the body idle limit and the write stall limit above apply to its streams).
  // The client's SETTINGS must follow the preface within this.
  std::chrono::milliseconds http2_settings_timeout{10'000};
  // A connection with no open stream this long is sent GOAWAY.
  std::chrono::milliseconds http2_idle_timeout{60'000};
  // A connection none of whose streams proved a session is also sent GOAWAY once it has no
  // open stream this long after it opened; closing a stream does not restart this clock.
  std::chrono::milliseconds http2_unauthenticated_idle_timeout{10'000};
  // Answer bytes one connection holds at most; further requests wait for them to drain.
  std::size_t http2_response_buffer_limit = 8 * 1024 * 1024;
  // What one connection none of whose streams proved a session holds at most, of answers
  // and of request heads each: its further requests wait for its answers to drain, and its
  // heads past it are refused (REFUSED_STREAM) before they are decoded. A peer that never
  // reads or never ends its requests makes the server do no more than this much work.
  std::size_t http2_unauthenticated_connection_share = 1024 * 1024;
  // Request body bytes one connection keeps for streams still sending; past it the peer's
  // window is given back only as those bodies are handed on.
  std::size_t http2_request_buffer_limit = 4 * 1024 * 1024;

  // The I/O threads' own executors, one each: accepted connections are placed on them in
  // turn and each is served on its thread alone. Empty: on the listener's executor.
  std::vector<boost::asio::any_io_executor> connection_executors;
};

struct LocalServerConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::optional<std::filesystem::path> log_dir;
  std::shared_ptr<LogLevelState> log_level;
  bool standalone = true;
  // Set by the desktop program: its window, not a browser, shows the page.
  bool desktop_window = false;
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
  // WebSockets: a ping after this long without one; a peer silent past the limit is dropped.
  std::chrono::milliseconds ws_ping_interval{30000};
  std::chrono::milliseconds ws_silence_limit{75000};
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

// Raises the soft open-file limit to the hard one; programs call it once at start.
void raise_open_file_limit();
// Keeps freed result memory for the next query instead of returning it to the system at
// once; programs call it once at start. GLIBC_TUNABLES malloc settings take precedence.
void tune_allocator();

// The session idle time-out start-up computes.
std::uint64_t session_idle_secs_from_env(bool standalone);

}  // namespace lumvex::server
