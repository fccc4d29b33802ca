#include "lumvex/vault_sdk/config_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/vault_sdk/encoding.hpp"

namespace lumvex::vault_sdk {
namespace {

using K = VaultSdkError::Kind;
constexpr std::string_view kConfigStoreLog = "lumvex_vault_sdk::config";

struct KeyName {
  std::string_view json;
  std::string_view debug;
};
constexpr std::array<KeyName, 10> kKeys = {{
    {"url", "KeyUrl"},
    {"clientId", "KeyClientId"},
    {"clientKey", "KeyClientKey"},
    {"appKey", "KeyAppKey"},
    {"appOwnerPublicKey", "KeyOwnerPublicKey"},
    {"privateKey", "KeyPrivateKey"},
    {"serverPublicKeyId", "KeyServerPublicKeyId"},
    {"bat", "KeyBindingToken"},
    {"bindingKey", "KeyBindingKey"},
    {"hostname", "KeyHostname"},
}};

// The parse message alone, so the file and the in-memory store can wrap it their own way.
std::expected<ConfigMap, std::string> parse_map(std::string_view text) {
  if (text.empty()) text = "{}";
  auto v = parse_json(text);
  if (!v) return std::unexpected("Failed to parse JSON: " + v.error().message());
  if (!v->is_object()) return std::unexpected(std::string("Expected JSON object"));
  ConfigMap out;
  for (const auto& m : v->as_object()) {
    if (!m.value.is_string()) return std::unexpected("Expected string value for key: " + m.name);
    auto key = config_key_from_json_name(m.name);
    if (!key) return std::unexpected("Invalid key in JSON: " + m.name);
    out[*key] = SecretString(m.value.as_string());
  }
  return out;
}

Result<void> ensure_config_file(const std::string& path) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return std::unexpected(VaultSdkError(K::DirectoryCreationError, p.parent_path().string(), io_error_from_errno(ec.value())));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {};
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(VaultSdkError(K::FileCreationError, path, io_error_from_errno(errno)));
  bool ok = ::write(fd, "{}", 2) == 2;
  int err = errno;
  ::close(fd);
  if (!ok) return std::unexpected(VaultSdkError(K::FileWriteError, path, io_error_from_errno(err)));
  return {};
}

Result<ConfigMap> load_config_file(const std::string& path) {
  if (auto e = ensure_config_file(path); !e)
    return fail(K::StorageError, "Failed to ensure config file exists: " + e.error().display());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(K::StorageError, fmt::format("Unable to open config file {}: {}", path, io_error_from_errno(errno).message));
  SecretString text;
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      secure_zero(buf.data(), buf.size());
      return fail(K::StorageError, "Failed to read file: " + io_error_from_errno(err).message);
    }
    if (n == 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  secure_zero(chunk, sizeof chunk);
  text = SecretString(std::move(buf));
  Bytes raw(text.view().begin(), text.view().end());
  auto utf8 = bytes_to_string(raw);
  secure_zero(raw.data(), raw.size());
  if (!utf8) return fail(K::StorageError, "Failed to read file: stream did not contain valid UTF-8");
  secure_zero(utf8->data(), utf8->size());
  // Unlike the in-memory text, an empty file is a fault, not an empty map.
  auto m = text.empty() ? std::expected<ConfigMap, std::string>(std::unexpected("Failed to parse JSON: " +
                                                                                std::string(json_msg::kEofValue) +
                                                                                " at line 1 column 0"))
                        : parse_map(text.view());
  if (!m) {
    constexpr std::string_view kPrefix = "Failed to parse JSON: ";
    std::string_view msg = m.error();
    if (msg.starts_with(kPrefix)) msg.remove_prefix(kPrefix.size());
    VaultSdkError inner(K::StorageError, std::string(kPrefix) + std::string(msg));
    std::fprintf(stderr, "Failed to parse JSON: %s\n", inner.display().c_str());
    return fail(K::StorageError, "Failed to parse JSON: " + inner.display());
  }
  return std::move(*m);
}

// The whole file is replaced (temp file, fsync, rename) so a crash never leaves it empty
// or half written; it holds keys, so it is created 0600.
Result<void> save_config_file(const std::string& path, const ConfigMap& m) {
  if (auto e = ensure_config_file(path); !e)
    return fail(K::StorageError, "Failed to ensure config file exists: " + e.error().display());
  SecretString text(config_map_to_json(m));
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fail(K::StorageError, "Failed to open config file for writing: " + io_error_from_errno(errno).message);
  ::fchmod(fd, 0600);
  auto fail_write = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(K::StorageError, "Failed to write JSON to config file: " + io_error_from_errno(err).message);
  };
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.c_str() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_write(errno);
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail_write(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(K::StorageError, "Failed to write JSON to config file: " + io_error_from_errno(err).message);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(K::StorageError, "Failed to write JSON to config file: " + io_error_from_errno(err).message);
  }
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  int dfd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

std::string_view config_key_json_name(ConfigKey k) noexcept { return kKeys[static_cast<std::size_t>(k)].json; }
std::string_view config_key_debug_name(ConfigKey k) noexcept { return kKeys[static_cast<std::size_t>(k)].debug; }
std::optional<ConfigKey> config_key_from_json_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    if (kKeys[i].json == name) return static_cast<ConfigKey>(i);
  return std::nullopt;
}

ConfigStorage ConfigStorage::file(std::string path) {
  ConfigStorage s;
  s.kind_ = Kind::File;
  s.path_ = std::move(path);
  return s;
}
ConfigStorage ConfigStorage::in_memory(ConfigMap values) {
  ConfigStorage s;
  s.kind_ = Kind::InMemory;
  s.mem_ = std::move(values);
  return s;
}
ConfigStorage ConfigStorage::none() { return ConfigStorage(); }

std::string config_map_to_json(const ConfigMap& m) {
  JsonValue obj = JsonValue::object();
  for (const auto& [k, v] : m) obj.as_object().push_back(JsonMember{std::string(config_key_json_name(k)), JsonValue::string(v.str())});
  std::string out = write_json_pretty(obj, 2);
  for (auto& mem : obj.as_object()) {
    auto& s = const_cast<std::string&>(mem.value.as_string());
    secure_zero(s.data(), s.size());
  }
  return out;
}

Result<ConfigMap> config_map_from_json(std::string_view text) {
  auto m = parse_map(text);
  if (!m) return fail(K::SerializationError, m.error());
  return std::move(*m);
}

Result<std::optional<std::string>> config_storage_get(const ConfigStorage& store, ConfigKey key) {
  switch (store.kind_) {
    case ConfigStorage::Kind::None: return std::optional<std::string>();
    case ConfigStorage::Kind::InMemory: {
      auto it = store.mem_.find(key);
      if (it == store.mem_.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second.str());
    }
    case ConfigStorage::Kind::File: {
      auto m = load_config_file(store.path_);
      if (!m) return fail(K::StorageError, "Failed to Read storage: " + m.error().display());
      auto it = m->find(key);
      if (it == m->end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second.str());
    }
  }
  return std::optional<std::string>();
}

Result<ConfigMap> config_storage_set(ConfigStorage& store, ConfigKey key, std::string value) {
  SecretString v(std::move(value));
  switch (store.kind_) {
    case ConfigStorage::Kind::None: return fail(K::StorageError, "No storage available when None is type here");
    case ConfigStorage::Kind::InMemory: store.mem_[key] = std::move(v); return store.mem_;
    case ConfigStorage::Kind::File: {
      auto m = load_config_file(store.path_);
      if (!m) return fail(K::StorageError, "Failed to read storage: " + m.error().display());
      (*m)[key] = std::move(v);
      if (auto s = save_config_file(store.path_, *m); !s)
        return fail(K::StorageError, "Failed to save updated config: " + s.error().display());
      return std::move(*m);
    }
  }
  return ConfigMap{};
}

Result<ConfigMap> config_storage_delete(ConfigStorage& store, ConfigKey key) {
  switch (store.kind_) {
    case ConfigStorage::Kind::None: return fail(K::StorageError, "No storage available when None is type here");
    case ConfigStorage::Kind::InMemory: store.mem_.erase(key); return store.mem_;
    case ConfigStorage::Kind::File: {
      auto m = load_config_file(store.path_);
      if (!m) return fail(K::StorageError, "Failed to read storage: " + m.error().display());
      if (m->erase(key) > 0) log::debug(kConfigStoreLog, "Removed key {}", config_key_debug_name(key));
      else log::debug(kConfigStoreLog, "No key {} was found in config", config_key_debug_name(key));
      if (auto s = save_config_file(store.path_, *m); !s)
        return fail(K::StorageError, "Failed to save updated config: " + s.error().display());
      return std::move(*m);
    }
  }
  return ConfigMap{};
}

ConfigStorage clone_config_storage(const ConfigStorage& store) { return store; }

std::string file_store_path(const std::optional<std::string>& path) {
  if (path) return *path;
  if (const char* env = std::getenv("VQM_CONFIG_FILE")) return env;
  return "client-config.json";
}

ConfigStorage new_file_storage(const std::optional<std::string>& path) { return ConfigStorage::file(file_store_path(path)); }

Result<ConfigStorage> in_memory_storage_new(const std::optional<std::string>& text) {
  if (!text) return ConfigStorage::in_memory();
  std::string json;
  // Strict standard base64, padded or not; JSON never passes since "{" is no base64 symbol.
  auto is_std_b64 = [](std::string_view t) {
    for (char c : t)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return false;
    return true;
  };
  std::optional<Bytes> decoded;
  if (is_std_b64(*text)) {
    if (auto d = base64_to_bytes(*text)) decoded = std::move(*d);
    else if (text->find('=') == std::string::npos) {
      std::string padded = *text;
      while (padded.size() % 4 != 0) padded.push_back('=');
      if (text->size() % 4 != 1)
        if (auto d2 = base64_to_bytes(padded)) decoded = std::move(*d2);
    }
  }
  if (decoded) {
    auto s = bytes_to_string(*decoded);
    secure_zero(decoded->data(), decoded->size());
    if (!s) return fail(K::StringConversionError, "Failed to convert decoded bytes to string: " + s.error().text());
    json = std::move(*s);
  } else {
    json = *text;
  }
  auto m = config_map_from_json(json);
  secure_zero(json.data(), json.size());
  if (!m) return std::unexpected(m.error());
  return ConfigStorage::in_memory(std::move(*m));
}

}  // namespace lumvex::vault_sdk
