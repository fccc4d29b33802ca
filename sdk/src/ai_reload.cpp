#include "lumvex/sdk/ai_reload.hpp"

#include "lumvex/ai/config.hpp"
#include "lumvex/ai/factory.hpp"
#include "lumvex/ai/retry.hpp"
#include "lumvex/ops/ai/registry.hpp"
#include "lumvex/sdk/ai.hpp"
#include "lumvex/sdk/saved_connections.hpp"

namespace lumvex::sdk {

namespace {

constexpr std::uint64_t kReloadTimeoutSecs = 60;

JsonValue disabled(std::optional<std::pair<std::string, JsonValue>> extra = std::nullopt) {
  JsonValue::Object o;
  o.push_back(JsonMember{"enabled", JsonValue::boolean(false)});
  if (extra) o.push_back(JsonMember{std::move(extra->first), std::move(extra->second)});
  return JsonValue::object(std::move(o));
}

}  // namespace

AsyncResult<JsonValue> reload_ai_from_settings(Sdk& sdk, std::string ns, bool clear_registry_on_failure,
                                               std::optional<std::uint64_t> only_since) {
  const auto install = [&sdk, only_since](std::shared_ptr<const ops::ProviderRegistry> registry) {
    if (only_since)
      set_ai_registry_since(sdk, std::move(registry), *only_since);
    else
      set_ai_registry(sdk, std::move(registry));
  };
  auto loading = load_ai_settings(sdk, ns);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return fail(loaded.error());
  const AISettings settings = std::move(*loaded);
  const auto clear = [&] {
    if (clear_registry_on_failure) install(nullptr);
  };
  if (!settings.provider || settings.provider->empty()) {
    clear();
    co_return disabled();
  }
  const std::string provider = *settings.provider;

  // The secrets file is read and decrypted on disk: off the I/O threads.
  auto read_key = [&sdk, provider] { return get_ai_api_key(sdk, provider); };
  auto key = co_await run_blocking(std::move(read_key));
  if (!key) {
    if (key.error().is<errors::Locked>())
      co_return disabled(std::pair{std::string("locked"), JsonValue::boolean(true)});
    co_return fail(key.error());
  }

  ai::AiConfig config;
  config.provider = provider;
  // An absent model takes the provider's own default: one model name for every vendor
  // would make all but the OpenAI-style providers fail on their first request.
  config.model = settings.model ? *settings.model : ai::default_model(provider);
  if (*key) config.api_key = std::move(**key);
  config.base_url = settings.base_url;
  config.region = settings.region;
  config.timeout_secs = kReloadTimeoutSecs;

  auto factories = ai::build_ai_provider_registry();
  auto creating = factories.create_provider(config);
  auto made = co_await std::move(creating);
  if (!made) {  // no factory of that id; the registry has logged it
    clear();
    co_return disabled(std::pair{std::string("error"), JsonValue::string("Unknown provider")});
  }
  if (!*made) {
    clear();
    co_return disabled(std::pair{std::string("error"), JsonValue::string(made->error().client_message())});
  }
  std::shared_ptr<const ai::AiProvider> wrapped = std::make_shared<ai::RetryingProvider>(std::move(**made));
  auto registry = std::make_shared<ops::ProviderRegistry>();
  registry->register_provider(std::move(wrapped));
  install(std::move(registry));
  JsonValue::Object o;
  o.push_back(JsonMember{"enabled", JsonValue::boolean(true)});
  o.push_back(JsonMember{"provider", JsonValue::string(provider)});
  co_return JsonValue::object(std::move(o));
}

}  // namespace lumvex::sdk
