#pragma once
#include <string>
#include <string_view>

namespace lumvex::ops {

// The system prompt of every AI chat request: role, the engine's catalogue queries, scope,
// security, charts and the mode's own section ("autonomous", "explain", else chat), then
// the schema context.
std::string build_system_prompt(std::string_view database_name, std::string_view mode, std::string_view schema_context);
std::string build_base_prompt(std::string_view database_name);

}  // namespace lumvex::ops
