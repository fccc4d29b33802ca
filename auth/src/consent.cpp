#include "lumvex/auth/consent.hpp"

#include <fmt/format.h>

namespace lumvex::auth {
namespace {

class PlatformConsentVerifier final : public UserConsentVerifier {
 public:
  std::expected<ConsentAvailability, std::string> check_availability() override {
    return ConsentAvailability::NotConfiguredForUser;
  }
  std::expected<ConsentResult, std::string> request_verification(const std::string&, NativeWindowHandle) override {
    return ConsentResult::NotConfiguredForUser;
  }
};

}  // namespace

std::string availability_debug(ConsentAvailability a) {
  return fmt::format("UserConsentVerifierAvailability({})", static_cast<int>(a));
}
std::string result_debug(ConsentResult r) {
  return fmt::format("UserConsentVerificationResult({})", static_cast<int>(r));
}

std::shared_ptr<UserConsentVerifier> make_platform_consent_verifier() {
  return std::make_shared<PlatformConsentVerifier>();
}

std::expected<ConsentAvailability, std::string> ScriptedConsentVerifier::check_availability() {
  std::lock_guard lk(mu_);
  return availability;
}

std::expected<ConsentResult, std::string> ScriptedConsentVerifier::request_verification(const std::string&,
                                                                                       NativeWindowHandle owner) {
  std::lock_guard lk(mu_);
  ++requests_;
  last_owner_ = owner;
  if (results.empty()) return ConsentResult::Verified;
  auto r = results.front();
  results.pop_front();
  return r;
}

std::size_t ScriptedConsentVerifier::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}
NativeWindowHandle ScriptedConsentVerifier::last_owner() const {
  std::lock_guard lk(mu_);
  return last_owner_;
}

}  // namespace lumvex::auth
