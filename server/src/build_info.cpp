/*
 * The build's version, commit and time, made once from build-time macros.
 */
#include "lumvex/server/server.hpp"

namespace lumvex::server {

const BuildInfo& build_info() {
  static const BuildInfo info{LUMVEX_BUILD_VERSION, LUMVEX_BUILD_COMMIT, LUMVEX_BUILD_TIME};
  return info;
}

}  // namespace lumvex::server
