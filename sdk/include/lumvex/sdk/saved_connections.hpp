#pragma once
#include <optional>
#include <string>
#include <vector>

#include "lumvex/core/async.hpp"
#include "lumvex/core/connection.hpp"
#include "lumvex/core/profile.hpp"
#include "lumvex/core/secret_string.hpp"
#include "lumvex/sdk/sdk.hpp"
#include "lumvex/sdk/vault/client.hpp"

namespace lumvex::sdk {

// The namespace's local saved connections, then each attached vault's entries (those that
// a local entry mirrors through `vqm_record_uid` left out). A vault that fails is skipped
// with a warning.
AsyncResult<std::vector<SavedConnection>> list_saved_connections(Sdk& sdk, std::string ns,
                                                                 VaultCallOptions options = {});

// The same listing as the JSON text of an array of saved_connection_to_value's entries. The
// local part is made once per change of the namespace's profile and kept with it.
AsyncResult<std::string> list_saved_connections_json(Sdk& sdk, std::string ns, VaultCallOptions options = {});

// Stores the connection (by id, or over a local entry of the same identity) and its
// password: none leaves the stored one, empty removes it. With a storage vault chosen the
// namespace is then pushed; a failed push is only logged. The stored id.
AsyncResult<std::string> save_connection(Sdk& sdk, std::string ns, SavedConnection conn,
                                         std::optional<SecretString> password, VaultCallOptions options = {});

// Opens a session from a local entry or a "vault:<vault id>:<record uid>" entry; the new
// session's token.
AsyncResult<std::string> resolve_saved_connection(Sdk& sdk, std::string ns, std::string conn_id,
                                                  std::optional<std::string> user_id,
                                                  std::optional<SecretString> password_override,
                                                  VaultCallOptions options = {});

// The namespace's AI settings; nothing is written.
AsyncResult<AISettings> load_ai_settings(Sdk& sdk, std::string ns);

}  // namespace lumvex::sdk
