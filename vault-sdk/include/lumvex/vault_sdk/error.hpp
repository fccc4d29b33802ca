#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace lumvex {
class JsonError;
}

namespace lumvex::vault_sdk {

// An operating-system I/O failure carried by the three file-creation variants.
struct IoError {
  std::string kind;  // e.g. "PermissionDenied"
  std::optional<int> code;
  std::string message;
};

// The one error of the vault SDK. Callers outside the SDK use only its display text.
class VaultSdkError {
 public:
  enum class Kind : std::uint8_t {
    InvalidBase64,
    DecodedBytesTooShort,
    NotImplemented,
    InvalidLength,
    InsufficientBytes,
    CacheSaveError,
    CacheRetrieveError,
    CachePurgeError,
    SecretManagerCreationError,
    StorageError,
    DirectoryCreationError,
    FileCreationError,
    FileWriteError,
    SerializationError,
    DeserializationError,
    HTTPError,
    DataConversionError,
    CustomError,
    DecodeError,
    StringConversionError,
    CryptoError,
    RecordDataError,
    InvalidPayloadError,
    IOError,
    PathError,
    KeyNotFoundError,
    FileError,
    PasswordCreationError,
    TOTPError,
    NotationError,
    RecordNotFoundError,
    FieldNotFoundError,
    AuthenticationError,
    InvalidTokenError,
    TransactionError,
    ConfigurationError,
  };
  static constexpr int kVariantCount = 36;

  VaultSdkError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  VaultSdkError(Kind kind, std::string text, IoError io) : kind_(kind), text_(std::move(text)), io_(std::move(io)) {}

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  const std::optional<IoError>& io() const noexcept { return io_; }

  // The display text ("Storage Error: " + text, ...).
  std::string display() const;
  // Diagnostic form for logs: the variant name, then the payload in parentheses.
  std::string debug() const;

  bool operator==(const VaultSdkError& o) const noexcept;

 private:
  Kind kind_;
  std::string text_;
  std::optional<IoError> io_;
};

std::string_view variant_name(VaultSdkError::Kind k) noexcept;
// Writes the display text; the owned text form of an error.
std::string fmt_vault_sdk_error(const VaultSdkError& e);
// Data-category JSON failures become DeserializationError, the rest SerializationError.
VaultSdkError vault_sdk_error_from_json(const JsonError& e);
// An I/O error from errno.
IoError io_error_from_errno(int err);

template <class T>
using Result = std::expected<T, VaultSdkError>;

inline std::unexpected<VaultSdkError> fail(VaultSdkError::Kind k, std::string text = {}) {
  return std::unexpected(VaultSdkError(k, std::move(text)));
}

}  // namespace lumvex::vault_sdk
