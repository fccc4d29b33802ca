/*
 * Starts the local HTTP server: it builds the app state from the config and the environment, makes
 * a launch secret in standalone mode, removes plaintext session data left by old releases, reaps
 * expired sessions once, and optionally spawns the background tasks. It then builds the router,
 * binds the first resolved address that accepts a listener, and spawns the serving task. Each
 * spawned coroutine is tracked by a TaskHandle whose shared State has finish() mark it done and
 * wake waiters, while abort() posts a terminal cancellation to the task's executor. When serving
 * ends, the serving task flushes dirty documents if storage exists. The caller gets a ServerHandle
 * with the bound address, the sdk, the task handles and the shutdown sender.
 */
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <openssl/rand.h>

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumvex/auth/audit.hpp"
#include "lumvex/auth/entra.hpp"
#include "lumvex/core/encoding.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/server/background.hpp"
#include "lumvex/server/open_sockets.hpp"
#include "lumvex/server/rate_limiter.hpp"
#include "lumvex/server/server.hpp"
#include "serving.hpp"

namespace lumvex::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr std::string_view kStartLog = "lumvexdb_server";

// ---- task handles ----

struct TaskHandle::State {
  std::mutex mu;
  std::condition_variable cv;
  // Set once by finish() and never cleared, so every later wait returns at once.
  bool done = false;
  // Filled in by spawn_task; a State without it makes abort() do nothing.
  std::function<void()> abort;
  // done changes only under the lock, and waiters test it in their predicate, so a notify that
  // comes before a wait is not lost.
  void finish() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
};

// A handle with no state counts as already finished, so wait() returns at once.
void TaskHandle::wait() const {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}
// True when the task finished within d, false on timeout.
bool TaskHandle::wait_for(std::chrono::milliseconds d) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->done; });
}
// Only asks for cancellation; it does not wait. Call wait() afterwards to know the task has ended.
void TaskHandle::abort() const {
  if (state_ && state_->abort) state_->abort();
}
bool TaskHandle::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

namespace {

// Ties a cancellation signal to the coroutine. The completion handler holds the signal, so the
// signal lives as long as the task, and it calls finish() however the task ends, whether normally,
// by exception or by cancellation. The exception is dropped.
template <class Executor>
TaskHandle spawn_task(Executor ex, Task<void> task) {
  auto state = std::make_shared<TaskHandle::State>();
  auto signal = std::make_shared<asio::cancellation_signal>();
  // abort may be called from any thread, so the emit is posted onto the task's executor; the
  // signal is not safe to emit from elsewhere.
  state->abort = [ex, signal] {
    asio::post(ex, [signal] { signal->emit(asio::cancellation_type::terminal); });
  };
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), [state, signal](std::exception_ptr) { state->finish(); }));
  return TaskHandle(state);
}

// Stands in for the Sdk when the caller brings none: no sessions, no vault, no storage.
class MinimalSdk final : public ServerSdk {
 public:
  // It always answers false, so no request ever carries a live session through this sdk.
  Task<bool> session_lookup(const std::string&) override { co_return false; }
  Task<bool> store_touch(const std::string&) override { co_return false; }
  bool is_vault_locked() override { return false; }
  void lock_vault() override {}
  bool has_secret_store() override { return false; }
  std::optional<std::string> storage_backend_name() override { return std::nullopt; }
  std::string storage_location() override { return {}; }
  Task<std::uint64_t> reap_expired_sessions() override { co_return 0; }
  AsyncVoid flush_dirty_documents() override { co_return VoidResult{}; }
  bool has_storage_repository() override { return false; }
};

// 32 random bytes encode to 43 URL-safe characters without padding. If the random source fails,
// the whole start fails rather than falling back to a weaker secret.
std::expected<std::string, StartError> make_launch_secret() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    return std::unexpected(StartError{"the random source failed; no launch secret was made"});
  auto text = base64_encode(bytes.data(), bytes.size(), Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
  // Wipes the raw bytes from the stack once they have been encoded.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return text;
}

// Runs the server until it ends, then flushes storage. An exception from serving is only logged at
// trace level, so the flush still happens after a failed serve.
Task<void> shutdown_flush_task(tcp::acceptor acceptor, std::shared_ptr<const HttpService> service,
                               std::shared_ptr<ShutdownSender::State> shutdown, ServeOptions options,
                               std::shared_ptr<ServerSdk> sdk) {
  try {
    auto serving = serve_local_server(std::move(acceptor), std::move(service), std::move(shutdown), options);
    co_await std::move(serving);
  } catch (const std::exception& e) {
    log::emit(log::Level::Trace, kStartLog, std::string("serving ended with an error: ") + e.what());
  }
  log::emit(log::Level::Info, kStartLog, "Shutting down \u2014 flushing storage and persisting sessions...");
  if (sdk->has_storage_repository()) {
    auto flushed = co_await sdk->flush_dirty_documents();
    // A failed flush is logged and not rethrown, so the shutdown still completes.
    if (!flushed)
      log::emit(log::Level::Warn, kStartLog, "Storage flush on shutdown failed: " + flushed.error().message());
  }
  log::emit(log::Level::Info, kStartLog, "LumvexDB shutdown complete");
}

}  // namespace

void remove_legacy_session_file() {
  const char* env = std::getenv("LUMVEXDB_SESSION_FILE");
  // An unset variable falls back to the fixed /tmp path.
  const std::string path = env != nullptr ? env : "/tmp/lumvexdb-sessions.json";
  std::error_code ec;
  // symlink_status does not follow links, so a symlink at the path is itself removed and its
  // target is left alone.
  const auto status = std::filesystem::symlink_status(path, ec);
  // A failed status check is treated like a missing file, and nothing is logged.
  if (ec || status.type() == std::filesystem::file_type::not_found) return;  // nothing there
  if (std::filesystem::is_directory(status)) {
    log::emit(log::Level::Warn, kStartLog, "Failed to remove legacy session file: Is a directory",
              {{"path", path}});
    return;
  }
  // remove returning false with no error means the file vanished in between, which is logged by
  // neither branch.
  if (std::filesystem::remove(path, ec))
    log::emit(log::Level::Info, kStartLog, "Removed legacy /tmp session file (pre-1.6.3 plaintext-creds file)",
              {{"path", path}});
  else if (ec)
    log::emit(log::Level::Warn, kStartLog, "Failed to remove legacy session file: " + ec.message(), {{"path", path}});
}

Task<void> remove_legacy_session_key(StorageBackend& storage) {
  constexpr std::string_view kKey = "sessions/active.json";
  // Only a key that is there is reported as removed.
  auto looking = storage.exists(kKey);
  // If the existence check itself fails, present holds an error and the delete is still tried;
  // only a definite "absent" skips it.
  auto present = co_await std::move(looking);
  if (present && !*present) co_return;
  auto deleting = storage.delete_key(kKey);
  auto deleted = co_await std::move(deleting);
  // A failed delete is logged at debug level only and does not stop startup.
  if (deleted)
    log::emit(log::Level::Info, kStartLog, "Removed legacy sessions/active.json (pre-1.6.3 plaintext-creds file)");
  else
    log::emit(log::Level::Debug, kStartLog, "Legacy session file cleanup: " + deleted.error().message());
}

std::uint64_t session_idle_secs_from_env(bool standalone) {
  if (!standalone) {
    log::emit(log::Level::Info, kStartLog,
              "Server mode: per-session idle TTL disabled; the Lumvex Gateway controls session lifecycle.");
    // 3153600000 seconds is 100 years of 365 days, so sessions never idle out here.
    return 3153600000ULL;
  }
  // Defaults to 120. A value below 90 only warns and is still used.
  const std::uint64_t secs = env_u64_or("LUMVEXDB_SESSION_IDLE_SECS", 120);
  if (secs < 90)
    log::emit(log::Level::Warn, kStartLog,
              "LUMVEXDB_SESSION_IDLE_SECS is below the recommended floor \u2014 hidden tabs throttle setInterval to "
              "~60s and may be reaped prematurely. Consider 120 or higher.",
              {{"configured", std::to_string(secs)}, {"floor", "90"}});
  return secs;
}

void raise_open_file_limit() {
  // Every connection holds a descriptor; the soft limit is often far below what is allowed.
  rlimit lim{};
  // Nothing is done when the limit cannot be read or the soft limit already equals the hard one.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
    log::emit(log::Level::Warn, kStartLog, "could not raise the open-file limit");
}

void tune_allocator() {
  // Each large answer used to be unmapped and faulted in afresh on the next query; a
  // higher trim threshold and mmap cut-off keep up to a few dozen MiB ready for reuse.
  if (const char* t = std::getenv("GLIBC_TUNABLES"); t && std::strstr(t, "glibc.malloc.")) return;
  ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
}

// Startup order: state and rate limiters, then the launch secret, then legacy cleanup, then the
// first session reap, then the background tasks, the router, the bind and finally the serving
// task. Any error before the bind returns StartError and serves nothing.
Task<std::expected<ServerHandle, StartError>> start_local_server(LocalServerConfig config) {
  auto caller = co_await asio::this_coro::executor;
  // Connections get strands of their own on the plain io_context, never a strand nested in
  // the caller's.
  asio::any_io_executor ex = caller;
  // A caller running on a strand over an io_context is unwrapped to the plain io_context executor.
  if (const auto* strand = caller.target<asio::strand<asio::io_context::executor_type>>())
    ex = strand->get_inner_executor();
  // The aliasing constructor with an empty owner gives a shared_ptr that never deletes the
  // process-wide SystemClock.
  auto clock = config.clock ? config.clock : std::shared_ptr<const Clock>(std::shared_ptr<void>(), &SystemClock::instance());
  auto sdk = config.sdk ? config.sdk : std::make_shared<MinimalSdk>();

  AppState state;
  state.sdk = sdk;
  state.session_idle_secs =
      config.session_idle_secs ? *config.session_idle_secs : session_idle_secs_from_env(config.standalone);
  // With default settings this allows 10 connect attempts per 60 seconds and 600 session requests
  // per 60 seconds.
  state.connect_limiter = std::make_shared<RateLimiter>(
      env_u64_or("LUMVEXDB_CONNECT_RATE_LIMIT_MAX", 10),
      std::chrono::seconds(env_u64_or("LUMVEXDB_CONNECT_RATE_LIMIT_WINDOW_SECS", 60)), *clock);
  state.session_limiter = std::make_shared<RateLimiter>(
      env_u64_or("LUMVEXDB_RATE_LIMIT_MAX", 600),
      std::chrono::seconds(env_u64_or("LUMVEXDB_RATE_LIMIT_WINDOW_SECS", 60)), *clock);
  // Zero would serve nothing, so it keeps the configured cap, as a malformed value does.
  if (const auto cap = env_u64_or("LUMVEXDB_MAX_CONNECTIONS", 0); cap > 0)
    config.serve.max_connections = static_cast<std::size_t>(cap);
  state.sockets = OpenSockets::make();
  sdk->set_session_watch(state.sockets);
  state.ws_ping_interval = config.ws_ping_interval;
  state.ws_silence_limit = config.ws_silence_limit;
  state.audit_log = config.audit_log ? config.audit_log : auth::audit_log_new();
  state.entra = auth::entra_pending_flows_new(auth::entra_config_from_env(), clock);
  state.log_level = config.log_level;
  if (config.log_dir) state.log_dir = config.log_dir->string();
  state.standalone = config.standalone;
  state.desktop_window = config.desktop_window;
  state.bind_host = config.host;
  state.public_origin = config.public_origin;
  // A configured public origin takes precedence; the environment value is trimmed, and a value
  // that is blank after trimming is ignored.
  if (!state.public_origin) {
    // Behind a reverse proxy the page's origin is the one the socket guard is told about.
    if (const char* o = std::getenv("LUMVEXDB_WS_ALLOWED_ORIGIN"); o != nullptr) {
      std::string_view v = o;
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
      if (!v.empty()) state.public_origin = std::string(v);
    }
  }
  state.open_folder = config.open_folder ? config.open_folder : DesktopOpener(open_with_default_application);
  state.open_url = config.open_url ? config.open_url : DesktopOpener(open_with_default_application);
  if (config.version_url) state.version_url = *config.version_url;
  // Only standalone mode has a launch secret, and therefore a launch URL.
  if (config.standalone) {
    if (config.launch_secret) {
      state.launch_secret = std::make_shared<const SecretString>(std::move(*config.launch_secret));
    } else {
      auto secret = make_launch_secret();
      if (!secret) co_return std::unexpected(secret.error());
      state.launch_secret = std::make_shared<const SecretString>(std::move(*secret));
    }
  }
  // Old releases kept plaintext credentials in both places.
  if (config.storage) co_await remove_legacy_session_key(*config.storage);
  // Filesystem calls block, so they run on the blocking pool rather than on the event loop.
  auto legacy = run_blocking([] {
    remove_legacy_session_file();
    return true;
  });
  co_await std::move(legacy);

  ShutdownSender shutdown;
  std::weak_ptr<ShutdownSender::State> weak_shutdown = shutdown.state();
  // Holds the shutdown state weakly: once the handle and its sender are gone, a handler calling
  // request_shutdown does nothing.
  state.request_shutdown = [weak_shutdown] {
    if (auto s = weak_shutdown.lock()) s->fire();
  };

  // Incognito data left by an earlier run goes before anything is served.
  co_await sdk->reap_expired_sessions();
  // Only the reaper's handle reaches the ServerHandle; the wake detector runs untracked.
  TaskHandle reaper;
  if (config.background_tasks) {
    reaper = spawn_task(asio::make_strand(ex), session_reaper_task(sdk));
    spawn_task(asio::make_strand(ex), wake_detector_task(sdk, clock));
  }

  // The port is stored only after binding, so the router sees the real port through this shared
  // handle, including when port 0 lets the system pick one.
  auto bound_port = state.bound_port;
  auto service = build_router(state, std::move(config.handlers));
  const std::string address = config.host + ":" + std::to_string(config.port);
  const auto& build = build_info();
  log::emit(log::Level::Info, kStartLog,
            "LumvexDB v" + build.version + " (" + build.commit + ") built " + build.built_at + " \u2014 binding to " +
                address);

  tcp::resolver resolver(ex);
  boost::system::error_code ec;
  // numeric_service treats the port as a number rather than as a service name to look up.
  auto results = resolver.resolve(config.host, std::to_string(config.port),
                                  tcp::resolver::numeric_service, ec);
  if (ec) co_return std::unexpected(StartError{ec.message()});
  if (results.empty()) co_return std::unexpected(StartError{"could not resolve to any address"});
  tcp::acceptor acceptor(ex);
  boost::system::error_code last;
  bool bound = false;
  // Each resolved endpoint is tried in turn. The acceptor is closed after any failed step so the
  // next one starts fresh, and the last error is the one reported.
  for (const auto& entry : results) {
    acceptor.open(entry.endpoint().protocol(), last);
    if (last) continue;
    // Programs the server starts (the browser opener) must not inherit the listener.
    ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    // reuse_address allows a restart to bind while old connections on the port are still in
    // TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true), last);
    acceptor.bind(entry.endpoint(), last);
    if (!last) acceptor.listen(asio::socket_base::max_listen_connections, last);
    if (!last) {
      bound = true;
      break;
    }
    boost::system::error_code ignore;
    acceptor.close(ignore);
  }
  if (!bound) co_return std::unexpected(StartError{last.message()});
  // The local endpoint gives the actual port when the system chose it.
  auto local = acceptor.local_endpoint(ec);
  if (ec) co_return std::unexpected(StartError{ec.message()});
  bound_port->store(local.port());
  log::emit(log::Level::Info, kStartLog, "LumvexDB listening on " + local.address().to_string() + ":" +
                                           std::to_string(local.port()));
  // Server mode takes the user from the request as the gateway sends it: reachable by
  // anyone but the gateway, any client could name another user.
  if (!config.standalone && !local.address().is_loopback())
    log::emit(log::Level::Warn, kStartLog,
              "Server mode is listening on a non-loopback address; it trusts the user named in each request and "
              "must only be reached through the Lumvex Gateway",
              {{"address", local.address().to_string()}});

  ServerHandle handle;
  handle.local_ip = local.address().to_string();
  handle.local_port = local.port();
  handle.local_addr = handle.local_ip + ":" + std::to_string(local.port());
  handle.sdk = sdk;
  handle.reaper_task = reaper;
  // The launch URL always points at the IPv4 loopback, whatever host was bound.
  if (state.launch_secret)
    handle.launch_url = "http://127.0.0.1:" + std::to_string(local.port()) + "/?launch=" +
                        std::string(state.launch_secret->view());
  // The acceptor moves into the serving task, which runs on a strand of its own and holds the sdk
  // for the flush after serving ends.
  handle.server_task = spawn_task(asio::make_strand(ex), shutdown_flush_task(std::move(acceptor), service,
                                                                             shutdown.state(), config.serve, sdk));
  handle.shutdown = std::move(shutdown);
  co_return handle;
}

}  // namespace lumvex::server
