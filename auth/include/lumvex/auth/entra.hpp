#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lumvex/core/app_error.hpp"
#include "lumvex/core/async.hpp"
#include "lumvex/core/encoding.hpp"
#include "lumvex/core/secret_string.hpp"

namespace lumvex::auth {

struct EntraConfig {
  std::string client_id;
  std::string tenant;
  std::string authority;  // scheme and host, e.g. the global identity platform
  bool operator==(const EntraConfig&) const = default;
};

// The built-in defaults, used for variables that are unset or not valid UTF-8.
EntraConfig entra_config_default();
// Reads LUMVEXDB_ENTRA_CLIENT_ID, LUMVEXDB_ENTRA_TENANT, LUMVEXDB_ENTRA_AUTHORITY verbatim.
EntraConfig entra_config_from_env();

struct EntraToken {
  std::optional<std::uint64_t> expires_in;
  SecretString access_token;
  std::optional<std::string> upn;
  bool operator==(const EntraToken&) const = default;
};

struct EntraStart {
  std::string flow_id;
  std::string auth_url;
};

struct EntraPollStatus {
  struct Pending {};
  struct Ready {
    EntraToken token;
  };
  struct Failed {
    std::string message;
  };
  std::variant<Pending, Ready, Failed> v;
};

inline constexpr std::int64_t kEntraFlowMaxAgeSecs = 600;

// The sign-in state shared by the three Entra routes for the life of the server.
class EntraState {
 public:
  // The clock's wall time stamps flows; tests pass a ManualClock.
  explicit EntraState(EntraConfig config, std::shared_ptr<const Clock> clock = nullptr);
  ~EntraState();
  EntraState(const EntraState&) = delete;
  EntraState& operator=(const EntraState&) = delete;

  const EntraConfig& config() const noexcept { return config_; }
  // Recorded flows, pending or finished.
  std::size_t flow_count() const;

  struct Impl;
  Impl& impl() noexcept { return *impl_; }

 private:
  EntraConfig config_;
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<EntraState> entra_pending_flows_new(EntraConfig config, std::shared_ptr<const Clock> clock = nullptr);

// Starts a PKCE sign-in for a loopback origin root redirect URI.
Result<EntraStart> entra_authorize_url(EntraState& state, std::string_view redirect_uri);
// Exchanges the authorization code at the token endpoint (on the blocking pool) and
// records the outcome in the flow found by its state value.
AsyncVoid entra_complete_sign_in(std::shared_ptr<EntraState> state, std::string oauth_state, SecretString code);
// The system browser that finishes a sign-in carries no launch cookie: its callback is let
// through once, when it names the state of a pending, unexpired flow. Later calls for the
// same state, and unknown or finished states, are false.
bool entra_admit_cookieless_callback(EntraState& state, std::string_view oauth_state);
// Pending, or hands a finished flow out once.
Result<EntraPollStatus> entra_poll_flow(EntraState& state, std::string_view flow_id);
// The displayed user name from the token's claims; the token is not validated here.
std::optional<std::string> entra_user_from_claims(std::string_view token);

}  // namespace lumvex::auth
