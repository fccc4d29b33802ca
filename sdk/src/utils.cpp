#include "lumvex/sdk/utils.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <random>

#include <fmt/format.h>

#include "lumvex/core/encoding.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/sdk/sdk.hpp"

namespace lumvex::sdk {

std::string saved_connection_password_key(std::string_view user, std::string_view connection_id) {
  return fmt::format("user:{}:conn:{}:password", user, connection_id);
}

std::string vault_config_secret_key(std::string_view user, std::string_view vault_id) {
  return fmt::format("user:{}:lumvex-vault:{}:config", user, vault_id);
}

void migrate_legacy_keychain_entry(SecretStore& source, SecretStore& destination, std::string_view key,
                                   std::string_view label, MigrationTally& tally) {
  auto read = source.get_secret(key);
  if (!read) {
    tally.errors.push_back(fmt::format("{} read failed: {}", label, read.error().message()));
    return;
  }
  if (!*read) {
    ++tally.not_present;
    return;
  }
  auto written = destination.set_secret(key, (*read)->view());
  if (!written) {
    tally.errors.push_back(fmt::format("{} write failed: {}", label, written.error().message()));
    return;
  }
  ++tally.copied;
  log::emit(log::Level::Info, "lumvexdb_sdk", "migration: copied legacy keychain entry", {{"kind", std::string(label)}});
}

AppError vault_error_message(VaultOperationError failure) {
  using K = VaultOperationError::Kind;
  switch (failure.kind) {
    case K::InvalidConfig: return AppError::internal("Could not connect to Lumvex Vault — token or config is invalid");
    case K::Timeout:
      return AppError::internal(
          "Lumvex Vault did not respond in time. Check the token's data center is reachable and try again.");
    case K::ParseRecord: return AppError::internal("Vault record could not be parsed");
    case K::RecordNotFound: return AppError::internal("Vault record not found");
    case K::NoCredentials: return AppError::internal("Vault record has no credentials");
    case K::Failed:
    case K::Other: break;
  }
  return AppError::internal(fmt::format("Lumvex Vault: {}", failure.detail));
}

AppError vault_folder_error_message(VaultFolderError failure) {
  using K = VaultFolderError::Kind;
  switch (failure.kind) {
    case K::NoSharedFolder:
      return errors::VaultAccessDenied{
          "No shared folder is available to the VQM application. Share a folder with the VQM application from the "
          "Lumvex Vault first."};
    case K::Refused: return errors::VaultAccessDenied{std::move(failure.detail)};
    case K::NestedSharedFolder:
      return errors::VaultAccessDenied{
          "This folder is a Nested Shared Subfolder, which does not yet support VQM record creation. Please use a "
          "Classic Shared Folder: in your Lumvex vault, create a Classic Shared Folder and share it with this VQM "
          "application."};
    case K::Other: break;
  }
  return AppError::internal(fmt::format("Lumvex Vault folder: {}", failure.detail));
}

std::optional<std::pair<std::string_view, std::string_view>> split_vault_connection_id(std::string_view id) {
  constexpr std::string_view kPrefix = "vault:";
  if (id.size() < kPrefix.size() || !id.starts_with(kPrefix)) return std::nullopt;
  const auto rest = id.substr(kPrefix.size());
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{rest.substr(0, colon), rest.substr(colon + 1)};
}

std::string rfc3339_utc_offset(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  const auto frac = (ns - secs).count();
  int digits = 0;
  if (frac != 0) digits = frac % 1000000 == 0 ? 3 : frac % 1000 == 0 ? 6 : 9;
  std::string out = format_rfc3339_utc(t, digits);
  if (!out.empty() && out.back() == 'Z') out.pop_back();
  return out + "+00:00";
}

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // No secret rides on this id; a weaker source still keeps ids apart.
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  const std::string hex = hex_encode(b.data(), b.size());
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

VaultDescriptor new_vault_descriptor(std::string name, std::optional<std::string> hostname,
                                     std::optional<std::string> device_id, const Clock& clock) {
  VaultDescriptor d;
  d.vault_id = new_uuid_v4();
  d.name = std::move(name);
  d.hostname = std::move(hostname);
  d.device_id = std::move(device_id);
  d.created_at = rfc3339_utc_offset(clock.wall_now());
  return d;
}

std::filesystem::path demo_database_path() {
  return std::filesystem::temp_directory_path() / "lumvexdb" / "demo" / "chinook.db";
}

std::uint32_t clamp_query_timeout_secs(std::uint32_t secs) { return std::clamp<std::uint32_t>(secs, 5, 3600); }

std::expected<std::uint64_t, std::error_code> clear_directory_contents(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return 0;
    return std::unexpected(ec);
  }
  std::uint64_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    const auto& entry = *it;
    // The entry itself, never what a link points at: a link (dangling or not) is one entry.
    const fs::file_status own = entry.symlink_status(ec);
    if (ec) return std::unexpected(ec);
    if (fs::is_directory(own)) {
      fs::remove_all(entry.path(), ec);
    } else {
      fs::remove(entry.path(), ec);
    }
    if (ec) return std::unexpected(ec);
    ++removed;
  }
  if (ec) return std::unexpected(ec);
  return removed;
}

}  // namespace lumvex::sdk
