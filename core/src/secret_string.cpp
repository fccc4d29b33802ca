#include "lumvex/core/secret_string.hpp"

#include <openssl/crypto.h>

namespace lumvex {

void secure_zero(void* p, std::size_t n) noexcept {
  if (p && n) OPENSSL_cleanse(p, n);
}

void SecretString::wipe() noexcept {
  // The whole capacity: earlier, longer contents may still sit past size().
  secure_zero(s_.data(), s_.capacity());
  s_.clear();
}

SecretString& SecretString::operator=(const SecretString& o) {
  if (this != &o) assign(o.s_);
  return *this;
}

SecretString& SecretString::operator=(SecretString&& o) noexcept {
  if (this != &o) {
    wipe();
    s_ = std::move(o.s_);
    o.wipe();
  }
  return *this;
}

void SecretString::assign(std::string_view s) {
  if (s.size() > s_.capacity()) {
    std::string fresh(s);
    wipe();
    s_ = std::move(fresh);
  } else {
    wipe();
    s_.assign(s);
  }
}

}  // namespace lumvex
