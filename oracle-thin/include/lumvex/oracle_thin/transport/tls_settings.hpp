#pragma once
#include <optional>
#include <string>

#include "lumvex/core/secret_string.hpp"

namespace lumvex::oracle_thin {

struct ThinTlsSettings {
  std::optional<std::string> server_name;
  std::optional<std::string> ca_cert_path;
  std::optional<std::string> client_cert_path;
  std::optional<std::string> client_key_path;
  std::optional<std::string> wallet_path;
  std::optional<SecretString> wallet_password;
  bool verify_server_cert = true;  // proxy mode only
  bool ca_file_as_roots = false;   // proxy mode only
  bool proxy_mode = false;
  // Accepting any server certificate is only reached with this opt-in as well.
  bool allow_accept_any = false;
};

}  // namespace lumvex::oracle_thin
