#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace lumvex::log {

enum class Level : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };
std::string_view level_text(Level l) noexcept;  // "ERROR", "WARN", ...

struct Field {
  std::string name;
  std::string value;
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string target;  // the component's path, e.g. "lumvexdb_server::routes::ws"
  std::string message;
  std::vector<Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& r) = 0;
};

// Filter texts: "info", "warn,lumvexdb_server=debug", "lumvexdb_server::routes=trace".
// The longest matching target prefix wins. Returns false (and keeps the old filter) for bad text.
bool set_filter(std::string_view spec);
std::string current_filter();
bool enabled(Level level, std::string_view target);

void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);
// Standard error: UTC RFC 3339 time with microseconds, dimmed unless NO_COLOR is set.
std::shared_ptr<Sink> make_stderr_sink();
// One file per UTC day in `dir`, named "<prefix>.YYYY-MM-DD.<suffix>", appended, never deleted.
// Lines carry local time "%Y-%m-%d %H:%M:%S", no colour and no target. The clock picks the day.
std::shared_ptr<Sink> make_daily_file_sink(std::string dir, std::string prefix, std::string suffix,
                                           std::function<std::chrono::system_clock::time_point()> now = {});
// The file name that sink uses for a moment.
std::string daily_file_name(std::string_view prefix, std::string_view suffix, std::chrono::system_clock::time_point t);

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

// Collects records in memory, for tests.
class CaptureSink : public Sink {
 public:
  CaptureSink();
  void write(const Record& r) override;
  std::vector<Record> records() const;
  bool contains(std::string_view message_part) const;
  void clear();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The line a sink writes for a record, after its time stamp and blank: level, target,
// message and fields as name=value.
std::string format_body(const Record& r, bool with_target = true);
// Parses a filter text without installing it; the error names the bad directive.
std::expected<void, std::string> check_filter(std::string_view spec);

// Swaps the process-wide filter: "Invalid filter: {}" for text that does not parse.
std::expected<void, std::string> reload_log_filter(std::string_view text);

template <class... A>
inline void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Error, target)) emit(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
inline void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Warn, target)) emit(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
inline void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Info, target)) emit(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
inline void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Debug, target)) emit(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace lumvex::log
