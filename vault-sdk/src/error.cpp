#include "lumvex/vault_sdk/error.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "lumvex/core/json/reader.hpp"

namespace lumvex::vault_sdk {
namespace {

struct Row {
  std::string_view name;
  std::string_view prefix;
};

using K = VaultSdkError::Kind;

constexpr std::array<Row, VaultSdkError::kVariantCount> kRows = {{
    {"InvalidBase64", "Invalid Base64 encoding"},
    {"DecodedBytesTooShort", "Decoded byte array is too short"},
    {"NotImplemented", "Not implemented functionality: "},
    {"InvalidLength", "Invalid length: "},
    {"InsufficientBytes", "Insufficient bytes in input: "},
    {"CacheSaveError", "Save Error: "},
    {"CacheRetrieveError", "Retrieve Error: "},
    {"CachePurgeError", "Purge Error: "},
    {"SecretManagerCreationError", "Secret manager creation Error: "},
    {"StorageError", "Storage Error: "},
    {"DirectoryCreationError", "Directory Creation failed: "},
    {"FileCreationError", "File Creation failed: "},
    {"FileWriteError", "File Write failed: "},
    {"SerializationError", "JSON serialization/deserialization failed: "},
    {"DeserializationError", "Deserialization Error: "},
    {"HTTPError", "Error sending or receiving data from lumvex servers. Exact message includes : "},
    {"DataConversionError", "Data Conversion Error: "},
    {"CustomError", ""},
    {"DecodeError", "Decode Error: "},
    {"StringConversionError", "String Conversion Error: "},
    {"CryptoError", "Cryptography module Error: "},
    {"RecordDataError", "Record data error: "},
    {"InvalidPayloadError", "payload doesn't belong to any of these types: "},
    {"IOError", "IO Error: "},
    {"PathError", "Path Error: "},
    {"KeyNotFoundError", "Key not found: "},
    {"FileError", "File Error: "},
    {"PasswordCreationError", "Password creation Error: "},
    {"TOTPError", "TOTP Error: "},
    {"NotationError", "Notation Error: "},
    {"RecordNotFoundError", "Record not found: "},
    {"FieldNotFoundError", "Field not found: "},
    {"AuthenticationError", "Authentication failed: "},
    {"InvalidTokenError", "Invalid token: "},
    {"TransactionError", "Transaction error: "},
    {"ConfigurationError", "Configuration error: "},
}};

bool has_io(K k) { return k == K::DirectoryCreationError || k == K::FileCreationError || k == K::FileWriteError; }
bool no_payload(K k) { return k == K::InvalidBase64 || k == K::DecodedBytesTooShort; }

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{{{:x}}}", static_cast<int>(c));
        else out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string_view variant_name(VaultSdkError::Kind k) noexcept { return kRows[static_cast<std::size_t>(k)].name; }

std::string VaultSdkError::display() const {
  const auto& row = kRows[static_cast<std::size_t>(kind_)];
  std::string out(row.prefix);
  if (no_payload(kind_)) return out;
  out += text_;
  if (has_io(kind_)) {
    out += ": ";
    if (io_) out += io_->message;
  }
  return out;
}

std::string VaultSdkError::debug() const {
  std::string out(variant_name(kind_));
  if (no_payload(kind_)) return out;
  out += '(';
  out += debug_quoted(text_);
  if (has_io(kind_) && io_) {
    out += fmt::format(", Os {{ code: {}, kind: {}, message: {} }}", io_->code.value_or(0), io_->kind,
                       debug_quoted(io_->message));
  }
  out += ')';
  return out;
}

bool VaultSdkError::operator==(const VaultSdkError& o) const noexcept {
  if (kind_ != o.kind_) return false;
  if (no_payload(kind_)) return true;
  return text_ == o.text_;
}

std::string fmt_vault_sdk_error(const VaultSdkError& e) { return e.display(); }

VaultSdkError vault_sdk_error_from_json(const JsonError& e) {
  return VaultSdkError(e.category() == JsonError::Category::Data ? K::DeserializationError : K::SerializationError,
                       e.message());
}

IoError io_error_from_errno(int err) {
  IoError io;
  io.code = err;
  switch (err) {
    case ENOENT: io.kind = "NotFound"; break;
    case EACCES:
    case EPERM: io.kind = "PermissionDenied"; break;
    case EEXIST: io.kind = "AlreadyExists"; break;
    case ENOTDIR: io.kind = "NotADirectory"; break;
    case EISDIR: io.kind = "IsADirectory"; break;
    case ENOSPC: io.kind = "StorageFull"; break;
    case EROFS: io.kind = "ReadOnlyFilesystem"; break;
    default: io.kind = "Other"; break;
  }
  io.message = fmt::format("{} (os error {})", std::strerror(err), err);
  return io;
}

}  // namespace lumvex::vault_sdk
