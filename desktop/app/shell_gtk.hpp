#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace lumvex::desktop {

// What the window shell needs from the program. Every hook runs on the GTK main thread.
struct ShellHooks {
  // Starts the embedded server: the page URL to load (with the launch secret), or the
  // start-up error's text.
  std::function<std::expected<std::string, std::string>()> start_server;
  // Runs once the window exists (start-up unlock, legacy migration).
  std::function<void()> after_window;
  // Stops the server and waits for its storage flush.
  std::function<void()> stop_server;
  std::filesystem::path log_dir;
  std::filesystem::path web_data_dir;  // WebKit's website data; factory reset wipes it
};

// Runs the application until its last window closes; returns the exit status. A second
// launch hands over to the running instance, which focuses its window.
int run_shell(ShellHooks hooks);

}  // namespace lumvex::desktop
