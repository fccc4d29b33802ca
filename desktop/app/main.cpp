// lumvexdb_desktop: the window program. Logging and the data directory first, then the
// Oracle client search, then the window shell, which starts the embedded server.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <thread>
#include <vector>

#include "lumvex/core/log.hpp"
#include "lumvex/core/master_key_unlock.hpp"
#include "lumvex/desktop/consent.hpp"
#include "lumvex/desktop/credential_store.hpp"
#include "lumvex/desktop/logging.hpp"
#include "lumvex/desktop/master_key_keychain.hpp"
#include "lumvex/desktop/oracle_discovery.hpp"
#include "lumvex/desktop/paths.hpp"
#include "lumvex/desktop/startup_unlock.hpp"
#include "lumvex/server/server.hpp"
#include "lumvex/desktop/migration.hpp"
#include "wiring.hpp"
#include "shell_gtk.hpp"

namespace asio = boost::asio;
using namespace lumvex;
using namespace lumvex::desktop;

namespace {
constexpr std::string_view kTarget = "lumvexdb_desktop";

// The shared run time: worker threads of its own, so the server keeps running while the
// GTK thread waits in a blocking start or stop.
class Runtime {
 public:
  explicit Runtime(unsigned threads) : guard_(asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }
  template <class T>
  T block_on(Task<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
};

}  // namespace

int main() {
  std::filesystem::path log_dir = log_directory();
  std::string filter_text = setup_logging(log_dir);
  bool defaulted = false;
  std::filesystem::path data_dir = resolve_data_directory(&defaulted);
  if (defaulted) log::emit(log::Level::Info, kTarget, "Using default data directory", {{"path", data_dir.string()}});
  log::emit(log::Level::Info, kTarget, "Log files directory", {{"path", log_dir.string()}});
  discover_oracle_client();

  Runtime runtime(std::max(2u, std::thread::hardware_concurrency() / 2));
  auto credentials = make_secret_service_store();
  auto keychain = std::make_shared<MasterKeyKeychain>(credentials, make_platform_consent_verifier());
  auto vault = lockable_vault_new();
  std::filesystem::path secrets_path = data_dir / "secrets.enc";
  std::filesystem::path web_data =
      state_base_dir().value_or(std::filesystem::path(".")) / std::string(kAppIdentifier) / "WebKitData";
  std::optional<server::ServerHandle> handle;
  std::optional<app::Wiring> wiring;

  ShellHooks hooks;
  hooks.log_dir = log_dir;
  hooks.web_data_dir = web_data;
  hooks.start_server = [&]() -> std::expected<std::string, std::string> {
    server::LocalServerConfig config;
    config.host = "127.0.0.1";
    config.port = 0;
    config.standalone = true;
    config.log_dir = log_dir;
    config.log_level = std::make_shared<server::LogLevelState>(
        filter_text, [](const std::string& text) -> std::optional<std::string> {
          auto r = log::reload_log_filter(text);
          if (!r) return r.error();
          return std::nullopt;
        });
    app::WiringOptions options;
    options.vault = vault;
    options.secret_store = lockable_vault_handle(vault);
    options.master_key_store = keychain;
    options.secrets_path = secrets_path;
    options.reset_dirs = {web_data};
    auto wired = app::wire_application(runtime.executor(), options, config);
    if (!wired) return std::unexpected(wired.error().message());
    wiring = std::move(*wired);
    auto started = runtime.block_on(server::start_local_server(std::move(config)));
    if (!started) return std::unexpected(started.error().message);
    handle.emplace(std::move(*started));
    log::emit(log::Level::Info, kTarget, "LumvexDB desktop server ready",
              {{"port", std::to_string(handle->local_port)}});
    return handle->launch_url;
  };
  hooks.after_window = [&] {
    VaultUnlockContext ctx{keychain, vault, secrets_path};
    runtime.block_on(unlock_vault_at_startup(ctx));
    // The one-time copy of the older versions' credential-store entries.
    std::filesystem::path marker = data_dir / ".migration-complete-v2";
    std::error_code ec;
    if (std::filesystem::exists(marker, ec) || lockable_vault_is_locked(vault) || !wiring) return;
    MigrationInputs in;
    in.keychain = keychain;
    in.secret_store = lockable_vault_handle(vault);
    in.vault_locked = [&] { return lockable_vault_is_locked(vault); };
    auto repo = wiring->sdk->storage;
    in.load_profile = [repo]() -> AsyncResult<Profile> {
      if (!repo) co_return Profile{};
      co_return co_await repo->load_profile("shared");
    };
    runtime.block_on(run_legacy_migration(in, marker));
  };
  hooks.stop_server = [&] {
    if (!handle) return;
    server::ServerHandle h = std::move(*handle);
    handle.reset();
    h.shutdown.send();
    if (h.server_task.valid()) h.server_task.wait();
    if (h.reaper_task.valid()) h.reaper_task.abort();
  };
  return run_shell(std::move(hooks));
}
