// POST /api/reset/factory and POST /api/quit (desktop program only).
#include <chrono>
#include <filesystem>
#include <set>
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

// Removes dir when it holds nothing but empty directories; never follows a link.
bool remove_if_only_empty_dirs(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return false;
  bool empty = true;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (!remove_if_only_empty_dirs(it->path())) empty = false;
  if (ec || !empty) return false;
  return fs::remove(dir, ec) && !ec;
}

std::set<std::string> top_level_entries(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

// The data directory may be any folder (even a home folder): only the program's own
// entries go. Those are the stored documents, removed through the repository so that no
// flush writes them back; the directories they leave empty follow.
Task<void> wipe_program_documents(const sdk::Sdk& sdk, FactoryResetReport& report) {
  if (!sdk.storage) co_return;
  // The folder the documents live in, whether or not a secrets file sits beside them.
  const auto* files = dynamic_cast<const storage::FilesystemStorage*>(sdk.storage->storage().get());
  if (!files) co_return;
  const fs::path data_dir = files->root();
  std::function<std::set<std::string>()> list_before = [data_dir] { return top_level_entries(data_dir); };
  const auto before = co_await run_blocking(std::move(list_before));
  auto listing = sdk.storage->storage()->list("");
  auto keys = co_await std::move(listing);
  if (!keys) {
    report.errors.push_back("data dir wipe (" + data_dir.string() + "): " + keys.error().message());
    co_return;
  }
  // A namespace is a folder holding the repository's own documents; loose files and other
  // folders are the user's.
  auto own_document = [](std::string_view k) {
    return k.ends_with("/profile.json") || k.ends_with("/workspace.json") ||
           k.find(".json.corrupt-") != std::string_view::npos;
  };
  std::vector<std::string> namespaces;
  for (const auto& k : *keys) {
    const auto slash = k.find('/');
    if (slash == std::string::npos || slash == 0 || !own_document(k)) continue;
    auto ns = k.substr(0, slash);
    if (std::find(namespaces.begin(), namespaces.end(), ns) == namespaces.end()) namespaces.push_back(std::move(ns));
  }
  for (const auto& ns : namespaces) {
    auto wiping = sdk.storage->wipe_namespace(ns);
    auto wiped = co_await std::move(wiping);
    if (!wiped) {
      report.errors.push_back("data dir wipe (" + data_dir.string() + "): " + wiped.error().message());
      co_return;
    }
  }
  std::function<std::uint64_t()> tidy = [data_dir, namespaces, before] {
    for (const auto& ns : namespaces) remove_if_only_empty_dirs(data_dir / ns);
    const auto after = top_level_entries(data_dir);
    std::uint64_t removed = 0;
    for (const auto& name : before) removed += after.count(name) == 0 ? 1 : 0;
    return removed;
  };
  report.files_removed = co_await run_blocking(std::move(tidy));
}

Task<HttpResponse> factory_reset_handler(HttpRequest& /*req*/, AppState state, ContextPtr ctx) {
  if (!state.standalone) co_return api_error_response(AppError::not_found("/api/reset/factory"));
  FactoryResetReport report;
  if (ctx->sdk) {
    const sdk::Sdk& sdk = *ctx->sdk;
    sdk::sdk_lock_vault(sdk);
    if (sdk.master_key_store) {
      auto deleting = sdk.master_key_store->delete_master_key();
      auto deleted = co_await std::move(deleting);
      if (deleted || deleted.error().kind == MasterKeyError::Kind::NotInitialised)
        report.master_key_deleted = true;
      else
        report.errors.push_back("master key delete: " + deleted.error().message());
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
    co_await wipe_program_documents(sdk, report);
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
  log::emit(log::Level::Warn, "lumvexdb_sdk", "factory reset complete \u2014 caller must quit + restart",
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
