#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace lumvex::oracle_thin {

// What the logon tells the server about the client; injectable for tests.
struct HostFacts {
  std::optional<std::string> term;      // TERM
  std::optional<std::string> user;      // USER
  std::optional<std::string> username;  // USERNAME
  std::optional<std::string> ora_sdtz;  // ORA_SDTZ
  std::optional<std::string> executable_path;
  std::optional<std::string> host_name;
  std::uint32_t pid = 0;
  std::int32_t utc_offset_seconds = 0;
};

HostFacts gather_host_facts();

}  // namespace lumvex::oracle_thin
