#include "lumvex/oracle/oic_detect.hpp"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "lumvex/core/log.hpp"
#include "lumvex/core/trusted_file.hpp"

namespace lumvex::oracle {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kOicDetectLog = "lumvexdb_driver_oracle::oic_detect";

std::mutex dir_mutex;
std::optional<fs::path> client_dir;
std::once_flag probe_once;
std::atomic<bool> present{false};

void not_detected(const std::string& lib, std::string error) {
  log::emit(log::Level::Debug, kOicDetectLog, "Oracle Instant Client not detected", {{"lib", lib}, {"error", std::move(error)}});
}

}  // namespace

void set_instant_client_dir(fs::path folder) {
  std::lock_guard lock(dir_mutex);
  if (!client_dir && !folder.empty()) client_dir = std::move(folder);
}

std::optional<fs::path> instant_client_dir() {
  std::lock_guard lock(dir_mutex);
  return client_dir;
}

bool detect_instant_client(const std::optional<fs::path>& folder) {
  if (!folder || folder->empty()) {
    not_detected(kClientLibraryName, "no Oracle client folder configured");
    return false;
  }
  std::error_code ec;
  fs::path dir = fs::absolute(*folder, ec);
  if (ec) dir = *folder;
  const std::string lib = (dir / kClientLibraryName).string();
  // Never by bare name: the loader's search path is not ours to trust.
  if (!dir_contains_file(dir, kClientLibraryName)) {
    not_detected(lib, "missing, or the folder or file is not owned by this user or root, or writable by others");
    return false;
  }
  void* h = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* err = ::dlerror();
    not_detected(lib, err ? err : "dlopen failed");
    return false;
  }
  ::dlclose(h);
  log::emit(log::Level::Debug, kOicDetectLog, "Oracle Instant Client detected via dlopen", {{"lib", lib}});
  return true;
}

bool instant_client_present() {
  std::call_once(probe_once, [] { present.store(detect_instant_client(instant_client_dir()), std::memory_order_release); });
  return present.load(std::memory_order_acquire);
}

}  // namespace lumvex::oracle
