#pragma once
#include <string>
#include <string_view>

namespace lumvex {

// Text that holds a secret (password, token, key). Its buffer is zeroed when it is
// released or overwritten, and it has no stream or format output, so it cannot be logged
// by accident.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string s) : s_(std::move(s)) {}
  explicit SecretString(std::string_view s) : s_(s) {}
  explicit SecretString(const char* s) : s_(s) {}
  SecretString(const SecretString& o) : s_(o.s_) {}
  SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
  SecretString& operator=(const SecretString& o);
  SecretString& operator=(SecretString&& o) noexcept;
  ~SecretString() { wipe(); }

  std::string_view view() const noexcept { return s_; }
  const std::string& str() const noexcept { return s_; }
  const char* c_str() const noexcept { return s_.c_str(); }
  bool empty() const noexcept { return s_.empty(); }
  std::size_t size() const noexcept { return s_.size(); }
  void assign(std::string_view s);
  // Zeroes the whole capacity, then empties.
  void wipe() noexcept;

  bool operator==(const SecretString& o) const noexcept { return s_ == o.s_; }

 private:
  std::string s_;
};

// Zeroes memory in a way the optimiser may not drop.
void secure_zero(void* p, std::size_t n) noexcept;

}  // namespace lumvex
