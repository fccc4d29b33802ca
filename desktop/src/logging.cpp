#include "lumvex/desktop/logging.hpp"

#include <cstdlib>

namespace lumvex::desktop {

std::string setup_logging(const std::filesystem::path& log_dir) {
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);  // the file sink retries on open
  const char* env = std::getenv("LUMVEXDB_LOG");
  std::string text = env ? env : "info";
  if (!log::set_filter(text)) log::set_filter("info");
  log::add_sink(log::make_stderr_sink());
  log::add_sink(log::make_daily_file_sink(log_dir.string(), "lumvexdb", "log"));
  return text;
}

}  // namespace lumvex::desktop
