#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "lumvex/auth/credential_payload.hpp"
#include "lumvex/core/app_error.hpp"
#include "lumvex/core/cell_value.hpp"
#include "lumvex/core/secret_string.hpp"

namespace lumvex::auth {

// How URL-login credentials reach the server; fixed for the life of the server.
struct AuthMode {
  // The credentials are the payload's JSON in standard padded base64.
  struct Plain {
    bool operator==(const Plain&) const = default;
  };
  // The credentials are URL-safe base64 of an AES-256-GCM sealed payload.
  struct Symmetric {
    SecretString key;    // standard padded base64 of the 32-byte key (a setting, never built in)
    std::string key_id;  // not read by the decoder
    bool operator==(const Symmetric&) const = default;
  };
  // Credentials never travel in the URL; URL login is refused.
  struct Handoff {
    SecretString secret;
    std::string exchange_url;
    bool operator==(const Handoff&) const = default;
  };

  std::variant<Plain, Symmetric, Handoff> v;

  static AuthMode plain() { return AuthMode{Plain{}}; }
  static AuthMode symmetric(SecretString key, std::string key_id = {}) {
    return AuthMode{Symmetric{std::move(key), std::move(key_id)}};
  }
  static AuthMode handoff(SecretString secret, std::string exchange_url = {}) {
    return AuthMode{Handoff{std::move(secret), std::move(exchange_url)}};
  }
  bool is_plain() const noexcept { return std::holds_alternative<Plain>(v); }
  bool operator==(const AuthMode&) const = default;
};

// Turns the URL-login credentials text into a payload according to the mode. Every
// failure is AppError Auth with a fixed message; base64 faults go only to a debug event.
Result<CredentialPayload> decode_url_login_credentials(const AuthMode& mode, std::string_view credentials);

// The 32 key bytes of the Symmetric mode's key text. The caller wipes them after use.
Result<Bytes> decode_symmetric_key(std::string_view key_text);

}  // namespace lumvex::auth
