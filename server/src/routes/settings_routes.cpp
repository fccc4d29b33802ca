// GET /api/settings-public, GET|POST /api/settings, GET /api/settings/ai-public,
// GET|POST|DELETE /api/settings/ai, POST /api/settings/ai/preferences, POST /api/ai/reload.
#include <algorithm>
#include <string>

#include "lumvex/core/http/whatwg_url.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/core/records/requests.hpp"
#include "lumvex/core/records/stored.hpp"
#include "lumvex/sdk/ai.hpp"
#include "lumvex/sdk/ai_reload.hpp"
#include "lumvex/sdk/saved_connections.hpp"
#include "lumvex/server/middleware.hpp"
#include "routes/ai_base_url.hpp"
#include "routes/settings_support.hpp"

namespace lumvex::server::routes {

namespace {

// 64 KiB cap for a preferences body; the other saves use kSettingsBodyLimit.
constexpr std::size_t kPreferencesBodyLimit = 65536;
// Upper bound for max_tables; saved values are clamped to [1, 1000].
constexpr std::uint64_t kMaxTablesCeiling = 1000;
// Log target for warnings from these handlers.
constexpr std::string_view kSdkTarget = "lumvexdb_sdk";

// Secret-store slot for a provider's key. For example, provider "x" gives "ai:x:api-key", and a
// missing provider is passed as "default".
std::string ai_key_name(std::string_view provider) { return "ai:" + std::string(provider) + ":api-key"; }

// Writes settings from a ProfileSettings value; used for the defaults when there is no storage.
HttpResponse settings_answer(const ProfileSettings& settings) {
  return data_response([&settings](JsonWriter& w) { json_write(w, settings); });
}

// Serializes only the settings member of a profile, as JSON text.
std::string settings_text(const Profile& p) {
  std::string out;
  JsonWriter w(out);
  json_write(w, p.settings);
  return out;
}

// The namespace's settings as written once per change of its profile.
Task<HttpResponse> stored_settings_answer(const ContextPtr& ctx, std::string ns) {
  // profile_text is given settings_text as its maker, under the key "settings". The stored text is
  // then reused until the profile changes.
  std::function<std::string(const Profile&)> make = &settings_text;
  auto making = ctx->sdk->storage->profile_text(ns, "settings", std::move(make));
  auto text = co_await std::move(making);
  if (!text) co_return api_error_response(text.error());
  // text is a Result of a pointer-like value; **text is the JSON string itself.
  const std::string& settings = **text;
  // raw copies the ready JSON into the reply without parsing it again.
  co_return data_response([&settings](JsonWriter& w) { w.raw(settings); });
}

// Absent optionals become JSON null.
JsonValue optional_text(const std::optional<std::string>& s) { return s ? JsonValue::string(*s) : JsonValue::null(); }

// Reports only has_api_key; no field carries the key itself. has_secret_store tells the client
// whether a key can be stored at all.
HttpResponse ai_settings_answer(const AISettings& ai, bool has_secret_store) {
  return data_response(object_of({
      {"provider", optional_text(ai.provider)},
      {"model", optional_text(ai.model)},
      {"base_url", optional_text(ai.base_url)},
      {"region", optional_text(ai.region)},
      {"has_api_key", JsonValue::boolean(ai.has_api_key)},
      {"has_secret_store", JsonValue::boolean(has_secret_store)},
      {"autonomous_default", JsonValue::boolean(ai.autonomous_default)},
      {"approve_every_query_default", JsonValue::boolean(ai.approve_every_query_default)},
      {"max_tables", ai.max_tables ? JsonValue::unsigned_integer(*ai.max_tables) : JsonValue::null()},
  }));
}

HttpResponse saved_answer() { return data_response(object_of({{"saved", JsonValue::boolean(true)}})); }

// Each member of the patch sets its name in the target; null removes it (back to the default).
void merge_settings_patch(JsonValue& target, const JsonValue& patch) {
  // A non-object target or patch leaves the target unchanged. The merge is shallow: a nested
  // object in the patch replaces the stored one whole. For example, target {"a":1,"b":2} with
  // patch {"a":null,"b":3,"c":4} gives {"b":3,"c":4}.
  if (!target.is_object() || !patch.is_object()) return;
  auto& members = target.as_object();
  for (const auto& m : patch.as_object()) {
    // Linear search by member name; only the first member with that name is changed or erased.
    auto it = std::find_if(members.begin(), members.end(), [&](const JsonMember& t) { return t.name == m.name; });
    if (m.value.is_null()) {
      if (it != members.end()) members.erase(it);
    } else if (it != members.end()) {
      it->value = m.value;
    } else {
      members.push_back(m);
    }
  }
}

// Internal errors show their own message; any other error is reduced to its client_message.
std::string refusal_text(const AppError& e) {
  if (const auto* internal = e.get_if<errors::Internal>()) return internal->message;
  return e.client_message();
}

// Scheme, host and port of a base URL; empty for none (the provider's own default).
std::string base_url_origin(const std::optional<std::string>& base_url) {
  // An absent or empty base URL gives "", which stands for the provider's default address.
  if (!base_url || base_url->empty()) return {};
  auto url = http::parse_whatwg_url(*base_url);
  // Text that fails to parse, or that has no host, is compared as given.
  if (!url || !url->host) return *base_url;
  const std::uint16_t port = url->port.value_or(url->scheme == "http" ? 80 : url->scheme == "https" ? 443 : 0);
  return url->scheme + "://" + *url->host + ":" + std::to_string(port);
}

// Whether a save without a key keeps the stored one: only while it still goes where it
// went. A key stored for another provider was saved with a base URL this profile no
// longer holds, so it follows only to that provider's own default address.
bool stored_key_may_follow(const AISettings& current, const SaveAISettingsRequest& next) {
  const std::string next_origin = base_url_origin(next.base_url);
  // Both providers default to "default" when absent. On a provider change the key follows only
  // when the new base URL is empty. With the same provider, the two origins must match.
  if (current.provider.value_or("default") != next.provider.value_or("default")) return next_origin.empty();
  return base_url_origin(current.base_url) == next_origin;
}

// Thin wrapper that hands ns over to sdk::load_ai_settings and awaits it.
AsyncResult<AISettings> load_ai_section(const ContextPtr& ctx, std::string ns) {
  auto loading = sdk::load_ai_settings(*ctx->sdk, std::move(ns));
  co_return co_await std::move(loading);
}

// ---- settings ----

Task<HttpResponse> settings_public_handler(HttpRequest& /*req*/, AppState state, ContextPtr ctx) {
  // Outside standalone mode the route answers not_found with its own path, as if it did not exist.
  if (!state.standalone) co_return api_error_response(AppError::not_found("/api/settings-public"));
  // Without storage, the built-in default settings are answered.
  if (!ctx->sdk->storage) co_return settings_answer(profile_settings_default());
  std::string shared(kSharedNamespace);
  co_return co_await stored_settings_answer(ctx, std::move(shared));
}

Task<HttpResponse> get_settings_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  // caller->ns selects whose profile is read.
  auto caller = co_await request_caller(ctx, req, true);
  if (!caller) co_return api_error_response(caller.error());
  if (!ctx->sdk->storage) co_return settings_answer(profile_settings_default());
  co_return co_await stored_settings_answer(ctx, std::move(caller->ns));
}

// The merge runs on the cached profile under the repository's lock, so concurrent saves of
// other members (or other settings) are never lost.
Task<HttpResponse> save_settings_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto caller = co_await request_caller(ctx, req, true);
  if (!caller) co_return api_error_response(caller.error());
  // The size is checked before parsing. Any JSON value is accepted here; a non-object patch merges
  // to nothing.
  if (body_over_limit(req, kSettingsBodyLimit)) co_return api_error_response(AppError::internal("Request too large"));
  auto patch = parse_json(req.body);
  if (!patch) co_return api_error_response(AppError::internal("Invalid settings: " + patch.error().message()));
  // Without storage the patch is accepted, discarded, and answered as saved.
  if (!ctx->sdk->storage) co_return saved_answer();
  std::optional<AppError> refused;
  const JsonValue& changes = *patch;
  // Round-trips the settings through a JsonValue so the patch can name members. Failures are
  // stored in refused rather than returned. p.settings is assigned only after both conversions
  // succeed, so a refusal leaves the profile as it was.
  auto merge = [&changes, &refused](Profile& p) {
    auto target = profile_settings_to_value(p.settings);
    if (!target) {
      refused = AppError::internal("Failed to serialize current settings: " + target.error().message());
      return;
    }
    merge_settings_patch(*target, changes);
    auto merged = profile_settings_from_value(*target);
    if (!merged) {
      refused = AppError::internal("Invalid merged settings: " + merged.error().message());
      return;
    }
    p.settings = std::move(*merged);
  };
  auto updating = ctx->sdk->storage->update_profile(caller->ns, std::move(merge));
  auto updated = co_await std::move(updating);
  // A storage error is checked first. A refusal is known only after update_profile returns,
  // because the merge runs inside it.
  if (!updated) co_return api_error_response(updated.error());
  if (refused) co_return api_error_response(*refused);
  co_return saved_answer();
}

// ---- AI settings ----

Task<HttpResponse> ai_settings_public_handler(HttpRequest& /*req*/, AppState state, ContextPtr ctx) {
  // Same standalone-only gate as settings-public.
  if (!state.standalone) co_return api_error_response(AppError::not_found("/api/settings/ai-public"));
  std::string shared(kSharedNamespace);
  auto ai = co_await load_ai_section(ctx, std::move(shared));
  if (!ai) co_return api_error_response(ai.error());
  // The shared namespace's AI section, answered in the same shape as the per-user route.
  co_return ai_settings_answer(*ai, ctx->sdk->secret_store != nullptr);
}

Task<HttpResponse> get_ai_settings_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto caller = co_await request_caller(ctx, req, true);
  if (!caller) co_return api_error_response(caller.error());
  // Loads the AI section of the caller's namespace.
  auto ai = co_await load_ai_section(ctx, caller->ns);
  if (!ai) co_return api_error_response(ai.error());
  co_return ai_settings_answer(*ai, ctx->sdk->secret_store != nullptr);
}

// Order matters here. The body and base URL are validated, then the key slot is settled, and only
// then is the profile written, with a has_api_key flag that matches the store.
Task<HttpResponse> save_ai_settings_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto caller = co_await request_caller(ctx, req, true);
  if (!caller) co_return api_error_response(caller.error());
  if (body_over_limit(req, kSettingsBodyLimit)) co_return api_error_response(AppError::internal("Request too large"));
  auto body = read_save_ai_settings_request_json(req.body);
  // The body carries the API key: the reader's text could quote it into the log.
  if (!body)
    co_return api_error_response(
        AppError::internal("Invalid AI settings: " + reader_failure_without_values(body.error())));
  // The base URL is validated only when present. A refusal is answered as 400 INVALID_BASE_URL.
  if (body->base_url) {
    // The reason is the user's to read: it names what is wrong with the text they typed.
    auto allowed = validate_ai_base_url(*body->base_url);
    if (!allowed) co_return error_envelope_response(400, "INVALID_BASE_URL", refusal_text(allowed.error()));
  }
  auto& sdk = *ctx->sdk;
  // Unlike save_settings, missing storage is an error here.
  if (!sdk.storage) co_return api_error_response(storage_not_configured());
  // The slot belongs to the provider being saved, not to the one stored before.
  const std::string provider_key = ai_key_name(body->provider.value_or("default"));
  std::optional<bool> has_key;
  bool key_follows = true;
  // The stored section is loaded only when the body has no key and a secret store exists. In every
  // other case key_follows stays true.
  if (!body->api_key && sdk.secret_store) {
    auto current = co_await load_ai_section(ctx, caller->ns);
    if (!current) co_return api_error_response(current.error());
    key_follows = stored_key_may_follow(*current, *body);
  }
  // Removes the key from the new provider's slot and records it as absent.
  if (!key_follows) {
    // A key entered for one server is never sent to another one without being typed again.
    auto removed = co_await remove_secret_blocking(sdk.secret_store, provider_key);
    if (!removed) co_return api_error_response(removed.error());
    has_key = false;
  } else if (body->api_key) {
    const bool storing = !body->api_key->empty();
    // Without a store, a non-empty key is refused. An empty key is accepted and just records
    // has_api_key as false.
    if (!sdk.secret_store) {
      if (storing)
        co_return api_error_response(AppError::internal(
            "Secret store not available \u2014 cannot store API key. Use environment variables in server mode."));
      has_key = false;
    } else if (storing) {
      auto written = co_await set_secret_blocking(sdk.secret_store, provider_key, std::move(*body->api_key));
      if (!written) co_return api_error_response(written.error());
      has_key = true;
    } else {
      auto removed = co_await remove_secret_blocking(sdk.secret_store, provider_key);
      if (!removed) co_return api_error_response(removed.error());
      has_key = false;
    }
  } else if (sdk.secret_store) {
    // Whether the store holds a key for the provider now being saved, not the flag of
    // whichever provider was stored before.
    auto stored = co_await get_secret_blocking(sdk.secret_store, provider_key);
    if (!stored) co_return api_error_response(stored.error());
    has_key = stored->has_value() && !(*stored)->empty();
  } else {
    has_key = false;
  }
  SaveAISettingsRequest request = std::move(*body);
  // Each of the four branches above sets has_key, so it is engaged here.
  const bool key_flag = *has_key;
  // Only these five fields change; the preference fields in p.ai are kept.
  auto change = [&request, key_flag](Profile& p) {
    p.ai.provider = request.provider;
    p.ai.model = request.model;
    p.ai.base_url = request.base_url;
    p.ai.region = request.region;
    p.ai.has_api_key = key_flag;
  };
  auto updating = sdk.storage->update_profile(caller->ns, std::move(change));
  auto updated = co_await std::move(updating);
  if (!updated) co_return api_error_response(updated.error());
  co_return saved_answer();
}

// Removes the stored keys, resets the profile's AI section, and in standalone mode drops the AI
// registry.
Task<HttpResponse> delete_ai_settings_handler(HttpRequest& req, AppState state, ContextPtr ctx) {
  auto caller = co_await request_caller(ctx, req, true);
  if (!caller) co_return api_error_response(caller.error());
  auto& sdk = *ctx->sdk;
  if (!sdk.storage) co_return api_error_response(storage_not_configured());
  // The profile is loaded first to learn which provider's slot to clear.
  auto loading = sdk.storage->load_profile(caller->ns);
  auto profile = co_await std::move(loading);
  if (!profile) co_return api_error_response(profile.error());
  if (sdk.secret_store) {
    // The profile's provider, and the "default" slot a save without provider writes.
    std::vector<std::string> names;
    // An empty provider string is skipped; the "default" slot is cleared in every case.
    if (profile->ai.provider && !profile->ai.provider->empty()) names.push_back(*profile->ai.provider);
    names.emplace_back("default");
    for (const auto& name : names) {
      std::string key = ai_key_name(name);
      auto removed = co_await remove_secret_blocking(sdk.secret_store, std::move(key));
      // A failed removal is logged and the loop goes on, so one failing slot does not block the
      // others or the reset.
      if (!removed)
        log::emit(log::Level::Warn, kSdkTarget, "disable_ai_settings: keychain delete failed; clearing profile anyway",
                  {log::Field{"provider", name}, log::Field{"error", removed.error().message()}});
    }
  }
  // Replaces the whole AI section with defaults, including the preference fields and max_tables.
  auto reset = [](Profile& p) { p.ai = AISettings{}; };
  auto updating = sdk.storage->update_profile(caller->ns, std::move(reset));
  auto updated = co_await std::move(updating);
  if (!updated) co_return api_error_response(updated.error());
  // In server mode the registry is the whole gateway's, not this user's to switch off.
  if (state.standalone) sdk::set_ai_registry(sdk, nullptr);
  co_return data_response(object_of({{"disabled", JsonValue::boolean(true)}}));
}

// Saves the AI preference flags and max_tables without touching the provider or key fields.
Task<HttpResponse> save_ai_preferences_handler(HttpRequest& req, AppState /*state*/, ContextPtr ctx) {
  auto caller = co_await request_caller(ctx, req, true);
  if (!caller) co_return api_error_response(caller.error());
  if (body_over_limit(req, kPreferencesBodyLimit))
    co_return api_error_response(AppError::internal("Request too large"));
  auto body = read_save_ai_preferences_request_json(req.body);
  if (!body) co_return api_error_response(AppError::internal("Invalid AI preferences: " + body.error().message()));
  if (!ctx->sdk->storage) co_return api_error_response(storage_not_configured());
  // Copied into the lambda by value, so the change does not depend on body.
  const SaveAIPreferencesRequest prefs = *body;
  auto change = [prefs](Profile& p) {
    p.ai.autonomous_default = prefs.autonomous_default;
    p.ai.approve_every_query_default = prefs.approve_every_query_default;
    // Reset first, so a body without max_tables clears the stored value. A present value is
    // clamped: 0 becomes 1 and 5000 becomes 1000.
    p.ai.max_tables.reset();
    if (prefs.max_tables) p.ai.max_tables = std::clamp<std::uint64_t>(*prefs.max_tables, 1, kMaxTablesCeiling);
  };
  auto updating = ctx->sdk->storage->update_profile(caller->ns, std::move(change));
  auto updated = co_await std::move(updating);
  if (!updated) co_return api_error_response(updated.error());
  co_return saved_answer();
}

// Server mode: one registry serves every gateway user, so no single user may replace it.
Task<HttpResponse> reload_ai_handler(HttpRequest& req, AppState state, ContextPtr ctx) {
  // The caller check takes state.standalone and the route's path.
  auto caller = co_await request_caller(ctx, req, state.standalone, "/api/ai/reload");
  if (!caller) co_return api_error_response(caller.error());
  auto reloading = sdk::reload_ai_from_settings(*ctx->sdk, caller->ns, true);
  auto reply = co_await std::move(reloading);
  // A reload failure is answered as an error; otherwise the reply is forwarded unchanged.
  if (!reply) co_return api_error_response(reply.error());
  co_return data_response(std::move(*reply));
}

}  // namespace

void register_settings_routes(HandlerRegistry& registry, const ContextPtr& ctx) {
  // Without an sdk in ctx, none of these routes is registered.
  if (!ctx->sdk) return;
  add_handler(registry, "settings_public_handler", &settings_public_handler, ctx);
  add_handler(registry, "get_settings_handler", &get_settings_handler, ctx);
  add_handler(registry, "save_settings_handler", &save_settings_handler, ctx);
  add_handler(registry, "ai_settings_public_handler", &ai_settings_public_handler, ctx);
  add_handler(registry, "get_ai_settings_handler", &get_ai_settings_handler, ctx);
  add_handler(registry, "save_ai_settings_handler", &save_ai_settings_handler, ctx);
  add_handler(registry, "delete_ai_settings_handler", &delete_ai_settings_handler, ctx);
  add_handler(registry, "save_ai_preferences_handler", &save_ai_preferences_handler, ctx);
  add_handler(registry, "reload_ai_handler", &reload_ai_handler, ctx);
}

}  // namespace lumvex::server::routes
