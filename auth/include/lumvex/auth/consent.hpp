#pragma once
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace lumvex::auth {

// The user-presence check in front of the master key. Values keep the platform's numbering.
enum class ConsentAvailability : std::uint8_t {
  Available = 0, DeviceNotPresent = 1, NotConfiguredForUser = 2, DisabledByPolicy = 3, DeviceBusy = 4,
};
enum class ConsentResult : std::uint8_t {
  Verified = 0, DeviceNotPresent = 1, NotConfiguredForUser = 2, DisabledByPolicy = 3, DeviceBusy = 4,
  RetriesExhausted = 5, Canceled = 6,
};
// "UserConsentVerifierAvailability(2)", "UserConsentVerificationResult(6)".
std::string availability_debug(ConsentAvailability a);
std::string result_debug(ConsentResult r);

// A native window handle the prompt can be parented to; 0 means none.
using NativeWindowHandle = std::uintptr_t;

class UserConsentVerifier {
 public:
  virtual ~UserConsentVerifier() = default;
  virtual std::expected<ConsentAvailability, std::string> check_availability() = 0;
  // With a window handle the prompt belongs to that window; the error text of a failed
  // request is the platform's.
  virtual std::expected<ConsentResult, std::string> request_verification(const std::string& prompt,
                                                                        NativeWindowHandle owner) = 0;
};

// This platform has no user-presence service: it always reports "not configured for user",
// so the key is read from the credential store without a prompt.
std::shared_ptr<UserConsentVerifier> make_platform_consent_verifier();

// Answers from a script, for tests; records the prompts it was asked.
class ScriptedConsentVerifier final : public UserConsentVerifier {
 public:
  std::expected<ConsentAvailability, std::string> availability = ConsentAvailability::Available;
  std::deque<std::expected<ConsentResult, std::string>> results;  // one per request

  std::expected<ConsentAvailability, std::string> check_availability() override;
  std::expected<ConsentResult, std::string> request_verification(const std::string& prompt,
                                                                NativeWindowHandle owner) override;
  std::size_t requests() const;
  NativeWindowHandle last_owner() const;

 private:
  mutable std::mutex mu_;
  std::size_t requests_ = 0;
  NativeWindowHandle last_owner_ = 0;
};

}  // namespace lumvex::auth
