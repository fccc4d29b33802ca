#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/oracle_thin/bytes.hpp"
#include "lumvex/oracle_thin/error.hpp"
#include "lumvex/oracle_thin/transport/tls_settings.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace lumvex::oracle_thin {

enum class TlsVerifyMode { Standard, Pinned, AcceptAny };

// One connection attempt's TLS client configuration (an OpenSSL context).
class TlsConfig {
 public:
  TlsConfig();
  ~TlsConfig();
  TlsConfig(TlsConfig&&) noexcept;
  TlsConfig& operator=(TlsConfig&&) noexcept;

  TlsVerifyMode verify_mode() const noexcept;
  bool has_client_certificate() const noexcept;
  // A new reference to the context, for a holder that frees it (asio's ssl::context does).
  ssl_ctx_st* native_handle_new_ref() const;

  struct Impl;
  std::unique_ptr<Impl> impl;
};

ThinResult<TlsConfig> build_tls_config(const ThinTlsSettings& settings);
// Sets SNI (DNS names only) and the name or address the server certificate must match.
// Accept-any logs a warning naming the host on every use.
ThinResult<void> prepare_tls_session(const TlsConfig& config, ssl_st* ssl, std::string_view server_name);

ThinResult<std::vector<Bytes>> find_wallet_file(const std::string& dir);
ThinResult<std::vector<Bytes>> load_pem_certificates(const std::string& path);
std::size_t builtin_root_count();

}  // namespace lumvex::oracle_thin
