#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/connection.hpp"
#include "lumvex/core/profile.hpp"
#include "lumvex/core/secret_string.hpp"

namespace lumvex::auth {

// The connection description carried by a URL login. Its texts are overwritten with
// zeros (whole buffers) before their memory is released.
struct CredentialPayload {
  std::string type;  // a database wire name; checked by the route, not the reader
  std::string host;
  std::optional<std::uint16_t> port;
  std::string username;
  SecretString password;
  std::string database;
  std::optional<std::string> ssl_mode;
  std::optional<std::string> user_id;
  std::optional<SessionPersistence> session_persistence;
  std::optional<std::string> resource_id;
  std::optional<std::vector<HostEntry>> hosts;
  std::optional<AdvancedOptions> advanced_options;

  CredentialPayload() = default;
  CredentialPayload(const CredentialPayload&) = default;
  CredentialPayload(CredentialPayload&& other) noexcept;
  CredentialPayload& operator=(const CredentialPayload& other);
  CredentialPayload& operator=(CredentialPayload&& other) noexcept;
  ~CredentialPayload();

  // Zeroes and empties the secret-bearing members in declaration order.
  void wipe() noexcept;

  bool operator==(const CredentialPayload&) const = default;
};

// Reads one JSON document (object, or the array form in declaration order). The error is
// the reader's message followed by " at line {} column {}".
std::expected<CredentialPayload, std::string> read_credential_payload_json(std::string_view bytes);

}  // namespace lumvex::auth
