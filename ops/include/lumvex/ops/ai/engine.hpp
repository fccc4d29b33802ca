#pragma once
// What one AI request of a session needs: its driver, the providers and the schema cache.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/async.hpp"
#include "lumvex/core/async/channel.hpp"
#include "lumvex/core/driver.hpp"
#include "lumvex/ops/ai/registry.hpp"

namespace lumvex::ops {

struct SchemaProgress {
  std::string phase;
  std::uint32_t percent = 0;
};
using ProgressSender = async::ChannelSender<SchemaProgress>;
inline constexpr std::size_t kProgressCapacity = 16;

struct AiEngine {
  std::optional<std::string> session;
  DriverPtr driver;
  std::shared_ptr<const ProviderRegistry> registry;
  std::shared_ptr<SchemaContextCache> schema_cache;
  std::uint32_t max_tables = 200;
  std::optional<ProgressSender> progress;
};

AiEngine ai_engine_with_schema_cache(AiEngine engine, std::shared_ptr<SchemaContextCache> cache);
AiEngine ai_engine_with_progress(AiEngine engine, ProgressSender sender);
AiEngine ai_config_with_max_tables(AiEngine engine, std::uint32_t n);  // 0 becomes 1
std::vector<ProviderInfo> ai_engine_list_providers(const AiEngine& engine);
// Best effort: a full channel or a gone reader drops the report; never waits.
void emit_schema_progress(const AiEngine& engine, std::uint32_t percent, std::string_view phase);

inline constexpr std::size_t kSchemaContextByteCap = 50000;

// Tables whose name equals one of names (ASCII case ignored); every table when names is
// absent or empty.
std::vector<std::string> filter_by_name_list(const std::vector<Table>& tables,
                                             const std::optional<std::vector<std::string>>& names);

// The compact text description of a schema for the model: from the cache when this
// schema and focus were built before, else from one table listing and three bulk calls.
AsyncResult<SchemaContextPtr> build_schema_context(const AiEngine& engine, std::string schema,
                                                   std::optional<std::vector<std::string>> focus);

}  // namespace lumvex::ops
