#pragma once
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace lumvex::desktop {

// "http://127.0.0.1:<port>" from a page URL; empty when the URL has no http origin.
std::string page_origin(std::string_view url);
// True when the URI lies inside the origin (same scheme, host and port).
bool same_origin(std::string_view uri, std::string_view origin);

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
};
struct DialogRequest {
  std::string title;
  std::string default_name;  // save only
  std::vector<DialogFilter> filters;
};

// The page's four file operations (native open and save dialogs, reading and writing a
// text file) plus the page's ready message. A file can only be read or written at a path
// the user picked in the matching dialog, so page script cannot reach other files.
class ShellBridge {
 public:
  struct Platform {
    std::function<std::optional<std::string>(const DialogRequest&)> save_dialog;
    std::function<std::optional<std::string>(const DialogRequest&)> open_dialog;
    std::function<void()> page_ready;
  };
  explicit ShellBridge(Platform p) : p_(std::move(p)) {}

  // Request: {"op": ..., "args": {...}}. Reply: the JSON text of the result value, or an
  // error text for the page.
  std::expected<std::string, std::string> handle(std::string_view request_json);

 private:
  Platform p_;
  std::mutex mu_;
  std::set<std::string> writable_;
  std::set<std::string> readable_;
};

}  // namespace lumvex::desktop
