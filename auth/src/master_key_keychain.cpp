#include "lumvex/auth/master_key_keychain.hpp"

#include <atomic>
#include <exception>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "lumvex/core/encoding.hpp"
#include "lumvex/core/log.hpp"

namespace lumvex::auth {
namespace {

constexpr std::string_view kMasterKeyKeychainLog = "lumvexdb_desktop::master_key_keychain::backend";

std::atomic<NativeWindowHandle> g_main_window{0};

MasterKeyError keychain(std::string text) { return MasterKeyError{MasterKeyError::Kind::Keychain, std::move(text)}; }

// Runs a blocking body on the pool; a body that dies becomes a keychain error.
template <class T>
Task<KeyResult<T>> on_pool(Task<KeyResult<T>> work) {
  try {
    co_return co_await std::move(work);
  } catch (const std::exception& e) {
    co_return std::unexpected(keychain(fmt::format("join error: {}", e.what())));
  } catch (...) {
    co_return std::unexpected(keychain("join error: task failed"));
  }
}

}  // namespace

void set_main_window_handle(NativeWindowHandle h) {
  NativeWindowHandle expected = 0;
  g_main_window.compare_exchange_strong(expected, h);
}
NativeWindowHandle main_window_handle() { return g_main_window.load(); }

MasterKeyKeychain::MasterKeyKeychain(std::shared_ptr<CredentialStore> store,
                                     std::shared_ptr<UserConsentVerifier> consent, std::string service)
    : store_(std::move(store)), consent_(std::move(consent)), service_(std::move(service)) {}

bool MasterKeyKeychain::hello_available() {
  auto a = consent_->check_availability();
  if (!a) {
    log::warn(kMasterKeyKeychainLog, "UserConsentVerifier::CheckAvailabilityAsync call failed: {}", a.error());
    return false;
  }
  if (*a == ConsentAvailability::Available) return true;
  // The page asks for the lock state every few seconds: the fall-back is told once.
  if (!fallback_logged_.exchange(true))
    log::emit(log::Level::Info, kMasterKeyKeychainLog, "Windows Hello unavailable \u2014 falling back to plain keyring read",
              {{"availability", availability_debug(*a)}});
  return false;
}

KeyResult<MasterKey> MasterKeyKeychain::read_master_key_blocking(const std::string& prompt) {
  if (hello_available()) {
    NativeWindowHandle owner = main_window_handle();
    std::expected<ConsentResult, std::string> result;
    if (owner != 0) {
      result = consent_->request_verification(prompt, owner);
      if (!result) {
        log::warn(kMasterKeyKeychainLog, "UserConsentVerifier interop call failed ({}); falling back to non-interop request",
                  result.error());
        result = consent_->request_verification(prompt, 0);
      }
    } else {
      log::debug(kMasterKeyKeychainLog, "No main HWND registered yet \u2014 using non-interop UserConsentVerifier");
      result = consent_->request_verification(prompt, 0);
    }
    if (!result) return std::unexpected(keychain(fmt::format("UserConsentVerifier request: {}", result.error())));
    switch (*result) {
      case ConsentResult::Verified: log::debug(kMasterKeyKeychainLog, "Windows Hello: verification succeeded"); break;
      case ConsentResult::DeviceNotPresent:
        log::info(kMasterKeyKeychainLog, "Windows Hello: DeviceNotPresent at request \u2014 falling back to plain keyring");
        break;
      case ConsentResult::Canceled:
        log::info(kMasterKeyKeychainLog, "Windows Hello: user cancelled the prompt");
        return std::unexpected(MasterKeyError{MasterKeyError::Kind::Cancelled, {}});
      case ConsentResult::RetriesExhausted:
        log::warn(kMasterKeyKeychainLog, "Windows Hello: retries exhausted");
        return std::unexpected(MasterKeyError{MasterKeyError::Kind::Cancelled, {}});
      default:
        return std::unexpected(
            keychain(fmt::format("Windows Hello returned unexpected status: {}", result_debug(*result))));
    }
  }
  auto text = store_->lookup(service_, kMasterKeyAccount);
  if (!text) return std::unexpected(keychain(fmt::format("keyring read: {}", text.error())));
  if (!*text) return std::unexpected(MasterKeyError{MasterKeyError::Kind::NotInitialised, {}});
  auto bytes = base64_decode((*text)->view(), Base64Alphabet::Standard, Base64Padding::Unpadded);
  if (!bytes) return std::unexpected(keychain("malformed key entry: not unpadded standard base64"));
  if (bytes->size() != 32) {
    std::size_t n = bytes->size();
    secure_zero(bytes->data(), bytes->size());
    return std::unexpected(keychain(fmt::format("master key is {} bytes, expected 32", n)));
  }
  std::array<std::uint8_t, 32> raw{};
  std::copy(bytes->begin(), bytes->end(), raw.begin());
  secure_zero(bytes->data(), bytes->size());
  MasterKey key(raw);
  secure_zero(raw.data(), raw.size());
  return key;
}

KeyResult<MasterKey> MasterKeyKeychain::initialize_master_key_blocking() {
  std::array<std::uint8_t, 32> raw{};
  // No fallback: a key from a failing random source would be guessable.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
    return std::unexpected(keychain("random source: no random bytes available"));
  SecretString text(base64_encode(raw.data(), raw.size(), Base64Alphabet::Standard, Base64Padding::Unpadded));
  MasterKey key(raw);
  secure_zero(raw.data(), raw.size());
  auto stored = store_->store(service_, kMasterKeyAccount, text.view());
  if (!stored) return std::unexpected(keychain(fmt::format("keyring write: {}", stored.error())));
  return key;
}

KeyResult<bool> MasterKeyKeychain::master_key_exists_blocking() {
  auto text = store_->lookup(service_, kMasterKeyAccount);
  if (!text) return std::unexpected(keychain(fmt::format("keyring exists: {}", text.error())));
  return text->has_value();
}

KeyResult<void> MasterKeyKeychain::delete_master_key_blocking() {
  auto removed = store_->remove(service_, kMasterKeyAccount);
  if (!removed) return std::unexpected(keychain(fmt::format("keyring delete: {}", removed.error())));
  return {};
}

Task<KeyResult<MasterKey>> MasterKeyKeychain::read_master_key(std::string prompt) {
  return on_pool<MasterKey>(run_blocking([this, prompt = std::move(prompt)] { return read_master_key_blocking(prompt); }));
}
Task<KeyResult<MasterKey>> MasterKeyKeychain::initialize_master_key() {
  return on_pool<MasterKey>(run_blocking([this] { return initialize_master_key_blocking(); }));
}
Task<KeyResult<bool>> MasterKeyKeychain::master_key_exists() {
  return on_pool<bool>(run_blocking([this] { return master_key_exists_blocking(); }));
}
Task<KeyResult<void>> MasterKeyKeychain::delete_master_key() {
  return on_pool<void>(run_blocking([this] { return delete_master_key_blocking(); }));
}

Result<std::optional<SecretString>> MasterKeyKeychain::load(std::string_view key) {
  auto r = store_->lookup(service_, key);
  if (!r) return fail(AppError::internal(fmt::format("Keychain error: {}", r.error())));
  return std::move(*r);
}

VoidResult MasterKeyKeychain::store(std::string_view key, std::string_view value) {
  auto r = store_->store(service_, key, value);
  if (!r) return fail(AppError::internal(fmt::format("Keychain error: {}", r.error())));
  return {};
}

VoidResult MasterKeyKeychain::delete_key(std::string_view key) {
  auto r = store_->remove(service_, key);
  if (!r) return fail(AppError::internal(fmt::format("Keychain error: {}", r.error())));
  return {};
}

}  // namespace lumvex::auth
