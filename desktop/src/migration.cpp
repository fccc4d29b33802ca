#include "lumvex/desktop/migration.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "lumvex/core/log.hpp"

namespace lumvex::desktop {
namespace {

constexpr std::string_view kSdkTarget = "lumvexdb_sdk";
constexpr std::string_view kDesktopTarget = "lumvexdb_desktop";

// Copies one entry unless the secret store already has that key.
void copy_entry(const MigrationInputs& in, LegacyMigrationReport& r, const std::string& from, const std::string& to,
                std::string_view kind, std::string_view read_label) {
  auto have = in.secret_store->get_secret(to);
  if (have && have->has_value()) {
    ++r.skipped;
    return;
  }
  auto value = in.keychain->load(from);
  if (!value) {
    r.errors.push_back(fmt::format("{} read failed: {}", read_label, value.error().message()));
    if (kind == "saved_connection_password") ++r.skipped;
    return;
  }
  if (!*value) {
    ++r.skipped;
    return;
  }
  auto written = in.secret_store->set_secret(to, (*value)->view());
  if (!written) {
    r.errors.push_back(fmt::format("{} write failed: {}", kind, written.error().message()));
    return;
  }
  ++r.migrated;
  log::emit(log::Level::Info, kSdkTarget, "migration: copied legacy keychain entry", {{"kind", std::string(kind)}});
}

}  // namespace

AsyncResult<LegacyMigrationReport> migrate_legacy_keychain(const MigrationInputs& in) {
  LegacyMigrationReport r;
  if (!in.secret_store) co_return r;
  if (in.vault_locked && in.vault_locked()) co_return fail(errors::Locked{});
  if (!in.load_profile) co_return r;
  auto profile = co_await in.load_profile();
  if (!profile) co_return fail(std::move(profile.error()));

  for (const auto& c : profile->saved_connections) {
    std::string scoped = fmt::format("user:shared:conn:{}:password", c.id);
    auto have = in.secret_store->get_secret(scoped);
    if (have && have->has_value()) {
      ++r.skipped;
      continue;
    }
    auto value = in.keychain->load(scoped);
    if (!value) {
      r.errors.push_back(fmt::format("saved_connection_password read failed: {}", value.error().message()));
      ++r.skipped;
      continue;
    }
    if (!*value) {
      // Older versions kept the password without the namespace.
      copy_entry(in, r, fmt::format("conn:{}:password", c.id), scoped, "saved_connection_password",
                 "saved_connection_password (unscoped fallback)");
      continue;
    }
    auto written = in.secret_store->set_secret(scoped, (*value)->view());
    if (!written) {
      r.errors.push_back(fmt::format("saved_connection_password write failed: {}", written.error().message()));
      continue;
    }
    ++r.migrated;
    log::emit(log::Level::Info, kSdkTarget, "migration: copied legacy keychain entry",
              {{"kind", "saved_connection_password"}});
  }
  for (const auto& v : profile->vault_descriptors) {
    std::string name = fmt::format("user:shared:lumvex-vault:{}:config", v.vault_id);
    copy_entry(in, r, name, name, "lumvex_vault_config", "lumvex_vault_config");
  }
  if (profile->ai.has_api_key && profile->ai.provider) {
    std::string name = fmt::format("ai:{}:api-key", *profile->ai.provider);
    copy_entry(in, r, name, name, "ai_api_key", "ai_api_key");
  }
  log::emit(log::Level::Info, kSdkTarget, "legacy keychain migration complete",
            {{"migrated", std::to_string(r.migrated)},
             {"skipped", std::to_string(r.skipped)},
             {"errors", std::to_string(r.errors.size())}});
  co_return r;
}

Task<void> run_legacy_migration(const MigrationInputs& in, const std::filesystem::path& marker) {
  auto report = co_await migrate_legacy_keychain(in);
  if (!report) {
    log::warn(kDesktopTarget,
              "Legacy keychain migration failed: {}. Existing vault attachments and saved-connection passwords will "
              "need to be re-entered. Migration will retry on next launch.",
              report.error().message());
    co_return;
  }
  log::emit(log::Level::Info, kDesktopTarget, "Legacy keychain migration finished",
            {{"migrated", std::to_string(report->migrated)},
             {"skipped", std::to_string(report->skipped)},
             {"errors", std::to_string(report->errors.size())}});
  for (const auto& e : report->errors) log::warn(kDesktopTarget, "migration error: {}", e);
  if (!report->errors.empty()) co_return;
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  out << "v2\n";
  out.close();
  if (!out)
    log::warn(kDesktopTarget,
              "Migration succeeded but writing marker failed: {}. Migration will re-run next launch (idempotent).",
              std::strerror(errno));
}

}  // namespace lumvex::desktop
