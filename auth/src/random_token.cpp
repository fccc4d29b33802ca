#include "random_token.hpp"

#include <array>
#include <climits>

#include <openssl/rand.h>

#include "lumvex/core/encoding.hpp"
#include "lumvex/core/secret_string.hpp"

namespace lumvex::auth::detail {

bool os_random_fill(std::uint8_t* out, std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX)) return false;
  return RAND_bytes(out, static_cast<int>(n)) == 1;
}

Result<std::string> random_url_token(const RandomFill& fill) {
  std::array<std::uint8_t, 32> bytes{};
  const bool ok = fill(bytes.data(), bytes.size());
  if (!ok) {
    secure_zero(bytes.data(), bytes.size());
    return fail(AppError::internal("secure random source unavailable"));
  }
  auto text = base64_encode(bytes.data(), bytes.size(), Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
  secure_zero(bytes.data(), bytes.size());
  return text;
}

}  // namespace lumvex::auth::detail
