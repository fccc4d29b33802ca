#include "lumvex/storage/config.hpp"
#include "lumvex/storage/vqm.hpp"

#include <cstdlib>
#include <exception>

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "lumvex/core/log.hpp"
#include "lumvex/storage/filesystem.hpp"
#include "lumvex/storage/memory.hpp"
#include "lumvex/storage/s3.hpp"

namespace lumvex::storage {
namespace {

constexpr std::string_view kConfigLog = "lumvexdb_storage::config";

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string unicode_lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string_view storage_kind_text(StorageKind k) noexcept {
  switch (k) {
    case StorageKind::Memory: return "memory";
    case StorageKind::Filesystem: return "filesystem";
    case StorageKind::Vault: return "vault";
    case StorageKind::S3: return "s3";
  }
  return "filesystem";
}

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

StorageConfig storage_config_from_env(const EnvLookup& env) {
  // A value that is not valid UTF-8 counts as unset; an empty one counts as set.
  auto get = [&env](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    if (v && !valid_utf8(*v)) return std::nullopt;
    return v;
  };
  StorageConfig c;
  c.data_dir = get("LUMVEXDB_DATA_DIR");
  for (const char* name : {"LUMVEXDB_VQM_CONFIG", "GATEWAY_CONFIG", "VQM_STORAGE_VQMCONFIG"}) {
    if (auto v = get(name)) {
      c.vault_config = std::move(v);
      break;
    }
  }
  c.vault_folder = get("LUMVEXDB_VQM_FOLDER");
  c.s3_bucket = get("LUMVEXDB_S3_BUCKET");
  c.s3_prefix = get("LUMVEXDB_S3_PREFIX");
  c.s3_region = get("LUMVEXDB_S3_REGION");

  std::string sel = unicode_lower(get("LUMVEXDB_STORAGE").value_or(""));
  if (sel.empty()) {
    if (c.s3_bucket) {
      c.kind = StorageKind::S3;
    } else if (c.vault_config && c.vault_folder) {
      c.kind = StorageKind::Vault;
    } else {
      c.kind = StorageKind::Filesystem;
    }
  } else if (sel == "filesystem" || sel == "file" || sel == "local") {
    c.kind = StorageKind::Filesystem;
  } else if (sel == "vqm" || sel == "lumvex") {
    c.kind = StorageKind::Vault;
  } else if (sel == "s3") {
    c.kind = StorageKind::S3;
  } else if (sel == "memory" || sel == "ephemeral") {
    log::warn(kConfigLog, "Storage: ephemeral mode — data will be lost on restart");
    c.kind = StorageKind::Memory;
  } else {
    log::warn(kConfigLog, "Unknown LUMVEXDB_STORAGE value, defaulting to local filesystem");
    c.kind = StorageKind::Filesystem;
  }
  return c;
}

StorageConfig storage_config_from_env() { return storage_config_from_env(process_env()); }

Result<StoragePtr> vault_storage_init(const std::string& config_text, const std::optional<std::string>& folder) {
  auto vs = open_vault_storage(config_text, folder);
  if (!vs) return std::unexpected(vs.error());
  return StoragePtr(std::move(*vs));
}

namespace {

Result<StoragePtr> build_backend(const StorageConfig& config) {
  switch (config.kind) {
    case StorageKind::Filesystem: {
      std::string root = config.data_dir.value_or("./lumvexdb-data");
      log::emit(log::Level::Info, kConfigLog, "Storage: local filesystem", {{"path", root}});
      auto fs = FilesystemStorage::create(root);
      if (!fs) return fail(fs.error());
      return StoragePtr(*fs);
    }
    case StorageKind::Vault: {
      if (!config.vault_config) {
        return fail(AppError::internal(
            "VQM storage requires LUMVEXDB_VQM_CONFIG, GATEWAY_CONFIG, or VQM_STORAGE_VQMCONFIG env var"));
      }
      log::info(kConfigLog, "Storage: initializing VQM (Lumvex Secrets Manager)...");
      auto backend = vault_storage_init(*config.vault_config, config.vault_folder);
      if (!backend) return backend;
      log::emit(log::Level::Info, kConfigLog, "Storage: VQM ready", {{"folder", (*backend)->description()}});
      return backend;
    }
    case StorageKind::S3: {
      if (!config.s3_bucket) return fail(AppError::internal("S3 storage requires LUMVEXDB_S3_BUCKET env var"));
      S3Settings s{*config.s3_bucket, config.s3_prefix.value_or(""), config.s3_region};
      log::emit(log::Level::Info, kConfigLog, "Storage: initializing S3...", {{"bucket", s.bucket}, {"prefix", s.prefix}});
      auto backend = run_s3_init_thread(std::move(s));
      if (!backend) return backend;
      log::info(kConfigLog, "Storage: S3 ready");
      return backend;
    }
    case StorageKind::Memory:
      log::warn(kConfigLog, "Storage: ephemeral (in-memory) — data will be lost on restart");
      return StoragePtr(std::make_shared<MemoryStorage>());
  }
  return fail(AppError::internal("unknown storage kind"));
}

std::string detail(const AppError& e) {
  if (const auto* i = e.get_if<errors::Internal>()) return i->message;
  return e.message();
}

}  // namespace

Result<StoragePtr> create_storage_backend(const StorageConfig& config) {
  auto r = build_backend(config);
  if (!r) {
    log::emit(log::Level::Error, kConfigLog, "Storage: back-end failed to start",
              {{"kind", std::string(storage_kind_text(config.kind))}, {"error", detail(r.error())}});
  }
  return r;
}

}  // namespace lumvex::storage
