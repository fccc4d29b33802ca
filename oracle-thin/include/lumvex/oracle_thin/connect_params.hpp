#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "lumvex/core/secret_string.hpp"
#include "lumvex/oracle_thin/transport/tls_settings.hpp"

namespace lumvex::oracle_thin {

enum class AddressKind : std::uint8_t { ServiceName, Sid };

struct ConnectParams {
  std::string host;
  std::uint16_t port = 1521;
  AddressKind address_kind = AddressKind::ServiceName;
  std::string service;  // service name or SID
  std::string user;
  SecretString password;
  std::uint32_t sdu = 8192;
  std::size_t statement_cache_size = 20;
  bool tls = false;
  std::optional<ThinTlsSettings> tls_settings;
  bool proxy_auth = false;
};

}  // namespace lumvex::oracle_thin
