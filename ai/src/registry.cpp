/*
 * Keeps provider factories keyed by id in registration order and creates providers from them.
 * Registering an id that already exists replaces that factory in its current position, lookups
 * scan the list linearly, and create_provider hands the config to the factory named by
 * config.provider.
 */
#include "lumvex/core/log.hpp"
#include "lumvex/ai/provider.hpp"

namespace lumvex::ai {

void AiProviderRegistry::register_factory(std::shared_ptr<const AiProviderFactory> factory) {
  std::string key = factory->id();
  log::emit(log::Level::Debug, "lumvexdb_ai::factory", "Registered AI provider factory",
            {{"provider", key}, {"name", factory->display_name()}});
  for (auto& [id, f] : factories_)
    if (id == key) {
      f = std::move(factory);
      return;
    }
  factories_.emplace_back(std::move(key), std::move(factory));
}

std::size_t AiProviderRegistry::size() const noexcept { return factories_.size(); }

const AiProviderFactory* AiProviderRegistry::find(const std::string& id) const {
  for (const auto& [key, f] : factories_)
    if (key == id) return f.get();
  return nullptr;
}

// An empty optional means the provider id is unknown, while a factory's own failure comes back as
// an engaged optional holding the error.
Task<std::optional<Result<AiProviderBox>>> AiProviderRegistry::create_provider(const AiConfig& config) const {
  const AiProviderFactory* f = find(config.provider);
  if (!f) {
    log::emit(log::Level::Warn, "lumvexdb_ai::factory", "Unknown AI provider", {{"provider", config.provider}});
    co_return std::nullopt;
  }
  auto made = co_await f->create(config);
  co_return std::optional<Result<AiProviderBox>>(std::move(made));
}

}  // namespace lumvex::ai
