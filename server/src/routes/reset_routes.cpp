// POST /api/reset/factory and POST /api/quit (desktop program only).
#include <chrono>
#include <filesystem>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumvex/core/key_store.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/core/records/responses.hpp"
#include "lumvex/sdk/program_files.hpp"
#include "lumvex/sdk/sdk.hpp"
#include "lumvex/sdk/storage_repo.hpp"
#include "lumvex/storage/filesystem.hpp"
#include "routes/route_support.hpp"

namespace lumvex::server::routes {

namespace {

// The graceful stop, not an immediate exit: documents not yet flushed are written first.
Task<void> quit_task(std::function<void()> request_shutdown) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, std::chrono::milliseconds(100));
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  log::emit(log::Level::Info, "lumvexdb_server::routes::reset", "Quit requested via /api/quit \u2014 exiting");
  if (request_shutdown) request_shutdown();
}

Task<HttpResponse> quit_handler(HttpRequest& /*req*/, AppState state, ContextPtr /*ctx*/) {
  if (!state.standalone) co_return api_error_response(AppError::not_found("/api/quit"));
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, quit_task(state.request_shutdown), boost::asio::detached);
  co_return data_response(object_of({{"quitting", JsonValue::boolean(true)}}));
}

namespace fs = std::filesystem;
constexpr std::string_view kSdkTarget = "lumvexdb_sdk";

// The failure's own text: the display text of an internal error hides it.
std::string failure_text(const AppError& e) {
  if (const auto* i = e.get_if<errors::Internal>()) return i->message;
  return e.message();
}

// The credential-store names older releases kept secrets under, from the "shared" profile.
std::vector<std::string> legacy_entry_names(const Profile& p) {
  std::vector<std::string> names;
  for (const auto& c : p.saved_connections) {
    names.push_back("user:shared:conn:" + c.id + ":password");
    names.push_back("conn:" + c.id + ":password");
  }
  for (const auto& d : p.vault_descriptors) names.push_back("user:shared:lumvex-vault:" + d.vault_id + ":config");
  if (p.ai.has_api_key && p.ai.provider) names.push_back("ai:" + *p.ai.provider + ":api-key");
  return names;
}

Task<std::vector<std::string>> load_legacy_names(const sdk::Sdk& sdk) {
  if (!sdk.storage) co_return std::vector<std::string>{};
  auto loading = sdk.storage->load_profile("shared");
  auto profile = co_await std::move(loading);
  if (!profile) {
    log::emit(log::Level::Debug, kSdkTarget, "factory_reset: profile load failed: " + profile.error().message());
    co_return std::vector<std::string>{};
  }
  co_return legacy_entry_names(*profile);
}

// The credential store blocks: the deletions run on the blocking pool, one after another.
Task<std::uint64_t> delete_legacy_entries(std::shared_ptr<KeychainStore> keychain, std::vector<std::string> names) {
  std::function<std::uint64_t()> remove = [keychain, names] {
    std::uint64_t deleted = 0;
    for (const auto& name : names) {
      auto r = keychain->delete_key(name);
      if (r) {
        ++deleted;
        continue;
      }
      log::emit(log::Level::Debug, kSdkTarget, "legacy delete failed: " + r.error().message(), {{"key", name}});
    }
    return deleted;
  };
  co_return co_await run_blocking(std::move(remove));
}

// The folders the program keeps its documents in: the secrets file's, and the storage's
// when it is the file storage somewhere else.
std::vector<fs::path> data_directories(const sdk::Sdk& sdk) {
  std::vector<fs::path> dirs;
  if (sdk.secrets_path && sdk.secrets_path->has_parent_path()) dirs.push_back(sdk.secrets_path->parent_path());
  if (sdk.storage)
    if (const auto* files = dynamic_cast<const storage::FilesystemStorage*>(sdk.storage->storage().get())) {
      std::error_code ec;
      const bool same = !dirs.empty() && (dirs.front() == files->root() || fs::equivalent(dirs.front(), files->root(), ec));
      if (!same) dirs.push_back(files->root());
    }
  return dirs;
}

Task<HttpResponse> factory_reset_handler(HttpRequest& /*req*/, AppState state, ContextPtr ctx) {
  if (!state.standalone) co_return api_error_response(AppError::not_found("/api/reset/factory"));
  FactoryResetReport report;
  if (ctx->sdk) {
    const sdk::Sdk& sdk = *ctx->sdk;
    auto naming = load_legacy_names(sdk);
    std::vector<std::string> legacy = co_await std::move(naming);
    // Before anything is deleted: the documents waiting for a flush are dropped and no
    // flush or save writes one again, so nothing comes back after the wipe.
    if (sdk.storage) {
      auto closing = sdk.storage->discard_and_close();
      auto closed = co_await std::move(closing);
      if (!closed) report.errors.push_back("storage close: " + closed.error().message());
    }
    sdk::sdk_lock_vault(sdk);
    if (sdk.master_key_store) {
      auto deleting = sdk.master_key_store->delete_master_key();
      auto deleted = co_await std::move(deleting);
      if (deleted || deleted.error().kind == MasterKeyError::Kind::NotInitialised)
        report.master_key_deleted = true;
      else
        report.errors.push_back("master key delete: " + deleted.error().message());
    }
    if (sdk.keychain) {
      auto deleting = delete_legacy_entries(sdk.keychain, std::move(legacy));
      report.legacy_keychain_entries_deleted = co_await std::move(deleting);
    }
    if (sdk.secrets_path) {
      const fs::path secrets = *sdk.secrets_path;
      std::function<std::error_code()> remove_secrets = [secrets] {
        std::error_code ec;
        fs::remove(secrets, ec);  // a link is removed, not what it points to
        return ec;
      };
      const auto ec = co_await run_blocking(std::move(remove_secrets));
      if (!ec || ec == std::errc::no_such_file_or_directory)
        report.secrets_file_deleted = true;
      else
        report.errors.push_back("secrets.enc delete: " + ec.message());
    }
    for (const auto& dir : data_directories(sdk)) {
      std::function<Result<std::uint64_t>()> wipe = [dir] { return sdk::remove_program_files(dir); };
      auto removed = co_await run_blocking(std::move(wipe));
      if (removed)
        report.files_removed += *removed;
      else
        report.errors.push_back("data dir wipe (" + dir.string() + "): " + failure_text(removed.error()));
    }
    for (const auto& dir : sdk.reset_dirs) {
      std::function<std::error_code()> remove_dir = [dir] {
        std::error_code ec;
        fs::remove_all(dir, ec);  // links inside are removed, never followed
        return ec;
      };
      const auto ec = co_await run_blocking(std::move(remove_dir));
      if (!ec || ec == std::errc::no_such_file_or_directory)
        ++report.extra_paths_wiped;
      else
        report.errors.push_back("extra path wipe (" + dir.string() + "): " + ec.message());
    }
  }
  log::emit(log::Level::Warn, kSdkTarget, "factory reset complete \u2014 caller must quit + restart",
            {{"master_key_deleted", report.master_key_deleted ? "true" : "false"},
             {"secrets_file_deleted", report.secrets_file_deleted ? "true" : "false"},
             {"files_removed", std::to_string(report.files_removed)},
             {"legacy_keychain_entries_deleted", std::to_string(report.legacy_keychain_entries_deleted)},
             {"extra_paths_wiped", std::to_string(report.extra_paths_wiped)},
             {"errors", std::to_string(report.errors.size())}});
  co_return data_response([&report](JsonWriter& w) { json_write(w, report); });
}

}  // namespace

void register_lock_routes(HandlerRegistry& registry, const ContextPtr& ctx);  // lock_routes.cpp

void register_reset_routes(HandlerRegistry& registry, const ContextPtr& ctx) {
  add_handler(registry, "quit_handler", &quit_handler, ctx);
  add_handler(registry, "factory_reset_handler", &factory_reset_handler, ctx);
  register_lock_routes(registry, ctx);
}

}  // namespace lumvex::server::routes
