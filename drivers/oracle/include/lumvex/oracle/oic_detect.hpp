#pragma once
#include <filesystem>
#include <optional>

namespace lumvex::oracle {

inline constexpr const char* kClientLibraryName = "libclntsh.so";

// The folder the client library is loaded from, by absolute path. Set once at start-up,
// before the first probe; later calls are ignored.
void set_instant_client_dir(std::filesystem::path folder);
std::optional<std::filesystem::path> instant_client_dir();

// Whether the client library loads from that folder. Probed once per process; concurrent
// first callers wait for the one probe.
bool instant_client_present();

// The probe itself: the folder must pass the ownership checks, then the library is loaded
// and freed again. Writes one DEBUG event.
bool detect_instant_client(const std::optional<std::filesystem::path>& folder);

}  // namespace lumvex::oracle
