#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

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
  std::optional<std::filesystem::path> secrets_path;
  std::vector<std::filesystem::path> reset_dirs;  // wiped by the factory reset
};

struct Wiring {
  sdk::SdkPtr sdk;
  std::shared_ptr<server::SdkAdapter> adapter;
};

// Builds the Sdk over the storage back-end chosen from the environment and every driver
// of this build, and fills the server's Sdk, audit log and route handlers into config.
Result<Wiring> wire_application(boost::asio::any_io_executor executor, const WiringOptions& options,
                                server::LocalServerConfig& config);

}  // namespace lumvex::app
