// NTLM CHALLENGE messages and the AUTHENTICATE answer built from them.
#include <cstddef>
#include <cstdint>

#include "tds/ntlm.hpp"

using namespace lumvex::mssql;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> b(data, size);
  // Only inputs that parse as a CHALLENGE go further; the answer is built with fixed credentials
  // and zeroed entropy and, once built, is checked against the same password.
  if (!ntlm::parse_challenge(b)) return 0;
  ntlm::Credentials c{"CORP", "user", lumvex::SecretString("pw"), "WS"};
  ntlm::Entropy e{};
  auto neg = ntlm::negotiate_message();
  if (auto a = ntlm::authenticate_message(neg, b, c, "MSSQLSvc/h:1433", e)) ntlm::verify_authenticate(neg, b, *a, "pw");
  return 0;
}
