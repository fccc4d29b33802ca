/*
 * Collects facts about the running process for the logon: the TERM, USER, USERNAME and ORA_SDTZ
 * environment variables, the executable path read from /proc/self/exe, the host name, the process
 * id and the local UTC offset. Optional facts whose lookup fails stay empty.
 */
#include "lumvex/oracle_thin/host_facts.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>

namespace lumvex::oracle_thin {
namespace {
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}
}  // namespace

HostFacts gather_host_facts() {
  HostFacts f;
  f.term = env("TERM");
  f.user = env("USER");
  f.username = env("USERNAME");
  f.ora_sdtz = env("ORA_SDTZ");
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) f.executable_path = std::string(buf, std::size_t(n));
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0]) f.host_name = std::string(host);
  f.pid = std::uint32_t(getpid());
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local)) f.utc_offset_seconds = std::int32_t(local.tm_gmtoff);
  return f;
}

}  // namespace lumvex::oracle_thin
