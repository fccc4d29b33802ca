#pragma once
// What the settings, saved-connection, storage, vault and state routes share.
#include <string>
#include <string_view>

#include "lumvex/core/app_error.hpp"
#include "lumvex/core/async.hpp"
#include "lumvex/core/json/reader.hpp"
#include "lumvex/sdk/sdk.hpp"
#include "lumvex/sdk/utils.hpp"
#include "routes/route_support.hpp"

namespace lumvex::server::routes {

inline constexpr std::string_view kSharedNamespace = "shared";
inline constexpr std::size_t kSettingsBodyLimit = 1048576;

inline AppError storage_not_configured() { return AppError::internal("Storage not configured"); }

// The caller's storage namespace; SessionNotFound for a token of no live session.
AsyncResult<std::string> caller_namespace(const ContextPtr& ctx, std::string token);

// The session behind a request and its storage namespace.
struct Caller {
  std::string token;
  std::string ns;
};
// The prelude of the routes that act for a session. A route that exists only in desktop
// mode passes its path: server mode answers NotFound with it before anything is read.
AsyncResult<Caller> request_caller(const ContextPtr& ctx, const HttpRequest& req, bool standalone,
                                   std::string_view desktop_only_path = {});

// Whether the secrets file is locked: routes that touch secrets or wipe data refuse first.
bool secrets_locked(const ContextPtr& ctx);

// A reader failure of a body that may carry a secret: the kind and position only, since
// the reader's own text may quote the value it found.
std::string reader_failure_without_values(const JsonError& e);

using sdk::new_uuid_v4;

// Runs one secret-store call on the blocking pool (the secrets file is read and written there).
AsyncVoid set_secret_blocking(std::shared_ptr<SecretStore> store, std::string key, SecretString value);
AsyncVoid remove_secret_blocking(std::shared_ptr<SecretStore> store, std::string key);
AsyncResult<std::optional<SecretString>> get_secret_blocking(std::shared_ptr<SecretStore> store, std::string key);

}  // namespace lumvex::server::routes
