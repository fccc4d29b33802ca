#pragma once
// NTLMv2 (NEGOTIATE / CHALLENGE / AUTHENTICATE) with a MIC, for Windows logins.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "lumvex/core/secret_string.hpp"
#include "tds/wire.hpp"

namespace lumvex::mssql::ntlm {

using tds::Bytes;

Bytes negotiate_message();

struct Challenge {
  std::uint32_t flags = 0;
  std::array<std::uint8_t, 8> server_challenge{};
  Bytes target_info;  // AV pairs
  std::optional<std::uint64_t> timestamp;  // MsvAvTimestamp
};
std::optional<Challenge> parse_challenge(std::span<const std::uint8_t> msg);

struct Credentials {
  std::string domain;
  std::string user;
  SecretString password;
  std::string workstation;
};

// What would otherwise come from the clock and the random source.
struct Entropy {
  std::array<std::uint8_t, 8> client_challenge{};
  std::array<std::uint8_t, 16> exported_session_key{};
  std::uint64_t filetime = 0;  // used when the challenge has no timestamp
};
Entropy fresh_entropy();

// The AUTHENTICATE message answering `challenge_msg`; `negotiate` is the message sent
// first (the MIC covers all three).
std::expected<Bytes, std::string> authenticate_message(std::span<const std::uint8_t> negotiate,
                                                       std::span<const std::uint8_t> challenge_msg,
                                                       const Credentials& c, std::string_view spn,
                                                       const Entropy& e);

// Pieces exposed for checks against published vectors and for the test server.
std::array<std::uint8_t, 16> md4(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 16> nt_hash(std::string_view password);
std::array<std::uint8_t, 16> ntowf_v2(std::string_view password, std::string_view user, std::string_view domain);

std::array<std::uint8_t, 16> hmac_md5(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
void rc4(std::span<const std::uint8_t> key, std::span<std::uint8_t> data);

// Verifies an AUTHENTICATE message against a password (the test server's side): the
// NTProofStr and the MIC. Returns the user and domain it names on success.
struct Verified {
  std::string user;
  std::string domain;
  std::string workstation;
  bool mic_ok = false;
};
std::expected<Verified, std::string> verify_authenticate(std::span<const std::uint8_t> negotiate,
                                                         std::span<const std::uint8_t> challenge_msg,
                                                         std::span<const std::uint8_t> authenticate,
                                                         std::string_view password);
// A CHALLENGE message a server would send (test server).
Bytes make_challenge(const std::array<std::uint8_t, 8>& server_challenge, std::string_view domain,
                     std::uint64_t filetime);

}  // namespace lumvex::mssql::ntlm
