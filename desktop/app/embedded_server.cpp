/*
 * Blocking start and stop of the embedded server, each driven to completion on the runtime's
 * worker threads through AsyncRuntime::block_on. Startup fills a loopback config, wires the
 * application, then runs the server start. Secrets are opened later, after the window exists, and
 * AI settings are activated only when wiring exists and the vault opened. Shutdown signals the
 * server, waits for its task and aborts the reaper.
 */
#include "embedded_server.hpp"

#include <chrono>

#include "lumvex/auth/startup_unlock.hpp"
#include "lumvex/core/log.hpp"

namespace lumvex::desktop {

AsyncRuntime::AsyncRuntime(unsigned threads) : io_(threads) {}

AsyncRuntime::~AsyncRuntime() {
  // Workers get ten seconds to finish; when stop reports failure only a warning is logged.
  if (!io_.stop(std::chrono::seconds(10)))
    log::emit(log::Level::Warn, "lumvexdb_desktop", "Blocking jobs still running at exit; the I/O context is left to them");
}

std::expected<EmbeddedServer, std::string> block_on_server_start(AsyncRuntime& runtime, EmbeddedServerOptions options) {
  server::LocalServerConfig config;
  config.host = "127.0.0.1";
  // Port 0 lets the system pick a free port; the port and launch URL come back in the started
  // handle.
  config.port = 0;
  config.standalone = true;
  config.desktop_window = true;
  config.log_dir = options.log_dir;
  config.serve = options.serve;
  // Connections are spread over every worker executor, replacing whatever list the options
  // carried.
  config.serve.connection_executors = runtime.executors();
  config.log_level = std::make_shared<server::LogLevelState>(
      options.log_filter, [](const std::string& text) -> std::optional<std::string> {
        auto r = log::reload_log_filter(text);
        if (!r) return r.error();
        return std::nullopt;
      });
  // Wiring comes first, and a wiring failure returns before any server is started.
  auto wired = app::wire_application(runtime.executor(), options.wiring, config);
  if (!wired) return std::unexpected(wired.error().message());
  auto started = runtime.block_on(server::start_local_server(std::move(config)));
  if (!started) return std::unexpected(started.error().message);
  return EmbeddedServer{std::move(*wired), std::move(*started)};
}

void open_secrets_at_startup(AsyncRuntime& runtime, const VaultUnlockContext& ctx, const app::Wiring* wired) {
  runtime.block_on(auth::unlock_vault_at_startup(ctx));
  // Still locked, the stored settings wait for the page's unlock and its first question.
  if (!wired || (ctx.vault && lockable_vault_is_locked(ctx.vault))) return;
  // The wait only bounds startup delay; its status is discarded, so a slower activation keeps
  // running.
  app::activate_stored_ai_settings(runtime.executor(), *wired).wait_for(std::chrono::seconds(3));
}

void shutdown_local_server(server::ServerHandle handle) {
  handle.shutdown.send();
  // Each task is touched only when valid, so a handle without one still shuts down.
  if (handle.server_task.valid()) handle.server_task.wait();
  if (handle.reaper_task.valid()) handle.reaper_task.abort();
}

}  // namespace lumvex::desktop
