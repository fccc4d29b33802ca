#pragma once
// The AI providers the server has ready, the per-session schema-context cache and the
// checks every AI answer and chat message pass.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumvex/ai/provider.hpp"
#include "lumvex/core/app_error.hpp"
#include "lumvex/ops/query/engine.hpp"

namespace lumvex::ops {

struct ProviderInfo {
  std::string provider_type;
  std::string display_name;
  std::vector<std::string> models;
  bool operator==(const ProviderInfo&) const = default;
};

// Provider id to ready provider; built once and then shared read-only.
class ProviderRegistry {
 public:
  // Stores the provider under its own id, replacing one stored there before.
  void register_provider(std::shared_ptr<const ai::AiProvider> provider);
  std::shared_ptr<const ai::AiProvider> get(std::string_view id) const;
  std::vector<ProviderInfo> list() const;
  bool empty() const { return providers_.empty(); }
  std::size_t size() const { return providers_.size(); }

 private:
  std::map<std::string, std::shared_ptr<const ai::AiProvider>, std::less<>> providers_;
};

// The server's current registry: replaced as a whole on reload, read by every AI request.
// Every change counts one generation, so work begun earlier (a provider made at start-up)
// can install its result only when nothing newer was installed in the meantime.
class AiRegistrySlot {
 public:
  std::shared_ptr<const ProviderRegistry> get() const {
    std::shared_lock lock(mutex_);
    return registry_;
  }
  void set(std::shared_ptr<const ProviderRegistry> registry) {
    std::unique_lock lock(mutex_);
    registry_ = std::move(registry);
    ++generation_;
  }
  std::uint64_t generation() const {
    std::shared_lock lock(mutex_);
    return generation_;
  }
  // Installs only while the generation is still `since`; whether it did.
  bool set_if_unchanged(std::shared_ptr<const ProviderRegistry> registry, std::uint64_t since) {
    std::unique_lock lock(mutex_);
    if (generation_ != since) return false;
    registry_ = std::move(registry);
    ++generation_;
    return true;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const ProviderRegistry> registry_;
  std::uint64_t generation_ = 0;
};

// What a schema context was built for: the schema and the focused tables, sorted and
// without duplicates.
struct AiScope {
  std::string database;
  std::vector<std::string> tables;
  auto operator<=>(const AiScope&) const = default;
  bool operator==(const AiScope&) const = default;
};
AiScope ai_scope_new(std::string database, const std::optional<std::vector<std::string>>& tables);

struct SchemaContext {
  std::string context;
  std::string summary;
  std::optional<std::string> truncation_warning;
  bool truncated = false;
};
using SchemaContextPtr = std::shared_ptr<const SchemaContext>;

// Built schema contexts of one session, at most 32; a put into a full cache empties it first.
class SchemaContextCache final : public SchemaContextInvalidator {
 public:
  static constexpr std::size_t kCapacity = 32;
  SchemaContextPtr get(const AiScope& scope) const;
  void put(const AiScope& scope, SchemaContextPtr context);
  void clear_schema_context() override;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<AiScope, SchemaContextPtr> entries_;
};

// Only "user" and "assistant" are chat roles.
VoidResult validate_message_role(std::string_view role);
// The tag of the first fenced block whose language is neither SQL nor plain data.
std::optional<std::string> find_off_scope_code_language(std::string_view answer);
std::string off_scope_refusal(std::string_view database);

}  // namespace lumvex::ops
