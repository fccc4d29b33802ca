#pragma once
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lumvex/core/secret_string.hpp"

namespace lumvex::auth {

// The reverse-domain identifier of the application: the credential store's service name.
inline constexpr std::string_view kAppIdentifier = "com.lumvexdb.desktop";

// The platform's credential store: secrets named by a service and an account. Blocking.
// Errors are the store's own texts.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // None when no entry exists.
  virtual std::expected<std::optional<SecretString>, std::string> lookup(std::string_view service,
                                                                        std::string_view account) = 0;
  // Replaces an existing entry.
  virtual std::expected<void, std::string> store(std::string_view service, std::string_view account,
                                                 std::string_view secret) = 0;
  // True when an entry was removed; a missing entry is no error.
  virtual std::expected<bool, std::string> remove(std::string_view service, std::string_view account) = 0;
};

// The Secret Service (GNOME Keyring and friends) over libsecret.
std::shared_ptr<CredentialStore> make_secret_service_store();

// An in-memory store whose operations can be made to fail, for tests.
class MemoryCredentialStore final : public CredentialStore {
 public:
  std::expected<std::optional<SecretString>, std::string> lookup(std::string_view service,
                                                                std::string_view account) override;
  std::expected<void, std::string> store(std::string_view service, std::string_view account,
                                         std::string_view secret) override;
  std::expected<bool, std::string> remove(std::string_view service, std::string_view account) override;

  // When set, every operation fails with this text.
  void fail_with(std::optional<std::string> text);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, SecretString> entries_;
  std::optional<std::string> failure_;
};

}  // namespace lumvex::auth
