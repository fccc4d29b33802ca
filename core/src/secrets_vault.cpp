#include "lumvex/core/secrets_vault.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <shared_mutex>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/writer.hpp"

namespace lumvex {
namespace {

constexpr std::uint8_t kMagic[4] = {'Q', 'D', 'B', '1'};
constexpr std::size_t kHeader = 16;
constexpr std::size_t kTag = 16;

SecretsVaultError vault_error(SecretsVaultError::Kind k, std::string detail = {}) {
  return SecretsVaultError{k, std::move(detail)};
}

std::string errno_text(int err) { return std::strerror(err); }

struct EvpCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~EvpCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Wipes a byte buffer when it leaves scope, whatever path is taken.
struct WipeOnExit {
  Bytes& b;
  ~WipeOnExit() { secure_zero(b.data(), b.size()); }
};

// Closes and, unless released, removes the temporary file of a save.
struct TempFile {
  int fd = -1;
  std::filesystem::path path;
  bool keep = false;
  TempFile() = default;
  TempFile(TempFile&& o) noexcept : fd(o.fd), path(std::move(o.path)), keep(o.keep) {
    o.fd = -1;
    o.path.clear();
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

std::expected<TempFile, SecretsVaultError> create_temp(const std::filesystem::path& dir) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::mt19937_64 gen(rd());
  std::uniform_int_distribution<int> pick(0, 61);
  for (int attempt = 0; attempt < 65536; ++attempt) {
    if (attempt == 3) gen.seed(rd());
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += kChars[pick(gen)];
    TempFile t;
    t.path = dir / name;
    t.fd = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (t.fd >= 0) return t;
    int err = errno;
    t.path.clear();
    if (err != EEXIST)
      return std::unexpected(vault_error(SecretsVaultError::Kind::Io, errno_text(err) + " at path " + dir.string()));
  }
  return std::unexpected(vault_error(SecretsVaultError::Kind::Io, "too many temporary files exist"));
}

void fsync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// The whole file, or the errno of the failure.
std::expected<Bytes, int> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  Bytes out;
  std::uint8_t buf[8192];
  while (true) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (r == 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  ::close(fd);
  return out;
}

std::string serialise(const SecretsMap& secrets) {
  JsonValue::Object members;
  members.reserve(secrets.size());
  for (const auto& [k, v] : secrets) members.push_back(JsonMember{k, JsonValue::string(v.str())});
  JsonValue doc = JsonValue::object(std::move(members));
  std::string text = write_json(doc);
  // The copies inside the document held secrets too.
  for (auto& m : doc.as_object()) {
    std::string& s = const_cast<std::string&>(m.value.as_string());
    secure_zero(s.data(), s.capacity());
  }
  return text;
}

}  // namespace

void MasterKey::wipe() noexcept { secure_zero(k_.data(), k_.size()); }

std::string SecretsVaultError::message() const {
  switch (kind) {
    case Kind::InvalidFormat: return "Invalid secrets-vault file format";
    case Kind::DecryptionFailed: return "Decryption failed \u2014 wrong master key or corrupted file";
    case Kind::Io: return "I/O error: " + detail;
    case Kind::Payload: return "Vault payload (de)serialisation failed: " + detail;
  }
  return "Invalid secrets-vault file format";
}

std::string MasterKeyError::message() const {
  switch (kind) {
    case Kind::Cancelled: return "User cancelled the unlock prompt";
    case Kind::Keychain: return "Keychain error: " + detail;
    case Kind::NotInitialised: return "Master key not initialised \u2014 run setup first";
  }
  return "Keychain error: " + detail;
}

std::expected<SecretsMap, SecretsVaultError> read_vault_file(const Bytes& bytes, const MasterKey& key) {
  if (bytes.size() < kHeader + kTag || std::memcmp(bytes.data(), kMagic, 4) != 0)
    return std::unexpected(vault_error(SecretsVaultError::Kind::InvalidFormat));
  EvpCtx c;
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), bytes.data() + 4) != 1)
    return std::unexpected(vault_error(SecretsVaultError::Kind::DecryptionFailed));
  std::size_t n = bytes.size() - kHeader - kTag;
  Bytes plain(n + 16);
  WipeOnExit wipe{plain};
  int len = 0;
  int total = 0;
  if (EVP_DecryptUpdate(c.ctx, nullptr, &len, bytes.data(), static_cast<int>(kHeader)) != 1 ||
      EVP_DecryptUpdate(c.ctx, plain.data(), &len, bytes.data() + kHeader, static_cast<int>(n)) != 1)
    return std::unexpected(vault_error(SecretsVaultError::Kind::DecryptionFailed));
  total = len;
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag),
                          const_cast<std::uint8_t*>(bytes.data() + kHeader + n)) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, plain.data() + total, &len) != 1)
    return std::unexpected(vault_error(SecretsVaultError::Kind::DecryptionFailed));
  total += len;

  std::string_view text(reinterpret_cast<const char*>(plain.data()), static_cast<std::size_t>(total));
  auto doc = parse_json(text);
  if (!doc) return std::unexpected(vault_error(SecretsVaultError::Kind::Payload, doc.error().message()));
  if (!doc->is_object())
    return std::unexpected(vault_error(SecretsVaultError::Kind::Payload, "expected a map of secret texts"));
  SecretsMap out;
  for (auto& m : doc->as_object()) {
    if (!m.value.is_string())
      return std::unexpected(vault_error(SecretsVaultError::Kind::Payload, "secret `" + m.name + "` is not a text"));
    out.insert_or_assign(m.name, SecretString(m.value.as_string()));
    std::string& s = const_cast<std::string&>(m.value.as_string());
    secure_zero(s.data(), s.capacity());
  }
  return out;
}

std::expected<void, SecretsVaultError> write_vault_file(const std::filesystem::path& path, const SecretsMap& secrets,
                                                        const MasterKey& key) {
  std::string text = serialise(secrets);
  Bytes file(kHeader + text.size() + kTag);
  std::memcpy(file.data(), kMagic, 4);
  if (RAND_bytes(file.data() + 4, 12) != 1) {
    secure_zero(text.data(), text.capacity());
    return std::unexpected(vault_error(SecretsVaultError::Kind::InvalidFormat));
  }
  {
    EvpCtx c;
    int len = 0;
    bool ok = c.ctx && text.size() < static_cast<std::size_t>(INT32_MAX) - 64 &&
              EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), file.data() + 4) == 1 &&
              EVP_EncryptUpdate(c.ctx, nullptr, &len, file.data(), static_cast<int>(kHeader)) == 1 &&
              EVP_EncryptUpdate(c.ctx, file.data() + kHeader, &len, reinterpret_cast<const std::uint8_t*>(text.data()),
                                static_cast<int>(text.size())) == 1 &&
              EVP_EncryptFinal_ex(c.ctx, file.data() + kHeader + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTag),
                                  file.data() + kHeader + text.size()) == 1;
    secure_zero(text.data(), text.capacity());
    if (!ok) return std::unexpected(vault_error(SecretsVaultError::Kind::DecryptionFailed));
  }

  std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(vault_error(SecretsVaultError::Kind::Io, ec.message() + " at path " + dir.string()));
  auto tmp = create_temp(dir);
  if (!tmp) return std::unexpected(tmp.error());
  std::size_t off = 0;
  while (off < file.size()) {
    ssize_t w = ::write(tmp->fd, file.data() + off, file.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          vault_error(SecretsVaultError::Kind::Io, errno_text(errno) + " at path " + tmp->path.string()));
    }
    off += static_cast<std::size_t>(w);
  }
  if (::fsync(tmp->fd) != 0) return std::unexpected(vault_error(SecretsVaultError::Kind::Io, errno_text(errno)));
  ::close(tmp->fd);
  tmp->fd = -1;
  if (::rename(tmp->path.c_str(), path.c_str()) != 0)
    return std::unexpected(vault_error(SecretsVaultError::Kind::Io, errno_text(errno)));
  tmp->keep = true;
  fsync_dir(dir);
  return {};
}

struct UnlockedVault {
  std::filesystem::path path;
  SecretsMap secrets;
  MasterKey master_key;
};

class LockableVault {
 public:
  std::shared_mutex mu;
  std::optional<UnlockedVault> state;
};

namespace {

class VaultSecretStore final : public SecretStore {
 public:
  explicit VaultSecretStore(LockableVaultPtr v) : v_(std::move(v)) {}

  Result<std::optional<SecretString>> get_secret(std::string_view key) override {
    std::shared_lock lk(v_->mu);
    if (!v_->state) return fail(errors::Locked{});
    auto it = v_->state->secrets.find(std::string(key));
    if (it == v_->state->secrets.end()) return std::optional<SecretString>{};
    return std::optional<SecretString>(it->second);
  }

  VoidResult set_secret(std::string_view key, std::string_view value) override {
    std::unique_lock lk(v_->mu);
    if (!v_->state) return fail(errors::Locked{});
    // Save a copy first: a failed save must leave memory and file as they were.
    SecretsMap next = v_->state->secrets;
    next.insert_or_assign(std::string(key), SecretString(value));
    return commit(std::move(next));
  }

  VoidResult remove_secret(std::string_view key) override {
    std::unique_lock lk(v_->mu);
    if (!v_->state) return fail(errors::Locked{});
    SecretsMap next = v_->state->secrets;
    next.erase(std::string(key));
    return commit(std::move(next));
  }

 private:
  // Called with the exclusive lock held.
  VoidResult commit(SecretsMap next) {
    auto saved = write_vault_file(v_->state->path, next, v_->state->master_key);
    if (!saved) return fail(AppError::internal("secrets vault save: " + saved.error().message()));
    v_->state->secrets = std::move(next);
    return {};
  }

  LockableVaultPtr v_;
};

}  // namespace

LockableVaultPtr lockable_vault_new() { return std::make_shared<LockableVault>(); }

std::expected<void, SecretsVaultError> unlock_secrets_vault(const LockableVaultPtr& vault,
                                                            const std::filesystem::path& path, MasterKey key) {
  SecretsMap secrets;
  auto bytes = read_whole_file(path);
  if (!bytes) {
    if (bytes.error() != ENOENT && bytes.error() != ENOTDIR) {
      key.wipe();
      return std::unexpected(vault_error(SecretsVaultError::Kind::Io, errno_text(bytes.error())));
    }
  } else {
    WipeOnExit wipe{*bytes};
    auto read = read_vault_file(*bytes, key);
    if (!read) {
      key.wipe();
      return std::unexpected(read.error());
    }
    secrets = std::move(*read);
  }
  std::unique_lock lk(vault->mu);
  vault->state.reset();
  vault->state.emplace(UnlockedVault{path, std::move(secrets), key});
  key.wipe();
  return {};
}

void lockable_vault_lock(const LockableVaultPtr& vault) {
  std::unique_lock lk(vault->mu);
  vault->state.reset();
}

bool lockable_vault_is_locked(const LockableVaultPtr& vault) {
  std::shared_lock lk(vault->mu);
  return !vault->state.has_value();
}

std::shared_ptr<SecretStore> lockable_vault_handle(const LockableVaultPtr& vault) {
  return std::make_shared<VaultSecretStore>(vault);
}

}  // namespace lumvex
