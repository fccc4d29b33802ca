// lumvexdb_desktop: the window program. Logging and the data directory first, then the
// Oracle client search, then the window shell, which starts the embedded server.
#include <algorithm>
#include <optional>
#include <thread>

#include "lumvex/core/log.hpp"
#include "lumvex/core/master_key_unlock.hpp"
#include "lumvex/auth/consent.hpp"
#include "lumvex/auth/credential_store.hpp"
#include "lumvex/desktop/logging.hpp"
#include "lumvex/auth/master_key_keychain.hpp"
#include "lumvex/desktop/oracle_discovery.hpp"
#include "lumvex/auth/app_paths.hpp"
#include "lumvex/oracle/oic_detect.hpp"
#include "lumvex/desktop/migration.hpp"
#include "lumvex/postgres/postgres_driver.hpp"
#include "embedded_server.hpp"
#include "shell_gtk.hpp"

using namespace lumvex;
using namespace lumvex::desktop;
using namespace lumvex::auth;

namespace {
// Log target used by each message emitted from main.
constexpr std::string_view kMainLog = "lumvexdb_desktop";
}  // namespace

int main() {
  // Before any thread starts: no connection setting may come from the environment.
  postgres::clear_libpq_environment();
  server::raise_open_file_limit();
  server::tune_allocator();
  std::filesystem::path log_dir = log_directory();
  std::string filter_text = setup_logging(log_dir);
  bool defaulted = false;
  // defaulted only decides whether the chosen path is logged.
  std::filesystem::path data_dir = resolve_data_directory(&defaulted);
  if (defaulted) log::emit(log::Level::Info, kMainLog, "Using default data directory", {{"path", data_dir.string()}});
  log::emit(log::Level::Info, kMainLog, "Log files directory", {{"path", log_dir.string()}});
  const OracleDiscovery oracle = discover_oracle_client();
  // The probe loads the client from the folder found, by absolute path.
  if (oracle.folder) lumvex::oracle::set_instant_client_dir(*oracle.folder);

  // Half the reported hardware threads, at least two: 8 threads give 4 workers, and a report of 0
  // or 1 gives 2.
  AsyncRuntime runtime(std::max(2u, std::thread::hardware_concurrency() / 2));
  auto credentials = make_secret_service_store();
  auto keychain = std::make_shared<MasterKeyKeychain>(credentials, make_platform_consent_verifier());
  auto vault = lockable_vault_new();
  std::filesystem::path secrets_path = data_dir / "secrets.enc";
  // Falls back to the current directory when no state base is known. The same path goes to the
  // shell for web data and to the wiring as a directory cleared on reset.
  std::filesystem::path web_data =
      state_base_dir().value_or(std::filesystem::path(".")) / std::string(kAppIdentifier) / "WebKitData";
  // Filled by start_server and emptied by stop_server. The hook lambdas capture them by reference,
  // so they must outlive run_shell.
  std::optional<server::ServerHandle> handle;
  std::optional<app::Wiring> wiring;

  ShellHooks hooks;
  hooks.log_dir = log_dir;
  hooks.web_data_dir = web_data;
  // Called from the shell's first activation; returns the page URL to load or the startup error
  // text.
  hooks.start_server = [&]() -> std::expected<std::string, std::string> {
    EmbeddedServerOptions options;
    options.log_dir = log_dir;
    options.log_filter = filter_text;
    options.wiring.vault = vault;
    options.wiring.secret_store = lockable_vault_handle(vault);
    options.wiring.master_key_store = keychain;
    // One keychain object serves as both the master-key store and the keychain.
    options.wiring.keychain = keychain;
    options.wiring.secrets_path = secrets_path;
    options.wiring.reset_dirs = {web_data};
    // A callable, so presence is read whenever the wiring asks rather than fixed here.
    options.wiring.oracle_client_present = [] { return lumvex::oracle::instant_client_present(); };
    auto started = block_on_server_start(runtime, std::move(options));
    if (!started) return std::unexpected(started.error());
    // Kept in the optionals so after_window and stop_server can reach them later.
    wiring.emplace(std::move(started->wiring));
    handle.emplace(std::move(started->handle));
    log::emit(log::Level::Info, kMainLog, "LumvexDB desktop server ready",
              {{"port", std::to_string(handle->local_port)}});
    return handle->launch_url;
  };
  hooks.after_window = [&] {
    // A null wiring makes open_secrets_at_startup skip the stored AI settings.
    open_secrets_at_startup(runtime, VaultUnlockContext{keychain, vault, secrets_path}, wiring ? &*wiring : nullptr);
    // The one-time copy of the older versions' credential-store entries.
    std::filesystem::path marker = data_dir / ".migration-complete-v2";
    std::error_code ec;
    // Migration runs once: it is skipped when the marker exists, when the vault is still locked,
    // or without wiring. An error from exists reads as "absent".
    if (std::filesystem::exists(marker, ec) || lockable_vault_is_locked(vault) || !wiring) return;
    MigrationInputs in;
    in.keychain = keychain;
    in.secret_store = lockable_vault_handle(vault);
    // Queries the lock state each time it is called rather than capturing it now.
    in.vault_locked = [&] { return lockable_vault_is_locked(vault); };
    auto repo = wiring->sdk->storage;
    // Captures the storage pointer by value; without storage the migration gets a default Profile.
    in.load_profile = [repo]() -> AsyncResult<Profile> {
      if (!repo) co_return Profile{};
      co_return co_await repo->load_profile("shared");
    };
    runtime.block_on(run_legacy_migration(in, marker));
  };
  hooks.stop_server = [&] {
    if (!handle) return;
    // The handle is moved out and reset before shutdown, so a second stop_server call returns at
    // once.
    server::ServerHandle h = std::move(*handle);
    handle.reset();
    shutdown_local_server(std::move(h));
  };
  // The shell's exit status becomes the process status.
  return run_shell(std::move(hooks));
}
