#pragma once
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "lumvex/ai/provider.hpp"
#include "lumvex/auth/session.hpp"
#include "lumvex/core/app_error.hpp"
#include "lumvex/core/key_store.hpp"
#include "lumvex/core/secrets_vault.hpp"
#include "lumvex/sdk/sdk.hpp"
#include "lumvex/server/sdk_adapter.hpp"
#include "lumvex/server/server.hpp"

namespace lumvex::app {

// What the two programs hand the server beside its own settings.
struct WiringOptions {
  bool server_mode = false;  // the gateway deployment (no desktop secrets)
  LockableVaultPtr vault;
  std::shared_ptr<SecretStore> secret_store;
  std::shared_ptr<MasterKeyStore> master_key_store;
  // The credential store's named entries: the legacy secrets a factory reset deletes.
  std::shared_ptr<KeychainStore> keychain;
  std::optional<std::filesystem::path> secrets_path;
  std::vector<std::filesystem::path> reset_dirs;  // wiped by the factory reset
  // How URL-login credentials are delivered; the Sdk's default when absent.
  std::optional<auth::AuthConfig> auth;
  // Whether the Oracle client library loaded (the desktop's discovery); not found when absent.
  std::function<bool()> oracle_client_present;
};

// The AI provider made at start-up from the environment, wrapped for retries. Empty until
// its creation has finished, and for good when AI is off or the creation failed.
class AiProviderSlot {
 public:
  std::shared_ptr<const ai::AiProvider> get() const {
    std::lock_guard g(m_);
    return provider_;
  }
  void set(std::shared_ptr<const ai::AiProvider> p) {
    std::lock_guard g(m_);
    provider_ = std::move(p);
  }

 private:
  mutable std::mutex m_;
  std::shared_ptr<const ai::AiProvider> provider_;
};

struct Wiring {
  sdk::SdkPtr sdk;
  std::shared_ptr<server::SdkAdapter> adapter;
  std::shared_ptr<AiProviderSlot> ai_provider = std::make_shared<AiProviderSlot>();
  bool ai_from_environment = false;  // the environment names an AI provider
};

// Builds the Sdk over the storage back-end chosen from the environment and every driver
// of this build, and fills the server's Sdk, audit log and route handlers into config.
// A storage back-end that cannot be built is logged and the Sdk runs without storage.
Result<Wiring> wire_application(boost::asio::any_io_executor executor, const WiringOptions& options,
                                server::LocalServerConfig& config);

// Without an AI provider in the environment, makes the one of the stored AI settings (the
// "shared" namespace) in a task of its own; call it once the secrets file is open, before
// the server listens. A reload served meanwhile wins. The future is ready when it is done.
std::future<void> activate_stored_ai_settings(boost::asio::any_io_executor executor, const Wiring& wired);

}  // namespace lumvex::app
