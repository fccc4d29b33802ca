#include <array>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "lumvex/auth/entra.hpp"
#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/records/requests.hpp"
#include "lumvex/core/log.hpp"
#include "clock_ptr.hpp"
#include "random_token.hpp"
#include "token_http.hpp"
#include "whatwg_url.hpp"

namespace lumvex::auth {
namespace {

constexpr std::string_view kEntraTarget = "lumvexdb_auth::entra";
constexpr std::string_view kFlowGone = "sign-in flow not found or expired";
// The application registration of the product on the identity platform (a public client).
constexpr std::string_view kDefaultClientId = "6c1f2e0a-8b3d-4f5e-9a7c-2d4b6e8f0a13";
constexpr std::string_view kDefaultTenant = "organizations";
constexpr std::string_view kDefaultAuthority = "https://login.microsoftonline.com";
// The Azure SQL Database resource, whose identifier itself ends in "/".
constexpr std::string_view kScope = "https://database.windows.net//.default";
constexpr std::chrono::seconds kTokenRequestTimeout{30};

struct PendingFlow {
  std::optional<EntraToken> result;
  std::string state;
  SecretString code_verifier;
  std::string redirect_uri;
  std::optional<std::string> error;
  std::int64_t created_at = 0;
  // A callback without the launch cookie was let through for this flow (only one ever is).
  bool cookieless_callback_admitted = false;

  bool pending() const { return !result && !error; }
};


// Valid UTF-8 check for environment values; anything else counts as unset.
bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const std::uint32_t min = n == 1 ? 0x80 : n == 2 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read once at start-up
  if (v == nullptr || !is_utf8(v)) return std::string(fallback);
  return v;
}

std::string base64url(const std::uint8_t* data, std::size_t n) {
  return base64_encode(data, n, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
}

std::string code_challenge(const SecretString& verifier) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.c_str()), verifier.size(), digest.data());
  return base64url(digest.data(), digest.size());
}

// The first max Unicode scalar values of a UTF-8 text.
std::string first_chars(const std::string& s, std::size_t max) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == max) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

// "error_description", else "error"; no text when the body is not a token error.
std::optional<std::string> token_error_text(std::string_view body) {
  auto e = read_token_error_json(body);
  if (!e) return std::nullopt;
  if (e->error_description) return std::move(e->error_description);
  return std::move(e->error);
}

}  // namespace

struct EntraState::Impl {
  static constexpr std::size_t kShards = 8;
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, PendingFlow> flows;
  };
  std::array<Shard, kShards> shards;
  std::shared_ptr<const Clock> clock;
  std::chrono::seconds timeout = kTokenRequestTimeout;

  Shard& shard_for(std::string_view id) { return shards[std::hash<std::string_view>{}(id) % kShards]; }

  std::int64_t now_secs() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock->wall_now().time_since_epoch()).count();
  }
  static bool too_old(const PendingFlow& f, std::int64_t now) { return now - f.created_at > kEntraFlowMaxAgeSecs; }

  // Runs fn on the flow under its shard's write lock, if the flow is still recorded.
  template <class F>
  void update(const std::string& id, F&& fn) {
    auto& shard = shard_for(id);
    std::unique_lock lock(shard.mutex);
    auto it = shard.flows.find(id);
    if (it != shard.flows.end()) fn(it->second);
  }

  std::optional<PendingFlow> remove(const std::string& id) {
    auto& shard = shard_for(id);
    std::unique_lock lock(shard.mutex);
    auto it = shard.flows.find(id);
    if (it == shard.flows.end()) return std::nullopt;
    PendingFlow f = std::move(it->second);
    shard.flows.erase(it);
    return f;
  }
};

EntraState::EntraState(EntraConfig config, std::shared_ptr<const Clock> clock)
    : config_(std::move(config)), impl_(std::make_unique<Impl>()) {
  impl_->clock = clock ? std::move(clock) : system_clock_ptr();
}

EntraState::~EntraState() = default;

std::size_t EntraState::flow_count() const {
  std::size_t n = 0;
  for (const auto& shard : impl_->shards) {
    std::shared_lock lock(shard.mutex);
    n += shard.flows.size();
  }
  return n;
}

EntraConfig entra_config_default() {
  return EntraConfig{std::string(kDefaultClientId), std::string(kDefaultTenant), std::string(kDefaultAuthority)};
}

EntraConfig entra_config_from_env() {
  EntraConfig c;
  c.client_id = env_or("LUMVEXDB_ENTRA_CLIENT_ID", kDefaultClientId);
  c.tenant = env_or("LUMVEXDB_ENTRA_TENANT", kDefaultTenant);
  c.authority = env_or("LUMVEXDB_ENTRA_AUTHORITY", kDefaultAuthority);
  return c;
}

std::shared_ptr<EntraState> entra_pending_flows_new(EntraConfig config, std::shared_ptr<const Clock> clock) {
  return std::make_shared<EntraState>(std::move(config), std::move(clock));
}

Result<EntraStart> entra_authorize_url(EntraState& state, std::string_view redirect_uri) {
  auto redirect = detail::parse_whatwg_url(redirect_uri);
  if (!redirect) return fail(AppError::auth("invalid redirect URI"));
  const bool loopback = redirect->scheme == "http" && redirect->host &&
                        (*redirect->host == "localhost" || *redirect->host == "127.0.0.1") &&
                        redirect->path == "/" && !redirect->query && !redirect->fragment;
  if (!loopback) return fail(AppError::auth("redirect URI must be a loopback origin root (http://localhost:<port>/)"));

  auto& impl = state.impl();
  const auto now = impl.now_secs();
  for (auto& shard : impl.shards) {
    std::unique_lock lock(shard.mutex);
    std::erase_if(shard.flows, [now](const auto& kv) { return EntraState::Impl::too_old(kv.second, now); });
  }

  auto flow_id = detail::random_url_token(detail::os_random_fill);
  if (!flow_id) return fail(std::move(flow_id.error()));
  auto oauth_state = detail::random_url_token(detail::os_random_fill);
  if (!oauth_state) return fail(std::move(oauth_state.error()));
  auto verifier_text = detail::random_url_token(detail::os_random_fill);
  if (!verifier_text) return fail(std::move(verifier_text.error()));
  SecretString verifier(std::move(*verifier_text));
  const auto challenge = code_challenge(verifier);

  const auto& config = state.config();
  auto url = detail::parse_whatwg_url(config.authority + "/" + config.tenant + "/oauth2/v2.0/authorize");
  if (!url) return fail(AppError::internal("failed to build Entra authorize URL: " + url.error()));
  std::string query = url->query.value_or("");
  detail::append_form_pair(query, "client_id", config.client_id);
  detail::append_form_pair(query, "response_type", "code");
  detail::append_form_pair(query, "response_mode", "query");
  detail::append_form_pair(query, "redirect_uri", redirect_uri);
  detail::append_form_pair(query, "scope", kScope);
  detail::append_form_pair(query, "state", *oauth_state);
  detail::append_form_pair(query, "code_challenge", challenge);
  detail::append_form_pair(query, "code_challenge_method", "S256");
  detail::append_form_pair(query, "prompt", "select_account");
  url->query = std::move(query);

  PendingFlow flow;
  flow.state = *oauth_state;
  flow.code_verifier = std::move(verifier);
  flow.redirect_uri = std::string(redirect_uri);
  flow.created_at = impl.now_secs();
  {
    auto& shard = impl.shard_for(*flow_id);
    std::unique_lock lock(shard.mutex);
    shard.flows.insert_or_assign(*flow_id, std::move(flow));
  }
  return EntraStart{std::move(*flow_id), url->serialize()};
}

AsyncVoid entra_complete_sign_in(std::shared_ptr<EntraState> state, std::string oauth_state, SecretString code) {
  auto& impl = state->impl();
  std::optional<std::string> flow_id;
  SecretString verifier;
  std::string redirect_uri;
  std::int64_t created_at = 0;
  for (auto& shard : impl.shards) {
    std::shared_lock lock(shard.mutex);
    for (const auto& [id, flow] : shard.flows) {
      if (flow.state == oauth_state) {
        flow_id = id;
        verifier = flow.code_verifier;
        redirect_uri = flow.redirect_uri;
        created_at = flow.created_at;
        break;
      }
    }
    if (flow_id) break;
  }
  if (!flow_id) co_return fail(AppError::not_found(std::string(kFlowGone)));
  if (impl.now_secs() - created_at > kEntraFlowMaxAgeSecs) {
    impl.remove(*flow_id);
    co_return fail(AppError::not_found(std::string(kFlowGone)));
  }

  const auto& config = state->config();
  std::string form;
  detail::append_form_pair(form, "client_id", config.client_id);
  detail::append_form_pair(form, "grant_type", "authorization_code");
  detail::append_form_pair(form, "code", code.view());
  detail::append_form_pair(form, "redirect_uri", redirect_uri);
  detail::append_form_pair(form, "code_verifier", verifier.view());
  detail::append_form_pair(form, "scope", kScope);
  SecretString body(std::move(form));

  auto token_url = detail::parse_whatwg_url(config.authority + "/" + config.tenant + "/oauth2/v2.0/token");
  if (!token_url) co_return fail(AppError::auth("could not reach the Microsoft sign-in service: " + token_url.error()));
  const auto url_text = token_url->serialize();
  const auto timeout = impl.timeout;
  // Named before awaiting: g++ 12 destroys temporaries inside a co_await expression twice.
  auto exchange = run_blocking([url_text, body, timeout] { return detail::post_form(url_text, body, timeout); });
  auto reply = co_await std::move(exchange);
  if (!reply) co_return fail(AppError::auth("could not reach the Microsoft sign-in service: " + reply.error()));

  if (reply->status < 200 || reply->status > 299) {
    std::string message = "Microsoft sign-in failed";
    if (auto text = token_error_text(reply->body.view())) message += ": " + first_chars(*text, 300);
    impl.update(*flow_id, [&message](PendingFlow& f) { f.error = message; });
    co_return fail(AppError::auth(std::move(message)));
  }
  auto response = read_token_response_json(reply->body.view());
  if (!response) co_return fail(AppError::auth("Microsoft sign-in service returned an unexpected response"));

  EntraToken token;
  token.expires_in = response->expires_in;
  token.upn = entra_user_from_claims(response->access_token.view());
  token.access_token = std::move(response->access_token);
  impl.update(*flow_id, [&token](PendingFlow& f) {
    f.result = std::move(token);
    f.error.reset();
  });
  log::info(kEntraTarget, "Entra interactive sign-in completed");
  co_return VoidResult{};
}

bool entra_admit_cookieless_callback(EntraState& state, std::string_view oauth_state) {
  if (oauth_state.empty()) return false;
  auto& impl = state.impl();
  const auto now = impl.now_secs();
  for (auto& shard : impl.shards) {
    std::unique_lock lock(shard.mutex);
    for (auto& [id, flow] : shard.flows) {
      // Compared in constant time: the state stands in for the launch secret here.
      if (flow.state.size() != oauth_state.size() ||
          CRYPTO_memcmp(flow.state.data(), oauth_state.data(), oauth_state.size()) != 0)
        continue;
      if (!flow.pending() || flow.cookieless_callback_admitted || EntraState::Impl::too_old(flow, now)) return false;
      flow.cookieless_callback_admitted = true;
      return true;
    }
  }
  return false;
}

Result<EntraPollStatus> entra_poll_flow(EntraState& state, std::string_view flow_id) {
  auto& impl = state.impl();
  const std::string id(flow_id);
  {
    auto& shard = impl.shard_for(id);
    std::shared_lock lock(shard.mutex);
    auto it = shard.flows.find(id);
    if (it != shard.flows.end() && !EntraState::Impl::too_old(it->second, impl.now_secs()) && it->second.pending()) {
      return EntraPollStatus{EntraPollStatus::Pending{}};
    }
  }
  auto removed = impl.remove(id);
  if (!removed || EntraState::Impl::too_old(*removed, impl.now_secs())) return fail(AppError::not_found(std::string(kFlowGone)));
  if (removed->result) return EntraPollStatus{EntraPollStatus::Ready{std::move(*removed->result)}};
  if (removed->error) return EntraPollStatus{EntraPollStatus::Failed{std::move(*removed->error)}};
  return fail(AppError::not_found(std::string(kFlowGone)));
}

std::optional<std::string> entra_user_from_claims(std::string_view token) {
  const auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  auto payload_text = token.substr(first_dot + 1);
  payload_text = payload_text.substr(0, payload_text.find('.'));
  auto bytes = base64_decode(payload_text, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
  if (!bytes) return std::nullopt;
  auto claims =
      parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!claims || !claims->is_object()) return std::nullopt;
  for (const char* name : {"preferred_username", "upn", "unique_name"}) {
    const JsonValue* v = claims->find(name);
    if (v != nullptr && v->is_string()) return v->as_string();
  }
  return std::nullopt;
}

}  // namespace lumvex::auth
