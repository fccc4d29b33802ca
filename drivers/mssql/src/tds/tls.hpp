#pragma once
// TLS over memory buffers, so records can ride inside TDS packets during the handshake
// and straight on the stream afterwards.
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "tds/wire.hpp"

namespace lumvex::mssql::tds {

struct TlsClientOptions {
  bool trust_all = false;
  std::string host;  // checked against the certificate and sent as the server name
  // Trust anchors in place of the environment / conventional bundle (tests only).
  std::optional<std::string> ca_file;
};

class TlsPipe {
 public:
  enum class Step { Done, WantIo, Failed };
  static std::expected<std::unique_ptr<TlsPipe>, std::string> client(const TlsClientOptions& o);
  // `allow_tls13` false caps the server at TLS 1.2, as servers of the TDS 7 line do.
  static std::expected<std::unique_ptr<TlsPipe>, std::string> server(const std::string& cert_pem,
                                                                      const std::string& key_pem,
                                                                      bool allow_tls13 = false);
  ~TlsPipe();
  TlsPipe(const TlsPipe&) = delete;
  TlsPipe& operator=(const TlsPipe&) = delete;

  Step handshake();
  void feed(std::span<const std::uint8_t> ciphertext);
  Bytes take_output();
  // Encrypts into the output.
  bool write(std::span<const std::uint8_t> plain);
  // Appends whatever plaintext the fed records give. False on a fatal error or close.
  bool read(Bytes& plain);
  std::string error_text() const { return error_; }
  std::string server_name() const;  // the SNI a server received
  // TLS 1.3: the handshake ends on the client's Finished, so what follows it is not part
  // of the handshake.
  bool is_tls13() const;

 private:
  TlsPipe() = default;
  struct Impl;
  std::unique_ptr<Impl> p_;
  std::string error_;
};

// Where the system trust store is read from: SSL_CERT_FILE / SSL_CERT_DIR when set, else
// the first conventional bundle that exists.
struct TrustLocations {
  std::optional<std::string> file;
  std::optional<std::string> dir;
};
TrustLocations system_trust_locations();

}  // namespace lumvex::mssql::tds
