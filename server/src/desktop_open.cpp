/*
 * Opens a target with the desktop's default application through xdg-open, waiting for it to exit;
 * none on success, else an error text.
 */
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <optional>
#include <string>

#include "lumvex/server/app_state.hpp"

extern char** environ;

namespace lumvex::server {

// Hands the target to xdg-open as one argument; no shell ever sees it.
std::optional<std::string> open_with_default_application(const std::string& target) {
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns its error code instead of setting errno.
  if (int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ); rc != 0)
    return std::string(std::strerror(rc));
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return std::string(std::strerror(errno));
  // A child ended by a signal reports -1; any non-zero exit counts as failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "xdg-open exited with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return std::nullopt;
}

}  // namespace lumvex::server
