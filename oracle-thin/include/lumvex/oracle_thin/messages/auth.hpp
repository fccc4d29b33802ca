#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "lumvex/core/secret_string.hpp"
#include "lumvex/oracle_thin/buffer/read.hpp"
#include "lumvex/oracle_thin/buffer/write.hpp"
#include "lumvex/oracle_thin/capabilities.hpp"
#include "lumvex/oracle_thin/crypto.hpp"
#include "lumvex/oracle_thin/host_facts.hpp"

namespace lumvex::oracle_thin {

inline constexpr char kAuthDriverName[] = "orelink : 0.1.6";
inline constexpr std::uint32_t kVerifier11g = 6949;
inline constexpr std::uint32_t kVerifier11gAlt = 45394;
inline constexpr std::uint32_t kVerifier12c = 18453;

// The PBKDF2 counts a logon accepts from the server. A count of 0 makes no key at all, so a
// listener that knows the key reads the password; a huge one holds a thread for hours.
struct Pbkdf2Limits {
  // AUTH_PBKDF2_VGEN_COUNT protects the password against guessing from what was sent.
  std::uint32_t min_verifier_count = 4096;
  // AUTH_PBKDF2_SDER_COUNT runs over the two random session parts, which no guess reaches;
  // servers send 3.
  std::uint32_t min_combo_count = 1;
  std::uint32_t max_count = 10'000'000;
};

struct AuthSessionData {
  std::optional<std::string> server_session_key;
  std::optional<std::string> verifier_data;
  std::optional<std::string> combo_key_salt;
  std::optional<std::string> server_response;
  std::optional<std::uint32_t> verifier_generation_count;
  std::optional<std::uint32_t> combo_key_derivation_count;
};

struct AuthMessage {
  std::string user;
  SecretString password;
  std::string terminal;
  std::string program_name;
  std::string machine;
  std::string os_user;
  std::string process_id;
  std::string alter_session;  // the AUTH_ALTER_SESSION text, NUL included
  AuthSessionData session;
  std::optional<SecretBytes> combo_key;
  std::optional<SecretBytes> speedy_key;  // derived once, sent encrypted in phase two
  std::optional<Bytes> encoded_client_key;
  std::uint32_t auth_mode = 1;
  std::uint32_t verifier_type = 0;
  bool proxy_auth = false;
  std::uint8_t phase = 0;
  std::uint8_t sequence = 1;
  Pbkdf2Limits limits;
  RandomSource random;
};

AuthMessage new_auth_message(std::string user, SecretString password, const HostFacts& facts,
                             RandomSource random = system_random_source());
ThinResult<Bytes> write_auth_request(const AuthMessage& m, const ProtocolCapabilities& caps, bool large_sdu);
ThinResult<void> parse_auth_response(AuthMessage& m, const SharedBytes& payload);

// ORA_SDTZ is used only when it is an offset or a region name; otherwise the local offset.
std::string alter_session_time_zone(const HostFacts& facts);
ThinResult<void> write_key_value(WriteBuffer& w, std::string_view key, std::string_view value, std::uint32_t flags);
ThinResult<std::string> read_string_with_length(ReadBuffer& r);

// The key steps of the two replies.
ThinResult<void> derive_session_keys(AuthMessage& m);
ThinResult<std::optional<std::string>> compute_speedy_key(const AuthMessage& m);
ThinResult<std::string> encrypt_auth_password(const AuthMessage& m);
ThinResult<void> verify_server_response(const AuthMessage& m);

}  // namespace lumvex::oracle_thin
